// Live tempo and phase tracker. Tempo comes from a decaying histogram of
// inter-onset intervals folded into one octave of periods; phase from an
// anchor time that on-grid onsets pull toward themselves; the bar line from a
// vote on harmonic change between consecutive beats (chords tend to change on
// the downbeat). State lives in fixed typed arrays: this runs every frame.

import { clamp01 } from "./calibration";
import { noTempoBeat, type BeatGridState } from "./frame";

/** Shortest beat period, s (about 171.4 BPM). */
export const MIN_PERIOD = 0.35;
/** Periods are folded below this, s (about 85.7 BPM). */
export const MAX_PERIOD = 0.7;
/** Histogram bin width, s. */
export const BIN_SEC = 0.005;
/** Histogram bins covering MIN_PERIOD..MAX_PERIOD. */
export const N_BINS = 70;
export const BEATS_PER_BAR = 4;
/** Time constant of the histogram's decay, s: old tempo evidence fades. */
export const HIST_DECAY_SEC = 6;
/** Onsets older than this leave the pairing window, s. */
export const ONSET_WINDOW = 2.2;
export const MAX_ONSETS = 24;
/** Histogram peak needed to adopt a tempo. */
export const ADOPT_MASS = 2;
/** An onset within this share of a period from a grid line is on the grid. */
export const PHASE_TOL = 0.16;
/** Below this confidence the grid re-adopts freely. */
export const CONF_RELOCK = 0.15;
/** Time constant of confidence decay while coasting without onsets, s. */
export const CONF_COAST_SEC = 10;
/** Time constant of the downbeat evidence decay, s. */
export const SLOT_DECAY_SEC = 8;
/** A slot must beat the current downbeat slot by this factor to take over. */
export const BAR_HYSTERESIS = 1.25;

/** Intervals shorter than this are double triggers, not tempo evidence. */
const MIN_INTERVAL = 0.02;
/** Relative deviation at which a histogram winner contradicts the locked period. */
const DISAGREE_DEVIATION = 0.12;
const DISAGREE_RATE = 0.08;
const DISAGREE_READOPT = 0.65;
const READOPT_CONF = 0.25;
const ADOPT_CONF = 0.2;
const ANCHOR_PULL = 0.3;
const PERIOD_NUDGE = 0.08;
const CONF_GAIN = 0.12;
const CONF_OFF_GRID = 0.92;

export class BeatGrid {
  readonly hist = new Float64Array(N_BINS);
  /**
   * Per bin, the pair weight that landed in it (without the neighbour spread) and the
   * weighted sum of those folded intervals: the peak's true period lies somewhere in
   * its 5 ms bin, and a bin centre reads a 120 BPM track as 119.4.
   */
  readonly binMass = new Float64Array(N_BINS);
  readonly binSum = new Float64Array(N_BINS);
  /** Seconds per beat; 0 = no tempo hypothesis yet. */
  period = 0;
  /** A time that is a beat. */
  anchor = 0;
  conf = 0;
  lastT = -1;
  lastOnsetT = -1;
  /** Beat and bar index last reported; null before the first report after a (re)start. */
  prevBeatIdx: number | null = null;
  prevBarIdx: number | null = null;
  /** Running share of histogram winners that contradict the locked period. */
  disagree = 0;
  /** Harmonic-change evidence per beat of the bar. */
  readonly slot = new Float64Array(BEATS_PER_BAR);
  /** Which beat index modulo 4 is the downbeat. */
  barOffset = 0;
  readonly chromaSum = new Float64Array(12);
  chromaN = 0;
  readonly beatMean = new Float64Array(12);
  readonly prevBeatChroma = new Float64Array(12);
  hasPrevBeat = false;

  // Onsets kept for pairing, as a ring: times and strengths.
  private readonly onsetT = new Float64Array(MAX_ONSETS);
  private readonly onsetS = new Float64Array(MAX_ONSETS);
  private onsetHead = 0;
  private onsetCount = 0;
  private started = false;

  update(onset: boolean, strength: number, timeSec: number, chroma?: ArrayLike<number>): BeatGridState {
    if (!Number.isFinite(timeSec)) return this.period > 0 ? this.stateAt(this.lastT) : noTempoBeat();

    const dt = this.started ? timeSec - this.lastT : 0;
    this.started = true;
    if (dt < 0) {
      // The clock went back: crossings measured against the old clock are meaningless.
      this.lastT = timeSec;
      this.prevBeatIdx = null;
      this.prevBarIdx = null;
      this.clearBeatChroma();
      this.hasPrevBeat = false;
      return this.stateAt(timeSec);
    }

    this.lastT = timeSec;
    if (dt > 0) {
      const histK = Math.exp(-dt / HIST_DECAY_SEC);
      for (let i = 0; i < N_BINS; i++) {
        this.hist[i] *= histK;
        this.binMass[i] *= histK;
        this.binSum[i] *= histK;
      }
      const slotK = Math.exp(-dt / SLOT_DECAY_SEC);
      for (let i = 0; i < BEATS_PER_BAR; i++) this.slot[i] *= slotK;
      if (!onset && this.period > 0 && timeSec - this.lastOnsetT > 2 * this.period) {
        this.conf *= Math.exp(-dt / CONF_COAST_SEC);
      }
    }

    if (this.period > 0 && chroma && chroma.length >= 12 && allFinite(chroma)) {
      for (let c = 0; c < 12; c++) this.chromaSum[c] += chroma[c];
      this.chromaN++;
    }

    if (onset) {
      this.onsetStep(clamp01(strength), timeSec);
      this.lastOnsetT = timeSec;
    }
    return this.stateAt(timeSec);
  }

  private onsetStep(s: number, t: number): void {
    // Forget what left the pairing window, and make room for this onset.
    while (this.onsetCount > 0 && (t - this.onsetT[this.onsetHead] > ONSET_WINDOW || this.onsetCount >= MAX_ONSETS)) {
      this.onsetHead = (this.onsetHead + 1) % MAX_ONSETS;
      this.onsetCount--;
    }

    const hist = this.hist;
    for (let k = 0; k < this.onsetCount; k++) {
      const j = (this.onsetHead + k) % MAX_ONSETS;
      let interval = t - this.onsetT[j];
      if (interval < MIN_INTERVAL) continue;
      // Fold into one octave: a half- or double-time pairing is still evidence of the beat.
      while (interval < MIN_PERIOD) interval *= 2;
      while (interval >= MAX_PERIOD) interval /= 2;
      const b = Math.min(N_BINS - 1, Math.floor((interval - MIN_PERIOD) / BIN_SEC));
      const w = s * this.onsetS[j];
      hist[b] += w;
      // The fold is a circle: a period just under MAX_PERIOD is the octave of one just
      // over MIN_PERIOD, so the first and last bins are neighbours.
      hist[(b + N_BINS - 1) % N_BINS] += w / 2;
      hist[(b + 1) % N_BINS] += w / 2;
      this.binMass[b] += w;
      this.binSum[b] += w * interval;
    }

    const slotIdx = (this.onsetHead + this.onsetCount) % MAX_ONSETS;
    this.onsetT[slotIdx] = t;
    this.onsetS[slotIdx] = s;
    this.onsetCount++;

    const peak = this.peakBin(0);
    const peakMass = hist[peak];
    const candidate = this.refinedPeriod(peak);

    if (this.period === 0 || this.conf < CONF_RELOCK) {
      if (peakMass >= ADOPT_MASS) this.adopt(candidate, t, Math.max(this.conf, ADOPT_CONF));
      return;
    }

    // Compared across the fold: a candidate an octave away names the same beat.
    const target = nearestOctave(candidate, this.period);
    const deviation = Math.abs(target - this.period) / this.period;
    const agrees = deviation <= DISAGREE_DEVIATION;
    this.disagree += ((agrees ? 0 : 1) - this.disagree) * DISAGREE_RATE;
    // A winner that contradicts the lock takes over only when its grid explains the
    // recent onsets at least as well: at high tempi the beat's own evidence is smeared by
    // the frame clock, and a tight three-beat pairing would otherwise win (two thirds).
    if (
      this.disagree > DISAGREE_READOPT &&
      peakMass >= ADOPT_MASS &&
      this.gridFit(candidate, t) >= this.gridFit(this.period, t)
    ) {
      this.adopt(candidate, t, READOPT_CONF);
      return;
    }

    const k = Math.round((t - this.anchor) / this.period);
    const err = t - (this.anchor + k * this.period);
    if (Math.abs(err) <= PHASE_TOL * this.period) {
      this.anchor += ANCHOR_PULL * err;
      // Only a winner that supports the period may move it: sliding toward a disagreeing
      // one gives values that neither the old tempo nor the new one supports.
      const near = agrees ? target : this.agreeingPeriod();
      if (near > 0) this.period += PERIOD_NUDGE * (near - this.period);
      this.conf += CONF_GAIN * s * (1 - this.conf);
    } else {
      this.conf *= CONF_OFF_GRID;
    }
  }

  /**
   * The peak bin: the largest sum of a bin and its two neighbours (around the fold),
   * so evidence that the frame clock smears over adjacent bins counts as one peak.
   * With `period` > 0 only bins within the agreement band of that period compete.
   */
  private peakBin(period: number): number {
    const hist = this.hist;
    let peak = -1;
    let best = -1;
    for (let i = 0; i < N_BINS; i++) {
      if (period > 0) {
        const centre = MIN_PERIOD + (i + 0.5) * BIN_SEC;
        if (Math.abs(nearestOctave(centre, period) - period) / period > DISAGREE_DEVIATION) continue;
      }
      const v = hist[(i + N_BINS - 1) % N_BINS] + hist[i] + hist[(i + 1) % N_BINS];
      if (v > best) {
        best = v;
        peak = i;
      }
    }
    return peak;
  }

  /** The refined period of the strongest peak that agrees with the lock, as its octave nearest the lock; 0 when none. */
  private agreeingPeriod(): number {
    const b = this.peakBin(this.period);
    return b < 0 ? 0 : nearestOctave(this.refinedPeriod(b), this.period);
  }

  /** How many stored onsets lie on a grid of `period` through the newest onset `t`. */
  private gridFit(period: number, t: number): number {
    let n = 0;
    for (let k = 0; k < this.onsetCount; k++) {
      const beats = (t - this.onsetT[(this.onsetHead + k) % MAX_ONSETS]) / period;
      if (Math.abs(beats - Math.round(beats)) <= PHASE_TOL) n++;
    }
    return n;
  }

  /**
   * The peak's period within its bin: the mean of the folded intervals that landed in the
   * peak bin and its two neighbours (across the fold, taken an octave over or under),
   * kept inside the peak bin. The bin centre when the three hold no direct pairs.
   */
  private refinedPeriod(peak: number): number {
    let mass = 0;
    let sum = 0;
    for (let d = -1; d <= 1; d++) {
      const raw = peak + d;
      const b = (raw + N_BINS) % N_BINS;
      const m = this.binMass[b];
      if (m <= 0) continue;
      const scale = raw < 0 ? 0.5 : raw >= N_BINS ? 2 : 1;
      mass += m;
      sum += this.binSum[b] * scale;
    }
    const lo = MIN_PERIOD + peak * BIN_SEC;
    if (!(mass > 1e-12)) return lo + 0.5 * BIN_SEC;
    return Math.min(lo + BIN_SEC, Math.max(lo, sum / mass));
  }

  private adopt(period: number, t: number, conf: number): void {
    this.period = period;
    this.anchor = t;
    this.conf = conf;
    this.disagree = 0;
    this.prevBeatIdx = null;
    this.prevBarIdx = null;
    // Downbeat evidence is counted in beat numbers from the anchor; a new anchor voids it.
    this.slot.fill(0);
    this.barOffset = 0;
    this.clearBeatChroma();
    this.hasPrevBeat = false;
  }

  private stateAt(t: number): BeatGridState {
    if (this.period <= 0) return noTempoBeat();
    const beatFloat = (t - this.anchor) / this.period;
    const beatIdx = Math.floor(beatFloat);
    const beatPhase = beatFloat - beatIdx;
    const crossedBeat = this.prevBeatIdx !== null && beatIdx > this.prevBeatIdx;
    if (crossedBeat) this.beatBoundary(beatIdx, beatFloat);

    const barFloat = (beatFloat - this.barOffset) / BEATS_PER_BAR;
    const barIndex = Math.floor(barFloat);
    const barPhase = barFloat - barIndex;
    const onDownbeat = this.prevBarIdx !== null && barIndex > this.prevBarIdx;

    if (this.prevBeatIdx === null || beatIdx > this.prevBeatIdx) this.prevBeatIdx = beatIdx;
    if (this.prevBarIdx === null || barIndex > this.prevBarIdx) this.prevBarIdx = barIndex;

    return {
      bpm: 60 / this.period,
      confidence: clamp01(this.conf),
      beatPhase,
      barPhase,
      onBeat: crossedBeat,
      onDownbeat,
      barIndex,
    };
  }

  private beatBoundary(beatIdx: number, beatFloat: number): void {
    const n = this.chromaN;
    if (n > 0) {
      const mean = this.beatMean;
      let len = 0;
      for (let c = 0; c < 12; c++) {
        mean[c] = this.chromaSum[c] / n;
        len += mean[c] * mean[c];
      }
      len = Math.sqrt(len) || 1;
      for (let c = 0; c < 12; c++) mean[c] /= len;

      if (this.hasPrevBeat) {
        let d = 0;
        for (let c = 0; c < 12; c++) {
          const x = mean[c] - this.prevBeatChroma[c];
          d += x * x;
        }
        const ended = (((beatIdx - 1) % BEATS_PER_BAR) + BEATS_PER_BAR) % BEATS_PER_BAR;
        this.slot[ended] += Math.sqrt(d);

        let best = this.barOffset;
        for (let s = 0; s < BEATS_PER_BAR; s++) {
          if (this.slot[s] > BAR_HYSTERESIS * this.slot[best]) best = s;
        }
        if (best !== this.barOffset) {
          this.barOffset = best;
          // Re-synchronise so the switch itself does not report a downbeat.
          this.prevBarIdx = Math.floor((beatFloat - best) / BEATS_PER_BAR);
        }
      }
      this.prevBeatChroma.set(mean);
      this.hasPrevBeat = true;
    } else {
      this.hasPrevBeat = false;
    }
    this.clearBeatChroma();
  }

  private clearBeatChroma(): void {
    this.chromaSum.fill(0);
    this.chromaN = 0;
  }
}

/** The octave of `candidate` (×2ⁿ) nearest to `period`. */
function nearestOctave(candidate: number, period: number): number {
  let c = candidate;
  while (c > period * Math.SQRT2) c /= 2;
  while (c < period * Math.SQRT1_2) c *= 2;
  return c;
}

function allFinite(chroma: ArrayLike<number>): boolean {
  for (let c = 0; c < chroma.length; c++) if (!Number.isFinite(chroma[c])) return false;
  return true;
}
