import { describe, expect, it } from "vitest";
import { StemAnalyzer, StemVoicer, planStemVoices, sourcesFromStems, type StemInput } from "@tavro/engine";

const BINS = 1024;
const spectrum = (v: number, from = 0, to = BINS) => {
  const s = new Float64Array(BINS);
  s.fill(v, from, to);
  return s;
};
const stem = (id: string, l: Float64Array, r = l): StemInput => ({ id, l, r });

describe("stem voice plan", () => {
  it("gives bass, drums, vocals, guitar, piano and other 3, 4, 2, 2, 2 and 3 of the sixteen slots", () => {
    const slots = planStemVoices(["bass", "drums", "vocals", "guitar", "piano", "other"]);
    expect(slots).toHaveLength(16);
    const count = (id: string) => slots.filter((s) => s.stem === id).length;
    expect(["bass", "drums", "vocals", "guitar", "piano", "other"].map(count)).toEqual([3, 4, 2, 2, 2, 3]);
    const centres = slots.map((s) => (s.f0 + s.f1) / 2);
    expect(centres).toEqual([...centres].sort((a, b) => a - b));
  });

  it.each([
    ["drums alone", ["drums"], { drums: 16 }],
    ["two unknown ids", ["synth", "fx"], { synth: 8, fx: 8 }],
    ["bass and vocals", ["bass", "vocals"], { bass: 8, vocals: 8 }],
  ])("%s", (_name, ids, want) => {
    const slots = planStemVoices(ids);
    const counts: Record<string, number> = {};
    for (const s of slots) counts[s.stem] = (counts[s.stem] ?? 0) + 1;
    expect(counts).toEqual(want);
  });

  it("spreads one stem's slots over its register on a 1.4 curve", () => {
    const slots = planStemVoices(["drums"]);
    expect(slots[0].f0).toBe(0);
    expect(slots[15].f1).toBeCloseTo(0.95, 12);
    expect(slots[1].f1).toBeCloseTo(0.95 * Math.pow(2 / 16, 1.4), 12);
  });
});

describe("StemAnalyzer", () => {
  it("reads every stem on one loudness scale: a quiet stem stays quieter than a loud one", () => {
    const a = new StemAnalyzer();
    let frames = a.update([stem("drums", spectrum(0.6)), stem("vocals", spectrum(0.1))], 0);
    for (let k = 1; k < 300; k++) frames = a.update([stem("drums", spectrum(0.6)), stem("vocals", spectrum(0.1))], k / 60);
    expect(frames.map((f) => f.id)).toEqual(["drums", "vocals"]);
    expect(frames[0].amp).toBeCloseTo(1, 2);
    expect(frames[1].amp).toBeCloseTo(Math.pow(0.1 / 0.6, 0.75), 2);
  });

  it("reads pan, width and brightness from the stem's own bins", () => {
    const a = new StemAnalyzer();
    const [left, centre] = a.update([stem("guitar", spectrum(0.5), spectrum(0)), stem("bass", spectrum(0.5, 3, 20))], 0);
    expect(left).toMatchObject({ pan: -1, width: 1 });
    expect(centre).toMatchObject({ pan: 0, width: 0 });
    expect(centre.brightness).toBeCloseTo((11 / 614) * 1, 3); // mean bin 11 of 614 used
  });

  it("fires an onset on a rise, not again within 0.07 s, and never with the gate shut", () => {
    const a = new StemAnalyzer();
    const fired: number[] = [];
    const at = [0, 0.5, 0.52, 1];
    for (let k = 0; k < 90; k++) {
      const t = k / 60;
      const hit = at.some((h) => Math.abs(h - t) < 1e-9 || (t > h && t - h < 1 / 120));
      const f = a.update([stem("drums", spectrum(hit ? 0.6 : 0.1))], t);
      if (f[0].onset) fired.push(Math.round(t * 60));
    }
    expect(fired).toEqual([0, 30, 60]);
    const quiet = new StemAnalyzer();
    const f = quiet.update([stem("drums", spectrum(0.01))], 0);
    expect(f[0]).toMatchObject({ amp: 0, onset: false, onsetStrength: 0 });
  });

  // Strong hits each second with a weaker one half a second after: the weak one stays under
  // half of the strong one's peak only if the peak has decayed by 0.997 per 1/60 s, whatever
  // the display's rate.
  it.each([60, 120, 144])("fires the same onsets at %i steps a second, for the stem and for its voices", (hz) => {
    const stems = new StemAnalyzer();
    const voicer = new StemVoicer();
    const hits = [0.5, 1, 1.5, 2, 2.5, 3];
    const rise = (i: number) => (i % 2 === 0 ? 0.2 : 0.086);
    const stemFired = hits.map(() => 0);
    const voiceFired = hits.map(() => 0);
    for (let k = 0; k < 3.5 * hz; k++) {
      const t = k / hz;
      const on = hits.findIndex((h) => t >= h - 1e-9 && t < h + 0.1);
      const input = [stem("drums", spectrum(0.05 + (on >= 0 ? rise(on) : 0)))];
      if (stems.update(input, t)[0].onset && on >= 0) stemFired[on]++;
      const v = voicer.update(input, t);
      if (on >= 0 && v.voices[0].onset) voiceFired[on]++;
    }
    expect(stemFired).toEqual([1, 0, 1, 0, 1, 0]);
    expect(voiceFired).toEqual([1, 0, 1, 0, 1, 0]);
  });

  it("reads at most eight stems, and a non-finite sample as 0", () => {
    const a = new StemAnalyzer();
    const bad = spectrum(0.3);
    bad[10] = NaN;
    bad[11] = Infinity;
    const frames = a.update(Array.from({ length: 10 }, (_, k) => stem(`s${k}`, bad)), 0);
    expect(frames).toHaveLength(8);
    for (const f of frames) for (const v of [f.amp, f.pan, f.width, f.brightness, f.onsetStrength]) expect(Number.isFinite(v)).toBe(true);
    expect(sourcesFromStems(frames).every((s) => s.provenance === "real-stem")).toBe(true);
  });
});

describe("StemVoicer", () => {
  it("lights the slots of the stem that plays and only those", () => {
    const v = new StemVoicer();
    let out = v.update([stem("bass", spectrum(0.5, 3, 100)), stem("vocals", spectrum(0))], 0);
    for (let k = 1; k < 60; k++) out = v.update([stem("bass", spectrum(0.5, 3, 100)), stem("vocals", spectrum(0))], k / 60);
    expect(out.voices).toHaveLength(16);
    expect(out.slotStem.filter((s) => s === "bass")).toHaveLength(8);
    out.voices.forEach((voice, i) => {
      if (out.slotStem[i] === "vocals") expect(voice.amp).toBe(0);
    });
    expect(out.voices.filter((voice, i) => out.slotStem[i] === "bass" && voice.amp > 0.5).length).toBeGreaterThan(0);
    expect(out.stems.map((s) => s.id)).toEqual(["bass", "vocals"]);
  });

  it("emits a pan event per voice onset at the voice's pan, and drops them while the gate is shut", () => {
    const v = new StemVoicer({ sensitivity: 0.5 });
    v.update([stem("drums", spectrum(0), spectrum(0))], 0);
    const hit = v.update([stem("drums", spectrum(0.1), spectrum(0.5))], 1 / 60);
    expect(hit.panEvents.length).toBeGreaterThan(0);
    for (const e of hit.panEvents) {
      expect(e.pan).toBeCloseTo(0.4 / 0.6, 12);
      expect(hit.voices[e.voice].onset).toBe(true);
    }
    const s = new StemVoicer();
    s.update([stem("drums", spectrum(0))], 0);
    expect(s.update([stem("drums", spectrum(0.015))], 1 / 60).panEvents).toEqual([]);
  });

  it("re-plans when the stems change", () => {
    const v = new StemVoicer();
    expect(new Set(v.update([stem("drums", spectrum(0.2))], 0).slotStem)).toEqual(new Set(["drums"]));
    expect(new Set(v.update([stem("bass", spectrum(0.2)), stem("piano", spectrum(0.2))], 0.1).slotStem)).toEqual(new Set(["bass", "piano"]));
  });
});
