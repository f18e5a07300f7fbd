import type { KeyboardEvent } from "react";

/** Key presses typed into a field stop here, so they never fire the show's hotkeys. */
export function stopKeys(e: KeyboardEvent): void {
  e.stopPropagation();
}
