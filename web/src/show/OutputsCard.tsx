// The show page's card for the program output: display choice, present and close, the
// control canvas's render quality, and the two video feeds.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { invoke } from "../host";
import { showState, showVersion, subscribeShow } from "./showStore";
import "./OutputsCard.css";

export interface MonitorInfo {
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  scale: number;
}

export interface OutputsCardProps {
  outputOpen: boolean;
  monitorIndex: number;
  onMonitorChange: (index: number) => void;
  onToggleFullscreen: () => void;
}

// Whether the host offers the local sender cannot change while the page lives: asked once.
let localShareCache: boolean | undefined;

/** Forgets the cached answer (tests start each case from a fresh page). */
export function resetLocalShareCache(): void {
  localShareCache = undefined;
}

/** The local sender's name on the platform the page runs on. */
export function localShareName(userAgent: string): string {
  if (userAgent.includes("Windows")) return "Spout";
  if (userAgent.includes("Macintosh") || userAgent.includes("Mac OS")) return "Syphon";
  // Elsewhere the local feed is the host's shared-memory sender.
  return "Shared memory";
}

export function monitorLabel(m: MonitorInfo, index: number): string {
  const name = m.name === "" ? `Display ${index + 1}` : m.name;
  return `${name} — ${m.width}×${m.height}`;
}

function Switch({ on, label, onToggle }: { on: boolean; label: string; onToggle: () => void }) {
  return (
    <button type="button" className={on ? "switch on" : "switch"} aria-pressed={on} aria-label={label} onClick={onToggle}>
      <span className="knob" />
    </button>
  );
}

export function OutputsCard({ outputOpen, monitorIndex, onMonitorChange, onToggleFullscreen }: OutputsCardProps) {
  const [monitors, setMonitors] = useState<MonitorInfo[]>([]);
  const [ndiOn, setNdiOn] = useState(true);
  const [localOn, setLocalOn] = useState(true);
  const [localAvail, setLocalAvail] = useState(localShareCache ?? false);
  useSyncExternalStore(subscribeShow, showVersion);
  const quality = Math.round(showState().quality * 100);

  // Displays come and go while the application runs: the list is asked for again on focus.
  const refreshMonitors = useCallback(() => {
    invoke<MonitorInfo[]>("list_monitors")
      .then((list) => setMonitors(Array.isArray(list) ? list : []))
      .catch(() => {});
  }, []);

  useEffect(() => {
    let live = true;
    if (localShareCache === undefined) {
      invoke<boolean>("local_share_available")
        .then((avail) => {
          localShareCache = avail === true;
          if (live) setLocalAvail(localShareCache);
        })
        .catch(() => {});
    }
    refreshMonitors();
    return () => {
      live = false;
    };
  }, [refreshMonitors]);

  const toggle = (kind: "ndi" | "local", next: boolean) => {
    (kind === "ndi" ? setNdiOn : setLocalOn)(next);
    invoke("sender_set_enabled", { kind, enabled: next }).catch(() => {});
  };

  const localLabel = `${localShareName(navigator.userAgent)} (this machine)`;

  return (
    <section className="card outputs-card" data-tour="outputs">
      <h3>OUTPUTS</h3>
      <div className="row">
        <span className="label">Screen</span>
        <select
          value={monitorIndex}
          disabled={outputOpen}
          onFocus={refreshMonitors}
          onChange={(e) => onMonitorChange(Number(e.target.value))}
        >
          {monitors.map((m, i) => (
            <option key={i} value={i}>
              {monitorLabel(m, i)}
            </option>
          ))}
        </select>
      </div>
      <div className="row">
        <span className="label">Fullscreen</span>
        <button type="button" className={outputOpen ? "present on" : "present"} onClick={onToggleFullscreen}>
          {outputOpen ? "Close (Esc)" : "Present"}
        </button>
      </div>
      <div className="row">
        <span className="label">Render quality</span>
        <span className="value">{`auto · ${quality}%`}</span>
      </div>
      <div className="row">
        <span className="label">NDI network stream</span>
        <Switch on={ndiOn} label="NDI network stream" onToggle={() => toggle("ndi", !ndiOn)} />
      </div>
      {localAvail && (
        <div className="row">
          <span className="label">{localLabel}</span>
          <Switch on={localOn} label={localLabel} onToggle={() => toggle("local", !localOn)} />
        </div>
      )}
    </section>
  );
}
