// The base of every 3D world: a WebGL renderer on the canvas the visual host
// hands over, a scene and camera, an effect composer (optional ambient
// occlusion, bloom, optional colour grade), the music envelopes all worlds
// share, asynchronous shader compilation with a readiness flag, a one-time
// detail budget and a disposal that gives the context back. A world only
// fills `build()` and `tick(input)`.
//
// The base is made by `createWorldBase` so that the world SDK can hold a copy
// with its own page state (switches, detail scale, asset base, model cache).

import * as THREE from "three";
import { EffectComposer } from "three/examples/jsm/postprocessing/EffectComposer.js";
import { RenderPass } from "three/examples/jsm/postprocessing/RenderPass.js";
import { ShaderPass } from "three/examples/jsm/postprocessing/ShaderPass.js";
import { UnrealBloomPass } from "three/examples/jsm/postprocessing/UnrealBloomPass.js";
import { GTAOPass } from "three/examples/jsm/postprocessing/GTAOPass.js";
import { RoomEnvironment } from "three/examples/jsm/environments/RoomEnvironment.js";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { clone as cloneSkinned } from "three/examples/jsm/utils/SkeletonUtils.js";
import type { ModeCanvas, ModeInput, RenderParams, VisualMode } from "@tavro/engine";
import { assetUrl, getAssetBase, setAssetBase, type AssetBase } from "./assetUrl";
import { scaleCount, setWorldDetail, worldDetail, type DetailScale } from "./detail";

export const VOICES = 16;
const FLASH_DECAY_SEC = 0.15;
const PULSE_DECAY_SEC = 0.12;
/** Passes are built at this size; the composer resizes them to the canvas. */
const PASS_W = 1280;
const PASS_H = 720;
/** What a start step yields while the context links a program in the background. */
const LINKING = Symbol("linking");

/** The flag of a texture that belongs to the page, not to a world. */
export const SHARED_FLAG = "__tavroShared";
/** Marks an object that already scaled itself at construction. */
export const DETAIL_APPLIED = "tavroDetailApplied";
/** Where the full element count of an instanced mesh or geometry is kept. */
export const FULL_COUNT = "tavroFullCount";
/**
 * Marks an instanced mesh whose instances the world pairs by index with other objects'
 * counts: the detail budget draws its first instances rather than a spread.
 */
export const DETAIL_IN_ORDER = "tavroDetailInOrder";
/** Where the spread record of a thinned instanced mesh is kept. */
const SPREAD = "tavroSpread";

export interface GradeValues {
  contrast: number;
  saturation: number;
  vignette: number;
  lift: number;
  tint: THREE.Color;
}

/**
 * The colour grade, last in the chain. Saturation scales the distance from
 * luma (1 leaves the colour alone, 0 is grey). Being the pass that writes to
 * the screen, it also applies the renderer's tone mapping and output colour
 * space (which three leaves to the material that draws to the screen), and
 * grades the display values that result.
 */
export const GradeShader = {
  name: "GradeShader",
  uniforms: {
    tDiffuse: { value: null as THREE.Texture | null },
    contrast: { value: 1.12 },
    saturation: { value: 1.18 },
    vignette: { value: 0.6 },
    lift: { value: 0 },
    tint: { value: new THREE.Color(1, 1, 1) },
  },
  vertexShader: /* glsl */ `
    varying vec2 vUv;
    void main() {
      vUv = uv;
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
    }`,
  fragmentShader: /* glsl */ `
    uniform sampler2D tDiffuse;
    uniform float contrast;
    uniform float saturation;
    uniform float vignette;
    uniform float lift;
    uniform vec3 tint;
    varying vec2 vUv;
    void main() {
      vec4 texel = texture2D(tDiffuse, vUv);
      // Tone-map and encode first: the grade works on the values the screen
      // shows. Contrast around 0.5 applied to linear scene light would push
      // everything darker than about 0.09 to black.
      gl_FragColor = vec4(max(texel.rgb, vec3(0.0)), texel.a);
      #include <tonemapping_fragment>
      #include <colorspace_fragment>
      vec3 c = clamp(gl_FragColor.rgb + lift, 0.0, 1.0);
      // Contrast around 0.5 as a curve: slope "contrast" at 0.5, black stays
      // black and white stays white. A straight line of that slope would still
      // clip every display value below 0.5 - 0.5 / contrast, which is most of
      // a dim world.
      vec3 lo = 0.5 * pow(2.0 * c, vec3(contrast));
      vec3 hi = 1.0 - 0.5 * pow(2.0 * (1.0 - c), vec3(contrast));
      c = mix(lo, hi, step(0.5, c));
      float l = dot(c, vec3(0.299, 0.587, 0.114));
      c = vec3(l) + (c - vec3(l)) * saturation;
      c *= tint;
      vec2 d = vUv - 0.5;
      c *= clamp(1.0 - dot(d, d) * vignette * 2.0, 0.0, 1.0);
      gl_FragColor = vec4(clamp(c, 0.0, 1.0), texel.a);
    }`,
};

export const defaultGrade = (): GradeValues => ({
  contrast: 1.12,
  saturation: 1.18,
  vignette: 0.6,
  lift: 0,
  tint: new THREE.Color(1, 1, 1),
});

// ---------------------------------------------------------------------------
// Pure helpers

/** The light casts shadows over −span..span with a 1024² map. */
export function enableShadow(light: THREE.DirectionalLight | THREE.SpotLight | THREE.PointLight, span = 80): void {
  light.castShadow = true;
  light.shadow.mapSize.set(1024, 1024);
  const cam = light.shadow.camera as THREE.OrthographicCamera;
  if ((cam as THREE.OrthographicCamera).isOrthographicCamera) {
    cam.left = -span;
    cam.right = span;
    cam.top = span;
    cam.bottom = -span;
  }
  cam.near = 1;
  cam.far = 400;
  cam.updateProjectionMatrix();
  light.shadow.bias = -0.002;
}

/** A voice's stage position: centred voices are spread by index so they do not pile up in the middle. */
export function spreadPan(pan: number, i: number): number {
  if (Math.abs(pan) < 0.04) return (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65);
  return Math.sign(pan) * Math.sqrt(Math.abs(pan));
}

/** The palette a world last worked its colours out for: see `paletteMoved`. */
export interface PaletteKey {
  hueBase: number;
  hueRange: number;
  saturation: number;
  lightness: number;
}

/** A key that no palette matches, so the first frame works the colours out. */
export function paletteKey(): PaletteKey {
  return { hueBase: NaN, hueRange: NaN, saturation: NaN, lightness: NaN };
}

/**
 * Whether the palette moved since `key` was last taken, taking it again if so: colours
 * worked out from the palette alone need not be worked out every frame.
 */
export function paletteMoved(render: RenderParams, key: PaletteKey): boolean {
  if (render.hueBase === key.hueBase && render.hueRange === key.hueRange && render.saturation === key.saturation && render.lightness === key.lightness)
    return false;
  key.hueBase = render.hueBase;
  key.hueRange = render.hueRange;
  key.saturation = render.saturation;
  key.lightness = render.lightness;
  return true;
}

/**
 * The world's colour at t (0..1 across its hue range). The HSL values describe
 * the colour as seen (sRGB); pass `target` on the frame path to avoid an allocation.
 */
export function palColor(render: RenderParams, t: number, target = new THREE.Color()): THREE.Color {
  return palColorOf(render, t, 1, target);
}

/**
 * palColor at t = k / n: a step that colours its voices one by one hands their index, as a
 * fraction handed to a call the compiler does not inline is boxed on the heap each time.
 */
export function palColorOf(render: RenderParams, k: number, n: number, target: THREE.Color): THREE.Color {
  const t = k / n;
  const h = (((render.hueBase + (t - 0.5) * render.hueRange) % 360) + 360) % 360;
  // Through setSeenHsl rather than three's setHSL, which boxes the numbers it hands on.
  const hsl = PAL_HSL;
  hsl.h = h / 360;
  hsl.s = render.saturation / 100;
  hsl.l = render.lightness / 100;
  return setSeenHsl(target, hsl);
}

/** palColor's scratch record, filled and read within one call. */
const PAL_HSL: SeenHsl = { h: 0.5, s: 0.5, l: 0.5 };

/** An HSL colour as seen (sRGB), each part 0..1, for `setSeenHsl`. */
export interface SeenHsl {
  h: number;
  s: number;
  l: number;
}

/**
 * `target.setHSL(hsl.h, hsl.s, hsl.l, SRGBColorSpace)`, the same to the bit, for colours
 * that change every frame. three's own hands each channel through helper calls with plain
 * numbers, and a number passed to or returned from a call the compiler does not inline is
 * boxed on the heap: a world's step calls too much to have them all inlined. The colour
 * comes in an object so that this call takes no number either.
 */
export function setSeenHsl(target: THREE.Color, hsl: SeenHsl): THREE.Color {
  const h = ((hsl.h % 1) + 1) % 1;
  const s = Math.max(0, Math.min(1, hsl.s));
  const l = Math.max(0, Math.min(1, hsl.l));
  let r = l;
  let g = l;
  let b = l;
  if (s !== 0) {
    const p = l <= 0.5 ? l * (1 + s) : l + s - l * s;
    const q = 2 * l - p;
    r = hueChannel(q, p, h + 1 / 3);
    g = hueChannel(q, p, h);
    b = hueChannel(q, p, h - 1 / 3);
  }
  if (THREE.ColorManagement.enabled && THREE.ColorManagement.workingColorSpace !== THREE.SRGBColorSpace) {
    r = r < 0.04045 ? r * 0.0773993808 : Math.pow(r * 0.9478672986 + 0.0521327014, 2.4);
    g = g < 0.04045 ? g * 0.0773993808 : Math.pow(g * 0.9478672986 + 0.0521327014, 2.4);
    b = b < 0.04045 ? b * 0.0773993808 : Math.pow(b * 0.9478672986 + 0.0521327014, 2.4);
  }
  target.r = r;
  target.g = g;
  target.b = b;
  return target;
}

/**
 * `color.getHSL(out, SRGBColorSpace)`, the same to the bit, without three's helper calls
 * (which box their numbers on the frame path).
 */
export function getSeenHsl(color: THREE.Color, out: SeenHsl): SeenHsl {
  let r = color.r;
  let g = color.g;
  let b = color.b;
  if (THREE.ColorManagement.enabled && THREE.ColorManagement.workingColorSpace !== THREE.SRGBColorSpace) {
    r = r < 0.0031308 ? r * 12.92 : 1.055 * Math.pow(r, 0.41666) - 0.055;
    g = g < 0.0031308 ? g * 12.92 : 1.055 * Math.pow(g, 0.41666) - 0.055;
    b = b < 0.0031308 ? b * 12.92 : 1.055 * Math.pow(b, 0.41666) - 0.055;
  }
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (min + max) / 2;
  let h = 0;
  let s = 0;
  if (min !== max) {
    const delta = max - min;
    s = l <= 0.5 ? delta / (max + min) : delta / (2 - max - min);
    if (max === r) h = (g - b) / delta + (g < b ? 6 : 0);
    else if (max === g) h = (b - r) / delta + 2;
    else h = (r - g) / delta + 4;
    h /= 6;
  }
  out.h = h;
  out.s = s;
  out.l = l;
  return out;
}

/** One channel of an HSL colour, as three works it out. */
export function hueChannel(p: number, q: number, t: number): number {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1 / 6) return p + (q - p) * 6 * t;
  if (t < 1 / 2) return q;
  if (t < 2 / 3) return p + (q - p) * 6 * (2 / 3 - t);
  return p;
}

/** Moves every vertex by a hash of its position, so the same shape always gets the same roughness. */
export function jitterGeometry<G extends THREE.BufferGeometry>(geometry: G, amount: number): G {
  const pos = geometry.getAttribute("position") as THREE.BufferAttribute | undefined;
  if (!pos) return geometry;
  for (let i = 0; i < pos.count; i++) {
    const x = pos.getX(i);
    const y = pos.getY(i);
    const z = pos.getZ(i);
    const s = Math.sin(x * 127.1 + y * 311.7 + z * 74.7) * 43758.5453;
    const j = 2 * (s - Math.floor(s) - 0.5);
    pos.setXYZ(i, x + j * amount, y + j * amount * 0.4, z - j * amount * 0.7);
  }
  pos.needsUpdate = true;
  geometry.computeVertexNormals();
  return geometry;
}

/**
 * Which instance each drawn slot shows when n of `full` are drawn: slot j < n shows
 * instance floor(j·full/n), the rest follow in order. Worlds lay scenery out in index
 * order along their path, so the drawn ones stay spread over the whole of it, no two
 * more than ⌈full/n⌉ indices apart.
 */
export function spreadOrder(full: number, n: number): Uint32Array {
  const order = new Uint32Array(full);
  const taken = new Uint8Array(full);
  for (let j = 0; j < n; j++) {
    const i = Math.min(full - 1, Math.floor((j * full) / n));
    order[j] = i;
    taken[i] = 1;
  }
  let j = n;
  for (let i = 0; i < full; i++) if (!taken[i]) order[j++] = i;
  return order;
}

/** One instanced buffer of a thinned mesh: the world's own, and the copy of its drawn instances that is rendered. */
interface SpreadBuffer {
  owner: Record<string, unknown>;
  key: string;
  own: THREE.BufferAttribute;
  drawn: THREE.BufferAttribute;
  version: number;
}

/**
 * A thinned instanced mesh. The world keeps writing every instance into its own buffers
 * by index; each render copies the drawn instances (those `order` names) into small buffers
 * that stand in for the world's while the scene is drawn.
 */
export class SpreadInstances {
  private readonly buffers: SpreadBuffer[] = [];

  constructor(
    readonly mesh: THREE.InstancedMesh,
    readonly order: Uint32Array,
    readonly n: number,
  ) {}

  /** Whether instance i is drawn. */
  drawn(i: number): boolean {
    for (let j = 0; j < this.n; j++) if (this.order[j] === i) return true;
    return false;
  }

  private pair(owner: Record<string, unknown>, key: string, own: THREE.BufferAttribute): SpreadBuffer {
    const Ctor = own.array.constructor as new (n: number) => THREE.TypedArray;
    const drawn = new THREE.InstancedBufferAttribute(new Ctor(this.n * own.itemSize), own.itemSize, own.normalized);
    drawn.setUsage(own.usage);
    const b = { owner, key, own, drawn, version: -1 };
    this.buffers.push(b);
    return b;
  }

  private find(owner: Record<string, unknown>, key: string): SpreadBuffer | undefined {
    for (const b of this.buffers) if (b.owner === owner && b.key === key) return b;
    return undefined;
  }

  /** Puts the drawn copies in place of the world's buffers, refreshing those the world changed. */
  swapIn(): void {
    const mesh = this.mesh as unknown as Record<string, unknown>;
    this.track(mesh, "instanceMatrix");
    if (this.mesh.instanceColor) this.track(mesh, "instanceColor");
    const attrs = this.mesh.geometry.attributes as unknown as Record<string, unknown>;
    for (const key in attrs) if ((attrs[key] as THREE.InstancedBufferAttribute).isInstancedBufferAttribute) this.track(attrs, key);
    for (const b of this.buffers) {
      if (b.own.version !== b.version) {
        const size = b.own.itemSize;
        const src = b.own.array;
        const dst = b.drawn.array;
        for (let j = 0; j < this.n; j++) {
          const from = this.order[j] * size;
          for (let k = 0; k < size; k++) dst[j * size + k] = src[from + k];
        }
        b.drawn.needsUpdate = true;
        b.version = b.own.version;
      }
      b.owner[b.key] = b.drawn;
    }
  }

  /** Gives the world its own buffers back. */
  swapOut(): void {
    for (const b of this.buffers) b.owner[b.key] = b.own;
  }

  private track(owner: Record<string, unknown>, key: string): void {
    const now = owner[key] as THREE.BufferAttribute;
    const b = this.find(owner, key);
    if (!b) this.pair(owner, key, now);
    else if (now !== b.drawn && now !== b.own) {
      // The world put in a buffer of its own: copy from that one from now on.
      b.own = now;
      b.version = -1;
    }
  }
}

/** The spread record of a thinned instanced mesh, or null when all of it is drawn or it draws in order. */
export function spreadOf(mesh: THREE.InstancedMesh): SpreadInstances | null {
  return (mesh.userData[SPREAD] as SpreadInstances | undefined) ?? null;
}

/** Whether instance i of an instanced mesh is drawn under the detail budget. */
export function instanceDrawn(mesh: THREE.InstancedMesh, i: number): boolean {
  const spread = spreadOf(mesh);
  return spread ? spread.drawn(i) : i < mesh.count;
}

/**
 * Thins a scene once by the detail scale: instanced meshes draw an even spread of
 * their instances (or, marked `DETAIL_IN_ORDER`, a prefix), non-indexed points and
 * line segments a prefix of their vertices. Buffers keep their full size so update
 * loops run unchanged. Returns the meshes drawn as a spread, which the world's render
 * swaps in around each draw.
 */
export function applyDetailBudget(root: THREE.Object3D, scale: number): SpreadInstances[] {
  const spreads: SpreadInstances[] = [];
  if (scale >= 0.999) return spreads;
  root.traverse((obj) => {
    if (obj.userData[DETAIL_APPLIED]) return;
    const mesh = obj as THREE.InstancedMesh;
    if (mesh.isInstancedMesh) {
      const full = typeof mesh.userData[FULL_COUNT] === "number" ? (mesh.userData[FULL_COUNT] as number) : mesh.count;
      mesh.userData[FULL_COUNT] = full;
      mesh.count = Math.max(1, Math.round(full * scale));
      if (mesh.count < full && !mesh.userData[DETAIL_IN_ORDER] && !mesh.userData[SPREAD]) {
        const spread = new SpreadInstances(mesh, spreadOrder(full, mesh.count), mesh.count);
        mesh.userData[SPREAD] = spread;
        spreads.push(spread);
      }
      return;
    }
    const isPoints = (obj as THREE.Points).isPoints === true;
    const isSegments = (obj as THREE.LineSegments).isLineSegments === true;
    if (!isPoints && !isSegments) return;
    const geo = (obj as THREE.Points).geometry;
    if (!geo || geo.index !== null) return;
    const pos = geo.getAttribute("position");
    if (!pos) return;
    const full = typeof geo.userData[FULL_COUNT] === "number" ? (geo.userData[FULL_COUNT] as number) : pos.count;
    geo.userData[FULL_COUNT] = full;
    let n = Math.max(1, Math.round(full * scale));
    if (isSegments) n = Math.max(2, n - (n % 2));
    geo.setDrawRange(0, n);
  });
  return spreads;
}

function isDrawable(o: THREE.Object3D): boolean {
  const d = o as THREE.Mesh & { isPoints?: boolean; isLine?: boolean; isSprite?: boolean };
  return d.isMesh === true || d.isPoints === true || d.isLine === true || d.isSprite === true;
}

function materialsOf(o: THREE.Object3D): THREE.Material[] {
  const m = (o as THREE.Mesh).material;
  return Array.isArray(m) ? m : m ? [m] : [];
}

function isTexture(x: unknown): x is THREE.Texture {
  return !!x && (x as THREE.Texture).isTexture === true;
}

function disposeUnlessShared(t: THREE.Texture): void {
  if (!t.userData?.[SHARED_FLAG]) t.dispose();
}

type DisposeListener = (event: { type: "dispose"; target: unknown }) => void;

/** The "dispose" listeners three's renderers have put on a geometry or texture. */
function disposeListeners(o: object): DisposeListener[] {
  return (o as { _listeners?: { dispose?: DisposeListener[] } })._listeners?.dispose ?? [];
}

/**
 * The function through which `renderer` hears that a texture it uploaded was disposed: three
 * adds one such function, the same for every texture, to each texture a renderer uploads.
 */
function textureDisposeListener(renderer: THREE.WebGLRenderer): DisposeListener | null {
  const probe = new THREE.DataTexture(new Uint8Array(4), 1, 1);
  probe.needsUpdate = true;
  let fn: DisposeListener | null = null;
  try {
    renderer.initTexture(probe);
    fn = disposeListeners(probe)[0] ?? null;
  } catch {
    // A context that cannot upload a pixel has nothing to let go of later either.
  }
  probe.dispose();
  return fn;
}

/**
 * Three's renderer listens for "dispose" on every geometry and texture it uploads and lets go
 * only when that object is disposed. The page-wide sprite quad and the shared textures never
 * are, so every renderer that ever drew them stayed reachable through its listener, with its
 * context, canvas and caches: one renderer per visit of a world, for the whole show. This takes
 * the renderer of the world under `root` off them. Its geometry listener is read off one of
 * the world's own geometries, which no other renderer draws, so it must run before those are
 * disposed.
 */
function releaseSharedFrom(root: THREE.Object3D, textureListener: DisposeListener | null): void {
  let geometryListener: DisposeListener | null = null;
  const quads = new Set<THREE.BufferGeometry>();
  const textures = new Set<THREE.Texture>();
  const sharedTexture = (t: unknown) => {
    if (isTexture(t) && t.userData?.[SHARED_FLAG]) textures.add(t);
  };
  if (root instanceof THREE.Scene) {
    sharedTexture(root.background);
    sharedTexture(root.environment);
  }
  root.traverse((obj) => {
    const o = obj as THREE.Mesh;
    if (o.geometry) {
      if ((obj as THREE.Sprite).isSprite) quads.add(o.geometry);
      else if (!geometryListener) {
        const own = disposeListeners(o.geometry);
        if (own.length === 1) geometryListener = own[0];
      }
    }
    const mats = Array.isArray(o.material) ? o.material : o.material ? [o.material] : [];
    for (const m of mats) {
      for (const v of Object.values(m)) sharedTexture(v);
      const uniforms = (m as THREE.ShaderMaterial).uniforms;
      if (uniforms) for (const u of Object.values(uniforms)) sharedTexture(u?.value);
    }
  });
  if (geometryListener) for (const q of quads) q.removeEventListener("dispose", geometryListener);
  if (textureListener) for (const t of textures) t.removeEventListener("dispose", textureListener);
}

/** Frees every geometry, material and unshared texture under `root`. */
export function disposeObjectTree(root: THREE.Object3D): void {
  root.traverse((obj) => {
    const o = obj as THREE.Mesh;
    // Every sprite of the page shares three's one quad; freeing it would make
    // the other worlds' renderers upload it again.
    if (!(obj as THREE.Sprite).isSprite) o.geometry?.dispose();
    const mats = Array.isArray(o.material) ? o.material : o.material ? [o.material] : [];
    for (const m of mats) {
      for (const v of Object.values(m)) if (isTexture(v)) disposeUnlessShared(v);
      const uniforms = (m as THREE.ShaderMaterial).uniforms;
      if (uniforms) for (const u of Object.values(uniforms)) if (isTexture(u?.value)) disposeUnlessShared(u.value);
      m.dispose();
    }
    (obj as THREE.InstancedMesh).isInstancedMesh && (obj as THREE.InstancedMesh).dispose();
  });
}

// ---------------------------------------------------------------------------
// Room reflections, made once per page

/** The texels of the room reflections' prefiltered map, and how many random numbers making them drew. */
export interface RoomTexels {
  data: Uint16Array<ArrayBuffer>;
  width: number;
  height: number;
  randoms: number;
}

/** Runs `fn` and counts the calls of `Math.random` it makes. */
function countRandoms<T>(fn: () => T): { value: T; randoms: number } {
  const random = Math.random;
  let n = 0;
  Math.random = () => {
    n++;
    return random();
  };
  try {
    return { value: fn(), randoms: n };
  } finally {
    Math.random = random;
  }
}

/**
 * A half-float render target's texels, read as floats and stored as the halves they were (a
 * half widened to a float and narrowed again is the same half). Null where the context
 * cannot read float colour.
 */
function readHalfTexels(renderer: THREE.WebGLRenderer, target: THREE.WebGLRenderTarget): Uint16Array<ArrayBuffer> | null {
  if (!renderer.extensions.has("EXT_color_buffer_float")) return null;
  const gl = renderer.getContext();
  const { width, height } = target;
  const floats = new Float32Array(width * height * 4);
  const before = renderer.getRenderTarget();
  renderer.setRenderTarget(target);
  try {
    // Errors left by earlier calls would be taken for the read's own.
    for (let i = 0; i < 8 && gl.getError() !== gl.NO_ERROR; i++);
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.FLOAT, floats);
    if (gl.getError() !== gl.NO_ERROR) return null;
  } finally {
    renderer.setRenderTarget(before);
  }
  const halves = new Uint16Array(floats.length);
  for (let i = 0; i < floats.length; i++) halves[i] = THREE.DataUtils.toHalfFloat(floats[i]);
  return halves;
}

/** The prefiltered map that `texels` were read from, as a texture to upload into another context. */
function roomTexture(texels: RoomTexels): THREE.DataTexture {
  const t = new THREE.DataTexture(
    texels.data,
    texels.width,
    texels.height,
    THREE.RGBAFormat,
    THREE.HalfFloatType,
    THREE.CubeUVReflectionMapping as THREE.Mapping,
    THREE.ClampToEdgeWrapping,
    THREE.ClampToEdgeWrapping,
    THREE.LinearFilter,
    THREE.LinearFilter,
  );
  t.name = "PMREM.cubeUv";
  t.colorSpace = THREE.LinearSRGBColorSpace;
  t.generateMipmaps = false;
  t.needsUpdate = true;
  return t;
}

/**
 * The room environment, prefiltered with sigma 0.04. Rendering it costs seconds of the page's
 * thread on a software rasteriser, and every world has a context of its own, so the first
 * world of a page renders it and keeps its texels; later worlds upload them. Three names each
 * object it makes with random numbers: a world given the kept texels draws as many as making
 * them did, so that what it builds afterwards comes out the same either way.
 */
export function roomEnvironment(renderer: THREE.WebGLRenderer, kept: { texels: RoomTexels | null }): THREE.Texture {
  const texels = kept.texels;
  if (texels) {
    const made = countRandoms(() => roomTexture(texels));
    for (let i = made.randoms; i < texels.randoms; i++) Math.random();
    return made.value;
  }
  const made = countRandoms(() => {
    const pmrem = new THREE.PMREMGenerator(renderer);
    const room = new RoomEnvironment();
    try {
      return pmrem.fromScene(room, 0.04);
    } finally {
      room.dispose();
      pmrem.dispose();
    }
  });
  const target = made.value;
  const data = readHalfTexels(renderer, target);
  if (data) kept.texels = { data, width: target.width, height: target.height, randoms: made.randoms };
  return target.texture;
}

// ---------------------------------------------------------------------------
// Page-wide base

/** What a world's probe reports: a snapshot of named state, never live objects. */
export type ProbeState = Record<string, unknown>;

export interface WorldBaseOptions {
  detail: DetailScale;
  assets: AssetBase;
  /** The application's base thins worlds at their first render; the SDK's does not. */
  detailBudget: boolean;
}

type Composer = EffectComposer;

/** What the start reaches of the bloom pass to make its programs one by one. */
interface BloomInternals {
  fsQuad: { material: THREE.Material; _mesh?: THREE.Mesh };
  materialHighPassFilter: THREE.Material;
  separableBlurMaterials: THREE.Material[];
  compositeMaterial: THREE.Material;
}

export function createWorldBase(options: WorldBaseOptions) {
  const { detail, assets } = options;
  let lowEnd = false;
  let tilePreview = false;
  /** The room reflections' texels, once the first world of the page has made them. */
  const room: { texels: RoomTexels | null } = { texels: null };

  abstract class ThreeWorldMode implements VisualMode {
    id = "three";
    scene = new THREE.Scene();
    camera = new THREE.PerspectiveCamera(55, 16 / 9, 0.1, 600);
    renderer: THREE.WebGLRenderer | null = null;
    composer: Composer | null = null;
    bloom: UnrealBloomPass | null = null;
    w = 1;
    h = 1;
    vFlash = new Float32Array(VOICES);
    pulse = 0;
    bloomStrengthBase = 0.55;
    bloomThresholdBase = 0.35;
    envIntensity = 0.3;
    /** Must be set at construction: attach adds the pass before `build()`. */
    useAO = false;
    aoPass: GTAOPass | null = null;
    useGrade = false;
    grade: GradeValues = defaultGrade();
    gradePass: ShaderPass | null = null;
    compiling = false;
    detailApplied = false;
    /** The instanced meshes the detail budget draws as an even spread. */
    detailSpreads: SpreadInstances[] = [];
    private disposed = false;
    /** The rest of the start after the build, until the world is ready. */
    private startRest: Generator<typeof LINKING | undefined, void, void> | null = null;
    private textureListener: DisposeListener | null = null;

    /** Fills `scene` with lights, meshes and systems. */
    abstract build(): void;
    /** Animates one step; runs after the envelopes and bloom are updated. */
    abstract tick(input: ModeInput): void;

    get isReady(): boolean {
      return !this.compiling;
    }

    attach(canvas: ModeCanvas): void {
      const renderer = new THREE.WebGLRenderer({
        canvas: canvas as HTMLCanvasElement,
        antialias: true,
        powerPreference: "high-performance",
      });
      this.renderer = renderer;
      this.textureListener = textureDisposeListener(renderer);
      renderer.toneMapping = THREE.ACESFilmicToneMapping;
      renderer.toneMappingExposure = 1.3;
      renderer.shadowMap.enabled = !(tilePreview || lowEnd);
      renderer.shadowMap.type = THREE.PCFSoftShadowMap;
      this.w = Math.max(1, canvas.width);
      this.h = Math.max(1, canvas.height);
      renderer.setSize(this.w, this.h, false);
      this.camera.aspect = this.w / this.h;
      this.camera.updateProjectionMatrix();

      if (!tilePreview) {
        try {
          this.scene.environment = roomEnvironment(renderer, room);
          this.scene.environmentIntensity = this.envIntensity;
        } catch {
          this.scene.environment = null;
        }
      }

      const composer = new EffectComposer(renderer);
      this.composer = composer;
      composer.addPass(new RenderPass(this.scene, this.camera));
      if (this.useAO && !tilePreview && !lowEnd) {
        try {
          this.aoPass = new GTAOPass(this.scene, this.camera, PASS_W, PASS_H);
          composer.addPass(this.aoPass);
        } catch {
          this.aoPass = null;
        }
      }
      this.bloom = new UnrealBloomPass(new THREE.Vector2(PASS_W, PASS_H), 0.6, 0.5, 0.35);
      composer.addPass(this.bloom);
      composer.setSize(this.w, this.h);

      this.build();
      this.scene.environmentIntensity = this.envIntensity;

      if (this.useGrade && !tilePreview) {
        const pass = new ShaderPass(GradeShader);
        const u = pass.uniforms as typeof GradeShader.uniforms;
        u.contrast.value = this.grade.contrast;
        u.saturation.value = this.grade.saturation;
        u.vignette.value = this.grade.vignette;
        u.lift.value = this.grade.lift;
        u.tint.value.copy(this.grade.tint);
        this.gradePass = pass;
        composer.addPass(pass);
      }

      // Shaders compile, link and draw for the first time before the world shows, a share
      // at each step of the page's frame loop (`prepare`). A software rasteriser spends
      // seconds of the page's thread on a world's programs; in shares the world on screen
      // keeps drawing meanwhile, and a start driven by the frames cannot be starved by
      // whatever else the page runs.
      this.compiling = true;
      this.startRest = this.startSteps(renderer);
    }

    /**
     * Advances a start in progress by about `budgetMs` of work, and by one step at least so
     * that it always moves on. A compile that fails leaves the world to show without its
     * warm-up.
     */
    prepare(budgetMs: number): void {
      const steps = this.startRest;
      if (!steps || this.disposed) return;
      const end = performance.now() + budgetMs;
      try {
        for (;;) {
          const next = steps.next();
          if (next.done) break;
          if (next.value === LINKING || performance.now() >= end) {
            this.settleShare();
            return;
          }
        }
      } catch {
        // Shown without its warm-up; a first picture that fails is retried by the next render.
      }
      this.settleShare();
      this.startRest = null;
      this.compiling = false;
    }

    /**
     * Waits for the work this step's share handed the context. A software rasteriser does a
     * draw's work (and builds its pipelines) behind the call, so without this the shares of
     * many steps pile up and land all at once on the first later step that asks the context
     * anything.
     */
    private settleShare(): void {
      try {
        this.renderer?.getContext().getError();
      } catch {
        // A context gone has nothing left to wait for.
      }
    }

    /**
     * A world's start after its build, as steps that each hold the thread briefly: its
     * programs compiled object by object, each program taken into use (which links it where
     * the context has not already), each material drawn once, and then the first picture.
     * Yields `LINKING` while the context is still linking a program in the background.
     */
    private *startSteps(renderer: THREE.WebGLRenderer): Generator<typeof LINKING | undefined, void, void> {
      const scene = this.scene;
      const withLight = new Set<THREE.Object3D>();
      scene.traverse((o) => {
        if (!(o as THREE.Light).isLight) return;
        for (let p: THREE.Object3D | null = o; p; p = p.parent) withLight.add(p);
      });
      const drawn: THREE.Object3D[] = [];
      scene.traverse((o) => {
        if (isDrawable(o)) drawn.push(o);
      });
      // An object with a light among its own children would bring that light in twice; its
      // programs are made at its first draw instead.
      for (const o of drawn) {
        if (withLight.has(o)) continue;
        this.inComposerBuffer(() => renderer.compile(o, this.camera, scene));
        yield;
      }
      const materials = new Set<THREE.Material>();
      for (const o of drawn) for (const m of materialsOf(o)) materials.add(m);
      const programs = new Set<{ isReady(): boolean; getUniforms(): unknown }>();
      for (const m of materials) {
        const program = (renderer.properties.get(m) as { currentProgram?: { isReady(): boolean; getUniforms(): unknown } }).currentProgram;
        if (program) programs.add(program);
      }
      const parallel = renderer.extensions.has("KHR_parallel_shader_compile");
      for (const program of programs) {
        if (parallel) while (!program.isReady()) yield LINKING;
        program.getUniforms();
        yield;
      }
      for (const m of materials) {
        this.drawOnly(m);
        yield;
      }
      yield* this.firstPicture();
    }

    /**
     * The scene drawn into the composer's buffer with only `material` shown, every object
     * unculled and visible: its program runs and its geometry and textures go up now, not in
     * the show.
     */
    private drawOnly(material: THREE.Material): void {
      const renderer = this.renderer;
      const target = this.composer?.readBuffer;
      if (!renderer || !target) return;
      const objects: THREE.Object3D[] = [];
      const wasVisible: boolean[] = [];
      const wasCulled: boolean[] = [];
      const mats: THREE.Material[] = [];
      const matVisible: boolean[] = [];
      const seen = new Set<THREE.Material>();
      this.scene.traverse((o) => {
        objects.push(o);
        wasVisible.push(o.visible);
        wasCulled.push(o.frustumCulled);
        o.visible = true;
        o.frustumCulled = false;
        for (const m of materialsOf(o)) {
          if (seen.has(m)) continue;
          seen.add(m);
          mats.push(m);
          matVisible.push(m.visible);
          m.visible = m === material;
        }
      });
      // One pixel is enough to run the program and upload what it draws; every object of the
      // scene over the whole buffer would cost a frame's worth of filling for each material.
      const scissor = target.scissor.clone();
      const scissorTest = target.scissorTest;
      target.scissor.set(0, 0, 1, 1);
      target.scissorTest = true;
      try {
        this.inComposerBuffer(() => renderer.render(this.scene, this.camera));
      } finally {
        target.scissor.copy(scissor);
        target.scissorTest = scissorTest;
        for (let i = 0; i < objects.length; i++) {
          objects[i].visible = wasVisible[i];
          objects[i].frustumCulled = wasCulled[i];
        }
        for (let i = 0; i < mats.length; i++) mats[i].visible = matVisible[i];
      }
    }

    /**
     * Runs `compile` (or a draw) with the composer's buffer as the target. The scene is
     * drawn there, where three applies no tone mapping and no output transform; programs
     * compiled for the screen would be different ones and be compiled again at the first
     * frame.
     */
    private inComposerBuffer<T>(compile: () => T): T {
      const renderer = this.renderer!;
      const before = renderer.getRenderTarget();
      renderer.setRenderTarget(this.composer?.readBuffer ?? null);
      try {
        return compile();
      } finally {
        renderer.setRenderTarget(before);
      }
    }

    /**
     * The first picture, drawn with frustum culling off so that every geometry and texture is
     * uploaded now rather than in the show when it first comes into view: one step for what
     * waits hidden, then one for each pass of the composer, whose first use compiles its
     * programs.
     */
    private *firstPicture(): Generator<undefined, void, void> {
      const renderer = this.renderer;
      const composer = this.composer;
      if (!renderer || !composer) return;
      // Pooled effects (bolts, bursts) wait hidden until their first use; they are drawn
      // once into the composer's own buffer, never the screen, so that their buffers are
      // uploaded now and not at the first strike.
      const hidden: THREE.Object3D[] = [];
      this.scene.traverse((o) => {
        if (!o.visible) {
          o.visible = true;
          hidden.push(o);
        }
      });
      if (hidden.length > 0) {
        try {
          this.unculled(() => this.inComposerBuffer(() => renderer.render(this.scene, this.camera)));
        } finally {
          for (const o of hidden) o.visible = false;
        }
        yield;
      }
      // The bloom's first use would compile and link its eight programs in one go. Those of
      // its bright pass, blurs and composite always draw into its own buffers, so they are
      // made one by one for a buffer first, for the same quad.
      const bloom = this.bloom as unknown as BloomInternals | null;
      const quad = bloom?.fsQuad;
      if (bloom && quad?._mesh) {
        const was = quad.material;
        for (const m of [bloom.materialHighPassFilter, ...bloom.separableBlurMaterials, bloom.compositeMaterial]) {
          quad.material = m;
          try {
            this.inComposerBuffer(() => renderer.compile(quad._mesh!, this.camera));
            (renderer.properties.get(m) as { currentProgram?: { getUniforms(): unknown } }).currentProgram?.getUniforms();
          } finally {
            quad.material = was;
          }
          yield;
        }
      }
      // What the composer's render does, a pass at a time (the worlds use no masks).
      const passes = composer.passes;
      for (let i = 0; i < passes.length; i++) {
        const pass = passes[i];
        if (!pass.enabled) continue;
        pass.renderToScreen = composer.renderToScreen && composer.isLastEnabledPass(i);
        const before = renderer.getRenderTarget();
        try {
          this.unculled(() => pass.render(renderer, composer.writeBuffer, composer.readBuffer, 0, false));
        } finally {
          renderer.setRenderTarget(before);
        }
        if (pass.needsSwap) composer.swapBuffers();
        yield;
      }
    }

    /** Runs `draw` with frustum culling off for every object of the scene. */
    private unculled(draw: () => void): void {
      const culled: THREE.Object3D[] = [];
      this.scene.traverse((o) => {
        if (o.frustumCulled) {
          o.frustumCulled = false;
          culled.push(o);
        }
      });
      try {
        draw();
      } finally {
        for (const o of culled) o.frustumCulled = true;
      }
    }

    update(input: ModeInput): void {
      if (input.width !== this.w || input.height !== this.h) {
        this.w = Math.max(1, input.width);
        this.h = Math.max(1, input.height);
        this.camera.aspect = this.w / this.h;
        this.camera.updateProjectionMatrix();
        this.renderer?.setSize(this.w, this.h, false);
        this.composer?.setSize(this.w, this.h);
      }
      const dt = input.dt;
      const flashDecay = Math.exp(-dt / FLASH_DECAY_SEC);
      const voices = input.frame.voices;
      for (let i = 0; i < VOICES; i++) {
        const v = voices[i];
        const hit = v && v.onset ? Math.max(0.4, v.onsetStrength) : 0;
        this.vFlash[i] = Math.max(hit, this.vFlash[i] * flashDecay);
      }
      let hit = 0;
      const events = input.frame.panEvents;
      for (let i = 0; i < events.length; i++) if (events[i].amp > hit) hit = events[i].amp;
      this.pulse = Math.max(hit, this.pulse * Math.exp(-dt / PULSE_DECAY_SEC));
      if (this.bloom) {
        this.bloom.strength = this.bloomStrengthBase + this.pulse * 0.45 + input.render.intensity * 0.25;
        this.bloom.threshold = this.bloomThresholdBase;
      }
      this.tick(input);
    }

    render(): void {
      if (this.compiling || !this.composer) return;
      if (!this.detailApplied) {
        this.detailApplied = true;
        if (options.detailBudget) this.detailSpreads = applyDetailBudget(this.scene, detail.worldDetail());
      }
      for (const s of this.detailSpreads) s.swapIn();
      try {
        this.composer.render(1 / 60);
      } finally {
        for (const s of this.detailSpreads) s.swapOut();
      }
    }

    /** A snapshot of the world's named state for test rigs and tools; worlds add their own. */
    probe(): ProbeState {
      return {
        w: this.w,
        h: this.h,
        vFlash: Array.from(this.vFlash),
        pulse: this.pulse,
        compiling: this.compiling,
        shadows: this.renderer?.shadowMap.enabled ?? null,
        ao: this.aoPass !== null,
        grade: this.gradePass !== null,
        bloomStrength: this.bloom?.strength ?? null,
        bloomThreshold: this.bloom?.threshold ?? null,
        detailApplied: this.detailApplied,
      };
    }

    dispose(): void {
      this.disposed = true;
      this.startRest = null;
      this.compiling = false;
      releaseSharedFrom(this.scene, this.textureListener);
      this.textureListener = null;
      disposeObjectTree(this.scene);
      const env = this.scene.environment;
      if (env) disposeUnlessShared(env);
      this.scene.environment = null;
      if (isTexture(this.scene.background)) disposeUnlessShared(this.scene.background);
      const composer = this.composer;
      if (composer) {
        for (const pass of composer.passes) (pass as { dispose?: () => void }).dispose?.();
        composer.dispose();
      }
      const renderer = this.renderer;
      if (renderer) {
        try {
          renderer.dispose();
          renderer.forceContextLoss();
        } catch {
          // A context already lost has nothing left to give back.
        }
      }
      this.renderer = null;
      this.composer = null;
      this.bloom = null;
      this.aoPass = null;
      this.gradePass = null;
    }
  }

  const loader = new GLTFLoader();
  const models = new Map<string, Promise<THREE.Object3D>>();

  /** A deep clone of a glTF file's scene root: its own objects, geometries and materials. */
  function loadModel(url: string): Promise<THREE.Object3D> {
    let cached = models.get(url);
    if (!cached) {
      cached = loader.loadAsync(assets.assetUrl(url)).then((gltf) => gltf.scene);
      models.set(url, cached);
    }
    return cached.then((root) => {
      const copy = cloneSkinned(root);
      copy.traverse((obj) => {
        const m = obj as THREE.Mesh;
        if (m.geometry) m.geometry = m.geometry.clone();
        if (Array.isArray(m.material)) m.material = m.material.map((x) => x.clone());
        else if (m.material) m.material = m.material.clone();
      });
      return copy;
    });
  }

  return {
    ThreeWorldMode,
    loadModel,
    /** No shadow maps and no ambient occlusion for worlds attached from now on. */
    setLowEnd(on: boolean): void {
      lowEnd = !!on;
    },
    lowEnd: () => lowEnd,
    /** No shadows, environment, occlusion or grade for worlds attached from now on. */
    setTilePreview(on: boolean): void {
      tilePreview = !!on;
    },
    tilePreview: () => tilePreview,
    scaleCount: detail.scaleCount,
    /** The room reflections' texels this page keeps: null until one of its worlds made them. */
    roomTexels: (): RoomTexels | null => room.texels,
    /**
     * Texels made by another page of the same browser and renderer, kept as this page's own:
     * the world rig's pages share them, as rendering them costs tens of seconds on one core.
     */
    adoptRoomTexels(texels: RoomTexels): void {
      room.texels = texels;
    },
  };
}

export type WorldBase = ReturnType<typeof createWorldBase>;

// ---------------------------------------------------------------------------
// The application's base, on the page's detail scale and asset base.

const appBase = createWorldBase({
  detail: { setWorldDetail, worldDetail, scaleCount },
  assets: { setAssetBase, getAssetBase, assetUrl },
  detailBudget: true,
});

export const ThreeWorldMode = appBase.ThreeWorldMode;
export type ThreeWorldMode = InstanceType<typeof ThreeWorldMode>;
export const loadModel = appBase.loadModel;
export const setLowEnd = appBase.setLowEnd;
export const lowEnd = appBase.lowEnd;
export const setTilePreview = appBase.setTilePreview;
export const tilePreview = appBase.tilePreview;
export const roomTexels = appBase.roomTexels;
export const adoptRoomTexels = appBase.adoptRoomTexels;

let bakedTextures = false;
/** Worlds load pre-rendered texture files and generated textures are smaller. */
export function setBakedTextures(on: boolean): void {
  bakedTextures = !!on;
}
export function useBakedTextures(): boolean {
  return bakedTextures;
}
