// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, host, resetHost, settle } from "../test/libraryHost";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

type Store = typeof import("./store");

/** A fresh page load: a new, empty library. */
async function load(): Promise<Store> {
  vi.resetModules();
  return import("./store");
}

beforeEach(() => resetHost());

describe("library hydration", () => {
  it("loads flags and setlists and logs what it found", async () => {
    host.state.meta.set("deep-bass", { favorite: 1, hidden: 0 });
    host.state.meta.set("hyperdrive", { favorite: 0, hidden: 1 });
    host.state.meta.set("gone-world", { favorite: 1, hidden: 1 });
    host.state.setlists.push({ id: 3, name: "Opener", hold_sec: 60, items: ["a", "b", "a"] });
    const lib = await load();
    await lib.hydrateLibrary();
    expect(host.state.diag).toEqual(["tick: library hydrated — 3 world flags, 1 setlists"]);
    expect(lib.worldFlags("deep-bass")).toEqual({ favorite: true, hidden: false });
    expect(lib.worldFlags("never-seen")).toEqual({ favorite: false, hidden: false });
    expect([...lib.hiddenIds()].sort()).toEqual(["gone-world", "hyperdrive"]);
    expect(lib.setlists()).toEqual([{ id: 3, name: "Opener", hold_sec: 60, items: ["a", "b", "a"] }]);
    // The views read the snapshot at their first render; loading raises nothing.
    expect(lib.libraryVersion()).toBe(0);
  });

  it("runs on defaults when the store cannot be read, and still writes", async () => {
    host.state.meta.set("deep-bass", { favorite: 1, hidden: 1 });
    host.state.fail.set("setlists_all", "no such table: setlists");
    const lib = await load();
    await lib.hydrateLibrary();
    expect(host.state.diag).toEqual(["err: library hydrate failed (running without persistence): no such table: setlists"]);
    expect(lib.worldFlags("deep-bass")).toEqual({ favorite: false, hidden: false });
    expect(lib.setlists()).toEqual([]);
    lib.setWorldFlag("deep-bass", { favorite: true });
    await settle();
    expect(callsOf("library_set_meta")).toEqual([{ worldId: "deep-bass", favorite: true, hidden: null }]);
  });
});

describe("world flags", () => {
  it("sends only the flags in the patch, so the stored other flag stays", async () => {
    const lib = await load();
    await lib.hydrateLibrary();
    const seen: number[] = [];
    lib.subscribeLibrary(() => seen.push(lib.libraryVersion()));
    lib.setWorldFlag("aurora-drift", { favorite: true });
    expect(lib.worldFlags("aurora-drift")).toEqual({ favorite: true, hidden: false });
    await settle();
    expect(host.state.meta.get("aurora-drift")).toEqual({ favorite: 1, hidden: 0 });
    lib.setWorldFlag("aurora-drift", { hidden: true });
    await settle();
    expect(callsOf("library_set_meta")).toEqual([
      { worldId: "aurora-drift", favorite: true, hidden: null },
      { worldId: "aurora-drift", favorite: null, hidden: true },
    ]);
    expect(host.state.meta.get("aurora-drift")).toEqual({ favorite: 1, hidden: 1 });
    expect(lib.worldFlags("aurora-drift")).toEqual({ favorite: true, hidden: true });
    expect(seen).toEqual([1, 2]);
  });

  it("keeps a refused change in memory and logs the refusal", async () => {
    host.state.fail.set("library_set_meta", "database is locked");
    const lib = await load();
    lib.setWorldFlag("abyss", { hidden: true });
    await settle();
    expect(lib.worldFlags("abyss").hidden).toBe(true);
    expect(host.state.diag).toEqual(["err: library_set_meta: database is locked"]);
  });
});

describe("setlists", () => {
  it("creates after the host answers, with the default hold and no items", async () => {
    const lib = await load();
    await lib.hydrateLibrary();
    const s = await lib.createSetlist("Warm-up");
    expect(s).toEqual({ id: 1, name: "Warm-up", hold_sec: 45, items: [] });
    expect(lib.setlists()).toEqual([s]);
    expect(lib.getSetlist(1)).toEqual(s);
    expect(lib.getSetlist(null)).toBeNull();
    expect(lib.libraryVersion()).toBe(1);
  });

  it("adds nothing when the host refuses the creation, and the caller gets the refusal", async () => {
    host.state.fail.set("setlist_create", "disk I/O error");
    const lib = await load();
    await expect(lib.createSetlist("X")).rejects.toBe("disk I/O error");
    expect(lib.setlists()).toEqual([]);
    expect(lib.libraryVersion()).toBe(0);
  });

  it("changes memory at once and sends each write without waiting", async () => {
    const lib = await load();
    const s = await lib.createSetlist("Main");
    const before = lib.setlists();
    lib.setSetlistItems(s.id, ["a", "b", "a"]);
    lib.renameSetlist(s.id, "Main set");
    lib.setSetlistHold(s.id, 120);
    // Memory is changed by copy: a reader holding the old list sees it unchanged.
    expect(before[0].items).toEqual([]);
    expect(lib.getSetlist(s.id)).toEqual({ id: 1, name: "Main set", hold_sec: 120, items: ["a", "b", "a"] });
    await settle();
    expect(host.state.setlists).toEqual([{ id: 1, name: "Main set", hold_sec: 120, items: ["a", "b", "a"] }]);
    lib.deleteSetlist(s.id);
    expect(lib.setlists()).toEqual([]);
    await settle();
    expect(callsOf("setlist_delete")).toEqual([{ id: 1 }]);
    expect(host.state.setlists).toEqual([]);
  });

  it.each([
    ["setlist_rename", (lib: Store, id: number) => lib.renameSetlist(id, "B"), { name: "B" }],
    ["setlist_set_items", (lib: Store, id: number) => lib.setSetlistItems(id, ["x"]), { items: ["x"] }],
    ["setlist_set_hold", (lib: Store, id: number) => lib.setSetlistHold(id, 30), { hold_sec: 30 }],
  ] as const)("a refused %s is logged and memory keeps the change", async (cmd, write, expected) => {
    const lib = await load();
    const s = await lib.createSetlist("A");
    host.state.fail.set(cmd, "attempt to write a readonly database");
    write(lib, s.id);
    await settle();
    expect(lib.getSetlist(s.id)).toMatchObject(expected);
    expect(host.state.diag).toEqual([`err: ${cmd}: attempt to write a readonly database`]);
  });
});
