// The driver of the walk worlds' (Elderwood, Magical Forest) sixteen voice-bound
// props along the path: scroll toward the camera, wrap back by the world's span
// and re-place by the voice's stereo place, then light each prop by its voice's
// level and onset flash, scaled by how dark it is; the small builders those
// props and the walk's glowing air are made of; and the enchanted forests' sky.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { getSeenHsl, palColor, setSeenHsl, VOICES } from "../base";
import { addMesh, glowSprite } from "../parts";
import type { KickWave } from "../parts";
import type { JourneyRigConfig } from "../rig";

/** A prop's colour: its palette colour, 25 % more saturated (at most 1), lightness at most 0.6. */
export function vividColour(render: RenderParams, k: number, out: THREE.Color, hsl: { h: number; s: number; l: number }): THREE.Color {
  // The seen-HSL helpers rather than three's getHSL/setHSL, which box their numbers.
  const c = palColor(render, k / 16, out);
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
  /** Lights the prop's parts. */
  drive(p: P, amp: number, flash: number, colour: THREE.Color, t: number, dt: number): void;
}

/** Drives the sixteen voice props of a walk world, one world's config made once at build. */
export class VoiceProps<P extends VoiceProp> {
  constructor(
    readonly props: readonly P[],
    readonly cfg: VoicePropsConfig<P>,
  ) {}

  /**
   * One step: `surge` is the world's set-piece flash for every prop, `grove` the grove
   * flash, `glow` the night factor that scales level and flash.
   */
  update(input: ModeInput, move: number, vFlash: ArrayLike<number>, surge: number, grove: number, bassGlow: number, glow: number, t: number, dt: number): void {
    const cfg = this.cfg;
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
      cfg.drive(p, p.amp, p.flash, c, t, dt);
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
