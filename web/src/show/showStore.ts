// The show snapshot: the few numbers that change every second, kept outside the view tree
// so that a heartbeat re-renders only the leaf views that read them.
import { versionStore } from "../versionStore";

export interface HudMetrics {
  bpm: number;
  bpmConfidence: number;
  audioRero: boolean;
}

export interface ShowRero {
  worldName: string;
  nextWorldName: string | null;
  currentWorldId: string | null;
  quality: number;
  hud: HudMetrics;
  overlay: unknown;
  feedRero: boolean;
}

let snapshot: ShowRero = Object.freeze({
  worldName: "—",
  nextWorldName: null,
  currentWorldId: null,
  quality: 1,
  hud: { bpm: 0, bpmConfidence: 0, audioRero: false },
  overlay: null,
  feedRero: false,
});
const changes = versionStore();

export function showState(): Readonly<ShowRero> {
  return snapshot;
}

export function showVersion(): number {
  return changes.version();
}

/** Lays the fields over the snapshot (a new object, never a mutation) and tells listeners. */
export function patchShow(partial: Partial<ShowRero>): void {
  snapshot = Object.freeze({ ...snapshot, ...partial });
  changes.notify();
}

export function subscribeShow(listener: () => void): () => void {
  return changes.subscribe(listener);
}
