// The keyboard map: seven show actions, each on one physical key (`KeyboardEvent.code`, so a
// binding does not depend on the keyboard layout), kept as the setting "keymap.v1". The
// digits belong to the logo slots and are never bound here.
import { diag } from "../diag";
import { invoke } from "../host";
import { errorText } from "../errorText";
import { versionStore } from "../versionStore";

export const BINDABLE_ACTIONS = ["next", "prev", "blackout", "pin", "runPlaylist", "output", "marquee"] as const;
export type BindableAction = (typeof BINDABLE_ACTIONS)[number];

export const ACTION_INFO: Readonly<Record<BindableAction, { label: string; detail: string }>> = {
  next: { label: "Next world", detail: "cross-fade in auto, hard cut in a playlist" },
  prev: { label: "Previous world", detail: "cut back to where you just were" },
  blackout: { label: "Blackout", detail: "go dark, keep the signal" },
  pin: { label: "Pin / release", detail: "hold the current world" },
  runPlaylist: { label: "Run / stop playlist", detail: "toggle your last playlist on/off" },
  output: { label: "Open / close output", detail: "fullscreen on the show display" },
  marquee: { label: "Marquee message", detail: "resend the last typed message" },
};

export const DEFAULT_KEYS: Readonly<Record<BindableAction, string>> = {
  next: "Space",
  prev: "Backspace",
  blackout: "KeyB",
  pin: "KeyP",
  runPlaylist: "KeyR",
  output: "KeyO",
  marquee: "KeyM",
};

const SETTING = "keymap.v1";

let map: Record<BindableAction, string> = { ...DEFAULT_KEYS };
const changes = versionStore();

function changed(): void {
  changes.notify();
}

/** Loads the stored map over the defaults. A failure keeps the defaults. */
export async function hydrateKeymap(): Promise<void> {
  try {
    const text = await invoke<string | null>("store_get_setting", { key: SETTING });
    const next: Record<BindableAction, string> = { ...DEFAULT_KEYS };
    if (typeof text === "string") {
      const stored: unknown = JSON.parse(text);
      if (stored !== null && typeof stored === "object") {
        // Names of actions that no longer exist must not match key presses: only the
        // seven are read.
        for (const a of BINDABLE_ACTIONS) {
          const v = (stored as Record<string, unknown>)[a];
          if (typeof v === "string") next[a] = v;
        }
      }
    }
    map = next;
    changed();
  } catch (e) {
    diag(`err: keymap hydrate: ${errorText(e)}`);
  }
}

export function keyFor(action: BindableAction): string {
  return map[action];
}

export function keyIsReserved(code: string): boolean {
  return /^Digit[0-9]$/.test(code);
}

export function labelForCode(code: string): string {
  if (code === "") return "—";
  if (code.startsWith("Key")) return code.slice(3);
  if (code.startsWith("Digit")) return code.slice(5);
  return code;
}

/** Binds the code to the action; any other action on the same code loses it. */
export function setKey(action: BindableAction, code: string): void {
  if (keyIsReserved(code)) return;
  const next = { ...map };
  for (const a of BINDABLE_ACTIONS) if (a !== action && next[a] === code) next[a] = "";
  next[action] = code;
  map = next;
  changed();
  const whole: Record<string, string> = {};
  for (const a of BINDABLE_ACTIONS) whole[a] = map[a];
  invoke("store_set_setting", { key: SETTING, value: JSON.stringify(whole) }).catch((e: unknown) =>
    diag(`err: keymap save: ${errorText(e)}`),
  );
}

type KeyLike = Pick<KeyboardEvent, "code" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey">;

/** The action bound to a key press without modifiers. */
export function actionForEvent(e: KeyLike): BindableAction | null {
  if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return null;
  for (const a of BINDABLE_ACTIONS) if (map[a] !== "" && map[a] === e.code) return a;
  return null;
}

export function subscribeKeymap(listener: () => void): () => void {
  return changes.subscribe(listener);
}

export function keymapVersion(): number {
  return changes.version();
}
