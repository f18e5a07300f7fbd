// A stand-in for the host at the page's command boundary, answering the store, path and
// file commands the way the host does, with switches to make single commands fail.
import { vi } from "vitest";

export interface FakeSetlist {
  id: number;
  name: string;
  hold_sec: number;
  items: string[];
}

export const APP_DATA = "/data/app.tavro.zive";

function freshState() {
  return {
    meta: new Map<string, { favorite: number; hidden: number }>(),
    setlists: [] as FakeSetlist[],
    nextSetlistId: 1,
    files: new Map<string, Uint8Array>(),
    dirs: new Set<string>(),
    /** Paths below which writes are refused. */
    readOnly: new Set<string>(),
    diag: [] as string[],
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    /** Command name → error text to reject with. */
    fail: new Map<string, string>(),
  };
}

// Kept on the global object: tests load fresh module instances (a new page), and every
// instance of this module must answer from the same state.
const g = globalThis as { __tavroFakeHost?: { state: ReturnType<typeof freshState> } };
export const host = (g.__tavroFakeHost ??= { state: freshState() });

export function resetHost(): void {
  host.state = freshState();
}

/** The calls of one command, in order, without the diagnostic lines. */
export function callsOf(cmd: string): Record<string, unknown>[] {
  return host.state.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

function parent(path: string): string {
  return path.slice(0, path.lastIndexOf("/")) || "/";
}

function refused(path: string): boolean {
  for (const ro of host.state.readOnly) if (path === ro || path.startsWith(ro + "/")) return true;
  return false;
}

async function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const s = host.state;
  if (cmd === "output_diag") {
    s.diag.push(args.text as string);
    return null;
  }
  s.calls.push({ cmd, args });
  const err = s.fail.get(cmd);
  if (err !== undefined) throw err;
  switch (cmd) {
    case "library_meta":
      return [...s.meta].map(([world_id, f]) => ({ world_id, favorite: f.favorite !== 0, hidden: f.hidden !== 0 }));
    case "library_set_meta": {
      const id = args.worldId as string;
      const old = s.meta.get(id);
      const fav = args.favorite === null || args.favorite === undefined ? null : args.favorite ? 1 : 0;
      const hid = args.hidden === null || args.hidden === undefined ? null : args.hidden ? 1 : 0;
      s.meta.set(id, { favorite: fav ?? old?.favorite ?? 0, hidden: hid ?? old?.hidden ?? 0 });
      return null;
    }
    case "setlists_all":
      return s.setlists.map((l) => ({ ...l, items: [...l.items] }));
    case "setlist_create": {
      const l = { id: s.nextSetlistId++, name: args.name as string, hold_sec: 45, items: [] };
      s.setlists.push(l);
      return l.id;
    }
    case "setlist_rename": {
      const l = s.setlists.find((x) => x.id === args.id);
      if (l) l.name = args.name as string;
      return null;
    }
    case "setlist_set_hold": {
      const l = s.setlists.find((x) => x.id === args.id);
      if (l) l.hold_sec = clamp(args.holdSec as number, 5, 3600);
      return null;
    }
    case "setlist_delete":
      s.setlists = s.setlists.filter((x) => x.id !== args.id);
      return null;
    case "setlist_set_items": {
      const l = s.setlists.find((x) => x.id === args.id);
      const items = args.items as string[];
      if (!l && items.length > 0) throw "FOREIGN KEY constraint failed";
      if (l) l.items = [...items];
      return null;
    }
    case "plugin:path|resolve_directory":
      return APP_DATA;
    case "plugin:path|join":
      return (args.paths as string[]).join("/").replace(/\/+/g, "/");
    case "plugin:fs|exists": {
      const p = args.path as string;
      return s.dirs.has(p) || s.files.has(p);
    }
    case "plugin:fs|read_dir": {
      const p = args.path as string;
      if (!s.dirs.has(p)) throw `No such file or directory (os error 2): ${p}`;
      const names = new Set<string>();
      for (const f of s.files.keys()) if (parent(f) === p) names.add(f.slice(p.length + 1));
      return [...names].map((name) => ({ name, isDirectory: false, isFile: true, isSymlink: false }));
    }
    case "plugin:fs|mkdir": {
      let p = args.path as string;
      if (refused(p)) throw `Read-only file system (os error 30): ${p}`;
      while (p !== "/" && !s.dirs.has(p)) {
        s.dirs.add(p);
        p = parent(p);
      }
      return null;
    }
    case "plugin:fs|write_file": {
      const p = args.path as string;
      if (refused(p)) throw `Permission denied (os error 13): ${p}`;
      if (!s.dirs.has(parent(p))) throw `No such file or directory (os error 2): ${p}`;
      s.files.set(p, Uint8Array.from(atob(args.data as string), (c) => c.charCodeAt(0)));
      return null;
    }
    default:
      throw `Command ${cmd} not found`;
  }
}

export const hostModule = {
  invoke: vi.fn((cmd: string, args: Record<string, unknown> = {}) => answer(cmd, args)),
  listen: vi.fn(async () => () => {}),
  emitTo: vi.fn(async () => {}),
  convertFileSrc: (path: string) => `asset://localhost/${encodeURIComponent(path)}`,
  windowLabel: () => "main",
};

/** Lets not-awaited host calls and their answers run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
