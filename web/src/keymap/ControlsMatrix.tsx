// The keyboard card: every binding, and rebinding by pressing the new key.
import { useEffect, useState, useSyncExternalStore } from "react";
import {
  ACTION_INFO,
  BINDABLE_ACTIONS,
  keyFor,
  keyIsReserved,
  keymapVersion,
  labelForCode,
  setKey,
  subscribeKeymap,
  type BindableAction,
} from "./index";
import "./controls.css";

export const FIXED_ROWS: readonly { label: string; detail: string; keys: string }[] = [
  { label: "Logo overlays 1–0", detail: "toggle a logo on the show", keys: "1 – 0" },
  { label: "Favorite pads 1–4", detail: "pin a favorite instantly", keys: "⇧1 – ⇧4" },
  { label: "Canned messages 1–3", detail: "toggle a prepared marquee", keys: "⇧5 – ⇧7" },
];

export const RESERVED_NOTICE = "Number keys are reserved for the logo family (1–0) — pick another key.";

export function ControlsMatrix() {
  useSyncExternalStore(subscribeKeymap, keymapVersion);
  const [armed, setArmed] = useState<BindableAction | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    if (armed === null) return;
    // Capturing on the window: the next key press is the new binding and nothing else,
    // not a show key, not typing.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.code === "Escape") {
        // cancelled
      } else if (keyIsReserved(e.code)) {
        setNotice(RESERVED_NOTICE);
      } else {
        setKey(armed, e.code);
        setNotice(null);
      }
      setArmed(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [armed]);

  return (
    <div className="v-card controls-card">
      <h3>KEYBOARD</h3>
      <div className="controls-head">
        <span>ACTION</span>
        <span>KEYBOARD</span>
      </div>
      {BINDABLE_ACTIONS.map((a) => (
        <div key={a} className="controls-row">
          <span className="controls-label">
            {ACTION_INFO[a].label}
            <small>{ACTION_INFO[a].detail}</small>
          </span>
          <button
            type="button"
            className={armed === a ? "controls-chip armed" : "controls-chip"}
            data-action={a}
            onClick={() => setArmed((cur) => (cur === a ? null : a))}
          >
            {armed === a ? "press a key…" : labelForCode(keyFor(a))}
          </button>
        </div>
      ))}
      {FIXED_ROWS.map((r) => (
        <div key={r.label} className="controls-row fixed">
          <span className="controls-label">
            {r.label}
            <small>{r.detail}</small>
          </span>
          <span className="controls-keys">{r.keys}</span>
        </div>
      ))}
      {notice !== null && <p className="controls-notice">{notice}</p>}
      <p className="controls-hint">Click a mapping, press the new key (Esc cancels). MIDI mappings learn in the MIDI card.</p>
    </div>
  );
}
