// Time constants in seconds are applied with a bounded step so that a hitch
// (tab in background, debugger pause) or a burst of near-simultaneous calls
// cannot make smoothing jump or stall.

export const DT_MIN = 1 / 240;
export const DT_MAX = 0.1;
/** Step assumed when a caller has none (first call, missing or broken value). */
export const DT_DEFAULT = 1 / 60;

export function clampDt(dt: number): number {
  if (!Number.isFinite(dt)) return DT_DEFAULT;
  return dt < DT_MIN ? DT_MIN : dt > DT_MAX ? DT_MAX : dt;
}

/** Frames per second that per-frame decays and rates are stated for. */
export const REFERENCE_FPS = 60;

/**
 * A factor given per 1/60 s, for a step of `dt` seconds: the same decay per second
 * whatever the display's refresh rate (a monitor at 144 Hz calls 2.4 times as often).
 */
export function perReferenceFrame(k: number, dt: number): number {
  return Math.pow(k, dt * REFERENCE_FPS);
}

