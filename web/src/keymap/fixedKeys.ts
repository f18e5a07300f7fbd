// The show's fixed keys in the control window: digits flash the ten logos, Shift+5..7 the
// three canned messages, Escape takes a presented output window off its display. Bound
// actions (next, previous, pin, ...) come with the key bindings.
import { invoke } from "../host";
import { toggleLogo, toggleMessageAt } from "../overlay/store";

export interface FixedKeyDeps {
  outputOpen: () => boolean;
  toggleLogo: (slot: number) => void;
  toggleMessageAt: (index: number) => void;
  closeOutput: () => void;
}

const defaultDeps: FixedKeyDeps = {
  outputOpen: () => false,
  toggleLogo,
  toggleMessageAt,
  closeOutput: () => {
    invoke("close_output_window").catch(() => {});
  },
};

function typing(target: EventTarget | null): boolean {
  const el = target as { tagName?: string } | null;
  const tag = el?.tagName;
  return tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA";
}

/** Handles one key press; true when it was one of the fixed keys. */
export function handleFixedKey(e: KeyboardEvent, deps: FixedKeyDeps = defaultDeps): boolean {
  if (typing(e.target) || (typeof document !== "undefined" && typing(document.activeElement))) return false;
  if (e.code === "Escape") {
    if (!deps.outputOpen()) return false;
    deps.closeOutput();
    return true;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  const digit = /^Digit([0-9])$/.exec(e.code);
  if (!digit) return false;
  const n = Number(digit[1]);
  if (e.shiftKey) {
    if (n >= 5 && n <= 7) {
      deps.toggleMessageAt(n - 5);
      return true;
    }
    return false;
  }
  deps.toggleLogo(n === 0 ? 9 : n - 1);
  return true;
}

/** Installs the handler on the window; returns the uninstall. */
export function installFixedKeys(outputOpen: () => boolean): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (handleFixedKey(e, { ...defaultDeps, outputOpen })) e.preventDefault();
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
