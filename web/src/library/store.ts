// The control window's library: per-world flags (favourite, hidden) and the setlists, loaded
// once before the first render and read synchronously by the views, the journeys and the
// hotkeys. Writes change memory first and go to the host without waiting; the host runs
// store commands in the order they were sent, so the last write for a world or a setlist is
// the one that stays. Only the setlist creation waits, for the id the host gives it.
import { diag } from "../diag";
import { invoke } from "../host";
import { errorText } from "../errorText";
import { versionStore } from "../versionStore";

export interface WorldFlags {
  favorite: boolean;
  hidden: boolean;
}

/** A row of the store's world flags, as the host sends it. */
export interface WorldMeta {
  world_id: string;
  favorite: boolean;
  hidden: boolean;
}

export interface Setlist {
  id: number;
  name: string;
  hold_sec: number;
  /** World ids in order; one id may appear more than once. */
  items: string[];
}

/** The only hold times the setlist builder offers. */
export const HOLD_CHOICES: readonly number[] = [30, 45, 60, 120];
/** What a new setlist holds, as the host's table default. */
export const DEFAULT_HOLD_SEC = 45;

const NO_FLAGS: WorldFlags = Object.freeze({ favorite: false, hidden: false });

let meta = new Map<string, WorldFlags>();
let lists: Setlist[] = [];
const changes = versionStore();

function changed(): void {
  changes.notify();
}

/** Sends a write without waiting; a rejection is logged and memory keeps the change. */
function send(cmd: string, args: Record<string, unknown>): void {
  let p: Promise<unknown>;
  try {
    p = invoke(cmd, args);
  } catch (e) {
    p = Promise.reject(e);
  }
  p.catch((e: unknown) => diag(`err: ${cmd}: ${errorText(e)}`));
}

/** Loads flags and setlists. Always resolves: without the store the window runs on default
 * flags and no setlists, and later writes still go to the host. */
export async function hydrateLibrary(): Promise<void> {
  try {
    const [rows, all] = await Promise.all([
      invoke<WorldMeta[]>("library_meta"),
      invoke<Setlist[]>("setlists_all"),
    ]);
    const next = new Map<string, WorldFlags>();
    for (const r of rows) next.set(r.world_id, { favorite: r.favorite === true, hidden: r.hidden === true });
    meta = next;
    lists = all.map((s) => ({ ...s, items: [...s.items] }));
    diag(`tick: library hydrated — ${rows.length} world flags, ${all.length} setlists`);
  } catch (e) {
    diag(`err: library hydrate failed (running without persistence): ${errorText(e)}`);
  }
}

export function worldFlags(id: string): WorldFlags {
  return meta.get(id) ?? NO_FLAGS;
}

/** The worlds kept out of the automatic rotation, read at call time. */
export function hiddenIds(): Set<string> {
  const out = new Set<string>();
  for (const [id, f] of meta) if (f.hidden) out.add(id);
  return out;
}

/** Changes the flags present in the patch; only those travel, so the host keeps the other. */
export function setWorldFlag(id: string, patch: Partial<WorldFlags>): void {
  const next: WorldFlags = { ...worldFlags(id) };
  if (patch.favorite !== undefined) next.favorite = patch.favorite;
  if (patch.hidden !== undefined) next.hidden = patch.hidden;
  meta.set(id, next);
  changed();
  send("library_set_meta", {
    worldId: id,
    favorite: patch.favorite ?? null,
    hidden: patch.hidden ?? null,
  });
}

export function libraryVersion(): number {
  return changes.version();
}

export function subscribeLibrary(listener: () => void): () => void {
  return changes.subscribe(listener);
}

// Setlists.

export function setlists(): readonly Setlist[] {
  return lists;
}

export function getSetlist(id: number | null): Setlist | null {
  if (id === null) return null;
  return lists.find((s) => s.id === id) ?? null;
}

/** Creates a setlist once the host has given it an id; a rejection adds nothing and reaches
 * the caller. */
export async function createSetlist(name: string): Promise<Setlist> {
  const id = await invoke<number>("setlist_create", { name });
  const s: Setlist = { id, name, hold_sec: DEFAULT_HOLD_SEC, items: [] };
  lists = [...lists, s];
  changed();
  return s;
}

/** Replaces one setlist in memory with a changed copy, so readers holding the old array or
 * record never see it change under them. */
function update(id: number, change: (s: Setlist) => Setlist): void {
  const at = lists.findIndex((s) => s.id === id);
  if (at < 0) return;
  const next = [...lists];
  next[at] = change(lists[at]);
  lists = next;
}

export function renameSetlist(id: number, name: string): void {
  update(id, (s) => ({ ...s, name }));
  changed();
  send("setlist_rename", { id, name });
}

export function deleteSetlist(id: number): void {
  lists = lists.filter((s) => s.id !== id);
  changed();
  send("setlist_delete", { id });
}

export function setSetlistItems(id: number, items: readonly string[]): void {
  const copy = [...items];
  update(id, (s) => ({ ...s, items: copy }));
  changed();
  send("setlist_set_items", { id, items: copy });
}

/** Kept in memory as given; the host stores it clamped to 5..3600 s. */
export function setSetlistHold(id: number, holdSec: number): void {
  update(id, (s) => ({ ...s, hold_sec: holdSec }));
  changed();
  send("setlist_set_hold", { id, holdSec });
}
