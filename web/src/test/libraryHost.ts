// The fake host with the library's store commands (world flags and setlists, answered the
// way the host's store does), a fuller file system (exists, listing, folders with parents,
// refused writes), and switches that make single commands fail. Its state sits on the global
// object: tests load fresh module instances (a new page), and every instance must answer
// from the same host.
import { vi } from "vitest";
import { DATA_DIR, makeFakeHost, type FakeHost } from "./fakeHost";

export const APP_DATA = DATA_DIR;

export interface FakeSetlist {
  id: number;
  name: string;
  hold_sec: number;
  items: string[];
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

function parent(path: string): string {
  return path.slice(0, path.lastIndexOf("/")) || "/";
}

function freshState() {
  const fake = makeFakeHost();
  const s = {
    fake,
    meta: new Map<string, { favorite: number; hidden: number }>(),
    setlists: [] as FakeSetlist[],
    nextSetlistId: 1,
    files: fake.files,
    dirs: fake.dirs,
    /** Folders below which writes are refused. */
    readOnly: new Set<string>(),
    /** Command name → error text to reject with. */
    fail: new Map<string, string>(),
    get diag(): string[] {
      return fake.diag();
    },
  };
  const refused = (path: string) => [...s.readOnly].some((ro) => path === ro || path.startsWith(ro + "/"));

  fake.on("library_meta", () =>
    [...s.meta].map(([world_id, f]) => ({ world_id, favorite: f.favorite !== 0, hidden: f.hidden !== 0 })),
  );
  fake.on("library_set_meta", (a) => {
    const id = a.worldId as string;
    const old = s.meta.get(id);
    const flag = (v: unknown) => (v === null || v === undefined ? null : v ? 1 : 0);
    s.meta.set(id, { favorite: flag(a.favorite) ?? old?.favorite ?? 0, hidden: flag(a.hidden) ?? old?.hidden ?? 0 });
    return null;
  });
  fake.on("setlists_all", () => s.setlists.map((l) => ({ ...l, items: [...l.items] })));
  fake.on("setlist_create", (a) => {
    const l = { id: s.nextSetlistId++, name: a.name as string, hold_sec: 45, items: [] };
    s.setlists.push(l);
    return l.id;
  });
  const find = (id: unknown) => s.setlists.find((x) => x.id === id);
  fake.on("setlist_rename", (a) => {
    const l = find(a.id);
    if (l) l.name = a.name as string;
    return null;
  });
  fake.on("setlist_set_hold", (a) => {
    const l = find(a.id);
    if (l) l.hold_sec = clamp(a.holdSec as number, 5, 3600);
    return null;
  });
  fake.on("setlist_delete", (a) => {
    s.setlists = s.setlists.filter((x) => x.id !== a.id);
    return null;
  });
  fake.on("setlist_set_items", (a) => {
    const l = find(a.id);
    const items = a.items as string[];
    if (!l && items.length > 0) throw "FOREIGN KEY constraint failed";
    if (l) l.items = [...items];
    return null;
  });
  fake.on("plugin:fs|exists", (a) => s.dirs.has(a.path as string) || s.files.has(a.path as string));
  fake.on("plugin:fs|read_dir", (a) => {
    const p = a.path as string;
    if (!s.dirs.has(p)) throw `No such file or directory (os error 2): ${p}`;
    return [...s.files.keys()]
      .filter((f) => parent(f) === p)
      .map((f) => ({ name: f.slice(p.length + 1), isDirectory: false, isFile: true, isSymlink: false }));
  });
  fake.on("plugin:fs|mkdir", (a) => {
    let p = a.path as string;
    if (refused(p)) throw `Read-only file system (os error 30): ${p}`;
    while (p !== "/" && !s.dirs.has(p)) {
      s.dirs.add(p);
      p = parent(p);
    }
    return null;
  });
  fake.on("plugin:fs|read_text_file", (a) => {
    const bytes = s.files.get(a.path as string);
    if (!bytes) throw `No such file or directory (os error 2): ${String(a.path)}`;
    return new TextDecoder().decode(bytes);
  });
  fake.on("plugin:fs|write_file", (a) => {
    const p = a.path as string;
    if (refused(p)) throw `Permission denied (os error 13): ${p}`;
    if (!s.dirs.has(parent(p))) throw `No such file or directory (os error 2): ${p}`;
    s.files.set(p, Uint8Array.from(atob(a.data as string), (c) => c.charCodeAt(0)));
    return null;
  });
  return s;
}

const g = globalThis as { __tavroLibraryHost?: { state: ReturnType<typeof freshState> } };
export const host = (g.__tavroLibraryHost ??= { state: freshState() });

export function resetHost(): void {
  host.state = freshState();
}

/** The arguments of every call of one command, in order. */
export function callsOf(cmd: string): Record<string, unknown>[] {
  return host.state.fake.sent(cmd);
}

function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const s = host.state;
  const err = s.fail.get(cmd);
  if (err !== undefined) {
    s.fake.calls.push({ cmd, args });
    return Promise.reject(err);
  }
  return s.fake.invoke(cmd, args);
}

/** What the tests put in place of `../host`. */
export const hostModule = {
  invoke: vi.fn(invoke),
  listen: vi.fn((event: string, cb: never) => host.state.fake.listen(event, cb)),
  emitTo: vi.fn(async () => {}),
  convertFileSrc: (path: string) => `asset://localhost/${encodeURIComponent(path)}`,
  windowLabel: () => "main",
};

/** Lets not-awaited host calls and their answers run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export type { FakeHost };

/**
 * Puts the page's library back to what a fresh page load gives, without loading the modules
 * again: one load from an empty store clears it, then the real load from the test's store
 * (which may be set to fail) runs as the boot's would.
 */
export async function freshLibrary(hydrate: () => Promise<void>): Promise<void> {
  const s = host.state;
  const keep = { meta: s.meta, setlists: s.setlists, fail: s.fail };
  s.meta = new Map();
  s.setlists = [];
  s.fail = new Map();
  await hydrate();
  Object.assign(s, keep);
  await hydrate();
}
