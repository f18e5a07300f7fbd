// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The host's answers: an in-memory store that answers like the host's store commands.
const host = vi.hoisted(() => {
  const state = {
    rows: new Map<string, string>(),
    writes: [] as { key: string; value: string }[],
    diag: [] as string[],
    failGet: new Map<string, string>(),
    failSet: undefined as string | undefined,
    holdGet: new Map<string, Promise<void>>(),
  };
  const invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    const key = args.key as string;
    switch (cmd) {
      case "output_diag":
        state.diag.push(args.text as string);
        return null;
      case "store_get_setting": {
        // Read when asked, as the host's ordered store does; a held answer only arrives late.
        const err = state.failGet.get(key);
        const row = state.rows.get(key) ?? null;
        await state.holdGet.get(key);
        if (err) throw err;
        return row;
      }
      case "store_set_setting":
        if (typeof args.value !== "string") throw `invalid args \`value\` for command \`store_set_setting\``;
        state.writes.push({ key, value: args.value });
        if (state.failSet) throw state.failSet;
        state.rows.set(key, args.value);
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  };
  return { state, invoke };
});

vi.mock("./host", () => import("./test/hostFake"));

type Kv = typeof import("./settingsKv");

/** A fresh page load: a new module instance with an empty snapshot. */
async function load(): Promise<Kv> {
  vi.resetModules();
  // The mock's module outlives the module reset.
  const { fake } = (await import("./host")) as unknown as typeof import("./test/hostFake");
  fake.reply = host.invoke;
  return import("./settingsKv");
}

/** Lets the not-awaited host calls and their answers run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  host.state.rows.clear();
  host.state.writes = [];
  host.state.diag = [];
  host.state.failGet.clear();
  host.state.failSet = undefined;
  host.state.holdGet.clear();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("debounced writes", () => {
  it("send one write, 300 ms after the last call of a burst, with the last value", async () => {
    vi.useFakeTimers();
    const kv = await load();
    kv.kvSetDebounced("perf.v1", { targetFps: 30 });
    vi.advanceTimersByTime(100);
    kv.kvSetDebounced("perf.v1", { targetFps: 45 });
    vi.advanceTimersByTime(100);
    kv.kvSetDebounced("perf.v1", { targetFps: 60 });
    expect(kv.kvGet("perf.v1")).toEqual({ targetFps: 60 });
    vi.advanceTimersByTime(299);
    await settle();
    expect(host.state.writes).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(host.state.writes).toEqual([{ key: "perf.v1", value: '{"targetFps":60}' }]);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(host.state.writes).toHaveLength(1);
  });

  it("carry the value current when the timer fires, so a plain write in between is never undone", async () => {
    vi.useFakeTimers();
    const kv = await load();
    kv.kvSetDebounced("perf.v1", "a");
    vi.advanceTimersByTime(50);
    kv.kvSet("perf.v1", "b");
    await settle();
    expect(host.state.writes.map((w) => w.value)).toEqual(['"b"']);
    vi.advanceTimersByTime(300);
    await settle();
    expect(host.state.writes.map((w) => w.value)).toEqual(['"b"', '"b"']);
    expect(host.state.rows.get("perf.v1")).toBe('"b"');
  });

  it("keep separate timers per key", async () => {
    vi.useFakeTimers();
    const kv = await load();
    kv.kvSetDebounced("perf.v1", 1, 300);
    kv.kvSetDebounced("midi.v3", 2, 100);
    vi.advanceTimersByTime(100);
    await settle();
    expect(host.state.writes).toEqual([{ key: "midi.v3", value: "2" }]);
    vi.advanceTimersByTime(200);
    await settle();
    expect(host.state.writes).toEqual([
      { key: "midi.v3", value: "2" },
      { key: "perf.v1", value: "1" },
    ]);
  });
});

describe("hydration", () => {
  it.each([
    ["null", undefined],
    ["", undefined],
    ["not json {", undefined],
    ['"3f2b"', "3f2b"],
    ["0", 0],
    ["false", false],
    ['{"ids":["dune"]}', { ids: ["dune"] }],
  ])("reads the stored text %j as %j", async (text, want) => {
    host.state.rows.set("remote.flags", text);
    const kv = await load();
    await kv.hydrateSettingsKv(["remote.flags"]);
    expect(kv.kvGet("remote.flags")).toEqual(want);
  });

  it("loads only the keys asked for", async () => {
    host.state.rows.set("perf.v1", '{"mode":"auto"}');
    host.state.rows.set("onboard.v3", "1");
    const kv = await load();
    await kv.hydrateSettingsKv(kv.OUTPUT_BOOT_KEYS);
    expect(kv.kvGet("perf.v1")).toEqual({ mode: "auto" });
    expect(kv.kvGet("onboard.v3")).toBeUndefined();
  });

  it("moves a legacy local-storage value into the store once, and the next start reads it from the store", async () => {
    localStorage.setItem("tavro.perf.v1", '{"mode":"manual","manualQuality":0.5}');
    localStorage.setItem("tavro.midi.v3", '{"next":36}'); // no legacy twin for this key
    const kv = await load();
    await kv.hydrateSettingsKv(kv.CONTROL_BOOT_KEYS);
    await settle();
    expect(kv.kvGet("perf.v1")).toEqual({ mode: "manual", manualQuality: 0.5 });
    expect(host.state.rows.get("perf.v1")).toBe('{"mode":"manual","manualQuality":0.5}');
    expect(localStorage.getItem("tavro.perf.v1")).toBeNull();
    expect(localStorage.getItem("tavro.midi.v3")).toBe('{"next":36}');
    expect(kv.kvGet("midi.v3")).toBeUndefined();
    expect(host.state.diag).toEqual(["tick: setting 'perf.v1' migrated from localStorage"]);

    host.state.diag = [];
    host.state.writes = [];
    const next = await load();
    await next.hydrateSettingsKv(next.CONTROL_BOOT_KEYS);
    await settle();
    expect(next.kvGet("perf.v1")).toEqual({ mode: "manual", manualQuality: 0.5 });
    expect(host.state.diag).toEqual([]);
    expect(host.state.writes).toEqual([]);
  });

  it("prefers the store's value and leaves the legacy item; a corrupt stored text is repaired from it", async () => {
    host.state.rows.set("perf.v1", '{"mode":"auto"}');
    host.state.rows.set("midi.v2", "{broken");
    localStorage.setItem("tavro.perf.v1", '{"mode":"manual"}');
    localStorage.setItem("tavro.midi.v2", '{"Next world":40}');
    const kv = await load();
    await kv.hydrateSettingsKv(["perf.v1", "midi.v2"]);
    await settle();
    expect(kv.kvGet("perf.v1")).toEqual({ mode: "auto" });
    expect(localStorage.getItem("tavro.perf.v1")).toBe('{"mode":"manual"}');
    expect(kv.kvGet("midi.v2")).toEqual({ "Next world": 40 });
    expect(host.state.rows.get("midi.v2")).toBe('{"Next world":40}');
    expect(host.state.diag).toEqual(["tick: setting 'midi.v2' migrated from localStorage"]);
  });

  it("skips the migration silently when local storage cannot be used", async () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    try {
      const kv = await load();
      await kv.hydrateSettingsKv(["perf.v1"]);
      expect(kv.kvGet("perf.v1")).toBeUndefined();
      expect(host.state.diag).toEqual([]);
    } finally {
      spy.mockRestore();
    }
  });

  it("resolves at the first failed read with one line; the other reads fill in as they answer", async () => {
    let release!: () => void;
    host.state.holdGet.set("onboard.v3", new Promise<void>((r) => (release = r)));
    host.state.rows.set("onboard.v3", "1");
    host.state.rows.set("perf.v1", '{"mode":"auto"}');
    host.state.failGet.set("midi.v3", "no such table: settings");
    const kv = await load();
    await kv.hydrateSettingsKv(["perf.v1", "midi.v3", "onboard.v3"]);
    expect(host.state.diag).toEqual(["err: settings hydrate (running on defaults): no such table: settings"]);
    expect(kv.kvGet("perf.v1")).toEqual({ mode: "auto" });
    expect(kv.kvGet("onboard.v3")).toBeUndefined();
    release();
    await settle();
    expect(kv.kvGet("onboard.v3")).toBe(1);
  });

  it("never lets a late read put the stored value over a newer write of this window", async () => {
    let release!: () => void;
    host.state.holdGet.set("onboard.v3", new Promise<void>((r) => (release = r)));
    host.state.rows.set("onboard.v3", '"old"');
    host.state.failGet.set("perf.v1", "disk I/O error");
    const kv = await load();
    await kv.hydrateSettingsKv(["perf.v1", "onboard.v3"]);
    kv.kvSet("onboard.v3", 1);
    release();
    await settle();
    expect(kv.kvGet("onboard.v3")).toBe(1);
    expect(host.state.rows.get("onboard.v3")).toBe("1");
  });
});

describe("writes", () => {
  it("keep the new value in memory and log a failed save", async () => {
    host.state.failSet = "database or disk is full";
    const kv = await load();
    kv.kvSet("analytics.enabled", false);
    expect(kv.kvGet("analytics.enabled")).toBe(false);
    await settle();
    expect(host.state.diag).toEqual(["err: setting save 'analytics.enabled': database or disk is full"]);
  });

  it("stay in their window: a key never hydrated here reads as unset although the store holds it", async () => {
    host.state.rows.set("perf.quarantine.v1", '{"ids":["abyss"]}');
    const kv = await load();
    await kv.hydrateSettingsKv(["perf.v1"]);
    expect(kv.kvGet("perf.quarantine.v1")).toBeUndefined();
  });
});
