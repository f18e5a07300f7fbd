// The engine's table of visual worlds. `WORLDS` is live and mutable: downloaded
// visual modules and the application add rows through `registerWorld`, and
// readers take it at call time (through the live engine) so a replaced engine
// brings its own table.

import type { Archetype, RenderParams, World } from "./world";
import { clamp01 } from "../analysis/calibration";

type Triple = readonly [number, number, number];
type Quad = readonly [number, number, number, number];

/**
 * One catalogue row from its render key: "starfield" etc. is the mode itself,
 * "shader:<scene>" and "three:<variant>" name the family and its variant.
 */
function row(
  id: string,
  name: string,
  archetype: Archetype,
  key: string,
  pal: Quad,
  bg: Triple,
  mot: Quad,
  shaderParams?: Record<string, number>,
): World {
  const colon = key.indexOf(":");
  const mode = colon < 0 ? key : key.slice(0, colon);
  const variant = colon < 0 ? undefined : key.slice(colon + 1);
  const world: World = {
    id,
    name,
    archetype,
    mode,
    palette: { hueBase: pal[0], hueRange: pal[1], saturation: pal[2], lightness: pal[3], bg: { r: bg[0], g: bg[1], b: bg[2] } },
    motion: { travelBase: mot[0], travelEnergy: mot[1], scatter: mot[2], starDensity: mot[3] },
  };
  if (mode === "shader") world.shaderId = variant;
  if (mode === "three") world.threeId = variant;
  if (shaderParams) world.shaderParams = shaderParams;
  return world;
}

const TULIP_PAL: Quad = [340, 200, 82, 60];
const TULIP_BG: Triple = [158, 198, 232];
const TULIP_MOT: Quad = [0.5, 1.2, 0.8, 0.8];

/** Built-in rows in their fixed order: the default pool order of the director and the rotations. */
export const WORLDS: World[] = [
  row("neon-pulse", "Neon Pulse", "mainstream", "starfield", [285, 200, 88, 62], [10, 8, 22], [1.1, 2.6, 1, 0.95]),
  row("aurora-drift", "Aurora Drift", "acoustic", "aurora", [150, 130, 62, 66], [6, 12, 12], [0.7, 1.6, 0.8, 1]),
  row("deep-bass", "Deep Bass", "bassGroove", "rings", [330, 95, 82, 56], [16, 6, 12], [0.9, 2.2, 1.35, 0.7]),
  row("still-waters", "Still Waters", "mellow", "nebula", [210, 80, 56, 60], [6, 8, 14], [0.5, 1.2, 0.7, 0.8]),
  row("hyperdrive", "Hyperdrive", "mainstream", "shader:tunnel", [200, 160, 85, 58], [4, 6, 12], [1, 2.5, 1, 0.9], { speed: 1.4, twist: 0.8, detail: 1 }),
  row("bass-citadel", "Bass Citadel", "bassGroove", "shader:burners", [320, 110, 85, 56], [10, 4, 10], [0.9, 2.2, 1.2, 0.7], { spread: 0.8, lick: 1, reflect: 0.5 }),
  row("liquid-dream", "Liquid Dream", "mellow", "shader:silk", [190, 110, 60, 55], [4, 8, 12], [0.5, 1.3, 0.7, 0.8], { scale: 2.2, warp: 2.4, flow: 0.7 }),
  row("symphony-hall", "Symphony Hall", "acoustic", "shader:symphony", [36, 200, 70, 62], [8, 6, 10], [0.7, 1.6, 0.9, 1], { drape: 1, shafts: 1.1, dust: 1.2 }),
  row("crystal-prism", "Crystal Prism", "extreme", "shader:kaleido", [280, 220, 80, 62], [8, 6, 14], [1.2, 2.8, 1.6, 1], { segments: 8, zoom: 1.2 }),
  row("lost-valley", "Lost Valley", "bassGroove", "three:dinos", [25, 140, 75, 60], [58, 32, 48], [0.6, 1.6, 1, 0.7]),
  row("moonlit-lake", "Moonlit Lake", "mellow", "three:lake", [35, 180, 72, 62], [7, 11, 22], [0.4, 1, 0.7, 0.9]),
  row("magical-forest", "Magical Forest", "acoustic", "three:magicforest", [285, 170, 75, 60], [7, 8, 18], [0.5, 1.3, 0.8, 0.9]),
  row("starship", "Starship", "mainstream", "three:starship", [190, 140, 80, 58], [5, 7, 13], [1, 2.4, 1, 0.8]),
  row("snow-pass", "Snow Pass", "mellow", "three:snowpass", [205, 90, 60, 66], [11, 16, 32], [0.8, 2, 0.9, 0.8]),
  row("caribbean-shore", "Caribbean Shore", "acoustic", "three:beach", [35, 160, 80, 60], [37, 21, 48], [0.6, 1.5, 0.8, 0.7]),
  row("coral-reef", "Coral Reef", "mellow", "three:reef", [165, 150, 78, 60], [6, 56, 74], [0.5, 1.2, 0.8, 0.8]),
  row("tulip-pipeline", "Tulip Hills (Pipeline)", "acoustic", "three:tulip-pipeline", TULIP_PAL, TULIP_BG, TULIP_MOT),
  row("tulip-stylized", "Tulip Hills", "acoustic", "three:tulip-stylized", TULIP_PAL, TULIP_BG, TULIP_MOT),
  row("tulip-hybrid", "Tulip Hills (Hybrid)", "acoustic", "three:tulip-hybrid", TULIP_PAL, TULIP_BG, TULIP_MOT),
  row("tulip-splat", "Tulip Hills (Splat)", "acoustic", "three:tulip-splat", TULIP_PAL, TULIP_BG, TULIP_MOT),
  row("living-painting", "Living Painting", "mellow", "three:painting", [280, 160, 80, 60], [5, 6, 10], [0.4, 1, 0.7, 0.8]),
  row("gem-cave", "Gem Cave", "bassGroove", "three:gemcave", [270, 180, 82, 58], [10, 8, 16], [0.7, 1.8, 1, 0.7]),
  row("fireworks-bay", "Fireworks Bay", "mainstream", "three:fireworks", [300, 320, 88, 62], [5, 7, 15], [0.8, 2, 1.2, 0.8]),
  row("volcano-isle", "Volcano Isle", "bassGroove", "three:volcano", [18, 70, 90, 56], [18, 10, 12], [0.7, 1.8, 1.2, 0.6]),
  row("storm-front", "Storm Front", "extreme", "three:storm", [225, 110, 60, 64], [16, 19, 28], [1, 2.6, 1.4, 0.6]),
  row("drone-show", "Drone Show", "mellow", "three:drones", [200, 220, 82, 62], [7, 9, 18], [0.5, 1.4, 0.9, 0.9]),
  row("sacred-geometry", "Sacred Geometry", "extreme", "three:coaster", [45, 240, 80, 60], [8, 6, 12], [0.7, 1.8, 1, 0.8]),
  row("earth-orbit", "Earth from Orbit", "acoustic", "three:orbit", [210, 150, 72, 60], [6, 10, 24], [0.4, 1.2, 0.6, 0.8]),
  row("river-run", "River Run", "acoustic", "three:river", [185, 120, 65, 60], [53, 80, 106], [0.9, 2.2, 1, 0.6]),
  row("golden-fields", "Golden Fields", "mellow", "three:fields", [42, 130, 76, 60], [106, 68, 88], [0.6, 1.5, 0.8, 0.6]),
  row("canyon-drive", "Canyon Drive", "bassGroove", "three:canyon", [18, 90, 80, 58], [74, 44, 58], [0.9, 2.2, 1, 0.5]),
  row("dune-sea", "Dune Sea", "bassGroove", "three:desert", [28, 120, 80, 60], [201, 138, 78], [0.8, 2, 1, 0.6]),
  row("verdant", "Verdant", "acoustic", "three:jungle", [130, 140, 70, 62], [10, 20, 16], [0.7, 1.8, 0.9, 0.9]),
  row("abyss", "Abyss", "mellow", "three:ocean", [195, 110, 65, 60], [6, 40, 60], [0.5, 1.4, 0.8, 0.8]),
  row("star-voyage", "Star Voyage", "mainstream", "three:spaceflight", [255, 190, 78, 62], [3, 3, 9], [1.1, 2.6, 1, 1]),
  row("night-drive-3d", "Night Drive 3D", "mainstream", "three:cityride", [285, 160, 88, 60], [5, 4, 12], [1.1, 2.6, 1, 0.9]),
  row("starfarer", "Starfarer", "mainstream", "three:starfarer", [255, 190, 78, 62], [4, 4, 10], [1.1, 2.6, 1, 1]),
  row("elderwood", "Elderwood", "acoustic", "three:elderwood", [270, 160, 78, 62], [10, 12, 28], [0.6, 1.5, 0.9, 0.9]),
  row("painted-canyon", "Painted Canyon", "bassGroove", "three:canyon2", [18, 90, 80, 58], [50, 28, 40], [0.9, 2.2, 1, 0.5]),
  row("alpine-pass", "Alpine Pass", "mellow", "three:alpine", [205, 90, 60, 66], [10, 18, 36], [0.8, 2, 0.9, 0.8]),
  row("midnight-drive", "Midnight Drive", "mainstream", "three:nightcity", [285, 160, 84, 58], [4, 5, 11], [1.1, 2.6, 1, 0.9]),
  row("weeping-willow", "Weeping Willow", "acoustic", "shader:willow", [105, 110, 62, 60], [4, 8, 7], [0.7, 1.6, 0.8, 1], { wind: 1, droop: 1.1, glow: 1.2 }),
  row("digital-rain", "Digital Rain", "extreme", "three:coderain", [130, 60, 88, 58], [1, 6, 4], [1, 2.4, 1, 0.6]),
  row("source-code", "Source Code", "extreme", "three:sourcecode", [130, 65, 86, 58], [1, 6, 4], [0.8, 2, 0.9, 0.6]),
  row("source-subway", "Source Code: Subway", "extreme", "three:subway", [135, 70, 85, 56], [1, 5, 3], [1, 2.4, 1, 0.6]),
  row("inner-voyage", "Inner Voyage", "bassGroove", "three:innerbody", [345, 70, 78, 56], [14, 2, 5], [0.9, 2.2, 1.1, 0.5]),
  row("cosmic-eye", "Cosmic Eye", "mellow", "three:cosmiceye", [260, 170, 76, 62], [4, 3, 10], [0.8, 2, 1, 1]),
  row("calibration-grid", "Calibration Grid", "mainstream", "three:calibgrid", [0, 280, 95, 60], [5, 6, 10], [0, 0, 0, 0]),
  row("paintbrush", "Paintbrush", "mainstream", "three:paintbrush", [0, 300, 90, 60], [5, 5, 10], [0, 0, 1, 0]),
  row("spectrum", "Spectrum", "mainstream", "three:spectrum", [0, 300, 90, 58], [4, 4, 10], [0, 0, 0, 0]),
];

/** Replaces the row with the same id in place, else appends. */
export function registerWorld(world: World): void {
  const at = WORLDS.findIndex((w) => w.id === world.id);
  if (at >= 0) WORLDS[at] = world;
  else WORLDS.push(world);
}

/** Families whose worlds all share one renderer. */
const SHARED_GRAMMARS = new Set(["starfield", "rings", "aurora", "nebula"]);

/** The key under which the visual host keeps one renderer and downloaded visuals register. */
export function modeKey(world: World): string {
  const mode = world.mode;
  if (mode === "shader") return "shader:" + (world.shaderId || "default");
  if (mode === "three") return "three:" + (world.threeId || "default");
  if (mode === "field") return "field:" + (world.fieldId || "default");
  if (SHARED_GRAMMARS.has(mode)) return mode;
  return mode + ":" + (world.id || "default");
}

const ARCHETYPE_ENERGY: Readonly<Record<string, number>> = Object.freeze({
  extreme: 1,
  mainstream: 0.72,
  bassGroove: 0.66,
  mellow: 0.34,
  acoustic: 0.26,
});

/** A world's intrinsic energy 0..1, matched against the live intensity by the director. */
export function worldEnergy(world: World): number {
  const arch = Object.hasOwn(ARCHETYPE_ENERGY, world.archetype) ? ARCHETYPE_ENERGY[world.archetype] : 0.5;
  return clamp01(arch * 0.72 + (world.motion.travelEnergy / 3) * 0.18 + world.motion.scatter * 0.1);
}

function wrapHue(h: number): number {
  const m = h % 360;
  return m < 0 ? m + 360 : m;
}

const lerp = (a: number, b: number, t: number) => a + (b - a) * t;

/**
 * The look of `from` blended towards `to` at t (0 = all from). Hue travels the
 * short way round; intensity, density and richness are the caller's, not blended.
 */
export function blendRenderParams(
  from: World,
  to: World,
  t: number,
  intensity: number,
  density: number,
  richness: number,
): RenderParams {
  const a = from.palette;
  const b = to.palette;
  const ma = from.motion;
  const mb = to.motion;
  const d = ((wrapHue(b.hueBase - a.hueBase) + 540) % 360) - 180;
  const out: RenderParams = {
    hueBase: wrapHue(a.hueBase + d * t),
    hueRange: lerp(a.hueRange, b.hueRange, t),
    saturation: lerp(a.saturation, b.saturation, t),
    lightness: lerp(a.lightness, b.lightness, t),
    bg: { r: lerp(a.bg.r, b.bg.r, t), g: lerp(a.bg.g, b.bg.g, t), b: lerp(a.bg.b, b.bg.b, t) },
    travelBase: lerp(ma.travelBase, mb.travelBase, t),
    travelEnergy: lerp(ma.travelEnergy, mb.travelEnergy, t),
    scatter: lerp(ma.scatter, mb.scatter, t),
    starDensity: lerp(ma.starDensity, mb.starDensity, t),
    intensity,
    density,
    richness,
  };
  const pa = from.shaderParams;
  const pb = to.shaderParams;
  if (pa || pb) {
    const params: Record<string, number> = {};
    // A name present on one side only holds still at that side's value.
    if (pa) for (const k of Object.keys(pa)) params[k] = lerp(pa[k], pb && Object.hasOwn(pb, k) ? pb[k] : pa[k], t);
    if (pb) for (const k of Object.keys(pb)) if (!pa || !Object.hasOwn(pa, k)) params[k] = pb[k];
    out.shaderParams = params;
  }
  return out;
}

/** A world's own look with the given intensity, density and richness. */
export function worldRenderParams(world: World, intensity: number, density: number, richness = 0.5): RenderParams {
  return blendRenderParams(world, world, 0, intensity, density, richness);
}
