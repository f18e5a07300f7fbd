import { describe, expect, it } from "vitest";
import {
  MapFollower,
  energyAt,
  indexAtOrBefore,
  mapMatchesDuration,
  nextAfter,
  phaseAt,
  sectionAt,
  validateTrackMap,
  type BeatGridState,
  type TrackMap,
  type TrackMapGridClass,
} from "@tavro/engine";

/** 120 BPM from 0 s, bars of four, a few sections and a per-second energy curve. */
function map120(cls: TrackMapGridClass = "tight", durationSec = 100): TrackMap {
  const beats = Array.from({ length: 200 }, (_, k) => k * 0.5);
  return {
    v: 1,
    durationSec,
    source: "mapmaker/2",
    grid: { bpm: 120, class: cls, beats, downbeats: beats.filter((_, k) => k % 4 === 0) },
    sections: [{ t: 0 }, { t: 16, kind: "drop" }, { t: 48 }],
    energy: { rateHz: 1, v: Array.from({ length: 100 }, (_, s) => s) },
  };
}

const live = (bpm: number, confidence = 0.8): BeatGridState => ({
  bpm,
  confidence,
  beatPhase: 0,
  barPhase: 0,
  onBeat: false,
  onDownbeat: false,
  barIndex: 0,
});

describe("map lookups", () => {
  it.each([
    [[1, 2, 3], 0.5, -1],
    [[1, 2, 3], 1, 0],
    [[1, 2, 3], 2, 1],
    [[1, 2, 3], 2.999, 1],
    [[1, 2, 3], 10, 2],
    [[], 5, -1],
    [[1, 2, 3], NaN, -1],
  ])("indexAtOrBefore(%j, %f) = %i", (times, t, i) => {
    expect(indexAtOrBefore(times, t)).toBe(i);
  });

  it("nextAfter and phaseAt", () => {
    expect(nextAfter([1, 2, 3], 0.5)).toBe(1);
    expect(nextAfter([1, 2, 3], 2)).toBe(3);
    expect(nextAfter([1, 2, 3], 3)).toBeUndefined();
    expect(phaseAt([1, 2, 4], 3)).toEqual({ index: 1, phase: 0.5 });
    expect(phaseAt([1, 2, 3], 1)).toEqual({ index: 0, phase: 0 });
    expect(phaseAt([1, 2, 3], 0.5)).toBeUndefined();
    expect(phaseAt([1, 2, 3], 3)).toBeUndefined();
    expect(phaseAt([1, 2, 3], 10)).toBeUndefined();
  });

  it("sectionAt and energyAt", () => {
    const m = map120();
    expect(sectionAt(m, 20)).toEqual({ index: 1, section: { t: 16, kind: "drop" }, nextIn: 28 });
    expect(sectionAt(m, 60)).toEqual({ index: 2, section: { t: 48 } });
    expect(sectionAt({ ...m, sections: [{ t: 5 }] }, 1)).toBeUndefined();
    expect(sectionAt({ v: 1, durationSec: 10 }, 1)).toBeUndefined();
    expect(energyAt(m, 12.4)).toBe(12);
    expect(energyAt(m, 12.5)).toBe(13);
    expect(energyAt(m, -3)).toBe(0);
    expect(energyAt(m, 500)).toBe(99);
    expect(energyAt({ v: 1, durationSec: 10 }, 1)).toBeUndefined();
  });
});

describe("validateTrackMap", () => {
  const base = () => ({
    v: 1,
    durationSec: 10,
    grid: { bpm: 120, class: "steady", beats: [0, 0.5, 1, 1.5], downbeats: [0, 1] },
    sections: [{ t: 0 }, { t: 4, kind: "drop" }],
    energy: { rateHz: 1, v: [0, 50, 100] },
  });
  type Raw = ReturnType<typeof base> & Record<string, unknown>;
  const withGrid = (g: Record<string, unknown>) => (m: Raw) => ({ ...m, grid: { ...m.grid, ...g } });

  it("accepts a whole map and a bare one", () => {
    const m = base();
    expect(validateTrackMap(m)).toEqual({ ok: true, map: m });
    expect(validateTrackMap({ v: 1, durationSec: 0.1 }).ok).toBe(true);
  });

  // Each case breaks one rule of a valid map; the reason names the first rule broken.
  it.each<[string, (m: Raw) => unknown, string]>([
    ["null", () => null, "not an object"],
    ["an array", () => [], "not an object"],
    ["a string", () => "map", "not an object"],
    ["version 2", (m) => ({ ...m, v: 2 }), "unknown map version 2"],
    ["no version", (m) => ({ ...m, v: undefined }), "unknown map version undefined"],
    ["version as text", (m) => ({ ...m, v: "1" }), "unknown map version 1"],
    ["zero duration", (m) => ({ ...m, durationSec: 0 }), "bad durationSec"],
    ["infinite duration", (m) => ({ ...m, durationSec: Infinity }), "bad durationSec"],
    ["grid null", (m) => ({ ...m, grid: null }), "grid not an object"],
    ["bpm 0", withGrid({ bpm: 0 }), "grid.bpm invalid"],
    ["bpm NaN", withGrid({ bpm: NaN }), "grid.bpm invalid"],
    ["class strict", withGrid({ class: "strict" }), "grid.class invalid"],
    ["one beat", withGrid({ beats: [0] }), "grid.beats missing/short"],
    ["beats not a list", withGrid({ beats: "0,1" }), "grid.beats missing/short"],
    ["beat null", withGrid({ beats: [0, null, 1] }), "grid.beats has non-finite entries"],
    ["equal beats", withGrid({ beats: [0, 0.5, 0.5, 1] }), "grid.beats not strictly increasing"],
    ["beat before 0", withGrid({ beats: [-0.1, 0.5], downbeats: undefined }), "grid.beats out of range"],
    ["beat past the end + 1", withGrid({ beats: [0, 11.01], downbeats: undefined }), "grid.beats out of range"],
    ["downbeats decreasing", withGrid({ downbeats: [1, 0] }), "grid.downbeats invalid"],
    ["downbeat NaN", withGrid({ downbeats: [0, NaN] }), "grid.downbeats invalid"],
    ["downbeat past the end + 1", withGrid({ downbeats: [0, 11.001] }), "grid.downbeats out of range"],
    ["downbeat 3 ms after a beat", withGrid({ downbeats: [0, 1.003] }), "grid.downbeats not a subset of beats"],
    ["downbeat before the first beat", withGrid({ beats: [1, 1.5], downbeats: [0.5] }), "grid.downbeats not a subset of beats"],
    ["sections an object", (m) => ({ ...m, sections: { t: 0 } }), "sections not an array"],
    ["section without t", (m) => ({ ...m, sections: [{ t: 0 }, { kind: "drop" }] }), "section.t invalid"],
    ["section not an object", (m) => ({ ...m, sections: [4] }), "section.t invalid"],
    ["sections repeated", (m) => ({ ...m, sections: [{ t: 4 }, { t: 4 }] }), "sections not increasing"],
    ["energy a list", (m) => ({ ...m, energy: [1, 2] }), "energy.rateHz invalid"],
    ["energy rate 0", (m) => ({ ...m, energy: { rateHz: 0, v: [] } }), "energy.rateHz invalid"],
    ["energy above 100", (m) => ({ ...m, energy: { rateHz: 1, v: [10, 100.5] } }), "energy.v invalid"],
    ["energy negative", (m) => ({ ...m, energy: { rateHz: 1, v: [-1] } }), "energy.v invalid"],
    ["energy v missing", (m) => ({ ...m, energy: { rateHz: 1 } }), "energy.v invalid"],
    // the first failure wins
    ["bad bpm and bad sections", (m) => ({ ...withGrid({ bpm: -1 })(m), sections: 3 }), "grid.bpm invalid"],
    ["bad duration and bad grid", (m) => ({ ...m, durationSec: -1, grid: 7 }), "bad durationSec"],
  ])("%s: %s", (_name, mutate, reason) => {
    expect(validateTrackMap(mutate(base()))).toEqual({ ok: false, reason });
  });

  it("a downbeat 1.5 ms either side of a beat is on it", () => {
    expect(validateTrackMap(withGrid({ downbeats: [0, 1.0015] })(base())).ok).toBe(true);
    expect(validateTrackMap(withGrid({ downbeats: [0, 0.9985] })(base())).ok).toBe(true);
  });

  it("beats may run one second past the duration", () => {
    expect(validateTrackMap(withGrid({ beats: [0, 11], downbeats: [0, 11] })(base())).ok).toBe(true);
  });
});

describe("duration matching", () => {
  it("accepts 2 s of difference and refuses 2.01 s; the follower then holds no map", () => {
    expect(mapMatchesDuration(map120("tight", 102), 100)).toBe(true);
    expect(mapMatchesDuration(map120("tight", 12.3), 10.3)).toBe(true); // 2 s, with rounding
    expect(mapMatchesDuration(map120("tight", 97.99), 100)).toBe(false);

    const f = new MapFollower();
    expect(f.setMap(map120("tight", 102), 100)).toBe(true);
    expect(f.active).toBe(true);
    expect(f.setMap(map120("tight", 102.01), 100)).toBe(false);
    expect(f.active).toBe(false);
    expect(f.setMap(map120("tight", 500))).toBe(true); // no duration to contradict
    expect(f.setMap(null)).toBe(false);
    expect(f.active).toBe(false);
  });

  it("refuses a malformed map instead of failing on it every frame", () => {
    const f = new MapFollower();
    f.setMap(map120());
    const broken = { ...map120(), grid: { bpm: 120, class: "tight", beats: "soon" } } as unknown as TrackMap;
    expect(f.setMap(broken, 100)).toBe(false);
    expect(f.active).toBe(false);
    expect(f.update(1, 1, true, 1, false, undefined).reading).toEqual({ trust: 0, driving: false });
  });
});

describe("MapFollower", () => {
  /** Frames `first`..`last`−1 at 60 fps with the player exactly on the clock and no onsets. */
  function run(f: MapFollower, first: number, last: number) {
    const out = [];
    for (let i = first; i < last; i++) {
      const t = i / 60;
      out.push({ t, ...f.update(t, t, false, 0, false, undefined) });
    }
    return out;
  }

  it("bass onsets on the beats raise trust 0.4 → 0.472 → 0.535 → 0.591 → 0.640, driving on the fourth", () => {
    const f = new MapFollower();
    f.setMap(map120());
    const hitTimes = [10.0, 10.5, 11.0, 11.5];
    const trust: number[] = [];
    const driving: boolean[] = [];
    for (const t of hitTimes) {
      const r = f.update(t, t, true, 0.5, false, undefined);
      trust.push(r.reading.trust);
      driving.push(r.reading.driving);
      if (r.reading.driving) expect(r.beat).toBeDefined();
    }
    expect(trust[0]).toBeCloseTo(0.472, 12);
    expect(trust[1]).toBeCloseTo(0.53536, 12);
    expect(trust[2]).toBeCloseTo(0.5911168, 12);
    expect(trust[3]).toBeCloseTo(0.640182784, 9);
    expect(driving).toEqual([false, false, false, true]);
  });

  it.each([
    // phase of the onset inside the beat → counts as a hit
    [0.22, true],
    [0.78, true],
    [0.23, false],
    [0.5, false],
  ])("an onset at phase %f is a hit: %s", (phase, hit) => {
    const f = new MapFollower();
    f.setMap(map120());
    const t = 20 + phase * 0.5;
    const trust = f.update(t, t, true, 0.5, false, undefined).reading.trust;
    expect(trust).toBeCloseTo(hit ? 0.472 : 0.352, 9);
  });

  it("only onsets with a bass share of 0.35 vote", () => {
    const f = new MapFollower();
    f.setMap(map120());
    expect(f.update(10, 10, true, 0.34, false, undefined).reading.trust).toBe(0.4);
    expect(f.update(10.5, 10.5, true, 0.35, false, undefined).reading.trust).toBeCloseTo(0.472, 12);
  });

  it("stops driving below 0.5 and starts again at 0.6", () => {
    const f = new MapFollower();
    f.setMap(map120());
    f.trust = 0.6;
    expect(f.update(10, 10, false, 0, false, undefined).reading.driving).toBe(true);
    // off-beat bass onsets pull trust down: 0.6 → 0.528 → 0.465
    expect(f.update(10.25, 10.25, true, 0.5, false, undefined).reading).toMatchObject({ driving: true });
    const r = f.update(10.75, 10.75, true, 0.5, false, undefined);
    expect(r.reading.trust).toBeCloseTo(0.46464, 9);
    expect(r.reading.driving).toBe(false);
    expect(r.beat).toBeUndefined();
    f.trust = 0.59;
    expect(f.update(11, 11, false, 0, false, undefined).reading.driving).toBe(false);
  });

  it.each([
    // live bpm → trust after one frame (map at 120 BPM)
    [120, 0.4 + 0.6 * 0.004],
    [60, 0.4 + 0.6 * 0.004], // half time agrees
    [240, 0.4 + 0.6 * 0.004], // double time agrees
    [130, 0.4 + 0.6 * 0.004], // within 12 %
    [137, 0.4 * 0.95], // 12.4 % off: veto
    [90, 0.4 * 0.95],
  ])("a live grid at %f BPM moves trust to %f", (bpm, trust) => {
    const f = new MapFollower();
    f.setMap(map120());
    expect(f.update(10.1, 10.1, false, 0, true, live(bpm)).reading.trust).toBeCloseTo(trust, 12);
  });

  it("a coasting, unsure or absent live grid neither vetoes nor vouches", () => {
    for (const [rero, beat] of [
      [false, live(90)],
      [true, live(90, 0.49)],
      [true, undefined],
      [true, live(0)],
      [true, live(6)], // a 10 s period is no beat
    ] as const) {
      const f = new MapFollower();
      f.setMap(map120());
      expect(f.update(10.1, 10.1, false, 0, rero, beat).reading.trust).toBe(0.4);
    }
  });

  it("caps the mapped beat's confidence by grid class", () => {
    for (const [cls, cap] of [["tight", 0.95], ["steady", 0.9], ["loose", 0.6], ["rubato", 0.3]] as const) {
      const f = new MapFollower();
      f.setMap(map120(cls));
      f.trust = 1;
      const r = f.update(10.1, 10.1, false, 0, false, undefined);
      expect(r.beat!.confidence).toBeCloseTo(cap, 12);
    }
  });

  it("reads ahead: next downbeat, next section, energy in 4 s", () => {
    const f = new MapFollower();
    f.setMap(map120());
    const r = f.update(14.5, 14.5, false, 0, false, undefined);
    expect(r.reading.nextDownbeatIn).toBeCloseTo(1.5, 12);
    expect(r.reading.nextSection).toEqual({ in: 1.5, kind: "drop" });
    expect(r.reading.energyAhead).toBe(19);
    const late = f.update(50, 50, false, 0, false, undefined).reading;
    expect(late.nextSection).toBeUndefined();
    const mid = f.update(20, 20, false, 0, false, undefined).reading;
    expect(mid.nextSection).toEqual({ in: 28, kind: "unknown" });
  });

  it("a driving map reports beat and bar from the mapped grid, crossing on the player's own position", () => {
    const f = new MapFollower();
    f.setMap(map120());
    f.trust = 0.9;
    const steps = run(f, 594, 640); // 9.9 .. 10.65 s
    expect(steps.filter((s) => s.beat?.onBeat).map((s) => s.t)).toEqual([10, 10.5]);
    expect(steps.filter((s) => s.beat?.onDownbeat).map((s) => s.t)).toEqual([10]);
    const at = steps.find((s) => s.t === 10.25)!;
    expect(at.beat).toMatchObject({ bpm: 120, beatPhase: expect.closeTo(0.5, 9), barPhase: expect.closeTo(0.125, 9), barIndex: 5 });

    // an extrapolated position ahead of the player's report does not fire the beat early
    const g = new MapFollower();
    g.setMap(map120());
    g.trust = 0.9;
    g.update(10.9, 10.9, false, 0, false, undefined, 10.9);
    const ahead = g.update(11.05, 11.05, false, 0, false, undefined, 10.95);
    expect(ahead.beat!.onBeat).toBe(false);
    expect(ahead.beat!.beatPhase).toBeCloseTo(0.1, 9);
    expect(g.update(11.07, 11.07, false, 0, false, undefined, 11.01).beat!.onBeat).toBe(true);
  });

  it("works out bar phase from the mapped bar, whatever its length", () => {
    const m = map120();
    m.grid!.downbeats = [0, 1.5, 3.5]; // a bar of three, then one of four
    const f = new MapFollower();
    f.setMap(m);
    f.trust = 1;
    expect(f.update(1, 1, false, 0, false, undefined).beat!.barPhase).toBeCloseTo(2 / 3, 12);
    expect(f.update(2.5, 2.5, false, 0, false, undefined).beat!.barPhase).toBeCloseTo(0.5, 12);
  });

  it.each([
    // next position, one frame (1/60 s) after 10.45 s → a beat crossing is reported
    ["plays on over a beat", 10.501, true],
    ["skips 0.55 s ahead", 11.001, true],
    ["seeks 1.05 s ahead", 11.501, false],
    ["seeks back", 5.001, false],
  ])("a player that %s", (_name, next, fires) => {
    const f = new MapFollower();
    f.setMap(map120());
    f.trust = 1;
    f.update(10.45, 10.45, false, 0, false, undefined);
    expect(f.update(next, 10.45 + 1 / 60, false, 0, false, undefined).beat!.onBeat).toBe(fires);
  });

  it("after a seek the next crossing fires normally", () => {
    const f = new MapFollower();
    f.setMap(map120());
    f.trust = 1;
    f.update(10.45, 10.45, false, 0, false, undefined);
    expect(f.update(30.2, 10.47, false, 0, false, undefined).beat!.onBeat).toBe(false);
    expect(f.update(30.49, 10.76, false, 0, false, undefined).beat!.onBeat).toBe(false);
    expect(f.update(30.51, 10.78, false, 0, false, undefined).beat!.onBeat).toBe(true);
  });

  it("without a map, or with a bad position, reads trust 0", () => {
    const f = new MapFollower();
    expect(f.update(10, 10, true, 1, false, undefined)).toEqual({ reading: { trust: 0, driving: false } });
    f.setMap(map120());
    expect(f.update(-1, 10, true, 1, false, undefined)).toEqual({ reading: { trust: 0, driving: false } });
    expect(f.update(NaN, 10, true, 1, false, undefined)).toEqual({ reading: { trust: 0, driving: false } });
    expect(f.trust).toBe(0.4);
  });

  it("past the last beat the map reads on without a beat", () => {
    const f = new MapFollower();
    f.setMap(map120());
    f.trust = 1;
    const r = f.update(99.9, 99.9, true, 1, false, undefined);
    expect(r.beat).toBeUndefined();
    // the follower stays in its driving state, but with no mapped beat here the reading says so
    expect(f.driving).toBe(true);
    expect(r.reading).toEqual({ trust: 1, driving: false, energyAhead: 99 });
  });
});
