// Spectral features of one magnitude spectrum. `mag` is any array of n
// non-negative magnitudes, bin i centred on i/n of the Nyquist frequency.
// These run every frame on ~1024 bins, so they allocate only their results.

import type { KeyEstimate, KeyMode } from "./frame";

export const NOTE_NAMES: readonly string[] = Object.freeze([
  "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B",
]);

export interface SpectralFeatures {
  /** 12 pitch classes, 0..1, the largest 1. */
  chroma: number[];
  /** Strongest pitch class, −1 without signal. */
  pitchClass: number;
  pitchStrength: number;
  centroid: number;
  rolloff: number;
  flatness: number;
}

export interface DominantPitch {
  pitchClass: number;
  strength: number;
}

const CHROMA_MIN_HZ = 55;
const CHROMA_MAX_HZ = 5000;
/** Magnitudes this far below the loudest bin (100 dB) read as the floor. */
const FLOOR_RATIO = 1e-5;
/**
 * Peaks this far below the loudest bin (60 dB) add under a thousandth to
 * the chroma: they are not worth placing.
 */
const NEGLIGIBLE_RATIO = 1e-3;

/** Decibel span of the analyser's byte mapping (−100..−30 dB onto 0..255). */
const ANALYSER_DB_SPAN = 70;
const DB_SPAN_LN = (ANALYSER_DB_SPAN / 20) * Math.LN10;

/**
 * Analyser readings (its decibel bytes / 255) back into linear magnitude, the
 * top of the range being 1 and a reading of 0 (at or under the range's floor)
 * being 0. Fills the first `count` entries of `out` (grown when too short)
 * and returns it.
 */
export function analyserToLinear(values: ArrayLike<number>, out?: Float64Array, count = values.length): Float64Array {
  const n = values.length;
  const dst = out && out.length >= n ? out : new Float64Array(n);
  const m = Math.min(n, count);
  for (let i = 0; i < m; i++) {
    const v = values[i];
    dst[i] = v > 0 ? Math.exp((v - 1) * DB_SPAN_LN) : 0;
  }
  return dst;
}

/** How many of `n` bins at `sampleRate` the chroma reads: those up to just above 5 kHz. */
export function chromaBinCount(n: number, sampleRate: number): number {
  if (!(sampleRate > 0)) return 0;
  return Math.min(n, Math.floor(CHROMA_MAX_HZ / (sampleRate / 2 / n)) + 2);
}

/** What `computeChroma` can report besides the chroma. */
export interface ChromaReading {
  /**
   * 0..1, how much the spectrum holds distinct partials rather than noise: 1
   * for notes, 0 for white or pink noise and for a flat spectrum, judged by
   * the spectral flatness of the chroma range (about 0.002 for chords, 0.15
   * for drums, 0.6 and more for noise).
   */
  pitched: number;
}

/** Spectral flatness (linear magnitude) at and above which a spectrum reads as unpitched. */
const UNPITCHED_FLATNESS = 0.4;

// Scratch for the log spectrum; grown, never shrunk.
let logMag = new Float64Array(0);

/**
 * Pitch-class profile of the partials that sound between 55 Hz and 5 kHz,
 * divided by its largest entry. `mag` is linear magnitude.
 *
 * Each bin is not simply given the class of its centre: below about 400 Hz a
 * bin is wider than a semitone, and counting every bin lets the classes that
 * own more bins win. Instead each local peak of the spectrum is read as a
 * partial, placed at the frequency the window's lobe shape gives it and
 * counted once with its magnitude, so a note weighs the same whichever class
 * it is in and a flat spectrum reads as no pitch at all. `reading`, when
 * given, is told how pitched the spectrum is.
 */
export function computeChroma(mag: ArrayLike<number>, sampleRate: number, reading?: ChromaReading): number[] {
  const chroma = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
  if (reading) reading.pitched = 0;
  const n = mag.length;
  if (n < 3 || !(sampleRate > 0)) return chroma;
  const binHz = sampleRate / 2 / n;
  const first = Math.max(1, Math.ceil(CHROMA_MIN_HZ / binHz));
  const last = Math.min(n - 2, Math.floor(CHROMA_MAX_HZ / binHz));
  if (last < first) return chroma;
  // A clipped run may start below the range and still be centred in it.
  const lo = Math.max(1, first - 4);
  const hi = last + 1;

  let top = 0;
  for (let i = lo; i <= hi; i++) if (mag[i] > top) top = mag[i];
  if (!(top > 0) || !Number.isFinite(top)) return chroma;
  const floor = top * FLOOR_RATIO;
  const negligible = top * NEGLIGIBLE_RATIO;
  if (logMag.length < n) logMag = new Float64Array(n);
  const lg = logMag;
  // From lo − 1: a peak's left neighbour is read too.
  for (let i = lo - 1; i <= hi; i++) {
    const m = mag[i];
    lg[i] = Math.log(m > floor ? m : floor);
  }

  for (let i = lo; i <= last; i++) {
    const m = mag[i];
    if (!(m > mag[i - 1]) || m < mag[i + 1]) continue;
    // A run of equal bins (a peak clipped at the top of the analyser's range)
    // is one peak; it is a peak only if the run falls off on its right too.
    let q = i;
    while (q + 1 < n && mag[q + 1] === m) q++;
    const c = (i + q) >> 1;
    if ((q + 1 < n && mag[q + 1] > m) || c < first || c > last || m < negligible) {
      i = q;
      continue;
    }
    const f = partialPosition(i, q, lg[i - 1], lg[q + 1]) * binHz;
    if (f > 0) {
      const note = 69 + 12 * Math.log2(f / 440);
      chroma[((Math.round(note) % 12) + 12) % 12] += m;
    }
    i = q;
  }

  let max = 0;
  for (let k = 0; k < 12; k++) if (chroma[k] > max) max = chroma[k];
  if (max > 0) for (let k = 0; k < 12; k++) chroma[k] /= max;
  if (reading && max > 0) {
    let logMean = 0;
    let mean = 0;
    for (let i = first; i <= last; i++) {
      const m = mag[i];
      logMean += lg[i];
      mean += m > floor ? m : floor;
    }
    const count = last - first + 1;
    const flatness = Math.exp(logMean / count) / (mean / count);
    reading.pitched = Math.max(0, 1 - flatness / UNPITCHED_FLATNESS);
  }
  return chroma;
}

function sinc(x: number): number {
  if (Math.abs(x) < 1e-9) return 1;
  const px = Math.PI * x;
  return Math.sin(px) / px;
}

// Log of the analyser window's (Blackman) response to a sine x bins from a
// bin centre, relative to its peak, tabulated over 0..4 bins (the main lobe
// ends 3 bins out): a per-frame peak reading must not cost transcendentals.
const LOBE_STEPS = 256;
const LOBE_TABLE = (() => {
  const t = new Float64Array(4 * LOBE_STEPS + 2);
  for (let k = 0; k < t.length; k++) {
    const x = k / LOBE_STEPS;
    const v = 0.42 * sinc(x) + 0.25 * (sinc(x - 1) + sinc(x + 1)) + 0.04 * (sinc(x - 2) + sinc(x + 2));
    t[k] = Math.log(Math.max(1e-12, Math.abs(v) / 0.42));
  }
  return t;
})();

function lobeLog(x: number): number {
  const u = Math.min(4 * LOBE_STEPS, Math.abs(x) * LOBE_STEPS);
  const k = Math.floor(u);
  const f = u - k;
  return LOBE_TABLE[k] + (LOBE_TABLE[k + 1] - LOBE_TABLE[k]) * f;
}

const ratioAt = (h: number, d: number) => lobeLog(h + d) - lobeLog(h - d);

// The left/right log ratio of a one-bin peak at offsets −0.5..0.5 bins,
// falling steadily; most peaks are one bin wide, so they are read off this.
const RATIO_STEPS = 256;
const SINGLE_RATIO = Float64Array.from({ length: RATIO_STEPS + 1 }, (_, j) => ratioAt(1, -0.5 + j / RATIO_STEPS));

/**
 * Where a partial sits between the two bins just outside its peak (bins
 * p−1 and q+1, log magnitudes `left` and `right`): the offset from the run's
 * middle at which the window's lobe gives the same left/right ratio. This
 * places a partial to a small part of a bin, and works the same for a peak
 * whose top bins are clipped at the analyser's ceiling.
 */
function partialPosition(p: number, q: number, left: number, right: number): number {
  const want = left - right;
  if (p === q) {
    const t = SINGLE_RATIO;
    if (!(want < t[0])) return p - 0.5;
    if (!(want > t[RATIO_STEPS])) return p + 0.5;
    let a = 0;
    let b = RATIO_STEPS;
    while (b - a > 1) {
      const m = (a + b) >> 1;
      if (t[m] > want) a = m;
      else b = m;
    }
    const f = (t[a] - want) / (t[a] - t[b]);
    return p - 0.5 + (a + f) / RATIO_STEPS;
  }
  // A clipped run: bisection on the lobe (the ratio falls as the partial moves right).
  const h = (q - p) / 2 + 1;
  let a = -0.5;
  let b = 0.5;
  for (let k = 0; k < 12; k++) {
    const d = (a + b) / 2;
    if (ratioAt(h, d) > want) a = d;
    else b = d;
  }
  return (p + q) / 2 + (a + b) / 2;
}

/**
 * Time constant of the chroma accumulator behind the key, s: long enough that
 * a progression's chords average into its key rather than each chord naming
 * one, short enough that a new song's key shows within a few bars.
 */
export const KEY_ACCUM_SEC = 8;

/**
 * One step of a key accumulator: `acc` moves toward `chroma` by the share a
 * time constant of `KEY_ACCUM_SEC` gives `dt` seconds, scaled by how pitched
 * the frame was, so frames of noise (drums, risers) leave it where the notes
 * put it.
 */
export function accumulateChroma(acc: Float64Array, chroma: ArrayLike<number>, dt: number, pitched: number): void {
  const take = (1 - Math.exp(-dt / KEY_ACCUM_SEC)) * (pitched > 0 ? Math.min(1, pitched) : 0);
  if (!(take > 0)) return;
  for (let c = 0; c < 12; c++) acc[c] += (chroma[c] - acc[c]) * take;
}

/** First pitch class holding the maximum, and how far it stands above the mean. */
export function dominantPitch(chroma: ArrayLike<number>): DominantPitch {
  let sum = 0;
  let max = -Infinity;
  let pitchClass = -1;
  for (let c = 0; c < chroma.length; c++) {
    const v = chroma[c];
    sum += v;
    if (v > max) {
      max = v;
      pitchClass = c;
    }
  }
  if (sum === 0 || pitchClass < 0) return { pitchClass: -1, strength: 0 };
  const mean = sum / chroma.length;
  return { pitchClass, strength: Math.min(1, (max - mean) / (max + 1e-6)) };
}

/** Magnitude-weighted mean bin as a fraction of the bin range. */
export function spectralCentroid(mag: ArrayLike<number>): number {
  const n = mag.length;
  if (n < 2) return 0;
  let sum = 0;
  let weighted = 0;
  for (let i = 0; i < n; i++) {
    sum += mag[i];
    weighted += i * mag[i];
  }
  if (sum === 0) return 0;
  return weighted / sum / (n - 1);
}

/** First bin at which the running sum reaches pct of the total, as a fraction of the range. */
export function spectralRolloff(mag: ArrayLike<number>, pct = 0.85): number {
  const n = mag.length;
  if (n < 2) return 0;
  let total = 0;
  for (let i = 0; i < n; i++) total += mag[i];
  if (!(total > 0)) return 0;
  const target = pct * total;
  let run = 0;
  for (let i = 0; i < n; i++) {
    run += mag[i];
    if (run >= target) return i / (n - 1);
  }
  return 1;
}

/** Geometric over arithmetic mean of bins 1..n−1: 1 for white noise, near 0 for a pure tone. */
export function spectralFlatness(mag: ArrayLike<number>): number {
  const n = mag.length;
  if (n < 2) return 0;
  let logSum = 0;
  let sum = 0;
  for (let i = 1; i < n; i++) {
    const m = mag[i] + 1e-6;
    logSum += Math.log(m);
    sum += m;
  }
  const count = n - 1;
  return Math.min(1, Math.exp(logSum / count) / (sum / count));
}

// Krumhansl–Kessler probe-tone profiles, tonic first.
const MAJOR_PROFILE = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88];
const MINOR_PROFILE = [6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17];

export const KEY_PROFILES: Readonly<Record<KeyMode, readonly number[]>> = Object.freeze({
  major: Object.freeze(MAJOR_PROFILE.slice()),
  minor: Object.freeze(MINOR_PROFILE.slice()),
});

function centred(profile: readonly number[]): { dev: Float64Array; norm: number } {
  let mean = 0;
  for (const v of profile) mean += v;
  mean /= 12;
  const dev = new Float64Array(12);
  let ss = 0;
  for (let i = 0; i < 12; i++) {
    dev[i] = profile[i] - mean;
    ss += dev[i] * dev[i];
  }
  return { dev, norm: Math.sqrt(ss) };
}

const MAJOR = centred(MAJOR_PROFILE);
const MINOR = centred(MINOR_PROFILE);
const chromaDev = new Float64Array(12);

/**
 * Key by Pearson correlation of the chroma against both profiles at all
 * twelve tonics. The first strictly better r wins, so on equal r the lower
 * tonic, and major before minor, wins.
 */
export function estimateKey(chroma: ArrayLike<number>): KeyEstimate {
  let mean = 0;
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = 0; i < 12; i++) {
    const v = chroma[i];
    mean += v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  mean /= 12;
  let ss = 0;
  for (let i = 0; i < 12; i++) {
    chromaDev[i] = chroma[i] - mean;
    ss += chromaDev[i] * chromaDev[i];
  }
  // Judged on the values themselves: a flat chroma's rounded mean would
  // otherwise leave a residue of ~1e-17 that decides the key by noise.
  const flat = !(hi > lo);
  const norm = Math.sqrt(ss);

  let best = -2;
  let tonic = 0;
  let mode: KeyMode = "major";
  for (let t = 0; t < 12; t++) {
    for (let pass = 0; pass < 2; pass++) {
      const p = pass === 0 ? MAJOR : MINOR;
      let r = 0;
      if (!flat) {
        let dot = 0;
        for (let i = 0; i < 12; i++) dot += chromaDev[(i + t) % 12] * p.dev[i];
        r = dot / (norm * p.norm);
      }
      if (r > best) {
        best = r;
        tonic = t;
        mode = pass === 0 ? "major" : "minor";
      }
    }
  }
  return { tonic, mode, strength: Math.max(0, best) };
}

/** Every feature of one spectrum in one record. */
export function computeFeatures(mag: ArrayLike<number>, sampleRate: number): SpectralFeatures {
  const chroma = computeChroma(mag, sampleRate);
  const dom = dominantPitch(chroma);
  return {
    chroma,
    pitchClass: dom.pitchClass,
    pitchStrength: dom.strength,
    centroid: spectralCentroid(mag),
    rolloff: spectralRolloff(mag, 0.85),
    flatness: spectralFlatness(mag),
  };
}

export interface AudioBands {
  bass: number;
  mid: number;
  treble: number;
  rms: number;
}

/** Three-band reading of a 0..1 magnitude spectrum for the older audio record. */
export function computeAudioBands(fft: ArrayLike<number>): AudioBands {
  const n = fft.length;
  if (n === 0) return { bass: 0, mid: 0, treble: 0, rms: 0 };
  const bassEdge = Math.max(1, Math.floor(0.08 * n));
  const midEdge = Math.max(bassEdge + 1, Math.floor(0.35 * n));
  let bass = 0;
  let mid = 0;
  let treble = 0;
  let sq = 0;
  for (let i = 0; i < n; i++) {
    const v = fft[i];
    if (i < bassEdge) bass += v;
    else if (i < midEdge) mid += v;
    else treble += v;
    sq += v * v;
  }
  // A band can be empty on a tiny spectrum; its mean is then 0.
  const mean = (sum: number, count: number) => (count > 0 ? sum / count : 0);
  return {
    bass: Math.min(1, 1.5 * mean(bass, bassEdge)),
    mid: Math.min(1, 1.5 * mean(mid, Math.min(midEdge, n) - bassEdge)),
    treble: Math.min(1, 1.5 * mean(treble, n - midEdge)),
    rms: Math.min(1, 3 * Math.sqrt(sq / n)),
  };
}
