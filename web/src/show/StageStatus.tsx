// The stage chrome: what is playing, what comes next, and the overlays exactly as the
// program shows them. Subscribed to the show snapshot, so the once-a-second numbers
// re-render only this.
import { useSyncExternalStore } from "react";
import { OverlayLayer } from "../overlay/OverlayLayer";
import type { OverlayBroadcast } from "../overlay/store";
import { showState, showVersion, subscribeShow } from "./showStore";

export interface StageStatusProps {
  pinned: boolean;
  inPlaylist: boolean;
  blackout: boolean;
}

export function StageStatus({ pinned, inPlaylist, blackout }: StageStatusProps) {
  useSyncExternalStore(subscribeShow, showVersion);
  const s = showState();
  const chip = pinned ? "pinned" : inPlaylist ? "playlist" : "auto journey";
  return (
    <>
      <OverlayLayer state={(s.overlay as OverlayBroadcast | null) ?? null} blackout={blackout} />
      <div className="stage-status">
        <div className="now">
          <span className="now-label">NOW PLAYING</span>
          <span className="now-name">{s.worldName}</span>
          <span className={`mode-chip mode-${chip.replace(" ", "-")}`}>{chip}</span>
        </div>
        {s.nextWorldName !== null && (
          <div className="next">
            <span className="next-label">next up</span>
            <span className="next-name">{s.nextWorldName}</span>
          </div>
        )}
      </div>
    </>
  );
}
