// The world record and its resolved look. A world is plain data: the renderer
// family it needs, that family's parameters, the kind of music it suits, and a
// palette and motion profile every renderer reads through `RenderParams`.

export type Archetype = "mainstream" | "acoustic" | "bassGroove" | "mellow" | "extreme";

/** Fixed archetype order: membership records and every tie-break follow it. */
export const ARCHETYPES: readonly Archetype[] = Object.freeze([
  "mainstream",
  "acoustic",
  "bassGroove",
  "mellow",
  "extreme",
] as const);

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export interface Palette {
  /** Degrees. */
  hueBase: number;
  /** Degrees of spread around the base. */
  hueRange: number;
  /** Percent 0..100. */
  saturation: number;
  /** Percent 0..100. */
  lightness: number;
  /** 0..255 each. */
  bg: Rgb;
}

export interface Motion {
  travelBase: number;
  /** Extra travel per unit of intensity. */
  travelEnergy: number;
  /** Burst spread factor. */
  scatter: number;
  /** 0..1 star visibility. */
  starDensity: number;
}

export interface World {
  id: string;
  name: string;
  archetype: Archetype;
  /** Renderer family: "starfield", "rings", "aurora", "nebula", "shader", "field", "three" or a registered family. */
  mode: string;
  shaderId?: string;
  shaderParams?: Record<string, number>;
  threeId?: string;
  fieldId?: string;
  palette: Palette;
  motion: Motion;
  /** Seconds the world needs to build up; the director avoids much shorter holds. */
  rampSec?: number;
}

/** The resolved look of the moment, read by every renderer. */
export interface RenderParams {
  hueBase: number;
  hueRange: number;
  saturation: number;
  lightness: number;
  bg: Rgb;
  travelBase: number;
  travelEnergy: number;
  scatter: number;
  starDensity: number;
  intensity: number;
  density: number;
  richness: number;
  /** Absent when neither blended world has any. */
  shaderParams?: Record<string, number>;
}

/** What the director and the rotation answer every step. */
export interface DirectorState {
  /** Dominant archetype (of the smoothed membership for the director, of this frame for the rotation). */
  archetype: Archetype;
  /** This frame's membership, not smoothed; sums to 1 (all 0 when nothing scores). */
  membership: Record<Archetype, number>;
  /** On screen; the outgoing world during a cross-fade. */
  world: World;
  /** The incoming world while a cross-fade runs. */
  nextWorld: World | null;
  /** Already chosen for the next cut, for the host to build ahead. */
  prewarmWorld: World | null;
  blend: number;
  intensity: number;
  density: number;
  richness: number;
  buildArc: number;
  /** Director only: a cut is armed and waits for its grid line. */
  cutPending?: boolean;
  render: RenderParams;
}
