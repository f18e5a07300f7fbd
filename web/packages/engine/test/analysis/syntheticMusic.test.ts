import { describe, expect, it } from "vitest";
import { SyntheticMusic, type MusicalFrame } from "@tavro/engine";
import { invariantFaults } from "./frameChecks";

const BEAT = 60 / 124;

/** Frames 1/60 s apart over [from, to). */
function run(from: number, to: number, music = new SyntheticMusic()): MusicalFrame[] {
  const frames: MusicalFrame[] = [];
  for (let i = 0; from + i / 60 < to; i++) frames.push(music.frame(from + i / 60));
  return frames;
}

const voicesOf = (f: MusicalFrame) => f.panEvents.map((e) => e.voice);

describe("demo groove: record", () => {
  const frames = run(0, 30);

  it("keeps the frame invariants and the perfect grid on every frame", () => {
    for (const f of frames) {
      expect(invariantFaults(f)).toEqual([]);
      expect(f.voices).toHaveLength(16);
      expect(f.beat).toMatchObject({ bpm: 124, confidence: 1 });
      expect(f.voices.filter((v) => v.onset).map((v) => v.index)).toEqual([...new Set(voicesOf(f))].sort((a, b) => a - b));
    }
  });

  it("is plain data that survives JSON unchanged, without the optional source and map fields", () => {
    for (const f of frames.slice(0, 200)) {
      expect(JSON.parse(JSON.stringify(f))).toEqual(f);
      expect(f).not.toHaveProperty("detected");
      expect(f).not.toHaveProperty("sources");
      expect(f).not.toHaveProperty("stems");
      expect(f).not.toHaveProperty("map");
    }
  });

  it("reports no crossing on the first call, even on a bar line", () => {
    const f = new SyntheticMusic().frame(4 * BEAT);
    expect(f.panEvents).toEqual([]);
    expect(f.beat).toMatchObject({ onBeat: false, onDownbeat: false, barIndex: 1 });
  });

  it("follows absolute time, not the time it started", () => {
    const a = new SyntheticMusic();
    a.frame(100);
    const b = new SyntheticMusic();
    b.frame(3);
    b.frame(100);
    expect(a.frame(100.01)).toEqual(b.frame(100.01));
  });
});

describe("demo groove: pattern", () => {
  it("puts exactly one bar line on the frames around the first bar after 0, with kick and hat but no backbeat", () => {
    const bar = 4 * BEAT;
    const frames = run(bar - 0.1, bar + 0.1, (() => {
      const m = new SyntheticMusic();
      m.frame(bar - 0.2);
      return m;
    })());
    const lines = frames.filter((f) => f.beat!.onBeat);
    expect(lines).toHaveLength(1);
    const [line] = lines;
    expect(line.beat!.onDownbeat).toBe(true);
    expect(line.beat!.barIndex).toBe(1);
    expect(line.beat!.barPhase).toBeLessThan(1 / 60 / (4 * BEAT));
    expect(voicesOf(line)).toEqual([0, 11]);
    expect(line.panEvents[0]).toEqual({ voice: 0, pan: 0, freq: 0.06, amp: 0.9, tonal: 0.25, timeSec: line.timeSec });
    expect(line.panEvents[1].pan).toBe(-0.65); // eighth 8 is even
    expect(frames.filter((f) => f.beat!.onDownbeat)).toHaveLength(1);
  });

  it.each([
    [1, 0.3],
    [3, -0.3],
    [5, 0.3],
    [7, -0.3],
    [9, 0.3],
    [11, -0.3],
  ])("pans the backbeat of beat %i to %f", (beat, pan) => {
    const m = new SyntheticMusic();
    m.frame(beat * BEAT - 0.01);
    const f = m.frame(beat * BEAT + 0.01);
    const back = f.panEvents.find((e) => e.voice === 5);
    expect(back).toMatchObject({ pan, freq: 0.35, amp: 0.7, tonal: 0.3 });
    expect(f.voices[5]).toMatchObject({ onset: true, onsetStrength: 0.7 });
  });

  it("alternates the hats left and right on the eighths and plays the melody every three sixteenths", () => {
    const frames = run(0, 8 * BEAT + 0.02);
    const hats = frames.flatMap((f) => f.panEvents.filter((e) => e.voice === 11));
    expect(hats).toHaveLength(16);
    hats.forEach((h, i) => expect(h.pan).toBe(i % 2 === 0 ? 0.65 : -0.65)); // eighths 1..16
    const notes = frames.flatMap((f) => f.panEvents.filter((e) => e.voice === 7));
    expect(notes).toHaveLength(10); // 8 beats / 0.75
    notes.forEach((n, i) => {
      const m = i + 1;
      expect(n.pan).toBeCloseTo(0.4 * Math.sin(1.7 * m), 12);
      expect(n.freq).toBeCloseTo(0.45 + 0.15 * Math.sin(0.9 * m), 12);
    });
  });

  it("reports one event per line spacing after a long gap, carrying the last line crossed", () => {
    const m = new SyntheticMusic();
    m.frame(0.01);
    const f = m.frame(10); // 20.67 beats later
    expect(voicesOf(f)).toEqual([0, 11, 7]); // beat 20 is even: no backbeat
    expect(f.beat!.onBeat).toBe(true);
    expect(f.beat!.onDownbeat).toBe(true);
    expect(f.beat!.barIndex).toBe(5);
    const note = f.panEvents[2];
    expect(note.pan).toBeCloseTo(0.4 * Math.sin(1.7 * 27), 12); // floor(20.67 / 0.75) = 27
  });

  it("drives voices 0 and 1 with the kick and keeps 2..15 under 0.42 · slope", () => {
    const frames = run(0, 24);
    for (const f of frames) {
      for (let i = 2; i < 16; i++) {
        const slope = 1 - 0.6 * (i / 16);
        expect(f.voices[i].amp).toBeLessThanOrEqual(0.42 * slope + 1e-12);
      }
      // The kick envelope lifts voices 0 and 1 above that ceiling just after each beat only.
      const phase = f.beat!.beatPhase;
      for (const i of [0, 1]) {
        const ceiling = 0.42 * (1 - 0.6 * (i / 16));
        if (phase < 0.05) expect(f.voices[i].amp).toBeGreaterThan(ceiling);
        if (phase > 0.9) expect(f.voices[i].amp).toBeLessThan(ceiling + 0.5 * Math.pow(0.1, 5) + 1e-12);
      }
    }
    expect(0.42 * (1 - 0.6 * (2 / 16))).toBeCloseTo(0.3885, 12);
  });

  it("computes the swell, the kick envelope and the calibrated values at a known instant", () => {
    const t = 6; // a quarter of the 24 s swell: s = 1
    const f = new SyntheticMusic().frame(t);
    const beats = (t * 124) / 60;
    const k = Math.pow(1 - (beats - Math.floor(beats)), 5);
    expect(f.energy).toBeCloseTo(Math.min(1, 0.45 + 0.22 + 0.18 * k), 12);
    expect(f.buildArc).toBeCloseTo(0.6, 12);
    expect(f.brightness).toBeCloseTo(0.17, 12);
    expect(f.bass).toBeCloseTo(0.3 + 0.3 * k, 12);
    expect(f.cal).toEqual({
      energy: f.energy,
      panSpread: 0.5,
      onsetDensity: expect.closeTo(0.7, 12),
      tonality: 0.5,
      dynamics: 0.5,
      brightness: expect.closeTo(0.75, 12),
      bass: expect.closeTo(Math.min(1, 0.45 + 0.4 * k), 12),
      width: 0.5,
      voices: 0.6,
    });
    expect(f.chroma).toEqual([0.6, 0.2, 0.2, 0.2, 0.7, 0.2, 0.2, 0.2, 0.2, 1, 0.2, 0.2]);
    expect(f.key).toEqual({ tonic: 9, mode: "minor", strength: 0.7 });
    expect(f.voices.map((v) => v.pan)).toEqual(Array.from({ length: 16 }, (_, i) => 0.35 * Math.sin(2.4 * i)));
  });
});
