import { describe, expect, it } from "vitest";
import {
  KEY_PROFILES,
  NOTE_NAMES,
  analyserToLinear,
  computeAudioBands,
  computeChroma,
  computeFeatures,
  dominantPitch,
  estimateKey,
  spectralCentroid,
  spectralFlatness,
  spectralRolloff,
} from "@tavro/engine";
import { AnalyserSim, midiHz } from "./spectrumSim";

// With n bins at rate 2n every bin is exactly i Hz.
const N = 8192;
const RATE = 2 * N;
function spectrum(peaks: Record<number, number>, n = N): Float64Array {
  const mag = new Float64Array(n);
  for (const [bin, m] of Object.entries(peaks)) mag[Number(bin)] = m;
  return mag;
}
const zeros12 = new Array(12).fill(0);

describe("computeChroma", () => {
  it.each([
    ["A4", 440, 9],
    ["middle C", 262, 0],
    ["E5", 659, 4],
    ["A1, the lowest counted", 55, 9],
    ["5 kHz, the highest counted", 5000, 3], // note 98.7 → D#
    ["just below a quarter tone above A", 452, 9],
    ["just above a quarter tone above A", 453, 10],
  ])("puts %s (%i Hz) in class %i", (_name, hz, pc) => {
    const chroma = computeChroma(spectrum({ [hz]: 0.3 }), RATE);
    expect(chroma).toEqual(zeros12.map((_, i) => (i === pc ? 1 : 0)));
  });

  it.each([
    ["bin 0", 0],
    ["54 Hz", 54],
    ["5001 Hz", 5001],
    ["8 kHz", 8000],
  ])("ignores %s", (_name, bin) => {
    expect(computeChroma(spectrum({ [bin]: 1 }), RATE)).toEqual(zeros12);
  });

  it("sums bins per class and divides by the largest", () => {
    const chroma = computeChroma(spectrum({ 440: 2, 880: 2, 262: 1, 330: 0.5 }), RATE);
    expect(chroma[9]).toBe(1);
    expect(chroma[0]).toBe(0.25);
    expect(chroma[4]).toBe(0.125);
  });

  it("gives 12 zeros for no bins or no rate", () => {
    expect(computeChroma([], RATE)).toEqual(zeros12);
    expect(computeChroma(spectrum({ 440: 1 }), 0)).toEqual(zeros12);
    expect(computeChroma(spectrum({ 440: 1 }), -1)).toEqual(zeros12);
  });

  it("follows the rate when the same bin count comes with another rate", () => {
    const mag = spectrum({ 440: 1 });
    expect(computeChroma(mag, RATE)[9]).toBe(1);
    const atC = computeChroma(mag, (RATE * 262) / 440); // bin 440 now sits at 262 Hz
    expect(atC[0]).toBe(1);
    expect(atC[9]).toBe(0);
    expect(computeChroma(mag, RATE)[9]).toBe(1);
  });
});

describe("computeChroma on the analyser's own spectra", () => {
  // A held sine read the way the live analyser reads it: decibel bytes / 255,
  // back to linear magnitude. Spectra after 0.35 s, when the smoothing has settled.
  function sineChroma(hz: number, dbfs: number, rate: number): number[] {
    const amp = Math.pow(10, dbfs / 20);
    const samples = Float32Array.from({ length: Math.round(0.4 * rate) }, (_, i) => amp * Math.sin((2 * Math.PI * hz * i) / rate + 0.3));
    const sim = new AnalyserSim();
    let bins = sim.analyse(samples, 2048);
    for (let end = 2048 + 800; end <= samples.length; end += 800) bins = sim.analyse(samples, end);
    return computeChroma(analyserToLinear(bins), rate);
  }
  const notes = Array.from({ length: 60 }, (_, k) => 36 + k); // 65.4 Hz .. 1976 Hz

  it.each([
    [48000, -40],
    [48000, -20],
    [48000, -6],
    [44100, -40],
    [44100, -6],
  ])("puts every note from 65 Hz to 2 kHz on its own class at %i Hz, %i dBFS", (rate, dbfs) => {
    const wrong = notes.filter((note) => {
      const c = sineChroma(midiHz(note), dbfs, rate);
      return c[note % 12] !== 1 || c.some((v, k) => k !== note % 12 && v > 0.05);
    });
    expect(wrong.map((n) => `${NOTE_NAMES[n % 12]}${Math.floor(n / 12) - 1}`)).toEqual([]);
  }, 60000);

  it.each([-0.3, 0.3])("keeps notes detuned by %f semitone on their class", (detune) => {
    const wrong = notes.filter((note) => sineChroma(midiHz(note + detune), -20, 48000)[note % 12] !== 1);
    expect(wrong).toEqual([]);
  }, 60000);

  it("reads an even spectrum and silence as no pitch at all", () => {
    const even = analyserToLinear(new Float64Array(1024).fill(0.5));
    expect(computeChroma(even, 48000)).toEqual(zeros12);
    expect(computeFeatures(new Float64Array(1024), 48000)).toMatchObject({ chroma: zeros12, pitchClass: -1, pitchStrength: 0 });
  });

  it("maps analyser readings back to linear magnitude, 70 dB over the range", () => {
    const lin = analyserToLinear([0, 1, 0.5, 1 - 20 / 70]);
    expect(Array.from(lin)).toEqual([0, 1, expect.closeTo(Math.pow(10, -35 / 20), 12), expect.closeTo(0.1, 12)]);
  });
});

describe("dominantPitch", () => {
  it.each([
    ["one class", [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], 2, (1 - 1 / 12) / (1 + 1e-6)],
    ["a tie, first wins", [0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0], 4, (1 - 2 / 12) / (1 + 1e-6)],
    ["a flat profile", new Array(12).fill(0.5), 0, 0],
    ["silence", zeros12, -1, 0],
  ])("%s", (_name, chroma, pitchClass, strength) => {
    const d = dominantPitch(chroma);
    expect(d.pitchClass).toBe(pitchClass);
    expect(d.strength).toBeCloseTo(strength, 12);
  });
});

describe("centroid, roll-off, flatness", () => {
  it.each([
    ["a single peak", [0, 0, 0, 1, 0], 0.75],
    ["two equal bins", [1, 1], 0.5],
    ["a ramp", [0, 1, 2, 3], (1 + 4 + 9) / 6 / 3],
    ["silence", [0, 0, 0], 0],
    ["one bin", [5], 0],
  ])("centroid of %s", (_name, mag, want) => {
    expect(spectralCentroid(mag)).toBeCloseTo(want, 12);
  });

  it.each([
    [[1, 1, 1, 1], 0.5, 1 / 3],
    [[1, 1, 1, 1], 0.85, 1],
    [[4, 0, 0, 0, 0], 0.85, 0],
    [[0, 0, 1, 0, 0], 0.85, 0.5],
    [[1, 1, 1], 1.5, 1], // never reached
    [[0, 0, 0], 0.85, 0],
    [[3], 0.85, 0],
  ])("roll-off of %j at %f is %f", (mag, pct, want) => {
    expect(spectralRolloff(mag, pct)).toBeCloseTo(want, 12);
  });

  it("rolls off at 85 % by default", () => {
    const mag = [0, ...new Array(100).fill(1)];
    expect(spectralRolloff(mag)).toBeCloseTo(85 / 100, 12);
  });

  it("measures flatness from bin 1 up: 1 for an even spectrum, near 0 for a lone peak", () => {
    expect(spectralFlatness([100, 1, 1, 1])).toBe(1);
    expect(spectralFlatness(new Array(64).fill(0.2))).toBeCloseTo(1, 12);
    const tone = spectrum({ 100: 1 }, 1024);
    const gm = Math.exp((Math.log(1 + 1e-6) + 1022 * Math.log(1e-6)) / 1023);
    const am = (1 + 1023 * 1e-6) / 1023;
    expect(spectralFlatness(tone)).toBeCloseTo(gm / am, 12);
    expect(spectralFlatness([1])).toBe(0);
  });
});

// A plain reference: rotate, correlate, keep the strictly best.
function pearson(x: number[], y: readonly number[]): number {
  const mx = x.reduce((a, b) => a + b, 0) / 12;
  const my = y.reduce((a, b) => a + b, 0) / 12;
  let sxy = 0;
  let sxx = 0;
  let syy = 0;
  for (let i = 0; i < 12; i++) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) ** 2;
    syy += (y[i] - my) ** 2;
  }
  return sxx === 0 || syy === 0 ? 0 : sxy / Math.sqrt(sxx * syy);
}
function referenceKey(chroma: number[]) {
  let best = { tonic: 0, mode: "major", strength: -2 };
  for (let t = 0; t < 12; t++) {
    const rot = chroma.map((_, i) => chroma[(i + t) % 12]);
    for (const mode of ["major", "minor"] as const) {
      const r = pearson(rot, KEY_PROFILES[mode]);
      if (r > best.strength) best = { tonic: t, mode, strength: r };
    }
  }
  return best;
}

const notes = (names: string): number[] => {
  const c = new Array(12).fill(0);
  for (const n of names.split(" ")) c[NOTE_NAMES.indexOf(n)] += 1;
  return c;
};

describe("estimateKey", () => {
  it.each(
    (["major", "minor"] as const).flatMap((mode) => Array.from({ length: 12 }, (_, t) => [mode, t] as const)),
  )("finds the %s profile itself at tonic %i with strength 1", (mode, tonic) => {
    const chroma = Array.from({ length: 12 }, (_, i) => KEY_PROFILES[mode][(i - tonic + 12) % 12]);
    const key = estimateKey(chroma);
    expect(key.tonic).toBe(tonic);
    expect(key.mode).toBe(mode);
    expect(key.strength).toBeCloseTo(1, 12);
  });

  it.each([
    ["C major triad", "C E G", 0, "major"],
    ["A minor triad", "A C E", 9, "minor"],
    ["F# major triad", "F# A# C#", 6, "major"],
    ["C major scale", "C D E F G A B", 0, "major"],
    ["A harmonic minor scale", "A B C D E F G#", 9, "minor"],
    ["I–IV–V–I in G", "G B D C E G D F# A G B D", 7, "major"],
    ["i–iv–V–i in D minor", "D F A G A# D A C# E D F A", 2, "minor"],
  ])("%s → %i %s, as the correlation arithmetic says", (_name, names, tonic, mode) => {
    const chroma = notes(names);
    const key = estimateKey(chroma);
    const ref = referenceKey(chroma);
    expect(key).toEqual({ tonic, mode, strength: expect.closeTo(ref.strength, 12) });
    expect(ref).toMatchObject({ tonic, mode });
  });

  it.each([
    ["all equal", new Array(12).fill(0.37)],
    ["all 0.1 (whose mean does not round back to 0.1)", new Array(12).fill(0.1)],
    ["silence", new Array(12).fill(0)],
  ])("calls a flat chroma (%s) C major with strength 0: ties go to the lower tonic, major first", (_name, chroma) => {
    expect(estimateKey(chroma)).toEqual({ tonic: 0, mode: "major", strength: 0 });
  });

  it("accepts a typed accumulator", () => {
    const acc = new Float64Array(notes("A C E"));
    expect(estimateKey(acc)).toEqual(estimateKey(Array.from(acc)));
  });
});

describe("computeFeatures and computeAudioBands", () => {
  it("bundles the features of one spectrum", () => {
    const mag = spectrum({ 440: 1, 880: 1 }, N);
    const f = computeFeatures(mag, RATE);
    expect(f.chroma).toEqual(zeros12.map((_, i) => (i === 9 ? 1 : 0)));
    expect(f.pitchClass).toBe(9);
    expect(f.pitchStrength).toBeCloseTo((1 - 1 / 12) / (1 + 1e-6), 12);
    expect(f.centroid).toBeCloseTo(660 / (N - 1), 12);
    expect(f.rolloff).toBeCloseTo(880 / (N - 1), 12);
    expect(f.flatness).toBeLessThan(0.01);
    expect(computeFeatures([], RATE)).toEqual({ chroma: zeros12, pitchClass: -1, pitchStrength: 0, centroid: 0, rolloff: 0, flatness: 0 });
  });

  it("splits a 1024-bin spectrum at bins 81 and 358", () => {
    const band = (from: number, to: number, v: number) => {
      const m = new Float64Array(1024);
      m.fill(v, from, to);
      return m;
    };
    expect(computeAudioBands(band(0, 81, 0.4))).toEqual({ bass: expect.closeTo(0.6, 12), mid: 0, treble: 0, rms: expect.closeTo(3 * Math.sqrt((81 * 0.16) / 1024), 12) });
    expect(computeAudioBands(band(81, 358, 0.4))).toMatchObject({ bass: 0, mid: expect.closeTo(0.6, 12), treble: 0 });
    expect(computeAudioBands(band(358, 1024, 0.4))).toMatchObject({ bass: 0, mid: 0, treble: expect.closeTo(0.6, 12) });
    expect(computeAudioBands(band(0, 1024, 0.9))).toEqual({ bass: 1, mid: 1, treble: 1, rms: 1 });
    expect(computeAudioBands([])).toEqual({ bass: 0, mid: 0, treble: 0, rms: 0 });
    expect(computeAudioBands([0.5])).toEqual({ bass: 0.75, mid: 0, treble: 0, rms: 1 });
  });
});
