// The rolling loudness reference and the smoothed silence gate kept over a set of readings:
// the live analyser's voices, the source detector's six bands and each stem analyser. The
// reference rises fast, so a loud entry is not clipped for long, and falls slowly, so a
// breakdown reads as quieter instead of being normalised away; the gate opens at once and
// closes over GATE_FALL_SEC.
import { clamp01 } from "./calibration";

const REF_START = 0.06;
const REF_FLOOR = 0.05;
const REF_RISE_SEC = 0.25;
const REF_FALL_SEC = 8;
const GATE_FALL_SEC = 0.3;
/** Largest raw voice amplitude at which the voices' gate is fully closed. */
const VOICE_GATE_KNEE = 0.018;
/** Amplitude above the knee at which it is fully open (0.04 in all). */
const VOICE_GATE_SPAN = 0.022;

export class LoudnessGate {
  /** Rolling loudness reference. */
  ref = REF_START;
  /** Smoothed silence gate 0..1. */
  gate = 0;
  private readonly knee: number;
  private readonly span: number;

  /** `knee`: the largest amplitude at which the gate is fully closed; `span`: above it, where it is fully open. */
  constructor(knee = VOICE_GATE_KNEE, span = VOICE_GATE_SPAN) {
    this.knee = knee;
    this.span = span;
  }

  /** One step with this step's largest raw amplitude. */
  update(largest: number, dt: number): void {
    if (largest > this.ref) this.ref += (largest - this.ref) * clamp01(dt / REF_RISE_SEC);
    else this.ref += (Math.max(REF_FLOOR, largest) - this.ref) * clamp01(dt / REF_FALL_SEC);
    this.ref = Math.max(REF_FLOOR, this.ref);
    const target = clamp01((largest - this.knee) / this.span);
    if (target > this.gate) this.gate = target;
    else this.gate += (target - this.gate) * clamp01(dt / GATE_FALL_SEC);
  }

  /** A raw amplitude on the shared scale, gated. */
  level(amp: number): number {
    return Math.pow(clamp01(amp / this.ref), 0.75) * this.gate;
  }
}
