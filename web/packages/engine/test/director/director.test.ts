import { describe, expect, it } from "vitest";
import { classifyArchetype, Director, richnessOf, SyntheticMusic, WORLDS, type DirectorOptions } from "@tavro/engine";
import { cuts, drive, FPS, frameAt, gridAt, seeded, worldOfEnergy, type FrameSpec, type Step } from "./frames";

const P0 = worldOfEnergy("p0", 0.4);
const A = worldOfEnergy("a", 0.4);
const B = worldOfEnergy("b", 0.35);
const C = worldOfEnergy("c", 0.33);
const D = worldOfEnergy("d", 0.3);
const POOL = [P0, D, C, A, B];

/** Quiet archetype switching unless a test is about it. */
const base = (over: DirectorOptions = {}): DirectorOptions => ({ pool: POOL, rng: () => 0.5, switchMargin: 1, ...over });
const constant = (r: number) => () => r;
const grid = (bpm: number, confidence = 0.9) => (t: number): FrameSpec => ({ beat: gridAt(t, t - 1 / FPS, bpm, confidence) });
const firstCut = (steps: Step[]) => cuts(steps)[0];

/** Frames from a cut's start until its cross-fade has finished, in seconds. */
function fadeSeconds(steps: Step[], cut: Step): number {
  const k = steps.indexOf(cut);
  const end = steps.findIndex((s, j) => j > k && s.state.nextWorld === null);
  return (steps[end].i - cut.i) / FPS;
}

describe("classifyArchetype and richnessOf", () => {
  const centroids = {
    mainstream: [0.72, 0.72, 0.25, 0.55, 0.5, 0.5, 0.72],
    acoustic: [0.4, 0.35, 0.8, 0.35, 0.75, 0.7, 0.45],
    bassGroove: [0.4, 0.55, 0.4, 0.85, 0.45, 0.45, 0.6],
    mellow: [0.3, 0.2, 0.45, 0.4, 0.5, 0.65, 0.25],
    extreme: [0.5, 0.5, 0.98, 0.5, 0.6, 0.5, 0.5],
  } as const;

  it.each(Object.entries(centroids))("music at the %s centroid is %s-dominant, membership summing to 1", (name, c) => {
    const [brightness, onsetDensity, dynamics, bass, panSpread, tonality, energy] = c;
    const { membership, dominant } = classifyArchetype(frameAt(0, { cal: { brightness, onsetDensity, dynamics, bass, panSpread, tonality, energy } }).cal);
    expect(dominant).toBe(name);
    expect(Object.values(membership).reduce((a, b) => a + b, 0)).toBeCloseTo(1, 12);
    expect(Object.keys(membership)).toEqual(["mainstream", "acoustic", "bassGroove", "mellow", "extreme"]);
  });

  it("answers all zeros and the first archetype for broken features", () => {
    const { membership, dominant } = classifyArchetype(frameAt(0, { cal: { energy: NaN } }).cal);
    expect(Object.values(membership)).toEqual([0, 0, 0, 0, 0]);
    expect(dominant).toBe("mainstream");
  });

  it("richness weighs voices, dynamics and width and clamps", () => {
    expect(richnessOf({ voices: 1, dynamics: 0, width: 0 })).toBeCloseTo(0.45, 12);
    expect(richnessOf({ voices: 0.5, dynamics: 0.5, width: 0.5 })).toBeCloseTo(0.5, 12);
    expect(richnessOf({ voices: 2, dynamics: 2, width: 2 })).toBe(1);
  });
});

describe("picking a world", () => {
  // Opening pick: intensity 0, target energy 0.4. Scores: a 0, b −0.1, c −0.14 (ties), d −0.2, p0 −5 (provisional current).
  it.each([
    [0, "a"],
    [0.5, "b"],
    [0.999, "c"],
  ])("with a constant random source of %f the tie pick is %s", (r, id) => {
    const d = new Director(base({ rng: constant(r) }));
    expect(d.update(frameAt(0), 1 / FPS).world.id).toBe(id);
  });

  it("keeps pool order among equal scores", () => {
    const a1 = worldOfEnergy("a1", 0.4);
    const a2 = worldOfEnergy("a2", 0.4);
    const pick = (r: number) => new Director(base({ pool: [P0, a1, a2], rng: constant(r) })).update(frameAt(0)).world.id;
    expect([pick(0), pick(0.999)]).toEqual(["a1", "a2"]);
  });

  it("avoids the worlds it chose recently (the last two of a pool of four)", () => {
    // Equal energies: without the recent list the picks would swing between the first two free worlds.
    const [w0, w1, w2, w3] = ["w0", "w1", "w2", "w3"].map((id) => worldOfEnergy(id, 0.5));
    const steps = drive(new Director(base({ pool: [w0, w1, w2, w3], rng: constant(0) })), 0, 200 * FPS);
    const picks = [steps[0].state.world.id, ...cuts(steps).map((s) => s.state.nextWorld!.id)];
    expect(picks.slice(0, 5)).toEqual(["w1", "w0", "w2", "w1", "w0"]);
  });

  it("never opens on the pool's first world when the pool has more than one", () => {
    const pools = [POOL, [A, B], [P0, D], WORLDS];
    for (const pool of pools) {
      for (let seed = 1; seed <= 25; seed++) {
        const s = new Director({ pool, rng: seeded(seed) }).update(frameAt(0));
        expect(s.world.id).not.toBe(pool[0].id);
      }
    }
    expect(new Director({ pool: [A] }).update(frameAt(0)).world).toBe(A);
  });

  it("with keepOpening opens on the pool's first world and holds it before moving on", () => {
    const steps = drive(new Director(base({ keepOpening: true, firstHoldSec: 22, rng: seeded(4) })), 0, 60 * FPS);
    expect(steps[0].state.world).toBe(P0);
    const cut = firstCut(steps);
    expect(cut.i / FPS).toBeGreaterThanOrEqual(22);
    expect(cut.state.nextWorld!.id).not.toBe("p0");
  });

  it("opens without a cross-fade and uses the catalogue for an empty pool", () => {
    const s = new Director({ pool: [], rng: seeded(3) }).update(frameAt(0));
    expect(WORLDS).toContain(s.world);
    expect([s.nextWorld, s.blend, s.cutPending]).toEqual([null, 0, false]);
  });

  it("is deterministic under a seeded random source", () => {
    const run = (seed: number) => {
      const music = new SyntheticMusic();
      const d = new Director({ rng: seeded(seed), minHoldSec: 22, maxHoldSec: 70, transitionSec: 3, firstHoldSec: 10 });
      const seen: string[] = [];
      let badBlend = 0;
      for (let i = 0; i < 10 * 60 * FPS; i++) {
        const s = d.update(music.frame(i / FPS), 1 / FPS);
        if (!(s.blend >= 0 && s.blend < 1)) badBlend++;
        if (s.nextWorld && s.blend === 0) seen.push(`${i}:${s.nextWorld.id}`);
      }
      expect(badBlend).toBe(0);
      return seen;
    };
    const first = run(7);
    expect(first.length).toBeGreaterThan(5);
    expect(run(7)).toEqual(first);
    expect(run(8)).not.toEqual(first);
  }, 60_000);
});

describe("holding and cutting", () => {
  // The opening hold: deadline 1.5 × the 10 s first hold = 15 s, counted from the opening frame.
  it.each<[string, DirectorOptions, (t: number) => FrameSpec]>([
    ["no grid", {}, () => ({})],
    ["bpm 0", {}, grid(0)],
    ["confidence below 0.35", {}, grid(120, 0.3)],
    ["tempo outside 50..220", {}, grid(240)],
    ["quantize off", { quantize: "off" }, grid(120)],
  ])("an overstayed world cuts on the frame it overstays without a usable grid (%s)", (_, opts, spec) => {
    const steps = drive(new Director(base(opts)), 0, 1200, spec);
    const cut = firstCut(steps);
    expect(cut.i).toBe(901);
    expect(cut.state.cutPending).toBe(false);
    // Named for pre-building once 5 s have passed, and that is the world the cut goes to.
    const warm = steps.find((s) => s.state.prewarmWorld !== null)!;
    expect(warm.i).toBe(301);
    expect(cut.state.nextWorld).toBe(warm.state.prewarmWorld);
    expect(cut.state.prewarmWorld).toBeNull();
  });

  it.each<[string, DirectorOptions, number, number | null]>([
    // 120 BPM: a bar is 2 s, bar n starts at 2n s.
    ["on the downbeat that begins a phrase (8 bars)", {}, 960, null],
    ["on a phrase of 3 bars (bar 9)", { phraseBars: 3 }, 1080, null],
    ["phrases off, bar level: armed at once, lands on the next downbeat", { phraseBars: 0 }, 960, 901],
    ["phrases off, beat level: lands on the next beat", { phraseBars: 0, quantize: "beat" }, 930, 901],
  ])("with a usable grid it cuts %s", (_, opts, cutFrame, armFrame) => {
    const steps = drive(new Director(base(opts)), 0, 1300, grid(120));
    const cut = firstCut(steps);
    expect(cut.i).toBe(cutFrame);
    const armed = steps.filter((s) => s.state.cutPending);
    if (armFrame === null) expect(armed).toEqual([]);
    else {
      expect(armed[0].i).toBe(armFrame);
      expect(armed[armed.length - 1].i).toBe(cutFrame - 1);
    }
  });

  it("once the deadline lies a full phrase behind, arms on any frame and lands on the next downbeat within 5.1 s", () => {
    // The build holds the world past the phrase boundaries at 16 s and 32 s; it ends at 41 s, mid-bar.
    const steps = drive(new Director(base()), 0, 2700, (t) => ({ ...grid(120)(t), buildArc: t <= 41 ? 0.45 : 0 }));
    const cut = firstCut(steps);
    const armedAt = steps.find((s) => s.state.cutPending)!;
    expect(armedAt.i).toBe(2461);
    expect(cut.t).toBe(42);
    expect(cut.t - armedAt.t).toBeLessThanOrEqual(5.1);
  });

  it.each<[string, number, number]>([
    ["120 BPM: one bar + 0.3 s", 120, 2.3],
    ["50 BPM: one bar + 0.3 s, the longest wait there is", 50, 5.1],
  ])("an armed cut whose line never comes fires at its cap (%s)", (_, bpm, cap) => {
    const stuck = (): FrameSpec => ({ beat: { bpm, confidence: 0.9, beatPhase: 0.5, barPhase: 0.5, onBeat: false, onDownbeat: false, barIndex: 3 } });
    const steps = drive(new Director(base({ phraseBars: 0 })), 0, 1400, stuck);
    const armedAt = steps.find((s) => s.state.cutPending)!;
    const cut = firstCut(steps);
    expect(armedAt.i).toBe(901);
    expect(cut.t - armedAt.t).toBeGreaterThanOrEqual(cap - 1e-9);
    expect(cut.t - armedAt.t).toBeLessThan(cap + 1 / FPS);
  });

  it.each<[string, number, number]>([
    ["the grid falls below 0.2 confidence", 920 / FPS, 0.1],
    ["the clock goes back before the arming time", 10.3, 0.9],
  ])("an armed cut fires at once when %s", (_, t, confidence) => {
    // Armed at frame 901 for the downbeat at 16 s.
    const d = new Director(base({ phraseBars: 0 }));
    expect(drive(d, 0, 920, grid(120)).at(-1)!.state.cutPending).toBe(true);
    const s = d.update(frameAt(t, grid(120, confidence)(t)), 1 / FPS);
    expect(s.nextWorld).not.toBeNull();
    expect(s.cutPending).toBe(false);
  });

  it.each<[string, DirectorOptions, (t: number) => FrameSpec, (i: number) => boolean]>([
    ["build hold keeps the world until the longest hold", {}, () => ({ buildArc: 0.45 }), (i) => i === 4500],
    ["without build hold the world overstays as usual", { buildHold: false }, () => ({ buildArc: 0.45 }), (i) => i === 901],
    ["a build arc of 0.3 does not hold", {}, () => ({ buildArc: 0.3 }), (i) => i === 901],
    [
      "a section change still cuts while building",
      {},
      (t) => ({ buildArc: 0.45, cal: { energy: t >= 24 ? 0.95 : 0.5 } }),
      (i) => i > 1440 && i < 1560,
    ],
    [
      "an archetype shift still cuts while building",
      { switchMargin: 0.12, pool: [worldOfEnergy("m0", 0.4), worldOfEnergy("m1", 0.4), worldOfEnergy("x", 0.95, "mainstream")] },
      () => ({ buildArc: 0.45, cal: { brightness: 0.72, onsetDensity: 0.72, dynamics: 0.25, bass: 0.55, energy: 0.5 } }),
      (i) => i === 601,
    ],
  ])("%s", (_, opts, spec, ok) => {
    const steps = drive(new Director(base(opts)), 0, 4600, spec);
    const cut = firstCut(steps);
    expect(cut).toBeDefined();
    expect(ok(cut.i)).toBe(true);
  });

  it("phrase lock keeps an archetype shift from cutting outside a section change", () => {
    const pool = [worldOfEnergy("m0", 0.4), worldOfEnergy("m1", 0.4), worldOfEnergy("x", 0.95, "mainstream")];
    const spec = () => ({ cal: { brightness: 0.72, onsetDensity: 0.72, dynamics: 0.25, bass: 0.55, energy: 0.5 } });
    const free = firstCut(drive(new Director(base({ switchMargin: 0.12, pool })), 0, 1000, spec));
    const locked = firstCut(drive(new Director(base({ switchMargin: 0.12, pool, phraseLock: true })), 0, 1000, spec));
    expect(free.state.world.id).toBe("m1");
    expect(free.i).toBe(601);
    expect(locked.i).toBe(901);
  });

  it.each<[number, number]>([
    [0, 0.5],
    [1, 0.5],
    [0, 0],
    [1, 0.999],
  ])("holds adaptively: build arc %f, random %f", (buildArc, r) => {
    const d = new Director(base({ rng: constant(r), buildHold: false }));
    const steps = drive(d, 0, 100 * FPS, () => ({ buildArc }));
    const [one, two] = cuts(steps);
    expect(one.i).toBe(901);
    const activity = Math.min(1, one.state.density * 0.7 + one.state.intensity * 0.3);
    const span = 75 + (Math.max(33, 75 * 0.45) - 75) * activity;
    const hold = Math.min(75, span * (0.85 + 0.3 * r));
    expect(two.t - one.t).toBeGreaterThan(hold);
    expect(two.t - one.t).toBeLessThanOrEqual(hold + 1 / FPS + 1e-9);
  });

  it("a pool of one cross-fades that world into itself", () => {
    const cut = firstCut(drive(new Director({ pool: [A] }), 0, 1000));
    expect(cut.state.world).toBe(A);
    expect(cut.state.nextWorld).toBe(A);
  });
});

describe("cross-fade lengths (3 s base)", () => {
  const mapped = (kind: string, bpm = 120) => (t: number): FrameSpec => {
    const beat = gridAt(t, t - 1 / FPS, bpm);
    if (t < 12) return { beat };
    const downbeatIn = ((1 - beat.barPhase) * 240) / bpm;
    return { beat, map: { trust: 1, driving: true, nextSection: { in: downbeatIn, kind } } };
  };
  // The tracker's first change waits its 20 s refractory, so its sections change at 24 s.
  const tracked = (energy: number, buildArc: number) => (t: number): FrameSpec => ({
    beat: gridAt(t, t - 1 / FPS, 120),
    buildArc: t < 24 ? buildArc : 0,
    cal: { energy: t < 24 ? 0.5 : energy },
  });

  it.each<[string, (t: number) => FrameSpec, number, number]>([
    ["mapped drop at 120 BPM: half a bar", mapped("drop"), 1, 14],
    ["mapped breakdown at 120 BPM: two bars", mapped("breakdown"), 4, 14],
    ["mapped shift: the base", mapped("shift"), 3, 14],
    ["mapped unknown kind counts as a shift", mapped("unknown"), 3, 14],
    ["tracked drop at 120 BPM (a build that lets go)", tracked(0.8, 0.9), 1, 26],
    ["tracked breakdown at 120 BPM (energy falls away)", tracked(0.1, 0), 4, 26],
  ])("%s: its fade and its downbeat", (name, spec, fade, at) => {
    // A first hold of 20 s keeps the hold timer (1.5 × the first hold) from cutting before the tracked change.
    const steps = drive(new Director(base(name.startsWith("tracked") ? { firstHoldSec: 20 } : {})), 0, 2000, spec);
    const cut = firstCut(steps);
    expect(cut.t).toBe(at);
    expect(Math.abs(fadeSeconds(steps, cut) - fade)).toBeLessThanOrEqual(1 / FPS + 1e-9);
  });

  it.each<[string, number, number]>([
    ["drop", 100, 1.2],
    ["drop", 200, 0.6],
    ["breakdown", 150, 3.2],
    ["breakdown", 60, 6],
    ["breakdown", 200, 3],
  ])("a mapped %s at %f BPM fades in %f s", (kind, bpm, fade) => {
    const steps = drive(new Director(base()), 0, 1800, mapped(kind, bpm));
    const cut = firstCut(steps);
    expect(gridAt(cut.t, cut.t - 1 / FPS, bpm).onDownbeat).toBe(true);
    expect(Math.abs(fadeSeconds(steps, cut) - fade)).toBeLessThanOrEqual(1 / FPS + 1e-9);
  });

  it("without a tempo a drop fades in 1 s and a breakdown in 1.8 × the base", () => {
    const held = { firstHoldSec: 20 };
    const drop = drive(new Director(base(held)), 0, 2000, (t) => ({ buildArc: t < 24 ? 0.9 : 0, cal: { energy: t < 24 ? 0.5 : 0.8 } }));
    const brk = drive(new Director(base({ ...held, transitionSec: 2 })), 0, 2000, (t) => ({ cal: { energy: t < 24 ? 0.5 : 0.1 } }));
    expect(Math.abs(fadeSeconds(drop, firstCut(drop)) - 1)).toBeLessThanOrEqual(1 / FPS + 1e-9);
    expect(Math.abs(fadeSeconds(brk, firstCut(brk)) - 3.6)).toBeLessThanOrEqual(1 / FPS + 1e-9);
  });
});

describe("manual requests", () => {
  it.each<[string, number[], number[]]>([
    ["without a grid a request cuts at once", [60], [60]],
    ["a request during a cross-fade is dropped", [60, 120], [60]],
    ["a request after the cross-fade cuts again", [60, 300], [60, 300]],
  ])("%s", (_, at, expected) => {
    const d = new Director(base());
    const steps = drive(d, 0, 600, () => ({}), (_t, i) => at.includes(i) && d.requestTransition());
    expect(cuts(steps).map((s) => s.i)).toEqual(expected);
  });

  it("with a grid a request lands on the next beat", () => {
    const d = new Director(base());
    const steps = drive(d, 0, 400, grid(120), (_t, i) => i === 306 && d.requestTransition());
    expect(cuts(steps).map((s) => s.i)).toEqual([330]);
  });

  it("a request during an armed bar-level cut brings it forward to the next beat", () => {
    const d = new Director(base({ phraseBars: 0 }));
    const steps = drive(d, 0, 1000, grid(120), (_t, i) => i === 906 && d.requestTransition());
    expect(steps.find((s) => s.state.cutPending)!.i).toBe(901);
    expect(cuts(steps).map((s) => s.i)).toEqual([930]);
  });
});
