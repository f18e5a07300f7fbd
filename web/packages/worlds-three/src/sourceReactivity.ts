// Per-instrument readings for a 3D world from the frame's identified sources
// and the beat grid: a decaying flash per source, a smoothed level, pan,
// register, identity hue and trust, family reads that work for detected
// sources and separated stems alike, and beat and downbeat pulses. A world
// keeps one, updates it once per tick and falls back to its voices while no
// sources arrive.

import type { MusicalFrame, SourceFrame } from "@tavro/engine";

const FLASH_DECAY_SEC = 0.15;
const LEVEL_SMOOTH_SEC = 0.08;

const LOW = ["kick", "bass", "drums"] as const;
const MID = ["snare", "harmony", "vocals", "guitar", "piano"] as const;
const HIGH = ["hats", "air"] as const;

/** What the reactor keeps for one source id. */
interface Track {
  flash: number;
  level: number;
  /** This frame's record, or null when the source did not arrive. */
  last: SourceFrame | null;
}

/** What one update reads: a world's `ModeInput` has both. */
export interface ReactorStep {
  frame: Pick<MusicalFrame, "sources" | "beat">;
  dt: number;
}

const NO_FRAME: Pick<MusicalFrame, "sources" | "beat"> = {};
/** update()'s record for updateFrom(). */
const STEP: ReactorStep = { frame: NO_FRAME, dt: 0 };

export class SourceReactor {
  // Tracks live in a list walked with an index and a map to find them by id,
  // so a frame's update allocates nothing once every source has been seen.
  private readonly tracks: Track[] = [];
  private readonly byId = new Map<string, Track>();
  private present = 0;
  private beat = 0;
  private downbeat = 0;
  barPhase = 0;
  beatPhase = 0;
  beatConfidence = 0;
  onBeat = false;
  onDownbeat = false;
  // The family flashes, worked out once per update: flashes change nowhere else, and a
  // family read is then a field read, which boxes no number on the frame path.
  private lowFlash = 0;
  private midFlash = 0;
  private highFlash = 0;

  update(frame: Pick<MusicalFrame, "sources" | "beat">, dt: number): void {
    const step = STEP;
    step.frame = frame;
    step.dt = dt;
    this.updateFrom(step);
    step.frame = NO_FRAME;
  }

  /**
   * `update(input.frame, input.dt)`: a world's step calls this one, since a number handed
   * to a call the compiler does not inline (as this one often is not, in a large step) is
   * boxed on the heap, every frame.
   */
  updateFrom(input: ReactorStep): void {
    const frame = input.frame;
    const dt = input.dt;
    const decay = Math.exp(-dt / FLASH_DECAY_SEC);
    const tracks = this.tracks;
    for (let i = 0; i < tracks.length; i++) {
      tracks[i].flash *= decay;
      tracks[i].last = null;
    }

    this.present = 0;
    const k = Math.min(1, dt / LEVEL_SMOOTH_SEC);
    const sources = frame.sources;
    if (sources) {
      for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        let tr = this.byId.get(s.id);
        if (!tr) {
          tr = { flash: 0, level: 0, last: null };
          this.byId.set(s.id, tr);
          tracks.push(tr);
        }
        if (tr.last === null) this.present++;
        tr.last = s;
        tr.level += (s.amp - tr.level) * k;
        if (s.onset) tr.flash = Math.max(tr.flash, Math.max(0.4, s.onsetStrength));
      }
    }

    // One test of the record, not one per field: a number read through `?.` and `??` is
    // boxed on the heap to be compared with undefined, every frame.
    const b = frame.beat;
    if (b) {
      this.beatConfidence = b.confidence;
      this.barPhase = b.barPhase;
      this.beatPhase = b.beatPhase;
      this.onBeat = b.onBeat;
      this.onDownbeat = b.onDownbeat;
    } else {
      this.beatConfidence = 0;
      this.barPhase = 0;
      this.beatPhase = 0;
      this.onBeat = false;
      this.onDownbeat = false;
    }

    this.beat *= decay;
    this.downbeat *= decay;
    if (this.onBeat) this.beat = 1;
    if (this.onDownbeat) this.downbeat = 1;

    this.lowFlash = 0;
    for (let i = 0; i < LOW.length; i++) {
      const tr = this.byId.get(LOW[i]);
      if (tr && tr.flash > this.lowFlash) this.lowFlash = tr.flash;
    }
    this.midFlash = 0;
    for (let i = 0; i < MID.length; i++) {
      const tr = this.byId.get(MID[i]);
      if (tr && tr.flash > this.midFlash) this.midFlash = tr.flash;
    }
    this.highFlash = 0;
    for (let i = 0; i < HIGH.length; i++) {
      const tr = this.byId.get(HIGH[i]);
      if (tr && tr.flash > this.highFlash) this.highFlash = tr.flash;
    }
  }

  get hasSources(): boolean {
    return this.present > 0;
  }

  private lastOf(id: string): SourceFrame | null {
    return this.byId.get(id)?.last ?? null;
  }

  // Plain tests rather than `?.` and `??`, which box the number they pass on.
  flash(id: string): number {
    const tr = this.byId.get(id);
    return tr ? tr.flash : 0;
  }
  amp(id: string): number {
    const tr = this.byId.get(id);
    return tr && tr.last ? tr.level : 0;
  }
  pan(id: string): number {
    const s = this.lastOf(id);
    return s ? s.pan : 0;
  }
  brightness(id: string): number {
    const s = this.lastOf(id);
    return s ? s.brightness : 0.5;
  }
  hue(id: string): number {
    const s = this.lastOf(id);
    return s ? s.hue : 0;
  }
  /** 1 for a real stem, else 0.45 + confidence × 0.4; 0 when absent. */
  solidity(id: string): number {
    const s = this.lastOf(id);
    if (!s) return 0;
    return s.provenance === "real-stem" ? 1 : 0.45 + s.confidence * 0.4;
  }
  active(id: string): boolean {
    return this.lastOf(id)?.active ?? false;
  }

  low(): number {
    return this.lowFlash;
  }
  mid(): number {
    return this.midFlash;
  }
  high(): number {
    return this.highFlash;
  }
  beatPulse(): number {
    return this.beat;
  }
  downbeatPulse(): number {
    return this.downbeat;
  }
}

/**
 * The drive worlds' source layer: a flash on locked downbeats, the kick, a bass
 * glow, the air's sparkle and a beat pump. Every reading is exactly zero while
 * no sources arrive, so such a world is the voice-driven world alone.
 */
export class DriveLayer {
  driveFlash = 0;
  kick = 0;
  bassGlow = 0;
  airSparkle = 0;
  beatPump = 0;

  /** After the reactor's own update of this frame. */
  update(r: SourceReactor, frame: Pick<MusicalFrame, "energy">, dt: number): void {
    this.driveFlash *= Math.exp(-dt / 0.4);
    if (!r.hasSources) {
      this.driveFlash = this.kick = this.bassGlow = this.airSparkle = this.beatPump = 0;
      return;
    }
    if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) this.driveFlash = 1;
    this.kick = Math.max(r.flash("kick"), r.flash("drums"));
    this.bassGlow = Math.min(0.6, r.amp("bass") + 0.5 * r.flash("bass"));
    this.airSparkle = r.high();
    this.beatPump = r.beatConfidence > 0.4 ? r.beatPulse() * r.beatConfidence : 0;
  }
}
