// The application's view of the world catalogue: every list the performer sees reads
// `appWorlds`, which leaves out the development and test worlds. Lookups by id use the full
// catalogue, so stored references to any world still resolve.
import type { World } from "@tavro/engine";
import { Engine } from "@tavro/ota-client";

/** Development and test worlds: reachable by id, never listed. */
export const EXCLUDED: ReadonlySet<string> = new Set(["tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"]);

/** The application's own world, driven by the analysis's per-source readings. */
export const SOURCE_FIELD: World = {
  id: "source-field",
  name: "Source Field",
  archetype: "mainstream",
  mode: "field",
  fieldId: "signature",
  palette: { hueBase: 285, hueRange: 200, saturation: 84, lightness: 60, bg: { r: 6, g: 7, b: 14 } },
  motion: { travelBase: 1.0, travelEnergy: 2.2, scatter: 1.0, starDensity: 0.9 },
};

/** The live catalogue without the hidden ids, in catalogue order; read afresh at every call
 * because a downloaded engine may replace the catalogue. */
export function appWorlds(): World[] {
  return Engine.WORLDS.filter((w) => !EXCLUDED.has(w.id));
}

/** Adds the application's world to whichever engine is live now. */
export function registerAppWorlds(): void {
  Engine.registerWorld({ ...SOURCE_FIELD, palette: { ...SOURCE_FIELD.palette, bg: { ...SOURCE_FIELD.palette.bg } }, motion: { ...SOURCE_FIELD.motion } });
}
