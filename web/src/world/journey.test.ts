import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DirectorState } from "@tavro/engine";

vi.mock("../host", () => import("../test/hostFake"));
// Worlds that came with an engine downloaded during this start: the output cannot draw them.
const later = vi.hoisted(() => new Set<string>());
vi.mock("../ota/nextStart", () => ({ nextStartWorlds: () => later }));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { Engine } = await import("@tavro/ota-client");
const { installShowServices, resetShowServices } = await import("./services");
const { autoPool, buildJourney, goToJourney, jumpJourney, perceivedWorldId, rotationNextJourney } = await import("./journey");
type Journey = import("./journey").Journey;

const music = new Engine.SyntheticMusic();
let clock = 0;

/** Steps a journey for `sec` seconds at 60 fps; returns every state. */
function drive(j: Journey, sec: number): DirectorState[] {
  const out: DirectorState[] = [];
  for (let i = 0; i < sec * 60; i++) {
    clock += 1 / 60;
    out.push(j.run.update(music.frame(clock), 1 / 60));
  }
  return out;
}
const first = (j: Journey) => drive(j, 1 / 60)[0].world.id;
/** The order in which a rotation shows its worlds. */
function order(j: Journey, n: number): string[] {
  const seen = [first(j)];
  for (const s of drive(j, n * 50)) {
    const id = s.nextWorld?.id;
    if (id && id !== seen[seen.length - 1]) seen.push(id);
    if (seen.length >= n) break;
  }
  return seen;
}

let hidden = new Set<string>();
const lists = new Map<number, { id: number; name: string; hold_sec: number; items: string[] }>();
const quarantine = (ids: string[]) => kvSet("perf.quarantine.v1", { ids });
const opts = (o: Partial<Parameters<typeof buildJourney>[0]> = {}) => ({ pinnedId: null, setlistId: null, currentWorldId: null, ...o });

beforeEach(() => {
  fake.reset();
  later.clear();
  hidden = new Set();
  lists.clear();
  lists.set(1, { id: 1, name: "Set", hold_sec: 30, items: ["abyss", "verdant", "gem-cave"] });
  quarantine([]);
  installShowServices({ hiddenIds: () => hidden, getSetlist: (id) => (id === null ? null : (lists.get(id) ?? null)) });
});
afterEach(() => resetShowServices());

describe("buildJourney", () => {
  it.each([
    ["a known pin is a rotation of one, even of a development world", { pinnedId: "calibration-grid", setlistId: 1 }, "rotation", "calibration-grid"],
    ["a pin the catalogue does not know falls through to the setlist", { pinnedId: "nope", setlistId: 1 }, "rotation", "abyss"],
    ["a setlist starts on its first entry", { setlistId: 1 }, "rotation", "abyss"],
    ["an unknown setlist builds the auto journey", { setlistId: 99 }, "auto", null],
  ] as const)("%s", (_n, o, kind, id) => {
    const j = buildJourney(opts(o));
    expect(j.kind).toBe(kind);
    if (id) expect(first(j)).toBe(id);
  });

  it("a pinned world stays put and ignores quarantine and hidden flags", () => {
    quarantine(["abyss"]);
    hidden.add("abyss");
    const j = buildJourney(opts({ pinnedId: "abyss" }));
    expect(new Set(drive(j, 200).map((s) => s.nextWorld?.id ?? s.world.id))).toEqual(new Set(["abyss"]));
  });

  it("a setlist drops quarantined and unknown entries but keeps hidden ones", () => {
    lists.set(2, { id: 2, name: "Mixed", hold_sec: 30, items: ["nope", "abyss", "verdant", "gem-cave"] });
    quarantine(["verdant"]);
    hidden.add("gem-cave");
    expect(order(buildJourney(opts({ setlistId: 2 })), 3)).toEqual(["abyss", "gem-cave", "abyss"]);
  });

  it("a setlist whose entries are all quarantined or unknown builds the auto journey", () => {
    lists.set(3, { id: 3, name: "Gone", hold_sec: 30, items: ["nope", "abyss"] });
    quarantine(["abyss"]);
    expect(buildJourney(opts({ setlistId: 3 })).kind).toBe("auto");
  });

  it("the boot journey opens on a fresh pick; a rebuild keeps the world on screen", () => {
    const boot = buildJourney(opts());
    expect(first(boot)).not.toBe(autoPool()[0].id);
    for (const id of ["abyss", "verdant", "neon-pulse"]) {
      const rebuilt = buildJourney(opts({ currentWorldId: id }));
      const states = drive(rebuilt, 20);
      // Held for the settled 22 s hold: no cross-fade, no other world.
      expect(states.every((s) => s.world.id === id && s.nextWorld === null)).toBe(true);
    }
  });

  it("a start world that left the pool is replaced by another world", () => {
    quarantine(["abyss"]);
    expect(first(buildJourney(opts({ currentWorldId: "abyss" })))).not.toBe("abyss");
    hidden.add("verdant");
    expect(first(buildJourney(opts({ currentWorldId: "verdant" })))).not.toBe("verdant");
  });

  it("the auto pool leaves out development, quarantined and hidden worlds", () => {
    quarantine(["abyss"]);
    hidden.add("verdant");
    const ids = autoPool().map((w) => w.id);
    for (const gone of ["abyss", "verdant", "tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"]) expect(ids).not.toContain(gone);
    expect(ids).toContain("gem-cave");
  });

  it("with every world hidden the show runs on the performer's worlds without benched or development ones", () => {
    for (const w of Engine.WORLDS) hidden.add(w.id);
    quarantine(["abyss"]);
    const ids = new Set(drive(buildJourney(opts()), 300).flatMap((s) => [s.world.id, s.nextWorld?.id ?? s.world.id]));
    expect(ids.size).toBeGreaterThan(1);
    for (const gone of ["abyss", "tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"]) expect(ids).not.toContain(gone);
  });
});

describe("the performer's moves", () => {
  it.each([
    ["Next cuts to the entry after the world on screen", 1, null, "verdant", ["gem-cave", "abyss", "verdant"]],
    ["Next from the last entry wraps to the first", 1, null, "gem-cave", ["abyss", "verdant", "gem-cave"]],
    ["Next while the world on screen is not in the setlist cuts to its second entry", 1, null, "neon-pulse", ["verdant", "gem-cave", "abyss"]],
  ] as const)("%s", (_n, setlistId, pinned, current, expected) => {
    const j = rotationNextJourney(setlistId, pinned, current);
    expect(j && order(j, 3)).toEqual(expected);
  });

  it.each([
    ["a world is pinned", 1, "abyss"],
    ["no setlist runs", null, null],
    ["the setlist was deleted", 42, null],
  ] as const)("Next in a setlist does nothing when %s", (_n, setlistId, pinned) => {
    expect(rotationNextJourney(setlistId, pinned, "abyss")).toBeNull();
  });

  it("Next in a setlist of one usable entry does nothing; quarantined entries are skipped", () => {
    quarantine(["verdant", "gem-cave"]);
    expect(rotationNextJourney(1, null, "abyss")).toBeNull();
    quarantine(["verdant"]);
    expect(order(rotationNextJourney(1, null, "abyss")!, 2)).toEqual(["gem-cave", "abyss"]);
  });

  it("a jump goes to the world and then on through the pool in order", () => {
    const pool = autoPool().map((w) => w.id);
    const k = pool.indexOf("abyss");
    expect(order(jumpJourney("abyss")!, 3)).toEqual(pool.slice(k, k + 3));
  });

  it("Back to a world hidden since it played still shows it, then the pool from its start", () => {
    hidden.add("abyss");
    const pool = autoPool().map((w) => w.id);
    expect(order(jumpJourney("abyss")!, 3)).toEqual(["abyss", pool[0], pool[1]]);
    expect(jumpJourney("no-such-world")).toBeNull();
  });

  it("a jump inside the running setlist keeps quarantined entries and the setlist's order", () => {
    quarantine(["verdant"]);
    expect(order(goToJourney(1, "verdant")!, 3)).toEqual(["verdant", "gem-cave", "abyss"]);
    expect(goToJourney(1, "neon-pulse")).toBeNull();
    expect(goToJourney(null, "verdant")).toBeNull();
  });

  it.each([
    [null, null, null],
    ["abyss", null, "abyss"],
    ["abyss", 0.34, "abyss"],
    ["abyss", 0.35, "verdant"],
    ["abyss", 0.9, "verdant"],
  ] as const)("the perceived world of %s with the incoming world at blend %s is %s", (cur, blend, expected) => {
    const world = cur ? Engine.WORLDS.find((w) => w.id === cur)! : null;
    expect(perceivedWorldId(world, blend === null ? null : { id: "verdant", blend })).toBe(expected);
  });
});

describe("worlds that play only from the next start", () => {
  const shown = (states: DirectorState[]) => new Set(states.flatMap((s) => [s.world.id, s.nextWorld?.id, s.prewarmWorld?.id]));

  it("no journey, pin, jump, setlist or setlist move ever puts one on", () => {
    later.add("abyss").add("verdant");
    const everyMove: [string, Journey | null][] = [
      ["the auto journey", buildJourney(opts())],
      ["a rebuild from one of them", buildJourney(opts({ currentWorldId: "abyss" }))],
      ["a pin of one", buildJourney(opts({ pinnedId: "abyss" }))],
      ["a setlist holding two of them", buildJourney(opts({ setlistId: 1 }))],
      ["Next in that setlist", rotationNextJourney(1, null, "gem-cave")],
      ["a jump to one in that setlist", goToJourney(1, "verdant")],
      ["a jump to one", jumpJourney("abyss")],
    ];
    for (const [move, j] of everyMove) {
      if (!j) continue;
      const ids = shown(drive(j, 240));
      expect([move, ids.has("abyss") || ids.has("verdant")]).toEqual([move, false]);
    }
    expect(jumpJourney("abyss")).toBeNull();
    expect(autoPool().map((w) => w.id)).not.toContain("abyss");
    // The setlist runs on its one world left rather than giving way.
    expect(buildJourney(opts({ setlistId: 1 })).kind).toBe("rotation");
    expect(shown(drive(buildJourney(opts({ setlistId: 1 })), 120))).toEqual(new Set(["gem-cave", undefined]));
  });
});
