import { beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";

vi.mock("../host", async () => (await import("../test/routedHost")).routedHost({}));

const IDS = ["next", "prev", "pin", "runPlaylist", "blackout", "msg1", "msg2", "msg3"];

beforeEach(() => vi.resetModules());

async function load(settings: Record<string, unknown>) {
  const host = makeFakeHost();
  ref.host = host;
  for (const [k, v] of Object.entries(settings)) host.settings.set(k, JSON.stringify(v));
  const kv = await import("../settingsKv");
  await kv.hydrateSettingsKv(["midi.v3", "midi.v2"]);
  const mm = await import("./midiMap");
  const map = mm.loadMidiMap(IDS);
  const writes = host.sent("store_set_setting").map((a) => [a.key, JSON.parse(a.value as string)]);
  return { map, writes, mm };
}

describe("loading the MIDI bindings", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, unknown[]]>([
    ["nothing stored", {}, {}, []],
    ["the current setting", { "midi.v3": { next: 1, msg3: 9 } }, { next: 1, msg3: 9 }, []],
    [
      "only the older setting",
      { "midi.v2": { "next world": 36, "tune toggle": 40, other: 1 } },
      { next: 36 },
      [["midi.v3", { next: 36, tune: 40 }]],
    ],
    ["every older label", { "midi.v2": { "previous world": 2, "pin / release": 3, "run / stop playlist": 4, blackout: 5, "message 1": 6, "message 2": 7, "message 3": 8 } },
      { prev: 2, pin: 3, runPlaylist: 4, blackout: 5, msg1: 6, msg2: 7, msg3: 8 },
      [["midi.v3", { prev: 2, pin: 3, runPlaylist: 4, blackout: 5, msg1: 6, msg2: 7, msg3: 8 }]]],
    ["both: the older is never read", { "midi.v3": {}, "midi.v2": { "next world": 36 } }, {}, []],
    ["an older setting that is no object", { "midi.v2": [36] }, {}, []],
    ["a current setting that is no object", { "midi.v3": "next" }, {}, []],
    ["an id of no current action", { "midi.v3": { tune: 40, pin: 7 } }, { pin: 7 }, []],
    // The stored value is kept as it is; it matches no note.
    ["values that are no notes", { "midi.v3": { next: "36", prev: null, pin: { n: 1 }, blackout: 2.5 } }, { next: "36", pin: { n: 1 }, blackout: 2.5 }, []],
    ["an older value that is no note", { "midi.v2": { "next world": "36" } }, { next: "36" }, [["midi.v3", { next: "36" }]]],
  ])("%s", async (_name, settings, bound, writes) => {
    const got = await load(settings);
    const expected = Object.fromEntries(IDS.map((id) => [id, bound[id] ?? null]));
    expect(got.map).toEqual(expected);
    expect(Object.keys(got.map)).toEqual(IDS);
    expect(got.writes).toEqual(writes);
  });

  it("binds and matches notes in map order, leaving other bindings alone", async () => {
    const { mm, map } = await load({ "midi.v3": { blackout: 36 } });
    const next = mm.bindNote(map, "next", 36);
    expect(mm.actionsForNote(next, 36)).toEqual(["next", "blackout"]);
    expect(mm.actionsForNote(next, 37)).toEqual([]);
    expect(map.next).toBeNull();
    expect(mm.actionsForNote({ next: "36", prev: 36 }, 36)).toEqual(["prev"]);
  });
});
