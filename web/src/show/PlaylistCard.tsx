import { useSyncExternalStore } from "react";
import { worldName } from "../library/pads";
import { getSetlist, libraryVersion, setlists, subscribeLibrary } from "../library/store";
import { showState, showVersion, subscribeShow } from "./showStore";
import "./showCards.css";

export interface PlaylistCardProps {
  activeSetlistId: number | null;
  onRun: (id: number | null) => void;
  onNext: () => void;
}

const AUTO = "";

/** The running setlist's queue; the only part of the card that follows the show snapshot. */
function Queue({ items }: { items: readonly string[] }) {
  useSyncExternalStore(subscribeShow, showVersion);
  const current = showState().currentWorldId;
  return (
    <ol className="playlist-queue">
      {items.map((id, i) => (
        <li key={i} className={id === current ? "on" : undefined}>
          {i + 1}. {worldName(id)}
        </li>
      ))}
    </ol>
  );
}

/** The show page's setlist selector: choosing an entry is the switch itself. */
export function PlaylistCard({ activeSetlistId, onRun, onNext }: PlaylistCardProps) {
  useSyncExternalStore(subscribeLibrary, libraryVersion);
  const running = getSetlist(activeSetlistId);
  return (
    <div className="card playlist-card">
      <div className="card-head">PLAYLIST</div>
      <select
        value={running ? String(running.id) : AUTO}
        onChange={(e) => onRun(e.target.value === AUTO ? null : Number(e.target.value))}
      >
        <option value={AUTO}>Auto journey — Director picks</option>
        {setlists().map((s) => (
          <option key={s.id} value={String(s.id)} disabled={s.items.length === 0}>
            {`${s.name} (${s.items.length})`}
          </option>
        ))}
      </select>
      {running && (
        <>
          <button type="button" className="btn" onClick={onNext}>
            Next ⏭
          </button>
          <Queue items={running.items} />
        </>
      )}
    </div>
  );
}
