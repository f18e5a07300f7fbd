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

export class SourceReactor {
  private readonly flashes = new Map<string, number>();
  private readonly levels = new Map<string, number>();
  private readonly last = new Map<string, SourceFrame>();
  private beat = 0;
  private downbeat = 0;
  barPhase = 0;
  beatPhase = 0;
  beatConfidence = 0;
  onBeat = false;
  onDownbeat = false;

  update(frame: Pick<MusicalFrame, "sources" | "beat">, dt: number): void {
    const decay = Math.exp(-dt / FLASH_DECAY_SEC);
    for (const [id, f] of this.flashes) this.flashes.set(id, f * decay);

    this.last.clear();
    const k = Math.min(1, dt / LEVEL_SMOOTH_SEC);
    for (const s of frame.sources ?? []) {
      this.last.set(s.id, s);
      const lv = this.levels.get(s.id) ?? 0;
      this.levels.set(s.id, lv + (s.amp - lv) * k);
      if (s.onset) this.flashes.set(s.id, Math.max(this.flashes.get(s.id) ?? 0, Math.max(0.4, s.onsetStrength)));
    }

    const b = frame.beat;
    this.beatConfidence = b?.confidence ?? 0;
    this.barPhase = b?.barPhase ?? 0;
    this.beatPhase = b?.beatPhase ?? 0;
    this.onBeat = b?.onBeat ?? false;
    this.onDownbeat = b?.onDownbeat ?? false;

    this.beat *= decay;
    this.downbeat *= decay;
    if (this.onBeat) this.beat = 1;
    if (this.onDownbeat) this.downbeat = 1;
  }

  get hasSources(): boolean {
    return this.last.size > 0;
  }

  flash(id: string): number {
    return this.flashes.get(id) ?? 0;
  }
  amp(id: string): number {
    return this.last.has(id) ? (this.levels.get(id) ?? 0) : 0;
  }
  pan(id: string): number {
    return this.last.get(id)?.pan ?? 0;
  }
  brightness(id: string): number {
    return this.last.get(id)?.brightness ?? 0.5;
  }
  hue(id: string): number {
    return this.last.get(id)?.hue ?? 0;
  }
  /** 1 for a real stem, else 0.45 + confidence × 0.4; 0 when absent. */
  solidity(id: string): number {
    const s = this.last.get(id);
    if (!s) return 0;
    return s.provenance === "real-stem" ? 1 : 0.45 + s.confidence * 0.4;
  }
  active(id: string): boolean {
    return this.last.get(id)?.active ?? false;
  }

  private maxFlash(ids: readonly string[]): number {
    let m = 0;
    for (const id of ids) m = Math.max(m, this.flash(id));
    return m;
  }
  low(): number {
    return this.maxFlash(LOW);
  }
  mid(): number {
    return this.maxFlash(MID);
  }
  high(): number {
    return this.maxFlash(HIGH);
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
