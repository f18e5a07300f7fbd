// Benches a world that cannot hold the frame rate even at the lowest quality the governor
// may use. Only the window doing the full-resolution work judges; the control window alone
// keeps the list, so a clear can never be undone by a stale second copy.
import { emitTo } from "../host";
import { kvGet, kvSet } from "../settingsKv";

export const QUARANTINE_KEY = "perf.quarantine.v1";
/** Tells the output window the list was cleared, so it names failed worlds again. */
export const QUARANTINE_CLEARED_EVENT = "quarantine-cleared";
/** Below this share of the target the renderer counts as stressed. */
export const STRESS_FPS_RATIO = 0.8;
/** How close to the floor counts as "at the floor". */
export const FLOOR_EPS = 0.02;
/** Seconds of uninterrupted stress before a world is benched. */
export const TRIP_SEC = 10;
/**
 * A world counts as slow only below this share of the rate this machine typically reaches
 * for the other worlds: a machine that misses the target with every world is a slow
 * machine, not a set of slow worlds, and benching them all would empty the show.
 */
export const MACHINE_FPS_RATIO = 0.6;
/** How many of the most recently shown worlds make up the machine's typical rate. */
export const MACHINE_WORLDS = 8;

export interface WatchdogSample {
  worldId: string;
  /** Real, unclamped seconds since the previous sample. */
  dt: number;
  fps: number;
  targetFps: number;
  q: number;
  floor: number;
  /** False pauses and resets the meter. */
  eligible: boolean;
}

export class WatchdogMeter {
  private worldId: string | null = null;
  private stress = 0;
  /** The last rate measured for each recently shown world, oldest first. */
  private readonly rates = new Map<string, number>();
  /** The typical rate of the other recent worlds (0: none measured yet), fixed while a world plays. */
  private machineFps = 0;

  /** The id of the world that has just tripped (once per trip), else null. */
  feed(s: WatchdogSample): string | null {
    if (s.worldId !== this.worldId) {
      this.worldId = s.worldId;
      this.stress = 0;
      this.machineFps = this.typicalOfOthers(s.worldId);
    }
    if (!s.eligible) {
      this.stress = 0;
      return null;
    }
    // fps 0 means nothing has been measured yet, which is not a slow world.
    if (s.fps > 0) this.rates.set(s.worldId, s.fps);
    const stressed =
      s.q <= s.floor + FLOOR_EPS &&
      s.fps > 0 &&
      s.fps < s.targetFps * STRESS_FPS_RATIO &&
      s.fps < this.machineFps * MACHINE_FPS_RATIO;
    this.stress = stressed ? this.stress + s.dt : 0;
    if (this.stress >= TRIP_SEC) {
      this.stress = 0;
      return s.worldId;
    }
    return null;
  }

  /**
   * The median of the rates last measured for the other recent worlds, 0 with none. A rate
   * measured above the floor is kept too: that world would run at least as fast at the
   * floor. Called on a world change only, as the others' rates do not move meanwhile.
   */
  private typicalOfOthers(worldId: string): number {
    this.rates.delete(worldId);
    while (this.rates.size >= MACHINE_WORLDS) this.rates.delete(this.rates.keys().next().value!);
    if (this.rates.size === 0) return 0;
    const sorted = [...this.rates.values()].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }

  /**
   * A world whose renderer failed outright (it could not start, or threw while running):
   * it cannot hold any frame rate, so it is benched at once. The id comes back the first
   * time only; its stand-in keeps the show going meanwhile.
   */
  failed(worldId: string): string | null {
    if (this.failedIds.has(worldId)) return null;
    this.failedIds.add(worldId);
    return worldId;
  }

  private readonly failedIds = new Set<string>();

  /** After the performer cleared the list: a world that fails again is benched again. */
  forgetFailed(): void {
    this.failedIds.clear();
  }

  /** Accumulated stress seconds of the world being measured. */
  get stressSec(): number {
    return this.stress;
  }
}

/** The stored benched ids; anything malformed reads as none. */
export function loadQuarantine(): string[] {
  const raw = kvGet<unknown>(QUARANTINE_KEY);
  if (raw === null || typeof raw !== "object") return [];
  const ids = (raw as { ids?: unknown }).ids;
  if (!Array.isArray(ids)) return [];
  return ids.filter((x): x is string => typeof x === "string");
}

/** Appends the id unless present and writes the list at once; returns the new list. */
export function addQuarantine(id: string): string[] {
  const ids = loadQuarantine();
  if (!ids.includes(id)) ids.push(id);
  kvSet(QUARANTINE_KEY, { ids });
  return ids;
}

/** Empties the list; the output window forgets the failed worlds it has already named. */
export function clearQuarantine(): void {
  kvSet(QUARANTINE_KEY, { ids: [] });
  emitTo("output", QUARANTINE_CLEARED_EVENT).catch(() => {});
}
