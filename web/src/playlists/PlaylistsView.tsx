import { useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { worldName } from "../library/pads";
import {
  HOLD_CHOICES,
  createSetlist,
  deleteSetlist,
  getSetlist,
  libraryVersion,
  renameSetlist,
  setSetlistHold,
  setSetlistItems,
  setlists,
  subscribeLibrary,
  type Setlist,
} from "../library/store";
import { setView } from "../shell/navStore";
import { WorldThumb } from "../ui/WorldThumb";
import { useVisit } from "../ui/useVisit";
import { appWorlds } from "../worlds";
import { moveItem } from "./reorder";
import "./playlists.css";

export interface PlaylistsViewProps {
  activeSetlistId: number | null;
  onRunSetlist: (id: number | null) => void;
  quarantined: readonly string[];
}

/** Name field of a new setlist: Enter or "Create" creates, Escape closes. */
function NewSetlist({ onCreated }: { onCreated: (s: Setlist) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const fallback = `Set ${setlists().length + 1}`;

  const create = () => {
    const name = text.trim() || fallback;
    setOpen(false);
    setText("");
    // A refused creation adds nothing; its rejection is left to the page's unhandled-rejection log.
    void createSetlist(name).then(onCreated);
  };

  if (!open) {
    return (
      <button type="button" className="pl-new" onClick={() => setOpen(true)}>
        + New playlist
      </button>
    );
  }
  return (
    <div className="pl-new-row">
      <input
        autoFocus
        className="pl-field"
        placeholder={fallback}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") create();
          else if (e.key === "Escape") {
            setOpen(false);
            setText("");
          }
        }}
      />
      <button type="button" className="btn" onClick={create}>
        Create
      </button>
    </div>
  );
}

/** The selected setlist's title; pressed, it becomes a field that renames on Enter or blur. */
function Title({ setlist }: { setlist: Setlist }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  // Enter and Escape close the field; the blur that may follow must not act a second time.
  const live = useRef(false);

  const close = (commit: boolean) => {
    if (!live.current) return;
    live.current = false;
    setEditing(false);
    const name = text.trim();
    if (commit && name !== "") renameSetlist(setlist.id, name);
  };

  if (!editing) {
    return (
      <button
        type="button"
        className="pl-title"
        title="Click to rename"
        onClick={() => {
          live.current = true;
          setText(setlist.name);
          setEditing(true);
        }}
      >
        {setlist.name}
      </button>
    );
  }
  return (
    <input
      autoFocus
      className="pl-field pl-title-field"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => close(true)}
      onKeyDown={(e: KeyboardEvent) => {
        e.stopPropagation();
        if (e.key === "Enter") close(true);
        else if (e.key === "Escape") close(false);
      }}
    />
  );
}

function Editor({ setlist, running, quarantined, onRunSetlist, onDeleted }: {
  setlist: Setlist;
  running: boolean;
  quarantined: readonly string[];
  onRunSetlist: (id: number | null) => void;
  onDeleted: () => void;
}) {
  const dragFrom = useRef<number | null>(null);
  const items = setlist.items;

  const drop = (to: number) => {
    const from = dragFrom.current;
    dragFrom.current = null;
    if (from === null) return;
    const next = moveItem(items, from, to);
    if (next) setSetlistItems(setlist.id, next);
  };

  return (
    <div className="pl-editor">
      <Title key={setlist.id} setlist={setlist} />
      <div className="pl-hold">
        <span className="pl-label">HOLD</span>
        {HOLD_CHOICES.map((h) => (
          <button
            key={h}
            type="button"
            className={setlist.hold_sec === h ? "pl-hold-btn on" : "pl-hold-btn"}
            aria-pressed={setlist.hold_sec === h}
            onClick={() => setSetlistHold(setlist.id, h)}
          >
            {h}s
          </button>
        ))}
      </div>

      {items.length === 0 ? (
        <p className="hint">Empty — click a world below to add it. Drag rows to reorder.</p>
      ) : (
        <ol className="pl-items">
          {items.map((id, i) => (
            <li
              key={i}
              className="pl-item"
              draggable
              onDragStart={(e) => {
                dragFrom.current = i;
                e.dataTransfer?.setData("text/plain", String(i));
              }}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                drop(i);
              }}
              onDragEnd={() => {
                dragFrom.current = null;
              }}
            >
              <span className="pl-grip" title="Drag to reorder">
                ⠿
              </span>
              <WorldThumb id={id} className="thumb-small" />
              <span className="pl-item-name">
                {i + 1}. {worldName(id)}
                {quarantined.includes(id) && <span title="Benched — will be skipped"> ⚠</span>}
              </span>
              <button
                type="button"
                className="pl-remove"
                title="Remove"
                onClick={() => setSetlistItems(setlist.id, items.filter((_, j) => j !== i))}
              >
                ✕
              </button>
            </li>
          ))}
        </ol>
      )}

      <div className="pl-label">ADD WORLDS</div>
      <div className="pl-add">
        {appWorlds().map((w) => (
          <button
            key={w.id}
            type="button"
            className="pl-add-btn"
            title={`Add ${w.name}`}
            // The list as stored now, not as last drawn: quick presses must each add one.
            onClick={() => setSetlistItems(setlist.id, [...(getSetlist(setlist.id)?.items ?? setlist.items), w.id])}
          >
            <WorldThumb id={w.id} className="thumb-small" />
            <span>{w.name}</span>
          </button>
        ))}
      </div>

      <div className="pl-actions">
        {running ? (
          <button type="button" className="btn primary" onClick={() => setView("show")}>
            ● Running — open Show →
          </button>
        ) : (
          <button
            type="button"
            className="btn primary"
            disabled={items.length === 0}
            onClick={() => {
              onRunSetlist(setlist.id);
              setView("show");
            }}
          >
            ▶ Run in Show
          </button>
        )}
        <button
          type="button"
          className="btn danger"
          onClick={() => {
            // The journey must not go on stepping through a setlist that no longer exists.
            if (running) onRunSetlist(null);
            deleteSetlist(setlist.id);
            onDeleted();
          }}
        >
          Delete
        </button>
      </div>
    </div>
  );
}

/** The setlist builder: the setlists on the left, the selected one's editor on the right.
 * Selection, open fields and a drag in progress start afresh each time the view is shown. */
export function PlaylistsView(props: PlaylistsViewProps) {
  return <Builder key={useVisit("playlists")} {...props} />;
}

function Builder({ activeSetlistId, onRunSetlist, quarantined }: PlaylistsViewProps) {
  useSyncExternalStore(subscribeLibrary, libraryVersion);
  const all = setlists();
  const [selectedId, setSelectedId] = useState<number | null>(() => all[0]?.id ?? null);
  const selected = getSetlist(selectedId);

  return (
    <section className="playlists">
      <div className="pl-left">
        <NewSetlist onCreated={(s) => setSelectedId(s.id)} />
        {all.length === 0 ? (
          <p className="hint">No playlists yet — build one for your next set.</p>
        ) : (
          all.map((s) => (
            <button
              key={s.id}
              type="button"
              className={s.id === selectedId ? "pl-entry on" : "pl-entry"}
              aria-current={s.id === selectedId ? "true" : undefined}
              onClick={() => setSelectedId(s.id)}
            >
              <b>{s.name}</b>
              <span className="pl-meta">
                {s.items.length} worlds · hold {s.hold_sec}s
              </span>
              {s.id === activeSetlistId && <span className="pl-running">● RUNNING</span>}
            </button>
          ))
        )}
      </div>
      <div className="pl-right">
        {selected ? (
          <Editor
            key={selected.id}
            setlist={selected}
            running={selected.id === activeSetlistId}
            quarantined={quarantined}
            onRunSetlist={onRunSetlist}
            onDeleted={() => setSelectedId(setlists()[0]?.id ?? null)}
          />
        ) : (
          <p className="hint">Select a playlist — or create one.</p>
        )}
      </div>
    </section>
  );
}
