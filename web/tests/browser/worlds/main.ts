// Test page of the world rig: runs any 3D world by id at a chosen size and
// detail, with Math.random seeded before construction, on virtual time (each
// step +1/60 s, rendered only every k-th step) with synthetic musical
// scenarios. Worlds expose a read-only probe of their named state, which the
// rig hands to the test. Pictures stay in the page and are compared here, so
// only figures cross to the test. Driven through `window.rig`.

import * as THREE from "three";
import { GLTFExporter } from "three/examples/jsm/exporters/GLTFExporter.js";
import { VisualHost, WORLDS, worldRenderParams, type DirectorState, type ModeInput, type MusicalFrame, type VisualMode, type World } from "@tavro/engine";
import * as W3 from "@tavro/worlds-three";
import * as SDK from "@tavro/world-sdk";
import { bumpTexture, causticTexture, glowTexture, nebulaTexture } from "../../../packages/worlds-three/src/textures";
import { SHARED_FLAG, adoptRoomTexels, roomTexels } from "../../../packages/worlds-three/src/base";
import { ScenarioPlayer, type Scenario } from "./scenarios";
import { Soak } from "./soak";
import { paintWordSign } from "../../../packages/worlds-three/src/nightcityTextures";
import "./fonts.css";

type Probed = VisualMode & { probe?: () => Record<string, unknown>; scene?: THREE.Scene; renderer?: THREE.WebGLRenderer | null };

export interface StartOptions {
  id: string;
  width?: number;
  height?: number;
  detail?: number;
  seed?: number;
  lowEnd?: boolean;
  scenario?: Scenario;
  /** Director intensity; by default it follows the frame's energy. */
  intensity?: number;
  /** Director density (onset density); 0.5 by default. */
  density?: number;
  /** The address prefix worlds load their files under; the page's own origin by default. */
  assetBase?: string;
}

export interface RunOptions {
  /** Render every k-th step (and always the last). */
  renderEvery?: number;
  /**
   * false: count the k-th steps on the virtual clock and skip the last step's render, for
   * loops of single steps that read only the probe (each would otherwise draw a frame).
   */
  last?: boolean;
  /** Keep the last picture under this name. */
  picture?: string;
  /** World fields whose minimum and maximum over the run are reported. */
  track?: string[];
  /** World fields (dotted paths reach into its members) recorded at every step. */
  trace?: string[];
}

/** A field of the world by dotted path ("reactor.onDownbeat"); a boolean reads as 0 or 1. */
function readPath(root: unknown, path: string): number {
  let v: unknown = root;
  for (const k of path.split(".")) v = (v as Record<string, unknown> | null | undefined)?.[k];
  return typeof v === "boolean" ? Number(v) : (v as number);
}

/** Marks the rig server's room texels file ("ROOM"). */
const ROOM_MAGIC = 0x4d4f4f52;
const DEFAULT_W = 320;
const DEFAULT_H = 180;
/** Every nebula seed a world uses. */
const NEBULA_SEEDS = [...Array.from({ length: 16 }, (_, i) => i + 1), 17, 24, 31, 38];

const PAGE_RANDOM = Math.random;

/** mulberry32: the page's Math.random for a run, seeded before the world is built. */
function seedRandom(seed: number): void {
  // The state lives in a typed array: a number above 2^30 written to a closure's variable is
  // boxed on the heap at every call, which the allocation figures would put on the world.
  const state = new Uint32Array([seed >>> 0]);
  Math.random = () => {
    const a = (state[0] = (state[0] + 0x6d2b79f5) >>> 0);
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const nightDrive = (): World => WORLDS.find((w) => w.id === "night-drive-3d")!;

/** A catalogue world by id; an id the catalogue lacks is a 3D world of that threeId. */
function worldById(id: string): World {
  return WORLDS.find((w) => w.id === id) ?? { ...nightDrive(), id, name: id, threeId: id };
}

// A world's start takes over a minute on a loaded machine; the bound only ends a hang.
const until = async (ok: () => boolean, ms = 600_000): Promise<void> => {
  const end = performance.now() + ms;
  while (!ok()) {
    if (performance.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};

/**
 * Waits until the world is ready. Its start moves on at each step of a visual host, and the
 * rig runs no steps while it waits, so it moves the start on itself.
 */
const started = (world: Probed): Promise<void> =>
  until(() => {
    if (world.isReady === false) world.prepare?.(100);
    return world.isReady !== false;
  });

function finite(a: ArrayLike<number>): boolean {
  for (let i = 0; i < a.length; i++) if (!Number.isFinite(a[i])) return false;
  return true;
}

/** Read in the task that drew it: a WebGL canvas is only defined until it is presented. */
function grab(canvas: HTMLCanvasElement): ImageData {
  const c = document.createElement("canvas");
  c.width = canvas.width;
  c.height = canvas.height;
  const ctx = c.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(canvas, 0, 0);
  return ctx.getImageData(0, 0, c.width, c.height);
}

function hashBytes(d: ArrayLike<number>): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < d.length; i++) h = Math.imul(h ^ d[i], 0x01000193) >>> 0;
  return h.toString(16);
}

class WorldRig {
  world: Probed | null = null;
  canvas: HTMLCanvasElement | null = null;
  pictures = new Map<string, ImageData>();
  private player = new ScenarioPlayer();
  private stepIndex = 0;
  private allocInputs: ModeInput[] = [];
  private opts: StartOptions = { id: "" };
  private world0: World = nightDrive();
  /** Control clock minus virtual time, s: what the frames are stamped with (see `controlClock`). */
  private controlShift = 0;

  /** Builds and attaches a world and waits until it is ready; returns its probe. */
  async start(o: StartOptions): Promise<Record<string, unknown>> {
    this.stop();
    this.opts = o;
    W3.setWorldDetail(o.detail ?? 1);
    W3.setLowEnd(!!o.lowEnd);
    W3.setAssetBase(o.assetBase ?? "");
    // The application loads its display face before the first render, and worlds letter
    // their signs in it at build.
    await document.fonts.load("700 46px Changa");
    // The page-wide textures exist before the seed: three draws object ids from
    // Math.random, so a texture made during one run and cached for the next
    // would shift every later random number of the first.
    glowTexture();
    bumpTexture();
    causticTexture();
    causticTexture(256, 8);
    // Worlds ask for nebula images by seed; every seed a world uses is made here.
    for (const seed of NEBULA_SEEDS) nebulaTexture(seed);
    seedRandom(o.seed ?? 1);
    this.player = new ScenarioPlayer(o.scenario ?? {});
    this.stepIndex = 0;
    this.controlShift = 0;
    this.world0 = worldById(o.id);
    const world = W3.threeWorldsModeFactory(this.world0) as Probed;
    const canvas = document.createElement("canvas");
    canvas.width = o.width ?? DEFAULT_W;
    canvas.height = o.height ?? DEFAULT_H;
    document.body.appendChild(canvas);
    this.canvas = canvas;
    this.world = world;
    world.attach(canvas);
    await started(world);
    this.offerRoom();
    return this.probe();
  }

  /** Whether this page takes part in sharing the room reflections (see `shareRoom`). */
  private roomShared = false;
  private roomOffered = false;

  /**
   * The room reflections made by an earlier page of the run, kept by the rig's server, become
   * this page's own; a page that makes them itself hands them to the server after its start.
   * They are the same texels on every page of one machine's browser, and rendering them takes
   * a software renderer tens of seconds per page. Resolves with whether texels were taken.
   */
  async shareRoom(): Promise<boolean> {
    this.roomShared = true;
    const r = await fetch("room-texels.bin");
    if (r.status !== 200) return false;
    const buf = await r.arrayBuffer();
    if (buf.byteLength < 16) return false;
    const head = new Uint32Array(buf, 0, 4);
    if (head[0] !== ROOM_MAGIC || buf.byteLength !== 16 + head[1] * head[2] * 8) return false;
    adoptRoomTexels({ width: head[1], height: head[2], randoms: head[3], data: new Uint16Array(buf.slice(16)) });
    this.roomOffered = true;
    return true;
  }

  private offerRoom(): void {
    if (!this.roomShared || this.roomOffered) return;
    const t = roomTexels();
    if (!t) return;
    this.roomOffered = true;
    const body = new Uint8Array(16 + t.data.byteLength);
    new Uint32Array(body.buffer, 0, 4).set([ROOM_MAGIC, t.width, t.height, t.randoms]);
    body.set(new Uint8Array(t.data.buffer, t.data.byteOffset, t.data.byteLength), 16);
    // Only an optimisation of later pages: a failed hand-over leaves them to make their own.
    fetch("room-texels.bin", { method: "PUT", body }).catch(() => {});
  }

  /**
   * From the next step on the frames carry the control window's clock reading `at` s, as the
   * output window sees after the control page loaded again (its clock, its beat grid's bar
   * count and its events' times start again); the world's own clock goes on.
   */
  controlClock(at: number): void {
    this.controlShift = at - this.time;
  }

  private stamped(frame: MusicalFrame): MusicalFrame {
    const shift = this.controlShift;
    if (shift === 0) return frame;
    const out: MusicalFrame = { ...frame, timeSec: frame.timeSec + shift, panEvents: frame.panEvents.map((e) => ({ ...e, timeSec: e.timeSec + shift })) };
    const b = frame.beat;
    if (b && b.bpm > 0) out.beat = { ...b, barIndex: b.barIndex + Math.floor((shift * b.bpm) / 240) };
    return out;
  }

  input(t: number): ModeInput {
    const frame = this.stamped(this.player.frame(t));
    const intensity = this.opts.intensity ?? Math.min(1, Math.max(0, frame.energy * 0.9));
    return {
      frame,
      render: worldRenderParams(this.world0, intensity, this.opts.density ?? 0.5, 0.6),
      dt: 1 / 60,
      timeSec: t,
      width: this.opts.width ?? DEFAULT_W,
      height: this.opts.height ?? DEFAULT_H,
    };
  }

  /** n steps of virtual time. */
  run(n: number, r: RunOptions = {}): { probe: Record<string, unknown>; min: Record<string, number>; max: Record<string, number>; trace: Record<string, number[]> } {
    const world = this.world;
    if (!world || !this.canvas) throw new Error("start first");
    const every = Math.max(1, r.renderEvery ?? 10);
    const min: Record<string, number> = {};
    const max: Record<string, number> = {};
    const trace: Record<string, number[]> = {};
    for (const k of r.trace ?? []) trace[k] = [];
    const fields = world as unknown as Record<string, number>;
    for (let i = 0; i < n; i++) {
      world.update(this.input(this.stepIndex++ / 60));
      for (const k of r.trace ?? []) trace[k].push(readPath(world, k));
      for (const k of r.track ?? []) {
        const v = fields[k];
        min[k] = Math.min(min[k] ?? Infinity, v);
        max[k] = Math.max(max[k] ?? -Infinity, v);
      }
      const due = r.last === false ? this.stepIndex % every === 0 : (i + 1) % every === 0 || i === n - 1;
      if (due) world.render();
    }
    if (r.picture) this.pictures.set(r.picture, grab(this.canvas));
    return { probe: this.probe(), min, max, trace };
  }

  probe(): Record<string, unknown> {
    return this.world?.probe?.() ?? {};
  }

  /** Pins the director intensity from the next step on (undefined: follow the energy again). */
  setIntensity(x: number | undefined): void {
    this.opts = { ...this.opts, intensity: x };
  }

  /** Virtual time of the next step, seconds. */
  get time(): number {
    return this.stepIndex / 60;
  }

  /** No NaN or infinity in any position attribute, instance matrix or world matrix. */
  finiteCheck(): string[] {
    const bad: string[] = [];
    this.world?.scene?.updateMatrixWorld(true);
    this.world?.scene?.traverse((o) => {
      const name = `${o.type}:${o.name || o.id}`;
      if (!finite(o.matrixWorld.elements)) bad.push(`${name} matrixWorld`);
      const geo = (o as THREE.Mesh).geometry as THREE.BufferGeometry | undefined;
      const pos = geo?.getAttribute("position");
      if (pos && !finite(pos.array as ArrayLike<number>)) bad.push(`${name} position`);
      const inst = o as THREE.InstancedMesh;
      if (inst.isInstancedMesh && !finite(inst.instanceMatrix.array)) bad.push(`${name} instanceMatrix`);
    });
    return bad;
  }

  memory(): { geometries: number; textures: number; programs: number } {
    const r = this.world?.renderer;
    return { geometries: r?.info.memory.geometries ?? -1, textures: r?.info.memory.textures ?? -1, programs: r?.info.programs?.length ?? -1 };
  }

  /** Mean and standard deviation of the luma of a kept picture, 0..255. */
  luma(name: string): { mean: number; std: number } {
    const d = this.pictures.get(name)!.data;
    let s = 0;
    let s2 = 0;
    const n = d.length / 4;
    for (let i = 0; i < d.length; i += 4) {
      const y = 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
      s += y;
      s2 += y * y;
    }
    const mean = s / n;
    return { mean, std: Math.sqrt(Math.max(0, s2 / n - mean * mean)) };
  }

  /** Largest and mean per-channel difference of two kept pictures. */
  diff(a: string, b: string): { max: number; mean: number } {
    const x = this.pictures.get(a)!.data;
    const y = this.pictures.get(b)!.data;
    let max = 0;
    let sum = 0;
    let n = 0;
    for (let i = 0; i < x.length; i++) {
      if (i % 4 === 3) continue;
      const d = Math.abs(x[i] - y[i]);
      if (d > max) max = d;
      sum += d;
      n++;
    }
    return { max, mean: sum / n };
  }

  /** Draws the current step again, without advancing time, and keeps the picture. */
  snap(name: string): void {
    if (!this.world || !this.canvas) throw new Error("start first");
    this.world.render();
    this.pictures.set(name, grab(this.canvas));
  }

  /**
   * The screen box (pixels x0, y0, x1, y1, clipped to the canvas; null when wholly off
   * screen or behind the camera) of the world's objects, from their bounding boxes.
   */
  screenBox(objects: THREE.Object3D[]): [number, number, number, number] | null {
    const cam = (this.world as unknown as { camera: THREE.PerspectiveCamera }).camera;
    const w = this.canvas!.width;
    const h = this.canvas!.height;
    cam.updateMatrixWorld();
    const box = new THREE.Box3();
    const p = new THREE.Vector3();
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    const add = (q: THREE.Vector3) => {
      q.project(cam);
      if (q.z > 1) return;
      x0 = Math.min(x0, ((q.x + 1) / 2) * w);
      x1 = Math.max(x1, ((q.x + 1) / 2) * w);
      y0 = Math.min(y0, ((1 - q.y) / 2) * h);
      y1 = Math.max(y1, ((1 - q.y) / 2) * h);
    };
    for (const o of objects) {
      o.updateWorldMatrix(true, true);
      if (o instanceof THREE.Points) {
        // Particles: the live ones only (pools park idle particles far below the ground).
        const pos = o.geometry.getAttribute("position");
        const n = Math.min(pos.count, o.geometry.drawRange.count);
        for (let i = 0; i < n; i++) {
          p.fromBufferAttribute(pos, i).applyMatrix4(o.matrixWorld);
          if (p.y > -30) add(p);
        }
        continue;
      }
      box.setFromObject(o, true);
      if (o instanceof THREE.Sprite) box.expandByScalar(Math.max(o.scale.x, o.scale.y) / 2);
      if (box.isEmpty()) continue;
      for (let k = 0; k < 8; k++) add(p.set(k & 1 ? box.max.x : box.min.x, k & 2 ? box.max.y : box.min.y, k & 4 ? box.max.z : box.min.z));
    }
    x0 = Math.max(0, Math.floor(x0) - 1);
    y0 = Math.max(0, Math.floor(y0) - 1);
    x1 = Math.min(w, Math.ceil(x1) + 1);
    y1 = Math.min(h, Math.ceil(y1) + 1);
    return x1 > x0 && y1 > y0 ? [x0, y0, x1, y1] : null;
  }

  /** Mean per-channel difference of two kept pictures within a box, and the share of its pixels that differ by more than 8. */
  diffIn(a: string, b: string, box: [number, number, number, number]): { mean: number; changed: number } {
    const x = this.pictures.get(a)!;
    const y = this.pictures.get(b)!.data;
    let sum = 0;
    let changed = 0;
    let n = 0;
    for (let py = box[1]; py < box[3]; py++) {
      for (let px = box[0]; px < box[2]; px++) {
        const i = (py * x.width + px) * 4;
        let most = 0;
        for (let k = 0; k < 3; k++) {
          const d = Math.abs(x.data[i + k] - y[i + k]);
          sum += d;
          most = Math.max(most, d);
        }
        if (most > 8) changed++;
        n++;
      }
    }
    return { mean: sum / (3 * n), changed: changed / n };
  }

  /** The share of a kept picture's pixels that are pure black. */
  blackShare(name: string): number {
    const d = this.pictures.get(name)!.data;
    let black = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 0 && d[i + 1] === 0 && d[i + 2] === 0) black++;
    return black / (d.length / 4);
  }

  /**
   * Hue spread of a kept picture: which of twelve hue sectors (0 = red, 30° each) hold at
   * least 1 % of its coloured pixels (saturation and value above 0.25).
   */
  hueSectors(name: string): number[] {
    return this.hueShares(name).flatMap((c, i) => (c >= 0.01 ? [i] : []));
  }

  /**
   * The share of a kept picture's coloured pixels (saturation and value above 0.25) in each
   * of twelve hue sectors (0 = red, 30° each); all 0 for a picture without colour.
   */
  hueShares(name: string): number[] {
    const d = this.pictures.get(name)!.data;
    const bins = new Array(12).fill(0);
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      const r = d[i] / 255, g = d[i + 1] / 255, b = d[i + 2] / 255;
      const mx = Math.max(r, g, b), mn = Math.min(r, g, b);
      if (mx < 0.25 || mx - mn < 0.25 * mx) continue;
      const c = mx - mn;
      let hue = mx === r ? ((g - b) / c) % 6 : mx === g ? (b - r) / c + 2 : (r - g) / c + 4;
      if (hue < 0) hue += 6;
      bins[Math.min(11, Math.floor(hue * 2))]++;
      n++;
    }
    return bins.map((c) => (n > 0 ? c / n : 0));
  }

  /**
   * Draws the world's current frame again with every vertex-coloured mesh showing its flat
   * vertex colours (no lights, no emissive), without tone mapping and bloom, and keeps it
   * under `name`: what those meshes would show if nothing but their own colours reached the
   * screen. The world's materials and renderer are as before afterwards.
   */
  flatColours(name: string): void {
    const world = this.world!;
    const renderer = world.renderer!;
    const changed: { mat: THREE.Material; before: THREE.Material["onBeforeCompile"]; key: THREE.Material["customProgramCacheKey"] }[] = [];
    world.scene!.traverse((o) => {
      const mat = (o as THREE.Mesh).material as THREE.Material | undefined;
      if (!(o as THREE.Mesh).isMesh || !mat || Array.isArray(mat) || !mat.vertexColors) return;
      changed.push({ mat, before: mat.onBeforeCompile, key: mat.customProgramCacheKey });
      mat.onBeforeCompile = (shader) => {
        shader.fragmentShader = shader.fragmentShader.replace("#include <opaque_fragment>", "gl_FragColor = vec4(vColor, diffuseColor.a);");
      };
      mat.customProgramCacheKey = () => "flat-vertex-colours";
      mat.needsUpdate = true;
    });
    const toneMapping = renderer.toneMapping;
    const bloom = (world as unknown as { bloom?: { strength: number } | null }).bloom;
    const strength = bloom?.strength ?? 0;
    renderer.toneMapping = THREE.NoToneMapping;
    if (bloom) bloom.strength = 0;
    world.render();
    this.pictures.set(name, grab(this.canvas!));
    renderer.toneMapping = toneMapping;
    if (bloom) bloom.strength = strength;
    for (const c of changed) {
      c.mat.onBeforeCompile = c.before;
      c.mat.customProgramCacheKey = c.key;
      c.mat.needsUpdate = true;
    }
  }

  /**
   * The same scene of dark to mid greys and colours drawn through the base once with a
   * neutral grade and once with none; the largest channel difference of the two pictures.
   */
  async neutralGrade(): Promise<{ max: number; meanLuma: number }> {
    const shot = async (graded: boolean) => {
      class Patches extends W3.ThreeWorldMode {
        override build(): void {
          this.bloomStrengthBase = 0;
          this.scene.background = new THREE.Color(0.004, 0.004, 0.006);
          this.camera.position.set(0, 0, 10);
          this.camera.lookAt(0, 0, 0);
          const levels = [0.002, 0.01, 0.03, 0.06, 0.09, 0.15, 0.3, 0.6];
          levels.forEach((v, i) => {
            for (let k = 0; k < 3; k++) {
              const c = new THREE.Color(v, v, v);
              if (k === 1) c.setRGB(v, v * 0.3, v * 0.1);
              if (k === 2) c.setRGB(v * 0.1, v * 0.5, v);
              const m = new THREE.Mesh(new THREE.PlaneGeometry(1.6, 2.2), new THREE.MeshBasicMaterial({ color: c }));
              m.position.set(-6.3 + i * 1.8, 2.4 - k * 2.4, 0);
              this.scene.add(m);
            }
          });
          if (graded) {
            this.useGrade = true;
            this.grade = { contrast: 1, saturation: 1, vignette: 0, lift: 0, tint: new THREE.Color(1, 1, 1) };
          }
        }
        override tick(): void {
          if (this.bloom) this.bloom.strength = 0;
        }
      }
      await this.attachCustom(new Patches() as Probed, 160, 90);
      this.run(1, { picture: graded ? "neutral" : "ungraded" });
    };
    await shot(false);
    await shot(true);
    this.stop();
    return { max: this.diff("neutral", "ungraded").max, meanLuma: this.luma("ungraded").mean };
  }

  /** Mean RGB of a kept picture. */
  meanRgb(name: string): [number, number, number] {
    const d = this.pictures.get(name)!.data;
    const m = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) m[k] += d[i + k];
    const n = d.length / 4;
    return [m[0] / n, m[1] / n, m[2] / n];
  }

  /** A kept picture as a PNG data URL. */
  png(name: string): string {
    const img = this.pictures.get(name)!;
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    c.getContext("2d")!.putImageData(img, 0, 0);
    return c.toDataURL("image/png");
  }

  stop(): void {
    this.world?.dispose();
    this.world = null;
    this.canvas?.remove();
    this.canvas = null;
  }

  // -------------------------------------------------------------------------
  // Substrate cases that need a WebGL context.

  /**
   * How a 3D world starts: attached alone, then left to the page's timers for a while; then
   * as the incoming world of a visual host stepped in one task that never yields (as a busy
   * page would), a starfield on screen, until the host can cross-fade into it. Reports what
   * the attach did, what the timers did, the step at which it was ready, and the longest step.
   */
  async startInHost(id: string, maxSteps: number): Promise<Record<string, unknown>> {
    this.stop();
    W3.setWorldDetail(0.3);
    W3.setLowEnd(false);
    const world = worldById(id);
    const alone = W3.threeWorldsModeFactory(world) as Probed;
    const canvas = document.createElement("canvas");
    canvas.width = DEFAULT_W;
    canvas.height = DEFAULT_H;
    alone.attach(canvas);
    const info = () => ({ programs: alone.renderer!.info.programs!.length, calls: alone.renderer!.info.render.calls, ready: alone.isReady !== false });
    const atAttach = info();
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 5));
    const afterTimers = info();
    alone.dispose();

    const host = new VisualHost({ modeFactory: W3.threeWorldsModeFactory });
    const out = document.createElement("canvas");
    out.width = DEFAULT_W;
    out.height = DEFAULT_H;
    host.attach(out);
    const stars = WORLDS.find((w) => w.id === "neon-pulse")!;
    const player = new ScenarioPlayer({});
    const state = (next: World | null): DirectorState => ({
      archetype: stars.archetype,
      membership: { mainstream: 1, acoustic: 0, bassGroove: 0, mellow: 0, extreme: 0 },
      world: stars,
      nextWorld: next,
      prewarmWorld: null,
      blend: next ? 0.5 : 0,
      intensity: 0.5,
      density: 0.5,
      richness: 0.6,
      buildArc: 0,
      render: worldRenderParams(stars, 0.5, 0.5, 0.6),
    });
    const step = (i: number, next: World | null) => {
      host.update(player.frame(i / 60), state(next), 1 / 60, i / 60, DEFAULT_W, DEFAULT_H);
      host.render();
    };
    step(0, null);
    let readyAt = -1;
    let longestMs = 0;
    for (let i = 1; i <= maxSteps; i++) {
      const t0 = performance.now();
      step(i, world);
      longestMs = Math.max(longestMs, performance.now() - t0);
      if (!host.awaitingBuild()) {
        readyAt = i;
        break;
      }
    }
    host.dispose();
    W3.setWorldDetail(1);
    return { atAttach, afterTimers, readyAt, longestMs };
  }

  /**
   * n attach and dispose cycles on this page: every `fullEvery`-th one is Night
   * Drive 3D waited on until ready and drawn, the others a small world holding
   * the shared glow, attached as a tile preview (no environment to prefilter,
   * which is what makes software rendering slow) and disposed after one step.
   * Reports how the shared glow fared.
   */
  async cycles(
    n: number,
    fullEvery = 20,
  ): Promise<{ glowSame: boolean; glowDisposed: boolean; glowWidth: number; cycles: number; listenersLeft: { glow: number; spriteQuad: number } }> {
    const glow = glowTexture();
    // Three's sprites share one quad; a renderer listens on it, and on each texture it uploads,
    // until that is disposed: the shared ones never are.
    const quad = new THREE.Sprite().geometry;
    const listeners = (o: object) => (o as { _listeners?: { dispose?: unknown[] } })._listeners?.dispose?.length ?? 0;
    const before = { glow: listeners(glow), spriteQuad: listeners(quad) };
    let disposed = false;
    const onDispose = () => (disposed = true);
    glow.addEventListener("dispose", onDispose);
    class Small extends W3.ThreeWorldMode {
      override build(): void {
        this.scene.add(new THREE.Sprite(new THREE.SpriteMaterial({ map: glowTexture() })));
      }
      override tick(): void {}
    }
    let done = 0;
    for (let i = 0; i < n; i++) {
      if (i % fullEvery === fullEvery - 1) {
        await this.start({ id: "night-drive-3d", width: 64, height: 36, seed: i + 1 });
        this.run(2, { renderEvery: 1 });
      } else {
        this.stop();
        const c = document.createElement("canvas");
        c.width = 64;
        c.height = 36;
        const w = new Small();
        W3.setTilePreview(true);
        try {
          w.attach(c);
        } finally {
          W3.setTilePreview(false);
        }
        w.update(this.input(0));
        w.dispose();
      }
      done++;
      this.stop();
    }
    glow.removeEventListener("dispose", onDispose);
    return {
      glowSame: glowTexture() === glow,
      glowDisposed: disposed,
      glowWidth: (glow.image as HTMLCanvasElement).width,
      cycles: done,
      listenersLeft: { glow: listeners(glow) - before.glow, spriteQuad: listeners(quad) - before.spriteQuad },
    };
  }

  /** Pixel hash of a shared texture's image. */
  textureHash(kind: "glow" | "bump" | "caustic" | "nebula", arg?: number): string {
    const t = kind === "glow" ? glowTexture() : kind === "bump" ? bumpTexture(arg) : kind === "caustic" ? causticTexture(arg) : nebulaTexture(arg);
    const img = t.image as HTMLCanvasElement;
    const ctx = document.createElement("canvas").getContext("2d")!;
    ctx.canvas.width = img.width;
    ctx.canvas.height = img.height;
    ctx.drawImage(img, 0, 0);
    return `${img.width}x${img.height}:${hashBytes(ctx.getImageData(0, 0, img.width, img.height).data)}`;
  }

  textureFacts(): Record<string, unknown> {
    const all = [glowTexture(), bumpTexture(), bumpTexture(2), causticTexture(), nebulaTexture(3)];
    const clone = glowTexture().clone();
    return {
      bumpSame: bumpTexture(1) === bumpTexture(),
      bumpOther: bumpTexture(2) !== bumpTexture(1),
      allShared: all.every((t) => t.userData[SHARED_FLAG] === true),
      cloneShared: clone.userData[SHARED_FLAG] ?? null,
      cloneImageSame: clone.image === glowTexture().image,
    };
  }

  /**
   * A world that holds both the shared glow and its own clone: disposing the
   * world frees the clone and leaves the shared one.
   */
  async cloneDisposal(): Promise<{ cloneDisposed: boolean; sharedDisposed: boolean }> {
    const shared = glowTexture();
    const own = shared.clone();
    let cloneDisposed = false;
    let sharedDisposed = false;
    own.addEventListener("dispose", () => (cloneDisposed = true));
    const onShared = () => (sharedDisposed = true);
    shared.addEventListener("dispose", onShared);
    class Holder extends W3.ThreeWorldMode {
      override build(): void {
        this.scene.add(new THREE.Sprite(new THREE.SpriteMaterial({ map: shared })), new THREE.Sprite(new THREE.SpriteMaterial({ map: own })));
      }
      override tick(): void {}
    }
    await this.attachCustom(new Holder());
    this.stop();
    shared.removeEventListener("dispose", onShared);
    return { cloneDisposed, sharedDisposed };
  }

  private async attachCustom(world: Probed, w = 96, h = 54): Promise<void> {
    this.stop();
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    document.body.appendChild(canvas);
    this.canvas = canvas;
    this.world = world;
    this.opts = { id: "custom", width: w, height: h, intensity: 0, scenario: { music: "silence" } };
    this.player = new ScenarioPlayer({ music: "silence" });
    this.stepIndex = 0;
    world.attach(canvas);
    await started(world);
  }

  /** Ambient occlusion and shadows by when `useAO` is set and when the low-end switch flips. */
  async effectSwitches(): Promise<Record<string, unknown>> {
    class Plain extends W3.ThreeWorldMode {
      override build(): void {
        this.scene.add(new THREE.Mesh(new THREE.BoxGeometry(), new THREE.MeshStandardMaterial()));
      }
      override tick(): void {}
    }
    class AoAtConstruction extends Plain {
      constructor() {
        super();
        this.useAO = true;
      }
    }
    class AoInBuild extends Plain {
      override build(): void {
        super.build();
        this.useAO = true;
      }
    }
    const facts = (w: Probed) => {
      const p = w.probe!();
      return { ao: p.ao, shadows: p.shadows };
    };
    W3.setLowEnd(false);
    const canvases: HTMLCanvasElement[] = [];
    const attach = (w: Probed) => {
      const c = document.createElement("canvas");
      c.width = 64;
      c.height = 36;
      canvases.push(c);
      w.attach(c);
      return w;
    };
    const early = attach(new AoAtConstruction());
    const inBuild = attach(new AoInBuild());
    W3.setLowEnd(true);
    const late = attach(new AoAtConstruction());
    W3.setLowEnd(false);
    const out = { early: facts(early), inBuild: facts(inBuild), late: facts(late), earlyAfterSwitch: facts(early) };
    for (const w of [early, inBuild, late]) w.dispose();
    return out;
  }

  /** loadModel: one fetch per URL, independent clones, a failure that stays cached. */
  async models(): Promise<Record<string, unknown>> {
    const scene = new THREE.Scene();
    scene.add(new THREE.Mesh(new THREE.BoxGeometry(1, 2, 3), new THREE.MeshStandardMaterial({ color: 0x336699 })));
    const glb = (await new GLTFExporter().parseAsync(scene, { binary: true })) as ArrayBuffer;
    const url = URL.createObjectURL(new Blob([glb], { type: "model/gltf-binary" }));
    const realFetch = window.fetch.bind(window);
    const fetched: string[] = [];
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      fetched.push(String(input instanceof Request ? input.url : input));
      return realFetch(input, init);
    };
    try {
      const [a, b] = await Promise.all([W3.loadModel(url), W3.loadModel(url)]);
      const meshOf = (o: THREE.Object3D) => {
        let m: THREE.Mesh | null = null;
        o.traverse((x) => {
          if ((x as THREE.Mesh).isMesh) m = x as THREE.Mesh;
        });
        return m as unknown as THREE.Mesh;
      };
      const ma = meshOf(a);
      const mb = meshOf(b);
      ma.position.x = 5;
      (ma.material as THREE.MeshStandardMaterial).color.set(0xff0000);
      const missing = "/no-such-model.glb";
      const fails = await Promise.allSettled([W3.loadModel(missing), W3.loadModel(missing)]);
      const again = await W3.loadModel(missing).then(
        () => "resolved",
        () => "rejected",
      );
      return {
        fetchesOfModel: fetched.filter((f) => f === url).length,
        fetchesOfMissing: fetched.filter((f) => f.endsWith(missing)).length,
        distinctRoots: a !== b,
        distinctGeometry: ma.geometry !== mb.geometry,
        otherUntouched: mb.position.x === 0 && (mb.material as THREE.MeshStandardMaterial).color.getHex() !== 0xff0000,
        failures: fails.map((f) => f.status),
        again,
      };
    } finally {
      window.fetch = realFetch;
      URL.revokeObjectURL(url);
    }
  }

  /**
   * Pictures of one lit scene with and without the grade pass: a neutral grade,
   * grey (saturation 0) and the default saturation, kept under their names.
   */
  async grades(): Promise<void> {
    const make = (grade: Partial<W3.GradeValues> | null) =>
      class Swatches extends W3.ThreeWorldMode {
        override build(): void {
          this.bloomStrengthBase = 0;
          if (grade) {
            this.useGrade = true;
            Object.assign(this.grade, grade);
          }
          const colours = [0xd02020, 0x20a040, 0x2040d0, 0xe0c040];
          colours.forEach((c, i) => {
            const m = new THREE.Mesh(new THREE.PlaneGeometry(1.2, 2), new THREE.MeshBasicMaterial({ color: c }));
            m.position.set(-1.95 + i * 1.3, 0, -3);
            this.scene.add(m);
          });
          this.scene.background = new THREE.Color(0x202830);
          this.camera.position.set(0, 0, 0);
        }
        override tick(): void {}
      };
    const cases: [string, Partial<W3.GradeValues> | null][] = [
      ["none", null],
      ["neutral", { contrast: 1, saturation: 1, vignette: 0, lift: 0, tint: new THREE.Color(1, 1, 1) }],
      ["grey", { contrast: 1, saturation: 0, vignette: 0, lift: 0, tint: new THREE.Color(1, 1, 1) }],
      ["vivid", { contrast: 1, saturation: 1.18, vignette: 0, lift: 0, tint: new THREE.Color(1, 1, 1) }],
    ];
    for (const [name, g] of cases) {
      const W = make(g);
      await this.attachCustom(new W() as Probed, 96, 54);
      this.run(1, { picture: `grade-${name}` });
      this.stop();
    }
  }

  /**
   * Figures of one world at one detail: attach-to-ready time, JavaScript time of
   * `update` per frame over `frames` steps of the groove with sources (no
   * rendering in the timed loop), and draw calls and triangles of one composed
   * frame as the renderer counts them.
   */
  async bench(id: string, detail: number, frames = 1200): Promise<Record<string, number>> {
    const t0 = performance.now();
    await this.start({ id, detail, scenario: { sources: "groove" } });
    const ready = performance.now() - t0;
    this.run(60, { renderEvery: 60 });
    const world = this.world!;
    const times = new Float64Array(frames);
    for (let i = 0; i < frames; i++) {
      const input = this.input(this.stepIndex++ / 60);
      const a = performance.now();
      world.update(input);
      times[i] = performance.now() - a;
    }
    const renderer = world.renderer!;
    renderer.info.autoReset = false;
    renderer.info.reset();
    const r0 = performance.now();
    world.render();
    const renderMs = performance.now() - r0;
    const { calls, triangles } = renderer.info.render;
    renderer.info.autoReset = true;
    const sorted = Array.from(times).sort((x, y) => x - y);
    this.stop();
    return {
      readyMs: ready,
      updateMeanMs: sorted.reduce((x, y) => x + y, 0) / frames,
      updateP99Ms: sorted[Math.floor(frames * 0.99)],
      updateMaxMs: sorted[frames - 1],
      renderMs,
      drawCalls: calls,
      triangles,
    };
  }

  /**
   * Sets up an allocation count of one world's `update`: starts it with the
   * groove and its sources, warms it up, and builds the inputs of `frames`
   * steps ahead so that `allocRun` allocates nothing of its own. The bench
   * counts the heap around `allocRun` through the browser's devtools protocol.
   * Before the page's compiler has optimised a world's step, unoptimised code
   * boxes every number it stores, which a world that has been on stage for a
   * while no longer does: the warm-up is 20 s of show drawn as usual and then
   * 2000 steps more without drawing (cheap), as the compiler works in the
   * background and on a busy machine finishes late, and the later steps meet
   * paths (a first section change, a second drop) that the count would
   * otherwise be the first to take.
   *
   * Math.random is the page's own from the warm-up on: the seeded one is a function of
   * the rig's whose every number is boxed when it returns, which the count would put on
   * the world. The world's build stays seeded.
   */
  async allocPrepare(id: string, detail: number, frames = 1000): Promise<void> {
    await this.start({ id, detail, scenario: { sources: "groove" } });
    Math.random = PAGE_RANDOM;
    this.run(1200, { renderEvery: 60 });
    this.run(2000, { renderEvery: 1e9, last: false });
    this.allocInputs = [];
    for (let i = 0; i < frames; i++) this.allocInputs.push(this.input(this.stepIndex++ / 60));
  }

  /**
   * Steps the prepared world through the prepared inputs. The world stays: its disposal
   * is not part of a step, so the caller stops it once the count is taken.
   */
  allocRun(): number {
    const world = this.world!;
    const inputs = this.allocInputs;
    for (let i = 0; i < inputs.length; i++) world.update(inputs[i]);
    return inputs.length;
  }

  /**
   * The longest frames of a cross-fade from a 2D world into a 3D world attached
   * on the fade's first frame, through the visual host and the application's
   * mode factory: with and without the host building it ahead (pre-warm).
   */
  async crossfade(id: string, prewarm: boolean, frames = 90): Promise<{ longestMs: number; firstMs: number; waitedFrames: number }> {
    this.stop();
    const { VisualHost } = await import("@tavro/engine");
    const from = WORLDS.find((w) => w.id === "neon-pulse") ?? WORLDS[0];
    const to = worldById(id);
    const host = new VisualHost({ modeFactory: W3.threeWorldsModeFactory });
    const out = document.createElement("canvas");
    out.width = DEFAULT_W;
    out.height = DEFAULT_H;
    host.attach(out);
    const player = new ScenarioPlayer({});
    const state = (t: number, next: World | null, pre: World | null, blend: number) => ({
      archetype: from.archetype, membership: { mainstream: 1, acoustic: 0, bassGroove: 0, mellow: 0, extreme: 0 },
      world: from, nextWorld: next, prewarmWorld: pre, blend, intensity: 0.6, density: 0.5, richness: 0.6, buildArc: 0,
      render: worldRenderParams(from, 0.6, 0.5, 0.6),
    });
    let step = 0;
    const frame = (next: World | null, pre: World | null, blend: number) => {
      const t = step++ / 60;
      const a = performance.now();
      host.update(player.frame(t), state(t, next, pre, blend), 1 / 60, t, DEFAULT_W, DEFAULT_H);
      host.render();
      return performance.now() - a;
    };
    for (let i = 0; i < 30; i++) frame(null, prewarm && i >= 10 ? to : null, 0);
    if (prewarm) await new Promise((r) => setTimeout(r, 50));
    let longest = 0;
    let first = 0;
    let waited = 0;
    for (let i = 0; i < frames; i++) {
      const ms = frame(to, null, i / frames);
      if (i === 0) first = ms;
      if (host.awaitingBuild()) waited++;
      longest = Math.max(longest, ms);
      await new Promise((r) => setTimeout(r, 0));
    }
    host.dispose();
    return { longestMs: longest, firstMs: first, waitedFrames: waited };
  }

  /**
   * Feeds scripted section changes to a world, in place of its (or its journey rig's)
   * section tracker (whose refractory keeps real changes 20 s apart): the first
   * step at or after each `at` reports that change.
   */
  scriptSections(events: { at: number; kind: "drop" | "shift" | "breakdown" }[]): void {
    type Stepped = { update: unknown; track: unknown; trackFrom: unknown };
    const world = this.world as unknown as { rig?: { tracker?: Stepped }; sections?: Stepped } | null;
    const tracker = world?.rig?.tracker ?? world?.sections;
    if (!tracker) throw new Error("the world has no section tracker");
    const queue = [...events].sort((a, b) => a.at - b.at);
    // Worlds step their tracker through any of its calls: all read the script.
    const scripted = (frame: { timeSec: number }) => {
      if (queue.length > 0 && frame.timeSec >= queue[0].at) return { change: true, kind: queue.shift()!.kind, magnitude: 1 };
      return { change: false, kind: "none", magnitude: 0 };
    };
    tracker.update = tracker.track = scripted;
    tracker.trackFrom = (step: { frame: { timeSec: number } }) => scripted(step.frame);
  }

  /** Midnight Drive's word sign as the world painted it, and the same word in the display face and in the fallback. */
  async signHashes(word: string): Promise<{ loaded: boolean; world: string | null; changa: string; fallback: string }> {
    const hash = (c: HTMLCanvasElement | OffscreenCanvas) => {
      const ctx = c.getContext("2d") as CanvasRenderingContext2D;
      return hashBytes(ctx.getImageData(0, 0, c.width, c.height).data);
    };
    const pieces = (this.world as unknown as { pieces?: { wordCanvas(w: string): HTMLCanvasElement | null } } | null)?.pieces;
    const own = pieces?.wordCanvas(word) ?? null;
    return {
      loaded: document.fonts.check("700 46px Changa"),
      world: own ? hash(own) : null,
      changa: hash(paintWordSign(word)),
      fallback: hash(paintWordSign(word, "sans-serif")),
    };
  }

  /** Pixel (x, y) of a kept picture. */
  pixel(name: string, x: number, y: number): [number, number, number] {
    const img = this.pictures.get(name)!;
    const i = (y * img.width + x) * 4;
    return [img.data[i], img.data[i + 1], img.data[i + 2]];
  }

  /** How many instances a world built on the application's base and on the SDK's draws after detail 0.5. */
  async detailReach(): Promise<{ app: number; sdk: number }> {
    const grid = (scene: THREE.Scene) => {
      const m = new THREE.InstancedMesh(new THREE.BoxGeometry(0.1, 0.1, 0.1), new THREE.MeshBasicMaterial(), 1000);
      scene.add(m);
      return m;
    };
    let appMesh: THREE.InstancedMesh | null = null;
    let sdkMesh: THREE.InstancedMesh | null = null;
    class AppWorld extends W3.ThreeWorldMode {
      override build(): void {
        appMesh = grid(this.scene);
      }
      override tick(): void {}
    }
    class SdkWorld extends SDK.ThreeWorldMode {
      override build(): void {
        sdkMesh = grid(this.scene);
      }
      override tick(): void {}
    }
    W3.setWorldDetail(0.5);
    await this.attachCustom(new AppWorld() as Probed, 64, 36);
    this.run(1);
    const app = appMesh!.count;
    await this.attachCustom(new SdkWorld() as unknown as Probed, 64, 36);
    this.run(1);
    const sdk = sdkMesh!.count;
    this.stop();
    W3.setWorldDetail(1);
    return { app, sdk };
  }
}

// three makes the sprites' shared quad on the first sprite of the page, drawing
// its ids from Math.random: made here, it cannot shift the first seeded run.
new THREE.Sprite();

const rig = new WorldRig();
(window as unknown as { rig: WorldRig; W3: typeof W3; SDK: typeof SDK }).rig = rig;
(window as unknown as { W3: typeof W3 }).W3 = W3;
(window as unknown as { SDK: typeof SDK }).SDK = SDK;
(window as unknown as { soak: Soak }).soak = new Soak();
(window as unknown as { rigReady: boolean }).rigReady = true;
