// Tulip Hills: a slow walk in a circle over rolling hills planted with eleven thousand tulips
// in colour stripes and thirteen thousand grass blades, a few round trees, fireflies, a day
// that turns to night every 95 s and passing rain. Each stripe colour belongs to a pair of
// voices and glows and sways harder when they play; a kick sends a ring wave across the field;
// gusts follow intensity, hits and bass; at night the flowers glow. The field moves in its
// vertex shader, so a frame sets a handful of uniforms. Four variants share the scene and
// differ only in their sky and grade: a painted sky dome with mountains and sun shafts, a
// Radiance sky map (twice, under two names) and an equirectangular photo.

import * as THREE from "three";
import { mergeGeometries } from "three/examples/jsm/utils/BufferGeometryUtils.js";
import { RGBELoader } from "three/examples/jsm/loaders/RGBELoader.js";
import type { ModeInput } from "@tavro/engine";
import { assetUrl } from "./assetUrl";
import { jitterGeometry, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture } from "./textures";

export const RADIUS = 150;
export const COUNT = 11000;
export const GRASS = 13000;
export const N_BAND = 8;
export const STRIPE = 13;
export const BAND_COLORS = [0xe23b2e, 0xf26d9c, 0xf4c531, 0xf2efe6, 0x8a4fd0, 0xf07d23, 0xd6357f, 0xb01030] as const;
export const DAY_SEC = 95;
const N_FIREFLIES = 360;
const N_RAIN = 1400;
const N_TREES = 6;
const FOG = 0x9ec6e8;
const WAVE_SPEED = 75;
const WAVE_DECAY_SEC = 1.1;
const WAVE_COOLDOWN_SEC = 0.5;
const FLARE_DECAY_SEC = 0.5;
const WALK_RADIUS = 70;

export const HDR_URL = "/env/farm_field_puresky_1k.hdr";
export const PHOTO_URL = "/env/wildflower_field.jpg";

/** The hills' height at (x, z). */
export function hillHeight(x: number, z: number): number {
  return (
    11 * Math.sin(0.006 * x) * Math.cos(0.007 * z) +
    7 * Math.sin(0.018 * x) +
    6 * Math.cos(0.021 * z) +
    5 * Math.sin(0.012 * (x + z)) +
    1.6 * Math.sin(0.05 * x + 0.03 * z)
  );
}

/** The stripe a point of the field belongs to: parallel rows across x. */
export function bandAt(x: number): number {
  return (((Math.floor((x + 600) / STRIPE) % N_BAND) + N_BAND) % N_BAND);
}

/** The day's readings at a phase (0..1): sun elevation, night, warmth. */
export interface DayReading {
  s: number;
  night: number;
  warmth: number;
  theta: number;
}

/** The day at `phase`, written into `out` (a new record when none is given). */
export function dayAt(phase: number, out: DayReading = { s: 0, night: 0, warmth: 0, theta: 0 }): DayReading {
  const theta = 2 * Math.PI * phase;
  const s = Math.sin(theta);
  out.s = s;
  out.night = Math.min(1, Math.max(0, (0.08 - s) / 0.3));
  out.warmth = Math.min(1, Math.max(0, 1 - 2.4 * Math.abs(s)));
  out.theta = theta;
  return out;
}

const rand = (a: number, b: number): number => a + Math.random() * (b - a);
const smoothstep = (e0: number, e1: number, x: number): number => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

/** The shared uniforms of the field shader (blooms, stems and grass read the same objects). */
function fieldUniforms() {
  return {
    uTime: { value: 0 },
    uGust: { value: 0.15 },
    uNight: { value: 0 },
    uBands: { value: new Array<number>(N_BAND).fill(0) },
    uBandColor: { value: BAND_COLORS.map((c) => new THREE.Color(c)) },
    uWaveCenter: { value: new THREE.Vector2() },
    uWaveR: { value: 0 },
    uWaveAmp: { value: 0 },
  };
}
type FieldUniforms = ReturnType<typeof fieldUniforms>;

/**
 * Injects the field's sway, band glow and wave into a standard material. Only the blooms add
 * the colour term; the flag is part of the program's cache key so that stems and grass are
 * never handed the blooms' program.
 */
function injectField(mat: THREE.MeshStandardMaterial, u: FieldUniforms, bloom: boolean): void {
  mat.onBeforeCompile = (shader) => {
    Object.assign(shader.uniforms, u);
    shader.vertexShader = shader.vertexShader
      .replace(
        "#include <common>",
        `#include <common>
attribute float aBand;
uniform float uTime;
uniform float uGust;
uniform float uBands[${N_BAND}];
uniform vec2 uWaveCenter;
uniform float uWaveR;
uniform float uWaveAmp;
varying float vGlow;
varying float vBand;`,
      )
      .replace(
        "#include <begin_vertex>",
        `#include <begin_vertex>
{
  int b = int(aBand + 0.5);
  float e = uBands[b];
  vec3 iw = (modelMatrix * instanceMatrix * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
  float d = abs(length(iw.xz - uWaveCenter) - uWaveR);
  float hit = uWaveAmp * exp(-0.012 * d * d);
  float y = position.y;
  float amount = (0.05 + 0.55 * uGust + 0.5 * e + 0.7 * hit) * y * y;
  transformed.x += sin(1.5 * uTime + 0.15 * iw.x + 0.13 * iw.z) * amount;
  transformed.z += cos(1.2 * uTime + 0.11 * iw.x) * amount * 0.6;
  vGlow = e + hit;
  vBand = aBand;
}`,
      );
    if (bloom) {
      shader.fragmentShader = shader.fragmentShader
        .replace(
          "#include <common>",
          `#include <common>
uniform float uNight;
uniform vec3 uBandColor[${N_BAND}];
varying float vGlow;
varying float vBand;`,
        )
        .replace(
          "#include <emissivemap_fragment>",
          `#include <emissivemap_fragment>
totalEmissiveRadiance += uBandColor[int(vBand + 0.5)] * (0.6 * vGlow + uNight * (0.22 + 0.5 * vGlow));`,
        );
    }
  };
  mat.customProgramCacheKey = () => (bloom ? "tulip-field-bloom" : "tulip-field-plain");
}

/** A tulip cup: six rings of eighteen segments, six petal lobes, from the stem's top. */
function bloomGeometry(): THREE.BufferGeometry {
  const rings = 6;
  const segs = 18;
  const pos: number[] = [];
  const idx: number[] = [];
  const base = 0.62;
  for (let r = 0; r <= rings; r++) {
    const v = r / rings;
    // The cup swells from the stem and closes slightly at the lips.
    const radius = 0.02 + 0.085 * Math.sin(Math.min(1, v * 1.15) * Math.PI * 0.62);
    for (let s = 0; s <= segs; s++) {
      const a = (s / segs) * Math.PI * 2;
      const lobe = 1 + 0.14 * Math.abs(Math.cos(3 * a)) * v;
      const lip = v > 0.7 ? 0.05 * Math.cos(6 * a) * (v - 0.7) / 0.3 : 0;
      pos.push(Math.cos(a) * radius * lobe, base + v * 0.2 + lip, Math.sin(a) * radius * lobe);
    }
  }
  for (let r = 0; r < rings; r++) {
    for (let s = 0; s < segs; s++) {
      const a = r * (segs + 1) + s;
      const b = a + segs + 1;
      idx.push(a, b, a + 1, b, b + 1, a + 1);
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
  g.setIndex(idx);
  g.computeVertexNormals();
  return g;
}

/** A curved blade from the ground: `n` segments, tapering to a point, bent toward +z. */
function bladeGeometry(height: number, width: number, bend: number, n = 4): THREE.BufferGeometry {
  const pos: number[] = [];
  const idx: number[] = [];
  for (let i = 0; i <= n; i++) {
    const v = i / n;
    const w = width * (1 - v * 0.9) * 0.5;
    const y = height * v;
    const z = bend * v * v;
    pos.push(-w, y, z, w, y, z);
  }
  for (let i = 0; i < n; i++) {
    const a = i * 2;
    idx.push(a, a + 1, a + 2, a + 1, a + 3, a + 2);
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
  g.setIndex(idx);
  g.computeVertexNormals();
  return g;
}

/** A stem 0.62 long with two curved leaf blades. */
function stemGeometry(): THREE.BufferGeometry {
  const stem = new THREE.CylinderGeometry(0.012, 0.016, 0.62, 5, 1, true);
  stem.translate(0, 0.31, 0);
  const leafA = bladeGeometry(0.34, 0.07, 0.09);
  leafA.rotateY(0.4);
  const leafB = bladeGeometry(0.28, 0.06, 0.08);
  leafB.rotateY(0.4 + Math.PI);
  const parts = [stem.toNonIndexed(), leafA.toNonIndexed(), leafB.toNonIndexed()];
  // Merged parts must carry the same attributes; nothing here is textured.
  for (const g of parts) g.deleteAttribute("uv");
  const merged = mergeGeometries(parts);
  for (const g of parts) g.dispose();
  stem.dispose();
  leafA.dispose();
  leafB.dispose();
  merged.computeVertexNormals();
  return merged;
}

/** A closed vertical band of mountains around the field, rock to snow by height. */
function mountainRing(radius: number, base: number, peak: number, rock: number, snowAmount: number): THREE.Mesh {
  const segs = 170;
  const rows = [-45, 0, 0.25, 0.5, 0.75, 1];
  const p1 = rand(0, 6.28);
  const p2 = rand(0, 6.28);
  const p3 = rand(0, 6.28);
  const rockC = new THREE.Color(rock);
  const footC = rockC.clone().multiplyScalar(0.45);
  const snowC = new THREE.Color(0xeef2fa);
  const pos: number[] = [];
  const col: number[] = [];
  const idx: number[] = [];
  const c = new THREE.Color();
  for (let s = 0; s <= segs; s++) {
    const a = (s / segs) * Math.PI * 2;
    const n = (0.5 + 0.5 * Math.sin(3 * a + p1)) * (0.5 + 0.5 * Math.sin(7 * a + p2)) * (0.5 + 0.5 * Math.sin(13 * a + p3));
    const ridge = peak * (0.35 + 0.65 * n);
    for (const r of rows) {
      const y = r < 0 ? base + r : base + ridge * r;
      pos.push(Math.cos(a) * radius, y, Math.sin(a) * radius);
      if (r < 0) c.copy(footC);
      else c.copy(rockC).lerp(snowC, smoothstep(0.58, 0.96, (y - base) / peak) * snowAmount);
      col.push(c.r, c.g, c.b);
    }
  }
  const k = rows.length;
  for (let s = 0; s < segs; s++) {
    for (let r = 0; r < k - 1; r++) {
      const a = s * k + r;
      const b = (s + 1) * k + r;
      idx.push(a, b, a + 1, b, b + 1, a + 1);
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
  g.setAttribute("color", new THREE.Float32BufferAttribute(col, 3));
  g.setIndex(idx);
  g.computeVertexNormals();
  return new THREE.Mesh(g, new THREE.MeshStandardMaterial({ vertexColors: true, flatShading: true, roughness: 0.95, side: THREE.DoubleSide }));
}

const SKY_VERT = `
varying vec3 vDir;
void main() {
  vDir = normalize(position);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const SKY_FRAG = `
uniform vec3 top;
uniform vec3 bot;
uniform vec3 uSunDir;
uniform vec3 uSunCol;
uniform vec3 uMoonDir;
uniform float uTime;
uniform float uNight;
uniform float uCloud;
uniform float uSunInt;
varying vec3 vDir;
float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float vnoise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x), mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}
void main() {
  vec3 dir = normalize(vDir);
  float h = 0.5 * dir.y + 0.5;
  vec3 col = mix(bot, top, pow(h, 0.7));
  float cs = max(dot(dir, normalize(uSunDir)), 0.0);
  float disc = smoothstep(0.9975, 0.999, cs);
  float halo = 0.7 * pow(cs, 64.0) + 0.28 * pow(cs, 7.0);
  col += uSunCol * (halo + 2.2 * disc) * uSunInt;
  float cm = max(dot(dir, normalize(uMoonDir)), 0.0);
  col += vec3(0.82, 0.86, 1.0) * (1.4 * smoothstep(0.9982, 0.9993, cm) + 0.25 * pow(cm, 40.0)) * uNight;
  if (dir.y > 0.0) {
    vec2 p = dir.xz / (dir.y + 0.16) * 1.1 + 0.012 * uTime;
    float n = 0.0;
    float a = 0.5;
    for (int i = 0; i < 5; i++) {
      n += a * vnoise(p);
      p *= 2.03;
      a *= 0.5;
    }
    n /= 0.96875;
    float cover = smoothstep(0.56 - 0.32 * uCloud, 0.96, n) * smoothstep(0.0, 0.28, dir.y);
    float lit = 0.55 + 0.45 * max(dot(dir, normalize(uSunDir)), 0.0);
    vec3 cloud = vec3(0.78, 0.82, 0.9) * lit * (1.0 - 0.82 * uNight) + uSunCol * 0.12 * uSunInt;
    col = mix(col, cloud, 0.85 * cover);
    vec2 cell = floor(dir.xz * 280.0);
    float star = step(0.9965, hash(cell));
    float tw = 0.6 + 0.4 * sin(uTime * 3.0 + hash(cell + 7.0) * 40.0);
    col += vec3(star * tw * uNight * (1.0 - cover));
  }
  gl_FragColor = vec4(col, 1.0);
}`;

export type TulipSky = "stylized" | "hdr" | "photo";

export interface TulipVariant {
  sky: TulipSky;
  envIntensity: number;
  bloomStrength: number;
  bloomThreshold: number;
  grade: { contrast: number; saturation: number; vignette: number; lift: number; tint: [number, number, number] };
  terrain: { color: number; flat: boolean };
}

const SMOOTH_TERRAIN = { color: 0x5a7a44, flat: false };
const PIPELINE: TulipVariant = {
  sky: "hdr",
  envIntensity: 1,
  bloomStrength: 0.25,
  bloomThreshold: 0.72,
  grade: { contrast: 1.1, saturation: 1.12, vignette: 0.42, lift: 0, tint: [1, 1, 1] },
  terrain: SMOOTH_TERRAIN,
};

export const TULIP_VARIANTS: Readonly<Record<"stylized" | "pipeline" | "splat" | "hybrid", TulipVariant>> = {
  stylized: {
    sky: "stylized",
    envIntensity: 0.5,
    bloomStrength: 0.5,
    bloomThreshold: 0.62,
    grade: { contrast: 1.2, saturation: 1.5, vignette: 0.5, lift: 0.012, tint: [1.02, 1, 1.04] },
    terrain: { color: 0x3a8a45, flat: true },
  },
  pipeline: PIPELINE,
  splat: PIPELINE,
  hybrid: {
    sky: "photo",
    envIntensity: 0.7,
    bloomStrength: 0.25,
    bloomThreshold: 0.72,
    grade: { contrast: 1.08, saturation: 1.16, vignette: 0.4, lift: 0, tint: [1, 1, 1] },
    terrain: SMOOTH_TERRAIN,
  },
};

interface Tree {
  group: THREE.Group;
  phase: number;
}

const SKY_NIGHT_TOP = new THREE.Color(0x05081a);
const SKY_NIGHT_BOT = new THREE.Color(0x14203f);
const SKY_DAY_TOP = new THREE.Color(0x2f6bd8);
const SKY_WARM_TOP = new THREE.Color(0x3a2a6a);
const SKY_DAY_BOT = new THREE.Color(0xcfeaff);
const SKY_WARM_BOT = new THREE.Color(0xff8a4a);
const SUN_WARM = new THREE.Color(0xff7a2a);
const FIREFLY_DAY = new THREE.Color(0xffe89a);
const FIREFLY_NIGHT = new THREE.Color(0x9cffc4);
const FOG_COLOR = new THREE.Color(FOG);
const WHITE = new THREE.Color(0xffffff);

/** The scene every Tulip Hills variant shares; a variant says only how its sky and grade are made. */
export abstract class TulipBase extends ThreeWorldMode {
  readonly variant: TulipVariant;
  readonly uniforms = fieldUniforms();
  readonly reactor = new SourceReactor();
  time = 0;
  distance = 0;
  phase = 0.1;
  /** The day reading of this step, rewritten in place. */
  private readonly day: DayReading = { s: 0, night: 0, warmth: 0, theta: 0 };
  night = 0;
  sunElevation = 0;
  warmth = 0;
  wet = 0;
  gust = 0.15;
  readonly bands = new Float64Array(N_BAND);
  readonly wave = { x: 0, z: 0, r: 0, amp: 0, cooldown: 0 };
  waveStarts = 0;
  /** The shortest time between two wave starts so far, and when the last one started. */
  waveGapMin = Infinity;
  private waveAt = -Infinity;
  fieldFlash = 0;
  flares = 0;
  kick = 0;
  bassGlow = 0;
  hats = 0;
  intensity = 0;
  /** Where the sky file stands: none asked (stylized), loading, shown, or failed (the plain colour stays). */
  skyLoaded: "none" | "loading" | "hdr" | "photo" | "failed" = "none";

  blooms: THREE.InstancedMesh | null = null;
  stems: THREE.InstancedMesh | null = null;
  grass: THREE.InstancedMesh | null = null;
  private fireflies: THREE.Points | null = null;
  private fireflyMat: THREE.PointsMaterial | null = null;
  private fireflySeeds = new Float32Array(N_FIREFLIES);
  private rain: THREE.Points | null = null;
  private rainMat: THREE.PointsMaterial | null = null;
  private readonly trees: Tree[] = [];
  private readonly shafts: THREE.Sprite[] = [];
  private readonly mountains: THREE.Mesh[] = [];
  private skyDome: THREE.Mesh | null = null;
  private skyUniforms: Record<string, THREE.IUniform> | null = null;
  private sun: THREE.DirectionalLight | null = null;
  private hemi: THREE.HemisphereLight | null = null;
  private ambient: THREE.AmbientLight | null = null;
  private readonly sunDir = new THREE.Vector3();
  private readonly skyTop = new THREE.Color();
  private readonly skyBot = new THREE.Color();
  private readonly sunColor = new THREE.Color();
  private readonly lookAt = new THREE.Vector3();
  private readonly bg = new THREE.Color(FOG);
  private dead = false;

  constructor(variant: TulipVariant) {
    super();
    this.variant = variant;
    this.envIntensity = variant.envIntensity;
    this.bloomStrengthBase = variant.bloomStrength;
    this.bloomThresholdBase = variant.bloomThreshold;
    this.useGrade = true;
    const g = variant.grade;
    this.grade = { contrast: g.contrast, saturation: g.saturation, vignette: g.vignette, lift: g.lift, tint: new THREE.Color(g.tint[0], g.tint[1], g.tint[2]) };
  }

  build(): void {
    const scene = this.scene;
    this.camera.far = 600;
    this.camera.updateProjectionMatrix();
    scene.background = this.bg;
    scene.fog = new THREE.FogExp2(FOG, 0.0024);

    // Terrain.
    const tg = new THREE.PlaneGeometry(450, 450, 160, 160);
    tg.rotateX(-Math.PI / 2);
    const tp = tg.getAttribute("position") as THREE.BufferAttribute;
    for (let i = 0; i < tp.count; i++) tp.setY(i, hillHeight(tp.getX(i), tp.getZ(i)));
    tg.computeVertexNormals();
    const terrain = new THREE.Mesh(
      tg,
      new THREE.MeshStandardMaterial({ color: this.variant.terrain.color, roughness: 0.95, flatShading: this.variant.terrain.flat }),
    );
    scene.add(terrain);

    // The field: blooms and stems share their placement; grass has its own.
    const u = this.uniforms;
    const bloomMat = new THREE.MeshStandardMaterial({ color: 0xffffff, roughness: 0.55, side: THREE.DoubleSide });
    injectField(bloomMat, u, true);
    const stemMat = new THREE.MeshStandardMaterial({ color: 0x3f7a36, roughness: 0.8, side: THREE.DoubleSide });
    injectField(stemMat, u, false);
    const grassMat = new THREE.MeshStandardMaterial({ color: 0xffffff, roughness: 0.9, side: THREE.DoubleSide });
    injectField(grassMat, u, false);

    const bloomGeo = bloomGeometry();
    const stemGeo = stemGeometry();
    const bandAttr = new Float32Array(COUNT);
    const blooms = new THREE.InstancedMesh(bloomGeo, bloomMat, COUNT);
    const stems = new THREE.InstancedMesh(stemGeo, stemMat, COUNT);
    const m = new THREE.Matrix4();
    const q = new THREE.Quaternion();
    const e = new THREE.Euler();
    const p = new THREE.Vector3();
    const sc = new THREE.Vector3();
    const c = new THREE.Color();
    const hsl = { h: 0, s: 0, l: 0 };
    for (let i = 0; i < COUNT; i++) {
      const r = Math.sqrt(Math.random()) * RADIUS;
      const a = Math.random() * Math.PI * 2;
      const x = Math.cos(a) * r;
      const z = Math.sin(a) * r;
      p.set(x, hillHeight(x, z), z);
      e.set(rand(-0.09, 0.09), Math.random() * Math.PI * 2, rand(-0.09, 0.09));
      q.setFromEuler(e);
      const k = rand(0.9, 1.6);
      sc.set(k, k, k);
      m.compose(p, q, sc);
      blooms.setMatrixAt(i, m);
      stems.setMatrixAt(i, m);
      const band = bandAt(x);
      bandAttr[i] = band;
      c.setHex(BAND_COLORS[band]).getHSL(hsl);
      c.setHSL(hsl.h, hsl.s, Math.min(1, Math.max(0, hsl.l + rand(-0.03, 0.03))));
      blooms.setColorAt(i, c);
    }
    bloomGeo.setAttribute("aBand", new THREE.InstancedBufferAttribute(bandAttr, 1));
    stemGeo.setAttribute("aBand", new THREE.InstancedBufferAttribute(bandAttr.slice(), 1));
    scene.add(blooms, stems);
    this.blooms = blooms;
    this.stems = stems;

    const grassGeo = bladeGeometry(0.6, 0.04, 0.12);
    const grassBand = new Float32Array(GRASS);
    const grass = new THREE.InstancedMesh(grassGeo, grassMat, GRASS);
    for (let i = 0; i < GRASS; i++) {
      const r = Math.sqrt(Math.random()) * RADIUS;
      const a = Math.random() * Math.PI * 2;
      const x = Math.cos(a) * r;
      const z = Math.sin(a) * r;
      p.set(x, hillHeight(x, z), z);
      e.set(0, Math.random() * Math.PI * 2, 0);
      q.setFromEuler(e);
      const k = rand(0.7, 1.5);
      sc.set(k, k, k);
      m.compose(p, q, sc);
      grass.setMatrixAt(i, m);
      grassBand[i] = bandAt(x);
      c.setHSL(rand(0.27, 0.33), 0.5, rand(0.32, 0.44));
      grass.setColorAt(i, c);
    }
    grassGeo.setAttribute("aBand", new THREE.InstancedBufferAttribute(grassBand, 1));
    scene.add(grass);
    this.grass = grass;

    // Trees: a trunk and five jittered leaf balls each.
    const trunkMat = new THREE.MeshStandardMaterial({ color: 0x5b4030, roughness: 0.9, flatShading: true });
    const leafMat = new THREE.MeshStandardMaterial({ color: 0x3c7a38, roughness: 0.85, flatShading: true });
    for (let i = 0; i < N_TREES; i++) {
      const group = new THREE.Group();
      const trunk = new THREE.Mesh(new THREE.CylinderGeometry(0.18, 0.28, 2.4, 6), trunkMat);
      trunk.position.y = 1.2;
      group.add(trunk);
      for (let k = 0; k < 5; k++) {
        const ball = new THREE.Mesh(jitterGeometry(new THREE.IcosahedronGeometry(rand(0.9, 1.4), 1), 0.18), leafMat);
        ball.position.set(rand(-0.8, 0.8), rand(2.4, 3.6), rand(-0.8, 0.8));
        group.add(ball);
      }
      const r = rand(28, 108);
      const a = Math.random() * Math.PI * 2;
      const x = Math.cos(a) * r;
      const z = Math.sin(a) * r;
      group.position.set(x, hillHeight(x, z) - 0.1, z);
      group.scale.setScalar(i === 0 ? 2.6 : rand(1.4, 2.3));
      scene.add(group);
      this.trees.push({ group, phase: Math.random() * Math.PI * 2 });
    }

    // Fireflies and rain: point clouds updated in place.
    const ffPos = new Float32Array(N_FIREFLIES * 3);
    for (let i = 0; i < N_FIREFLIES; i++) {
      ffPos[i * 3] = rand(-70, 70);
      ffPos[i * 3 + 1] = rand(1, 17);
      ffPos[i * 3 + 2] = rand(-70, 70);
      this.fireflySeeds[i] = Math.random() * Math.PI * 2;
    }
    const ffGeo = new THREE.BufferGeometry();
    ffGeo.setAttribute("position", new THREE.BufferAttribute(ffPos, 3));
    this.fireflyMat = new THREE.PointsMaterial({
      map: glowTexture(),
      color: FIREFLY_DAY.clone(),
      size: 0.1,
      transparent: true,
      opacity: 0.07,
      depthWrite: false,
      blending: THREE.AdditiveBlending,
    });
    this.fireflies = new THREE.Points(ffGeo, this.fireflyMat);
    this.fireflies.frustumCulled = false;
    scene.add(this.fireflies);

    const rainPos = new Float32Array(N_RAIN * 3);
    for (let i = 0; i < N_RAIN; i++) {
      rainPos[i * 3] = rand(-60, 60);
      rainPos[i * 3 + 1] = rand(0, 80);
      rainPos[i * 3 + 2] = rand(-60, 60);
    }
    const rainGeo = new THREE.BufferGeometry();
    rainGeo.setAttribute("position", new THREE.BufferAttribute(rainPos, 3));
    this.rainMat = new THREE.PointsMaterial({ color: 0xbcd0e0, size: 0.3, transparent: true, opacity: 0, depthWrite: false });
    this.rain = new THREE.Points(rainGeo, this.rainMat);
    this.rain.frustumCulled = false;
    scene.add(this.rain);

    // Lights. Nothing casts shadows: a shadow map over eleven thousand blooms costs more
    // than the field can spare, and full and low-end detail look the same.
    const sun = new THREE.DirectionalLight(0xffffff, 2);
    scene.add(sun, sun.target);
    this.sun = sun;
    this.hemi = new THREE.HemisphereLight(0xbfe0ff, 0x4a6a3a, 0.6);
    this.ambient = new THREE.AmbientLight(0xffffff, 0.3);
    scene.add(this.hemi, this.ambient);

    if (this.variant.sky === "stylized") this.buildStylizedSky();
    else this.loadSky();
    this.step(0, 0, 0);
  }

  private buildStylizedSky(): void {
    const uniforms: Record<string, THREE.IUniform> = {
      top: { value: new THREE.Color(SKY_DAY_TOP) },
      bot: { value: new THREE.Color(SKY_DAY_BOT) },
      uSunDir: { value: new THREE.Vector3(0, 1, 0) },
      uSunCol: { value: new THREE.Color(1, 1, 1) },
      uMoonDir: { value: new THREE.Vector3(0.35, 0.7, 0.5).normalize() },
      uTime: { value: 0 },
      uNight: { value: 0 },
      uCloud: { value: 0.35 },
      uSunInt: { value: 1 },
    };
    this.skyUniforms = uniforms;
    const dome = new THREE.Mesh(
      new THREE.SphereGeometry(460, 48, 24),
      new THREE.ShaderMaterial({ uniforms, vertexShader: SKY_VERT, fragmentShader: SKY_FRAG, side: THREE.BackSide, depthWrite: false, fog: false }),
    );
    dome.renderOrder = -1;
    dome.frustumCulled = false;
    this.scene.add(dome);
    this.skyDome = dome;

    const rings: [number, number, number, number, number][] = [
      [180, -8, 60, 0x4f6a52, 0.55],
      [250, -10, 95, 0x5d7180, 0.85],
      [330, -12, 135, 0x8494ac, 0.5],
    ];
    for (const [radius, base, peak, rock, snow] of rings) {
      const ring = mountainRing(radius, base, peak, rock, snow);
      this.scene.add(ring);
      this.mountains.push(ring);
    }
    for (let i = 0; i < 5; i++) {
      const s = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glowTexture(), color: 0xfff0c0, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending, fog: false }),
      );
      s.scale.set(10 + 4 * i, 130, 1);
      this.scene.add(s);
      this.shafts.push(s);
    }
  }

  /** The sky file arrives later; a failed load leaves the plain background and says nothing. */
  private loadSky(): void {
    const renderer = this.renderer;
    const failed = () => {
      if (!this.dead) this.skyLoaded = "failed";
    };
    if (this.variant.sky !== "stylized") this.skyLoaded = "loading";
    if (this.variant.sky === "hdr") {
      new RGBELoader().load(
        assetUrl(HDR_URL),
        (tex) => {
          if (this.dead || !this.renderer) {
            tex.dispose();
            return;
          }
          tex.mapping = THREE.EquirectangularReflectionMapping;
          this.scene.background = tex;
          if (renderer) {
            try {
              const pmrem = new THREE.PMREMGenerator(renderer);
              const env = pmrem.fromEquirectangular(tex).texture;
              pmrem.dispose();
              this.scene.environment?.dispose();
              this.scene.environment = env;
              this.scene.environmentIntensity = 1;
            } catch {
              // The room environment stays.
            }
          }
          this.skyLoaded = "hdr";
        },
        undefined,
        failed,
      );
    } else if (this.variant.sky === "photo") {
      new THREE.TextureLoader().load(
        assetUrl(PHOTO_URL),
        (tex) => {
          if (this.dead || !this.renderer) {
            tex.dispose();
            return;
          }
          tex.mapping = THREE.EquirectangularReflectionMapping;
          tex.colorSpace = THREE.SRGBColorSpace;
          this.scene.background = tex;
          this.skyLoaded = "photo";
        },
        undefined,
        failed,
      );
    }
  }

  tick(input: ModeInput): void {
    const { frame, dt, render } = input;
    this.time = input.timeSec;
    this.intensity = render.intensity;
    const r = this.reactor;
    r.updateFrom(input);

    // 4. Source layer: exactly zero without sources.
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.4 * r.flash("bass");
      this.hats = r.high();
    } else {
      this.kick = 0;
      this.bassGlow = 0;
      this.hats = 0;
    }
    this.fieldFlash *= Math.exp(-dt / FLARE_DECAY_SEC);
    if (r.hasSources && r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) {
      this.fieldFlash = 1;
      this.flares++;
    }
    if (this.bloom) this.bloom.strength += Math.min(0.3, 0.3 * this.bassGlow) + 0.25 * this.fieldFlash;

    // 6. Band energies from their voice pairs.
    const k = Math.min(1, 12 * dt);
    const voices = frame.voices;
    for (let b = 0; b < N_BAND; b++) {
      const v0 = voices[2 * b];
      const v1 = voices[2 * b + 1];
      const amp = Math.max(v0 ? v0.amp : 0, v1 ? v1.amp : 0);
      const fl = Math.max(this.vFlash[2 * b], this.vFlash[(2 * b + 1) % VOICES]);
      const target = Math.min(1, 1.2 * amp + 0.7 * fl);
      this.bands[b] += (target - this.bands[b]) * k;
    }

    this.step(dt, render.intensity, this.pulse);
  }

  /** Steps 1–3, 5 and 7–12 of a frame (also run once at build, with dt 0). */
  private step(dt: number, intensity: number, pulse: number): void {
    const t = this.time;
    // 1. Walk and day.
    this.distance += dt;
    this.phase = (this.phase + dt / DAY_SEC) % 1;
    const { s, night, warmth, theta } = dayAt(this.phase, this.day);
    this.sunElevation = s;
    this.night = night;
    this.warmth = warmth;
    this.sunDir.set(0.8 * Math.cos(theta), Math.max(-0.2, s), -0.5).normalize();
    this.sunColor.copy(WHITE).lerp(SUN_WARM, 0.85 * warmth);
    const cam = this.camera;
    if (this.sun) {
      this.sun.position.copy(cam.position).addScaledVector(this.sunDir, 120);
      this.sun.target.position.copy(cam.position);
      this.sun.color.copy(this.sunColor);
      this.sun.intensity = 2.4 * Math.max(0.05, s) + 0.1;
    }
    if (this.hemi) this.hemi.intensity = 0.15 + 0.7 * Math.max(0, s);
    if (this.ambient) this.ambient.intensity = 0.08 + 0.32 * Math.max(0, s);

    // 2. Sky colours.
    if (night > 0.5) {
      this.skyTop.copy(SKY_NIGHT_TOP);
      this.skyBot.copy(SKY_NIGHT_BOT);
    } else {
      this.skyTop.copy(SKY_DAY_TOP).lerp(SKY_WARM_TOP, warmth);
      this.skyBot.copy(SKY_DAY_BOT).lerp(SKY_WARM_BOT, warmth);
    }

    // 3. Weather and the sky it shows.
    this.wet = Math.max(0, Math.sin(0.035 * this.distance - 1.2));
    const fog = this.scene.fog as THREE.FogExp2 | null;
    if (this.variant.sky === "stylized") {
      const u = this.skyUniforms;
      if (u) {
        (u.top.value as THREE.Color).copy(this.skyTop);
        (u.bot.value as THREE.Color).copy(this.skyBot);
        (u.uSunDir.value as THREE.Vector3).copy(this.sunDir);
        (u.uSunCol.value as THREE.Color).copy(this.sunColor);
        u.uTime.value = t;
        u.uNight.value = night;
        u.uCloud.value = 0.35 + 0.5 * this.wet;
        u.uSunInt.value = Math.min(1.1, Math.max(0, 1.3 * s + 0.15));
      }
      this.bg.copy(this.skyBot).lerp(this.skyTop, 0.4);
      fog?.color.copy(this.skyBot).lerp(this.skyTop, 0.35);
    } else {
      fog?.color.copy(this.skyBot).lerp(FOG_COLOR, 0.5);
    }

    // 5. Gust.
    this.gust = 0.15 + 0.5 * intensity + 0.6 * pulse + Math.min(0.5, 0.5 * this.bassGlow);

    // 7. Kick wave from the walker.
    const w = this.wave;
    w.cooldown = Math.max(0, w.cooldown - dt);
    if ((pulse > 0.7 || this.kick > 0.55) && w.cooldown <= 0) {
      w.x = cam.position.x;
      w.z = cam.position.z;
      w.r = 0;
      w.amp = 1;
      w.cooldown = WAVE_COOLDOWN_SEC;
      this.waveStarts++;
      this.waveGapMin = Math.min(this.waveGapMin, t - this.waveAt);
      this.waveAt = t;
    } else if (w.amp > 0.01) {
      w.r += WAVE_SPEED * dt;
      w.amp *= Math.exp(-dt / WAVE_DECAY_SEC);
      if (w.amp <= 0.01) w.amp = 0;
    } else {
      w.amp = 0;
    }

    // 12. Camera on its circle (before the things placed around it).
    const a = 0.03 * this.distance;
    const cx = WALK_RADIUS * Math.cos(a);
    const cz = WALK_RADIUS * Math.sin(a);
    cam.position.set(cx, hillHeight(cx, cz) + 2.4 + 0.3 * Math.sin(0.5 * t), cz);
    const la = a + 0.4;
    const lx = WALK_RADIUS * Math.cos(la);
    const lz = WALK_RADIUS * Math.sin(la);
    this.lookAt.set(lx, hillHeight(lx, lz) + 2, lz);
    cam.lookAt(this.lookAt);
    cam.rotateZ(0.008 * Math.sin(0.3 * t));
    if (this.skyDome) this.skyDome.position.copy(cam.position);

    // 8. Rain.
    if (this.rain && this.rainMat) {
      const pos = this.rain.geometry.getAttribute("position") as THREE.BufferAttribute;
      const arr = pos.array as Float32Array;
      const fall = (40 + 30 * intensity) * dt;
      for (let i = 0; i < N_RAIN; i++) {
        arr[i * 3 + 1] -= fall;
        if (arr[i * 3 + 1] < 0) {
          arr[i * 3] = cam.position.x + rand(-60, 60);
          arr[i * 3 + 1] = 80;
          arr[i * 3 + 2] = cam.position.z + rand(-60, 60);
        }
      }
      pos.needsUpdate = true;
      this.rainMat.opacity = this.wet * (0.3 + 0.3 * pulse);
      this.rain.visible = this.rainMat.opacity > 0.001;
    }

    // 9. Fireflies.
    if (this.fireflies && this.fireflyMat) {
      const pos = this.fireflies.geometry.getAttribute("position") as THREE.BufferAttribute;
      const arr = pos.array as Float32Array;
      for (let i = 0; i < N_FIREFLIES; i++) {
        const seed = this.fireflySeeds[i];
        let x = arr[i * 3] + 0.5 * Math.sin(0.5 * t + seed) * dt;
        let y = arr[i * 3 + 1] + (0.2 + 0.3 * Math.sin(0.7 * t + seed)) * dt;
        let z = arr[i * 3 + 2] + 0.5 * Math.cos(0.4 * t + seed) * dt;
        if (y > 18) y = 1;
        // Squares rather than Math.hypot, a library call that boxes its arguments and result.
        const dx = x - cam.position.x;
        const dz = z - cam.position.z;
        if (dx * dx + dz * dz > 80 * 80) {
          x = cam.position.x + rand(-20, 20);
          z = cam.position.z + rand(-20, 20);
        }
        arr[i * 3] = x;
        arr[i * 3 + 1] = y;
        arr[i * 3 + 2] = z;
      }
      pos.needsUpdate = true;
      const fm = this.fireflyMat;
      fm.opacity = (0.07 + 0.3 * night) * (0.7 + 0.5 * pulse) + Math.min(0.25, 0.3 * this.hats);
      fm.color.copy(FIREFLY_DAY).lerp(FIREFLY_NIGHT, night);
      fm.size = (0.06 + 0.05 * night) * (1 + 0.3 * pulse + 0.4 * this.hats);
    }

    // 10. Sun shafts.
    for (let i = 0; i < this.shafts.length; i++) {
      const sh = this.shafts[i];
      sh.position.copy(cam.position).addScaledVector(this.sunDir, 120);
      sh.position.x += (i - 2) * 14;
      (sh.material as THREE.SpriteMaterial).opacity = Math.min(1, Math.max(0, s)) * (0.06 + 0.05 * pulse) * (1 - night);
    }

    // 11. Trees.
    for (let i = 0; i < this.trees.length; i++) {
      const tree = this.trees[i];
      tree.group.rotation.z = Math.sin(0.6 * t + tree.phase) * (0.015 + 0.02 * intensity);
    }

    // The field's uniforms: all a frame changes of the field.
    const u = this.uniforms;
    u.uTime.value = t;
    u.uGust.value = this.gust;
    u.uNight.value = night;
    for (let b = 0; b < N_BAND; b++) u.uBands.value[b] = this.bands[b];
    u.uWaveCenter.value.set(w.x, w.z);
    u.uWaveR.value = w.r;
    u.uWaveAmp.value = w.amp;
  }

  override dispose(): void {
    this.dead = true;
    super.dispose();
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points | null) => {
      if (!p) return 0;
      const n = p.geometry.drawRange.count;
      return Number.isFinite(n) ? n : p.geometry.getAttribute("position").count;
    };
    const bg = this.scene.background;
    return {
      ...super.probe(),
      variant: this.variant.sky,
      time: this.time,
      distance: this.distance,
      phase: this.phase,
      night: this.night,
      sunElevation: this.sunElevation,
      warmth: this.warmth,
      wet: this.wet,
      gust: this.gust,
      bands: Array.from(this.bands),
      wave: { ...this.wave },
      waveStarts: this.waveStarts,
      waveGapMin: Number.isFinite(this.waveGapMin) ? this.waveGapMin : null,
      fieldFlash: this.fieldFlash,
      flares: this.flares,
      kick: this.kick,
      bassGlow: this.bassGlow,
      hats: this.hats,
      intensity: this.intensity,
      envIntensity: this.scene.environmentIntensity,
      skyLoaded: this.skyLoaded,
      background: bg && (bg as THREE.Color).isColor ? (bg as THREE.Color).getHex() : bg ? "texture" : null,
      uniforms: { gust: this.uniforms.uGust.value, night: this.uniforms.uNight.value, waveAmp: this.uniforms.uWaveAmp.value, waveR: this.uniforms.uWaveR.value },
      instanceVersions: [this.blooms?.instanceMatrix.version ?? -1, this.stems?.instanceMatrix.version ?? -1, this.grass?.instanceMatrix.version ?? -1],
      fireflyOpacity: this.fireflyMat?.opacity ?? null,
      rainOpacity: this.rainMat?.opacity ?? null,
      counts: {
        blooms: this.blooms?.count ?? 0,
        stems: this.stems?.count ?? 0,
        grass: this.grass?.count ?? 0,
        fireflies: drawn(this.fireflies),
        rain: drawn(this.rain),
        trees: this.trees.length,
        mountains: this.mountains.length,
        shafts: this.shafts.length,
        skyDome: this.skyDome ? 1 : 0,
      },
    };
  }
}

export class TulipStylizedWorld extends TulipBase {
  constructor() {
    super(TULIP_VARIANTS.stylized);
  }
}

export class TulipPipelineWorld extends TulipBase {
  constructor() {
    super(TULIP_VARIANTS.pipeline);
  }
}

/** Specified identical to the pipeline variant; kept under its own id for stored pins and setlists. */
export class TulipSplatWorld extends TulipBase {
  constructor() {
    super(TULIP_VARIANTS.splat);
  }
}

export class TulipHybridWorld extends TulipBase {
  constructor() {
    super(TULIP_VARIANTS.hybrid);
  }
}
