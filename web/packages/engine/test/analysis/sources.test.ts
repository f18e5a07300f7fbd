import { describe, expect, it } from "vitest";
import {
  DETECTED_SOURCES,
  DETECTOR_BANDS,
  SourceDetector,
  detectorBandRange,
  fuseDetectedToVoices,
  sourceHue,
  sourceSolidity,
  sourcesFromDetected,
  sourcesFromStems,
  type DetectedSource,
  type StemFrame,
} from "@tavro/engine";

const BINS = 1024;
const RATE = 48000;
const flat = (v: number, n = BINS) => new Float64Array(n).fill(v);
const zeros = (n = BINS) => new Float64Array(n);
const byId = (out: DetectedSource[]) => Object.fromEntries(out.map((d) => [d.id, d]));

/** Feeds `frames` silent frames 1/60 s apart from t = 0; returns the next time. */
function silence(det: SourceDetector, frames: number, n = BINS): number {
  for (let f = 0; f < frames; f++) det.update(zeros(n), zeros(n), RATE, f / 60);
  return frames / 60;
}

describe("SourceDetector: bands", () => {
  it.each([
    // id, rate, lo, hi
    ["kick", 48000, 1, 6],
    ["snare", 48000, 5, 94],
    ["hats", 48000, 93, 683],
    ["bass", 48000, 1, 12],
    ["harmony", 48000, 11, 94],
    ["air", 48000, 93, 683],
    ["kick", 44100, 1, 7],
    ["hats", 44100, 102, 744],
    // an unknown rate reads as 44.1 kHz
    ["kick", 0, 1, 7],
    ["air", -1, 102, 744],
  ] as const)("%s at %i Hz reads bins %i..%i of 1024", (id, rate, lo, hi) => {
    const band = DETECTOR_BANDS.find((b) => b.id === id)!;
    expect(detectorBandRange(band, BINS, rate)).toEqual({ lo, hi });
  });

  it("reports six sources in band order, and nothing for zero bins", () => {
    const det = new SourceDetector();
    expect(det.update([], [], RATE, 0)).toEqual([]);
    const out = det.update(flat(0.3), flat(0.3), RATE, 1 / 60);
    expect(out.map((d) => [d.id, d.kind])).toEqual(DETECTOR_BANDS.map((b) => [b.id, b.kind]));
    expect(DETECTED_SOURCES.map((s) => s.id)).toEqual(out.map((d) => d.id));
    expect(DETECTED_SOURCES.map((s) => s.label)).toEqual(["KICK", "SNARE", "HATS", "BASS", "HARMONY", "AIR"]);
  });

  it("never reads bin 0", () => {
    const a = new SourceDetector();
    const b = new SourceDetector();
    for (let f = 0; f < 5; f++) {
      const base = flat(0.2 + 0.1 * f);
      const spiked = base.slice();
      spiked[0] = 1;
      expect(b.update(spiked, spiked, RATE, f / 60)).toEqual(a.update(base, base, RATE, f / 60));
    }
  });
});

describe("SourceDetector: harmonic/percussive split", () => {
  it("the first frame after sizing has itself as history: a lone partial is all harmonic", () => {
    const det = new SourceDetector();
    const s = zeros();
    s[100] = 0.8;
    det.update(s, s, RATE, 0);
    expect(det.histFilled).toBe(1);
    // H = 0.8 (its own history), P = 0 (one bin in 19)
    expect(det.harm[100]).toBeCloseTo(0.8, 8);
    expect(det.perc[100]).toBeCloseTo(0, 8);
  });

  it("takes the upper middle of an even history", () => {
    const det = new SourceDetector();
    det.update(flat(0.2), flat(0.2), RATE, 0);
    det.update(flat(0.6), flat(0.6), RATE, 1 / 60);
    // H = 0.6 (upper of 0.2, 0.6), P = 0.6: the frame splits evenly
    expect(det.harm[200]).toBeCloseTo(0.3, 9);
    expect(det.perc[200]).toBeCloseTo(0.3, 9);
  });

  it("a broadband hit after silence is percussive: kick, snare, hats fire, harmonic bands stay at their band centres", () => {
    const det = new SourceDetector();
    const t = silence(det, 14);
    const out = byId(det.update(flat(0.5), flat(0.5), RATE, t));
    for (const id of ["kick", "snare", "hats"]) {
      expect(out[id].onset).toBe(true);
      expect(out[id].onsetStrength).toBe(1);
      expect(out[id].amp).toBeGreaterThan(0.9);
    }
    for (const id of ["bass", "harmony", "air"]) {
      expect(out[id].onset).toBe(false);
      expect(out[id].amp).toBe(0);
    }
    // zero masked energy reports the middle of the band
    expect(out.bass.freq).toBeCloseTo((1 + 12) / 2 / BINS, 12);
    expect(out.air.freq).toBeCloseTo((93 + 683) / 2 / BINS, 12);
  });

  it("a held chord is harmonic and fires no percussive onset", () => {
    const det = new SourceDetector();
    const chord = zeros();
    for (const b of [10, 14, 17, 40, 55, 70]) chord[b] = 0.9;
    let last: Record<string, DetectedSource> = {};
    for (let f = 0; f < 30; f++) {
      last = byId(det.update(chord, chord, RATE, f / 60));
      for (const id of ["kick", "snare", "hats"]) expect(last[id].onset).toBe(false);
    }
    expect(last.bass.amp).toBeGreaterThan(0.3);
    expect(last.harmony.amp).toBeGreaterThan(0.1);
    expect(last.kick.amp + last.snare.amp).toBeLessThan(1e-6);
    // centroid of bins 10 and 14 in the bass band (1..12 reads 10 only)
    expect(last.bass.freq).toBeCloseTo(10 / BINS / 0.6, 9);
  });

  it("masks equal those of plainly sorted medians, frame after frame, duplicates and all", () => {
    // Reference: sort the filled history and the clipped 19-bin window afresh for every bin.
    const median = (xs: number[]) => xs.sort((a, b) => a - b)[xs.length >> 1];
    let seed = 3;
    const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const det = new SourceDetector();
    const history: Float64Array[] = [];
    for (let f = 0; f < 40; f++) {
      const n = f < 25 ? 300 : 200; // a resize part-way starts both afresh
      if (f === 25) history.length = 0;
      // byte-quantised like the analyser's spectra, so equal values are common
      const mono = Float64Array.from({ length: n }, (_, i) => Math.floor(rand() * (i % 7 === 0 ? 4 : 256)) / 255);
      det.update(mono, mono, RATE, f / 60);
      history.push(mono);
      if (history.length > 15) history.shift();
      for (let i = 0; i < n; i++) {
        const h = median(history.map((m) => m[i]));
        const p = median(Array.from(mono.subarray(Math.max(0, i - 9), Math.min(n, i + 10))));
        const h2 = h * h;
        const p2 = p * p;
        const den = h2 + p2 + 1e-9;
        expect(det.harm[i]).toBe((mono[i] * h2) / den);
        expect(det.perc[i]).toBe((mono[i] * p2) / den);
      }
    }
  });

  it("recovers from a non-finite bin once it has left the history", () => {
    const det = new SourceDetector();
    const bad = flat(0.3);
    bad[40] = NaN;
    det.update(bad, bad, RATE, 0);
    for (let f = 1; f <= 15; f++) det.update(flat(0.3), flat(0.3), RATE, f / 60);
    expect(det.harm[40]).toBeCloseTo(0.15, 6);
    expect(det.perc[45]).toBeCloseTo(0.15, 6);
  });

  it("a changed bin count starts a fresh history", () => {
    const det = new SourceDetector();
    silence(det, 10);
    const s = zeros(512);
    s[50] = 0.7;
    det.update(s, s, RATE, 1);
    expect(det.bins).toBe(512);
    expect(det.histFilled).toBe(1);
    expect(det.harm[50]).toBeCloseTo(0.7, 8);
  });

  it("reads pan through the masks: left only is −1", () => {
    const det = new SourceDetector();
    const t = silence(det, 14);
    const out = byId(det.update(flat(0.8), zeros(), RATE, t));
    expect(out.snare.pan).toBe(-1);
    expect(out.bass.pan).toBe(0); // no harmonic energy: below the pan floor
  });
});

describe("SourceDetector: onsets, loudness and gate", () => {
  /** Percussive hits (a flat frame after silence) at the given times; silence in between. */
  function hits(det: SourceDetector, times: number[]): boolean[] {
    const fired: boolean[] = [];
    let t = silence(det, 14);
    for (const at of times) {
      // silent frames keep the history percussive and drop the previous amplitude
      while (t < at - 1e-9) {
        det.update(zeros(), zeros(), RATE, t);
        t = Math.min(at, t + 0.01);
      }
      fired.push(byId(det.update(flat(0.5), flat(0.5), RATE, at)).snare.onset);
      t = at + 0.01;
    }
    return fired;
  }

  it("holds a 0.05 s refractory", () => {
    expect(hits(new SourceDetector(), [1, 1.04])).toEqual([true, false]);
    expect(hits(new SourceDetector(), [1, 1.06])).toEqual([true, true]);
  });

  it("sensitivity 0 fires nothing", () => {
    expect(hits(new SourceDetector({ sensitivity: 0 }), [1, 1.5, 2])).toEqual([false, false, false]);
  });

  it.each([
    // largest raw amp → gate target
    [0.012, 0],
    [0.022, 0.5],
    [0.032, 1],
  ])("a largest raw amplitude of %f opens the gate to %f", (level, gate) => {
    const det = new SourceDetector();
    det.update(flat(level), flat(level), RATE, 0);
    // first frame: each mask takes half, so the raw band amp is level / 2
    det.update(flat(2 * level), flat(2 * level), RATE, 1 / 60);
    // (the masks' 1e-9 guard shaves a little off such small levels)
    expect(det.gateS).toBeCloseTo(gate, 5);
  });

  it("applies the gate at every level and clears onsets below 0.5", () => {
    const det = new SourceDetector({ sensitivity: 1 });
    let t = silence(det, 14);
    // raw perc amp 0.021: target 0.45, so amps are scaled and onsets cleared
    const out = byId(det.update(flat(0.021), flat(0.021), RATE, t));
    expect(det.gateS).toBeCloseTo(0.45, 5);
    expect(out.snare.onset).toBe(false);
    expect(out.snare.onsetStrength).toBe(0);
    expect(out.snare.amp).toBeCloseTo(Math.pow(0.021 / det.ampRef, 0.75) * det.gateS, 5);
    // the gate falls with a 0.3 s time constant
    const before = det.gateS;
    t += 0.05;
    det.update(zeros(), zeros(), RATE, t);
    expect(det.gateS).toBeCloseTo(before * (1 - 0.05 / 0.3), 12);
  });

  it("shares one loudness reference: a loud kick does not inflate the quiet hats", () => {
    const det = new SourceDetector();
    const t = silence(det, 14);
    const s = zeros();
    for (let i = 1; i <= 6; i++) s[i] = 0.9;
    for (let i = 200; i < 683; i++) s[i] = 0.09;
    const out = byId(det.update(s, s, RATE, t));
    expect(out.hats.amp).toBeLessThan(out.kick.amp);
    expect(det.ampRef).toBeGreaterThan(0.06);
  });
});

describe("source identities", () => {
  const detection = (id: string, amp = 0.5, freq = 0.25): DetectedSource =>
    ({ id, kind: "perc", amp, pan: 0.1, freq, onset: true, onsetStrength: 0.7 }) as DetectedSource;

  it.each([
    ["kick", "Kick", 0.6, 0],
    ["snare", "Snare", 0.5, 0.06],
    ["hats", "Hats", 0.55, 0.14],
    ["bass", "Bass", 0.6, 0.62],
    ["harmony", "Harmony", 0.32, 0.38],
    ["air", "Air", 0.4, 0.52],
    // no detected confidence: the unknown one
    ["drums", "Drums", 0.4, 0],
    // unknown id: own text capitalised, hue from freq
    ["cowbell", "Cowbell", 0.4, 0.82 * 0.25],
  ])("detected %s: label %s, confidence %f, hue %f", (id, label, confidence, hue) => {
    const [s] = sourcesFromDetected([detection(id)]);
    expect(s).toEqual({
      id,
      label,
      kind: id,
      provenance: "estimated-band",
      confidence,
      active: true,
      amp: 0.5,
      onset: true,
      onsetStrength: 0.7,
      pan: 0.1,
      brightness: 0.25,
      hue,
    });
  });

  it("active means amp above 0.05", () => {
    expect(sourcesFromDetected([detection("kick", 0.05), detection("kick", 0.0501)]).map((s) => s.active)).toEqual([
      false,
      true,
    ]);
  });

  it("stems are real, confidence 0.92, table hue or 0", () => {
    const stems: StemFrame[] = [
      { id: "vocals", amp: 0.3, pan: -0.2, width: 0.4, brightness: 0.6, onset: false, onsetStrength: 0 },
      { id: "synth", amp: 0.01, pan: 0, width: 0, brightness: 0.2, onset: true, onsetStrength: 1 },
    ];
    const [v, x] = sourcesFromStems(stems);
    expect(v).toEqual({
      id: "vocals",
      label: "Vocals",
      kind: "vocals",
      provenance: "real-stem",
      confidence: 0.92,
      active: true,
      amp: 0.3,
      onset: false,
      onsetStrength: 0,
      pan: -0.2,
      brightness: 0.6,
      hue: 0.12,
    });
    expect([x.label, x.hue, x.active]).toEqual(["Synth", 0, false]);
  });

  it("hue lookup and solidity", () => {
    expect(sourceHue("guitar")).toBe(0.38);
    expect(sourceHue("other")).toBe(0.8);
    expect(sourceHue("theremin")).toBe(0);
    expect(sourceHue("theremin", 0.3)).toBe(0.3);
    expect(sourceHue("toString", 0.3)).toBe(0.3); // not fooled by inherited names
    expect(sourceSolidity({ provenance: "estimated-band", confidence: 0.6 })).toBeCloseTo(0.69, 12);
    expect(sourceSolidity({ provenance: "manual", confidence: 0 })).toBeCloseTo(0.45, 12);
    expect(sourceSolidity({ provenance: "real-stem", confidence: 0.1 })).toBe(1);
  });
});

describe("fuseDetectedToVoices", () => {
  const d = (id: DetectedSource["id"], kind: DetectedSource["kind"], onset: boolean, amp: number): DetectedSource => ({
    id,
    kind,
    amp,
    pan: amp - 0.5,
    freq: 0.3,
    onset,
    onsetStrength: onset ? 0.8 : 0,
  });

  it("maps the six sources onto sixteen slots, one pan event per firing source at its first slot", () => {
    const detected = [d("kick", "perc", true, 0.9), d("snare", "perc", false, 0.4), d("bass", "harm", true, 0.7), d("air", "harm", true, 0.2)];
    const { voices, panEvents } = fuseDetectedToVoices(detected, 12.5);
    const slots = ["bass", "kick", "bass", "kick", "harmony", "snare", "harmony", "snare", "harmony", "snare", "harmony", "air", "hats", "air", "hats", "air"];
    const amps: Record<string, number> = { kick: 0.9, snare: 0.4, bass: 0.7, air: 0.2, hats: 0, harmony: 0 };
    voices.forEach((v, i) => {
      const perc = ["kick", "snare", "hats"].includes(slots[i]);
      expect(v.index).toBe(i);
      expect(v.freq).toBeCloseTo(i / 15, 12);
      expect(v.amp).toBe(amps[slots[i]]);
      expect([v.tonal, v.logCrest]).toEqual(perc ? [0.18, 1.54] : [0.82, 2.11]);
    });
    // missing sources are silent
    expect([voices[4].amp, voices[4].pan, voices[4].onset, voices[12].onsetStrength]).toEqual([0, 0, false, 0]);
    expect(voices[1].onset && voices[3].onset).toBe(true);
    expect(panEvents).toEqual([
      { voice: 0, pan: 0.7 - 0.5, freq: 0, amp: 0.7, tonal: 0.82, timeSec: 12.5 },
      { voice: 1, pan: 0.9 - 0.5, freq: 1 / 15, amp: 0.9, tonal: 0.18, timeSec: 12.5 },
      { voice: 11, pan: 0.2 - 0.5, freq: 11 / 15, amp: 0.2, tonal: 0.82, timeSec: 12.5 },
    ]);
  });
});
