// The spatial field: each sound placed where it sits in the stereo image (left
// to right) and the register (low at the bottom). Bands of the spectrum, or
// identified sources, become presences that breathe in place, and hits spawn
// particles at their pan and pitch.

import type { SourceFrame } from "../analysis/frame";
import type { Canvas2DContext } from "../visualModes/canvas2d";
import { endGlows, expandPan, PaintCache, paintGlow } from "../visualModes/draw";
import type { Emitter, SpatialPreset } from "./presets";
import { clamp01 } from "../analysis/calibration";

export interface SpatialTuning {
  /** Exponent of the pan expansion; below 1 pushes sounds outwards. */
  panExpand: number;
  /** How far beyond its resting place towards its edge a particle is born. */
  edgeOrigin: number;
  /** Sideways drift back towards the centre. */
  arriveSpeed: number;
  /** Per-step glide factor of presences. */
  presenceGlide: number;
}

export const DEFAULT_SPATIAL_TUNING: Readonly<SpatialTuning> = Object.freeze({
  panExpand: 0.3,
  edgeOrigin: 0.6,
  arriveSpeed: 0.02,
  presenceGlide: 0.96,
});

export const SPATIAL_MAX_PARTICLES = 480;

const SOURCE_BASE_SIZE = 0.02;
const SOURCE_SIZE_PER_AMP = 0.16;
export const SOURCE_SILENCE_FLOOR = 0.006;
const SOURCE_PULSE_DECAY = 0.86;
const SOURCE_REMOVE_BELOW = 0.002;
const FOUNTAIN_GRAVITY = 0.9;

/** One voice as the field reads it. */
export interface SpatialBand {
  amp: number;
  pan: number;
  /** 1 − tonal. */
  flatness: number;
}

export interface SpatialBands {
  voices: SpatialBand[];
  /** The frame's stereo width. */
  width: number;
}

/** A separated stem's signal, for emitters that name one. */
export interface SpatialStem {
  id: string;
  amp: number;
  pan: number;
  flux: number;
}

export interface SpatialParticle {
  x: number;
  y: number;
  vx: number;
  vy: number;
  gravity: number;
  birth: number;
  life: number;
  size: number;
  hue: number;
  emitter: Emitter;
}

export interface BandPresence {
  amp: number;
  pan: number;
  freq: number;
  emitter: Emitter;
}

export interface SourcePresence {
  amp: number;
  pan: number;
  brightness: number;
  /** 0..1. */
  hue: number;
  solidity: number;
  pulse: number;
  /** Update count at which the source was last in the list. */
  seen: number;
}

export interface SourcePaint {
  id: string;
  x: number;
  y: number;
  size: number;
  hue: number;
  solidity: number;
  amp: number;
}

const emitterHue = (e: Emitter, freq: number): number => (e.hue === "frequency" ? (1 - freq) * 280 : e.hue);

export class SpatialField {
  readonly tuning: SpatialTuning = { ...DEFAULT_SPATIAL_TUNING };
  readonly maxParticles = SPATIAL_MAX_PARTICLES;
  readonly particles: SpatialParticle[] = [];
  readonly bandPresences = new Map<string, BandPresence>();
  readonly sourcePresences = new Map<string, SourcePresence>();
  readonly prevAmp = new Map<string, number>();
  lastPresetId: string | null = null;
  // Scratch of the band statistics, reused every emitter.
  private sig = { amp: 0, pan: 0, freq: 0 };
  private sourceStamp = 0;
  private readonly paints = new PaintCache();

  constructor(private readonly random: () => number = Math.random) {}

  update(bands: SpatialBands, preset: SpatialPreset, t: number, stems?: readonly SpatialStem[] | null, sources?: readonly SourceFrame[] | null): void {
    if (preset.id !== this.lastPresetId) {
      this.particles.length = 0;
      this.bandPresences.clear();
      this.prevAmp.clear();
      this.lastPresetId = preset.id;
    }
    if (sources) this.updateSources(sources);
    else if (this.sourcePresences.size > 0) this.updateSources([]);

    const voices = bands.voices;
    const hasStems = !!stems && stems.length > 0;
    if (voices.length === 0 && !hasStems) return;

    const glide = this.tuning.presenceGlide;
    const rnd = this.random;
    for (const em of preset.emitters) {
      const stem = em.stem && stems ? stems.find((s) => s.id === em.stem) : undefined;
      const sig = this.sig;
      if (stem) {
        sig.amp = stem.amp;
        sig.pan = stem.pan;
        sig.freq = (em.bandFrom + em.bandTo) / 2;
      } else {
        bandStats(voices, em.bandFrom, em.bandTo, sig);
      }

      if (em.mode === "presence") {
        let p = this.bandPresences.get(em.name);
        if (!p) {
          p = { amp: 0, pan: 0, freq: sig.freq, emitter: em };
          this.bandPresences.set(em.name, p);
        }
        p.amp = p.amp * glide + sig.amp * (1 - glide);
        p.pan = p.pan * glide + sig.pan * (1 - glide);
        p.freq = p.freq * glide + sig.freq * (1 - glide);
        continue;
      }

      let flux: number;
      if (stem) {
        flux = stem.flux;
      } else {
        const prev = this.prevAmp.get(em.name) ?? sig.amp;
        flux = Math.max(0, sig.amp - prev);
      }
      this.prevAmp.set(em.name, sig.amp);
      let count = flux > em.spawnThreshold ? em.countPerHit : 0;
      if (em.spawnRate > 0 && rnd() < sig.amp * em.spawnRate) count++;
      for (let k = 0; k < count && this.particles.length < this.maxParticles; k++) {
        this.particles.push(em.mode === "fountain" ? this.fountainDrop(em, sig, t) : this.spawn(em, sig, t));
      }
    }

    // A clock that went back (the control page loaded again) leaves particles born "later":
    // they go with the old ones.
    let n = 0;
    for (const p of this.particles) if (t >= p.birth && t - p.birth <= p.life) this.particles[n++] = p;
    this.particles.length = n;
  }

  private updateSources(sources: readonly SourceFrame[]): void {
    const g = this.tuning.presenceGlide;
    const stamp = ++this.sourceStamp;
    for (const s of sources) {
      const solidity = s.provenance === "real-stem" ? 1 : 0.45 + s.confidence * 0.4;
      let p = this.sourcePresences.get(s.id);
      if (!p) {
        p = { amp: 0, pan: s.pan, brightness: s.brightness, hue: s.hue, solidity, pulse: 0, seen: stamp };
        this.sourcePresences.set(s.id, p);
      }
      p.seen = stamp;
      p.amp = p.amp * g + (s.active ? s.amp : 0) * (1 - g);
      p.pan = p.pan * g + s.pan * (1 - g);
      p.brightness = p.brightness * g + s.brightness * (1 - g);
      p.hue = s.hue;
      p.solidity = solidity;
      p.pulse = s.onset ? Math.max(p.pulse, s.onsetStrength) : p.pulse * SOURCE_PULSE_DECAY;
    }
    for (const [id, p] of this.sourcePresences) {
      if (p.seen === stamp) continue;
      p.amp *= g;
      p.pulse *= SOURCE_PULSE_DECAY;
      if (p.amp < SOURCE_REMOVE_BELOW) this.sourcePresences.delete(id);
    }
  }

  private spawn(em: Emitter, sig: { amp: number; pan: number; freq: number }, t: number): SpatialParticle {
    const rnd = this.random;
    const pe = expandPan(sig.pan, this.tuning.panExpand);
    const rest = (pe + 1) / 2;
    // Clamped after the jitter, so a hard-panned sound is born exactly on its edge.
    const x = clamp01(rest + pe * this.tuning.edgeOrigin + (rnd() * 2 - 1) * 0.02);
    const y = 1 - sig.freq + (rnd() * 2 - 1) * 0.02;
    const s = em.speed;
    let vx = 0;
    let vy = 0;
    switch (em.motion) {
      case "rise":
        vx = (rnd() * 2 - 1) * 0.2 * s;
        vy = -s;
        break;
      case "fall":
        vx = (rnd() * 2 - 1) * 0.2 * s;
        vy = s;
        break;
      case "outward": {
        const a = rnd() * Math.PI * 2;
        vx = Math.cos(a) * s;
        vy = Math.sin(a) * s;
        break;
      }
      case "drift":
        vx = (rnd() * 2 - 1) * 0.5 * s;
        vy = (rnd() * 2 - 1) * 0.5 * s;
        break;
      default:
        break;
    }
    vx -= pe * this.tuning.arriveSpeed;
    return {
      x, y, vx, vy, gravity: 0, birth: t,
      life: em.life * (0.7 + rnd() * 0.6),
      size: em.size * (0.6 + sig.amp * 1.2),
      hue: emitterHue(em, sig.freq),
      emitter: em,
    };
  }

  private fountainDrop(em: Emitter, sig: { amp: number; pan: number; freq: number }, t: number): SpatialParticle {
    const rnd = this.random;
    const pe = expandPan(sig.pan, this.tuning.panExpand);
    const side = Math.abs(pe) > 0.15 ? Math.sign(pe) : rnd() < 0.5 ? -1 : 1;
    const x = (side < 0 ? 0 : 1) + (rnd() * 2 - 1) * 0.01;
    const y = 1 - sig.freq + (rnd() * 2 - 1) * 0.025;
    const speed = em.speed || 0.5;
    return {
      x, y,
      vx: -side * speed * (0.8 + rnd() * 0.5),
      vy: -(0.35 + rnd() * 0.3) * speed * 2,
      gravity: FOUNTAIN_GRAVITY,
      birth: t,
      life: em.life * (0.7 + rnd() * 0.6),
      size: em.size * (0.6 + sig.amp * 1.2),
      hue: emitterHue(em, sig.freq),
      emitter: em,
    };
  }

  /** Source presences above the silence floor, for overlays and labels. */
  sourcePaint(): SourcePaint[] {
    const out: SourcePaint[] = [];
    for (const [id, p] of this.sourcePresences) {
      if (p.amp < SOURCE_SILENCE_FLOOR) continue;
      out.push({
        id,
        x: (expandPan(p.pan, this.tuning.panExpand) + 1) / 2,
        y: 1 - p.brightness,
        size: SOURCE_BASE_SIZE + p.amp * SOURCE_SIZE_PER_AMP,
        hue: p.hue,
        solidity: p.solidity,
        amp: p.amp,
      });
    }
    return out;
  }

  render(ctx: Canvas2DContext, w: number, h: number, t: number, dt: number): void {
    const m = Math.min(w, h);
    const e = this.tuning.panExpand;
    ctx.globalCompositeOperation = "lighter";

    const breathe = 1 + Math.sin(2.4 * t) * 0.06;
    for (const p of this.bandPresences.values()) {
      if (p.amp < 0.008) continue;
      const x = ((expandPan(p.pan, e) + 1) / 2) * w;
      const y = (1 - p.freq) * h;
      const r = p.emitter.size * m * (0.6 + p.amp * 3.2) * breathe;
      const hue = emitterHue(p.emitter, p.freq);
      paintGlow(ctx, this.paints.glow(ctx, hue, 90, 62), x, y, r, Math.min(0.75, p.amp * 1.6));
    }
    endGlows(ctx);

    const sway = 1 + Math.sin(2.2 * t) * 0.05;
    for (const p of this.sourcePresences.values()) {
      if (p.amp < SOURCE_SILENCE_FLOOR) continue;
      const alpha = Math.min(0.82, p.amp * 1.8) * p.solidity;
      if (alpha <= 0.01) continue;
      const x = ((expandPan(p.pan, e) + 1) / 2) * w;
      const y = (1 - p.brightness) * h;
      const r = (SOURCE_BASE_SIZE + p.amp * SOURCE_SIZE_PER_AMP) * m * sway * (1 + p.pulse * 0.7);
      const hue = p.hue * 360;
      paintGlow(ctx, this.paints.glow(ctx, hue, 88, 62, 0, 0.1 + p.solidity * 0.35, 0.55), x, y, r, alpha);
      if (p.solidity >= 0.95) {
        // A real stem: a bolder core marks it as a sure identity.
        endGlows(ctx);
        ctx.fillStyle = this.paints.colour(hue, 88, 74);
        ctx.globalAlpha = alpha * 0.8;
        ctx.beginPath();
        ctx.arc(x, y, r * 0.22, 0, Math.PI * 2);
        ctx.fill();
      }
    }
    endGlows(ctx);

    for (const p of this.particles) {
      p.vy += p.gravity * dt;
      p.x += p.vx * dt;
      p.y += p.vy * dt;
      const age = t - p.birth;
      // Born after a clock that has since gone back: its size would come out negative.
      if (age < 0) continue;
      const k = age / p.life;
      const alpha = Math.max(0, Math.min(1, age / 0.18) * (1 - k * k));
      if (alpha <= 0.01) continue;
      const em = p.emitter;
      const r = p.size * m * (em.motion === "outward" ? 1 + 2 * k : 1 + Math.sin(10 * age) * 0.08);
      const x = p.x * w;
      const y = p.y * h;
      if (em.glow > 0) {
        const hr = r * (1 + em.glow * 1.5);
        paintGlow(ctx, this.paints.glow(ctx, p.hue, 95, 65), x, y, hr, alpha * 0.45);
        endGlows(ctx);
      }
      ctx.globalAlpha = alpha;
      drawShape(ctx, em.shape, x, y, r, this.paints.colour(p.hue, 95, 62));
    }
    endGlows(ctx);
    ctx.globalCompositeOperation = "source-over";
  }
}

function drawShape(ctx: Canvas2DContext, shape: string, x: number, y: number, r: number, colour: string): void {
  ctx.beginPath();
  switch (shape) {
    case "ring":
      ctx.strokeStyle = colour;
      ctx.lineWidth = Math.max(1, r * 0.18);
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.stroke();
      return;
    case "square":
      ctx.fillStyle = colour;
      ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
      return;
    case "triangle":
      ctx.moveTo(x, y - r);
      ctx.lineTo(x + r, y + r);
      ctx.lineTo(x - r, y + r);
      ctx.closePath();
      break;
    case "star":
      for (let i = 0; i < 10; i++) {
        const a = -Math.PI / 2 + (i * Math.PI) / 5;
        const rr = i % 2 === 0 ? r : r * 0.45;
        if (i === 0) ctx.moveTo(x + Math.cos(a) * rr, y + Math.sin(a) * rr);
        else ctx.lineTo(x + Math.cos(a) * rr, y + Math.sin(a) * rr);
      }
      ctx.closePath();
      break;
    default:
      ctx.arc(x, y, r, 0, Math.PI * 2);
      break;
  }
  ctx.fillStyle = colour;
  ctx.fill();
}

/** Mean amplitude, amplitude-weighted pan and register centroid of a band of the voices. */
export function bandStats(
  voices: readonly SpatialBand[],
  from: number,
  to: number,
  out: { amp: number; pan: number; freq: number },
): void {
  const n = voices.length;
  const lo = Math.floor(from * n);
  const hi = Math.max(lo + 1, Math.floor(to * n));
  let sum = 0;
  let panSum = 0;
  let idxSum = 0;
  for (let i = lo; i < hi; i++) {
    const v = voices[i];
    if (!v) continue;
    sum += v.amp;
    panSum += v.pan * v.amp;
    idxSum += (i / n) * v.amp;
  }
  out.amp = sum / (hi - lo);
  if (sum > 0.001) {
    out.pan = panSum / sum;
    out.freq = idxSum / sum;
  } else {
    out.pan = 0;
    out.freq = (from + to) / 2;
  }
}
