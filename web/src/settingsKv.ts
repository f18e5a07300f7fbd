// The window's synchronous view of the stored settings. Each window loads the keys it needs
// once before its first render; after that reads are lookups in memory and writes change
// memory at once and go to the host without waiting. The host runs store commands in the
// order they were sent, so the last write issued for a key is the one that stays.
import { diag } from "./diag";
import { invoke } from "./host";
import { errorText } from "./errorText";

/** Where each settings key lives and who reads and writes it. "face": loaded and written
 * through this module; "direct": its owner calls the store commands itself. */
export const SETTINGS_KEYS = {
  "perf.v1": { path: "face", legacy: "tavro.perf.v1" },
  "perf.quarantine.v1": { path: "face", legacy: "tavro.perf.quarantine.v1" },
  "midi.v3": { path: "face" },
  "midi.v2": { path: "face", legacy: "tavro.midi.v2" },
  "onboard.v3": { path: "face" },
  "device.id": { path: "face" },
  "analytics.enabled": { path: "face" },
  "remote.flags": { path: "face" },
  "react.v1": { path: "direct" },
  "keymap.v1": { path: "direct" },
  "overlays.logos.v1": { path: "direct" },
  "overlays.messages.v1": { path: "direct" },
  "overlays.marquee.v1": { path: "direct" },
} as const satisfies Record<string, { path: "face" | "direct"; legacy?: string }>;

export type SettingsKey = keyof typeof SETTINGS_KEYS;

/** The keys each window hydrates at boot. */
export const OUTPUT_BOOT_KEYS: readonly SettingsKey[] = ["perf.v1"];
export const CONTROL_BOOT_KEYS: readonly SettingsKey[] = [
  "perf.v1",
  "perf.quarantine.v1",
  "midi.v3",
  "midi.v2",
  "onboard.v3",
  "device.id",
  "analytics.enabled",
  "remote.flags",
];

/** Settings that earlier versions kept in the web view's local storage. */
const LEGACY: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(SETTINGS_KEYS).flatMap(([key, k]) => ("legacy" in k ? [[key, k.legacy]] : [])),
);

const DEFAULT_DEBOUNCE_MS = 300;

const snapshot = new Map<string, unknown>();
const pending = new Map<string, ReturnType<typeof setTimeout>>();
// Bumped on every local write, so that a hydration read that answers late cannot put an
// older stored value over a newer one written in this window meanwhile.
const writes = new Map<string, number>();

/** A stored text as a value; absent, empty, "null" and text that is not JSON are unset. */
function parse(text: unknown): unknown {
  if (typeof text !== "string" || text === "") return undefined;
  try {
    const v: unknown = JSON.parse(text);
    return v === null ? undefined : v;
  } catch {
    return undefined;
  }
}

function remember(key: string, value: unknown): void {
  writes.set(key, (writes.get(key) ?? 0) + 1);
  if (value === null || value === undefined) snapshot.delete(key);
  else snapshot.set(key, value);
}

function send(key: string): void {
  const value = snapshot.has(key) ? snapshot.get(key) : null;
  let p: Promise<unknown>;
  try {
    p = invoke("store_set_setting", { key, value: JSON.stringify(value) });
  } catch (e) {
    p = Promise.reject(e);
  }
  p.catch((e: unknown) => diag(`err: setting save '${key}': ${errorText(e)}`));
}

async function hydrateOne(key: string): Promise<void> {
  const before = writes.get(key) ?? 0;
  const stored = parse(await invoke<string | null>("store_get_setting", { key }));
  if ((writes.get(key) ?? 0) !== before) return;
  if (stored !== undefined) {
    snapshot.set(key, stored);
    return;
  }
  const legacyKey = LEGACY[key];
  if (!legacyKey) return;
  try {
    const legacy = parse(localStorage.getItem(legacyKey));
    if (legacy === undefined) return;
    kvSet(key, legacy);
    localStorage.removeItem(legacyKey);
    diag(`tick: setting '${key}' migrated from localStorage`);
  } catch {
    // Local storage unusable in this web view: nothing to migrate.
  }
}

/** Loads the keys into the snapshot. Always resolves: a failed read is logged once and the
 * window goes on with its defaults; reads still under way fill the snapshot later. */
export function hydrateSettingsKv(keys: readonly string[]): Promise<void> {
  return Promise.all(keys.map((k) => hydrateOne(k))).then(
    () => undefined,
    (e: unknown) => diag(`err: settings hydrate (running on defaults): ${errorText(e)}`),
  );
}

/** The value held for the key in this window, or undefined when unset. */
export function kvGet<T = unknown>(key: string): T | undefined {
  return snapshot.get(key) as T | undefined;
}

/** Sets the value now and writes it to the store without waiting. */
export function kvSet(key: string, value: unknown): void {
  remember(key, value);
  send(key);
}

/** Takes a value the host has already stored: held now, nothing written. */
export function kvAdopt(key: string, value: unknown): void {
  remember(key, value);
}

/** Sets the value now; the store write trails by `ms` after the last call for the key and
 * carries the value held when it fires. */
export function kvSetDebounced(key: string, value: unknown, ms: number = DEFAULT_DEBOUNCE_MS): void {
  remember(key, value);
  const old = pending.get(key);
  if (old !== undefined) clearTimeout(old);
  pending.set(
    key,
    setTimeout(() => {
      pending.delete(key);
      send(key);
    }, ms),
  );
}
