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
      for (let i = 0; i < N_BINS; i++) this.hist[i] *= histK;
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
      if (b > 0) hist[b - 1] += w / 2;
      if (b < N_BINS - 1) hist[b + 1] += w / 2;
    }

    const slotIdx = (this.onsetHead + this.onsetCount) % MAX_ONSETS;
    this.onsetT[slotIdx] = t;
    this.onsetS[slotIdx] = s;
    this.onsetCount++;

    let peak = 0;
    for (let i = 1; i < N_BINS; i++) if (hist[i] > hist[peak]) peak = i;
    const peakMass = hist[peak];
    const candidate = MIN_PERIOD + (peak + 0.5) * BIN_SEC;

    if (this.period === 0 || this.conf < CONF_RELOCK) {
      if (peakMass >= ADOPT_MASS) this.adopt(candidate, t, Math.max(this.conf, ADOPT_CONF));
      return;
    }

    const deviation = Math.abs(candidate - this.period) / this.period;
    this.disagree += ((deviation > DISAGREE_DEVIATION ? 1 : 0) - this.disagree) * DISAGREE_RATE;
    if (this.disagree > DISAGREE_READOPT && peakMass >= ADOPT_MASS) {
      this.adopt(candidate, t, READOPT_CONF);
      return;
    }

    const k = Math.round((t - this.anchor) / this.period);
    const err = t - (this.anchor + k * this.period);
    if (Math.abs(err) <= PHASE_TOL * this.period) {
      this.anchor += ANCHOR_PULL * err;
      this.period += PERIOD_NUDGE * (candidate - this.period);
      this.conf += CONF_GAIN * s * (1 - this.conf);
    } else {
      this.conf *= CONF_OFF_GRID;
    }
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

function allFinite(chroma: ArrayLike<number>): boolean {
  for (let c = 0; c < chroma.length; c++) if (!Number.isFinite(chroma[c])) return false;
  return true;
}
