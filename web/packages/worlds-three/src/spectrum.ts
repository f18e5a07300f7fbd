// Spectrum: a visual equaliser and isolator. Sixteen colour-coded bars, one
// per voice from low (red) to high (violet), follow their voices' loudness
// with a fast attack and a short release, glow at their tips and flash white
// on onsets; each bar is split into a left and a right half whose brightness
// follows the voice's stereo position. When the frame carries identified
// sources, the voice bars give way to one labelled channel per source present.

import * as THREE from "three";
import { sourceHue, sourceSolidity, type ModeInput, type SourceFrame } from "@tavro/engine";
import { ThreeWorldMode, type ProbeState } from "./base";
import { textSprite } from "./labels";
import { paintGlow } from "./textures";

export const BANDS = 16;
export const SPAN = 30;
export const BASE_Y = -8;
export const MAX_H = 17;
const RISE_SEC = 0.012;
const FALL_SEC = 0.045;
const FLASH_DECAY_SEC = 0.12;

/** Known channels in display order, with their labels. */
export const KNOWN: readonly { id: string; label: string }[] = [
  { id: "drums", label: "DRUMS" },
  { id: "bass", label: "BASS" },
  { id: "vocals", label: "VOCALS" },
  { id: "guitar", label: "GUITAR" },
  { id: "piano", label: "PIANO" },
  { id: "other", label: "OTHER" },
  { id: "kick", label: "KICK" },
  { id: "snare", label: "SNARE" },
  { id: "hats", label: "HATS" },
  { id: "harmony", label: "HARMONY" },
  { id: "air", label: "AIR" },
];

/** Level and flash of one bar after a step; pure, for the bar and its tests. */
export function barStep(level: number, flash: number, amp: number, onset: boolean, strength: number, dt: number): [number, number] {
  const target = Math.pow(Math.max(0, amp), 1.2);
  const tau = target > level ? RISE_SEC : FALL_SEC;
  const nextLevel = level + (target - level) * Math.min(1, dt / tau);
  const nextFlash = Math.max(onset ? Math.max(0.5, strength) : 0, flash * Math.exp(-dt / FLASH_DECAY_SEC));
  return [nextLevel, nextFlash];
}

/** Opacity of a bar half of weight w (left 0.5 − 0.5·pan, right 0.5 + 0.5·pan). */
export const halfOpacity = (level: number, weight: number, scale: number): number =>
  Math.min(1, (0.25 + 0.9 * level) * Math.max(0.25, 2 * weight)) * scale;

/** A vertical gradient: opacity 1 at the foot, 0.65 in the middle, 0.12 at the top. */
function gradientTexture(): THREE.CanvasTexture {
  const c = document.createElement("canvas");
  c.width = 4;
  c.height = 128;
  const ctx = c.getContext("2d")!;
  const g = ctx.createLinearGradient(0, 128, 0, 0);
  g.addColorStop(0, "rgba(255,255,255,1)");
  g.addColorStop(0.5, "rgba(255,255,255,0.65)");
  g.addColorStop(1, "rgba(255,255,255,0.12)");
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 4, 128);
  return new THREE.CanvasTexture(c);
}

interface Bar {
  left: THREE.Mesh;
  right: THREE.Mesh;
  leftMat: THREE.MeshBasicMaterial;
  rightMat: THREE.MeshBasicMaterial;
  tip: THREE.Sprite;
  color: THREE.Color;
  level: number;
  flash: number;
  pan: number;
  x: number;
  label: THREE.Sprite | null;
  shown: boolean;
}

export class SpectrumWorld extends ThreeWorldMode {
  private bars: Bar[] = [];
  private channels: Bar[] = [];
  private floorMat!: THREE.MeshBasicMaterial;
  floorOpacity = 0.35;
  private readonly col = new THREE.Color();
  private readonly white = new THREE.Color(1, 1, 1);
  /** This frame's known sources by channel, null where absent: rewritten in place each frame. */
  private readonly present: (SourceFrame | null)[] = [];

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(0x04040a);
    this.bloomStrengthBase = 0.55;
    this.bloomThresholdBase = 0.3;
    this.envIntensity = 0;
    this.camera.position.set(0, 1.5, 30);
    this.camera.lookAt(0, 1.5, 0);
    const grad = gradientTexture();
    const tipTex = new THREE.CanvasTexture(paintGlow());
    const halfGeo = (w: number) => new THREE.PlaneGeometry(w, 1).translate(0, 0.5, 0);
    const voiceHalf = halfGeo(0.75);
    const channelHalf = halfGeo(1.7);

    const makeBar = (geo: THREE.BufferGeometry, color: THREE.Color, x: number, label: THREE.Sprite | null): Bar => {
      const mat = () =>
        new THREE.MeshBasicMaterial({ map: grad, transparent: true, depthTest: false, depthWrite: false, blending: THREE.AdditiveBlending });
      const leftMat = mat();
      const rightMat = mat();
      const left = new THREE.Mesh(geo, leftMat);
      const right = new THREE.Mesh(geo, rightMat);
      const tip = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: tipTex, transparent: true, depthTest: false, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      for (const o of [left, right, tip]) {
        o.frustumCulled = false;
        scene.add(o);
      }
      if (label) scene.add(label);
      return { left, right, leftMat, rightMat, tip, color, level: 0, flash: 0, pan: 0, x, label, shown: true };
    };

    for (let i = 0; i < BANDS; i++) {
      const color = new THREE.Color().setHSL((i / 15) * 0.82, 0.9, 0.55, THREE.SRGBColorSpace);
      const bar = makeBar(voiceHalf, color, -SPAN / 2 + ((i + 0.5) * SPAN) / BANDS, null);
      this.place(bar, bar.x, 0.45);
      this.bars.push(bar);
    }
    for (const k of KNOWN) {
      const color = new THREE.Color().setHSL(sourceHue(k.id), 0.85, 0.56, THREE.SRGBColorSpace);
      const label = textSprite(k.label, 1.6, 40, 0.92);
      label.position.y = -9.4;
      // Hidden until its source turns up: uploaded now, not in the show.
      const map = label.material.map;
      if (map) this.renderer?.initTexture(map);
      const ch = makeBar(channelHalf, color, 0, label);
      this.show(ch, false);
      this.channels.push(ch);
    }
    this.floorMat = new THREE.MeshBasicMaterial({ color: 0x1a1e2c, transparent: true, opacity: 0.35 });
    const floor = new THREE.Mesh(new THREE.PlaneGeometry(32, 0.12), this.floorMat);
    floor.position.set(0, BASE_Y, 0);
    scene.add(floor);
    for (const b of this.bars) this.drive(b, 0, 0, false, 0, 0, 1);
  }

  private place(b: Bar, x: number, half: number): void {
    b.x = x;
    b.left.position.set(x - half, BASE_Y, 0);
    b.right.position.set(x + half, BASE_Y, 0);
    b.tip.position.x = x;
    if (b.label) b.label.position.x = x;
  }

  private show(b: Bar, on: boolean): void {
    b.shown = on;
    b.left.visible = b.right.visible = b.tip.visible = on;
    if (b.label) b.label.visible = on;
  }

  /** Drives one bar for a step; returns its level. */
  private drive(b: Bar, amp: number, pan: number, onset: boolean, strength: number, dt: number, scale: number): number {
    [b.level, b.flash] = barStep(b.level, b.flash, amp, onset, strength, dt);
    b.pan = pan;
    const level = b.level;
    const flash = b.flash;
    const height = Math.max(0.0001, level * MAX_H);
    const bright = Math.min(1, 0.12 + 1.1 * level + 0.8 * flash);
    this.col.copy(b.color).multiplyScalar(bright);
    if (flash > 0.01) this.col.lerp(this.white, 0.6 * flash);
    const wl = 0.5 - 0.5 * pan;
    const wr = 0.5 + 0.5 * pan;
    b.left.scale.y = height;
    b.right.scale.y = height;
    b.leftMat.color.copy(this.col);
    b.rightMat.color.copy(this.col);
    b.leftMat.opacity = halfOpacity(level, wl, scale);
    b.rightMat.opacity = halfOpacity(level, wr, scale);
    const size = 1.2 + 2.5 * level + 3 * flash;
    b.tip.scale.set(size, size, 1);
    b.tip.position.y = BASE_Y + height;
    const tm = b.tip.material;
    tm.color.copy(b.color).multiplyScalar(0.6 + flash).lerp(this.white, Math.min(1, 0.7 * flash));
    tm.opacity = Math.min(1, 0.9 * level + flash) * scale;
    return level;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const sources = frame.sources;
    let loudest = 0;
    if (sources && sources.length > 0) {
      for (let i = 0; i < this.bars.length; i++) {
        const b = this.bars[i];
        if (b.shown) this.show(b, false);
      }
      const present = this.present;
      let found = 0;
      for (let k = 0; k < KNOWN.length; k++) {
        let src: SourceFrame | null = null;
        for (let j = 0; j < sources.length; j++) {
          if (sources[j].id === KNOWN[k].id) {
            src = sources[j];
            break;
          }
        }
        present[k] = src;
        if (src) found++;
      }
      const n = Math.max(1, found);
      const span = Math.min(30, 5 * n);
      let slot = 0;
      for (let k = 0; k < KNOWN.length; k++) {
        const ch = this.channels[k];
        const s = present[k];
        if (!s) {
          if (ch.shown) this.show(ch, false);
          continue;
        }
        if (!ch.shown) this.show(ch, true);
        this.place(ch, -span / 2 + ((slot + 0.5) * span) / n, 1);
        slot++;
        const level = this.drive(ch, s.amp, s.pan, s.onset, s.onsetStrength, dt, sourceSolidity(s));
        (ch.label!.material as THREE.SpriteMaterial).opacity = 0.35 + 0.6 * level;
        loudest = Math.max(loudest, level);
      }
    } else {
      for (let i = 0; i < this.channels.length; i++) {
        const ch = this.channels[i];
        if (ch.shown) this.show(ch, false);
      }
      const voices = frame.voices;
      for (let i = 0; i < BANDS; i++) {
        const b = this.bars[i];
        if (!b.shown) this.show(b, true);
        const v = voices[i];
        loudest = Math.max(loudest, this.drive(b, v ? v.amp : 0, v ? v.pan : 0, v?.onset ?? false, v ? v.onsetStrength : 0, dt, 1));
      }
    }
    this.floorOpacity = 0.35 + 0.5 * loudest;
    this.floorMat.opacity = this.floorOpacity;
  }

  override probe(): ProbeState {
    const bar = (b: Bar) => ({
      shown: b.shown, x: b.x, pan: b.pan, level: b.level, flash: b.flash, left: b.leftMat.opacity, right: b.rightMat.opacity,
      tip: b.tip.material.opacity, label: b.label ? (b.label.material as THREE.SpriteMaterial).opacity : null,
    });
    return {
      ...super.probe(),
      bars: this.bars.map(bar),
      channels: Object.fromEntries(KNOWN.map((k, i) => [k.id, bar(this.channels[i])])),
      floorOpacity: this.floorOpacity,
      counts: { bars: this.bars.length, channels: this.channels.length },
    };
  }
}
