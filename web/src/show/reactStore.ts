// Which parts of the music the performer wants the visuals to favour. Saved and restored;
// the engine does not steer by it yet, and the audio card says so.
import { invoke } from "../host";
import { versionStore } from "../versionStore";

export const BANDS = ["beat", "bass", "melody", "vocals", "air"] as const;
export type Band = (typeof BANDS)[number];

const KEY = "react.v1";

let chosen: Band[] = ["beat", "bass"];
const changes = versionStore();

function changed(): void {
  changes.notify();
}

export function bandOn(b: Band): boolean {
  return chosen.includes(b);
}

export function chosenBands(): readonly Band[] {
  return chosen;
}

export function reactVersion(): number {
  return changes.version();
}

export function subscribeReact(listener: () => void): () => void {
  return changes.subscribe(listener);
}

export async function hydrateReact(): Promise<void> {
  try {
    const text = await invoke<string | null>("store_get_setting", { key: KEY });
    if (typeof text === "string" && text !== "") {
      const parsed: unknown = JSON.parse(text);
      if (!Array.isArray(parsed)) throw new Error("not a list");
      chosen = parsed.filter((x, i): x is Band => BANDS.includes(x as Band) && parsed.indexOf(x) === i);
    }
    changed();
  } catch {
    // An unreadable choice keeps the defaults.
  }
}

export function toggleBand(b: Band): void {
  chosen = bandOn(b) ? chosen.filter((x) => x !== b) : [...chosen, b];
  changed();
  try {
    invoke("store_set_setting", { key: KEY, value: JSON.stringify(chosen) }).catch(() => {});
  } catch {
    // No host bridge.
  }
}
