// Audio bindings of the layered visual pipeline: each binding reads one input
// of the older audio record, shapes it by a curve and a gain, smooths it with
// its own attack and release, and adds it to one effect target.

import type { AudioFrame } from "./analysis/audioFrame";
import { clamp01 } from "./analysis/calibration";

export const DEFAULT_TARGETS = Object.freeze({
  hue: 0,
  saturation: 1,
  brightness: 1,
  contrast: 1,
  vignette: 0,
  rgbSplit: 0,
  invert: 0,
  zoom: 1,
  scale: 1,
  rotation: 0,
  cameraSpeed: 0,
  cameraTurn: 0,
  shake: 0,
  objectSpeed: 0,
  objectDirection: 0,
  displacement: 0,
  ripple: 0,
  kaleidoscope: 0,
  pixelate: 0,
  glitch: 0,
  blur: 0,
  feedback: 0,
  bloom: 0,
  strobe: 0,
  opacity: 1,
});

export type EffectTarget = keyof typeof DEFAULT_TARGETS;
export type EffectTargets = Record<EffectTarget, number>;
export type BindingCurve = "linear" | "exp" | "log" | "smoothstep" | "pulse";

export interface Binding {
  input: string;
  curve?: BindingCurve | string;
  gain: number;
  baseline?: number;
  attack?: number;
  release?: number;
  target: EffectTarget | string;
}

export interface ReactiveTuning {
  gainScale?: number;
  attack?: number;
  release?: number;
}

const finite = (x: unknown, fallback: number) => (typeof x === "number" && Number.isFinite(x) ? x : fallback);
const isTarget = (name: string): name is EffectTarget => Object.prototype.hasOwnProperty.call(DEFAULT_TARGETS, name);

/** The value of a binding's input in one audio frame. */
export function bindingInput(audio: AudioFrame, input: string): number {
  switch (input) {
    case "beat":
      return audio.beat ? 1 : 0;
    case "onset":
      return audio.onset ? 1 : 0;
    case "downbeat":
      return audio.downbeat ? 1 : 0;
    case "kick":
    case "snare":
    case "hats":
      return finite(audio.onsets?.[input], 0);
    case "energy":
      return finite(audio.energy, 0);
    default: {
      const bands = audio.bands as unknown as Record<string, unknown> | undefined;
      return bands && Object.prototype.hasOwnProperty.call(bands, input) ? finite(bands[input], 0) : 0;
    }
  }
}

export function applyCurve(curve: string | undefined, x: number): number {
  const p = Math.max(0, x);
  switch (curve) {
    case "exp":
      return p * p;
    case "log":
      return Math.sqrt(p);
    case "smoothstep":
      return p * p * (3 - 2 * p);
    case "pulse":
      return p;
    default:
      return x;
  }
}

export class ReactiveRuntime {
  private readonly bindings: Binding[];
  private readonly smoothed: Float64Array;

  constructor(bindings: readonly Binding[] = []) {
    this.bindings = bindings.slice();
    this.smoothed = new Float64Array(this.bindings.length);
  }

  evaluate(audio: AudioFrame, tuning: ReactiveTuning = {}): EffectTargets {
    const out: EffectTargets = { ...DEFAULT_TARGETS };
    const gainScale = finite(tuning.gainScale, 1);
    this.bindings.forEach((b, k) => {
      const x = applyCurve(b.curve, bindingInput(audio, b.input));
      const goal = x * finite(b.gain, 0) * gainScale + finite(b.baseline, 0);
      const a = clamp01(finite(tuning.attack, finite(b.attack, 0)));
      const r = clamp01(finite(tuning.release, finite(b.release, 0.85)));
      const s = this.smoothed[k];
      const next = goal >= s ? s * a + goal * (1 - a) : Math.max(goal, s * r);
      this.smoothed[k] = Number.isFinite(next) ? next : 0;
      if (isTarget(b.target)) out[b.target] += this.smoothed[k];
    });
    return out;
  }
}
