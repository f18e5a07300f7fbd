// The performer's cockpit. Pure presentation: the control world view owns every value.
import { useMemo, useSyncExternalStore, type RefObject } from "react";
import { getSetlist, libraryVersion, subscribeLibrary } from "../library/store";
import { setlistPool } from "../world/journey";
import { AudioCard } from "./AudioCard";
import { OutputsCard } from "./OutputsCard";
import { OverlaysCard } from "./OverlaysCard";
import { PadDeck } from "./PadDeck";
import { PlaylistCard } from "./PlaylistCard";
import { StageStatus } from "./StageStatus";
import { TransportRow, type TransportAction } from "./TransportRow";
import "./ShowPage.css";

export interface ShowPageProps {
  canvasRef: RefObject<HTMLCanvasElement | null>;
  pinnedId: string | null;
  activeSetlistId: number | null;
  blackout: boolean;
  outputOpen: boolean;
  monitorIndex: number;
  onNextWorld(): void;
  onPrevWorld(): void;
  togglePinCurrent(): void;
  toggleBlackout(): void;
  toggleOutput(): void;
  onPad(worldId: string): void;
  setError(text: string | null): void;
  setMonitorIndex(index: number): void;
  onRunSetlist(id: number | null): void;
  /** Benched world ids: a running setlist with none of its entries left plays the auto journey. */
  quarantined?: readonly string[];
  keyLabel?: (action: TransportAction) => string;
}

export function ShowPage(p: ShowPageProps) {
  useSyncExternalStore(subscribeLibrary, libraryVersion);
  const pinned = p.pinnedId !== null;
  const benched = useMemo(() => new Set(p.quarantined ?? []), [p.quarantined]);
  const running = getSetlist(p.activeSetlistId);
  // The chip and the Next hint name the journey that actually runs: a setlist whose every
  // entry is benched (or unknown here) has given way to the auto journey.
  const inPlaylist = running !== null && setlistPool(running.items, benched).length > 0;
  return (
    <div className="show-page">
      <div className="stage-col">
        <div className="stage-fit">
          <div className="stage">
            <canvas ref={p.canvasRef} className="stage-canvas" />
            <StageStatus pinned={pinned} inPlaylist={inPlaylist} blackout={p.blackout} />
          </div>
        </div>
        <TransportRow
          inPlaylist={inPlaylist}
          pinned={pinned}
          blackout={p.blackout}
          onNext={p.onNextWorld}
          onPrev={p.onPrevWorld}
          onTogglePin={p.togglePinCurrent}
          onToggleBlackout={p.toggleBlackout}
          keyLabel={p.keyLabel}
        />
        <PadDeck pinnedId={p.pinnedId} onPad={p.onPad} />
      </div>
      <div className="rail-col">
        <AudioCard onError={(t) => p.setError(t)} />
        <OutputsCard
          outputOpen={p.outputOpen}
          monitorIndex={p.monitorIndex}
          onMonitorChange={p.setMonitorIndex}
          onToggleFullscreen={p.toggleOutput}
        />
        <PlaylistCard
          activeSetlistId={p.activeSetlistId}
          onRun={p.onRunSetlist}
          onNext={p.onNextWorld}
          quarantined={benched}
          playing={inPlaylist}
        />
        <OverlaysCard />
      </div>
    </div>
  );
}
