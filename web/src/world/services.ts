// What the show runtime reads from its neighbours in the control window: the live audio
// capture, the library's flags and setlists, the thumbnail store and the 3D worlds' build
// knobs. Each owner installs its own at boot; until then the show runs on the demo groove
// with no hidden worlds, no setlists and no thumbnails.
import type { StereoAnalyser } from "@tavro/engine";

export interface Setlist {
  id: number;
  name: string;
  hold_sec: number;
  items: string[];
}

export type StereoSource = Pick<StereoAnalyser, "readChannels">;

export interface ShowServices {
  /** A live capture feeds the analysis (else the demo groove plays). */
  captureActive(): boolean;
  stereo(): StereoSource;
  /** How often the live capture's sound broke (its buffer ran dry, jumped or restarted) so far. */
  feedBreaks(): number;
  /** The analysis clock of the live capture, s, at page time `pageSec` (the stream's own time). */
  captureClock(pageSec: number): number;
  /** Ids the performer hid from the automatic journey. */
  hiddenIds(): ReadonlySet<string>;
  getSetlist(id: number | null): Setlist | null;
  /** Lets the thumbnail store photograph the preview right after it was drawn. */
  thumbTick(canvas: HTMLCanvasElement, worldId: string, eligible: boolean, now: number): void;
  /** Construction-time density of the 3D worlds built from now on. */
  setWorldDetail(detail: number): void;
  /** No shadow maps and no occlusion for the 3D worlds built from now on. */
  setLowEnd(on: boolean): void;
}

const NO_HIDDEN: ReadonlySet<string> = new Set();

const defaults: ShowServices = {
  captureActive: () => false,
  stereo: () => ({ readChannels: () => null }),
  feedBreaks: () => 0,
  captureClock: (pageSec) => pageSec,
  hiddenIds: () => NO_HIDDEN,
  getSetlist: () => null,
  thumbTick: () => {},
  setWorldDetail: () => {},
  setLowEnd: () => {},
};

/** Read at the moment of use, so an owner installed later takes effect at once. */
export const services: ShowServices = { ...defaults };

export function installShowServices(partial: Partial<ShowServices>): void {
  Object.assign(services, partial);
}

/** Back to the defaults (tests). */
export function resetShowServices(): void {
  Object.assign(services, defaults);
}
