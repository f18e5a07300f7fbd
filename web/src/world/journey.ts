// Builds whatever decides which world the show is on: the automatic journey over the
// eligible pool, a pinned world, a running setlist, and the performer's jumps. Nothing is
// kept here; the flags, setlists, quarantine and catalogue are read at each call. Worlds
// that play only from the next start are left out of every journey.
import type { Director, DirectorState, MusicalFrame, World, WorldRotation } from "@tavro/engine";
import { Engine } from "@tavro/ota-client";
import { loadQuarantine } from "../perf/watchdog";
import { appWorlds, playsThisStart } from "../worlds";
import { services, type Setlist } from "./services";

export type Journey = { kind: "auto"; run: Director } | { kind: "rotation"; run: WorldRotation };

export interface JourneyOpts {
  pinnedId: string | null;
  setlistId: number | null;
  /** The world now on screen, or null before the first step. */
  currentWorldId: string | null;
  startAtId?: string | null;
}

const TRANSITION_SEC = 3;
const JUMP_HOLD_SEC = 45;

/** The catalogue by id, as far as the show may play it in this start. */
function catalogue(): Map<string, World> {
  const m = new Map<string, World>();
  for (const w of Engine.WORLDS) if (!m.has(w.id) && playsThisStart(w.id)) m.set(w.id, w);
  return m;
}

function lookup(ids: readonly string[], worlds: Map<string, World>): World[] {
  const out: World[] = [];
  for (const id of ids) {
    const w = worlds.get(id);
    if (w) out.push(w);
  }
  return out;
}

/** Entries k.. followed by 0..k−1. */
function turned<T>(list: readonly T[], k: number): T[] {
  return k > 0 ? [...list.slice(k), ...list.slice(0, k)] : list.slice();
}

/**
 * The automatic pool: the performer's worlds minus quarantined and hidden ones. When that
 * leaves nothing, the hidden ones come back before anything else does: the development
 * worlds never join a show, and a benched world only when there is nothing else at all.
 */
export function autoPool(): World[] {
  const quarantined = new Set(loadQuarantine());
  const hidden = services.hiddenIds();
  const all = appWorlds().filter((w) => playsThisStart(w.id));
  const pool = all.filter((w) => !quarantined.has(w.id) && !hidden.has(w.id));
  if (pool.length > 0) return pool;
  const unbenched = all.filter((w) => !quarantined.has(w.id));
  return unbenched.length > 0 ? unbenched : all;
}

/** The entries of a setlist that can play: known to this window's catalogue and not benched. */
export function setlistPool(items: readonly string[], quarantined: ReadonlySet<string>): World[] {
  return lookup(
    items.filter((id) => !quarantined.has(id)),
    catalogue(),
  );
}

function setlistOf(id: number | null): Setlist | null {
  return id === null ? null : services.getSetlist(id);
}

function rotation(pool: World[], holdSec: number): Journey {
  return { kind: "rotation", run: new Engine.WorldRotation({ pool, shuffle: false, holdSec, transitionSec: TRANSITION_SEC }) };
}

export function buildJourney(opts: JourneyOpts): Journey {
  const worlds = catalogue();

  if (opts.pinnedId !== null) {
    const pinned = worlds.get(opts.pinnedId);
    if (pinned) return rotation([pinned], JUMP_HOLD_SEC);
  }

  const setlist = setlistOf(opts.setlistId);
  if (setlist) {
    // A setlist with nothing left to play gives way to the auto journey; the show page says so.
    const pool = setlistPool(setlist.items, new Set(loadQuarantine()));
    if (pool.length > 0) return rotation(pool, setlist.hold_sec);
  }

  const pool = autoPool();
  const startId = opts.startAtId ?? opts.currentWorldId;
  const k = startId ? pool.findIndex((w) => w.id === startId) : -1;
  const found = k >= 0;
  return {
    kind: "auto",
    run: new Engine.Director({
      minHoldSec: 22,
      maxHoldSec: 70,
      transitionSec: TRANSITION_SEC,
      firstHoldSec: found ? 22 : 10,
      pool: turned(pool, Math.max(0, k)),
      // A rebuild (a flag toggled, a pin released, a setlist stopped) keeps the world on
      // screen; only a start world that left the pool is replaced by a fresh pick.
      keepOpening: found,
    }),
  };
}

/** Next inside a running setlist: a cut to the entry after the world on screen; null = no move. */
export function rotationNextJourney(setlistId: number | null, pinnedId: string | null, currentWorldId: string | null): Journey | null {
  if (pinnedId !== null) return null;
  const setlist = setlistOf(setlistId);
  if (!setlist) return null;
  const quarantined = new Set(loadQuarantine());
  const ids = setlist.items.filter((id) => !quarantined.has(id));
  if (ids.length < 2) return null;
  const at = currentWorldId === null ? -1 : ids.indexOf(currentWorldId);
  const k = at < 0 ? 0 : at;
  const order = lookup([...ids.slice(k + 1), ...ids.slice(0, k + 1)], catalogue());
  if (order.length === 0) return null;
  return rotation(order, setlist.hold_sec);
}

/** A hard jump to one world outside a setlist, then on through the pool in order. */
export function jumpJourney(targetId: string): Journey | null {
  const pool = autoPool();
  const k = pool.findIndex((w) => w.id === targetId);
  if (k >= 0) return rotation(turned(pool, k), JUMP_HOLD_SEC);
  const target = catalogue().get(targetId);
  if (!target) return null;
  return rotation([target, ...pool], JUMP_HOLD_SEC);
}

/** A hard jump to a place in the running setlist; null when the setlist does not hold the world. */
export function goToJourney(setlistId: number | null, worldId: string): Journey | null {
  const setlist = setlistOf(setlistId);
  if (!setlist) return null;
  const k = setlist.items.indexOf(worldId);
  if (k < 0) return null;
  const order = lookup(turned(setlist.items, k), catalogue());
  if (order.length === 0) return null;
  return rotation(order, setlist.hold_sec);
}

/**
 * The world the audience perceives: the incoming one once its cross-fade is at least
 * 0.35 in, else the current one.
 */
export function perceivedWorldId(current: World | null, incoming: { id: string; blend: number } | null): string | null {
  if (incoming && incoming.blend >= 0.35) return incoming.id;
  return current?.id ?? null;
}
