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
