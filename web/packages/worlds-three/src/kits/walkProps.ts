// What the walk worlds (Elderwood, Magical Forest, Verdant, Lost Valley) share: the
// world's grove source reads and kick wave run (`GroveWorld`); the driver of their
// sixteen voice-bound props along the path (scroll toward the camera, wrap back by the
// world's span and re-place by the voice's stereo place, then light each prop by its
// voice's level and onset flash, scaled by how dark it is), whose drives read the level
// and flash from the prop and the time from the step (`PropStep`, which Canyon Drive's
// landmarks read too); the small builders and drives those props and the walk's
// glowing air are made of (Elderwood's and Magical Forest's ring of caps, rows of parts
// that light up or twinkle with the level); and the enchanted forests' sky.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { getSeenHsl, palColorOf, setSeenHsl, ThreeWorldMode, VOICES } from "../base";
import { SourceReactor } from "../sourceReactivity";
import type { GroveSources } from "./sourceLayers";
import { addMesh, glowMaterial, glowSprite } from "../parts";
import type { KickWave } from "../parts";
import type { JourneyRigConfig } from "../rig";

const TAU = Math.PI * 2;

/**
 * A walk world with the grove source layer: its reactor and the layer's reads, with the
 * build's tension and the kick wave's run, kept on the world where its step, its probe
 * and its tests read them.
 */
export abstract class GroveWorld extends ThreeWorldMode implements GroveSources {
  groveFlash = 0;
  kickHit = 0;
  bassGlow = 0;
  airShimmer = 0;
  midAccent = 0;
  /** The build arc, 0..1. */
  tension = 0;
  readonly reactor = new SourceReactor();
  abstract readonly kickWave: KickWave;

  /** How far the kick wave has run from the camera (10⁹ before the first). */
  get kickWaveZ(): number {
    return this.kickWave.z;
  }

  /** The source reads, tension and kick wave for the probe. */
  protected sourceProbe(): Record<string, number> {
    return {
      kickWaveZ: this.kickWaveZ,
      groveFlash: this.groveFlash,
      kickHit: this.kickHit,
      bassGlow: this.bassGlow,
      airShimmer: this.airShimmer,
      midAccent: this.midAccent,
      tension: this.tension,
    };
  }
}

/** A prop's colour: its palette colour, 25 % more saturated (at most 1), lightness at most 0.6. */
export function vividColour(render: RenderParams, k: number, out: THREE.Color, hsl: { h: number; s: number; l: number }): THREE.Color {
  // The seen-HSL helpers rather than three's getHSL/setHSL, which box their numbers.
  const c = palColorOf(render, k, 16, out);
  getSeenHsl(c, hsl);
  hsl.s = Math.min(1, hsl.s * 1.25);
  hsl.l = Math.min(0.6, hsl.l);
  return setSeenHsl(c, hsl);
}

/** A prop bound to one voice: its group and what it was last driven with. */
export interface VoiceProp {
  group: THREE.Group;
  amp: number;
  flash: number;
}

/** What a prop's drive reads besides its prop's level and flash: the step's time and the night factor. */
export interface PropStep {
  readonly t: number;
  readonly dt: number;
  readonly glow: number;
}

/** One world's ring of glowing caps: its sizes, materials and rates. */
export interface CapRingConfig {
  /** The caps' own colour and resting glow. */
  capColour: number;
  capGlow: number;
  /** The ring's radius and a cap's. */
  radius: number;
  capRadius: number;
  stem: THREE.Material;
  /** The light running round the ring: caps a second at rest, per level, per flash. */
  run: readonly [number, number, number];
  /** The mist over the ring: opacity at rest, per level, per flash. */
  mist: readonly [number, number, number];
}

/**
 * Eight small caps on stems in a ring, a light running round them at a pace the voice
 * sets, and a mist sprite over them; the drive returns the mist's opacity.
 */
export function capRing(g: THREE.Group, cfg: CapRingConfig): (p: VoiceProp, c: THREE.Color, s: PropStep) => number {
  const caps: THREE.MeshStandardMaterial[] = [];
  for (let i = 0; i < 8; i++) {
    const m = glowMaterial(cfg.capColour, cfg.capGlow);
    const ang = (i / 8) * TAU;
    const x = cfg.radius * Math.cos(ang);
    const z = cfg.radius * Math.sin(ang);
    addMesh(g, new THREE.CylinderGeometry(0.05, 0.07, 0.3, 5), cfg.stem, x, 0.15, z);
    addMesh(g, new THREE.SphereGeometry(cfg.capRadius, 8, 4, 0, TAU, 0, Math.PI / 2), m, x, 0.3, z);
    caps.push(m);
  }
  const mist = propSprite(g, 3.6, 0, 0.5, 0);
  const [r0, ra, rf] = cfg.run;
  const [m0, ma, mf] = cfg.mist;
  const base = cfg.capGlow;
  // The running light's place, in a record: a number in a variable the drive shares is boxed at every store.
  const run = { light: 0.5 };
  run.light = 0;
  return (p, c, s) => {
    const a = p.amp;
    const f = p.flash;
    const light = (run.light = (run.light + (r0 + ra * a + rf * f) * s.dt) % 8);
    for (let i = 0; i < 8; i++) {
      let d = Math.abs(i - light);
      d = Math.min(d, 8 - d);
      const m = caps[i];
      m.emissive.copy(c);
      m.emissiveIntensity = base + Math.exp(-0.7 * d * d) * (0.5 + 1.8 * a) + 0.8 * f;
    }
    mist.material.color.copy(c);
    return (mist.material.opacity = Math.min(0.3, m0 + ma * a + mf * f));
  };
}

/**
 * A row of glowing parts that light one by one as the level climbs: part i glows
 * `base` + (k0 + k1·level) once `n`·level passes i, + `kf`·flash. The drive returns
 * the first part's glow.
 */
export function stepRow(mats: readonly THREE.MeshStandardMaterial[], base: number, n: number, k0: number, k1: number, kf: number): (p: VoiceProp, c: THREE.Color) => number {
  return (p, c) => {
    const a = p.amp;
    const f = p.flash;
    for (let i = 0; i < mats.length; i++) {
      const m = mats[i];
      m.emissive.copy(c);
      m.emissiveIntensity = base + (n * a > i ? 1 : 0) * (k0 + k1 * a) + kf * f;
    }
    return mats[0].emissiveIntensity;
  };
}

/**
 * A row of glowing parts that twinkle with the level: part i glows `base` +
 * level·(k0 + k1·sin(w·t + ph·i)) + `kf`·flash. The drive returns the first part's glow.
 */
export function twinkleRow(mats: readonly THREE.MeshStandardMaterial[], base: number, k0: number, k1: number, w: number, ph: number, kf: number): (p: VoiceProp, c: THREE.Color, s: PropStep) => number {
  return (p, c, s) => {
    const a = p.amp;
    const f = p.flash;
    const t = s.t;
    for (let i = 0; i < mats.length; i++) {
      const m = mats[i];
      m.emissive.copy(c);
      m.emissiveIntensity = base + a * (k0 + k1 * Math.sin(w * t + ph * i)) + kf * f;
    }
    return mats[0].emissiveIntensity;
  };
}

/** One world's way with its props: its constants and its own steps. */
export interface VoicePropsConfig<P extends VoiceProp> {
  /** Past this z a prop wraps back by `span`. */
  limit: number;
  span: number;
  /** The most a prop's flash reaches before the night scaling. */
  cap: number;
  /** The kick wave whose weight at the prop's depth adds to its flash (× `waveGain`). */
  wave: KickWave | null;
  waveGain: number;
  /** Stands a wrapped prop anew by its voice's pan (its own draws of randomness). */
  place(p: P, pan: number, k: number): void;
  /** The prop's colour this frame. */
  colour(render: RenderParams, k: number, p: P): THREE.Color;
  /**
   * Lights the prop's parts from its `amp` and `flash`: the props' drives are sixteen
   * different closures, so a number handed to them would be boxed, each prop each frame.
   */
  drive(p: P, colour: THREE.Color, step: PropStep): void;
}

/** Drives the sixteen voice props of a walk world, one world's config made once at build. */
export class VoiceProps<P extends VoiceProp> implements PropStep {
  t = 0;
  dt = 0;
  /** The night factor that scales level and flash. */
  glow = 0;
  /**
   * The rest of a step, written by the world before `update`: how far the path moved, the
   * world's set-piece flash for every prop (`surge`), the grove flash and the bass glow.
   * Fields rather than arguments, whose numbers would be boxed at every step.
   */
  move = 0.5;
  surge = 0.5;
  grove = 0.5;
  bassGlow = 0.5;

  constructor(
    readonly props: readonly P[],
    readonly cfg: VoicePropsConfig<P>,
  ) {}

  /** One step of every prop, from the fields above. */
  update(input: ModeInput, vFlash: ArrayLike<number>): void {
    const cfg = this.cfg;
    this.t = input.timeSec;
    this.dt = input.dt;
    const move = this.move;
    const surge = this.surge;
    const grove = this.grove;
    const bassGlow = this.bassGlow;
    const glow = this.glow;
    const voices = input.frame.voices;
    for (let k = 0; k < VOICES; k++) {
      const p = this.props[k];
      const g = p.group;
      g.position.z += move;
      // Plain tests rather than `?.` and `??`, which box the number they pass on.
      const v = voices[k];
      if (g.position.z > cfg.limit) {
        g.position.z -= cfg.span;
        cfg.place(p, v ? v.pan : 0, k);
      }
      const wave = cfg.wave ? cfg.waveGain * cfg.wave.weight(g.position.z) : 0;
      const fl = Math.min(cfg.cap, vFlash[k] + wave + surge + 0.4 * grove);
      const c = cfg.colour(input.render, k, p);
      p.amp = ((v ? v.amp : 0) + 0.12 * bassGlow) * glow;
      p.flash = fl * glow;
      cfg.drive(p, c, this);
    }
  }
}

/** Additive points of the glow image at `pos`, dark until driven and never culled, in `scene`. */
export function glowCloud(scene: THREE.Scene, pos: Float32Array, color: number, size: number, glow: THREE.Texture): THREE.Points {
  const geo = new THREE.BufferGeometry();
  geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
  const pts = new THREE.Points(
    geo,
    new THREE.PointsMaterial({ map: glow, color, size, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }),
  );
  pts.frustumCulled = false;
  scene.add(pts);
  return pts;
}

/** A white glow sprite of `size` at (x, y, z) in `group`, dark until its prop drives it. */
export function propSprite(group: THREE.Object3D, size: number, x: number, y: number, z: number): THREE.Sprite {
  const s = glowSprite(size, size, 0xffffff, 0);
  s.position.set(x, y, z);
  group.add(s);
  return s;
}

/** A flat unlit glow on the ground under a prop, just above the floor; its material is what the prop drives. */
export function groundPool(group: THREE.Object3D, size: number, glow: THREE.Texture): THREE.MeshBasicMaterial {
  const mat = new THREE.MeshBasicMaterial({ map: glow, color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending });
  const geo = new THREE.PlaneGeometry(size, size);
  geo.rotateX(-Math.PI / 2);
  addMesh(group, geo, mat, 0, 0.06, 0);
  return mat;
}

/**
 * The journey rig of an enchanted forest at night: violet dawns and dusks, moonlit blue
 * light from one side casting shadows, rain, and sky flashes only (no bolts under the
 * canopy); `own` holds the world's night and day, strengths and fog.
 */
export function forestRig(own: Pick<JourneyRigConfig, "night" | "ambientNightI" | "dirNightI" | "fogNight"> & Partial<JourneyRigConfig>): JourneyRigConfig {
  return {
    sunrise: 0x5a4470,
    morning: 0x3f5a80,
    evening: 0x44406a,
    sunset: 0x6a3c5e,
    ambientNight: 0x5d5688,
    ambientDay: 0x9aa0c0,
    dirNight: 0xa9c4ff,
    dirDay: 0xc8d8e8,
    dirDayI: 1.3,
    dirPos: [-25, 60, -40],
    shadows: true,
    fogRain: 0.005,
    weather: {},
    rain: {},
    lightning: {},
    ...own,
  };
}
