// Watches four calibrated features for section changes: a drop after a build,
// a breakdown (energy falls away), or a shift (energy rises, or the overall
// character moves). A refractory keeps changes apart so visuals don't thrash.

import { clamp01 } from "./calibration";
import { clampDt } from "./clock";
import type { MusicalFrame } from "./frame";

export type SectionKind = "none" | "drop" | "breakdown" | "shift";

export interface SectionEvent {
  change: boolean;
  kind: SectionKind;
  /** RMS distance between the short and long averages, 0..1. */
  magnitude: number;
}

export interface SectionTrackerOptions {
  /** Shortest time between two changes, seconds (default 20). */
  refractorySec?: number;
  /** Magnitude above which the character counts as shifted (default 0.16). */
  shiftThreshold?: number;
}

const SHORT_TC = 2.5;
const LONG_TC = 18;
const BUILD_TC = 2;
const AXES = 4;

/** The section tracker reads only the parts of a frame it needs. */
export type SectionInput = Pick<MusicalFrame, "timeSec" | "buildArc"> & {
  cal: Pick<MusicalFrame["cal"], "energy" | "brightness" | "onsetDensity" | "bass">;
};

/** What `trackFrom` reads of a step: a world's `ModeInput` has both. */
export interface SectionStep {
  frame: SectionInput;
  dt: number;
}

const NO_FRAME: SectionInput = { timeSec: 0, buildArc: 0, cal: { energy: 0, brightness: 0, onsetDensity: 0, bass: 0 } };
/** track()'s record for trackFrom(). */
const STEP: SectionStep = { frame: NO_FRAME, dt: 0 };

export class SectionTracker {
  /** What `track` returns: one record, rewritten by every step, so a frame allocates nothing. */
  readonly event: SectionEvent = { change: false, kind: "none", magnitude: 0 };
  readonly shortV = new Float64Array(AXES).fill(0.5);
  readonly longV = new Float64Array(AXES).fill(0.5);
  refractory: number;
  shiftThreshold: number;
  /**
   * A fraction, so that the field holds a double from the start: the engine would keep a
   * whole number as a small integer, and the first change's time would then change the
   * field's kind and throw away the compiled steps of every world that reads it.
   */
  lastChange = -1e9 - 0.5;
  buildEnv = 0;
  private started = false;

  constructor(options: SectionTrackerOptions = {}) {
    this.refractory = options.refractorySec ?? 20;
    this.shiftThreshold = options.shiftThreshold ?? 0.16;
  }

  /** This frame's reading, a record of the caller's own. */
  update(frame: SectionInput, dt: number): SectionEvent {
    const ev = this.track(frame, dt);
    return { change: ev.change, kind: ev.kind, magnitude: ev.magnitude };
  }

  /**
   * The same step as `update`, read from the tracker's own `event`, which the next step
   * rewrites: for callers that read it at once, every frame.
   */
  track(frame: SectionInput, dt: number): SectionEvent {
    const step = STEP;
    step.frame = frame;
    step.dt = dt;
    const ev = this.trackFrom(step);
    step.frame = NO_FRAME;
    return ev;
  }

  /**
   * `track(input.frame, input.dt)`: a step that hands its whole input rather than the step
   * time, since a number handed to a call the compiler does not inline is boxed, every frame.
   */
  trackFrom(input: SectionStep): SectionEvent {
    const frame = input.frame;
    const dt = input.dt;
    // The caller's clock may have run long before the show (the page's does): the first
    // change waits a whole refractory from this tracker's first frame.
    if (!this.started) {
      this.started = true;
      if (Number.isFinite(frame.timeSec)) this.lastChange = frame.timeSec;
    }
    const step = clampDt(dt);
    const a = clamp01(step / SHORT_TC);
    const b = clamp01(step / LONG_TC);
    const cal = frame.cal;
    const s = this.shortV;
    const l = this.longV;
    let sq = 0;
    for (let i = 0; i < AXES; i++) {
      const x = i === 0 ? cal.energy : i === 1 ? cal.brightness : i === 2 ? cal.onsetDensity : cal.bass;
      s[i] += (x - s[i]) * a;
      l[i] += (x - l[i]) * b;
      const d = s[i] - l[i];
      sq += d * d;
    }
    const magnitude = Math.sqrt(sq / AXES);

    let kind: SectionKind = "none";
    if (frame.timeSec - this.lastChange > this.refractory) {
      const dEnergy = s[0] - l[0];
      if (this.buildEnv > 0.5 && frame.buildArc < this.buildEnv - 0.3 && dEnergy > 0.06) kind = "drop";
      else if (dEnergy < -0.15) kind = "breakdown";
      else if (dEnergy > 0.15) kind = "shift";
      else if (magnitude > this.shiftThreshold) kind = "shift";
    }
    const change = kind !== "none";
    if (change) {
      this.lastChange = frame.timeSec;
      // The new section becomes the reference the next change is measured against.
      l.set(s);
    }
    // Updated after the decision, so a drop compares against the build that preceded it.
    this.buildEnv += (Math.max(0, frame.buildArc) - this.buildEnv) * clamp01(step / BUILD_TC);
    const ev = this.event;
    ev.change = change;
    ev.kind = kind;
    ev.magnitude = magnitude;
    return ev;
  }
}
