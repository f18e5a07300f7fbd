// One-frame events (a voice onset's pan event, a voice or source onset flag) live in the
// analysis frame of one step, but neither the preview nor the push runs on every step, and
// the output takes several pushes between its pictures or re-renders its last state until a
// newer one arrives. Each step gets a number; the events are kept with it, so every picture
// can take the events of all the steps it skipped, once. Steps that nobody sees (blackout, a
// covered or hidden window) hand their events to no later picture.
import type { MusicalFrame, PanEvent } from "@tavro/engine";

/** A pan event with the number of the step that analysed it. */
export type WirePanEvent = PanEvent & { seq: number };

/** A voice's (by position) or a source's (by id) onset flag with the number of its step. */
export type WireOnset = { seq: number; strength: number } & ({ voice: number } | { source: string });

/** At most this many events of each kind travel with one world state (a stalled output catches up on these). */
export const MAX_WIRE_EVENTS = 200;
/** Events this old, s of step time, are no longer sent: the output has drawn them by then. */
export const WIRE_EVENT_WINDOW_SEC = 0.5;

interface Onsets {
  onset: boolean;
  onsetStrength: number;
}

/** Drops the entries older than the window or beyond the cap, oldest first. */
function trim<T>(log: { t: number; e: T }[], t: number): void {
  let drop = 0;
  while (drop < log.length && (t - log[drop].t > WIRE_EVENT_WINDOW_SEC || log.length - drop > MAX_WIRE_EVENTS)) drop++;
  if (drop > 0) log.splice(0, drop);
}

/**
 * `list` with its onset flags set from `onsets` after step `since`: a flag is on where some
 * onset of that position (or id) is, at the largest strength among them, and off elsewhere.
 * `list` itself comes back when nothing changes.
 */
function flagged<T extends Onsets>(list: readonly T[], onsets: readonly WireOnset[], since: number, keyOf: (item: T, i: number) => number | string): T[] {
  let strength: Map<number | string, number> | null = null;
  for (const o of onsets) {
    if (o.seq <= since) continue;
    const key = "voice" in o ? o.voice : o.source;
    strength ??= new Map();
    strength.set(key, Math.max(strength.get(key) ?? 0, o.strength));
  }
  let out: T[] | null = null;
  for (let i = 0; i < list.length; i++) {
    const s = strength?.get(keyOf(list[i], i));
    const item = list[i];
    if (s === undefined ? !item.onset : item.onset && item.onsetStrength === s) continue;
    out ??= list.slice();
    out[i] = s === undefined ? { ...item, onset: false, onsetStrength: 0 } : { ...item, onset: true, onsetStrength: s };
  }
  return out ?? (list as T[]);
}

const byPosition = (_item: unknown, i: number) => i;
const byId = (item: { id: string }) => item.id;

/** `frame` with its voice and source onset flags set from the numbered onsets after step `since`. */
export function withOnsets(frame: MusicalFrame, onsets: readonly WireOnset[], since: number): MusicalFrame {
  const voices = flagged(frame.voices, onsets, since, byPosition);
  const sources = frame.sources ? flagged(frame.sources, onsets, since, byId) : undefined;
  if (voices === frame.voices && sources === frame.sources) return frame;
  const out: MusicalFrame = { ...frame, voices };
  if (sources) out.sources = sources;
  return out;
}

/** The control loop's record of the steps' one-frame events. */
export class StepEvents {
  /** Number of the last recorded step (0 before the first). */
  seq = 0;
  private readonly log: { t: number; e: WirePanEvent }[] = [];
  private readonly onsetLog: { t: number; e: WireOnset }[] = [];

  /**
   * Records the step's frame at step time `t` (s) and returns its number. A `silent` step
   * (blackout) is numbered but keeps no events: nothing played then is shown later.
   */
  record(frame: MusicalFrame, t: number, silent = false): number {
    const seq = ++this.seq;
    if (!silent) {
      for (const e of frame.panEvents) this.log.push({ t, e: { ...e, seq } });
      const voices = frame.voices;
      for (let i = 0; i < voices.length; i++) if (voices[i].onset) this.onsetLog.push({ t, e: { seq, strength: voices[i].onsetStrength, voice: i } });
      for (const s of frame.sources ?? []) if (s.onset) this.onsetLog.push({ t, e: { seq, strength: s.onsetStrength, source: s.id } });
    }
    trim(this.log, t);
    trim(this.onsetLog, t);
    return seq;
  }

  /** Pan events of the steps after `since`, oldest first. */
  eventsSince(since: number): WirePanEvent[] {
    const out: WirePanEvent[] = [];
    for (const { e } of this.log) if (e.seq > since) out.push(e);
    return out;
  }

  /** Onset flags of the steps after `since`, oldest first. */
  onsetsSince(since: number): WireOnset[] {
    const out: WireOnset[] = [];
    for (const { e } of this.onsetLog) if (e.seq > since) out.push(e);
    return out;
  }

  /** The step's frame carrying every one-frame event of the steps after `since`. */
  frameSince(frame: MusicalFrame, since: number): MusicalFrame {
    const merged = withOnsets(frame, this.onsetsSince(since), since);
    return { ...merged, panEvents: this.eventsSince(since) };
  }

  /**
   * What the wire carries: the frame with the recent numbered pan events and the onset
   * flags since the last push, and the recent numbered onsets, from which a reader that
   * takes several pushes per picture rebuilds the flags of all of them.
   */
  wire(frame: MusicalFrame, lastPushed: number): { frame: MusicalFrame; onsets: WireOnset[] } {
    const merged = this.frameSince(frame, lastPushed);
    merged.panEvents = this.eventsSince(0);
    return { frame: merged, onsets: this.onsetsSince(0) };
  }
}

/**
 * The output's side: the frame to draw for a state numbered `seq`. Its events are drawn
 * on the first picture of that state only, and only those newer than the last drawn ones;
 * every further picture of the same state gets the frame without one-frame events.
 */
export class DrawnEvents {
  private drawn = -1;
  private forSeq = Number.NaN;
  private quiet: MusicalFrame | null = null;
  private source: MusicalFrame | null = null;
  /** The next state draws only its own step's events (after the page was hidden). */
  private fromNext = false;

  /**
   * The frame to draw; `onsets` are the state's numbered onset flags, or null from a sender
   * that numbers none (its frame's own flags are drawn then).
   */
  frameFor(frame: MusicalFrame, seq: number | null, onsets: readonly WireOnset[] | null = null): MusicalFrame {
    if (seq === null) return frame; // a sender without step numbers: as it comes
    if (frame === this.source && seq === this.forSeq) {
      if (this.quiet) return this.quiet;
      this.quiet = quietFrame(frame);
      return this.quiet;
    }
    // A control window that reloaded numbers its steps from the start again.
    if (seq < this.drawn) this.drawn = -1;
    const since = this.fromNext ? Math.max(this.drawn, seq - 1) : this.drawn;
    this.fromNext = false;
    const events = (frame.panEvents as Partial<WirePanEvent>[]).filter((e) => typeof e.seq !== "number" || e.seq > since);
    this.source = frame;
    this.forSeq = seq;
    this.quiet = null;
    this.drawn = seq;
    const drawn = onsets ? withOnsets(frame, onsets, since) : frame;
    return { ...drawn, panEvents: events as PanEvent[] };
  }

  /** A state shown without its events (blackout): they are not drawn later either. */
  skip(seq: number | null): void {
    if (seq === null) return;
    if (seq > this.drawn) this.drawn = seq;
    this.source = null;
  }

  /** The page was hidden: what was played meanwhile is not drawn when it shows again. */
  restart(): void {
    this.fromNext = true;
    this.source = null;
  }
}

function quietFrame(frame: MusicalFrame): MusicalFrame {
  const q: MusicalFrame = { ...frame, panEvents: [] };
  q.voices = frame.voices.map((v) => (v.onset ? { ...v, onset: false, onsetStrength: 0 } : v));
  if (frame.sources) q.sources = frame.sources.map((s) => (s.onset ? { ...s, onset: false, onsetStrength: 0 } : s));
  return q;
}
