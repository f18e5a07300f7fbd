import { useState, useSyncExternalStore } from "react";
import { stopKeys } from "../ui/stopKeys";
import { useVisit } from "../ui/useVisit";
import { WorldThumb } from "../ui/WorldThumb";
import { appWorlds, playsThisStart } from "../worlds";
import { ARCHETYPE_CHIPS, visibleWorlds, type LibraryFilter } from "./filter";
import { libraryVersion, setWorldFlag, subscribeLibrary, worldFlags } from "./store";
import "./library.css";

export interface LibrarySectionProps {
  pinnedId: string | null;
  onPin: (id: string | null) => void;
  quarantined: readonly string[];
  onPoolChanged: () => void;
}

/** Filter and search start afresh each time the library is shown. */
export function LibrarySection(props: LibrarySectionProps) {
  return <Library key={useVisit("library")} {...props} />;
}

function Library({ pinnedId, onPin, quarantined, onPoolChanged }: LibrarySectionProps) {
  useSyncExternalStore(subscribeLibrary, libraryVersion);
  const [filter, setFilter] = useState<LibraryFilter>("all");
  const [search, setSearch] = useState("");

  const worlds = appWorlds();
  const hiddenCount = worlds.filter((w) => worldFlags(w.id).hidden).length;
  const shown = visibleWorlds(worlds, worldFlags, filter, search);

  const chip = (id: LibraryFilter, label: string) => (
    <button key={id} type="button" className={filter === id ? "lib-chip on" : "lib-chip"} aria-pressed={filter === id} onClick={() => setFilter(id)}>
      {label}
    </button>
  );

  return (
    <section className="library">
      <div className="lib-bar">
        {chip("all", `All · ${worlds.length}`)}
        {chip("favorites", "★ Favorites")}
        {ARCHETYPE_CHIPS.map((a) => chip(a.id, a.label))}
        {hiddenCount > 0 && chip("hidden", `Hidden · ${hiddenCount}`)}
        <input
          className="lib-search"
          type="search"
          placeholder="Search worlds…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={stopKeys}
        />
      </div>
      {shown.length === 0 ? (
        <p className="hint">Nothing matches — clear the search or filter.</p>
      ) : (
        <div className="lib-grid">
          {shown.map((w) => {
            const f = worldFlags(w.id);
            const pinned = pinnedId === w.id;
            const later = !playsThisStart(w.id);
            return (
              <div key={w.id} className={f.hidden ? "lib-card hidden" : "lib-card"} data-world={w.id}>
                <WorldThumb id={w.id} className="thumb-16x9">
                  <button
                    type="button"
                    className={f.favorite ? "lib-star on" : "lib-star"}
                    title={f.favorite ? "Unfavorite" : "Favorite (lands on your pads)"}
                    onClick={() => {
                      setWorldFlag(w.id, { favorite: !f.favorite });
                      onPoolChanged();
                    }}
                  >
                    {f.favorite ? "★" : "☆"}
                  </button>
                </WorldThumb>
                <div className="lib-name">
                  {w.name}
                  {later && (
                    <span className="lib-new" title="Downloaded during this start: it plays from the next start">
                      {" "}
                      NEW
                    </span>
                  )}
                  {quarantined.includes(w.id) && <span title="Benched by the perf watchdog — see Set Up"> ⚠</span>}
                </div>
                <div className="lib-arch">{w.archetype}</div>
                <div className="lib-actions">
                  <button
                    type="button"
                    className="lib-hide"
                    title={f.hidden ? "Back into rotation" : "Hide from rotation"}
                    onClick={() => {
                      setWorldFlag(w.id, { hidden: !f.hidden });
                      onPoolChanged();
                    }}
                  >
                    {f.hidden ? "Unhide" : "Hide"}
                  </button>
                  <button
                    type="button"
                    className={pinned ? "lib-play on" : "lib-play"}
                    title={later ? "Plays from the next start" : pinned ? "Release pin" : "Pin this world now"}
                    disabled={later}
                    onClick={() => onPin(pinned ? null : w.id)}
                  >
                    {pinned ? "⏸ Pinned" : "▶ Play"}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
