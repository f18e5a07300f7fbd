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

// Pitch class of every bin for one (bin count, rate) pair, −1 outside the
// chroma range. The spectrum size and rate rarely change, and this saves a
// log per bin per frame.
let classTable = new Int8Array(0);
let classTableRate = NaN;

function pitchClassTable(n: number, sampleRate: number): Int8Array {
  if (classTable.length === n && classTableRate === sampleRate) return classTable;
  const table = new Int8Array(n).fill(-1);
  const nyquist = sampleRate / 2;
  for (let i = 1; i < n; i++) {
    const f = (i / n) * nyquist;
    if (f < CHROMA_MIN_HZ || f > CHROMA_MAX_HZ) continue;
    const note = 69 + 12 * Math.log2(f / 440);
    table[i] = ((Math.round(note) % 12) + 12) % 12;
  }
  classTable = table;
  classTableRate = sampleRate;
  return table;
}

/** Pitch-class profile over 55..5000 Hz, divided by its largest entry. */
export function computeChroma(mag: ArrayLike<number>, sampleRate: number): number[] {
  const chroma = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
  const n = mag.length;
  if (n === 0 || !(sampleRate > 0)) return chroma;
  const table = pitchClassTable(n, sampleRate);
  for (let i = 1; i < n; i++) {
    const pc = table[i];
    const m = mag[i];
    if (pc >= 0 && m > 0) chroma[pc] += m;
  }
  let max = 0;
  for (let c = 0; c < 12; c++) if (chroma[c] > max) max = chroma[c];
  if (max > 0) for (let c = 0; c < 12; c++) chroma[c] /= max;
  return chroma;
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
