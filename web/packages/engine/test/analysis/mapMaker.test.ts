import { describe, expect, it } from "vitest";
import { SpectrumSim, buildTrackMap, melFilterbank, parseStudentWeights, validateTrackMap, type TrackMap } from "@tavro/engine";
import { AnalyserSim, SIM_RATE, clickTrack, framesOf, groove, loopInKey, renderChords } from "./spectrumSim";

const LONG = 60000;

/** A hand-made listener over 48 bands: the beat head fires on a rise of the summed bands (spectral flux). */
function fluxListener(): ReturnType<typeof parseStudentWeights> {
  const ch = 4;
  const bands = 48;
  const count = ch * bands * 3 + ch + (3 * ch * ch + 3 * ch) + 2 * ch + 2;
  const f = new Float32Array(count);
  for (let b = 0; b < bands; b++) {
    f[(0 * bands + b) * 3 + 0] = -1 / bands; // x[t − 1]
    f[(0 * bands + b) * 3 + 1] = 1 / bands; // x[t]
  }
  const headW = ch * bands * 3 + ch + 3 * ch * ch + 3 * ch;
  f[headW + 0] = 40;
  f[headW + 2 * ch] = -3; // beat bias
  f[headW + 2 * ch + 1] = -10; // the downbeat head never fires
  const bytes = new DataView(new ArrayBuffer(24 + 4 * count));
  [0x53564154, 1, ch, bands, 1, 1].forEach((v, i) => bytes.setUint32(4 * i, v, true));
  f.forEach((v, i) => bytes.setFloat32(24 + 4 * i, v, true));
  return parseStudentWeights(bytes.buffer);
}

const gaps = (xs: number[]) => xs.slice(1).map((x, i) => x - xs[i]);

describe("SpectrumSim and the mel bands", () => {
  it("reads a held sine on a bin centre at the level the window gives it, rounding where the platform floors", () => {
    // 100 whole cycles in the window: bin 100 holds 0.42 · A / 2 and bin 103 nothing.
    const amp = 0.012;
    const sine = Float32Array.from({ length: 48000 }, (_, i) => amp * Math.sin((2 * Math.PI * 100 * i) / 2048));
    const ours = new SpectrumSim();
    const platform = new AnalyserSim();
    for (let end = 2048; end <= 2048 + 40 * 800; end += 800) {
      ours.analyse(sine, end);
      platform.analyse(sine, end);
    }
    const position = (255 / 70) * (20 * Math.log10((0.42 * amp) / 2) + 100); // 174.96
    expect(ours.out[100]).toBe(Math.round(position) / 255);
    expect(platform.out[100]).toBe(Math.floor(position) / 255);
    expect(ours.out[103]).toBe(0);
  });

  it("reads silence and non-finite samples as 0", () => {
    const sim = new SpectrumSim();
    expect(Array.from(sim.analyse(new Float32Array(4096), 4096)).every((v) => v === 0)).toBe(true);
    const bad = new Float32Array(4096).fill(NaN);
    expect(Array.from(sim.analyse(bad, 4096)).every((v) => v === 0)).toBe(true);
  });

  it("makes 48 bands whose weights sum to 1, each peaking above the one before", () => {
    const bank = melFilterbank(48000);
    expect(bank).toHaveLength(48);
    const peaks = bank.map((w) => w.indexOf(Math.max(...w)));
    for (const w of bank.slice(4)) expect(w.reduce((a, b) => a + b, 0)).toBeCloseTo(1, 9);
    expect(peaks.slice(8)).toEqual([...peaks.slice(8)].sort((a, b) => a - b));
    expect(peaks[47]).toBeGreaterThan(600); // 16 kHz sits at bin 683
  });
});

describe("buildTrackMap", () => {
  it(
    "reads a 30 s click track at 120 BPM as a tight grid, within 0.1 BPM, bars every 4 beats where the pitch moves",
    () => {
      const click = clickTrack(120, 30, -12);
      const progress: number[] = [];
      const map = buildTrackMap(click, click, SIM_RATE, { onProgress: (p) => progress.push(p) })!;
      expect(map).toMatchObject({ v: 1, durationSec: 30, source: "mapmaker/2" });
      expect(map.grid!.class).toBe("tight");
      expect(Math.abs(map.grid!.bpm - 120)).toBeLessThanOrEqual(0.1);
      for (const g of gaps(map.grid!.beats)) expect(g).toBeCloseTo(0.5, 2);
      // Identical clicks carry no bar: downbeats come only from harmonic change, so a
      // plain click may have none, but any it has are still four beats apart.
      for (const g of gaps(map.grid!.downbeats ?? [])) expect(g).toBeCloseTo(2, 2);
      expect(map.energy!.v).toHaveLength(29);
      expect(progress[progress.length - 1]).toBe(1);
      expect(progress).toEqual([...progress].sort((a, b) => a - b));
      expect(validateTrackMap(map).ok).toBe(true);

      // The same click whose pitch moves on every bar's first beat (beats at 0.1 + 0.5 k s).
      const bars = clickTrack(120, 30, -12, 0.1, [1200, 1600]);
      const barred = buildTrackMap(bars, bars, SIM_RATE)!;
      expect(barred.grid!.class).toBe("tight");
      const downs = barred.grid!.downbeats!;
      expect(downs.length).toBeGreaterThanOrEqual(12);
      for (const g of gaps(downs)) expect(g).toBeCloseTo(2, 2);
      for (const d of downs) expect(Math.abs(((d - 0.1 + 1) % 2) - 1)).toBeLessThan(0.05);
    },
    LONG,
  );

  it.each([
    [96, 2],
    [120, 1],
    [138, 2],
  ])(
    "a piece of drums and chords at %i BPM gets its own tempo within 1 %",
    (bpm, beatsPerChord) => {
      const piece = renderChords(loopInKey(7, "minor"), (beatsPerChord * 60) / bpm, 24, -10, { bpm });
      const map = buildTrackMap(piece, piece, SIM_RATE)!;
      expect(Math.abs(map.grid!.bpm - bpm) / bpm).toBeLessThan(0.01);
    },
    LONG,
  );

  it(
    "falls back to the recorded beats when no one tempo explains the track, extended back to its start",
    () => {
      const a = clickTrack(110, 20, -12);
      const b = clickTrack(130, 20, -12);
      const track = new Float32Array(a.length + b.length);
      track.set(a);
      track.set(b, a.length);
      const grid = buildTrackMap(track, track, SIM_RATE)!.grid!;
      expect(["loose", "rubato"]).toContain(grid.class);
      expect(grid.beats[0]).toBeLessThan(60 / 110);
      for (const g of gaps(grid.beats)) {
        expect(g).toBeGreaterThanOrEqual(0.15);
        expect(g).toBeLessThanOrEqual(3);
      }
    },
    LONG,
  );

  it(
    "with a 48-band listener takes its beats from the network",
    () => {
      const click = clickTrack(120, 20, -12);
      const map = buildTrackMap(click, click, SIM_RATE, { student: fluxListener() })!;
      expect(map.source).toBe("mapmaker/3-student");
      expect(Math.abs(map.grid!.bpm - 120)).toBeLessThanOrEqual(0.1);
      // a listener of another band count is not used
      const other = buildTrackMap(click.subarray(0, 6 * SIM_RATE), click.subarray(0, 6 * SIM_RATE), SIM_RATE, {
        student: { ...fluxListener()!, bands: 40 },
      })!;
      expect(other.source).toBe("mapmaker/2");
    },
    LONG,
  );

  it(
    "snaps section changes within 2 s onto a downbeat",
    () => {
      // the same groove, 34 dB quieter after 20 s
      const loud = groove(120, 20, -6);
      const soft = groove(120, 20, -40);
      const track = new Float32Array(loud.length + soft.length);
      track.set(loud);
      track.set(soft, loud.length);
      const map = buildTrackMap(track, track, SIM_RATE)!;
      expect(map.sections?.length).toBeGreaterThan(0);
      const downs = map.grid!.downbeats!;
      expect(map.sections!.some((s) => s.t > 20 && s.t < 24)).toBe(true);
      for (const s of map.sections!) {
        const near = downs.filter((d) => Math.abs(d - s.t) <= 2);
        if (near.length > 0) expect(downs).toContain(s.t);
      }
    },
    LONG,
  );

  it(
    "answers bad input with its stated result, never a NaN",
    () => {
      const e = new Float32Array(0);
      expect(buildTrackMap(e, e, 48000)).toBeNull();
      const short = new Float32Array(Math.round(4.99 * 48000));
      expect(buildTrackMap(short, short, 48000)).toBeNull();
      const five = new Float32Array(5 * 48000);
      for (const rate of [0, -48000, NaN, Infinity]) expect(buildTrackMap(five, five, rate)).toBeNull();
      const silent = buildTrackMap(five, five, 48000)!;
      expect(silent).toMatchObject({ v: 1, durationSec: 5, source: "mapmaker/2" });
      expect(silent.grid).toBeUndefined();
      // one broken sample in a click track changes nothing that matters
      const click = clickTrack(120, 12, -12);
      click[100000] = NaN;
      click[200000] = Infinity;
      const map = buildTrackMap(click, click, SIM_RATE, { onProgress: () => { throw new Error("display gone"); } }) as TrackMap;
      expect(JSON.stringify(map)).not.toMatch(/null|NaN/);
      expect(Math.abs(map.grid!.bpm - 120)).toBeLessThanOrEqual(0.1);
    },
    LONG,
  );
});
