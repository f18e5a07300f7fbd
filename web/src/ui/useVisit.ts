import { useRef, useSyncExternalStore } from "react";
import { currentView, navVersion, subscribeNav, type ViewId } from "../shell/navStore";

/**
 * A number that changes each time the view is shown again. The shell keeps every view
 * mounted, so a view whose own state must start afresh on each visit keys its body on it.
 */
export function useVisit(view: ViewId): number {
  useSyncExternalStore(subscribeNav, navVersion);
  const shown = currentView() === view;
  const last = useRef(shown);
  const visits = useRef(0);
  if (shown !== last.current) {
    last.current = shown;
    if (shown) visits.current += 1;
  }
  return visits.current;
}
