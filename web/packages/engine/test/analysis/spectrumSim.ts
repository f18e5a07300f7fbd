// A stand-in for the platform analyser node (no sound card, no Web Audio in
// Node): the engine's own simulator (Blackman window, 2048-point FFT,
// magnitude / N, time smoothing 0.6, decibels −100..−30 onto bytes, / 255,
// the way `StereoAnalyser.readChannels` hands spectra to the analysis) with
// the platform's flooring byte mapping. Plus generated
// test music: click tracks and a kick/snare/hats groove at a chosen level.

import { SpectrumSim } from "@tavro/engine";

export const SIM_RATE = 48000;
export const SIM_FPS = 60;
export const SIM_HOP = SIM_RATE / SIM_FPS;

/** The engine's analyser simulator with the platform's byte mapping, which floors. */
export class AnalyserSim extends SpectrumSim {
  protected override toByte(x: number): number {
    return Math.floor(x);
  }
}

let seed = 1;
function noise(): number {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return (seed / 2147483648) * 2 - 1;
}

function addHit(out: Float32Array, at: number, len: number, sample: (n: number) => number): void {
  const start = Math.round(at * SIM_RATE);
  for (let n = 0; n < len && start + n < out.length; n++) if (start + n >= 0) out[start + n] += sample(n);
}

function normalise(out: Float32Array, dbfs: number): Float32Array {
  let peak = 0;
  for (let i = 0; i < out.length; i++) peak = Math.max(peak, Math.abs(out[i]));
  const k = peak > 0 ? Math.pow(10, dbfs / 20) / peak : 0;
  for (let i = 0; i < out.length; i++) out[i] *= k;
  return out;
}

/**
 * A metronome click (a woodblock-like 1.2 kHz blip) on every beat, first at `start` s, peaking at `dbfs`.
 * With `barHz` the blip's pitch moves on every fourth beat, bar n sounding barHz[n mod length]:
 * a change of pitch on the downbeat, the only bar cue a click can carry.
 */
export function clickTrack(bpm: number, seconds: number, dbfs: number, start = 0.1, barHz: readonly number[] = [1200]): Float32Array {
  seed = 99;
  const out = new Float32Array(Math.round(seconds * SIM_RATE));
  const len = Math.round(0.05 * SIM_RATE);
  for (let b = 0; start + (b * 60) / bpm < seconds; b++) {
    const hz = barHz[Math.floor(b / 4) % barHz.length];
    addHit(out, start + (b * 60) / bpm, len, (n) => {
      const w = (2 * Math.PI * hz * n) / SIM_RATE;
      return (Math.sin(w) + 0.5 * Math.sin(2 * w) + 0.3 * noise()) * Math.exp(-n / (0.008 * SIM_RATE));
    });
  }
  return normalise(out, dbfs);
}

/**
 * Four-on-the-floor kick (a falling sine), a noisy snare on beats 2 and 4
 * and closed hats on the eighths, mixed kick-heavy as dance music is, the
 * whole peaking at `dbfs`.
 */
export function groove(bpm: number, seconds: number, dbfs: number, start = 0.1): Float32Array {
  seed = 7;
  const out = new Float32Array(Math.round(seconds * SIM_RATE));
  const beat = 60 / bpm;
  const kickLen = Math.round(0.6 * SIM_RATE);
  const snareLen = Math.round(0.15 * SIM_RATE);
  const hatLen = Math.round(0.04 * SIM_RATE);
  let prev = 0;
  for (let b = 0; start + b * beat < seconds; b++) {
    const t = start + b * beat;
    let phase = 0;
    addHit(out, t, kickLen, (n) => {
      const f = 45 + 100 * Math.exp(-n / (0.03 * SIM_RATE));
      phase += (2 * Math.PI * f) / SIM_RATE;
      return Math.sin(phase) * Math.exp(-n / (0.12 * SIM_RATE));
    });
    if (b % 2 === 1) {
      addHit(out, t, snareLen, (n) => {
        const tone = Math.sin((2 * Math.PI * 190 * n) / SIM_RATE);
        return (0.06 * noise() + 0.06 * tone) * Math.exp(-n / (0.05 * SIM_RATE));
      });
    }
    for (const off of [0, 0.5]) {
      addHit(out, t + off * beat, hatLen, (n) => {
        const x = noise();
        const hp = x - prev; // first difference: only the top of the spectrum is left
        prev = x;
        return 0.05 * hp * Math.exp(-n / (0.01 * SIM_RATE));
      });
    }
  }
  return normalise(out, dbfs);
}

/** Spectra of every 60 fps frame of a mono track (the same on both channels). */
export function* framesOf(samples: Float32Array, sim = new AnalyserSim()): Generator<{ t: number; bins: Float64Array }> {
  const frames = Math.floor(samples.length / SIM_HOP);
  for (let f = 0; f < frames; f++) yield { t: f / SIM_FPS, bins: sim.analyse(samples, (f + 1) * SIM_HOP) };
}

/** Equal-tempered frequency of a MIDI note number (69 = A4 = 440 Hz). */
export function midiHz(note: number): number {
  return 440 * Math.pow(2, (note - 69) / 12);
}

/**
 * A sustained tone of a few partials (1, 1/2, 1/4 of the fundamental's
 * amplitude) with a 10 ms attack, a slow fade and a 30 ms release, added to
 * `out` from `at` for `dur` seconds.
 */
export function addTone(out: Float32Array, note: number, at: number, dur: number, amp = 1): void {
  const f = midiHz(note);
  const len = Math.round(dur * SIM_RATE);
  const attack = 0.01 * SIM_RATE;
  const release = 0.03 * SIM_RATE;
  const phase = (note * 0.7) % (2 * Math.PI);
  addHit(out, at, len, (n) => {
    const env = Math.min(1, n / attack, (len - n) / release) * Math.exp(-n / (3 * SIM_RATE));
    const w = (2 * Math.PI * f * n) / SIM_RATE + phase;
    return amp * env * (Math.sin(w) + 0.5 * Math.sin(2 * w) + 0.25 * Math.sin(3 * w));
  });
}

/**
 * Chords in turn, `secondsPerChord` each: the chord's notes as tones, its
 * first entry being the bass, played louder, as a band's bass is. Optionally
 * over the `groove` drums at `bpm`. The whole peaks at `dbfs`.
 */
export function renderChords(
  chords: readonly (readonly number[])[],
  secondsPerChord: number,
  seconds: number,
  dbfs: number,
  drums?: { bpm: number },
): Float32Array {
  const out = new Float32Array(Math.round(seconds * SIM_RATE));
  for (let k = 0, t = 0; t < seconds; k++, t += secondsPerChord) {
    const chord = chords[k % chords.length];
    chord.forEach((note, i) => addTone(out, note, t, Math.min(secondsPerChord, seconds - t), i === 0 ? 1.4 : 1));
  }
  if (drums) {
    normalise(out, -12);
    const kit = groove(drums.bpm, seconds, -9);
    for (let i = 0; i < out.length; i++) out[i] += kit[i];
  }
  return normalise(out, dbfs);
}

/** Chord tones above a tonic at MIDI `t` for a degree's triad, with the bass two octaves down. */
function triad(t: number, root: number, third: number): number[] {
  return [t + root - 24, t + root, t + root + third, t + root + 7];
}

/**
 * I–IV–V–I (minor: i–iv–V–i, the dominant with its raised leading note) in
 * the key of pitch class `tonic`, chords voiced from C4..B4 up, bass on
 * 65..123 Hz.
 */
export function cadence(tonic: number, mode: "major" | "minor"): number[][] {
  const t = 60 + tonic;
  const third = mode === "major" ? 4 : 3;
  return [triad(t, 0, third), triad(t, 5, third), triad(t, 7, 4), triad(t, 0, third)];
}

/** A four-chord loop that stays in its key: I–vi–IV–V, or i–VI–iv–V in minor. */
export function loopInKey(tonic: number, mode: "major" | "minor"): number[][] {
  const t = 60 + tonic;
  return mode === "major"
    ? [triad(t, 0, 4), triad(t, 9, 3), triad(t, 5, 4), triad(t, 7, 4)]
    : [triad(t, 0, 3), triad(t, 8, 4), triad(t, 5, 3), triad(t, 7, 4)];
}
