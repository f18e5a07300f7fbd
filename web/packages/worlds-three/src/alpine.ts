// Alpine Pass: a drive up a winding mountain road through a whole day and
// night: a scraped, rutted snow road with amber dashes between snow banks,
// reflector poles, snow-topped pines and snow-capped peaks; sixteen village
// buildings and props along the road (one per voice) that glow at night;
// snowmen, snowmobiles coming the other way, two chairlifts, a gondola span,
// aurora curtains, shooting stars and snowfall that follows the weather. Drops
// bring in turn an avalanche that shakes the camera and a snowplough with a
// strobe bar; one of them comes at least every 75 s. Every element is built
// once and recycled by wrapping, so nothing is created while it runs.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { palColor, palColorOf, setSeenHsl, spreadPan, ThreeWorldMode, VOICES, type ProbeState, type SeenHsl } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { BurstPool, JourneyRig, StreakPool, type RigReading } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { canvas, glowTexture, lcg } from "./textures";
import { glowSprite, KickWave, rand } from "./parts";
import { RoadBend, roadStrip, scrollRow, writeRoadStrip } from "./kits/road";
import { boxCloud } from "./kits/particles";
import { SeededRandom, seedOf } from "./kits/random";
import { surgeSourceLayer } from "./kits/sourceLayers";
import { refreshIndexedNormals } from "./kits/normals";

export const ROAD_HALF = 5.6;
export const TRACK = 520;
export const PROP_SPAN = 360;
const ROAD_ROWS = 80;
const ROAD_NEAR = 20;
const ROAD_FAR = -560;
const N_DASH = 34;
const N_BANK = 80;
const N_PINE = 110;
const N_MOUNTAIN = 9;
const N_POLE = 26;
const N_AURORA = 3;
const N_FLAKE = 1600;
const N_SNOWMAN = 4;
const N_SLED = 2;
const N_LIFT = 2;
const CABINS = 3;
const AVALANCHE_PARTICLES = 70;
const PINE_H = 6.9;
const DROP_OVERDUE_START = 30;
const DROP_OVERDUE_SEC = 75;
const RUMBLE_SEC = 1.8;
const GONDOLA_SEC = 9;
const PLOW_START = -442;
const WARM = new THREE.Color(0xffc878);
const ORANGE = new THREE.Color(0xff7a20);
const WHITE = new THREE.Color(0xffffff);
const SNOW_COLOUR = new THREE.Color(0.88, 0.92, 0.98);
const TAU = Math.PI * 2;

const side = (i: number): number => (i % 2 === 0 ? -1 : 1);

// ---------------------------------------------------------------------------
// Canvas painters

function canvasTexture(c: HTMLCanvasElement | OffscreenCanvas, srgb: boolean): THREE.CanvasTexture {
  const t = new THREE.CanvasTexture(c as HTMLCanvasElement);
  if (srgb) t.colorSpace = THREE.SRGBColorSpace;
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  return t;
}

/** The road set, 256 × 1024: colour, roughness and an emissive map holding only the dashes. */
export function paintRoad(): { map: THREE.CanvasTexture; rough: THREE.CanvasTexture; glow: THREE.CanvasTexture } {
  const W = 256;
  const H = 1024;
  const rnd = lcg(2024);
  const [c, ctx] = canvas(W, H);
  ctx.fillStyle = "#a9b3c4";
  ctx.fillRect(0, 0, W, H);
  // The scraped centre band, darker where the blade has bared the packed snow.
  const band = ctx.createLinearGradient(W * 0.32, 0, W * 0.68, 0);
  band.addColorStop(0, "rgba(120,132,152,0)");
  band.addColorStop(0.5, "rgba(120,132,152,0.55)");
  band.addColorStop(1, "rgba(120,132,152,0)");
  ctx.fillStyle = band;
  ctx.fillRect(W * 0.32, 0, W * 0.36, H);
  for (let i = 0; i < 7000; i++) {
    const v = 150 + Math.floor(rnd() * 90);
    ctx.fillStyle = `rgba(${v - 10},${v},${v + 14},${(0.25 + rnd() * 0.5).toFixed(2)})`;
    ctx.fillRect(rnd() * W, rnd() * H, 1 + rnd() * 1.5, 1 + rnd() * 1.5);
  }
  // Two pairs of tyre ruts.
  const ruts = [0.3, 0.7];
  for (const u of ruts) {
    for (const dx of [-11, 11]) {
      ctx.fillStyle = "rgba(92,102,122,0.55)";
      ctx.fillRect(u * W + dx - 4, 0, 8, H);
    }
  }
  const dash = (g: typeof ctx, colour: string) => {
    g.fillStyle = colour;
    for (let y = 11; y < H; y += 56) g.fillRect(W / 2 - 3, y, 6, 34);
  };
  dash(ctx, "#c8a24a");

  const [rc, rctx] = canvas(W, H);
  rctx.fillStyle = "#f0f0f0";
  rctx.fillRect(0, 0, W, H);
  for (const u of ruts) {
    for (const dx of [-11, 11]) {
      rctx.fillStyle = "#7a7a7a";
      rctx.fillRect(u * W + dx - 4, 0, 8, H);
    }
  }
  for (let i = 0; i < 30; i++) {
    const x = rnd() * W;
    const y = rnd() * H;
    const r = 8 + rnd() * 22;
    const g = rctx.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, "rgba(70,70,70,0.9)");
    g.addColorStop(1, "rgba(70,70,70,0)");
    rctx.fillStyle = g;
    rctx.fillRect(x - r, y - r, 2 * r, 2 * r);
  }

  const [ec, ectx] = canvas(W, H);
  ectx.fillStyle = "#000";
  ectx.fillRect(0, 0, W, H);
  dash(ectx, "#fff");

  const map = canvasTexture(c, true);
  const rough = canvasTexture(rc, false);
  const glow = canvasTexture(ec, true);
  for (const t of [map, rough, glow]) t.repeat.set(1, 8);
  return { map, rough, glow };
}

/** 256²: dark rock at the foot turning to a snow cap above 0.62 of the height, 2600 speckles. */
export function paintMountain(): THREE.CanvasTexture {
  const S = 256;
  const rnd = lcg(77);
  const [c, ctx] = canvas(S, S);
  const capY = (1 - 0.62) * S;
  const g = ctx.createLinearGradient(0, 0, 0, S);
  g.addColorStop(0, "#f4f7fc");
  g.addColorStop((capY - 10) / S, "#e2e8f2");
  g.addColorStop((capY + 14) / S, "#5a6070");
  g.addColorStop(1, "#262a34");
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, S, S);
  for (let i = 0; i < 2600; i++) {
    const y = rnd() * S;
    const snowy = y < capY + (rnd() - 0.5) * 30;
    const v = snowy ? 200 + Math.floor(rnd() * 55) : 40 + Math.floor(rnd() * 70);
    ctx.fillStyle = `rgba(${v},${v + 4},${v + 12},0.7)`;
    ctx.fillRect(rnd() * S, y, 1 + rnd() * 3, 1 + rnd() * 2);
  }
  const t = canvasTexture(c, true);
  return t;
}

/** 256 × 128 log planks with four lit windows and mullions; the lit panes alone in the emissive map. */
export function paintChalet(): { map: THREE.CanvasTexture; glow: THREE.CanvasTexture } {
  const W = 256;
  const H = 128;
  const rnd = lcg(31);
  const [c, ctx] = canvas(W, H);
  const [ec, ectx] = canvas(W, H);
  ectx.fillStyle = "#000";
  ectx.fillRect(0, 0, W, H);
  for (let y = 0; y < H; y += 12) {
    const v = 80 + Math.floor(rnd() * 30);
    ctx.fillStyle = `rgb(${v},${Math.floor(v * 0.62)},${Math.floor(v * 0.38)})`;
    ctx.fillRect(0, y, W, 12);
    ctx.fillStyle = "rgba(30,18,10,0.8)";
    ctx.fillRect(0, y + 10, W, 2);
  }
  for (let k = 0; k < 4; k++) {
    const x = 20 + k * 60;
    const y = 38;
    ctx.fillStyle = "#3a2414";
    ctx.fillRect(x - 4, y - 4, 44, 52);
    ctx.fillStyle = "#ffd38a";
    ctx.fillRect(x, y, 36, 44);
    ectx.fillStyle = "#fff";
    ectx.fillRect(x, y, 36, 44);
    for (const g of [ctx, ectx]) {
      g.fillStyle = "#2a1a0e";
      g.fillRect(x + 16, y, 4, 44);
      g.fillRect(x, y + 20, 36, 4);
    }
  }
  return { map: canvasTexture(c, true), glow: canvasTexture(ec, true) };
}

// ---------------------------------------------------------------------------
// Village props

/** One glowing part of a prop: an emissive surface or an additive sprite. */
interface Glow {
  mat: THREE.MeshStandardMaterial | THREE.SpriteMaterial;
  /** How far its colour is pulled toward `pull`. */
  k: number;
  pull: THREE.Color | null;
  value: number;
}

interface Prop {
  group: THREE.Group;
  minClear: number;
  glows: Glow[];
  x: number;
  lastAmp: number;
  lastFlash: number;
  /** Lights the prop from the step's record (numbers handed to a call are boxed on the heap). */
  drive: (d: PropStep) => void;
}

/** What a prop's drive reads each frame: its voice's level and flash, the time and step. */
interface PropStep {
  a: number;
  f: number;
  t: number;
  dt: number;
}

const stone = () => new THREE.MeshStandardMaterial({ color: 0x8a8f98, roughness: 0.95, flatShading: true });
const wood = () => new THREE.MeshStandardMaterial({ color: 0x5a3a22, roughness: 0.9 });
const snowMat = () => new THREE.MeshStandardMaterial({ color: 0xf2f5fa, roughness: 0.85 });
const roofMat = () => new THREE.MeshStandardMaterial({ color: 0xe8eef6, roughness: 0.8, flatShading: true });

function mesh(geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
  const m = new THREE.Mesh(geo, mat);
  m.position.set(x, y, z);
  return m;
}

/** A gabled roof over a w × d footprint, ridge along z. */
function roof(w: number, d: number, h: number, mat: THREE.Material): THREE.Mesh {
  const shape = new THREE.Shape([new THREE.Vector2(-w / 2 - 0.3, 0), new THREE.Vector2(w / 2 + 0.3, 0), new THREE.Vector2(0, h)]);
  const geo = new THREE.ExtrudeGeometry(shape, { depth: d + 0.6, bevelEnabled: false });
  geo.translate(0, 0, -(d + 0.6) / 2);
  return new THREE.Mesh(geo, mat);
}

function litMat(): THREE.MeshStandardMaterial {
  return new THREE.MeshStandardMaterial({ color: 0x1a140c, roughness: 0.6, emissive: 0xffffff, emissiveIntensity: 0.1 });
}

// ---------------------------------------------------------------------------

interface Pine {
  x: number;
  z: number;
  scale: number;
  yaw: number;
  seed: number;
}

interface Lift {
  group: THREE.Group;
  side: number;
  seed: number;
  tops: THREE.Vector3[];
  cabins: THREE.Group[];
  windows: THREE.SpriteMaterial[];
}

interface Sled {
  group: THREE.Group;
  side: number;
  seed: number;
  light: THREE.SpriteMaterial;
  beam: THREE.MeshBasicMaterial;
}

export class AlpineWorld extends ThreeWorldMode {
  override bloomThresholdBase = 0.5;
  override bloomStrengthBase = 0.45;
  override envIntensity = 0.45;

  dist = 0;
  readonly roadBend = new RoadBend(0.0014, 0.85, 0.008, 0.0035, 1.1);
  speed = 9;
  dropOverdue = DROP_OVERDUE_START;
  dropFlip = 0;
  avaRumble = 0;
  avalanches = 0;
  plowZ = PLOW_START;
  plowActive = false;
  plows = 0;
  strobePhase = 0;
  strobeOn = false;
  strobeGlow = 0.2;
  flagPhase = 0;
  chairPhase = 0;
  gondolaZ = -300;
  cabinT = -1;
  gondolaX = -44;
  kickWaveZ = 1e9;
  surge = 0;
  kick = 0;
  bassGlow = 0;
  air = 0;
  tension = 0;
  propGain = 1;
  flakeOpacity = 0;
  shootingStars = 0;
  headlight = 0;
  bandGlow = 0;
  wheelAngle = 0;
  private reading: RigReading | null = null;

  rig!: JourneyRig;
  readonly reactor = new SourceReactor();
  private readonly wave = new KickWave(320, 170, 60);

  private road!: THREE.Mesh;
  private roadMat!: THREE.MeshStandardMaterial;
  private roadTex: THREE.Texture[] = [];
  private readonly roadZ = new Float32Array(ROAD_ROWS);
  private pool!: THREE.Mesh;
  dashMesh!: THREE.InstancedMesh;
  private readonly dashZ = new Float32Array(N_DASH);
  bankMesh!: THREE.InstancedMesh;
  private readonly bankZ = new Float32Array(N_BANK);
  private readonly bankS = new Float32Array(N_BANK);
  pineMesh!: THREE.InstancedMesh;
  topMesh!: THREE.InstancedMesh;
  private pines: Pine[] = [];
  private mountains: THREE.Mesh[] = [];
  poleMesh!: THREE.InstancedMesh;
  bandMesh!: THREE.InstancedMesh;
  private bandMat!: THREE.MeshStandardMaterial;
  private readonly poleZ = new Float32Array(N_POLE);
  private props: Prop[] = [];
  private auroras: THREE.Mesh[] = [];
  private readonly auroraSeed = new Float32Array(N_AURORA);
  flakes!: THREE.Points;
  /** Where fallen flakes start anew; seeded from the flakes' first places. */
  private snowRng!: SeededRandom;
  private streaks!: StreakPool;
  private gondola!: THREE.Group;
  private gondolaCabin!: THREE.Group;
  private gondolaWindow!: THREE.SpriteMaterial;
  private snowmen: THREE.Group[] = [];
  private sleds: Sled[] = [];
  private lifts: Lift[] = [];
  avalanche!: BurstPool;
  private plow!: THREE.Group;
  private strobeMat!: THREE.MeshStandardMaterial;
  private flag: { geo: THREE.PlaneGeometry; rest: Float32Array } | null = null;

  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p = new THREE.Vector3();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly s = new THREE.Vector3();
  private readonly col = new THREE.Color();
  private readonly propStep: PropStep = { a: 0, f: 0, t: 0, dt: 0 };
  private readonly seen: SeenHsl = { h: 0.5, s: 0.5, l: 0.5 };
  private readonly tmp = new THREE.Vector3();

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x0a1224,
      sunrise: 0xd8866a,
      morning: 0x9ab8d8,
      day: 0xa8c8e8,
      evening: 0x7a8cb0,
      sunset: 0xc8745a,
      dayLengthSec: 300,
      ambientNight: 0x3e4a6a,
      ambientNightI: 1,
      ambientDay: 0xd8e2ee,
      ambientDayI: 1.8,
      dirNight: 0x9fb4e8,
      dirNightI: 0.7,
      dirDay: 0xfff2dc,
      dirDayI: 1.6,
      dirPos: [-40, 70, -30],
      shadows: true,
      fogNight: 0.009,
      fogDay: 0.0065,
      fogRain: 0.006,
      weather: {},
      rain: false,
      lightning: false,
      celestial: {},
    });

    const ground = new THREE.Mesh(new THREE.PlaneGeometry(360, 640), new THREE.MeshStandardMaterial({ color: 0x7d8aa2, roughness: 1 }));
    ground.rotation.x = -Math.PI / 2;
    ground.position.set(0, -0.08, -260);
    ground.receiveShadow = true;
    scene.add(ground);

    // Road: one indexed strip of 80 rows, its x values rewritten each frame.
    const roadGeo = roadStrip(this.roadZ, ROAD_NEAR, ROAD_FAR, true);
    const tex = paintRoad();
    this.roadTex = [tex.map, tex.rough, tex.glow];
    this.roadMat = new THREE.MeshStandardMaterial({
      color: 0x868e9e, roughness: 1, metalness: 0.22, map: tex.map, roughnessMap: tex.rough,
      emissive: 0xfff2cc, emissiveMap: tex.glow, emissiveIntensity: 0.2, side: THREE.DoubleSide,
    });
    this.road = new THREE.Mesh(roadGeo, this.roadMat);
    this.road.frustumCulled = false;
    this.road.receiveShadow = true;
    scene.add(this.road);

    this.pool = new THREE.Mesh(
      new THREE.PlaneGeometry(9, 22),
      new THREE.MeshBasicMaterial({ map: glow, color: 0xffe6c0, transparent: true, opacity: 0.13, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.pool.rotation.x = -Math.PI / 2;
    this.pool.position.set(0, 0.03, -9);
    scene.add(this.pool);

    this.dashMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.2, 0.025, 2.4), new THREE.MeshBasicMaterial({ color: 0x9a9070 }), N_DASH);
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = -i * (TRACK / N_DASH);

    this.bankMesh = new THREE.InstancedMesh(
      new THREE.SphereGeometry(1, 12, 8), new THREE.MeshStandardMaterial({ color: 0x73809a, roughness: 0.95 }), N_BANK,
    );
    this.bankMesh.receiveShadow = true;
    for (let i = 0; i < N_BANK; i++) {
      this.bankZ[i] = -i * (TRACK / N_BANK);
      this.bankS[i] = rand(0.8, 1.5);
    }

    // Three-tier lathe pines with snow tops.
    const prof = [
      [0.22, 0], [0.22, 0.9], [2.1, 1.0], [0.7, 3.0], [1.65, 3.0], [0.5, 4.8], [1.0, 4.8], [0, PINE_H],
    ].map(([x, y]) => new THREE.Vector2(x, y));
    this.pineMesh = new THREE.InstancedMesh(
      new THREE.LatheGeometry(prof, 8), new THREE.MeshStandardMaterial({ color: 0x1f3a2c, roughness: 0.9, flatShading: true }), N_PINE,
    );
    this.pineMesh.castShadow = true;
    this.topMesh = new THREE.InstancedMesh(new THREE.ConeGeometry(0.85, 1.7, 8), snowMat(), N_PINE);
    for (let i = 0; i < N_PINE; i++) {
      this.pines.push({ x: side(i) * rand(9.1, 35.1), z: -(i * TRACK) / N_PINE, scale: rand(0.7, 2), yaw: rand(0, TAU), seed: rand(0, 10) });
    }

    // Mountains: sine-displaced cones with the rock-to-snow texture.
    const mountainMat = new THREE.MeshStandardMaterial({ map: paintMountain(), roughness: 0.95, flatShading: true });
    for (let i = 0; i < N_MOUNTAIN; i++) {
      const r = rand(46, 76);
      const h = rand(44, 70);
      const geo = new THREE.ConeGeometry(r, h, 7, 5);
      const pos = geo.getAttribute("position") as THREE.BufferAttribute;
      const ph = rand(0, TAU);
      for (let k = 0; k < pos.count; k++) {
        const x = pos.getX(k);
        const y = pos.getY(k);
        const z = pos.getZ(k);
        const a = Math.atan2(z, x);
        const d = 1 + 0.12 * Math.sin(3 * a + ph + y * 0.08) + 0.06 * Math.sin(7 * a - y * 0.15);
        pos.setXYZ(k, x * d, y, z * d);
      }
      geo.computeVertexNormals();
      const m = new THREE.Mesh(geo, mountainMat);
      m.position.set(side(i) * (r + rand(19.6, 55.6)), 16, 60 - ((i + 0.5) * 640) / N_MOUNTAIN - 40);
      this.mountains.push(m);
      scene.add(m);
    }

    // Reflector poles in pairs every 40 units.
    const poleGeo = new THREE.CylinderGeometry(0.05, 0.05, 1.5, 6);
    poleGeo.translate(0, 0.75, 0);
    const bandGeo = new THREE.CylinderGeometry(0.065, 0.065, 0.14, 6);
    bandGeo.translate(0, 1.32, 0);
    this.poleMesh = new THREE.InstancedMesh(poleGeo, new THREE.MeshStandardMaterial({ color: 0x2a2c30, roughness: 0.6 }), N_POLE);
    this.bandMat = new THREE.MeshStandardMaterial({ color: 0xff8a30, emissive: 0xff8a30, emissiveIntensity: 0.5, roughness: 0.4 });
    this.bandMesh = new THREE.InstancedMesh(bandGeo, this.bandMat, N_POLE);
    for (let i = 0; i < N_POLE; i++) this.poleZ[i] = -(i >> 1) * 40;

    for (const m of [this.dashMesh, this.bankMesh, this.pineMesh, this.topMesh, this.poleMesh, this.bandMesh]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
      scene.add(m);
    }

    const chalet = paintChalet();
    for (let i = 0; i < VOICES; i++) this.props.push(this.makeProp(i, chalet));

    // Aurora curtains far behind the peaks; fog would swallow them at that distance.
    for (let i = 0; i < N_AURORA; i++) {
      const m = new THREE.Mesh(
        new THREE.PlaneGeometry(280, 34),
        new THREE.MeshBasicMaterial({
          map: glow, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending, fog: false, side: THREE.DoubleSide,
        }),
      );
      m.position.set((i - 1) * 60, 78 + 14 * i, -580);
      this.auroraSeed[i] = rand(0, TAU);
      this.auroras.push(m);
      scene.add(m);
    }

    // Snowfall: every flake moves each frame; the detail budget cuts only the draw range.
    this.flakes = boxCloud(N_FLAKE, -30, 30, 0, 22, -80, 10, { map: glow, size: 0.17, color: 0xf4f8ff, opacity: 0 });
    this.snowRng = new SeededRandom(seedOf(this.flakes.geometry.getAttribute("position").array as Float32Array));
    scene.add(this.flakes);

    this.streaks = new StreakPool(scene, { life: 0.9, count: 3, color: 0xeef2ff });

    this.buildGondola();
    for (let i = 0; i < N_SNOWMAN; i++) {
      const g = this.makeSnowman(1);
      const sd = Math.random() < 0.5 ? -1 : 1;
      g.userData.x = sd * rand(8.6, 13.6);
      g.rotation.y = rand(0, TAU);
      g.position.z = -30 - 130 * i;
      this.snowmen.push(g);
      scene.add(g);
    }
    for (let i = 0; i < N_SLED; i++) this.sleds.push(this.makeSled(i === 0 ? -1 : 1, i === 0 ? -60 : -260));
    for (let i = 0; i < N_LIFT; i++) this.lifts.push(this.makeLift(i === 0 ? -1 : 1, i === 0 ? -90 : -350));

    this.avalanche = new BurstPool(scene, glow, 1, AVALANCHE_PARTICLES, { size: 1.4, life: 2.6, gravity: 9, floorY: 0.2 });
    // The avalanche runs down the far slopes, where the fog is thickest: it must still be seen.
    (this.avalanche.points.material as THREE.PointsMaterial).fog = false;
    this.buildPlow();

    writeRoadStrip(this.road.geometry, this.roadZ, ROAD_HALF, this.roadBend);
    this.writeInstances(0, 0);
  }

  private makeProp(i: number, chalet: { map: THREE.CanvasTexture; glow: THREE.CanvasTexture }): Prop {
    const group = new THREE.Group();
    const glows: Glow[] = [];
    const em = (k = 0, pull: THREE.Color | null = WARM): THREE.MeshStandardMaterial => {
      const mat = litMat();
      glows.push({ mat, k, pull, value: 0 });
      return mat;
    };
    const sp = (sx: number, sy: number, x: number, y: number, z: number, k = 0, pull: THREE.Color | null = WARM): THREE.Sprite => {
      const s = glowSprite(sx, sy, 0xffffff, 0);
      s.position.set(x, y, z);
      group.add(s);
      glows.push({ mat: s.material, k, pull, value: 0 });
      return s;
    };
    const set = (g: Glow, v: number) => {
      g.value = v;
      if ((g.mat as THREE.MeshStandardMaterial).isMeshStandardMaterial) (g.mat as THREE.MeshStandardMaterial).emissiveIntensity = v;
      else g.mat.opacity = v;
    };
    const all = (base: number, a: number, f: number) => (d: PropStep) => {
      const v = base + a * d.a + f * d.f;
      for (let j = 0; j < glows.length; j++) {
        // As set() does, without handing it the number.
        const g = glows[j];
        g.value = v;
        if ((g.mat as THREE.MeshStandardMaterial).isMeshStandardMaterial) (g.mat as THREE.MeshStandardMaterial).emissiveIntensity = v;
        else g.mat.opacity = v;
      }
    };
    let minClear = 4;
    let drive: Prop["drive"] = () => {};
    switch (i) {
      case 0: {
        // Stone chapel with a bell tower.
        group.add(mesh(new THREE.BoxGeometry(4, 3.5, 6), stone(), 0, 1.75, 0));
        const r = roof(4, 6, 2, roofMat());
        r.position.y = 3.5;
        group.add(r);
        group.add(mesh(new THREE.BoxGeometry(1.6, 6, 1.6), stone(), 0, 3, 3.6));
        const spire = mesh(new THREE.ConeGeometry(1.3, 2.4, 4), roofMat(), 0, 7.2, 3.6);
        spire.rotation.y = Math.PI / 4;
        group.add(spire);
        const win = em(0.5);
        for (const sd of [-1, 1]) {
          for (const z of [-1.6, 0.4]) {
            const w = mesh(new THREE.PlaneGeometry(0.7, 1.4), win, sd * 2.01, 1.9, z);
            w.rotation.y = (sd * Math.PI) / 2;
            group.add(w);
          }
        }
        const bell = new THREE.Group();
        bell.position.set(0, 5.6, 3.6);
        const cup = mesh(new THREE.CylinderGeometry(0.2, 0.45, 0.6, 10, 1, true), new THREE.MeshStandardMaterial({ color: 0xb08a3a, metalness: 0.8, roughness: 0.35, side: THREE.DoubleSide }), 0, -0.35, 0);
        bell.add(cup);
        group.add(bell);
        const lit = all(0.15, 1.8, 2.2);
        drive = (d) => {
          lit(d);
          bell.rotation.x = 0.5 * d.f;
        };
        break;
      }
      case 1:
      case 4: {
        // The long hall (1) and the chalet (4), in the log-plank texture with lit windows.
        const long = i === 1;
        minClear = long ? 5 : 4;
        const w = long ? 4.5 : 4;
        const d = long ? 11 : 5;
        const map = long ? chalet.map : chalet.map.clone();
        const gmap = long ? chalet.glow : chalet.glow.clone();
        map.repeat.set(long ? 2 : 1, 1);
        gmap.repeat.set(long ? 2 : 1, 1);
        map.needsUpdate = gmap.needsUpdate = true;
        const mat = new THREE.MeshStandardMaterial({ map, emissive: 0xffffff, emissiveMap: gmap, emissiveIntensity: 0.1, roughness: 0.85 });
        glows.push({ mat, k: long ? 0.7 : 0.6, pull: WARM, value: 0 });
        group.add(mesh(new THREE.BoxGeometry(w, 3.2, d), mat, 0, 1.6, 0));
        const r = roof(w, d, long ? 2.4 : 2.8, roofMat());
        r.position.y = 3.2;
        group.add(r);
        drive = all(long ? 0.12 : 0.1, 1.6, long ? 1.8 : 2);
        break;
      }
      case 2: {
        minClear = 3;
        const logMat = wood();
        for (let k = 0; k < 4; k++) {
          const log = mesh(new THREE.CylinderGeometry(0.12, 0.12, 1.6, 6), logMat, 0, 0.2, 0);
          log.rotation.set(Math.PI / 2.6, (k * Math.PI) / 2, 0);
          group.add(log);
        }
        const flameMat = litMat();
        flameMat.transparent = true;
        flameMat.opacity = 0.9;
        glows.push({ mat: flameMat, k: 0.6, pull: ORANGE, value: 0 });
        const flame = mesh(new THREE.ConeGeometry(0.5, 1.4, 8), flameMat, 0, 0.9, 0);
        group.add(flame);
        sp(4, 4, 0, 1.2, 0, 0.6, ORANGE);
        drive = ({ a, f, t }) => {
          const k = 1 + 0.12 * Math.sin(11 * t);
          set(glows[0], 0.6 + 2.2 * a + 2.6 * f);
          set(glows[1], 0.1 + 0.3 * a + 0.3 * f);
          const wdt = (0.7 + 0.7 * a + 0.5 * f) * k;
          flame.scale.set(wdt, 0.7 + 0.9 * a + 0.7 * f, wdt);
        };
        break;
      }
      case 3: {
        group.add(mesh(new THREE.BoxGeometry(4, 3, 4), stone(), 0, 1.5, 0));
        const r = roof(4, 4, 1.8, roofMat());
        r.position.y = 3;
        group.add(r);
        const win = em(0, null);
        const w = mesh(new THREE.PlaneGeometry(1.8, 1), win, 0, 1.8, 2.01);
        group.add(w);
        const wheel = new THREE.Group();
        wheel.position.set(2.3, 1.6, 0);
        const wm = wood();
        const rim = mesh(new THREE.TorusGeometry(1.4, 0.1, 6, 18), wm);
        rim.rotation.y = Math.PI / 2;
        wheel.add(rim);
        for (let k = 0; k < 6; k++) {
          const spoke = mesh(new THREE.BoxGeometry(0.12, 2.8, 0.25), wm);
          spoke.rotation.x = (k * Math.PI) / 6;
          wheel.add(spoke);
        }
        group.add(wheel);
        const lit = all(0.1, 1.4, 1.6);
        drive = (d) => {
          lit(d);
          const { a, f, dt } = d;
          this.wheelAngle = (this.wheelAngle + (5 * a + 3 * f) * dt) % TAU;
          wheel.rotation.x = this.wheelAngle;
        };
        break;
      }
      case 5: {
        minClear = 5;
        const barn = new THREE.MeshStandardMaterial({ color: 0x7a2a20, roughness: 0.9 });
        group.add(mesh(new THREE.BoxGeometry(5, 3.6, 6), barn, 0, 1.8, 0));
        const r = roof(5, 6, 2.2, roofMat());
        r.position.y = 3.6;
        group.add(r);
        group.add(mesh(new THREE.CylinderGeometry(1.2, 1.2, 7, 12), new THREE.MeshStandardMaterial({ color: 0x9aa0a8, roughness: 0.7 }), 3.6, 3.5, -1.5));
        group.add(mesh(new THREE.SphereGeometry(1.2, 12, 6, 0, TAU, 0, Math.PI / 2), roofMat(), 3.6, 7, -1.5));
        sp(2.4, 3, 0, 1.3, 3.1, 0.6);
        drive = all(0.1, 0.4, 0.4);
        break;
      }
      case 6: {
        minClear = 3;
        const wm = wood();
        for (const [x, z] of [[-1, -1], [1, -1], [-1, 1], [1, 1]]) {
          group.add(mesh(new THREE.CylinderGeometry(0.1, 0.14, 6, 6), wm, x, 3, z));
        }
        group.add(mesh(new THREE.BoxGeometry(2.6, 0.3, 2.6), wm, 0, 6, 0));
        group.add(mesh(new THREE.BoxGeometry(2.6, 1, 2.6), wm, 0, 6.6, 0));
        group.add(mesh(new THREE.ConeGeometry(2, 1.2, 4), roofMat(), 0, 7.8, 0));
        sp(3, 3, 0, 8.8, 0, 0, null);
        drive = all(0.08, 0.5, 0.55);
        break;
      }
      case 7: {
        const arch = new THREE.Shape();
        arch.moveTo(-4, 0);
        arch.lineTo(-4, 3.2);
        arch.lineTo(4, 3.2);
        arch.lineTo(4, 0);
        arch.lineTo(2.4, 0);
        arch.absarc(0, 0, 2.4, 0, Math.PI, false);
        arch.lineTo(-4, 0);
        const geo = new THREE.ExtrudeGeometry(arch, { depth: 2.4, bevelEnabled: false, curveSegments: 10 });
        geo.translate(0, 0, -1.2);
        const bridge = new THREE.Mesh(geo, stone());
        bridge.rotation.y = Math.PI / 2;
        group.add(bridge);
        const post = new THREE.MeshStandardMaterial({ color: 0x222428, roughness: 0.5 });
        for (const z of [-3.4, 3.4]) {
          group.add(mesh(new THREE.CylinderGeometry(0.06, 0.06, 1.6, 6), post, 1, 4, z));
          sp(1.4, 1.4, 1, 4.9, z, 0.5);
        }
        drive = all(0.15, 0.45, 0.45);
        break;
      }
      case 8: {
        const frame = new THREE.Mesh(new THREE.CylinderGeometry(2.6, 2.6, 4.5, 3, 1), roofMat());
        frame.rotation.set(Math.PI / 2, 0, 0);
        frame.position.y = 1.3;
        group.add(frame);
        const face = new THREE.Shape([new THREE.Vector2(-1.4, 0), new THREE.Vector2(1.4, 0), new THREE.Vector2(0, 2.6)]);
        const win = em(0, null);
        group.add(mesh(new THREE.ShapeGeometry(face), win, 0, 0, 2.3));
        drive = all(0.12, 1.7, 2);
        break;
      }
      case 9: {
        minClear = 2.5;
        group.add(mesh(new THREE.CylinderGeometry(0.06, 0.08, 6, 6), new THREE.MeshStandardMaterial({ color: 0xc8ccd4, metalness: 0.6, roughness: 0.4 }), 0, 3, 0));
        const geo = new THREE.PlaneGeometry(2.4, 1.4, 12, 4);
        geo.translate(1.2, 0, 0);
        const clothMat = new THREE.MeshStandardMaterial({ color: 0xffffff, emissive: 0xffffff, emissiveIntensity: 0.4, side: THREE.DoubleSide, roughness: 0.8 });
        glows.push({ mat: clothMat, k: 0, pull: null, value: 0.4 });
        const cloth = mesh(geo, clothMat, 0.06, 5.2, 0);
        group.add(cloth);
        this.flag = { geo, rest: Float32Array.from(geo.getAttribute("position").array as Float32Array) };
        drive = ({ a, f, dt }) => {
          set(glows[0], 0.4 + 0.6 * f);
          // The wave's phase runs at a rate the voice sets, so it is accumulated, not t × rate.
          this.flagPhase = (this.flagPhase + dt * (5 + 9 * a)) % TAU;
          const fl = this.flag!;
          const pos = fl.geo.getAttribute("position") as THREE.BufferAttribute;
          const arr = pos.array as Float32Array;
          const depth = 0.12 * (0.5 + a);
          for (let k = 0; k < pos.count; k++) {
            const x = fl.rest[k * 3];
            arr[k * 3 + 2] = Math.sin(3 * x - this.flagPhase) * depth * x;
          }
          pos.needsUpdate = true;
          refreshIndexedNormals(fl.geo);
        };
        break;
      }
      case 10: {
        minClear = 2.5;
        group.add(mesh(new THREE.CylinderGeometry(1.3, 1.1, 0.8, 10), stone(), 0, 0.4, 0));
        const ice = em(0, null);
        ice.color.set(0x9ecbe8);
        ice.roughness = 0.15;
        ice.transparent = true;
        ice.opacity = 0.85;
        group.add(mesh(new THREE.CylinderGeometry(0.3, 0.45, 2.6, 7), ice, 0, 2.1, 0));
        drive = all(0.1, 1.2, 1.6);
        break;
      }
      case 11: {
        minClear = 2.5;
        for (let k = 0; k < 3; k++) {
          const sm = this.makeSnowman(0.7 + 0.15 * k);
          sm.position.set(-1.4 + 1.4 * k, 0, 0.3 * (k % 2));
          sm.rotation.y = 0.4 * (k - 1);
          group.add(sm);
        }
        group.add(mesh(new THREE.BoxGeometry(0.25, 0.35, 0.25), new THREE.MeshStandardMaterial({ color: 0x222222 }), 0.6, 0.2, 1));
        sp(1.6, 1.6, 0.6, 0.3, 1, 0.4);
        drive = all(0.15, 0.4, 0.5);
        break;
      }
      case 12: {
        minClear = 2.5;
        const wm = wood();
        for (const x of [-2.2, 2.2]) group.add(mesh(new THREE.BoxGeometry(0.35, 4, 0.35), wm, x, 2, 0));
        group.add(mesh(new THREE.BoxGeometry(5.2, 0.4, 0.4), wm, 0, 4.1, 0));
        for (let b = 0; b < 5; b++) {
          const ang = Math.PI * (0.15 + 0.7 * (b / 4));
          sp(1, 1, -Math.cos(ang) * 2.2, 4.3 + Math.sin(ang) * 0.8, 0.3, 0.3);
        }
        drive = ({ a, f, t }) => {
          for (let b = 0; b < 5; b++) set(glows[b], (0.1 + 0.4 * a + 0.4 * f) * (0.6 + 0.4 * Math.sin(6 * t + b)));
        };
        break;
      }
      case 13: {
        minClear = 2;
        const ice = em(0, null);
        ice.color.set(0x88c0e8);
        ice.roughness = 0.1;
        ice.flatShading = true;
        for (let k = 0; k < 5; k++) {
          const h = 1.6 + k * 0.5;
          const shard = mesh(new THREE.ConeGeometry(0.35, h, 5), ice, Math.cos(k * 1.3) * 0.9, h / 2, Math.sin(k * 1.3) * 0.9);
          shard.rotation.z = (k - 2) * 0.12;
          group.add(shard);
        }
        drive = all(0.05, 1.2, 2.6);
        break;
      }
      case 14: {
        minClear = 2.5;
        const pine = mesh(new THREE.ConeGeometry(1.4, 4.2, 8), new THREE.MeshStandardMaterial({ color: 0x1f3a2c, roughness: 0.9, flatShading: true }), 0, 2.4, 0);
        group.add(pine);
        group.add(mesh(new THREE.CylinderGeometry(0.15, 0.2, 0.5, 6), wood(), 0, 0.25, 0));
        sp(1.2, 1.2, 0, 4.7, 0, 1, WARM);
        for (let b = 0; b < 8; b++) {
          const h = 0.9 + (b / 8) * 2.8;
          const r = 1.3 * (1 - (h - 0.3) / 4.2) + 0.1;
          sp(0.5, 0.5, Math.cos(b * 2.3) * r, h, Math.sin(b * 2.3) * r);
        }
        drive = ({ a, f, t }) => {
          set(glows[0], 0.2 + 0.5 * a + 0.5 * f);
          for (let b = 0; b < 8; b++) set(glows[b + 1], (0.08 + 0.5 * a) * (0.5 + 0.5 * Math.sin(9 * t + 1.4 * b)) + 0.3 * f);
        };
        break;
      }
      default: {
        minClear = 1.5;
        group.add(mesh(new THREE.CylinderGeometry(0.1, 0.12, 3.2, 6), wood(), 0, 1.6, 0));
        group.add(mesh(new THREE.BoxGeometry(1.8, 0.12, 0.12), wood(), 0, 3, 0));
        const brass = new THREE.MeshStandardMaterial({ color: 0xb08a3a, metalness: 0.8, roughness: 0.35 });
        for (let b = 0; b < 4; b++) {
          const x = -0.75 + 0.5 * b;
          group.add(mesh(new THREE.ConeGeometry(0.16, 0.3, 8), brass, x, 2.75, 0));
          sp(0.7, 0.7, x, 2.7, 0.1, 0.4, WHITE);
        }
        drive = ({ a, f, t }) => {
          for (let b = 0; b < 4; b++) set(glows[b], (0.05 + 0.3 * a) * (0.4 + 0.6 * Math.sin(16 * t + 2.3 * b)) + 0.6 * f);
        };
        break;
      }
    }
    const sd = side(i);
    const x = sd * (ROAD_HALF + minClear + 4 + rand(0, 10));
    group.position.set(x, 0, (-PROP_SPAN * i) / VOICES);
    group.rotation.y = sd < 0 ? 0.35 : -0.35;
    this.scene.add(group);
    return { group, minClear, glows, x, lastAmp: 0, lastFlash: 0, drive };
  }

  private makeSnowman(k: number): THREE.Group {
    const g = new THREE.Group();
    const sm = snowMat();
    g.add(mesh(new THREE.SphereGeometry(0.6 * k, 12, 8), sm, 0, 0.5 * k, 0));
    g.add(mesh(new THREE.SphereGeometry(0.42 * k, 12, 8), sm, 0, 1.25 * k, 0));
    g.add(mesh(new THREE.SphereGeometry(0.28 * k, 12, 8), sm, 0, 1.8 * k, 0));
    const nose = mesh(new THREE.ConeGeometry(0.05 * k, 0.28 * k, 6), new THREE.MeshStandardMaterial({ color: 0xe07020, roughness: 0.7 }), 0, 1.8 * k, 0.38 * k);
    nose.rotation.x = Math.PI / 2;
    g.add(nose);
    const stick = new THREE.MeshStandardMaterial({ color: 0x3a2414, roughness: 0.9 });
    for (const sd of [-1, 1]) {
      const arm = mesh(new THREE.CylinderGeometry(0.025 * k, 0.025 * k, 0.8 * k, 4), stick, sd * 0.65 * k, 1.4 * k, 0);
      arm.rotation.z = sd * 1.0;
      g.add(arm);
    }
    return g;
  }

  private makeSled(sd: number, z: number): Sled {
    const g = new THREE.Group();
    const hull = new THREE.MeshStandardMaterial({ color: sd < 0 ? 0xc02a2a : 0x2a5ac0, roughness: 0.4, metalness: 0.3 });
    g.add(mesh(new THREE.BoxGeometry(1.1, 0.5, 2.4), hull, 0, 0.55, 0));
    const shield = mesh(new THREE.PlaneGeometry(0.9, 0.45), new THREE.MeshStandardMaterial({ color: 0x99aacc, transparent: true, opacity: 0.5, side: THREE.DoubleSide }), 0, 1.0, -0.8);
    shield.rotation.x = -0.6;
    g.add(shield);
    g.add(mesh(new THREE.BoxGeometry(0.5, 0.8, 0.4), new THREE.MeshStandardMaterial({ color: 0x202830 }), 0, 1.2, 0.2));
    g.add(mesh(new THREE.SphereGeometry(0.2, 8, 6), new THREE.MeshStandardMaterial({ color: 0x303030 }), 0, 1.75, 0.2));
    const ski = new THREE.MeshStandardMaterial({ color: 0x222222 });
    for (const x of [-0.45, 0.45]) g.add(mesh(new THREE.BoxGeometry(0.12, 0.06, 2.2), ski, x, 0.05, -0.4));
    const lightSprite = glowSprite(1.4, 1.4, 0xfff4dc, 0.6);
    lightSprite.position.set(0, 0.6, -1.3);
    g.add(lightSprite);
    const beamMat = new THREE.MeshBasicMaterial({ map: glowTexture(), color: 0xfff0d0, transparent: true, opacity: 0.2, depthWrite: false, blending: THREE.AdditiveBlending });
    const beam = mesh(new THREE.PlaneGeometry(3, 9), beamMat, 0, 0.04, -6);
    beam.rotation.x = -Math.PI / 2;
    g.add(beam);
    g.position.z = z;
    this.scene.add(g);
    return { group: g, side: sd, seed: rand(0, TAU), light: lightSprite.material, beam: beamMat };
  }

  private makeLift(sd: number, z: number): Lift {
    const g = new THREE.Group();
    const base = sd * 14.6;
    const hut = new THREE.MeshStandardMaterial({ color: 0x6a4a30, roughness: 0.9 });
    g.add(mesh(new THREE.BoxGeometry(3, 2.4, 3), hut, base, 1.2, 0));
    const r = roof(3, 3, 1.2, roofMat());
    r.position.set(base, 2.4, 0);
    g.add(r);
    const warm = glowSprite(3.5, 2.5, 0xffc878, 0.7);
    warm.position.set(base - sd * 1.6, 1.2, 0);
    g.add(warm);
    const tops = [new THREE.Vector3(base, 3.2, 0)];
    const steel = new THREE.MeshStandardMaterial({ color: 0x5a5e66, metalness: 0.6, roughness: 0.5 });
    for (const t of [1 / 3, 2 / 3, 1]) {
      const h = 3.2 + 30 * t * t;
      const x = base + sd * 52 * t;
      const zz = -16 * t;
      g.add(mesh(new THREE.CylinderGeometry(0.2, 0.3, h, 6), steel, x, h / 2, zz));
      g.add(mesh(new THREE.BoxGeometry(1.6, 0.2, 0.3), steel, x, h, zz));
      tops.push(new THREE.Vector3(x, h, zz));
    }
    const cable = new THREE.Line(new THREE.BufferGeometry().setFromPoints(tops), new THREE.LineBasicMaterial({ color: 0x20242a }));
    g.add(cable);
    const cabins: THREE.Group[] = [];
    const windows: THREE.SpriteMaterial[] = [];
    const cabinMat = new THREE.MeshStandardMaterial({ color: 0xc83a2a, roughness: 0.5 });
    for (let c = 0; c < CABINS; c++) {
      const cab = new THREE.Group();
      cab.add(mesh(new THREE.BoxGeometry(1.2, 1, 1), cabinMat, 0, -0.5, 0));
      const win = glowSprite(1.3, 0.7, 0xffd69a, 0.5);
      win.position.set(0, -0.45, 0);
      cab.add(win);
      windows.push(win.material);
      cabins.push(cab);
      g.add(cab);
    }
    g.position.z = z;
    this.scene.add(g);
    return { group: g, side: sd, seed: rand(0, 1), tops, cabins, windows };
  }

  private buildGondola(): void {
    const g = new THREE.Group();
    const steel = new THREE.MeshStandardMaterial({ color: 0x4a4e58, metalness: 0.6, roughness: 0.5 });
    for (const x of [-46, 46]) {
      for (const dz of [-1.2, 1.2]) g.add(mesh(new THREE.BoxGeometry(0.5, 30, 0.5), steel, x, 15, dz));
      for (const y of [10, 20, 29.4]) g.add(mesh(new THREE.BoxGeometry(0.3, 0.3, 2.8), steel, x, y, 0));
    }
    const pts: THREE.Vector3[] = [];
    for (let k = 0; k <= 24; k++) {
      const x = -46 + (92 * k) / 24;
      pts.push(new THREE.Vector3(x, 26.4 + 3 * (x / 46) ** 2, 0));
    }
    g.add(new THREE.Line(new THREE.BufferGeometry().setFromPoints(pts), new THREE.LineBasicMaterial({ color: 0x1a1c22 })));
    const cabin = new THREE.Group();
    cabin.add(mesh(new THREE.BoxGeometry(2.4, 1.8, 1.8), new THREE.MeshStandardMaterial({ color: 0xd8c040, roughness: 0.5 }), 0, -1, 0));
    cabin.add(mesh(new THREE.CylinderGeometry(0.05, 0.05, 1, 4), steel, 0, 0.3, 0));
    const win = glowSprite(2.6, 1, 0xffe0a8, 0.35);
    win.position.set(0, -0.8, 0.95);
    cabin.add(win);
    this.gondolaWindow = win.material;
    cabin.visible = false;
    g.add(cabin);
    this.gondolaCabin = cabin;
    g.position.z = this.gondolaZ;
    this.gondola = g;
    this.scene.add(g);
  }

  private buildPlow(): void {
    const g = new THREE.Group();
    const paint = new THREE.MeshStandardMaterial({ color: 0xe8a020, roughness: 0.5, metalness: 0.3 });
    g.add(mesh(new THREE.BoxGeometry(2.6, 1.6, 5.5), paint, 0, 1.3, 0));
    g.add(mesh(new THREE.BoxGeometry(2.4, 1.4, 1.8), paint, 0, 2.8, -1.4));
    const blade = mesh(new THREE.BoxGeometry(3.6, 1.1, 0.2), new THREE.MeshStandardMaterial({ color: 0x606670, metalness: 0.7, roughness: 0.4 }), 0, 0.6, -3.3);
    blade.rotation.y = 0.35;
    blade.rotation.x = -0.25;
    g.add(blade);
    this.strobeMat = new THREE.MeshStandardMaterial({ color: 0xff8a20, emissive: 0xff8a20, emissiveIntensity: 0.2 });
    g.add(mesh(new THREE.BoxGeometry(1.8, 0.2, 0.3), this.strobeMat, 0, 3.6, -1.4));
    for (const x of [-0.9, 0.9]) {
      const h = glowSprite(1.6, 1.6, 0xfff4dc, 0.9);
      h.position.set(x, 1.3, -2.8);
      g.add(h);
    }
    g.rotation.y = Math.PI;
    g.visible = false;
    g.position.z = PLOW_START;
    this.plow = g;
    this.scene.add(g);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. Speed, distance and the road's bend.
    this.speed = 9 + 22 * intensity;
    const move = this.speed * dt;
    this.dist += move;
    const dist = this.dist;
    this.roadBend.wind(dist);

    // 2. The atmosphere; tension and the surge add to the bloom.
    const rd = this.rig.update(input, this.pulse, this.vFlash, this.bloom, this.bloomThresholdBase, this.rig.step(move));
    this.reading = rd;
    this.tension = Math.min(1, Math.max(0, frame.buildArc));

    // 3. Source layer, exactly zero without sources.
    surgeSourceLayer(this, this.reactor, input);
    if (this.bloom) this.bloom.strength += 0.2 * this.tension + 0.3 * this.surge;

    // 14. Set pieces: a drop, or 75 s without one.
    this.dropOverdue += dt;
    this.avaRumble *= Math.exp(-dt / RUMBLE_SEC);
    if ((rd.section.change && rd.section.kind === "drop") || this.dropOverdue > DROP_OVERDUE_SEC) {
      this.dropOverdue = 0;
      if (this.dropFlip % 2 === 0) this.startAvalanche();
      else if (!this.plowActive) this.startPlow();
      this.dropFlip++;
    }

    // 4. Camera.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    const hill = 1.4 * Math.sin(0.011 * dist);
    const cam = this.camera;
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    cam.position.x = 0.35 * Math.sin(0.01 * dist);
    cam.position.y = 2.1 + 0.3 * hill - 0.1 * low + 0.18 * this.avaRumble * Math.sin(31 * t);
    cam.position.z = 6;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.8 * this.roadBend.at(-42);
    look.y = 1.9 + 0.12 * hill;
    look.z = -42;
    aimCamera(cam, look);
    this.roll.angle = -0.04 * this.roadBend.turn;
    rollCamera(cam, this.roll);

    // 5. Road textures scroll together; the strip follows the bend.
    const off = (dist / 72.5) % 1;
    for (let i = 0; i < this.roadTex.length; i++) {
      const tx = this.roadTex[i];
      tx.offset.y = off;
    }
    this.roadMat.metalness = 0.22 + 0.18 * (frame.cal?.bass ?? 0);
    writeRoadStrip(this.road.geometry, this.roadZ, ROAD_HALF, this.roadBend);

    // 6. Headlight pool.
    this.headlight = 0.13 + 0.08 * this.pulse + 0.12 * low + 0.12 * this.kick;
    (this.pool.material as THREE.MeshBasicMaterial).opacity = this.headlight;
    this.pool.position.x = this.roadBend.at(-9);

    // 7. Kick wave: the pole bands glow together as it passes.
    this.wave.update(dt, low > 0.85 || this.kick > 0.5);
    this.kickWaveZ = this.wave.z;
    const w = this.wave.weight(0);
    this.bandGlow = (0.5 + 2.2 * w + 0.5 * this.pulse) * (0.25 + 0.75 * rd.darkness);
    this.bandMat.emissiveIntensity = this.bandGlow;

    this.scroll(move, input);
    this.writeInstances(t, rd.wind);
    this.driveProps(input, rd);
    this.driveAurora(t, frame, rd);
    this.driveSnow(t, dt, move, rd);
    this.shootStars(input, rd);
    this.streaks.update(dt);
    this.driveTraffic(t, dt, move, intensity, rd);
    this.driveSetPieces(dt, move, intensity, rd);
  }

  private startAvalanche(): void {
    const x = (Math.random() < 0.5 ? -1 : 1) * rand(46, 70);
    this.avalanche.burst(0, x, 36, rand(-210, -150), { color: SNOW_COLOUR, glow: [1.1, 1.15, 1.25], lateral: 12, up: 2, upJitter: 3 });
    this.avaRumble = 1;
    this.avalanches++;
  }

  private startPlow(): void {
    this.plowActive = true;
    this.plowZ = PLOW_START;
    this.plow.visible = true;
    this.plows++;
  }

  private scroll(move: number, input: ModeInput): void {
    // The bend's offset written out per item, as in writeInstances.
    const bend = this.roadBend;
    scrollRow(this.dashZ, move, 10, TRACK);
    for (let i = 0; i < N_BANK; i++) {
      this.bankZ[i] += move;
      if (this.bankZ[i] > 12) {
        this.bankZ[i] -= TRACK;
        this.bankS[i] = rand(0.8, 1.5);
      }
    }
    for (let i = 0; i < N_PINE; i++) {
      const pn = this.pines[i];
      pn.z += move;
      if (pn.z > 12) {
        pn.z -= TRACK;
        pn.x = side(i) * rand(9.1, 35.1);
      }
    }
    for (let i = 0; i < N_POLE; i++) {
      this.poleZ[i] += move;
      if (this.poleZ[i] > 10) this.poleZ[i] -= TRACK;
    }
    for (let j = 0; j < this.mountains.length; j++) {
      const m = this.mountains[j];
      m.position.z += 0.5 * move;
      if (m.position.z > 60) m.position.z -= 640;
    }
    for (let k = 0; k < this.snowmen.length; k++) {
      const g = this.snowmen[k];
      g.position.z += move;
      if (g.position.z > 14) {
        g.position.z -= TRACK;
        g.userData.x = (Math.random() < 0.5 ? -1 : 1) * rand(8.6, 13.6);
        g.rotation.y = rand(0, TAU);
      }
      const z = g.position.z;
      g.position.x = (g.userData.x as number) + bend.turn * z * z * bend.curve;
    }
    const voices = input.frame.voices;
    for (let i = 0; i < VOICES; i++) {
      const pr = this.props[i];
      const g = pr.group;
      g.position.z += move;
      if (g.position.z > 20) {
        g.position.z -= PROP_SPAN;
        const s = spreadPan(voices[i] ? voices[i].pan : 0, i);
        const sd = s < 0 ? -1 : 1;
        pr.x = sd * (ROAD_HALF + pr.minClear + 2.5 + 12 * Math.abs(s) + rand(0, 4));
        g.rotation.y = sd < 0 ? 0.35 : -0.35;
      }
      const z = g.position.z;
      g.position.x = pr.x + bend.turn * z * z * bend.curve;
    }
    for (let n = 0; n < this.lifts.length; n++) {
      const l = this.lifts[n];
      l.group.position.z += move;
      if (l.group.position.z > 50) l.group.position.z -= 660;
      const z = l.group.position.z;
      l.group.position.x = bend.turn * z * z * bend.curve;
    }
    this.gondola.position.z += move;
    if (this.gondola.position.z > 40) this.gondola.position.z -= 630;
    this.gondolaZ = this.gondola.position.z;
    this.gondola.position.x = this.roadBend.at(this.gondolaZ);
  }

  private writeInstances(t: number, wind: number): void {
    const { m4, q, e, p, s } = this;
    // The bend's offset (RoadBend.at) and its dashes (RoadBend.lay) written out here: a
    // number handed to or returned from a call this step does not inline is boxed on the
    // heap, and these run per instance.
    const bend = this.roadBend;
    s.set(1, 1, 1);
    for (let i = 0; i < N_DASH; i++) {
      const z = this.dashZ[i];
      p.set(0 + bend.turn * z * z * bend.curve, 0.013, z);
      q.setFromEuler(e.set(0, -Math.atan(2 * bend.turn * z * bend.curve), 0));
      this.dashMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    q.identity();
    for (let i = 0; i < N_BANK; i++) {
      const z = this.bankZ[i];
      const k = this.bankS[i];
      p.set(side(i) * 7.9 + bend.turn * z * z * bend.curve, 0, z);
      this.bankMesh.setMatrixAt(i, m4.compose(p, q, s.set(2 * k, 0.55 * k, 3.6 * k)));
    }
    for (let i = 0; i < N_POLE; i++) {
      const z = this.poleZ[i];
      p.set(side(i) * 6.3 + bend.turn * z * z * bend.curve, 0, z);
      m4.compose(p, q.identity(), s.set(1, 1, 1));
      this.poleMesh.setMatrixAt(i, m4);
      this.bandMesh.setMatrixAt(i, m4);
    }
    // 6. Pines lean in the wind; the snow top follows with 1.3 times the lean.
    const tmp = this.tmp;
    for (let i = 0; i < N_PINE; i++) {
      const pn = this.pines[i];
      const lean = 0.015 * (1 + wind) * Math.sin(t * (0.9 + 0.13 * pn.seed) + pn.seed);
      const k = pn.scale;
      const x = pn.x + bend.turn * pn.z * pn.z * bend.curve;
      p.set(x, 0, pn.z);
      q.setFromEuler(e.set(0, pn.yaw, lean, "ZYX"));
      this.pineMesh.setMatrixAt(i, m4.compose(p, q, s.set(k, k, k)));
      const lt = 1.3 * lean;
      const hTop = (PINE_H - 0.85) * k;
      tmp.set(-Math.sin(lt) * hTop, Math.cos(lt) * hTop, 0);
      p.set(x + tmp.x, tmp.y, pn.z);
      q.setFromEuler(e.set(0, pn.yaw, lt, "ZYX"));
      this.topMesh.setMatrixAt(i, m4.compose(p, q, s.set(k, k, k)));
    }
    e.order = "XYZ";
    this.dashMesh.instanceMatrix.needsUpdate = true;
    this.bankMesh.instanceMatrix.needsUpdate = true;
    this.pineMesh.instanceMatrix.needsUpdate = true;
    this.topMesh.instanceMatrix.needsUpdate = true;
    this.poleMesh.instanceMatrix.needsUpdate = true;
    this.bandMesh.instanceMatrix.needsUpdate = true;
  }

  private driveProps(input: ModeInput, rd: RigReading): void {
    const t = input.timeSec;
    const dt = input.dt;
    const voices = input.frame.voices;
    const g = 0.35 + 0.65 * rd.darkness;
    this.propGain = g;
    const render: RenderParams = input.render;
    for (let i = 0; i < VOICES; i++) {
      const pr = this.props[i];
      palColorOf(render, i, 16, this.col);
      for (let j = 0; j < pr.glows.length; j++) {
        const gl = pr.glows[j];
        const c = (gl.mat as THREE.MeshStandardMaterial).isMeshStandardMaterial ? (gl.mat as THREE.MeshStandardMaterial).emissive : gl.mat.color;
        c.copy(this.col);
        if (gl.pull) c.lerp(gl.pull, gl.k);
      }
      if (i === 9) (pr.glows[0].mat as THREE.MeshStandardMaterial).color.copy(this.col);
      const a = (voices[i] ? voices[i].amp : 0) * g;
      const f = this.vFlash[i] * g;
      pr.lastAmp = a;
      pr.lastFlash = f;
      const st = this.propStep;
      st.a = a;
      st.f = f;
      st.t = t;
      st.dt = dt;
      pr.drive(st);
    }
  }

  private driveAurora(t: number, frame: ModeInput["frame"], rd: RigReading): void {
    const cal = frame.cal;
    for (let i = 0; i < N_AURORA; i++) {
      const m = this.auroras[i];
      const seed = this.auroraSeed[i];
      // A plain test: a number read through `?.` and `??` is boxed on the heap.
      const band = cal ? (i === 0 ? cal.bass : i === 1 ? cal.energy : cal.brightness) : 0;
      m.position.x = (i - 1) * 60 + 22 * Math.sin(0.07 * t + seed);
      m.rotation.z = (i - 1) * 0.14 + 0.06 * Math.sin(0.05 * t + 2 * seed);
      const mat = m.material as THREE.MeshBasicMaterial;
      const hsl = this.seen;
      hsl.h = 0.36 - 0.09 * i + 0.08 * this.tension;
      hsl.s = 0.85;
      hsl.l = 0.55 + 0.1 * band;
      setSeenHsl(mat.color, hsl);
      mat.opacity = (0.025 + 0.11 * band + 0.05 * this.tension + 0.06 * this.bassGlow + 0.12 * this.surge) * rd.darkness;
    }
  }

  private driveSnow(t: number, dt: number, move: number, rd: RigReading): void {
    const f = rd.rain;
    const wind = rd.wind;
    const attr = this.flakes.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = attr.array as Float32Array;
    const drift = 0.7 * wind + 1.5 * this.kick;
    const fall = (1.2 + 0.6 * wind + 1.6 * f) * dt;
    const dz = 0.55 * move;
    for (let i = 0; i < N_FLAKE; i++) {
      const k = i * 3;
      a[k] += (0.4 * Math.sin(1.1 * t + i) + drift) * dt;
      a[k + 1] -= fall;
      a[k + 2] += dz;
      if (a[k + 1] < 0 || a[k + 2] > 10) {
        const rng = this.snowRng;
        a[k] = rng.range(-30, 30);
        a[k + 1] = rng.range(14, 22);
        a[k + 2] = rng.range(-80, 10);
      }
    }
    attr.needsUpdate = true;
    this.flakeOpacity = Math.min(0.95, 0.15 + 0.7 * f + 0.25 * this.air);
    (this.flakes.material as THREE.PointsMaterial).opacity = this.flakeOpacity;
  }

  private shootStars(input: ModeInput, rd: RigReading): void {
    if (rd.darkness <= 0.6 || rd.rain >= 0.4) return;
    const voices = input.frame.voices;
    for (let i = 11; i < VOICES; i++) {
      const v = voices[i];
      if (!v || !v.onset || v.amp <= 0.34 || Math.random() >= 0.25) continue;
      const ok = this.streaks.fire(120 * spreadPan(v.pan, i), rand(60, 100), -200, rand(35, 65), -rand(16, 24), 0);
      if (ok) this.shootingStars++;
    }
  }

  private driveTraffic(t: number, dt: number, move: number, intensity: number, rd: RigReading): void {
    const dark = 0.2 + 0.8 * rd.darkness;
    const bend = this.roadBend;
    for (let j = 0; j < this.sleds.length; j++) {
      const sl = this.sleds[j];
      const g = sl.group;
      g.position.z += (4 + 9 * intensity) * dt + 0.35 * move;
      if (g.position.z > 16) g.position.z -= TRACK;
      const z = g.position.z;
      g.position.x = sl.side * 17.6 + 6 * Math.sin(0.7 * t + sl.seed) + bend.turn * z * z * bend.curve;
      g.rotation.set(0, Math.PI + 0.4 * Math.cos(0.7 * t + sl.seed), 0.05 * Math.sin(2.2 * t + sl.seed));
      sl.light.opacity = (0.6 + 0.3 * this.pulse) * dark;
      sl.beam.opacity = 0.25 * sl.light.opacity;
    }
    // 12. Chairlift cabins shuttle along the three spans, forward then back.
    this.chairPhase = (this.chairPhase + dt * (0.022 + 0.02 * intensity)) % 1;
    for (let n = 0; n < this.lifts.length; n++) {
      const l = this.lifts[n];
      for (let c = 0; c < CABINS; c++) {
        const ph = (this.chairPhase + c / 3 + l.seed) % 1;
        const u = ph < 0.5 ? 2 * ph : 2 - 2 * ph;
        const sPos = Math.min(u * 3, 2.999999);
        const j = Math.floor(sPos);
        const f = sPos - j;
        const a = l.tops[j];
        const b = l.tops[j + 1];
        l.cabins[c].position.set(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f - 0.75 - 0.3 * Math.sin(Math.PI * f), a.z + (b.z - a.z) * f);
        l.windows[c].opacity = 0.5 * dark;
      }
    }
  }

  private driveSetPieces(dt: number, move: number, intensity: number, rd: RigReading): void {
    // 13. The gondola cabin crosses on a section change.
    if (rd.section.change && this.cabinT < 0) {
      this.cabinT = 0;
      this.gondolaCabin.visible = true;
    }
    if (this.cabinT >= 0) {
      this.cabinT += dt / GONDOLA_SEC;
      if (this.cabinT >= 1) {
        this.cabinT = -1;
        this.gondolaCabin.visible = false;
      } else {
        const k = this.cabinT;
        this.gondolaX = -44 + 88 * k;
        this.gondolaCabin.position.set(this.gondolaX, 28.2 - 2.6 * Math.sin(Math.PI * k), 0);
      }
    }
    this.gondolaWindow.opacity = (0.35 + 0.25 * this.pulse) * (0.2 + 0.8 * rd.darkness);

    this.avalanche.update(dt, 0.5 * move);

    // The strobe's rate follows intensity, so its phase is accumulated.
    this.strobePhase = (this.strobePhase + Math.PI * dt * (8 + 8 * intensity)) % TAU;
    if (this.plowActive) {
      this.plowZ += (this.speed + 26) * dt;
      if (this.plowZ > 18) {
        this.plowActive = false;
        this.plow.visible = false;
        this.plowZ = PLOW_START;
      }
    }
    this.strobeOn = this.plowActive && Math.sin(this.strobePhase) > 0;
    this.strobeGlow = this.strobeOn ? 2.6 + 2 * this.pulse : 0.2;
    this.strobeMat.emissiveIntensity = this.strobeGlow;
    this.plow.position.set(-3.2 + this.roadBend.at(this.plowZ), 0, this.plowZ);
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (pt: THREE.Points) => Math.min(pt.geometry.drawRange.count, pt.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      turn: this.roadBend.turn,
      speed: this.speed,
      dayPhase: rd?.dayPhase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      snowfall: rd?.rain ?? null,
      wind: rd?.wind ?? null,
      fogDensity: (this.scene.fog as THREE.FogExp2 | null)?.density ?? null,
      dropOverdue: this.dropOverdue,
      dropFlip: this.dropFlip,
      avalanches: this.avalanches,
      plows: this.plows,
      avaRumble: this.avaRumble,
      avalancheLive: this.avalanche ? !this.avalanche.idle(0) : false,
      plowZ: this.plowZ,
      plowActive: this.plowActive,
      plowVisible: this.plow?.visible ?? false,
      strobePhase: this.strobePhase,
      strobeOn: this.strobeOn,
      strobeGlow: this.strobeGlow,
      flagPhase: this.flagPhase,
      chairPhase: this.chairPhase,
      gondolaZ: this.gondolaZ,
      cabinT: this.cabinT,
      gondolaX: this.gondolaX,
      kickWaveZ: this.kickWaveZ,
      bandGlow: this.bandGlow,
      surge: this.surge,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      tension: this.tension,
      headlight: this.headlight,
      propGain: this.propGain,
      propAmp: this.props.map((p) => p.lastAmp),
      propFlash: this.props.map((p) => p.lastFlash),
      propGlow: this.props.map((p) => p.glows[0]?.value ?? 0),
      auroraOpacity: this.auroras.map((m) => (m.material as THREE.MeshBasicMaterial).opacity),
      flakeOpacity: this.flakeOpacity,
      shootingStars: this.shootingStars,
      streaksAlive: this.streaks ? this.streaks.streaks.filter((s) => s.alive).length : 0,
      roadOffset: this.roadTex[0]?.offset.y ?? null,
      cabins: this.lifts.map((l) => l.cabins.map((c) => [c.position.x, c.position.y, c.position.z])),
      counts: {
        dashes: this.dashMesh?.count,
        banks: this.bankMesh?.count,
        pines: this.pineMesh?.count,
        tops: this.topMesh?.count,
        poles: this.poleMesh?.count,
        bands: this.bandMesh?.count,
        flakes: this.flakes ? drawn(this.flakes) : 0,
        avalanche: this.avalanche?.perEmitter ?? 0,
        roadVertices: this.road ? this.road.geometry.getAttribute("position").count : 0,
        mountains: this.mountains.length,
        props: this.props.length,
        auroras: this.auroras.length,
      },
    };
  }
}
