// The analysis clock of a live capture: seconds of the captured stream itself. The page's
// clock is when a spectrum was read, not when its sound was played: the jitter buffer drops,
// repeats, runs dry and jumps ahead, and the audio thread renders late and catches up, so a
// kick read on the page's clock lands tens of milliseconds early or late, and a steady
// 120 BPM reads as 124-127. The worklet reports which stream frame each context frame
// played; between two reports the stream advances with the context's clock.

/** Furthest the clock falls behind the page's before it is dragged along (nothing plays). */
export const MAX_LAG_SEC = 0.5;
/** Furthest it runs ahead of the page's (the stream caught up on a lag it started with). */
export const MAX_LEAD_SEC = 0.2;

export class CaptureClock {
  private rate = 48000;
  /** Newest report: the context frame after a quantum and the stream frame it reached. */
  private frame = 0;
  private stream = 0;
  private reported = false;
  /** Page seconds minus stream seconds: set at the first reading, moved only at the bounds. */
  private base: number | null = null;
  private last = -Infinity;

  /** A new capture: its stream starts again from 0. */
  restart(sampleRate: number): void {
    this.rate = sampleRate > 0 ? sampleRate : 48000;
    this.reported = false;
    this.base = null;
  }

  report(frame: number, stream: number): void {
    if (!Number.isFinite(frame) || !Number.isFinite(stream)) return;
    this.frame = frame;
    this.stream = stream;
    this.reported = true;
  }

  /**
   * The stream's time of the audio the analyser holds at context time `ctxSec`, placed on the
   * page's clock (`pageSec` at the first reading): at most MAX_LEAD_SEC ahead of the page and
   * MAX_LAG_SEC behind it (a source that sends nothing still lets the show's clock run), and
   * never going back.
   */
  at(pageSec: number, ctxSec: number): number {
    let t = pageSec;
    if (this.reported && Number.isFinite(ctxSec)) {
      const s = (this.stream + Math.max(0, ctxSec * this.rate - this.frame)) / this.rate;
      if (this.base === null) this.base = pageSec - s;
      if (this.base + s > pageSec + MAX_LEAD_SEC) this.base = pageSec + MAX_LEAD_SEC - s;
      else if (this.base + s < pageSec - MAX_LAG_SEC) this.base = pageSec - MAX_LAG_SEC - s;
      t = this.base + s;
    }
    if (t < this.last) t = this.last;
    this.last = t;
    return t;
  }
}
