// The older per-frame audio record: five bands, three percussive onset
// strengths, a beat flag and an energy level. The layered visual pipeline
// still binds to it, and downloaded modules build it from one magnitude
// spectrum with the small pieces below.

import { computeAudioBands } from "./spectral";

export interface AudioBandsRecord {
  bass: number;
  lowMid: number;
  mid: number;
  highMid: number;
  high: number;
  rms: number;
  energy: number;
}

export interface PercussiveOnsets {
  kick: number;
  snare: number;
  hats: number;
}

export interface AudioFrame {
  bands: AudioBandsRecord;
  onsets: PercussiveOnsets;
  beat: boolean;
  onset: boolean;
  downbeat: boolean;
  /** 0 = unknown. */
  bpm: number;
  energy: number;
  timeSec: number;
}

export function emptyAudioFrame(timeSec = 0): AudioFrame {
  return {
    bands: { bass: 0, lowMid: 0, mid: 0, highMid: 0, high: 0, rms: 0, energy: 0 },
    onsets: { kick: 0, snare: 0, hats: 0 },
    beat: false,
    onset: false,
    downbeat: false,
    bpm: 0,
    energy: 0,
    timeSec,
  };
}

/** Bass must stand this far above its running average to be a beat. */
const BEAT_RATIO = 1.35;
const BEAT_FLOOR = 0.18;
const BEAT_REFRACTORY_SEC = 0.18;
const BEAT_AVERAGE_KEEP = 0.92;

/** A bass level that jumps above its own running average is a beat. */
export class BeatDetector {
  average = 0;
  lastBeat = -Infinity;

  detect(bass: number, timeSec: number): boolean {
    if (!Number.isFinite(bass) || !Number.isFinite(timeSec)) return false;
    this.average = BEAT_AVERAGE_KEEP * this.average + (1 - BEAT_AVERAGE_KEEP) * bass;
    const beat = bass > BEAT_RATIO * this.average && bass > BEAT_FLOOR && timeSec - this.lastBeat > BEAT_REFRACTORY_SEC;
    if (beat) this.lastBeat = timeSec;
    return beat;
  }
}

/** Share of the spectrum (from, to) in which each percussive onset is measured. */
const FLUX_RANGES: readonly (readonly [keyof PercussiveOnsets, number, number])[] = [
  ["kick", 0, 0.025],
  ["snare", 0.04, 0.16],
  ["hats", 0.2, 0.55],
];
const FLUX_PEAK_DECAY = 0.999;

/** Positive spectral change per range, normalised by its own decaying peak. */
export class SpectralFlux {
  private prev: Float64Array | null = null;
  private readonly peak: Record<keyof PercussiveOnsets, number> = { kick: 0.001, snare: 0.001, hats: 0.001 };

  compute(fft: ArrayLike<number>): PercussiveOnsets {
    const n = fft.length;
    const out: PercussiveOnsets = { kick: 0, snare: 0, hats: 0 };
    if (!this.prev || this.prev.length !== n) {
      this.prev = Float64Array.from(fft);
      return out;
    }
    const prev = this.prev;
    for (const [name, from, to] of FLUX_RANGES) {
      const lo = Math.floor(n * from);
      const hi = Math.max(lo + 1, Math.floor(n * to));
      let sum = 0;
      for (let i = lo; i < hi && i < n; i++) {
        const d = fft[i] - prev[i];
        if (d > 0) sum += d;
      }
      const raw = sum / (hi - lo);
      this.peak[name] = Math.max(raw, FLUX_PEAK_DECAY * this.peak[name]);
      const v = raw / Math.max(0.0005, this.peak[name]);
      // A non-finite bin would otherwise poison the peak for good.
      out[name] = Number.isFinite(v) ? Math.min(1, v) : 0;
      if (!Number.isFinite(this.peak[name])) this.peak[name] = 0.001;
    }
    for (let i = 0; i < n; i++) prev[i] = fft[i];
    return out;
  }
}

export function toAudioFrame(fft: ArrayLike<number>, timeSec: number, beat: boolean, onsets: PercussiveOnsets): AudioFrame {
  const b = computeAudioBands(fft);
  return {
    bands: {
      bass: b.bass,
      lowMid: (b.bass + b.mid) / 2,
      mid: b.mid,
      highMid: (b.mid + b.treble) / 2,
      high: b.treble,
      rms: b.rms,
      energy: b.rms,
    },
    onsets: { kick: onsets.kick, snare: onsets.snare, hats: onsets.hats },
    beat,
    onset: beat,
    downbeat: false,
    bpm: 0,
    energy: b.rms,
    timeSec,
  };
}

const SYNTH_BPM = 124;
/** A beat or downbeat flag is up for this share of its beat. */
const SYNTH_FLAG_SHARE = 0.06;

/** A steady 124 BPM pattern: kick on every beat, snare on 2 and 4, hats on the eighths. */
export function syntheticAudioFrame(timeSec: number): AudioFrame {
  const t = timeSec;
  const p = (t * SYNTH_BPM) / 60;
  const phase = mod(p, 1);
  const kick = Math.pow(1 - phase, 6);
  const bass = 0.25 + 0.75 * kick;
  const mid = 0.4 + 0.3 * Math.sin(2.1 * t);
  const high = 0.3 + 0.3 * Math.abs(Math.sin(6 * t));
  const energy = Math.min(1, (bass + mid + high) / 2.4);
  const barPos = mod(p, 4);
  const snare = Math.floor(barPos) % 2 === 1 ? Math.pow(1 - mod(barPos, 1), 8) : 0;
  const hats = Math.pow(1 - mod(2 * p, 1), 10);
  const beat = phase < SYNTH_FLAG_SHARE;
  return {
    bands: { bass, lowMid: (bass + mid) / 2, mid, highMid: (mid + high) / 2, high, rms: energy, energy },
    onsets: { kick, snare, hats },
    beat,
    onset: beat,
    downbeat: barPos < SYNTH_FLAG_SHARE,
    bpm: SYNTH_BPM,
    energy,
    timeSec: t,
  };
}

function mod(x: number, m: number): number {
  const r = x % m;
  return r < 0 ? r + m : r;
}
