// The application's view of the world catalogue. Both read the live engine at call time:
// a downloaded engine may replace the catalogue during the start.
import type { World } from "@tavro/engine";
import { Engine } from "@tavro/ota-client";

/** Development and test worlds: reachable by id, never listed. */
const EXCLUDED: ReadonlySet<string> = new Set(["tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"]);

const SOURCE_FIELD: World = {
  id: "source-field",
  name: "Source Field",
  archetype: "mainstream",
  mode: "field",
  fieldId: "signature",
  palette: { hueBase: 285, hueRange: 200, saturation: 84, lightness: 60, bg: { r: 6, g: 7, b: 14 } },
  motion: { travelBase: 1.0, travelEnergy: 2.2, scatter: 1.0, starDensity: 0.9 },
};

/** Adds the application's own world to whichever engine is live; a repeat replaces the row. */
export function registerAppWorlds(): void {
  Engine.registerWorld({ ...SOURCE_FIELD, palette: { ...SOURCE_FIELD.palette, bg: { ...SOURCE_FIELD.palette.bg } }, motion: { ...SOURCE_FIELD.motion } });
}

/** The live catalogue in its own order, without the development and test worlds. */
export function appWorlds(): World[] {
  return Engine.WORLDS.filter((w) => !EXCLUDED.has(w.id));
}
