// Which view the control window shows. Not persisted: every start opens on the show.
import { track } from "../analytics";

export const VIEW_IDS = ["show", "library", "playlists", "overlays", "controls", "system", "account"] as const;
export type ViewId = (typeof VIEW_IDS)[number];

let current: ViewId = "show";
let version = 0;
const listeners = new Set<() => void>();

export function currentView(): ViewId {
  return current;
}

export function navVersion(): number {
  return version;
}

export function setView(view: ViewId): void {
  if (view === current) return;
  current = view;
  track("view_opened", { view });
  version += 1;
  for (const l of [...listeners]) l();
}

export function subscribeNav(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
