// Drone Show: a swarm of light drones over a lit palace at night, morphing
// every few seconds from one figure to the next (sacred geometry, curves,
// edge-walked solids, emoji pictures and the brand's wordmark). Each drone
// belongs to one of sixteen clusters, one per voice, and shines with it;
// comets run through the swarm, hats make it twinkle, the kick sends a ripple
// out from the centre, the snare lights its middle and confident downbeats
// make it breathe. A separated source takes over a cluster in its own colour
// and brightens the drones on its side of the stage. The camera circles.
//
// The swarm is one point cloud rewritten every frame; targets are computed
// once per morph, glyph rasters once at build.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { hueChannel, setSeenHsl, ThreeWorldMode, VOICES, type ProbeState, type SeenHsl } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { aimCamera } from "./aim";
import { bumpTexture, canvas, glowTexture } from "./textures";
import { glowSprite, ownCopy, rand } from "./parts";
import { BackdropSky } from "./kits/water";

export const N_DRONES = 3600;
export const N_FORMS = 20;
export const MORPH_SEC = 2.6;
export const HOLD_SEC = 2.4;
export const HISTORY = 4;
export const N_STARS = 240;
export const N_WINDOWS = 12;
export const N_LANTERNS = 38;
export const CENTRE = new THREE.Vector3(0, 64, -110);
/** A ripple shows until this radius; beyond it, it is hidden and may restart. */
export const RIPPLE_END = 70;
const RIPPLE_SPEED = 38;
const DOWNBEAT_DECAY_SEC = 0.42;
const SKY = 0x070912;
/** How many morph starts and section changes the probe's logs keep. */
const MORPH_LOG = 8;
const CHANGE_LOG = 4;

/** The last min(logged, size) entries of a ring, oldest first. */
function ringOrder<T>(logged: number, size: number, at: (k: number) => T): T[] {
  const out: T[] = [];
  for (let j = Math.max(0, logged - size); j < logged; j++) out.push(at(j % size));
  return out;
}

/** Emoji pictures by form index, drawn at 150 px. */
export const GLYPHS: Readonly<Record<number, string>> = {
  11: "\u{1F409}", // dragon
  12: "\u{1F98B}", // butterfly
  13: "\u{1F985}", // eagle
  14: "\u{1F984}", // unicorn
  16: "\u{1F496}", // sparkling heart
  17: "\u{2B50}", // star
  18: "\u{1F3B6}", // musical notes
  19: "\u{26A1}", // lightning bolt
};
export const WORDMARK_FORM = 15;
export const WORDMARK = "TAVRO";
const GLYPH_FONT = '150px "Noto Color Emoji", "Symbola", sans-serif';
const WORDMARK_FONT = 'bold 76px "DejaVu Sans", sans-serif';
const RASTER_W = 320;
const RASTER_H = 200;

/** The cluster a source id owns: h ← (31·h + character code) masked to 4 bits. */
export function clusterOf(id: string): number {
  let h = 0;
  for (let k = 0; k < id.length; k++) h = (31 * h + id.charCodeAt(k)) & 15;
  return h;
}

/**
 * A comet head's light at swarm fraction f: 1.8·exp(−70·d), d the circular
 * distance; beyond 0.3 it is below 1e−9 and is not computed.
 */
export function cometAt(f: number, head: number): number {
  let d = Math.abs(f - head);
  if (d > 0.5) d = 1 - d;
  if (d > 0.3) return 0;
  return 1.8 * Math.exp(-70 * d);
}

/** sRGB → linear by table: the swarm converts one palette colour per drone per frame. */
const LUT_N = 4096;
const SRGB_TO_LINEAR = new Float32Array(LUT_N + 1);
for (let k = 0; k <= LUT_N; k++) {
  const c = k / LUT_N;
  SRGB_TO_LINEAR[k] = c < 0.04045 ? c * 0.0773993808 : Math.pow(c * 0.9478672986 + 0.0521327014, 2.4);
}
const toLinear = (c: number): number => SRGB_TO_LINEAR[Math.round(Math.min(1, Math.max(0, c)) * LUT_N)];

/** `palColor` at t (0..1), the same HSL colour, in linear RGB, without allocating. */
export function palRgb(render: RenderParams, t: number, out: THREE.Color): THREE.Color {
  PAL_AT.t = t;
  return palRgbAt(render, PAL_AT, out);
}

/** palRgb's scratch record. */
const PAL_AT = { t: 0.5 };

/**
 * `palRgb` with t in a record: the swarm calls it once per drone, and a number handed to a
 * call that is not inlined is boxed on the heap.
 */
export function palRgbAt(render: RenderParams, at: { t: number }, out: THREE.Color): THREE.Color {
  const t = at.t;
  const h = ((((render.hueBase + (t - 0.5) * render.hueRange) % 360) + 360) % 360) / 360;
  const sat = Math.min(1, Math.max(0, render.saturation / 100));
  const l = Math.min(1, Math.max(0, render.lightness / 100));
  if (sat === 0) return out.setRGB(toLinear(l), toLinear(l), toLinear(l));
  const q = l <= 0.5 ? l * (1 + sat) : l + sat - l * sat;
  const p = 2 * l - q;
  out.r = toLinear(hueChannel(p, q, h + 1 / 3));
  out.g = toLinear(hueChannel(p, q, h));
  out.b = toLinear(hueChannel(p, q, h - 1 / 3));
  return out;
}

const smoothstep = (x: number): number => x * x * (3 - 2 * x);

/** Where the circling camera looks. */
const LOOK_AT = new THREE.Vector3(0, 54.4, -110);

/**
 * Draws text centred in white on a 320 × 200 canvas; every second pixel in
 * both directions whose alpha exceeds 100 becomes a point (x, y) around the
 * centre, scaled by (sx, sy), in raster order.
 */
export function rasterise(text: string, font: string, sx: number, sy: number): Float32Array {
  const [, ctx] = canvas(RASTER_W, RASTER_H);
  ctx.clearRect(0, 0, RASTER_W, RASTER_H);
  ctx.fillStyle = "#ffffff";
  ctx.font = font;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, RASTER_W / 2, RASTER_H / 2);
  const d = ctx.getImageData(0, 0, RASTER_W, RASTER_H).data;
  const pts: number[] = [];
  for (let y = 0; y < RASTER_H; y += 2) {
    for (let x = 0; x < RASTER_W; x += 2) {
      if (d[(y * RASTER_W + x) * 4 + 3] > 100) pts.push((x - RASTER_W / 2) * sx, (RASTER_H / 2 - y) * sy);
    }
  }
  return new Float32Array(pts);
}

const TAU = Math.PI * 2;
const S3 = 1 / Math.sqrt(3);
const TETRA_A = [
  [1, 1, 1],
  [-1, -1, 1],
  [-1, 1, -1],
  [1, -1, -1],
].map((v) => v.map((x) => x * S3 * 17));
const TETRA_B = TETRA_A.map((v) => v.map((x) => -x));
const TETRA_EDGES: [number[], number[]][] = [];
for (const t of [TETRA_A, TETRA_B]) {
  for (let a = 0; a < 4; a++) for (let b = a + 1; b < 4; b++) TETRA_EDGES.push([t[a], t[b]]);
}
const CUBE_EDGES: [number[], number[]][] = [];
{
  const v = (k: number) => [k & 1 ? 15 : -15, k & 2 ? 15 : -15, k & 4 ? 15 : -15];
  for (let a = 0; a < 8; a++) for (const bit of [1, 2, 4]) if (!(a & bit)) CUBE_EDGES.push([v(a), v(a | bit)]);
}
/** Flower of life: the centre, six at 8.6, six at 17.2, six at 8.6·1.732 between. */
const FLOWER: number[][] = [[0, 0]];
for (let k = 0; k < 6; k++) FLOWER.push([8.6 * Math.cos((k * TAU) / 6), 8.6 * Math.sin((k * TAU) / 6)]);
for (let k = 0; k < 6; k++) FLOWER.push([17.2 * Math.cos((k * TAU) / 6), 17.2 * Math.sin((k * TAU) / 6)]);
for (let k = 0; k < 6; k++) {
  const a = (k * TAU) / 6 + Math.PI / 6;
  FLOWER.push([8.6 * 1.732 * Math.cos(a), 8.6 * 1.732 * Math.sin(a)]);
}
const PENTA_ORDER = [0, 2, 4, 1, 3, 0];

/** Drone i of n walks a polyline of edges in order: edge floor(12·i/n) at its fraction. */
function walkEdges(edges: [number[], number[]][], i: number, n: number, out: number[]): void {
  const u = (i / n) * edges.length;
  const e = Math.min(edges.length - 1, Math.floor(u));
  const s = u - e;
  const edge = edges[e];
  const a = edge[0];
  const b = edge[1];
  out[0] = a[0] + (b[0] - a[0]) * s;
  out[1] = a[1] + (b[1] - a[1]) * s;
  out[2] = a[2] + (b[2] - a[2]) * s;
}

interface Lantern {
  x: number;
  y: number;
  z: number;
}

export class DroneShowWorld extends ThreeWorldMode {
  formIdx = 0;
  /** The last four forms shown, oldest first. */
  readonly recent: number[] = [];
  readonly start = new Float32Array(N_DRONES * 3);
  readonly target = new Float32Array(N_DRONES * 3);
  /** Progress of the current morph, 0..1; 1 while holding. */
  morph = 1;
  sinceMorph = 0;
  morphs = 0;
  spin = 0;
  cometPhase = 0;
  rippleRadius = RIPPLE_END + 1;
  ripples = { pulse: 0, source: 0, downbeat: 0 };
  downbeatPulse = 0;
  breath = 1;
  wobble = 0;
  intensity = 0;
  lastT = 0;
  low = 0;
  mid = 0;
  high = 0;
  bass = 0;
  sectionChanges = 0;
  /** Section changes that came while a morph was running and so started nothing. */
  changesDuringMorph = 0;
  /**
   * When the last eight morphs began, and the last four section changes (when, the morph's
   * progress then, and whether one started), each in a ring of records made here and
   * rewritten in place: a record made on the change would allocate and, the first time its
   * numbers came as a fraction rather than a whole, re-shape and throw the step's compiled
   * code away.
   */
  private readonly morphRing = new Float64Array(MORPH_LOG);
  private morphLogged = 0;
  private readonly changeRing = Array.from({ length: CHANGE_LOG }, () => ({ t: 0.5, morph: 0.5, started: false }));
  private changesLogged = 0;
  lanternOpacity = 0;
  readonly clusterHue = new Float32Array(VOICES).fill(-1);
  readonly clusterPan = new Float32Array(VOICES);
  readonly clusterLevel = new Float32Array(VOICES);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  /** Glyph and wordmark rasters by form index. */
  readonly rasters = new Map<number, Float32Array>();
  /** Brightness of a few drones in the last frame, for the probe. */
  private readonly brightSample = new Float32Array(8);
  private readonly voiceAmp = new Float64Array(VOICES);
  static readonly SAMPLE = [0, 1, 17, 360, 719, 1800, 2700, 3599];

  drones!: THREE.Points;
  stars!: THREE.Points;
  windows!: THREE.Points;
  lanterns!: THREE.Points;
  private lanternMat!: THREE.PointsMaterial;
  private sky = new THREE.Color(SKY);
  /** The night mixed a quarter of the way toward the palette's background. */
  private readonly backdrop = new BackdropSky(this.sky, new THREE.Color(SKY), 0.25);
  private readonly col = new THREE.Color();
  private readonly palAt = { t: 0.5 };
  /** Per cluster, the owning source's colour this frame. */
  private readonly srcCols = Array.from({ length: VOICES }, () => new THREE.Color());
  private readonly srcHsl: SeenHsl = { h: 0.5, s: 0.85, l: 0.6 };
  /** sin and cos of each drone's phase in the hover (1.7·i, 2.9·i) and the twinkle (37.7·i). */
  private readonly phases = new Float32Array(N_DRONES * 6);
  private readonly p3 = [0, 0, 0];

  override build(): void {
    this.bloomThresholdBase = 0.3;
    this.bloomStrengthBase = 0.7;
    this.envIntensity = 0.15;
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, 0.005);
    scene.add(new THREE.AmbientLight(0x2c3450, 1));

    const bump = ownCopy(bumpTexture());
    bump.repeat.set(20, 20);
    const groundGeo = new THREE.PlaneGeometry(500, 400);
    groundGeo.rotateX(-Math.PI / 2);
    const ground = new THREE.Mesh(groundGeo, new THREE.MeshStandardMaterial({ color: 0x100b0c, roughness: 0.95, bumpMap: bump, bumpScale: 0.4 }));
    ground.position.z = -140;
    scene.add(ground);

    const horizon = glowSprite(420, 40, 0x46406a, 0.16);
    horizon.position.set(0, 6, -240);
    scene.add(horizon);

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) sp.set([rand(-250, 250), rand(30, 160), rand(-380, -180)], i * 3);
    this.stars = this.points(sp, { color: 0xdce4ff, size: 0.6, sizeAttenuation: false, opacity: 0.7 }, false);

    this.buildPalace();

    // The swarm: one additive cloud with vertex colours.
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(new Float32Array(N_DRONES * 3), 3).setUsage(THREE.DynamicDrawUsage));
    geo.setAttribute("color", new THREE.BufferAttribute(new Float32Array(N_DRONES * 3), 3).setUsage(THREE.DynamicDrawUsage));
    this.drones = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        size: 1.5,
        map: glowTexture(),
        vertexColors: true,
        transparent: true,
        depthWrite: false,
        blending: THREE.AdditiveBlending,
      }),
    );
    // The swarm moves every frame; its bounds are the sky, never culled.
    this.drones.frustumCulled = false;
    scene.add(this.drones);

    for (const [form, glyph] of Object.entries(GLYPHS)) this.rasters.set(Number(form), rasterise(glyph, GLYPH_FONT, 0.3, 0.3));
    this.rasters.set(WORDMARK_FORM, rasterise(WORDMARK, WORDMARK_FONT, 0.26, 0.4));

    // Every form is traced once here, into a scratch buffer, so that the tracer has seen
    // all its cases before the show: a form met for the first time on stage would throw
    // its compiled code away, and the 3600 drones would then be traced by unoptimised code
    // that boxes every number on the heap.
    const scratch = new Float32Array(N_DRONES * 3);
    for (let f = 0; f < N_FORMS; f++) this.fillTargets(scratch, f);
    // The first form shows at once, without a morph.
    this.formIdx = this.nextForm();
    this.fillTargets(this.target, this.formIdx);
    this.start.set(this.target);
    this.morph = 1;
    this.sinceMorph = 0;
    for (let i = 0; i < N_DRONES; i++) {
      const k = i * 6;
      this.phases[k] = Math.sin(1.7 * i);
      this.phases[k + 1] = Math.cos(1.7 * i);
      this.phases[k + 2] = Math.sin(2.9 * i);
      this.phases[k + 3] = Math.cos(2.9 * i);
      this.phases[k + 4] = Math.sin(37.7 * i);
      this.phases[k + 5] = Math.cos(37.7 * i);
    }
    const pos = geo.getAttribute("position").array as Float32Array;
    for (let i = 0; i < N_DRONES * 3; i += 3) {
      pos[i] = CENTRE.x + this.target[i];
      pos[i + 1] = CENTRE.y + this.target[i + 1];
      pos[i + 2] = CENTRE.z + this.target[i + 2];
    }
  }

  /** An additive point cloud of the given positions, added to the scene. */
  private points(positions: Float32Array, params: THREE.PointsMaterialParameters, additive = true): THREE.Points {
    const g = new THREE.BufferGeometry();
    g.setAttribute("position", new THREE.BufferAttribute(positions, 3));
    const p = new THREE.Points(
      g,
      new THREE.PointsMaterial({
        transparent: true,
        depthWrite: false,
        ...(additive ? { blending: THREE.AdditiveBlending, map: glowTexture() } : {}),
        ...params,
      }),
    );
    this.scene.add(p);
    return p;
  }

  private buildPalace(): void {
    const scene = this.scene;
    const wall = new THREE.MeshStandardMaterial({ color: 0x7a2418, roughness: 0.8, emissive: 0x6a1c0c, emissiveIntensity: 0.35 });
    const roof = new THREE.MeshStandardMaterial({ color: 0x2a1c16, roughness: 0.7, emissive: 0x5a2a10, emissiveIntensity: 0.3 });
    const box = (w: number, h: number, d: number, x: number, y: number, z: number, m: THREE.Material) => {
      const mesh = new THREE.Mesh(new THREE.BoxGeometry(w, h, d), m);
      mesh.position.set(x, y, z);
      scene.add(mesh);
      return mesh;
    };
    /** A four-sided roof over a w × d footprint, squashed to height h. */
    const pyramid = (w: number, d: number, h: number, x: number, y: number, z: number) => {
      const g = new THREE.ConeGeometry(Math.SQRT1_2, 1, 4, 1);
      g.rotateY(Math.PI / 4);
      const mesh = new THREE.Mesh(g, roof);
      mesh.scale.set(w * 1.12, h, d * 1.2);
      mesh.position.set(x, y + h / 2, z);
      scene.add(mesh);
    };

    // Main hall.
    box(64, 11, 14, 0, 5.5, -96, wall);
    pyramid(64, 14, 6, 0, 11, -96);
    // Side halls.
    for (const s of [-1, 1]) {
      box(34, 8, 12, s * 58, 4, -110, wall);
      pyramid(34, 12, 4.5, s * 58, 8, -110);
    }
    // Four-tier pagodas.
    for (const s of [-1, 1]) {
      let y = 0;
      for (let level = 0; level < 4; level++) {
        const w = (12 - 2.4 * level) * 1.2;
        const h = 4.2 - 0.4 * level;
        box(w * 0.8, h, w * 0.8, s * 92, y + h / 2, -130, wall);
        y += h;
        pyramid(w, w, 1.6, s * 92, y, -130);
        y += 0.8;
      }
    }
    // Walls.
    for (const s of [-1, 1]) box(130, 5, 1.6, s * 80, 2.5, -70, wall).rotation.y = s * 0.25;

    // Hall windows along the main hall's front.
    const wp = new Float32Array(N_WINDOWS * 3);
    for (let i = 0; i < N_WINDOWS; i++) wp.set([-27.5 + (55 * i) / (N_WINDOWS - 1), 5.5, -88.9], i * 3);
    this.windows = this.points(wp, { color: 0xffc468, size: 2.2 });

    // Uplights washing the halls and pagodas.
    const ups: [number, number, number, number, number][] = [
      [0, 4, -88, 70, 16],
      [-58, 3, -103, 38, 12],
      [58, 3, -103, 38, 12],
      [-92, 8, -123, 18, 24],
      [92, 8, -123, 18, 24],
    ];
    for (const [x, y, z, w, h] of ups) {
      const s = glowSprite(w, h, 0xff7a36, 0.22);
      s.position.set(x, y, z);
      scene.add(s);
    }

    // Strings of red lanterns, each gently sagging between its ends.
    const lanterns: Lantern[] = [];
    const string = (n: number, x0: number, x1: number, y: number, z: number, sag: number) => {
      for (let k = 0; k < n; k++) {
        const u = n === 1 ? 0.5 : k / (n - 1);
        lanterns.push({ x: x0 + (x1 - x0) * u, y: y - sag * 4 * u * (1 - u), z });
      }
    };
    string(14, -30, 30, 13.5, -88.5, 1.4);
    for (const s of [-1, 1]) string(8, s * 58 - 15, s * 58 + 15, 10, -103.5, 0.9);
    for (const s of [-1, 1]) string(4, s * 92 - 5, s * 92 + 5, 22, -124, 0.5);
    const lp = new Float32Array(N_LANTERNS * 3);
    lanterns.forEach((l, i) => lp.set([l.x, l.y, l.z], i * 3));
    this.lanterns = this.points(lp, { color: 0xff5a2e, size: 2.4, opacity: 0.6 });
    this.lanternMat = this.lanterns.material as THREE.PointsMaterial;

    const glow = glowSprite(240, 46, 0xff9a50, 0.14);
    glow.position.set(0, 8, -120);
    scene.add(glow);
  }

  /** Uniformly among the forms not among the last four shown; records the pick. */
  nextForm(): number {
    const free: number[] = [];
    for (let f = 0; f < N_FORMS; f++) if (!this.recent.includes(f)) free.push(f);
    const pool = free.length > 0 ? free : Array.from({ length: N_FORMS }, (_, f) => f);
    const pick = pool[Math.min(pool.length - 1, Math.floor(Math.random() * pool.length))];
    this.recent.push(pick);
    while (this.recent.length > HISTORY) this.recent.shift();
    return pick;
  }

  /** The 3600 target positions of a form, around the show centre. */
  fillTargets(buf: Float32Array, formIdx: number): void {
    const n = N_DRONES;
    const p = this.p3;
    for (let i = 0; i < n; i++) {
      let x = 0;
      let y = 0;
      let z = 0;
      let flat = true;
      const f = i / n;
      switch (formIdx) {
        case 0: {
          const phi = Math.acos(Math.max(-1, Math.min(1, (2 * i) / n - 1)));
          const th = 2.39996 * i;
          x = 26 * Math.sin(phi) * Math.cos(th);
          y = 26 * Math.cos(phi);
          z = 26 * Math.sin(phi) * Math.sin(th) * 0.6;
          flat = false;
          break;
        }
        case 1: {
          const a = f * 3 * TAU + (i % 2) * Math.PI;
          x = 14 * Math.cos(a);
          y = (f - 0.5) * 52;
          z = 14 * Math.sin(a) * 0.6;
          flat = false;
          break;
        }
        case 2: {
          const c = FLOWER[i % 19];
          const a = (Math.floor(i / 19) / Math.ceil(n / 19)) * TAU;
          x = c[0] + 8.6 * Math.cos(a);
          y = c[1] + 8.6 * Math.sin(a);
          break;
        }
        case 3:
          walkEdges(TETRA_EDGES, i, n, p);
          x = p[0];
          y = p[1];
          z = p[2];
          flat = false;
          break;
        case 4: {
          const half = Math.ceil(n / 2);
          const t = (Math.floor(i / 2) / half) * 4 * Math.PI;
          const r = 0.88 * Math.pow(1.618, (2 * t) / Math.PI);
          const a = t + (i % 2) * Math.PI;
          x = r * Math.cos(a);
          y = r * Math.sin(a);
          break;
        }
        case 5: {
          const phi = f * TAU;
          const r = 14 + 4.5 * Math.cos(3 * phi);
          x = r * Math.cos(2 * phi);
          y = r * Math.sin(2 * phi) * 0.8;
          z = 4.5 * Math.sin(3 * phi);
          flat = false;
          break;
        }
        case 6: {
          const t = f * Math.PI;
          const r = 23 * Math.cos(5 * t);
          x = r * Math.cos(t);
          y = r * Math.sin(t);
          break;
        }
        case 7: {
          const t = f * TAU;
          const s = Math.sin(t);
          const k = 24 / (1 + s * s);
          x = k * Math.cos(t);
          y = k * Math.cos(t) * s;
          break;
        }
        case 8: {
          const u = f * 5;
          const e = Math.min(4, Math.floor(u));
          const s = u - e;
          const va = PENTA_ORDER[e];
          const vb = PENTA_ORDER[e + 1];
          const aa = Math.PI / 2 + (va * TAU) / 5;
          const ab = Math.PI / 2 + (vb * TAU) / 5;
          x = 24 * (Math.cos(aa) + (Math.cos(ab) - Math.cos(aa)) * s);
          y = 24 * (Math.sin(aa) + (Math.sin(ab) - Math.sin(aa)) * s);
          break;
        }
        case 9: {
          const t = f * TAU;
          const s = Math.sin(t);
          x = 16 * s * s * s * 1.1;
          y = (13 * Math.cos(t) - 5 * Math.cos(2 * t) - 2 * Math.cos(3 * t) - Math.cos(4 * t)) * 1.1;
          break;
        }
        case 10:
          walkEdges(CUBE_EDGES, i, n, p);
          x = p[0];
          y = p[1];
          z = p[2];
          flat = false;
          break;
        default: {
          // Glyph pictures and the wordmark; an empty raster leaves every drone at the centre.
          const pts = this.rasters.get(formIdx);
          const count = pts ? pts.length / 2 : 0;
          if (count > 0) {
            const k = Math.floor(f * count);
            x = pts![2 * k];
            y = pts![2 * k + 1];
          } else flat = false;
          break;
        }
      }
      if (flat) z += 1.5 * Math.sin(0.9 * i);
      buf[i * 3] = x;
      buf[i * 3 + 1] = y;
      buf[i * 3 + 2] = z;
    }
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const t = input.timeSec;
    this.intensity = intensity;
    this.lastT = t;

    // 1. Camera circles slowly, faster with intensity.
    this.spin += (0.04 + 0.1 * intensity) * dt;
    const a = this.spin;
    // Written out, and aimed by aimCamera: numbers handed to calls this large step does not
    // inline are boxed on the heap.
    const cp = this.camera.position;
    cp.x = 26 * Math.sin(a);
    cp.y = 12 + 3 * Math.sin(0.7 * a);
    cp.z = 20 + 10.4 * Math.cos(a);
    aimCamera(this.camera, LOOK_AT);

    // 2. Morphs: on a section change or after morph plus hold, once the current one is done.
    this.sinceMorph += dt;
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      this.sectionChanges++;
      if (this.morph < 1) this.changesDuringMorph++;
      const rec = this.changeRing[this.changesLogged++ % CHANGE_LOG];
      rec.t = t;
      rec.morph = this.morph;
      rec.started = this.morph >= 1;
    }
    if ((ev.change || this.sinceMorph > MORPH_SEC + HOLD_SEC) && this.morph >= 1) {
      this.start.set(this.target);
      this.formIdx = this.nextForm();
      this.fillTargets(this.target, this.formIdx);
      this.morph = 0;
      this.sinceMorph = 0;
      this.morphs++;
      this.morphRing[this.morphLogged++ % MORPH_LOG] = t;
    }
    this.morph = Math.min(1, this.morph + dt / MORPH_SEC);
    const eased = smoothstep(this.morph);

    // 3. Source layer: exactly zero without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.clusterHue.fill(-1);
    this.clusterPan.fill(0);
    this.clusterLevel.fill(0);
    let sourceKick = false;
    const sources = frame.sources;
    if (r.hasSources && sources) {
      for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        const c = clusterOf(s.id);
        this.clusterHue[c] = s.hue;
        this.clusterPan[c] = s.pan;
        this.clusterLevel[c] = Math.max(this.clusterLevel[c], r.amp(s.id) + r.flash(s.id));
        if (s.onset && s.amp > 0.03 && (s.kind === "kick" || s.kind === "bass" || s.kind === "drums")) sourceKick = true;
      }
      this.low = r.low();
      this.mid = r.mid();
      this.high = r.high();
      this.bass = Math.max(r.amp("bass"), r.amp("kick"), r.amp("drums"));
    } else {
      this.low = this.mid = this.high = this.bass = 0;
    }

    // 4–5. Ripple from the centre and the downbeat pulse.
    const confidentDownbeat = r.onDownbeat && r.beatConfidence > 0.4;
    if (this.pulse > 0.55 && this.rippleRadius > RIPPLE_END) {
      this.rippleRadius = 0;
      this.ripples.pulse++;
    } else if (sourceKick && this.rippleRadius > 34) {
      this.rippleRadius = 0;
      this.ripples.source++;
    } else if (confidentDownbeat && this.rippleRadius > 20) {
      this.rippleRadius = 0;
      this.ripples.downbeat++;
    } else {
      // Once hidden it stops growing: every restart rule only asks "beyond".
      this.rippleRadius = Math.min(RIPPLE_END + 1, this.rippleRadius + RIPPLE_SPEED * dt);
    }
    this.downbeatPulse *= Math.exp(-dt / DOWNBEAT_DECAY_SEC);
    if (confidentDownbeat) this.downbeatPulse = 1;

    // 6. Comets, breathing and the slow wobble.
    this.cometPhase = (this.cometPhase + (0.08 + 0.16 * intensity) * dt) % 1;
    this.breath = 1 + 0.08 * intensity + 0.05 * this.pulse + 0.14 * this.bass + 0.12 * this.downbeatPulse;
    this.wobble = 0.05 * Math.sin(0.6 * t);
    this.writeDrones(input, eased);

    // 8. Lanterns, sky and fog.
    this.lanternOpacity = Math.min(
      1,
      0.6 + 0.3 * (frame.cal ? frame.cal.bass : 0) + 0.15 * this.pulse + 0.2 * this.bass + 0.1 * this.downbeatPulse,
    );
    this.lanternMat.opacity = this.lanternOpacity;
    this.backdrop.update(render, this.scene.fog as THREE.FogExp2);
  }

  /** 7. Every drone's position and colour. */
  private writeDrones(input: ModeInput, eased: number): void {
    const render = input.render;
    const t = input.timeSec;
    const voices = input.frame.voices;
    const geo = this.drones.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const colAttr = geo.getAttribute("color") as THREE.BufferAttribute;
    const pa = pos.array as Float32Array;
    const ca = colAttr.array as Float32Array;
    const { start, target, breath, col, phases, palAt } = this;
    const cw = Math.cos(this.wobble);
    const sw = Math.sin(this.wobble);
    const h0 = this.cometPhase;
    const h1 = (h0 + 1 / 3) % 1;
    const h2 = (h0 + 2 / 3) % 1;
    const rippleOn = this.rippleRadius <= RIPPLE_END;
    const twinkleGain = 1.2 + 3 * this.high;
    const snare = 1.6 * this.mid;
    const common = 0.2 + 1.3 * this.low + 0.55 * this.downbeatPulse;
    // sin(a·t + b·i) by angle addition, from each drone's fixed phase.
    const hxS = Math.sin(2.3 * t);
    const hxC = Math.cos(2.3 * t);
    const hyS = Math.sin(1.9 * t);
    const hyC = Math.cos(1.9 * t);
    const twS = Math.sin(7 * t);
    const twC = Math.cos(7 * t);
    // A voice's level read as `v?.amp ?? 0` in the drone loop is boxed once per drone.
    const voiceAmp = this.voiceAmp;
    for (let c = 0; c < VOICES; c++) {
      const hue = this.clusterHue[c];
      if (hue >= 0) {
        // Through setSeenHsl: three's setHSL hands its numbers to calls that box them.
        const hsl = this.srcHsl;
        hsl.h = hue;
        setSeenHsl(this.srcCols[c], hsl);
      }
      const v = voices[c];
      voiceAmp[c] = v ? v.amp : 0;
    }
    let sample = 0;
    for (let i = 0; i < N_DRONES; i++) {
      const k = i * 3;
      const ph = i * 6;
      const c = i % VOICES;
      const f = i / N_DRONES;
      // Position: the morph, breathing in x and y, the wobble about the vertical, a hover.
      const lx = (start[k] + (target[k] - start[k]) * eased) * breath;
      const ly = (start[k + 1] + (target[k + 1] - start[k + 1]) * eased) * breath;
      const lz = start[k + 2] + (target[k + 2] - start[k + 2]) * eased;
      const x = lx * cw + lz * sw + 0.25 * (hxS * phases[ph + 1] + hxC * phases[ph]);
      const y = ly + 0.25 * (hyC * phases[ph + 3] - hyS * phases[ph + 2]);
      const z = -lx * sw + lz * cw;
      pa[k] = CENTRE.x + x;
      pa[k + 1] = CENTRE.y + y;
      pa[k + 2] = CENTRE.z + z;

      // Brightness.
      const comet = cometAt(f, h0) + cometAt(f, h1) + cometAt(f, h2);
      const ripple = rippleOn ? 1.1 * Math.exp(-Math.abs(Math.sqrt(lx * lx + ly * ly + lz * lz) - this.rippleRadius) / 4.5) : 0;
      const s = twS * phases[ph + 5] + twC * phases[ph + 4];
      let twinkle = 0;
      if (s > 0) {
        const s2 = s * s;
        const s4 = s2 * s2;
        const s8 = s4 * s4;
        const s16 = s8 * s8;
        twinkle = s16 * s16 * s16 * twinkleGain;
      }
      const hue = this.clusterHue[c];
      const panBias = hue >= 0 ? Math.max(0, (this.clusterPan[c] * x) / 26) * (0.4 + this.clusterLevel[c]) * 0.7 : 0;
      const b =
        common +
        1.3 * voiceAmp[c] +
        1.8 * this.vFlash[c] +
        comet +
        ripple +
        twinkle +
        (snare > 0 ? snare * Math.exp(-5 * Math.abs(f - 0.5)) : 0) +
        panBias;

      palAt.t = (c / 16 + 0.4 * f + 0.02 * t) % 1;
      palRgbAt(render, palAt, col);
      if (hue >= 0) col.lerp(this.srcCols[c], 0.55);
      ca[k] = col.r * b;
      ca[k + 1] = col.g * b;
      ca[k + 2] = col.b * b;
      if (i === DroneShowWorld.SAMPLE[sample]) this.brightSample[sample++] = b;
    }
    pos.needsUpdate = true;
    colAttr.needsUpdate = true;
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points | undefined) => (p ? Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count) : 0);
    const pos = this.drones?.geometry.getAttribute("position");
    const sample = DroneShowWorld.SAMPLE;
    return {
      ...super.probe(),
      formIdx: this.formIdx,
      recent: [...this.recent],
      morph: this.morph,
      sinceMorph: this.sinceMorph,
      morphs: this.morphs,
      morphTimes: ringOrder(this.morphLogged, MORPH_LOG, (k) => this.morphRing[k]),
      sectionChanges: this.sectionChanges,
      changesDuringMorph: this.changesDuringMorph,
      changeLog: ringOrder(this.changesLogged, CHANGE_LOG, (k) => ({ ...this.changeRing[k] })),
      spin: this.spin,
      cometPhase: this.cometPhase,
      rippleRadius: this.rippleRadius,
      ripples: { ...this.ripples },
      downbeatPulse: this.downbeatPulse,
      breath: this.breath,
      wobble: this.wobble,
      intensity: this.intensity,
      t: this.lastT,
      hits: { low: this.low, mid: this.mid, high: this.high, bass: this.bass },
      clusterHue: Array.from(this.clusterHue),
      clusterPan: Array.from(this.clusterPan),
      clusterLevel: Array.from(this.clusterLevel),
      lanternOpacity: this.lanternOpacity,
      rasters: Object.fromEntries([...this.rasters].map(([k, v]) => [k, v.length / 2])),
      sample: sample.map((i, k) => ({
        i,
        bright: this.brightSample[k],
        pos: pos ? [pos.getX(i), pos.getY(i), pos.getZ(i)] : null,
        start: [this.start[i * 3], this.start[i * 3 + 1], this.start[i * 3 + 2]],
        target: [this.target[i * 3], this.target[i * 3 + 1], this.target[i * 3 + 2]],
      })),
      counts: {
        drones: drawn(this.drones),
        stars: drawn(this.stars),
        windows: drawn(this.windows),
        lanterns: drawn(this.lanterns),
      },
    };
  }
}
