// Calibration Grid: a diagnostic scene for checking how the analysis maps
// sound to picture. One row of bulbs per voice (low at the bottom), one column
// per stereo position (left to right); each voice lights a spot at its pan,
// brighter with its level and white on its onsets. Ticks on a ruler mark
// every pan event; below, two lane groups show the detected sources and the
// separated stems the same way. Kept off every list; reached by id only.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { ThreeWorldMode, type ProbeState } from "./base";
import { textSprite } from "./labels";

export const ROWS = 16;
export const COLS = 21;
export const HALF_W = 15;
export const ROW_Y0 = 2.6;
export const ROW_DY = 1.1;
export const SIGMA = 0.09;
export const TICKS = 64;
export const LANE_DY = 1.05;
export const LANE_SIGMA = 0.06;
export const LEAN_Y0 = -1.3;
export const STEM_Y0 = LEAN_Y0 - 6 * LANE_DY - 1.6;
const TICK_LIFE_SEC = 1.4;
const TICK_FADE_SEC = 0.45;
const FLASH_DECAY_SEC = 0.15;
const DARK = 0.04;

export interface Lane {
  id: string;
  label: string;
  color: number;
}

export const LEAN_LANES: readonly Lane[] = [
  { id: "kick", label: "KICK", color: 0xff5040 },
  { id: "snare", label: "SNARE", color: 0xff9a3d },
  { id: "hats", label: "HATS", color: 0xffe24d },
  { id: "bass", label: "BASS", color: 0x4d6bff },
  { id: "harmony", label: "HARMONY", color: 0x4dff88 },
  { id: "air", label: "AIR", color: 0x4dd8ff },
];

export const STEM_LANES: readonly Lane[] = [
  { id: "vocals", label: "VOCALS", color: 0xffd24d },
  { id: "drums", label: "DRUMS", color: 0xff5040 },
  { id: "bass", label: "BASS", color: 0x4d6bff },
  { id: "guitar", label: "GUITAR", color: 0x4dff88 },
  { id: "piano", label: "PIANO", color: 0x4dd8ff },
  { id: "other", label: "OTHER", color: 0xc84dff },
];

/** Stereo position of column c, −1..1. */
export const columnPan = (c: number): number => (c / (COLS - 1)) * 2 - 1;

/** Row r's colour (as seen). */
export function rowColor(r: number, target = new THREE.Color()): THREE.Color {
  return target.setHSL((r / 15) * 0.78, 0.95, 0.6, THREE.SRGBColorSpace);
}

/** Spot level of column c for a voice at (amp, pan) with spot width σ. */
export function spot(amp: number, pan: number, c: number, sigma: number): number {
  const d = (columnPan(c) - pan) / sigma;
  return amp * Math.exp(-0.5 * d * d);
}

interface LaneGroup {
  lanes: readonly Lane[];
  mesh: THREE.InstancedMesh;
  flash: Float32Array;
  level: Float32Array;
  white: Float32Array;
  colors: THREE.Color[];
}

interface Tick {
  mesh: THREE.Mesh;
  mat: THREE.MeshBasicMaterial;
  age: number;
}

export class CalibrationGridWorld extends ThreeWorldMode {
  grid!: THREE.InstancedMesh;
  /** Per bulb: the brightness factor (0.04 + 1.6 × spot) and the mix toward white. */
  readonly gridLevel = new Float32Array(ROWS * COLS);
  readonly gridWhite = new Float32Array(ROWS * COLS);
  private readonly rowColors: THREE.Color[] = [];
  private ticks: Tick[] = [];
  nextTick = 0;
  detected!: LaneGroup;
  stems!: LaneGroup;
  private readonly col = new THREE.Color();
  private readonly white = new THREE.Color(1, 1, 1);
  private readonly spotIn = { amp: 0.5, pan: 0.5, flash: 0.5 };

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(0x05060a);
    this.bloomStrengthBase = 0.45;
    this.bloomThresholdBase = 0.5;
    // Centred between the HIGH label (20.4) and the foot of the stem lanes (−15.45).
    const top = 20.4;
    const bottom = -15.45;
    const midY = (top + bottom) / 2;
    this.camera.position.set(0, midY, 1.12 * (top - bottom));
    this.camera.lookAt(0, midY, 0);

    const m4 = new THREE.Matrix4();
    this.grid = new THREE.InstancedMesh(new THREE.SphereGeometry(0.42, 14, 10), new THREE.MeshBasicMaterial({ color: 0xffffff }), ROWS * COLS);
    for (let r = 0; r < ROWS; r++) {
      const rc = rowColor(r);
      this.rowColors.push(rc);
      for (let c = 0; c < COLS; c++) this.grid.setMatrixAt(r * COLS + c, m4.makeTranslation(HALF_W * columnPan(c), ROW_Y0 + ROW_DY * r, 0));
      const chip = new THREE.Mesh(new THREE.PlaneGeometry(0.7, 0.7), new THREE.MeshBasicMaterial({ color: rc.clone().multiplyScalar(0.4) }));
      chip.position.set(-17.2, ROW_Y0 + ROW_DY * r, 0);
      scene.add(chip);
    }
    scene.add(this.grid);

    const lineMat = () => new THREE.MeshBasicMaterial({ color: 0x232733 });
    const centre = new THREE.Mesh(new THREE.PlaneGeometry(0.06, 19.2), lineMat());
    centre.position.set(0, ROW_Y0 + (ROW_DY * (ROWS - 1)) / 2, -0.5);
    const ruler = new THREE.Mesh(new THREE.PlaneGeometry(31, 0.06), lineMat());
    ruler.position.set(0, 1, -0.5);
    scene.add(centre, ruler);

    // One geometry for the pool: a tick first shown in the show then uploads nothing.
    const tickGeo = new THREE.PlaneGeometry(0.3, 1);
    for (let i = 0; i < TICKS; i++) {
      const mat = new THREE.MeshBasicMaterial({ transparent: true, depthWrite: false, blending: THREE.AdditiveBlending });
      const mesh = new THREE.Mesh(tickGeo, mat);
      mesh.position.set(0, 0.35, 0);
      mesh.visible = false;
      scene.add(mesh);
      this.ticks.push({ mesh, mat, age: 0 });
    }

    const label = (text: string, x: number, y: number, h: number) => {
      const s = textSprite(text, h, 44, 0.88);
      s.position.set(x, y, 0);
      scene.add(s);
    };
    label("L", -15, -1, 1.2);
    label("C", 0, -1, 1.2);
    label("R", 15, -1, 1.2);
    label("LOW", -17.2, 1.2, 1.2);
    label("HIGH", -17.2, 20.4, 1.2);
    label("— DETECTED (mix · lean) —", 0, -0.35, 1.5);
    label("— TRUE STEMS (ML separation) —", 0, -8.25, 1.5);

    this.detected = this.laneGroup(LEAN_LANES, LEAN_Y0, label);
    this.stems = this.laneGroup(STEM_LANES, STEM_Y0, label);

    for (const m of [this.grid, this.detected.mesh, this.stems.mesh]) {
      m.frustumCulled = false;
      m.instanceMatrix.needsUpdate = true;
    }
    this.paintGrid(null);
    this.paintLanes(this.detected, undefined, 0);
    this.paintLanes(this.stems, undefined, 0);
  }

  private laneGroup(lanes: readonly Lane[], y0: number, label: (t: string, x: number, y: number, h: number) => void): LaneGroup {
    const n = lanes.length * COLS;
    const mesh = new THREE.InstancedMesh(new THREE.SphereGeometry(0.38, 12, 8), new THREE.MeshBasicMaterial({ color: 0xffffff }), n);
    const m4 = new THREE.Matrix4();
    for (let s = 0; s < lanes.length; s++) {
      const lane = lanes[s];
      const y = y0 - LANE_DY * s;
      for (let c = 0; c < COLS; c++) mesh.setMatrixAt(s * COLS + c, m4.makeTranslation(HALF_W * columnPan(c), y, 0));
      label(lane.label, -19.2, y, 1.15);
    }
    this.scene.add(mesh);
    return {
      lanes, mesh, flash: new Float32Array(lanes.length), level: new Float32Array(n), white: new Float32Array(n),
      colors: lanes.map((l) => new THREE.Color(l.color)),
    };
  }

  /**
   * Lights one row or lane of `mesh` from `spotIn` (amp, pan, flash); writes its factors
   * into level/white. The levels come through a record: numbers passed as arguments are
   * boxed on the heap at every call the compiler does not inline.
   */
  private light(mesh: THREE.InstancedMesh, base: THREE.Color, first: number, sigma: number, level: Float32Array, white: Float32Array): void {
    const amp = this.spotIn.amp;
    const pan = this.spotIn.pan;
    const flash = this.spotIn.flash;
    for (let c = 0; c < COLS; c++) {
      const k = first + c;
      const sp = spot(amp, pan, c, sigma);
      const lv = DARK + 1.6 * sp;
      const w = flash > 0.01 ? Math.min(1, flash * sp) : 0;
      level[k] = lv;
      white[k] = w;
      this.col.copy(base).multiplyScalar(lv);
      if (w > 0) this.col.lerp(this.white, w);
      mesh.setColorAt(k, this.col);
    }
  }

  private paintGrid(input: ModeInput | null): void {
    // Plain tests rather than `?.` and `??`, which box the numbers they pass on.
    const voices = input ? input.frame.voices : null;
    for (let r = 0; r < ROWS; r++) {
      const v = voices ? voices[r] : undefined;
      const spotIn = this.spotIn;
      spotIn.amp = v ? v.amp : 0;
      spotIn.pan = v ? v.pan : 0;
      spotIn.flash = this.vFlash[r];
      this.light(this.grid, this.rowColors[r], r * COLS, SIGMA, this.gridLevel, this.gridWhite);
    }
    this.grid.instanceColor!.needsUpdate = true;
  }

  private paintLanes(
    g: LaneGroup,
    entries: readonly { id: string; amp: number; pan: number; onset: boolean; onsetStrength: number }[] | undefined,
    dt: number,
  ): void {
    const decay = Math.exp(-dt / FLASH_DECAY_SEC);
    for (let s = 0; s < g.lanes.length; s++) {
      const id = g.lanes[s].id;
      let e: (typeof entries & object)[number] | undefined;
      if (entries) for (let j = 0; j < entries.length && !e; j++) if (entries[j].id === id) e = entries[j];
      const hit = e && e.onset ? Math.max(0.4, e.onsetStrength) : 0;
      g.flash[s] = Math.max(hit, g.flash[s] * decay);
      const spotIn = this.spotIn;
      spotIn.amp = e ? e.amp : 0;
      spotIn.pan = e ? e.pan : 0;
      spotIn.flash = g.flash[s];
      this.light(g.mesh, g.colors[s], s * COLS, LANE_SIGMA, g.level, g.white);
    }
    g.mesh.instanceColor!.needsUpdate = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    this.paintGrid(input);

    // Ticks age first, so a tick shown this frame starts at age 0.
    const fade = Math.exp(-dt / TICK_FADE_SEC);
    const ticks = this.ticks;
    for (let i = 0; i < ticks.length; i++) {
      const t = ticks[i];
      if (!t.mesh.visible) continue;
      t.age += dt;
      t.mat.opacity *= fade;
      if (t.age >= TICK_LIFE_SEC - 1e-9) t.mesh.visible = false;
    }
    const events = frame.panEvents;
    for (let i = 0; i < events.length; i++) {
      const e = events[i];
      const t = this.ticks[this.nextTick];
      this.nextTick = (this.nextTick + 1) % TICKS;
      t.mesh.position.x = e.pan * HALF_W;
      t.mat.color.copy(this.rowColors[Math.min(ROWS - 1, Math.max(0, e.voice | 0))]);
      t.mat.opacity = Math.min(1, 0.25 + e.amp);
      t.age = 0;
      t.mesh.visible = true;
    }

    this.paintLanes(this.detected, frame.detected, dt);
    this.paintLanes(this.stems, frame.stems, dt);
  }

  /** Column of the brightest bulb of each row of a group, −1 where the row is dark. */
  private litColumns(level: Float32Array, rows: number): number[] {
    const out: number[] = [];
    for (let r = 0; r < rows; r++) {
      let best = -1;
      let top = DARK + 1e-6;
      for (let c = 0; c < COLS; c++) {
        if (level[r * COLS + c] > top) {
          top = level[r * COLS + c];
          best = c;
        }
      }
      out.push(best);
    }
    return out;
  }

  override probe(): ProbeState {
    const ticks = this.ticks.map((t, i) => ({ i, shown: t.mesh.visible, age: t.age, opacity: t.mat.opacity, x: t.mesh.position.x }));
    return {
      ...super.probe(),
      gridLevel: Array.from(this.gridLevel),
      gridWhite: Array.from(this.gridWhite),
      litColumns: this.litColumns(this.gridLevel, ROWS),
      nextTick: this.nextTick,
      ticksShown: ticks.filter((t) => t.shown).length,
      ticks,
      detectedLit: this.detected ? this.litColumns(this.detected.level, LEAN_LANES.length) : [],
      stemsLit: this.stems ? this.litColumns(this.stems.level, STEM_LANES.length) : [],
      detectedLevel: this.detected ? Array.from(this.detected.level) : [],
      stemsLevel: this.stems ? Array.from(this.stems.level) : [],
      laneFlash: this.detected ? [...Array.from(this.detected.flash), ...Array.from(this.stems.flash)] : [],
      counts: {
        grid: this.grid?.count,
        detected: this.detected?.mesh.count,
        stems: this.stems?.mesh.count,
        ticks: this.ticks.length,
      },
    };
  }
}
