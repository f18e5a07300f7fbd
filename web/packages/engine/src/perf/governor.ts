// Trades render resolution before motion: measures the real frame rate in
// short windows and steps a 0..1 quality scale down when frames are slow and
// back up when they are fast. Down is twice as fast as up, and the band
// between the two thresholds holds still, so the scale does not hunt.

export interface PerfGovernorOptions {
  /** Lowest quality (default 0.6), within 0.1..1. */
  floor?: number;
  /** Starting quality (default 1), within floor..1. */
  start?: number;
  /** Below this rate the quality steps down (default 50). */
  lowFps?: number;
  /** Above this rate the quality steps up (default 57); at least lowFps + 1. */
  highFps?: number;
  /** No step before this much time has been fed (default 2.5 s). */
  warmupSec?: number;
  /** Measuring window (default 0.5 s); at least 0.05. */
  intervalSec?: number;
  dropStep?: number;
  riseStep?: number;
}

const clamp = (x: number, lo: number, hi: number) => (x < lo ? lo : x > hi ? hi : x);

export class PerfGovernor {
  private readonly floor: number;
  private readonly lowFps: number;
  private readonly highFps: number;
  private readonly warmupSec: number;
  private readonly intervalSec: number;
  private readonly dropStep: number;
  private readonly riseStep: number;
  private q: number;
  private total = 0;
  private windowSec = 0;
  private windowFrames = 0;
  private measured = 0;

  constructor(options: PerfGovernorOptions = {}) {
    this.floor = clamp(options.floor ?? 0.6, 0.1, 1);
    this.q = clamp(options.start ?? 1, this.floor, 1);
    this.lowFps = options.lowFps ?? 50;
    this.highFps = Math.max(options.highFps ?? 57, this.lowFps + 1);
    this.warmupSec = Math.max(0, options.warmupSec ?? 2.5);
    this.intervalSec = Math.max(0.05, options.intervalSec ?? 0.5);
    this.dropStep = options.dropStep ?? 0.08;
    this.riseStep = options.riseStep ?? 0.04;
  }

  /** Feeds one frame's real elapsed time (not a capped simulation step, which would hide a stall). */
  tick(realDtSec: number): number {
    if (!(realDtSec > 0) || !Number.isFinite(realDtSec)) return this.q;
    this.total += realDtSec;
    this.windowSec += realDtSec;
    this.windowFrames++;
    if (this.windowSec >= this.intervalSec && this.windowFrames > 0) {
      const rate = this.windowFrames / this.windowSec;
      this.measured = rate;
      if (this.total > this.warmupSec) {
        if (rate < this.lowFps && this.q > this.floor) this.q = Math.max(this.floor, this.q - this.dropStep);
        else if (rate > this.highFps && this.q < 1) this.q = Math.min(1, this.q + this.riseStep);
      }
      this.windowSec = 0;
      this.windowFrames = 0;
    }
    return this.q;
  }

  get quality(): number {
    return this.q;
  }

  /** The last measured rate; 0 until the first window closes. */
  get fps(): number {
    return this.measured;
  }
}
