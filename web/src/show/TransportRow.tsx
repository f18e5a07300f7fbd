// The transport verbs under the stage.
export type TransportAction = "prev" | "next" | "pin" | "blackout";

export interface TransportRowProps {
  inPlaylist: boolean;
  pinned: boolean;
  blackout: boolean;
  onNext(): void;
  onPrev(): void;
  onTogglePin(): void;
  onToggleBlackout(): void;
  /** The label of the key bound to an action, when key bindings are installed. */
  keyLabel?: (action: TransportAction) => string;
}

export function TransportRow(p: TransportRowProps) {
  const hint = (text: string, action: TransportAction) => (p.keyLabel ? `${text} · ${p.keyLabel(action)}` : text);
  return (
    <div className="transport" data-tour="transport">
      <button type="button" className="tr-btn" onClick={p.onPrev}>
        <span className="tr-label">⏮ Back</span>
        <span className="tr-hint">{hint("previous world", "prev")}</span>
      </button>
      <button type="button" className="tr-btn primary" onClick={p.onNext}>
        <span className="tr-label">Next ⏭</span>
        <span className="tr-hint">{hint(p.inPlaylist ? "hard cut, next entry" : "cut on the bar", "next")}</span>
      </button>
      <button type="button" className={p.pinned ? "tr-btn marked" : "tr-btn"} aria-pressed={p.pinned} onClick={p.onTogglePin}>
        <span className="tr-label">{p.pinned ? "Pinned 📌" : "Pin 📌"}</span>
        <span className="tr-hint">{hint("hold this world", "pin")}</span>
      </button>
      <button
        type="button"
        className={p.blackout ? "tr-btn danger armed" : "tr-btn danger"}
        aria-pressed={p.blackout}
        onClick={p.onToggleBlackout}
      >
        <span className="tr-label">{p.blackout ? "BLACKED OUT" : "Blackout"}</span>
        <span className="tr-hint">{hint("go dark, keep signal", "blackout")}</span>
      </button>
    </div>
  );
}
