// Paintbrush: a flat dark canvas on which the music paints glowing drops of
// colour. Every onset lands a drop somewhere on the canvas, leaning left or
// right by its stereo position and up or down by its register, coloured by
// its voice; sustained voices keep dripping; drops fade with a half-life of
// 1.5 s. With sources, kicks, mid hits and shimmer add strokes of their own in
// a palette that shifts on confident downbeats. One fixed pool of sprites,
// reused oldest first.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { setSeenHsl, ThreeWorldMode, type ProbeState, type SeenHsl } from "./base";
import { SourceReactor } from "./sourceReactivity";

export const POOL = 400;
export const CW = 26;
export const CH = 15;
export const HALF_LIFE = 1.5;
export const MAX_LIFE = 4;
export const SUSTAIN_RATE = 3;
export const ONSET_GATE = 0.18;
export const SUSTAIN_GATE = 0.3;
const DRIP_STRENGTH = 0.35;
const HUE_STEP = 0.13;

export const STEM_COLORS: Readonly<Record<string, number>> = {
  vocals: 0xffd24d,
  drums: 0xff5040,
  bass: 0x4d6bff,
  guitar: 0x4dff88,
  piano: 0x4dd8ff,
  other: 0xc84dff,
};

/** Soft round drop: white 1 at the centre, 0.6 at 35 % of the radius, 0 at the rim. */
function dropTexture(): THREE.CanvasTexture {
  const c = document.createElement("canvas");
  c.width = c.height = 128;
  const ctx = c.getContext("2d")!;
  const g = ctx.createRadialGradient(64, 64, 0, 64, 64, 64);
  g.addColorStop(0, "rgba(255,255,255,1)");
  g.addColorStop(0.35, "rgba(255,255,255,0.6)");
  g.addColorStop(1, "rgba(255,255,255,0)");
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 128, 128);
  return new THREE.CanvasTexture(c);
}

/**
 * Adds amp × 3 × dt to an accumulator: the whole part of the result is the
 * drops that fall, the fraction is kept for the next frame.
 */
export function drip(acc: number, amp: number, dt: number): number {
  return acc + amp * SUSTAIN_RATE * dt;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

type Kind = "voice" | "drip" | "stem" | "stemDrip" | "kick" | "mid" | "high";

interface Drop {
  sprite: THREE.Sprite;
  mat: THREE.SpriteMaterial;
  age: number;
  peak: number;
  live: boolean;
}

export class PaintbrushWorld extends ThreeWorldMode {
  private drops: Drop[] = [];
  nextDrop = 0;
  paletteHue = 0;
  readonly reactor = new SourceReactor();
  /** Stream accumulators: voices by index, stems by their place in the list. */
  readonly voiceAcc = new Float64Array(16);
  private stemAcc: number[] = [];
  /** Drops painted so far, by what painted them. */
  readonly painted: Record<Kind, number> = { voice: 0, drip: 0, stem: 0, stemDrip: 0, kick: 0, mid: 0, high: 0 };
  private readonly stemColorsUsed = new Set<number>();
  // The latest drop, for the probe; one record rewritten on every drop.
  private readonly lastDrop = { index: 0, kind: "voice" as Kind, strength: 0, x: 0, y: 0, z: 0, size: 0, peak: 0 };
  private readonly lastColor = new THREE.Color();
  private hasLast = false;
  private readonly col = new THREE.Color();
  // Nothing is allocated per frame: a drop's placement goes to drop() through this record
  // (a number handed to a call that is not inlined would be boxed on the heap) and the
  // voice colours are made at build.
  private readonly brush = { pan: 0.5, register: 0.5, strength: 0.5 };
  private readonly voiceColors = Array.from({ length: 16 }, (_, i) =>
    new THREE.Color().setHSL((i / 16) * 0.82, 0.85, 0.6, THREE.SRGBColorSpace),
  );
  private readonly kickCol = new THREE.Color();
  private readonly midCol = new THREE.Color();
  private readonly highCol = new THREE.Color();
  private readonly hsl: SeenHsl = { h: 0, s: 0, l: 0 };
  /** The state of the placement's own generator, seeded from Math.random at build. */
  private readonly placement = new Uint32Array(1);

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(0x05050a);
    this.bloomStrengthBase = 0.4;
    this.bloomThresholdBase = 0.45;
    this.envIntensity = 0;
    this.camera.position.set(0, 0, 38);
    this.camera.lookAt(0, 0, 0);
    const tex = dropTexture();
    this.placement[0] = Math.floor(Math.random() * 4294967296);
    for (let i = 0; i < POOL; i++) {
      const mat = new THREE.SpriteMaterial({
        map: tex, transparent: true, opacity: 0, depthTest: false, depthWrite: false, blending: THREE.AdditiveBlending,
      });
      const sprite = new THREE.Sprite(mat);
      sprite.scale.setScalar(0.001);
      sprite.frustumCulled = false;
      // A faded drop is hidden, so silence draws nothing.
      sprite.visible = false;
      scene.add(sprite);
      this.drops.push({ sprite, mat, age: 0, peak: 0, live: false });
    }
  }

  /** Lands a drop on the oldest sprite of the pool, placed by the brush's pan, register and strength. */
  private drop(kind: Kind, color: THREE.Color): void {
    const { pan, register, strength } = this.brush;
    const index = this.nextDrop;
    const d = this.drops[index];
    this.nextDrop = (index + 1) % POOL;
    // Two draws of the placement's generator (mulberry32), written out here: Math.random
    // boxes every number it returns, and so does a call that is not inlined.
    const st = this.placement;
    let a = (st[0] = (st[0] + 0x6d2b79f5) >>> 0);
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    const u = ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    a = st[0] = (st[0] + 0x6d2b79f5) >>> 0;
    t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    const v = ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    const x = clamp((u * 2 - 1) * CW * 0.96 + pan * CW * 0.25, -CW, CW);
    const y = clamp((v * 2 - 1) * CH * 0.96 + (register - 0.5) * CH * 0.3, -CH, CH);
    // Newer drops lie in front, until the pool wraps.
    const z = (this.nextDrop / POOL) * 6 - 3;
    const size = 1.4 + 2.4 * strength;
    const pos = d.sprite.position;
    pos.x = x;
    pos.y = y;
    pos.z = z;
    const scale = d.sprite.scale;
    scale.x = size;
    scale.y = size;
    scale.z = 1;
    d.mat.color.copy(color);
    d.peak = Math.min(0.6, 0.28 + 0.4 * strength);
    d.mat.opacity = d.peak;
    d.age = 0;
    d.live = true;
    d.sprite.visible = true;
    this.painted[kind]++;
    const last = this.lastDrop;
    last.index = index;
    last.kind = kind;
    this.lastColor.copy(color);
    last.strength = strength;
    last.x = x;
    last.y = y;
    last.z = z;
    last.size = size;
    last.peak = d.peak;
    this.hasLast = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;

    // Fading first: a drop landed this frame starts at its peak.
    const drops = this.drops;
    for (let i = 0; i < drops.length; i++) {
      const d = drops[i];
      if (!d.live) continue;
      d.age += dt;
      if (d.age >= MAX_LIFE - 1e-9) {
        d.live = false;
        d.mat.opacity = 0;
        d.sprite.scale.setScalar(0.001);
        d.sprite.visible = false;
        continue;
      }
      d.mat.opacity = d.peak * Math.pow(0.5, d.age / HALF_LIFE);
      if (d.mat.opacity <= 0.001) {
        d.live = false;
        d.mat.opacity = 0;
        d.sprite.visible = false;
      }
    }

    const brush = this.brush;
    const stems = frame.stems;
    if (stems && stems.length > 0) {
      for (let k = 0; k < stems.length; k++) {
        const s = stems[k];
        this.col.setHex(STEM_COLORS[s.id] ?? 0xffffff);
        if (s.onset && s.onsetStrength > ONSET_GATE) {
          this.stemColorsUsed.add(this.col.getHex());
          brush.pan = s.pan;
          brush.register = s.brightness;
          brush.strength = Math.max(0.4, s.onsetStrength);
          this.drop("stem", this.col);
        }
        const acc = this.stemAcc[k] ?? 0;
        if (s.amp > SUSTAIN_GATE) {
          const a = drip(acc, s.amp, dt);
          const n = Math.floor(a);
          this.stemAcc[k] = a - n;
          for (let j = 0; j < n; j++) {
            this.stemColorsUsed.add(this.col.getHex());
            brush.pan = s.pan;
            brush.register = s.brightness;
            brush.strength = DRIP_STRENGTH;
            this.drop("stemDrip", this.col);
          }
        }
      }
    } else {
      const events = frame.panEvents;
      for (let k = 0; k < events.length; k++) {
        const e = events[k];
        if (e.amp < ONSET_GATE) continue;
        brush.pan = e.pan;
        brush.register = e.freq;
        brush.strength = Math.max(0.4, e.amp);
        const vi = Math.max(0, e.voice | 0);
        let c = this.col;
        if (vi < 16) c = this.voiceColors[vi];
        else {
          // Stroke colours through setSeenHsl: three's setHSL boxes the numbers it hands on.
          const hsl = this.hsl;
          hsl.h = (vi / 16) * 0.82;
          hsl.s = 0.85;
          hsl.l = 0.6;
          setSeenHsl(c, hsl);
        }
        this.drop("voice", c);
      }
      const voices = frame.voices;
      for (let i = 0; i < voices.length && i < 16; i++) {
        const v = voices[i];
        if (!v || v.amp <= SUSTAIN_GATE) continue;
        const a = drip(this.voiceAcc[i], v.amp, dt);
        const n = Math.floor(a);
        this.voiceAcc[i] = a - n;
        for (let j = 0; j < n; j++) {
          brush.pan = v.pan;
          brush.register = v.freq;
          brush.strength = DRIP_STRENGTH;
          this.drop("drip", this.voiceColors[i]);
        }
      }
    }

    // Source layer: nothing of it without sources.
    const r = this.reactor;
    r.updateFrom(input);
    if (r.hasSources) {
      if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) this.paletteHue = (this.paletteHue + HUE_STEP) % 1;
      const hue = this.paletteHue;
      // The three stroke colours are worked out every frame, struck or not, through
      // setSeenHsl: a colour made only on the rare frames that strike would run through
      // code the page never optimises, which boxes every number it touches.
      const hsl = this.hsl;
      hsl.h = hue;
      hsl.s = 0.85;
      hsl.l = 0.6;
      setSeenHsl(this.kickCol, hsl);
      hsl.h = (r.hue("harmony") + hue) % 1;
      hsl.s = 0.7;
      setSeenHsl(this.midCol, hsl);
      hsl.h = (r.hue("air") + hue) % 1;
      hsl.l = 0.72;
      setSeenHsl(this.highCol, hsl);
      const kick = Math.max(r.flash("kick"), r.flash("drums"));
      if (kick > 0.5) {
        brush.pan = r.pan("kick");
        brush.register = 0.5;
        brush.strength = Math.min(1, 0.6 + 0.5 * kick);
        this.drop("kick", this.kickCol);
      }
      const mid = r.mid();
      if (mid > 0.5) {
        brush.pan = r.pan("harmony");
        brush.register = 0.6;
        brush.strength = Math.min(0.8, 0.6 * mid);
        this.drop("mid", this.midCol);
      }
      const high = r.high();
      if (high > 0.5) {
        brush.pan = r.pan("air");
        brush.register = 0.85;
        brush.strength = Math.min(0.7, 0.6 * high);
        this.drop("high", this.highCol);
      }
    }
  }

  override probe(): ProbeState {
    let visible = 0;
    let maxOpacity = 0;
    for (const d of this.drops) {
      if (d.mat.opacity > 0) visible++;
      maxOpacity = Math.max(maxOpacity, d.mat.opacity);
    }
    return {
      ...super.probe(),
      nextDrop: this.nextDrop,
      paletteHue: this.paletteHue,
      painted: { ...this.painted },
      total: Object.values(this.painted).reduce((a, b) => a + b, 0),
      voiceAcc: Array.from(this.voiceAcc),
      stemColorsUsed: [...this.stemColorsUsed],
      visible,
      maxOpacity,
      last: this.hasLast ? { ...this.lastDrop, color: this.lastColor.getHex() } : null,
      ages: this.drops.slice(0, 4).map((d) => d.age),
      counts: { drops: this.drops.length },
    };
  }
}
