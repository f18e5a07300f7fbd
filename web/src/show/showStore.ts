// The show snapshot: numbers that change every second live here, read by the few leaf views
// that need them, so a heartbeat never re-renders the whole window.
type OverlayBroadcastLike = unknown;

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
  overlay: OverlayBroadcastLike | null;
  feedRero: boolean;
}

let state: ShowRero = {
  worldName: "—",
  nextWorldName: null,
  currentWorldId: null,
  quality: 1,
  hud: { bpm: 0, bpmConfidence: 0, audioRero: false },
  overlay: null,
  feedRero: false,
};
let version = 0;
const listeners = new Set<() => void>();

export function showState(): Readonly<ShowRero> {
  return state;
}

export function patchShow(patch: Partial<ShowRero>): void {
  state = { ...state, ...patch };
  version += 1;
  for (const l of [...listeners]) l();
}

export function subscribeShow(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function showVersion(): number {
  return version;
}
