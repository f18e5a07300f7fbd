// The MIDI card: pick an input, connect, and teach each show action a pad. It lives with the
// control view, hidden or not, so notes run their actions and learning completes whatever
// view is shown.
import { useEffect, useRef, useState } from "react";
import { diag } from "../diag";
import { invoke, listen } from "../host";
import { kvSet } from "../settingsKv";
import { actionsForNote, bindNote, loadMidiMap, type MidiAction, type MidiMap } from "./midiMap";
import "./midi.css";
import { errorText } from "../errorText";

export const PORT_POLL_MS = 3000;

export interface MidiPort {
  index: number;
  name: string;
}

interface MidiNote {
  note: number;
  velocity: number;
  channel: number;
}

export function MidiSection({ actions }: { actions: readonly MidiAction[] }) {
  const [ports, setPorts] = useState<MidiPort[]>([]);
  const [selected, setSelected] = useState(0);
  const [connected, setConnectedState] = useState<string | null>(null);
  const [map, setMapState] = useState<MidiMap>(() => loadMidiMap(actions.map((a) => a.id)));
  const [armed, setArmedState] = useState<string | null>(null);
  const [lastNote, setLastNote] = useState<number | null>(null);

  // Notes arrive as events: they read the current values through these.
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  const mapRef = useRef(map);
  const armedRef = useRef(armed);
  const connectedRef = useRef(connected);
  const setMap = (m: MidiMap) => {
    mapRef.current = m;
    setMapState(m);
  };
  const setArmed = (id: string | null) => {
    armedRef.current = id;
    setArmedState(id);
  };
  // The connected state is the card's own: it is set by its own connect and disconnect and
  // never read back from the host.
  const setConnected = (name: string | null) => {
    connectedRef.current = name;
    setConnectedState(name);
  };

  useEffect(() => {
    let live = true;
    // While connected the list stands still: the port selector is locked then anyway.
    const relist = () => {
      if (connectedRef.current !== null) return;
      invoke<MidiPort[]>("midi_list_inputs").then(
        (list) => {
          if (!live || !Array.isArray(list) || connectedRef.current !== null) return;
          setPorts(list);
          setSelected((s) => (s < list.length ? s : 0));
        },
        () => {},
      );
    };
    relist();
    const timer = setInterval(relist, PORT_POLL_MS);

    let unlisten: (() => void) | null = null;
    listen<MidiNote>("midi-note", ({ payload }) => {
      const note = payload?.note;
      if (typeof note !== "number") return;
      setLastNote(note);
      const learning = armedRef.current;
      if (learning !== null) {
        // The note binds; nothing runs for it.
        setArmed(null);
        const next = bindNote(mapRef.current, learning, note);
        setMap(next);
        kvSet("midi.v3", next);
        diag(`tick: midi learned note ${note} → ${learning}`);
        return;
      }
      for (const id of actionsForNote(mapRef.current, note)) actionsRef.current.find((a) => a.id === id)?.run();
    }).then(
      (u) => (live ? (unlisten = u) : u()),
      () => {},
    );

    return () => {
      live = false;
      clearInterval(timer);
      unlisten?.();
      // The device is released when the control view goes (sign-out).
      invoke("midi_stop").catch(() => {});
    };
  }, []);

  const toggleConnection = () => {
    if (connectedRef.current !== null) {
      invoke("midi_stop").then(
        () => setConnected(null),
        (e: unknown) => diag(`err: midi: ${errorText(e)}`),
      );
      return;
    }
    invoke<string>("midi_start", { portIndex: selected }).then(
      (name) => setConnected(typeof name === "string" ? name : ""),
      (e: unknown) => diag(`err: midi: ${errorText(e)}`),
    );
  };

  const chipText = (id: string) => {
    if (armed === id) return "hit a pad…";
    const n = map[id];
    return n === null || n === undefined ? "learn" : `note ${String(n)}`;
  };

  return (
    <div className="midi-section">
      <div className="midi-row">
        <span className="midi-key">Controller</span>
        <span className={connected !== null ? "midi-status on" : "midi-status"}>{connected ?? "not connected"}</span>
      </div>
      <div className="midi-row">
        <select
          className="midi-port"
          aria-label="MIDI input"
          value={ports.length > 0 ? selected : ""}
          disabled={connected !== null}
          onChange={(e) => setSelected(Number(e.target.value))}
        >
          {ports.length === 0 ? (
            <option value="">no MIDI inputs found</option>
          ) : (
            ports.map((p) => (
              <option key={p.index} value={p.index}>
                {p.name}
              </option>
            ))
          )}
        </select>
        <button type="button" className="midi-connect" disabled={ports.length === 0} onClick={toggleConnection}>
          {connected !== null ? "Disconnect" : "Connect"}
        </button>
      </div>
      {connected !== null && (
        <>
          <div className="midi-head">
            <span>ACTION</span>
            <span>PAD</span>
          </div>
          {actions.map((a) => (
            <div key={a.id} className="midi-map-row">
              <span className="midi-label">{a.label}</span>
              <button
                type="button"
                className={armed === a.id ? "midi-chip armed" : map[a.id] !== null ? "midi-chip bound" : "midi-chip"}
                data-action={a.id}
                onClick={() => setArmed(armedRef.current === a.id ? null : a.id)}
              >
                {chipText(a.id)}
              </button>
            </div>
          ))}
          <p className="midi-hint">
            Click a mapping, hit a pad (last hit: {lastNote ?? "—"}). Keyboard shortcuts live in Controls &amp; Shortcuts.
          </p>
        </>
      )}
    </div>
  );
}
