// One-frame events (a voice onset's pan event, a voice or source onset flag) live in the
// analysis frame of one step, but neither the preview nor the push runs on every step, and
// the output re-renders its last state until a newer one arrives. Each step gets a number;
// the events are kept with it, so every picture can take the events of all the steps it
// skipped, once.
import type { MusicalFrame, PanEvent } from "@tavro/engine";

/** A pan event with the number of the step that analysed it. */
export type WirePanEvent = PanEvent & { seq: number };

/** At most this many events travel with one world state (a stalled output catches up on these). */
export const MAX_WIRE_EVENTS = 200;
/** Events this old, s of step time, are no longer sent: the output has drawn them by then. */
export const WIRE_EVENT_WINDOW_SEC = 0.5;

interface Onsets {
  onset: boolean;
  onsetStrength: number;
}

/** Latest onset step and largest strength per index since `seq`, merged into copies. */
class OnsetMerge {
  private readonly lastSeq: number[] = [];
  private readonly strength: number[] = [];

  record(list: readonly Onsets[] | undefined, seq: number): void {
    if (!list) return;
    for (let i = 0; i < list.length; i++) {
      if (!list[i].onset) continue;
      const fresh = this.lastSeq[i] !== seq;
      this.strength[i] = fresh ? list[i].onsetStrength : Math.max(this.strength[i], list[i].onsetStrength);
      this.lastSeq[i] = seq;
    }
  }

  /** `list` with the onsets of every step after `since` (null when nothing needs adding). */
  mergedSince<T extends Onsets>(list: readonly T[] | undefined, since: number): T[] | null {
    if (!list) return null;
    let out: T[] | null = null;
    for (let i = 0; i < list.length; i++) {
      const s = this.lastSeq[i];
      if (s === undefined || s <= since || list[i].onset) continue;
      out ??= list.slice();
      out[i] = { ...list[i], onset: true, onsetStrength: this.strength[i] };
    }
    return out;
  }
}

/** The control loop's record of the steps' one-frame events. */
export class StepEvents {
  /** Number of the last recorded step (0 before the first). */
  seq = 0;
  private readonly log: { t: number; e: WirePanEvent }[] = [];
  private readonly voices = new OnsetMerge();
  private readonly sources = new OnsetMerge();

  /** Records the step's frame at step time `t` (s) and returns its number. */
  record(frame: MusicalFrame, t: number): number {
    const seq = ++this.seq;
    for (const e of frame.panEvents) this.log.push({ t, e: { ...e, seq } });
    let drop = 0;
    while (drop < this.log.length && (t - this.log[drop].t > WIRE_EVENT_WINDOW_SEC || this.log.length - drop > MAX_WIRE_EVENTS)) drop++;
    if (drop > 0) this.log.splice(0, drop);
    this.voices.record(frame.voices, seq);
    this.sources.record(frame.sources, seq);
    return seq;
  }

  /** Events of the steps after `since`, oldest first. */
  eventsSince(since: number): WirePanEvent[] {
    const out: WirePanEvent[] = [];
    for (const { e } of this.log) if (e.seq > since) out.push(e);
    return out;
  }

  /** The step's frame carrying every one-frame event of the steps after `since`. */
  frameSince(frame: MusicalFrame, since: number): MusicalFrame {
    const merged: MusicalFrame = { ...frame, panEvents: this.eventsSince(since) };
    const voices = this.voices.mergedSince(frame.voices, since);
    if (voices) merged.voices = voices;
    const sources = this.sources.mergedSince(frame.sources, since);
    if (sources) merged.sources = sources;
    return merged;
  }

  /** The frame the wire carries: the recent events (numbered) and the onsets since the last push. */
  wireFrame(frame: MusicalFrame, lastPushed: number): MusicalFrame {
    const merged = this.frameSince(frame, lastPushed);
    merged.panEvents = this.eventsSince(0);
    return merged;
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

  frameFor(frame: MusicalFrame, seq: number | null): MusicalFrame {
    if (seq === null) return frame; // a sender without step numbers: as it comes
    if (frame === this.source && seq === this.forSeq) {
      if (this.quiet) return this.quiet;
      this.quiet = quietFrame(frame);
      return this.quiet;
    }
    // A control window that reloaded numbers its steps from the start again.
    if (seq < this.drawn) this.drawn = -1;
    const since = this.drawn;
    const events = (frame.panEvents as Partial<WirePanEvent>[]).filter((e) => typeof e.seq !== "number" || e.seq > since);
    this.source = frame;
    this.forSeq = seq;
    this.quiet = null;
    this.drawn = seq;
    return { ...frame, panEvents: events as PanEvent[] };
  }
}

function quietFrame(frame: MusicalFrame): MusicalFrame {
  const q: MusicalFrame = { ...frame, panEvents: [] };
  q.voices = frame.voices.map((v) => (v.onset ? { ...v, onset: false, onsetStrength: 0 } : v));
  if (frame.sources) q.sources = frame.sources.map((s) => (s.onset ? { ...s, onset: false, onsetStrength: 0 } : s));
  return q;
}
