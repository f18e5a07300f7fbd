import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { addQuarantine, clearQuarantine, loadQuarantine, WatchdogMeter } = await import("./watchdog");

type Step = { world?: string; sec: number; fps?: number; q?: number; floor?: number; eligible?: boolean };

/** Three light worlds holding 60 fps, so the meter knows what this machine reaches for other worlds. */
const LIGHT_MACHINE: Step[] = ["l1", "l2", "l3"].map((world) => ({ world, sec: 2, fps: 60, q: 1 }));

/**
 * Feeds the steps at 8 samples a second (an exact binary step), after `before`; returns the
 * seconds (from the start of `steps`) of every trip.
 */
function run(steps: Step[], before: Step[] = LIGHT_MACHINE, m = new WatchdogMeter()): { at: number; id: string }[] {
  const trips: { at: number; id: string }[] = [];
  let t = 0;
  for (const s of [...before, ...steps]) {
    for (let i = 0; i < Math.round(s.sec * 8); i++) {
      t += 0.125;
      const id = m.feed({
        worldId: s.world ?? "a",
        dt: 0.125,
        fps: s.fps ?? 30,
        targetFps: 60,
        q: s.q ?? 0.6,
        floor: s.floor ?? 0.6,
        eligible: s.eligible ?? true,
      });
      if (id) trips.push({ at: t, id });
    }
  }
  const start = before.reduce((sum, s) => sum + Math.round(s.sec * 8) * 0.125, 0);
  return trips.map((x) => ({ at: x.at - start, id: x.id }));
}

describe("WatchdogMeter", () => {
  it.each<[string, Step[], { at: number; id: string }[]]>([
    ["10 s stressed at the floor trips once", [{ sec: 10.5 }], [{ at: 10, id: "a" }]],
    ["9.875 s, then one good step, then 9.875 s never trips", [{ sec: 9.875 }, { sec: 0.125, fps: 60 }, { sec: 9.875 }], []],
    ["a step above the floor + 0.02 resets", [{ sec: 9.875 }, { sec: 0.125, q: 0.63 }, { sec: 9.875 }], []],
    ["q at the floor + 0.02 still counts", [{ sec: 10, q: 0.62 }], [{ at: 10, id: "a" }]],
    ["48 fps is not below 0.8 × 60", [{ sec: 20, fps: 48 }], []],
    ["fps 0 (nothing measured yet) is no stress", [{ sec: 20, fps: 0 }], []],
    ["not eligible (hidden, or floor = ceiling) never trips", [{ sec: 20, eligible: false }], []],
    ["ineligible steps reset the count", [{ sec: 9.875 }, { sec: 0.125, eligible: false }, { sec: 9.875 }], []],
    ["a world change starts the new world at zero", [{ sec: 9, world: "a" }, { sec: 9, world: "b" }, { sec: 1.5, world: "b" }], [{ at: 19, id: "b" }]],
    ["a world that keeps failing trips again every further 10 s", [{ sec: 30.5 }], [{ at: 10, id: "a" }, { at: 20, id: "a" }, { at: 30, id: "a" }]],
    ["37 fps is not well below the machine's 60 for the others", [{ sec: 20, fps: 37 }], []],
  ])("%s", (_name, steps, trips) => {
    expect(run(steps)).toEqual(trips);
  });
});

describe("WatchdogMeter on a machine that is slow for every world", () => {
  /** 20 minutes of a show cutting between ten worlds every 30 s, each at `fps(world)` at the floor. */
  const show = (fps: (world: number) => number): Step[] =>
    Array.from({ length: 40 }, (_, i) => ({ world: `w${i % 10}`, sec: 30, fps: fps(i % 10) }));

  it("benches nothing when every world runs at 12 fps", () => {
    expect(run(show(() => 12), [])).toEqual([]);
  });

  it("benches nothing when the worlds spread between 7 and 12 fps", () => {
    expect(run(show((w) => 7 + (w % 6)), [])).toEqual([]);
  });

  it("still benches the one world at 3 fps among worlds at 12, 10 s after it comes on", () => {
    const steps = [...show(() => 12).slice(0, 4), { world: "heavy", sec: 12, fps: 3 }];
    expect(run(steps, [])).toEqual([{ at: 4 * 30 + 10, id: "heavy" }]);
  });

  it("judges nothing before it has seen another world: the first world may only show a slow machine", () => {
    expect(run([{ sec: 30, fps: 3 }], [])).toEqual([]);
  });
});

describe("WatchdogMeter.failed", () => {
  it("names a failed world once, and again after the performer cleared the list", () => {
    const m = new WatchdogMeter();
    expect([m.failed("reef"), m.failed("reef"), m.failed("abyss")]).toEqual(["reef", null, "abyss"]);
    m.forgetFailed();
    expect([m.failed("reef"), m.failed("reef")]).toEqual(["reef", null]);
  });
});

describe("the quarantine list", () => {
  beforeEach(() => {
    kvSet("perf.quarantine.v1", null);
    fake.reset();
  });

  it.each([
    ["missing", null, []],
    ["not an object", "abyss", []],
    ["ids not a list", { ids: "abyss" }, []],
    ["entries that are not strings dropped", { ids: ["abyss", 3, null, "verdant"] }, ["abyss", "verdant"]],
  ])("loads %s", (_n, stored, ids) => {
    kvSet("perf.quarantine.v1", stored);
    expect(loadQuarantine()).toEqual(ids);
  });

  it("adds in order without duplicates, writes at once, and clears", () => {
    addQuarantine("abyss");
    addQuarantine("no-such-world");
    expect(addQuarantine("abyss")).toEqual(["abyss", "no-such-world"]);
    const writes = fake.callsOf("store_set_setting");
    expect(writes).toHaveLength(3);
    expect(JSON.parse(writes[2].args.value as string)).toEqual({ ids: ["abyss", "no-such-world"] });
    clearQuarantine();
    expect(loadQuarantine()).toEqual([]);
    expect(JSON.parse(fake.callsOf("store_set_setting")[3].args.value as string)).toEqual({ ids: [] });
    // The output window is told, so it names a failed world again when it fails again.
    expect(fake.callsOf("plugin:event|emit_to").map((c) => [c.args.target, c.args.event])).toEqual([["output", "quarantine-cleared"]]);
  });
});
