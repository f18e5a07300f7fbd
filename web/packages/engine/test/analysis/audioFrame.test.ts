import { describe, expect, it } from "vitest";
import { BeatDetector, SpectralFlux, emptyAudioFrame, syntheticAudioFrame, toAudioFrame } from "@tavro/engine";

describe("AudioFrame builders", () => {
  it("an empty frame is all zeros and false flags", () => {
    expect(emptyAudioFrame(2.5)).toEqual({
      bands: { bass: 0, lowMid: 0, mid: 0, highMid: 0, high: 0, rms: 0, energy: 0 },
      onsets: { kick: 0, snare: 0, hats: 0 },
      beat: false,
      onset: false,
      downbeat: false,
      bpm: 0,
      energy: 0,
      timeSec: 2.5,
    });
    expect(emptyAudioFrame().timeSec).toBe(0);
  });

  it("builds the five bands from the three of a 1024-bin spectrum", () => {
    const fft = new Float64Array(1024);
    fft.fill(0.4, 0, 81); // bass
    fft.fill(0.2, 81, 358); // mid
    const f = toAudioFrame(fft, 3, true, { kick: 0.5, snare: 0, hats: 0.25 });
    expect(f.bands.bass).toBeCloseTo(0.6, 12);
    expect(f.bands.mid).toBeCloseTo(0.3, 12);
    expect(f.bands.high).toBe(0);
    expect(f.bands.lowMid).toBeCloseTo(0.45, 12);
    expect(f.bands.highMid).toBeCloseTo(0.15, 12);
    expect(f.bands.energy).toBe(f.bands.rms);
    expect(f).toMatchObject({ beat: true, onset: true, downbeat: false, bpm: 0, energy: f.bands.rms, timeSec: 3, onsets: { kick: 0.5, hats: 0.25 } });
  });

  it.each([
    ["two bass peaks 0.1 s apart give one beat", [[0.05, 0], [0.9, 1], [0.05, 1.05], [0.9, 1.1]], [1]],
    ["peaks 0.2 s apart give two", [[0.05, 0], [0.9, 1], [0.05, 1.1], [0.9, 1.2]], [1, 1.2]],
    ["bass under 0.18 is never a beat", [[0, 0], [0.17, 1], [0, 2], [0.17, 3]], []],
    // the average needs a dozen frames to pass 0.5 / 1.35; after that, never again
    ["a steady level beats until the average has caught up", Array.from({ length: 200 }, (_, k) => [0.5, k / 60]), [0, 11 / 60]],
  ])("BeatDetector: %s", (_name, calls, beats) => {
    const d = new BeatDetector();
    const at = (calls as number[][]).filter(([bass, t]) => d.detect(bass, t)).map(([, t]) => t);
    expect(at).toEqual(beats);
  });

  it("SpectralFlux: zeros on the first call and after a change of length, then positive change per range over its peak", () => {
    const flux = new SpectralFlux();
    const quiet = new Float64Array(1000);
    expect(flux.compute(quiet)).toEqual({ kick: 0, snare: 0, hats: 0 });
    const kick = quiet.slice();
    kick.fill(0.5, 0, 25); // the kick range: bins 0..24
    expect(flux.compute(kick)).toEqual({ kick: 1, snare: 0, hats: 0 });
    expect(flux.compute(quiet)).toEqual({ kick: 0, snare: 0, hats: 0 }); // a fall is no onset
    const half = quiet.slice();
    half.fill(0.25, 0, 25);
    // raw 0.25 against a peak of 0.5 · 0.999²
    expect(flux.compute(half).kick).toBeCloseTo(0.25 / (0.5 * 0.999 * 0.999), 12);
    expect(flux.compute(new Float64Array(500).fill(1))).toEqual({ kick: 0, snare: 0, hats: 0 });
    const hats = new Float64Array(500).fill(1);
    hats.fill(2, 100, 275);
    expect(flux.compute(hats)).toMatchObject({ kick: 0, snare: 0, hats: 1 });
  });

  it("SpectralFlux: a non-finite bin gives 0, not NaN, and does not poison later readings", () => {
    const flux = new SpectralFlux();
    flux.compute(new Float64Array(100));
    const bad = new Float64Array(100);
    bad[1] = NaN;
    expect(Object.values(flux.compute(bad)).every(Number.isFinite)).toBe(true);
    const kick = new Float64Array(100);
    kick[1] = 1;
    flux.compute(new Float64Array(100));
    expect(flux.compute(kick).kick).toBe(1);
  });

  it("the synthetic frame plays 124 BPM: kick on the beat, snare on 2 and 4, downbeat on 1", () => {
    const beat = 60 / 124;
    expect(syntheticAudioFrame(0)).toMatchObject({ beat: true, onset: true, downbeat: true, bpm: 124, onsets: { kick: 1, snare: 0, hats: 1 } });
    expect(syntheticAudioFrame(beat)).toMatchObject({ beat: true, downbeat: false, onsets: { kick: expect.closeTo(1, 9), snare: expect.closeTo(1, 9) } });
    expect(syntheticAudioFrame(2 * beat).onsets.snare).toBe(0);
    expect(syntheticAudioFrame(beat / 2)).toMatchObject({ beat: false, onsets: { hats: expect.closeTo(1, 9) } });
    let beats = 0;
    let downbeats = 0;
    for (let k = 0; k < 60 * 60; k++) {
      const f = syntheticAudioFrame(k / 600);
      const prev = syntheticAudioFrame((k - 1) / 600);
      if (f.beat && !prev.beat) beats++;
      if (f.downbeat && !prev.downbeat) downbeats++;
      expect(f.energy).toBeGreaterThanOrEqual(0);
      expect(f.energy).toBeLessThanOrEqual(1);
    }
    expect(beats).toBe(13); // beats at 0, 0.484 … 5.806 s in 6 s
    expect(downbeats).toBe(4);
  });
});
