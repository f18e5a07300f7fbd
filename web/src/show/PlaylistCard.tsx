import { useSyncExternalStore } from "react";
import { worldName } from "../library/pads";
import { getSetlist, libraryVersion, setlists, subscribeLibrary } from "../library/store";
import { showState, showVersion, subscribeShow } from "./showStore";
import "./showCards.css";

export interface PlaylistCardProps {
  activeSetlistId: number | null;
  onRun: (id: number | null) => void;
  onNext: () => void;
  /** Benched world ids: their entries are marked, as the journey skips them. */
  quarantined?: ReadonlySet<string>;
  /** False while the running setlist has nothing left to play and the auto journey runs. */
  playing?: boolean;
}

const NONE: ReadonlySet<string> = new Set();

const AUTO = "";

/**
 * The running setlist's queue; the only part of the card that follows the show snapshot.
 * The current world is marked only while the setlist plays: the auto journey standing in
 * for it may well show a world that is also in the list.
 */
function Queue({ items, benched, playing }: { items: readonly string[]; benched: ReadonlySet<string>; playing: boolean }) {
  useSyncExternalStore(subscribeShow, showVersion);
  const current = showState().currentWorldId;
  return (
    <ol className="playlist-queue">
      {items.map((id, i) => (
        <li key={i} className={playing && id === current ? "on" : benched.has(id) ? "benched" : undefined}>
          {i + 1}. {worldName(id)}
          {benched.has(id) && <span title="Benched — will be skipped"> ⚠</span>}
        </li>
      ))}
    </ol>
  );
}

/** The show page's setlist selector: choosing an entry is the switch itself. */
export function PlaylistCard({ activeSetlistId, onRun, onNext, quarantined = NONE, playing = true }: PlaylistCardProps) {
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
          {!playing && <div className="playlist-note">Every entry is benched — the auto journey plays</div>}
          <Queue items={running.items} benched={quarantined} playing={playing} />
        </>
      )}
    </div>
  );
}
