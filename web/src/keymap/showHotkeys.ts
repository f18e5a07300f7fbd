// The control window's show keys. Fixed keys first: Escape takes a presented output off its
// display, Shift+5..7 toggle the canned messages, Shift+1..4 the first favourite pads, the
// digits the ten logos; then the seven bound actions of the keyboard map.
import { useEffect, useRef } from "react";
import { invoke } from "../host";
import { padWorlds } from "../library/pads";
import { resendMarquee, toggleLogo, toggleMessageAt } from "../overlay/store";
import { actionForEvent } from "./index";

export interface ShowHotkeyDeps {
  outputPresented: () => boolean;
  /** The engine loop's `transition()`; absent until the loop runs. */
  transition: () => void;
  onPad: (worldId: string) => void;
  goPrev: () => void;
  toggleBlackout: () => void;
  togglePinCurrent: () => void;
  toggleRunSelected: () => void;
  toggleOutput: () => void;
}

/** What the handler reaches beyond the control view; replaced in tests. */
export interface ShowKeyServices {
  toggleLogo: (slot: number) => void;
  toggleMessageAt: (index: number) => void;
  resendMarquee: () => void;
  padWorldIds: () => string[];
  closeOutput: () => void;
}

export const showKeyServices: ShowKeyServices = {
  toggleLogo,
  toggleMessageAt,
  resendMarquee,
  padWorldIds: () => padWorlds().map((w) => w.id),
  closeOutput: () => {
    invoke("close_output_window").catch(() => {});
  },
};

function typing(target: EventTarget | null): boolean {
  const tag = (target as { tagName?: string } | null)?.tagName;
  return tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA";
}

type KeyLike = Pick<KeyboardEvent, "code" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey" | "target" | "preventDefault">;

/** Handles one key press: the first rule that matches runs and ends it. Answers what ran,
 * or null. */
export function handleShowKey(e: KeyLike, deps: ShowHotkeyDeps, sv: ShowKeyServices = showKeyServices): string | null {
  if (typing(e.target)) return null;
  if (e.code === "Escape" && deps.outputPresented()) {
    sv.closeOutput();
    return "close-output";
  }
  const digit = /^Digit([0-9])$/.exec(e.code);
  const n = digit ? Number(digit[1]) : -1;
  // With Shift held the other modifiers are not looked at: Ctrl+Shift+5 is message 1 too.
  if (e.shiftKey && n >= 5 && n <= 7) {
    sv.toggleMessageAt(n - 5);
    return `message ${n - 4}`;
  }
  if (e.shiftKey && n >= 1 && n <= 4) {
    // The pads as the show page draws them, taken at the moment of the press.
    const id = sv.padWorldIds()[n - 1];
    if (id === undefined) return null;
    deps.onPad(id);
    return `pad ${n}`;
  }
  if (n >= 0 && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
    const slot = n === 0 ? 10 : n;
    sv.toggleLogo(slot - 1);
    return `logo ${slot}`;
  }
  const action = actionForEvent(e);
  switch (action) {
    case "next":
      // Space would scroll the page.
      e.preventDefault();
      deps.transition();
      break;
    case "prev":
      deps.goPrev();
      break;
    case "blackout":
      deps.toggleBlackout();
      break;
    case "pin":
      deps.togglePinCurrent();
      break;
    case "runPlaylist":
      deps.toggleRunSelected();
      break;
    case "output":
      deps.toggleOutput();
      break;
    case "marquee":
      sv.resendMarquee();
      break;
    case null:
      return null;
  }
  return action;
}

/** The control view's key listener, for as long as the view lives. */
export function useShowHotkeys(deps: ShowHotkeyDeps): void {
  const ref = useRef(deps);
  ref.current = deps;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      handleShowKey(e, ref.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
