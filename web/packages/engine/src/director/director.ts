// The automatic journey. Every frame it classifies the music into archetypes,
// and decides when to leave the current world and for which one: energy
// matching, archetype preference, a recent list, adaptive holds, cuts landed
// on bar or beat lines when the grid can be trusted, eight-bar phrases, drops,
// breakdowns and shifts, a pre-warmed next world for the host to build early,
// and cross-fades. Deterministic for a given random source and frame stream.

import { clamp01 } from "../analysis/calibration";
import { clampDt, DT_DEFAULT } from "../analysis/clock";
import type { BeatGridState, CalibratedFeatures, MusicalFrame } from "../analysis/frame";
import { SectionTracker, type SectionKind } from "../analysis/sections";
import { blendRenderParams, worldEnergy, WORLDS } from "./catalogue";
import { ARCHETYPES, type Archetype, type DirectorState, type World } from "./world";

interface Centroid {
  n: number;
  brightness: number;
  onsetDensity: number;
  dynamics: number;
  bass: number;
  panSpread: number;
  tonality: number;
  energy: number;
}

const CENTROIDS: Readonly<Record<Archetype, Readonly<Centroid>>> = Object.freeze({
  mainstream: { n: 91, brightness: 0.72, onsetDensity: 0.72, dynamics: 0.25, bass: 0.55, panSpread: 0.5, tonality: 0.5, energy: 0.72 },
  acoustic: { n: 70, brightness: 0.4, onsetDensity: 0.35, dynamics: 0.8, bass: 0.35, panSpread: 0.75, tonality: 0.7, energy: 0.45 },
  bassGroove: { n: 55, brightness: 0.4, onsetDensity: 0.55, dynamics: 0.4, bass: 0.85, panSpread: 0.45, tonality: 0.45, energy: 0.6 },
  mellow: { n: 32, brightness: 0.3, onsetDensity: 0.2, dynamics: 0.45, bass: 0.4, panSpread: 0.5, tonality: 0.65, energy: 0.25 },
  extreme: { n: 2, brightness: 0.5, onsetDensity: 0.5, dynamics: 0.98, bass: 0.5, panSpread: 0.6, tonality: 0.5, energy: 0.5 },
});

const AXES = ["brightness", "onsetDensity", "dynamics", "bass", "panSpread", "tonality", "energy"] as const;

type ClassifierInput = Pick<CalibratedFeatures, (typeof AXES)[number]>;

export interface ArchetypeClassification {
  membership: Record<Archetype, number>;
  dominant: Archetype;
}

/** Soft membership of the five archetypes (sums to 1) and the dominant one (earlier wins a tie). */
/** Scratch for the per-frame classification; the result records are fresh because callers keep them. */
const scores = new Float64Array(5);

export function classifyArchetype(cal: ClassifierInput): ArchetypeClassification {
  let sum = 0;
  for (let i = 0; i < ARCHETYPES.length; i++) {
    const c = CENTROIDS[ARCHETYPES[i]];
    let d2 = 0;
    for (const axis of AXES) {
      const d = cal[axis] - c[axis];
      d2 += d * d;
    }
    const s = Math.exp(-d2 / 0.2) * Math.pow(c.n, 0.15);
    scores[i] = s;
    sum += s;
  }
  const membership = { mainstream: 0, acoustic: 0, bassGroove: 0, mellow: 0, extreme: 0 };
  let dominant: Archetype = ARCHETYPES[0];
  let best = -Infinity;
  for (let i = 0; i < ARCHETYPES.length; i++) {
    const m = sum > 0 ? scores[i] / sum : 0;
    membership[ARCHETYPES[i]] = m;
    if (m > best) {
      best = m;
      dominant = ARCHETYPES[i];
    }
  }
  return { membership, dominant };
}

/** How full the instrumentation sounds, 0..1. */
export function richnessOf(cal: Pick<CalibratedFeatures, "voices" | "dynamics" | "width">): number {
  return clamp01(cal.voices * 0.45 + cal.dynamics * 0.3 + cal.width * 0.25);
}

export type CutLevel = "bar" | "beat";
export type Quantize = "bar" | "beat" | "off";

export interface DirectorOptions {
  /** Shortest hold after the first cut (default 22 s). */
  minHoldSec?: number;
  /** Longest hold (default 75 s); at least minHoldSec + 5. */
  maxHoldSec?: number;
  /** Base cross-fade length (default 3 s); at least 0.1. */
  transitionSec?: number;
  /** How far another archetype must lead the current world's before it may force a change (default 0.12). */
  switchMargin?: number;
  /** Candidate worlds; the catalogue when absent or empty. */
  pool?: readonly World[];
  /** An archetype shift may only cut on a section change. */
  phraseLock?: boolean;
  /** Uniform 0..1; drives tie picks and hold jitter. */
  rng?: () => number;
  /** Where cuts land (default "bar"). */
  quantize?: Quantize;
  /** Phrase length in bars (default 8; 0 turns phrases off). */
  phraseBars?: number;
  /** Hold the world while the music builds (default true). */
  buildHold?: boolean;
  /** Hold of the opening world (default 10 s); at least 2. */
  firstHoldSec?: number;
  /**
   * Open on the pool's first world instead of a fresh pick: a journey rebuilt in the
   * middle of a show keeps the picture the audience is watching.
   */
  keepOpening?: boolean;
}

// Grid trust: arming on a line needs more confidence than waiting for one.
const ARM_CONFIDENCE = 0.35;
const KEEP_CONFIDENCE = 0.2;
const MIN_BPM = 50;
const MAX_BPM = 220;
const BEATS_PER_BAR = 4;
/** Slack after the expected line, so a slightly late line still lands. */
const LINE_GRACE = 0.3;
/** One bar at 50 BPM plus the grace: the longest a cut may wait for its line. */
const MAX_LINE_WAIT = 5.1;
const BUILD_HOLD_ARC = 0.35;
const BOOKING_HORIZON = 8;
const BOOKING_PREWARM = 10;
const TIE_MARGIN = 0.15;
/** A mapped boundary this close to the next downbeat is cut on that downbeat. */
const IMMINENT_WINDOW = 0.15;

interface ArmedCut {
  kind: SectionKind;
  level: CutLevel;
  armedAt: number;
  cap: number;
}

interface Booking {
  inSec: number;
  kind: SectionKind;
}

function usable(beat: BeatGridState | undefined, minConfidence: number): beat is BeatGridState {
  return (
    beat !== undefined &&
    Number.isFinite(beat.bpm) &&
    beat.bpm >= MIN_BPM &&
    beat.bpm <= MAX_BPM &&
    Number.isFinite(beat.confidence) &&
    beat.confidence >= minConfidence
  );
}

function onLine(beat: BeatGridState | undefined, level: CutLevel): boolean {
  if (!beat) return false;
  return level === "bar" ? beat.onDownbeat === true : beat.onBeat === true;
}

export class Director {
  private readonly minHold: number;
  private readonly maxHold: number;
  private readonly transition: number;
  private readonly switchMargin: number;
  private readonly pool: World[];
  private readonly phraseLock: boolean;
  private readonly rng: () => number;
  private readonly quantize: Quantize;
  private readonly phraseBars: number;
  private readonly buildHold: boolean;
  private readonly firstHold: number;
  private readonly keepOpening: boolean;

  private readonly weights = [0, 0, 0, 0, 0];
  private current: World;
  private next: World | null = null;
  private prewarm: World | null = null;
  private blend = 0;
  private fadeSec: number;
  private lastTransition = -1e9;
  private transitions = 0;
  private intensity = 0;
  private density = 0;
  private richness = 0.5;
  private started = false;
  private readonly sections = new SectionTracker();
  private manual = false;
  private readonly recent: string[] = [];
  private readonly prewarmLead = 5;
  private holdDeadline: number;
  private phraseAnchor = 0;
  private lastDriving = false;
  private reanchor = false;
  private armed: ArmedCut | null = null;

  constructor(options: DirectorOptions = {}) {
    this.minHold = options.minHoldSec ?? 22;
    this.maxHold = Math.max(options.maxHoldSec ?? 75, this.minHold + 5);
    this.transition = Math.max(0.1, options.transitionSec ?? 3);
    this.fadeSec = this.transition;
    this.switchMargin = options.switchMargin ?? 0.12;
    this.pool = options.pool && options.pool.length > 0 ? options.pool.slice() : WORLDS.slice();
    this.phraseLock = options.phraseLock ?? false;
    this.rng = options.rng ?? Math.random;
    this.quantize = options.quantize ?? "bar";
    this.phraseBars = Math.max(0, Math.floor(options.phraseBars ?? 8));
    this.buildHold = options.buildHold ?? true;
    this.firstHold = Math.max(2, options.firstHoldSec ?? 10);
    this.keepOpening = options.keepOpening ?? false;
    this.holdDeadline = this.firstHold * 1.5;
    this.current = this.pool[0];
  }

  /** Ask for the next world; honoured on the next update. */
  requestTransition(): void {
    this.manual = true;
  }

  update(frame: MusicalFrame, dtSec?: number): DirectorState {
    const dt = clampDt(dtSec ?? DT_DEFAULT);
    const now = frame.timeSec;
    const beat = frame.beat;

    const { membership } = classifyArchetype(frame.cal);
    const k = clamp01(dt / 0.6);
    let dominantIdx = 0;
    for (let i = 0; i < ARCHETYPES.length; i++) {
      this.weights[i] += (membership[ARCHETYPES[i]] - this.weights[i]) * k;
      if (this.weights[i] > this.weights[dominantIdx]) dominantIdx = i;
    }
    const dominant = ARCHETYPES[dominantIdx];

    if (!this.started) {
      this.started = true;
      // The pool's first world is the provisional current one, so the opening is a fresh pick.
      if (this.keepOpening) this.remember(this.current.id);
      else this.current = this.select("none", this.intensity, dominant, this.holdDeadline);
      this.lastTransition = now;
    }

    const cal = frame.cal;
    this.intensity += (clamp01(cal.energy * 0.8 + Math.max(0, frame.buildArc) * 0.3) - this.intensity) * clamp01(dt / 0.4);
    this.density += (cal.onsetDensity - this.density) * clamp01(dt / 0.6);
    this.richness += (richnessOf(cal) - this.richness) * clamp01(dt / 0.8);

    const section = this.sections.update(frame, dt);
    if (section.change && usable(beat, KEEP_CONFIDENCE)) this.phraseAnchor = beat.barIndex;

    const driving = frame.map?.driving === true;
    if (driving !== this.lastDriving) {
      this.lastDriving = driving;
      this.reanchor = true;
    }
    if (this.reanchor && usable(beat, KEEP_CONFIDENCE)) {
      this.phraseAnchor = beat.barIndex;
      this.reanchor = false;
    }

    if (this.next) {
      this.blend += dt / this.fadeSec;
      if (this.blend >= 1) {
        this.current = this.next;
        this.next = null;
        this.blend = 0;
      }
      this.manual = false;
      this.armed = null;
    } else if (this.armed) {
      const cut = this.armed;
      if (section.change && section.kind !== cut.kind) {
        cut.kind = section.kind;
        this.prewarm = null;
      }
      if (this.manual) {
        this.manual = false;
        cut.level = "beat";
        if (usable(beat, KEEP_CONFIDENCE)) cut.cap = Math.min(cut.cap, now + Math.min(MAX_LINE_WAIT, 60 / beat.bpm + LINE_GRACE));
      }
      if (!usable(beat, KEEP_CONFIDENCE) || onLine(beat, cut.level) || now >= cut.cap || now < cut.armedAt) {
        this.armed = null;
        this.fire(cut.kind, dominant, now, beat);
      }
    } else if (this.manual) {
      this.manual = false;
      this.arm(section.kind, "beat", dominant, now, beat);
    } else {
      this.holdStep(frame, section.change, section.kind, dominant, dominantIdx, now);
    }

    const to = this.next ?? this.current;
    return {
      archetype: dominant,
      membership,
      world: this.current,
      nextWorld: this.next,
      prewarmWorld: this.prewarm,
      blend: this.blend,
      intensity: this.intensity,
      density: this.density,
      richness: this.richness,
      buildArc: frame.buildArc,
      cutPending: this.armed !== null,
      render: blendRenderParams(this.current, to, this.blend, this.intensity, this.density, this.richness),
    };
  }

  private holdStep(
    frame: MusicalFrame,
    changed: boolean,
    sectionKind: SectionKind,
    dominant: Archetype,
    dominantIdx: number,
    now: number,
  ): void {
    const beat = frame.beat;
    const elapsed = now - this.lastTransition;
    const effMin = this.transitions === 0 ? Math.min(this.firstHold, this.minHold) : this.minHold;
    const ramp = Math.min(this.current.rampSec ?? 0, this.maxHold);
    const musicalMin = Math.max(effMin, ramp * 0.5);
    const timerMin = Math.max(effMin, ramp);

    const currentIdx = ARCHETYPES.indexOf(this.current.archetype);
    const currentWeight = currentIdx >= 0 ? this.weights[currentIdx] : 0;
    const leads = dominant !== this.current.archetype && this.weights[dominantIdx] - currentWeight > this.switchMargin;

    const onSection = changed && elapsed > musicalMin;
    const archetypeShift = leads && elapsed > musicalMin && (!this.phraseLock || changed);
    const building = this.buildHold && frame.buildArc > BUILD_HOLD_ARC && elapsed < this.maxHold;

    const gridArm = usable(beat, ARM_CONFIDENCE);
    let onPhrase = true;
    if (this.phraseBars > 0 && this.quantize !== "off" && gridArm) {
      const phraseSec = (this.phraseBars * BEATS_PER_BAR * 60) / beat.bpm;
      const rel = (((beat.barIndex - this.phraseAnchor) % this.phraseBars) + this.phraseBars) % this.phraseBars;
      onPhrase = (beat.onDownbeat && rel === 0) || elapsed > this.holdDeadline + phraseSec;
    }

    let booking: Booking | null = null;
    const ahead = frame.map?.nextSection;
    if (frame.map?.driving === true && this.quantize !== "off" && ahead && Number.isFinite(ahead.in) && ahead.in >= 0) {
      const kind: SectionKind = ahead.kind === "drop" || ahead.kind === "breakdown" || ahead.kind === "shift" ? ahead.kind : "shift";
      booking = { inSec: ahead.in, kind };
    }
    const onDownbeat = beat?.onDownbeat === true;
    const downbeatIn = gridArm ? ((1 - beat.barPhase) * 60 * BEATS_PER_BAR) / beat.bpm : Infinity;
    const imminent =
      booking !== null && Math.abs(booking.inSec - downbeatIn) <= IMMINENT_WINDOW && elapsed > musicalMin && !onDownbeat;
    const bookable = booking !== null && booking.inSec <= BOOKING_HORIZON && elapsed + booking.inSec <= this.maxHold && gridArm;

    const overstayed = elapsed > this.holdDeadline && elapsed > timerMin && !building && onPhrase;

    if (onSection || imminent || ((overstayed || archetypeShift) && !bookable)) {
      if (imminent && !changed && booking) this.arm(booking.kind, "bar", dominant, now, beat);
      else this.arm(changed ? sectionKind : "none", this.quantize === "beat" ? "beat" : "bar", dominant, now, beat);
      return;
    }
    const bookingSoon = booking !== null && booking.inSec <= BOOKING_PREWARM;
    if (!this.prewarm && (elapsed > this.prewarmLead || bookingSoon)) {
      this.prewarm = this.select(bookingSoon && booking ? booking.kind : sectionKind, this.intensity, dominant, this.holdDeadline);
    }
  }

  private arm(kind: SectionKind, level: CutLevel, dominant: Archetype, now: number, beat: BeatGridState | undefined): void {
    if (this.quantize === "off" || !usable(beat, ARM_CONFIDENCE) || onLine(beat, level)) {
      this.fire(kind, dominant, now, beat);
      return;
    }
    const unit = ((level === "bar" ? BEATS_PER_BAR : 1) * 60) / beat.bpm;
    this.armed = { kind, level, armedAt: now, cap: now + Math.min(MAX_LINE_WAIT, unit + LINE_GRACE) };
  }

  private fire(kind: SectionKind, dominant: Archetype, now: number, beat: BeatGridState | undefined): void {
    this.transitions++;
    const bar = beat && Number.isFinite(beat.bpm) && beat.bpm > 0 ? (60 / beat.bpm) * BEATS_PER_BAR : null;
    const base = this.transition;
    if (kind === "drop") this.fadeSec = Math.max(0.35, Math.min(base, bar !== null ? bar / 2 : 1));
    else if (kind === "breakdown") this.fadeSec = Math.min(6, Math.max(base, bar !== null ? bar * 2 : base * 1.8));
    else this.fadeSec = base;

    // Busy music holds shorter.
    const activity = clamp01(this.density * 0.7 + this.intensity * 0.3);
    const span = this.maxHold + (Math.max(this.minHold * 1.5, this.maxHold * 0.45) - this.maxHold) * activity;
    this.holdDeadline = Math.min(this.maxHold, span * (0.85 + 0.3 * this.rng()));

    this.next = this.prewarm ?? this.select(kind, this.intensity, dominant, this.holdDeadline);
    this.prewarm = null;
    this.blend = 0;
    this.lastTransition = now;
  }

  private select(kind: SectionKind, intensity: number, dominant: Archetype, expectedHold: number): World {
    let target = 0.4 + 0.6 * intensity;
    if (kind === "drop") target = clamp01(target + 0.3);
    else if (kind === "breakdown") target = clamp01(target - 0.4);

    const scored = this.pool.map((world, index) => {
      let score = -2 * Math.abs(worldEnergy(world) - target);
      if (world.archetype === dominant) score += 0.25;
      if (world.id === this.current.id) score -= 5;
      if (this.recent.includes(world.id)) score -= 1.5;
      if ((world.rampSec ?? 0) > 0.65 * expectedHold) score -= 1.2;
      return { world, index, score };
    });
    // Equal scores keep pool order.
    scored.sort((a, b) => b.score - a.score || a.index - b.index);
    const best = scored[0].score;
    let ties = 1;
    while (ties < scored.length && best - scored[ties].score <= TIE_MARGIN) ties++;
    const chosen = scored[Math.min(ties - 1, Math.floor(this.rng() * ties))].world;

    this.remember(chosen.id);
    return chosen;
  }

  private remember(id: string): void {
    this.recent.push(id);
    const keep = Math.max(1, Math.min(6, Math.floor(this.pool.length / 2)));
    while (this.recent.length > keep) this.recent.shift();
  }
}
