// Which view the control window shows. Not persisted: every start opens on the show.
import { track } from "../analytics";
import { versionStore } from "../versionStore";

export const VIEW_IDS = ["show", "library", "playlists", "overlays", "controls", "system", "account"] as const;
export type ViewId = (typeof VIEW_IDS)[number];

let current: ViewId = "show";
const changes = versionStore();

export function currentView(): ViewId {
  return current;
}

export function navVersion(): number {
  return changes.version();
}

export function setView(view: ViewId): void {
  if (view === current) return;
  current = view;
  track("view_opened", { view });
  changes.notify();
}

export function subscribeNav(listener: () => void): () => void {
  return changes.subscribe(listener);
}
