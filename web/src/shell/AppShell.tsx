// The control window's frame: top bar, rail, and one content area in which every view
// stays mounted. The show view's canvas feeds the program picture, so hiding a view must
// never unmount it.
import { useSyncExternalStore, type ReactNode } from "react";
import { showState, showVersion, subscribeShow } from "../show/showStore";
import { AlertStack } from "./AlertStack";
import { Tour } from "./Tour";
import { VIEW_IDS, currentView, navVersion, setView, subscribeNav, type ViewId } from "./navStore";
import "./shell.css";

export interface AppShellProps {
  outputOpen: boolean;
  error: string | null;
  views: Record<ViewId, ReactNode>;
}

const RAIL: readonly (ViewId | "gap")[] = ["show", "library", "playlists", "gap", "overlays", "controls", "system", "account"];

const ICONS: Record<ViewId, ReactNode> = {
  show: <path d="M4 6h16v10H4zM9 20h6M12 16v4" />,
  library: <path d="M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z" />,
  playlists: <path d="M4 6h12M4 11h12M4 16h8M18 14v6l4-3z" />,
  overlays: <path d="M12 3l9 5-9 5-9-5zM3 13l9 5 9-5" />,
  controls: <path d="M3 7h18v10H3zM7 11h2M11 11h2M15 11h2M8 14h8" />,
  system: <path d="M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2" />,
  account: <path d="M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21c1-4 4-6 8-6s7 2 8 6" />,
};

function OnAirPill({ outputOpen }: { outputOpen: boolean }) {
  useSyncExternalStore(subscribeShow, showVersion);
  const live = outputOpen || showState().feedRero;
  return (
    <div
      className={live ? "onair live" : "onair"}
      title="ON AIR when an audience can see the feed — the show output is fullscreen or an NDI receiver is connected"
    >
      <span className="dot" />
      {live ? "ON AIR" : "STANDBY"}
    </div>
  );
}

function BpmChip() {
  useSyncExternalStore(subscribeShow, showVersion);
  const { bpm, bpmConfidence, audioRero } = showState().hud;
  const shown = audioRero && bpm > 0 ? String(Math.round(bpm)) : "—";
  const dim = !audioRero || bpmConfidence < 0.5;
  return (
    <div
      className={dim ? "bpm dim" : "bpm"}
      title={audioRero ? "Beat grid from the captured audio" : "No audio source — pick one in the Audio card"}
    >
      <span className="bpm-value">{shown}</span>
      <span className="bpm-label">BPM</span>
    </div>
  );
}

export function AppShell({ outputOpen, error, views }: AppShellProps) {
  useSyncExternalStore(subscribeNav, navVersion);
  const current = currentView();
  return (
    <div className="shell">
      <header className="topbar">
        <div className="wordmark">
          TAVRO <em>Zive</em>
        </div>
        <OnAirPill outputOpen={outputOpen} />
        {error !== null && (
          <div className="topbar-error" title={error}>
            {error}
          </div>
        )}
        <BpmChip />
      </header>
      <nav className="rail">
        {RAIL.map((v, i) =>
          v === "gap" ? (
            <div key={`gap-${i}`} className="rail-gap" />
          ) : (
            <button
              key={v}
              type="button"
              className={v === current ? "rail-btn current" : "rail-btn"}
              data-tour={v}
              aria-current={v === current ? "page" : undefined}
              onClick={() => setView(v)}
            >
              <svg viewBox="0 0 24 24" width="23" height="23" aria-hidden="true">
                {ICONS[v]}
              </svg>
              <span>{v.toUpperCase()}</span>
            </button>
          ),
        )}
      </nav>
      <main className="content">
        {VIEW_IDS.map((v) => (
          <section key={v} className={`view view-${v}`} hidden={v !== current}>
            {views[v]}
          </section>
        ))}
      </main>
      <AlertStack />
      <Tour />
    </div>
  );
}
