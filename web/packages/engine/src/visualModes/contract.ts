// The renderer contract. The visual host keeps one mode per render key and
// knows nothing else about it.

import type { MusicalFrame } from "../analysis/frame";
import type { RenderParams } from "../director/world";

/** What a mode draws into: a page canvas, or an offscreen one. */
export type ModeCanvas = HTMLCanvasElement | OffscreenCanvas;

/** Built fresh by the visual host for every update. */
export interface ModeInput {
  frame: MusicalFrame;
  render: RenderParams;
  /** Simulation step, seconds. */
  dt: number;
  /** The frame's time, seconds. */
  timeSec: number;
  /** Size of the mode's canvas in pixels. */
  width: number;
  height: number;
}

export interface VisualMode {
  /** The family name. */
  readonly id: string;
  /** Takes the canvas and creates the context and resources; throws when it cannot. */
  attach(canvas: ModeCanvas): void;
  /** Advances with one input; called once per engine step before `render`. */
  update(input: ModeInput): void;
  render(): void;
  /** Releases the context's resources; the mode is not used again. */
  dispose(): void;
  /** False while still preparing (compiling shaders); absent counts as ready. */
  readonly isReady?: boolean;
  /**
   * Advances a start still in progress (while `isReady` is false) by about `budgetMs` of
   * work, and always by one piece at least. The visual host calls it at each of its steps,
   * so a start moves on at the pace of the frames whatever else the page runs.
   */
  prepare?(budgetMs: number): void;
}

/** What a 2D mode draws with before its first update. */
export const FALLBACK_RENDER_PARAMS: Readonly<RenderParams> = Object.freeze({
  hueBase: 220,
  hueRange: 120,
  saturation: 70,
  lightness: 60,
  bg: Object.freeze({ r: 8, g: 8, b: 14 }),
  travelBase: 1,
  travelEnergy: 2,
  scatter: 1,
  starDensity: 0.9,
  intensity: 0,
  density: 0,
  richness: 0.5,
});
