// A track map is an offline description of one recording: its beat grid,
// downbeats, section boundaries and energy curve. When a host player reports
// where it is in the track, the follower checks the map against what the live
// analysis hears and, once it trusts the map, lets the map supply the beat:
// an offline grid is steadier than any live estimate, but only while it is
// the right map at the right position.

import { clamp01 } from "./calibration";
import type { BeatGridState, MapReading } from "./frame";

export const TRACK_MAP_VERSION = 1;
/** A map matches audio whose duration differs by at most this, s. */
export const MAP_DURATION_TOLERANCE_SEC = 2;

export type TrackMapGridClass = "tight" | "steady" | "loose" | "rubato";

export interface TrackMapIdentity {
  title?: string;
  artist?: string;
  isrc?: string;
  audioSha256?: string;
}

export interface TrackMapGrid {
  bpm: number;
  /** How closely the beats follow a fixed tempo. */
  class: TrackMapGridClass;
  /** Beat times, s, strictly increasing. */
  beats: number[];
  /** Bar starts, s; each one within 0.002 s of a beat. */
  downbeats?: number[];
}

export interface TrackMapSection {
  t: number;
  /** "drop", "breakdown" or "shift". */
  kind?: string;
}

export interface TrackMapEnergy {
  rateHz: number;
  /** 0..100, one value per 1/rateHz seconds. */
  v: number[];
}

export interface TrackMap {
  v: 1;
  /** Seconds of audio the map describes. */
  durationSec: number;
  /** Producer tag: "mapmaker/2", "mapmaker/3-student", "cast/1". */
  source?: string;
  identity?: TrackMapIdentity;
  grid?: TrackMapGrid;
  sections?: TrackMapSection[];
  energy?: TrackMapEnergy;
}

export type TrackMapValidation = { ok: true; map: TrackMap } | { ok: false; reason: string };

const GRID_CLASSES: readonly string[] = ["tight", "steady", "loose", "rubato"];
/** How far a downbeat may sit from its beat, s: the maker rounds times to milliseconds. */
const DOWNBEAT_SNAP = 0.002;
/** Beats may run a little past the audio (the last lattice beat is rounded up). */
const RANGE_SLACK = 1;

const isObject = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);
const finite = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

function strictlyIncreasing(xs: readonly number[]): boolean {
  for (let i = 1; i < xs.length; i++) if (!(xs[i] > xs[i - 1])) return false;
  return true;
}

function reason(text: string): TrackMapValidation {
  return { ok: false, reason: text };
}

/** Checks a parsed map; the first broken rule gives the reason. */
export function validateTrackMap(raw: unknown): TrackMapValidation {
  if (!isObject(raw)) return reason("not an object");
  if (raw.v !== TRACK_MAP_VERSION) return reason("unknown map version " + String(raw.v));
  const duration = raw.durationSec;
  if (!finite(duration) || duration <= 0) return reason("bad durationSec");

  if (raw.grid !== undefined) {
    const grid = raw.grid;
    if (!isObject(grid)) return reason("grid not an object");
    if (!finite(grid.bpm) || grid.bpm <= 0) return reason("grid.bpm invalid");
    if (typeof grid.class !== "string" || !GRID_CLASSES.includes(grid.class)) return reason("grid.class invalid");
    const beats = grid.beats;
    if (!Array.isArray(beats) || beats.length < 2) return reason("grid.beats missing/short");
    if (!beats.every(finite)) return reason("grid.beats has non-finite entries");
    if (!strictlyIncreasing(beats)) return reason("grid.beats not strictly increasing");
    if (beats[0] < 0 || beats[beats.length - 1] > duration + RANGE_SLACK) return reason("grid.beats out of range");
    if (grid.downbeats !== undefined) {
      const downs = grid.downbeats;
      if (!Array.isArray(downs) || !downs.every(finite) || !strictlyIncreasing(downs)) {
        return reason("grid.downbeats invalid");
      }
      for (const d of downs) if (d < 0 || d > duration + RANGE_SLACK) return reason("grid.downbeats out of range");
      for (const d of downs) {
        const i = indexAtOrBefore(beats, d + DOWNBEAT_SNAP);
        if (i < 0 || Math.abs(d - beats[i]) > DOWNBEAT_SNAP) return reason("grid.downbeats not a subset of beats");
      }
    }
  }

  if (raw.sections !== undefined) {
    const sections = raw.sections;
    if (!Array.isArray(sections)) return reason("sections not an array");
    for (const s of sections) if (!isObject(s) || !finite(s.t)) return reason("section.t invalid");
    for (let i = 1; i < sections.length; i++) {
      if (!((sections[i] as TrackMapSection).t > (sections[i - 1] as TrackMapSection).t)) {
        return reason("sections not increasing");
      }
    }
  }

  if (raw.energy !== undefined) {
    const energy = raw.energy;
    if (!isObject(energy) || !finite(energy.rateHz) || energy.rateHz <= 0) return reason("energy.rateHz invalid");
    const v = energy.v;
    if (!Array.isArray(v) || !v.every((x) => finite(x) && x >= 0 && x <= 100)) return reason("energy.v invalid");
  }

  return { ok: true, map: raw as unknown as TrackMap };
}

// A duration read back from a file rarely differs from the map's by exactly
// the tolerance; this keeps 2 s from failing on the last bit of rounding.
const DURATION_EPS = 1e-9;

/** The map describes audio of this duration, within the tolerance. */
export function mapMatchesDuration(map: TrackMap, durationSec: number): boolean {
  return Math.abs(map.durationSec - durationSec) <= MAP_DURATION_TOLERANCE_SEC + DURATION_EPS;
}

/** Last index whose time ≤ t in a sorted list; −1 when empty or t precedes the first. */
export function indexAtOrBefore(times: ArrayLike<number>, t: number): number {
  const n = times.length;
  if (n === 0 || !(t >= times[0])) return -1;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The first entry after t, or undefined. */
export function nextAfter(times: ArrayLike<number>, t: number): number | undefined {
  const i = indexAtOrBefore(times, t) + 1;
  return i < times.length ? times[i] : undefined;
}

export interface PhasePosition {
  index: number;
  /** 0..1 inside the interval times[index]..times[index + 1]. */
  phase: number;
}

/** Interval index of t and its position inside; undefined outside the list or on a zero-length interval. */
export function phaseAt(times: ArrayLike<number>, t: number): PhasePosition | undefined {
  const i = intervalAt(times, t);
  return i < 0 ? undefined : { index: i, phase: (t - times[i]) / (times[i + 1] - times[i]) };
}

/** Index of the non-empty interval holding t, else −1. */
function intervalAt(times: ArrayLike<number>, t: number): number {
  const i = indexAtOrBefore(times, t);
  if (i < 0 || i >= times.length - 1 || !(times[i + 1] - times[i] > 0)) return -1;
  return i;
}

export interface SectionPosition {
  index: number;
  section: TrackMapSection;
  /** Seconds to the next boundary; absent in the last section. */
  nextIn?: number;
}

function sectionIndexAt(sections: readonly TrackMapSection[], t: number): number {
  if (sections.length === 0 || !(t >= sections[0].t)) return -1;
  let lo = 0;
  let hi = sections.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (sections[mid].t <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The section holding t, or undefined before the first boundary or without sections. */
export function sectionAt(map: TrackMap, t: number): SectionPosition | undefined {
  const sections = map.sections;
  if (!sections) return undefined;
  const i = sectionIndexAt(sections, t);
  if (i < 0) return undefined;
  const pos: SectionPosition = { index: i, section: sections[i] };
  if (i + 1 < sections.length) pos.nextIn = sections[i + 1].t - t;
  return pos;
}

/** The map's energy 0..100 at t (nearest sample, clamped to the curve), or undefined without one. */
export function energyAt(map: TrackMap, t: number): number | undefined {
  const e = map.energy;
  if (!e || e.v.length === 0 || Number.isNaN(t)) return undefined;
  const i = Math.round(t * e.rateHz);
  return e.v[i < 0 ? 0 : i >= e.v.length ? e.v.length - 1 : i];
}

/** Confidence ceiling of a mapped beat per grid class: a rubato grid is a rough guide at best. */
const GRID_CLASS_CONFIDENCE: Readonly<Record<TrackMapGridClass, number>> = Object.freeze({
  tight: 0.95,
  steady: 0.9,
  loose: 0.6,
  rubato: 0.3,
});

const FOLLOWER_TRUST_START = 0.4;
/** Trust at which the map starts supplying the beat. */
const FOLLOWER_DRIVE_AT = 0.6;
/** Trust below which it stops; the gap keeps it from flapping. */
const FOLLOWER_RELEASE_BELOW = 0.5;
const ONSET_RATE = 0.12;
const AGREE_RATE = 0.004;
const VETO_SHARE = 0.05;
/** Only onsets carrying bass vote: hats and fills land off the beat by design. */
const VOTE_MIN_BASS = 0.35;
const HIT_WINDOW = 0.22;
const PERIOD_DISAGREE = 0.12;
const LIVE_MIN_CONFIDENCE = 0.5;
const LIVE_MIN_PERIOD = 0.05;
const LIVE_MAX_PERIOD = 5;
/** A jump of the position against the clock by more than this is a seek, s. */
const SEEK_JUMP_SEC = 0.75;
const ENERGY_LOOKAHEAD_SEC = 4;

export interface MapFollowResult {
  reading: MapReading;
  /** The mapped beat; present only while the map drives. */
  beat?: BeatGridState;
}

export class MapFollower {
  map: TrackMap | null = null;
  trust = FOLLOWER_TRUST_START;
  driving = false;
  prevBeatIdx = -1;
  prevBarIdx = -1;
  lastPos = -1;
  lastWall = -1;

  private beats: readonly number[] = [];
  private downbeats: readonly number[] = [];
  private sectionTimes = new Float64Array(0);
  private cap = GRID_CLASS_CONFIDENCE.rubato;

  get active(): boolean {
    return this.map !== null;
  }

  /**
   * Holds the map (or none) from a fresh start. Refuses, dropping any map
   * held, a map that contradicts the audio's duration or is malformed: it
   * runs on every frame, so a broken map must never get that far.
   */
  setMap(map: TrackMap | null | undefined, audioDurationSec?: number): boolean {
    let held: TrackMap | null = null;
    if (map) {
      const checked = validateTrackMap(map);
      const durationKnown = typeof audioDurationSec === "number" && Number.isFinite(audioDurationSec);
      if (checked.ok && (!durationKnown || mapMatchesDuration(checked.map, audioDurationSec))) held = checked.map;
      else {
        this.clear(null);
        return false;
      }
    }
    this.clear(held);
    return held !== null;
  }

  private clear(map: TrackMap | null): void {
    this.map = map;
    this.trust = FOLLOWER_TRUST_START;
    this.driving = false;
    this.prevBeatIdx = -1;
    this.prevBarIdx = -1;
    this.lastPos = -1;
    this.lastWall = -1;
    this.beats = map?.grid?.beats ?? [];
    this.downbeats = map?.grid?.downbeats ?? [];
    this.sectionTimes = Float64Array.from(map?.sections ?? [], (s) => s.t);
    const cls = map?.grid?.class;
    this.cap = cls && Object.prototype.hasOwnProperty.call(GRID_CLASS_CONFIDENCE, cls) ? GRID_CLASS_CONFIDENCE[cls] : 0.3;
  }

  /**
   * One frame: `position` is the (possibly extrapolated) playback position,
   * `clock` the analyzer's clock, `confirmed` the position the player last
   * reported; `reroActive` says the live grid is fed by onsets right now.
   */
  update(
    position: number,
    clock: number,
    onset: boolean,
    bass: number,
    reroActive: boolean,
    liveBeat: BeatGridState | undefined,
    confirmed: number = position,
  ): MapFollowResult {
    const map = this.map;
    if (!map || !Number.isFinite(position) || position < 0) return { reading: { trust: 0, driving: false } };

    if (this.lastPos >= 0 && this.lastWall >= 0 && Number.isFinite(clock)) {
      const drift = position - this.lastPos - (clock - this.lastWall);
      if (Math.abs(drift) > SEEK_JUMP_SEC) {
        // Crossings counted before a seek say nothing about the new place.
        this.prevBeatIdx = -1;
        this.prevBarIdx = -1;
      }
    }
    this.lastPos = position;
    if (Number.isFinite(clock)) this.lastWall = clock;

    const beats = this.beats;
    const beatIdx = intervalAt(beats, position);
    const period = beatIdx >= 0 ? beats[beatIdx + 1] - beats[beatIdx] : 0;
    const beatPhase = beatIdx >= 0 ? (position - beats[beatIdx]) / period : 0;

    if (beatIdx >= 0 && period > 0) {
      if (onset && bass >= VOTE_MIN_BASS) {
        const hit = Math.min(beatPhase, 1 - beatPhase) <= HIT_WINDOW ? 1 : 0;
        this.trust += (hit - this.trust) * ONSET_RATE;
      }
      // A coasting live grid neither vetoes nor vouches: only one fed by onsets has an opinion.
      if (reroActive && liveBeat && liveBeat.confidence >= LIVE_MIN_CONFIDENCE) {
        const livePeriod = 60 / liveBeat.bpm;
        if (Number.isFinite(livePeriod) && livePeriod >= LIVE_MIN_PERIOD && livePeriod <= LIVE_MAX_PERIOD) {
          // Half and double time are the same music.
          let ratio = livePeriod / period;
          while (ratio >= 1.5) ratio /= 2;
          while (ratio < 0.75) ratio *= 2;
          if (Math.abs(ratio - 1) > PERIOD_DISAGREE) this.trust -= VETO_SHARE * this.trust;
          else this.trust += (1 - this.trust) * AGREE_RATE;
        }
      }
    }

    this.trust = clamp01(this.trust);
    if (this.driving && this.trust < FOLLOWER_RELEASE_BELOW) this.driving = false;
    else if (!this.driving && this.trust >= FOLLOWER_DRIVE_AT) this.driving = true;

    const reading: MapReading = { trust: this.trust, driving: false };
    const downs = this.downbeats;
    const nextDown = nextAfter(downs, position);
    if (nextDown !== undefined) reading.nextDownbeatIn = nextDown - position;
    const sectionIdx = indexAtOrBefore(this.sectionTimes, position) + 1;
    if (map.sections && sectionIdx < map.sections.length) {
      const next = map.sections[sectionIdx];
      reading.nextSection = { in: next.t - position, kind: typeof next.kind === "string" ? next.kind : "unknown" };
    }
    if (map.energy) {
      const e = energyAt(map, position + ENERGY_LOOKAHEAD_SEC);
      if (e !== undefined) reading.energyAhead = e;
    }

    if (beatIdx < 0 || !(period > 0) || downs.length < 2) return { reading };
    const barIdx = intervalAt(downs, position);
    if (barIdx < 0) return { reading };

    // Crossings follow the player's own report, so an extrapolated position
    // never fires a beat ahead of the music.
    const at = Number.isFinite(confirmed) ? Math.min(position, confirmed) : position;
    const confirmedBeat = indexAtOrBefore(beats, at);
    const confirmedBar = indexAtOrBefore(downs, at);
    const onBeat = this.prevBeatIdx >= 0 && confirmedBeat > this.prevBeatIdx;
    const onDownbeat = this.prevBarIdx >= 0 && confirmedBar > this.prevBarIdx;
    if (confirmedBeat > this.prevBeatIdx) this.prevBeatIdx = confirmedBeat;
    if (confirmedBar > this.prevBarIdx) this.prevBarIdx = confirmedBar;

    if (!this.driving) return { reading };
    reading.driving = true;
    return {
      reading,
      beat: {
        bpm: 60 / period,
        confidence: clamp01(this.cap * this.trust),
        beatPhase,
        // Measured inside the mapped bar, so bars of any length come out right.
        barPhase: (position - downs[barIdx]) / (downs[barIdx + 1] - downs[barIdx]),
        onBeat,
        onDownbeat,
        barIndex: barIdx,
      },
    };
  }
}
