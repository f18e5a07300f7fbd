// The application's world list: the live catalogue without the development and test
// worlds, read at every call so that worlds registered later appear.
import { Engine } from "@tavro/ota-client";
import type { World } from "@tavro/engine";
import { nextStartWorlds } from "../ota/nextStart";
import { installThreeWorlds } from "./threeWorlds";

export const DEV_WORLD_IDS: ReadonlySet<string> = new Set(["tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"]);

export function appWorlds(): World[] {
  return Engine.WORLDS.filter((w) => !DEV_WORLD_IDS.has(w.id));
}

/**
 * Whether the show may put a world on in this start. A world that came with an engine
 * downloaded during this start is listed but never played until the next one: the output
 * window, which is never reloaded under a show, keeps the engine it started with and could
 * not draw it.
 */
export function playsThisStart(id: string): boolean {
  return !nextStartWorlds().has(id);
}

/** The application's own world, in the engine that is live in this window. */
export function registerAppWorlds(): void {
  installThreeWorlds();
  Engine.registerWorld({
    id: "source-field",
    name: "Source Field",
    archetype: "mainstream",
    mode: "field",
    fieldId: "signature",
    palette: { hueBase: 285, hueRange: 200, saturation: 84, lightness: 60, bg: { r: 6, g: 7, b: 14 } },
    motion: { travelBase: 1, travelEnergy: 2.2, scatter: 1, starDensity: 0.9 },
  });
}
