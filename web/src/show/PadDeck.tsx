import { useSyncExternalStore } from "react";
import { padWorlds } from "../library/pads";
import { libraryVersion, subscribeLibrary } from "../library/store";
import { WorldThumb } from "../ui/WorldThumb";
import "./showCards.css";

/** Pads with a Shift key of their own. */
const KEYED_PADS = 4;

export function PadDeck({ pinnedId, onPad }: { pinnedId: string | null; onPad: (id: string) => void }) {
  useSyncExternalStore(subscribeLibrary, libraryVersion);
  const pads = padWorlds();
  return (
    <div className="pad-deck" data-tour="pads">
      <div className="card-head">PADS · FAVORITES (first 4 on ⇧1–⇧4)</div>
      {pads.length === 0 ? (
        <p className="hint">Star worlds in the Library and they land here — and on your pads.</p>
      ) : (
        <div className="pad-row">
          {pads.map((w, i) => {
            const keyed = i < KEYED_PADS;
            const pinned = pinnedId === w.id;
            return (
              <button
                key={w.id}
                type="button"
                className={pinned ? "pad on" : "pad"}
                aria-pressed={pinned}
                title={keyed ? `${w.name} — ⇧${i + 1}` : w.name}
                onClick={() => onPad(w.id)}
              >
                <WorldThumb id={w.id} className="thumb-16x10">
                  <span className="pad-badge">{keyed ? `⇧${i + 1}` : "·"}</span>
                </WorldThumb>
                <span className="pad-name">{w.name}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
