// Raw features depend on input gain, mix and genre, so visuals read running
// percentiles instead: each feature is mapped through three anchors (p5, p50,
// p95) that start at corpus values and then follow what is playing.

/** 0 below 0, 1 above 1, else x. */
export function clamp01(x: number): number {
  return x < 0 ? 0 : x > 1 ? 1 : x;
}

/** Piecewise-linear percentile map: lo → 0, mid → 0.5, hi → 1, clamped. */
export function mapPercentile(v: number, lo: number, mid: number, hi: number): number {
  if (hi <= lo) return 0.5;
  if (v <= mid) return clamp01((0.5 * (v - lo)) / Math.max(1e-9, mid - lo));
  return clamp01(0.5 + (0.5 * (v - mid)) / Math.max(1e-9, hi - mid));
}

export interface PercentileAnchors {
  p5: number;
  p50: number;
  p95: number;
}

export type CalibratedFeatureName =
  | "panSpread"
  | "onsetDensity"
  | "tonality"
  | "dynamics"
  | "brightness"
  | "bass"
  | "voices"
  | "energy"
  | "width";

/** Corpus anchors of the nine calibrated features. */
export const CORPUS: Readonly<Record<CalibratedFeatureName, Readonly<PercentileAnchors>>> = Object.freeze({
  // amplitude-weighted RMS pan across voices
  panSpread: Object.freeze({ p5: 0.04, p50: 0.09, p95: 0.16 }),
  // aggregate onsets per second
  onsetDensity: Object.freeze({ p5: 2, p50: 3.2, p95: 4.2 }),
  // log spectral crest: noisy (low) to tonal (high)
  tonality: Object.freeze({ p5: 1.54, p50: 1.78, p95: 2.11 }),
  // peak-to-average energy: compressed (low) to dynamic (high)
  dynamics: Object.freeze({ p5: 0.22, p50: 0.37, p95: 0.69 }),
  // normalised spectral centroid
  brightness: Object.freeze({ p5: 0.05, p50: 0.12, p95: 0.18 }),
  // share of energy below about 250 Hz
  bass: Object.freeze({ p5: 0.09, p50: 0.19, p95: 0.39 }),
  // simultaneously active voices
  voices: Object.freeze({ p5: 2.2, p50: 3, p95: 3.8 }),
  // soft prior: depends on input gain, adaptation does the rest
  energy: Object.freeze({ p5: 0.03, p50: 0.15, p95: 0.45 }),
  // soft prior: adapts
  width: Object.freeze({ p5: 0.05, p50: 0.18, p95: 0.45 }),
});

/** Section-change hazard by position 0..64; the last entry is certain change. */
export const SECTION_HAZARD: readonly number[] = Object.freeze([
  0, 0, 0, 0, 0.0499, 0.0323, 0.0383, 0.0462, 0.1941, 0.1028, 0.08, 0.0633, 0.0663, 0.0533, 0.0544, 0.0709,
  0.0986, 0.065, 0.061, 0.0571, 0.0636, 0.0563, 0.0549, 0.0585, 0.0872, 0.0598, 0.0606, 0.0494, 0.0704, 0.0561,
  0.0769, 0.0585, 0.1039, 0.0736, 0.0572, 0.0635, 0.0786, 0.0679, 0.0636, 0.0627, 0.1073, 0.07, 0.0889, 0.0586,
  0.0726, 0.071, 0.0623, 0.0679, 0.119, 0.1011, 0.1166, 0.0926, 0.0957, 0.0945, 0.1215, 0.1011, 0.1834, 0.1473,
  0.1331, 0.2059, 0.1975, 0.2462, 0.2857, 0.4667, 1,
]);

/** Share of tracks whose tempo lies inside, below or above the beat grid's period band. */
export const OCTAVE_CENSUS = Object.freeze({ inBandPct: 76.3, belowBandPct: 14.2, aboveBandPct: 9.4 });

/** Share of tracks per beat-grid adherence class. */
export const ADHERENCE_PRIOR = Object.freeze({ tightPct: 14.3, steadyPct: 26.7, loosePct: 19.3, rubatoPct: 39.7 });

/** Running percentile of one feature, starting from corpus anchors. */
export class AdaptiveNorm {
  lo: number;
  mid: number;
  hi: number;
  /** Keeps the anchors from collapsing onto a constant input. */
  readonly halfMinSpread: number;
  rate: number;

  constructor(anchors: PercentileAnchors, rate = 0.02) {
    this.lo = anchors.p5;
    this.mid = anchors.p50;
    this.hi = anchors.p95;
    this.halfMinSpread = Math.max(1e-6, (anchors.p95 - anchors.p5) * 0.25);
    this.rate = rate;
  }

  /** Adapts the anchors to v, then maps v. */
  update(v: number, frames = 1): number {
    const r = this.rate;
    // The rate is per 1/60 s frame; `frames` is how many of those this update stands for.
    const k = (share: number) => (frames === 1 ? share : 1 - Math.pow(1 - Math.min(1, share), frames));
    this.mid += (v - this.mid) * k(r);
    // Widen fast, narrow slowly: a new extreme is believed at once, a quiet spell only gradually.
    this.lo += (v - this.lo) * k(v < this.lo ? 4 * r : 0.25 * r);
    this.hi += (v - this.hi) * k(v > this.hi ? 4 * r : 0.25 * r);
    if (this.lo > this.mid - this.halfMinSpread) this.lo = this.mid - this.halfMinSpread;
    if (this.hi < this.mid + this.halfMinSpread) this.hi = this.mid + this.halfMinSpread;
    return mapPercentile(v, this.lo, this.mid, this.hi);
  }

  /** Maps v without adapting. */
  peek(v: number): number {
    return mapPercentile(v, this.lo, this.mid, this.hi);
  }
}
