// The fixed-timing journey: a list of worlds in order (optionally shuffled
// once), each held for a fixed time, cross-faded to the next, with the next one
// named ahead for pre-building. The music colours the look but never decides
// when or where to go.

import { clamp01 } from "../analysis/calibration";
import { clampDt, DT_DEFAULT } from "../analysis/clock";
import type { MusicalFrame } from "../analysis/frame";
import { blendRenderParams, WORLDS } from "./catalogue";
import { classifyArchetype, richnessOf } from "./director";
import type { DirectorState, World } from "./world";

export interface WorldRotationOptions {
  /** The worlds in order; the catalogue when absent or empty. */
  pool?: readonly World[];
  /** Shuffle the pool once at construction (default true). */
  shuffle?: boolean;
  /** Hold per world (default 45 s); at least 3. */
  holdSec?: number;
  /** Cross-fade length (default 3 s); at least 0.1. */
  transitionSec?: number;
  /** Uniform 0..1, for the shuffle. */
  rng?: () => number;
}

/** Share of the hold after which the next world is named for pre-building. */
const PREWARM_AT = 0.66;

export class WorldRotation {
  private readonly pool: World[];
  private readonly hold: number;
  private readonly fadeSec: number;
  private current: World;
  private next: World | null = null;
  private blend = 0;
  private index = 0;
  private lastTransition = -1e9;
  private intensity = 0;
  private density = 0;
  private richness = 0.5;
  private started = false;

  constructor(options: WorldRotationOptions = {}) {
    this.pool = options.pool && options.pool.length > 0 ? options.pool.slice() : WORLDS.slice();
    this.hold = Math.max(3, options.holdSec ?? 45);
    this.fadeSec = Math.max(0.1, options.transitionSec ?? 3);
    if (options.shuffle ?? true) {
      const rng = options.rng ?? Math.random;
      for (let i = this.pool.length - 1; i >= 1; i--) {
        const j = Math.floor(rng() * (i + 1));
        const t = this.pool[i];
        this.pool[i] = this.pool[j];
        this.pool[j] = t;
      }
    }
    this.current = this.pool[0];
  }

  update(frame: MusicalFrame, dtSec?: number): DirectorState {
    const dt = clampDt(dtSec ?? DT_DEFAULT);
    const now = frame.timeSec;
    if (!this.started) {
      // The first world gets a full hold from the first frame.
      this.started = true;
      this.lastTransition = now;
    }
    const { membership, dominant } = classifyArchetype(frame.cal);
    const cal = frame.cal;
    this.intensity += (clamp01(cal.energy * 0.8 + Math.max(0, frame.buildArc) * 0.3) - this.intensity) * clamp01(dt / 0.4);
    this.density += (cal.onsetDensity - this.density) * clamp01(dt / 0.6);
    this.richness += (richnessOf(cal) - this.richness) * clamp01(dt / 0.8);

    const n = this.pool.length;
    if (this.next) {
      this.blend += dt / this.fadeSec;
      if (this.blend >= 1) {
        this.current = this.next;
        this.next = null;
        this.blend = 0;
      }
    } else if (n > 1 && now - this.lastTransition > this.hold) {
      // The hold counts from the start of each cross-fade.
      this.index = (this.index + 1) % n;
      this.next = this.pool[this.index];
      this.blend = 0;
      this.lastTransition = now;
    }

    const prewarm =
      n > 1 && !this.next && now - this.lastTransition > PREWARM_AT * this.hold ? this.pool[(this.index + 1) % n] : null;
    const to = this.next ?? this.current;
    return {
      archetype: dominant,
      membership,
      world: this.current,
      nextWorld: this.next,
      prewarmWorld: prewarm,
      blend: this.blend,
      intensity: this.intensity,
      density: this.density,
      richness: this.richness,
      buildArc: frame.buildArc,
      render: blendRenderParams(this.current, to, this.blend, this.intensity, this.density, this.richness),
    };
  }
}
