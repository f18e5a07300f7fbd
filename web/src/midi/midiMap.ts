// Which MIDI note runs which show action, kept as the setting "midi.v3" (action id → note,
// or null). The older "midi.v2" was keyed by display label; it is translated once.
import { kvGet, kvSet } from "../settingsKv";

export interface MidiAction {
  id: string;
  label: string;
  run: () => void;
}

/** Action id → note; null for an unbound action. A stored value is loaded as it was stored,
 * so a value that is no number shows on its chip and simply matches no note. */
export type MidiMap = Record<string, unknown>;

export const V2_LABEL_TO_ID: Readonly<Record<string, string>> = {
  "next world": "next",
  "previous world": "prev",
  "pin / release": "pin",
  "run / stop playlist": "runPlaylist",
  blackout: "blackout",
  "message 1": "msg1",
  "message 2": "msg2",
  "message 3": "msg3",
  "tune toggle": "tune",
};

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** The stored bindings, translated from "midi.v2" when "midi.v3" was never written, as a
 * map over exactly the current action ids in their order. */
export function loadMidiMap(actionIds: readonly string[]): MidiMap {
  let stored = kvGet<unknown>("midi.v3");
  if (stored === undefined) {
    const v2 = kvGet<unknown>("midi.v2");
    if (isObject(v2)) {
      const translated: Record<string, unknown> = {};
      for (const [label, note] of Object.entries(v2)) {
        const id = V2_LABEL_TO_ID[label];
        if (id !== undefined) translated[id] = note;
      }
      kvSet("midi.v3", translated);
      stored = translated;
    }
  }
  const src = isObject(stored) ? stored : {};
  const map: MidiMap = {};
  for (const id of actionIds) map[id] = Object.hasOwn(src, id) ? src[id] : null;
  return map;
}

/** The map with the action bound to the note; other actions on that note keep it. */
export function bindNote(map: MidiMap, actionId: string, note: number): MidiMap {
  return { ...map, [actionId]: note };
}

/** The ids bound to the note, in map order. */
export function actionsForNote(map: MidiMap, note: number): string[] {
  return Object.keys(map).filter((id) => map[id] === note);
}
