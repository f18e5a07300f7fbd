// Golden Fields: a walk down a dirt lane through wheat in the late afternoon,
// corn further out, hay bales, grazing cows, a tractor and a farmstead on the
// horizon. Wind waves roll through the wheat and every strong low hit sends a
// gust away through it. Voices 0 … 9 light ten farm buildings beside the lane,
// brighter as night falls; voices 10 … 15 drive three balloons, an airship and
// two kites ahead, which drift to their voice's place in the stereo field.
// Drops bring in turn a murmuration of starlings or two bursts of golden chaff;
// each section change sends a crop duster across the sky. The journey rig runs
// day and night, rain and storms. Everything is built once and recycled.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { palColor, spreadPan, ThreeWorldMode, type ProbeState } from "./base";
import { BurstPool, JourneyRig, type RigReading } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { bumpTexture, glowTexture } from "./textures";
import { Pose } from "./kits/pose";
import { travel } from "./kits/travel";
import { aimCamera, rollCamera } from "./aim";

export const DEPTH = 360;
export const N_WHEAT = 600;
export const N_CORN = 160;
export const MILL_SPAN = 180;
export const N_FLY = 180;
export const N_STARLING = 240;
export const N_GROUND = 10;
const N_SKY = 6;
const N_BALES = 7;
const N_COWS = 4;
const WRAP_Z = 16;
const DUSTER_SEC = 9;
const DUSTER_Z = -110;
const PARK_Y = -30;
/** How fast a sky thing follows its voice's place in the stereo field, seconds. */
export const SKY_EASE_SEC = 1.5;
/** Clearance of each building from the lane, by voice. */
const CLEAR = [3, 5, 4, 3, 4, 3.4, 2.2, 3.6, 1.4, 1.6];
const SKY_BASE: readonly [number, number][] = [
  [30, -150],
  [34, -168],
  [27, -136],
  [38, -180],
  [24, -120],
  [21, -108],
];

const WARM = new THREE.Color(0xffc468);
const EMBER = new THREE.Color(0xff8a30);
const LANTERN = new THREE.Color(0xff9a40);
const PUMPKIN = new THREE.Color(0xff9a30);

/** What a driven thing's drive reads in one step: level, flash, colour, time, step and night factor. */
interface FieldStep {
  a: number;
  fl: number;
  c: THREE.Color;
  t: number;
  dt: number;
  lg: number;
}

/** One driven thing: builds nothing per frame, reads amp, flash, colour, time, step and night factor. */
interface Driven {
  group: THREE.Group;
  /** Reads the world's one step record: a call through a field is never inlined, so numbers handed to it would be boxed. */
  drive: (d: FieldStep) => void;
  amp: number;
  flash: number;
  /** The thing's main glow as last driven (tests). */
  glow: number;
}

interface SkyThing extends Driven {
  home: number;
  height: number;
  depth: number;
}

interface Cow {
  group: THREE.Group;
  head: THREE.Object3D;
  seed: number;
}

function part(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
  const m = new THREE.Mesh(geo, mat);
  m.position.set(x, y, z);
  m.castShadow = true;
  parent.add(m);
  return m;
}

function sprite(parent: THREE.Object3D, size: number, color: THREE.ColorRepresentation, opacity: number, x = 0, y = 0, z = 0): THREE.Sprite {
  const s = glowSprite(size, size, color, opacity);
  s.position.set(x, y, z);
  parent.add(s);
  return s;
}

/** A colour `k` of the way from `c` toward `to`, emitted at `i`. */
function lit(m: THREE.MeshStandardMaterial, c: THREE.Color, to: THREE.Color, k: number, i: number): void {
  m.emissive.copy(c).lerp(to, k);
  m.emissiveIntensity = i;
}

export class FieldsWorld extends ThreeWorldMode {
  dist = 0;
  speed = 6;
  move = 0;
  murmur = 0;
  dropFlip = 0;
  /** Seconds into the crop duster's pass; −1 idle. */
  dusterT = -1;
  dusterDir = 1;
  dusterPasses = 0;
  chaffBursts = 0;
  horizonFlash = 0;
  kickHit = 0;
  bassGlow = 0;
  airShimmer = 0;
  tension = 0;
  wind = 0;
  lg = 0.62;
  tractorZ = -240;
  /** Accumulated turn of the windmill's sails and the wind pump's fan, radians. */
  sailAngle = 0;
  fanAngle = 0;
  lanternAngle = 0;
  lanternVel = 0;
  bucketY = 1.3;
  gusts = 0;
  readonly kickWave = new KickWave(240, 150, 14);
  readonly reactor = new SourceReactor();
  rig!: JourneyRig;
  wheat!: THREE.InstancedMesh;
  corn!: THREE.InstancedMesh;
  fireflies!: THREE.Points;
  starlings!: THREE.Points;
  chaff!: BurstPool;
  private reading: RigReading | null = null;
  private readonly wheatX = new Float32Array(N_WHEAT);
  private readonly wheatZ = new Float32Array(N_WHEAT);
  private readonly wheatS = new Float32Array(N_WHEAT);
  private readonly wheatP = new Float32Array(N_WHEAT);
  private readonly cornX = new Float32Array(N_CORN);
  private readonly cornZ = new Float32Array(N_CORN);
  private readonly cornS = new Float32Array(N_CORN);
  private readonly cornP = new Float32Array(N_CORN);
  private readonly flySeed = new Float32Array(N_FLY);
  private readonly birdSeed = new Float32Array(N_STARLING);
  private flockParked = true;
  private buildings: Driven[] = [];
  private sky: SkyThing[] = [];
  private bales: THREE.Mesh[] = [];
  private cows: Cow[] = [];
  private tractor!: THREE.Group;
  private headlamp!: THREE.Sprite;
  private duster!: THREE.Group;
  private mist: THREE.Sprite[] = [];
  private readonly col = new THREE.Color();
  /** The camera's aim and roll, set afresh every step (lookAt's and rotateZ's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  /** The one step record every drive reads (numbers stored from the start, so the fields hold numbers unboxed). */
  private readonly fieldStep: FieldStep = { a: 0.5, fl: 0.5, c: this.col, t: 0.5, dt: 0.5, lg: 0.5 };
  private readonly pose = new Pose();

  constructor() {
    super();
    this.bloomThresholdBase = 0.85;
    this.bloomStrengthBase = 0.45;
    this.envIntensity = 0.4;
  }

  override build(): void {
    const scene = this.scene;
    this.rig = new JourneyRig(scene, {
      night: 0x141228,
      startPhase: 0.7,
      dayLengthSec: 240,
      sunrise: 0xc8744c,
      day: 0x8fc0e8,
      evening: 0x6a4458,
      sunset: 0xcf6a48,
      ambientNight: 0x4a4868,
      ambientNightI: 0.9,
      ambientDay: 0xc8a080,
      ambientDayI: 1.5,
      dirNight: 0x8899cc,
      dirNightI: 0.4,
      dirDay: 0xffb070,
      dirDayI: 1.2,
      dirPos: [-50, 16, -100],
      shadows: true,
      fogNight: 0.008,
      fogDay: 0.006,
      fogRain: 0.004,
      weather: {},
      rain: {},
      lightning: { bolts: { cloudY: 60 } },
      celestial: {},
    });

    const bump = ownCopy(bumpTexture());
    bump.wrapS = bump.wrapT = THREE.RepeatWrapping;
    bump.repeat.set(28, 40);
    const ground = new THREE.Mesh(
      new THREE.PlaneGeometry(340, 460),
      new THREE.MeshStandardMaterial({ color: 0x8a6a34, roughness: 0.95, bumpMap: bump, bumpScale: 0.4 }),
    );
    ground.rotation.x = -Math.PI / 2;
    ground.position.z = -180;
    ground.receiveShadow = true;
    scene.add(ground);
    const lane = new THREE.Mesh(new THREE.PlaneGeometry(6, 460), new THREE.MeshStandardMaterial({ color: 0x6a543a, roughness: 1 }));
    lane.rotation.x = -Math.PI / 2;
    lane.position.set(0, 0.02, -180);
    lane.receiveShadow = true;
    scene.add(lane);

    // Wheat and corn: instanced cones, sides alternating, spread evenly in depth.
    this.wheat = new THREE.InstancedMesh(new THREE.ConeGeometry(0.32, 1.7, 6), new THREE.MeshStandardMaterial({ color: 0xc8a050, roughness: 0.85 }), N_WHEAT);
    for (let i = 0; i < N_WHEAT; i++) {
      this.wheatX[i] = (i % 2 === 0 ? -1 : 1) * rand(4.5, 46.5);
      this.wheatZ[i] = 12 - (i / N_WHEAT) * DEPTH;
      this.wheatS[i] = rand(0.8, 1.5);
      this.wheatP[i] = rand(0, Math.PI * 2);
    }
    this.corn = new THREE.InstancedMesh(new THREE.ConeGeometry(0.26, 2.8, 6), new THREE.MeshStandardMaterial({ color: 0x4a7a2c, roughness: 0.85 }), N_CORN);
    for (let i = 0; i < N_CORN; i++) {
      this.cornX[i] = (i % 2 === 0 ? -1 : 1) * rand(30, 56);
      this.cornZ[i] = 12 - (i / N_CORN) * DEPTH;
      this.cornS[i] = rand(0.8, 1.3);
      this.cornP[i] = rand(0, Math.PI * 2);
    }
    for (const m of [this.wheat, this.corn]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
      scene.add(m);
    }
    this.writeCrops(0, 0, 0.35);

    for (let k = 0; k < N_GROUND; k++) {
      const b = this.makeBuilding(k);
      const side = k % 2 === 0 ? -1 : 1;
      b.group.position.set(side * (5 + CLEAR[k] + rand(0, 20)), 0, 12 - (k / N_GROUND) * MILL_SPAN);
      b.group.rotation.y = -side * 0.4;
      scene.add(b.group);
      this.buildings.push(b);
    }
    for (let b = 0; b < N_SKY; b++) {
      const thing = this.makeSkyThing(b);
      thing.home = spreadPan(0, 10 + b) * 90;
      thing.group.position.set(thing.home, thing.height, thing.depth);
      scene.add(thing.group);
      this.sky.push(thing);
    }
    this.buildFarmstead();
    this.buildLife();
    this.buildDuster();

    this.chaff = new BurstPool(scene, glowTexture(), 2, 60, { size: 0.7, life: 2.4, gravity: 3.5, floorY: 0.2 });

    const fp = new Float32Array(N_FLY * 3);
    for (let i = 0; i < N_FLY; i++) {
      fp.set([rand(-35, 35), rand(0.5, 5.5), 14 - rand(0, DEPTH)], i * 3);
      this.flySeed[i] = rand(0, Math.PI * 2);
    }
    const fg = new THREE.BufferGeometry();
    fg.setAttribute("position", new THREE.BufferAttribute(fp, 3));
    this.fireflies = new THREE.Points(
      fg,
      new THREE.PointsMaterial({ color: 0xf0d890, size: 0.35, map: glowTexture(), transparent: true, opacity: 0.2, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.fireflies.frustumCulled = false;
    scene.add(this.fireflies);

    const bp = new Float32Array(N_STARLING * 3);
    for (let i = 0; i < N_STARLING; i++) {
      bp.set([0, PARK_Y, -90], i * 3);
      this.birdSeed[i] = rand(0, Math.PI * 2);
    }
    const bg = new THREE.BufferGeometry();
    bg.setAttribute("position", new THREE.BufferAttribute(bp, 3));
    this.starlings = new THREE.Points(bg, new THREE.PointsMaterial({ color: 0x241e20, size: 0.5, transparent: true, opacity: 0, depthWrite: false }));
    this.starlings.frustumCulled = false;
    scene.add(this.starlings);
  }

  // ---------------------------------------------------------------------------
  // Building

  private makeBuilding(k: number): Driven {
    const g = new THREE.Group();
    const wood = new THREE.MeshStandardMaterial({ color: [0x8a7a68, 0x8a2a20, 0xd8ccb0, 0x9aa0a4, 0xe8e0cc, 0xb8bcc0, 0x8a9098, 0x6a5238, 0x7a5a30, 0x8a7a60][k], roughness: 0.9 });
    const roof = new THREE.MeshStandardMaterial({ color: 0x4a3428, roughness: 0.9 });
    const d: Driven = { group: g, drive: () => undefined, amp: 0, flash: 0, glow: 0 };
    switch (k) {
      case 0: {
        part(g, new THREE.BoxGeometry(3, 11, 3), wood, 0, 5.5);
        part(g, new THREE.BoxGeometry(3.8, 2, 3.8), wood, 0, 12);
        part(g, new THREE.ConeGeometry(3, 1.6, 4), roof, 0, 13.8).rotation.y = Math.PI / 4;
        part(g, new THREE.CylinderGeometry(0.25, 0.25, 7, 6), wood, 2.6, 8).rotation.z = 0.5;
        const lamps = [0, 1, 2, 3].map((i) => {
          const m = glowMaterial(0xffffff, 0.15);
          part(g, new THREE.BoxGeometry(0.5, 0.5, 0.2), m, 0, 2 + 2.4 * i, 1.6);
          return m;
        });
        d.drive = ({ a, fl, c, lg }) => {
          for (let i = 0; i < lamps.length; i++) lit(lamps[i], c, c, 0, (0.08 + (4.6 * a > i ? 1 : 0) * (0.5 + 1.3 * a) + 0.8 * fl) * lg);
          d.glow = lamps[0].emissiveIntensity;
        };
        break;
      }
      case 1: {
        part(g, new THREE.BoxGeometry(8, 6, 9), wood, 0, 3);
        const r = part(g, new THREE.ConeGeometry(6.6, 3, 4, 1), roof, 0, 7.5);
        r.rotation.y = Math.PI / 4;
        r.scale.set(1, 1, 1.3);
        const loft = glowMaterial(0x302018, 0.15);
        part(g, new THREE.PlaneGeometry(1.6, 1.4), loft, 0, 4.6, 4.52);
        const ridge = sprite(g, 1.6, 0xffc468, 0.1, 0, 9, 4.6);
        d.drive = ({ a, fl, c, lg }) => {
          lit(loft, c, WARM, 0.6, (0.08 + 1.7 * a + 2 * fl) * lg);
          ridge.material.opacity = (0.04 + 0.3 * a + 0.4 * fl) * lg;
          d.glow = loft.emissiveIntensity;
        };
        break;
      }
      case 2: {
        part(g, new THREE.CylinderGeometry(1.2, 2.2, 9, 8), wood, 0, 4.5);
        part(g, new THREE.ConeGeometry(1.6, 1.6, 8), roof, 0, 9.8);
        const hub = new THREE.Group();
        hub.position.set(0, 8.6, 1.9);
        g.add(hub);
        const sails = new THREE.Group();
        hub.add(sails);
        const sailMat = new THREE.MeshStandardMaterial({ color: 0xe8dcc4, roughness: 0.9, side: THREE.DoubleSide });
        for (let i = 0; i < 4; i++) {
          const arm = new THREE.Group();
          arm.rotation.z = (i * Math.PI) / 2;
          part(arm, new THREE.BoxGeometry(1.1, 4.6, 0.06), sailMat, 0, 2.6);
          sails.add(arm);
        }
        const lamp = glowMaterial(0xffffff, 0.15);
        part(hub, new THREE.SphereGeometry(0.35, 10, 8), lamp);
        d.drive = ({ a, fl, c, dt, lg }) => {
          this.sailAngle += (7.5 * a + 4 * fl) * dt;
          sails.rotation.z = this.sailAngle;
          lit(lamp, c, c, 0, (0.12 + 1.2 * a + 2.2 * fl) * lg);
          d.glow = lamp.emissiveIntensity;
        };
        break;
      }
      case 3: {
        for (const [x, z] of [[-1.6, -1.6], [1.6, -1.6], [-1.6, 1.6], [1.6, 1.6]]) part(g, new THREE.CylinderGeometry(0.15, 0.15, 8, 5), wood, x, 4, z);
        part(g, new THREE.CylinderGeometry(2.6, 2.6, 3.2, 14), wood, 0, 9.6);
        part(g, new THREE.ConeGeometry(2.8, 1.4, 14), roof, 0, 11.9);
        const band = glowMaterial(0xffffff, 0.15);
        part(g, new THREE.CylinderGeometry(2.65, 2.65, 0.4, 14, 1, true), band, 0, 9.6);
        d.drive = ({ a, fl, c, lg }) => {
          lit(band, c, c, 0, (0.08 + 1.8 * a + 2.2 * fl) * lg);
          d.glow = band.emissiveIntensity;
        };
        break;
      }
      case 4: {
        part(g, new THREE.BoxGeometry(7, 4.4, 6), wood, 0, 2.2);
        const r = part(g, new THREE.ConeGeometry(5.4, 2.6, 4), roof, 0, 5.7);
        r.rotation.y = Math.PI / 4;
        part(g, new THREE.BoxGeometry(7, 0.2, 2), wood, 0, 2.6, 4);
        const win = glowMaterial(0x302018, 0.15);
        for (const x of [-2.2, 0, 2.2]) part(g, new THREE.PlaneGeometry(1.1, 1.2), win, x, 2.4, 3.02);
        const porch = sprite(g, 1.2, 0xffc468, 0.1, 1.2, 2.4, 4.8);
        d.drive = ({ a, fl, c, lg }) => {
          lit(win, c, WARM, 0.65, (0.1 + 1.6 * a + 1.9 * fl) * lg);
          porch.material.opacity = (0.08 + 0.2 * a + 0.3 * fl) * lg;
          d.glow = win.emissiveIntensity;
        };
        break;
      }
      case 5: {
        const domes = [-1.8, 1.8].map((x) => {
          part(g, new THREE.CylinderGeometry(1.6, 1.6, 10, 12), wood, x, 5);
          const m = glowMaterial(0xd0d4d8, 0.15);
          part(g, new THREE.SphereGeometry(1.6, 12, 8, 0, Math.PI * 2, 0, Math.PI / 2), m, x, 10);
          return m;
        });
        d.drive = ({ a, fl, c, t, lg }) => {
          for (let i = 0; i < domes.length; i++) lit(domes[i], c, c, 0, (0.06 + a * (0.5 + 1.2 * (0.5 + 0.5 * Math.sin(3.2 * t + i * Math.PI))) + 1.6 * fl) * lg);
          d.glow = domes[0].emissiveIntensity;
        };
        break;
      }
      case 6: {
        const steel = new THREE.MeshStandardMaterial({ color: 0x8a9098, roughness: 0.5, metalness: 0.6 });
        for (const s of [-1, 1]) part(g, new THREE.CylinderGeometry(0.08, 0.12, 9, 4), steel, s * 0.8, 4.5).rotation.z = -s * 0.09;
        const fan = new THREE.Group();
        fan.position.set(0, 9.2, 0.5);
        g.add(fan);
        for (let i = 0; i < 8; i++) {
          const arm = new THREE.Group();
          arm.rotation.z = (i * Math.PI) / 4;
          part(arm, new THREE.BoxGeometry(0.4, 1.5, 0.04), steel, 0, 0.9);
          fan.add(arm);
        }
        part(g, new THREE.BoxGeometry(0.06, 0.9, 2), steel, 0, 9.2, -1.2);
        const hub = sprite(g, 0.9, 0xffc468, 0.1, 0, 9.2, 0.7);
        d.drive = ({ a, fl, c, dt, lg }) => {
          this.fanAngle += (13 * a + 7 * fl) * dt;
          fan.rotation.z = this.fanAngle;
          hub.material.color.copy(c).lerp(WARM, 0.5);
          hub.material.opacity = (0.05 + 0.3 * a + 0.45 * fl) * lg;
          d.glow = hub.material.opacity;
        };
        break;
      }
      case 7: {
        part(g, new THREE.BoxGeometry(4, 3, 3.4), wood, 0, 1.5);
        part(g, new THREE.BoxGeometry(4.6, 0.2, 4), roof, 0, 3.1).rotation.x = 0.12;
        const pivot = new THREE.Group();
        pivot.position.set(0, 2.8, 2.2);
        g.add(pivot);
        part(pivot, new THREE.CylinderGeometry(0.02, 0.02, 0.8, 4), roof, 0, -0.4);
        const lamp = glowMaterial(0xffffff, 0.15);
        part(pivot, new THREE.BoxGeometry(0.3, 0.4, 0.3), lamp, 0, -0.95);
        d.drive = ({ a, fl, c, dt, lg }) => {
          this.lanternVel += (1.6 * fl - 6 * this.lanternAngle - 2.4 * this.lanternVel) * 6 * dt;
          this.lanternAngle += 6 * this.lanternVel * dt;
          pivot.rotation.z = this.lanternAngle;
          lit(lamp, c, WARM, 0.5, (0.06 + 0.35 * a + 0.4 * fl) * lg);
          d.glow = lamp.emissiveIntensity;
        };
        break;
      }
      case 8: {
        part(g, new THREE.CylinderGeometry(0.08, 0.08, 3, 5), wood, 0, 1.5);
        part(g, new THREE.CylinderGeometry(0.06, 0.06, 2.4, 5), wood, 0, 2.2).rotation.z = Math.PI / 2;
        part(g, new THREE.BoxGeometry(0.8, 1.1, 0.4), new THREE.MeshStandardMaterial({ color: 0x5a6a8a, roughness: 0.9 }), 0, 2);
        const head = glowMaterial(0xe0a040, 0.15);
        part(g, new THREE.SphereGeometry(0.4, 12, 8), head, 0, 3.1);
        d.drive = ({ a, fl, c, lg }) => {
          lit(head, c, PUMPKIN, 0.55, (0.06 + 1.9 * a + 2.6 * fl) * lg);
          d.glow = head.emissiveIntensity;
        };
        break;
      }
      default: {
        part(g, new THREE.CylinderGeometry(1, 1, 0.9, 12), wood, 0, 0.45);
        for (const s of [-1, 1]) part(g, new THREE.BoxGeometry(0.15, 2.4, 0.15), wood, s * 0.9, 1.6);
        part(g, new THREE.ConeGeometry(1.5, 0.8, 4), roof, 0, 3.2).rotation.y = Math.PI / 4;
        const bucket = part(g, new THREE.CylinderGeometry(0.22, 0.18, 0.35, 8), roof, 0, 1.3);
        const lamp = glowMaterial(0xffffff, 0.15);
        part(g, new THREE.BoxGeometry(0.22, 0.3, 0.22), lamp, 0.9, 2.5, 0.3);
        const halo = sprite(g, 0.8, 0xffc468, 0.1, 0.9, 2.5, 0.35);
        d.drive = ({ a, fl, c, t, lg }) => {
          this.bucketY = 1.3 + 0.08 * Math.sin(2.4 * t) + 0.25 * fl;
          bucket.position.y = this.bucketY;
          const i = (0.06 + 0.4 * a + 0.5 * fl) * lg;
          lit(lamp, c, WARM, 0.4, i);
          halo.material.opacity = Math.min(1, i);
          d.glow = i;
        };
        break;
      }
    }
    return d;
  }

  private makeSkyThing(b: number): SkyThing {
    const g = new THREE.Group();
    const [height, depth] = SKY_BASE[b];
    const d: SkyThing = { group: g, drive: () => undefined, amp: 0, flash: 0, glow: 0, home: 0, height, depth };
    const basket = new THREE.MeshStandardMaterial({ color: 0x6a4a2a, roughness: 0.9 });
    const balloon = (geo: THREE.BufferGeometry, envelopeY: number, toward: THREE.Color, k: number, base: number, ka: number, kf: number): void => {
      const env = glowMaterial(0xd8c8b0, 0.12, { roughness: 0.7, side: THREE.DoubleSide });
      part(g, geo, env, 0, envelopeY);
      part(g, new THREE.BoxGeometry(1.2, 1, 1.2), basket, 0, 0);
      const burner = sprite(g, 3.4, 0xffa040, 0.05, 0, 1.4);
      d.drive = ({ a, fl, c }) => {
        burner.material.opacity = 0.05 + 0.7 * fl + 0.15 * a;
        lit(env, c, toward, k, base + ka * a + kf * fl);
        d.glow = env.emissiveIntensity;
      };
    };
    switch (b) {
      case 0:
        balloon(new THREE.SphereGeometry(5, 18, 14), 7, EMBER, 0.4, 0.12, 0.7, 1);
        break;
      case 1: {
        const pts: THREE.Vector2[] = [];
        for (let i = 0; i <= 12; i++) {
          const u = i / 12;
          pts.push(new THREE.Vector2(5 * Math.sin(Math.PI * u) * (0.35 + 0.65 * u), -5 + 11 * u));
        }
        pts.push(new THREE.Vector2(0.01, 6));
        balloon(new THREE.LatheGeometry(pts, 18), 7, EMBER, 0.3, 0.12, 0.8, 1.1);
        break;
      }
      case 2:
        balloon(new THREE.CylinderGeometry(3.6, 3.2, 8, 16, 1, true), 6, LANTERN, 0.5, 0.2, 1.2, 1.4);
        break;
      case 3: {
        const hull = glowMaterial(0xc0c4c8, 0.2, { roughness: 0.5 });
        const h = part(g, new THREE.SphereGeometry(3, 18, 12), hull);
        h.scale.set(4, 1, 1);
        for (const r of [0, Math.PI / 2]) {
          const fin = part(g, new THREE.BoxGeometry(3, 3.6, 0.15), hull, 11, 0);
          fin.rotation.x = r;
        }
        part(g, new THREE.BoxGeometry(4, 1, 1.3), basket, 0, -3.3);
        const engines = [-1, 1].map((s) => sprite(g, 1.6, 0xffd890, 0.05, 2, -3.1, s * 1.3));
        d.drive = ({ a, fl, c }) => {
          hull.emissive.copy(c).multiplyScalar(0.5);
          hull.emissiveIntensity = 0.2 + 0.8 * a + 0.9 * fl;
          for (const e of engines) e.material.opacity = 0.05 + 0.3 * a + 0.6 * fl;
          d.glow = hull.emissiveIntensity;
        };
        break;
      }
      case 4: {
        const frame = glowMaterial(0xe8d8c0, 0.2, { side: THREE.DoubleSide });
        const kite = new THREE.Group();
        g.add(kite);
        for (const y of [-1, 1]) part(kite, new THREE.CylinderGeometry(1.2, 1.2, 1, 4, 1, true), frame, 0, y).rotation.y = Math.PI / 4;
        const tail = [0, 1, 2, 3].map((k) => sprite(g, 0.9, 0xffffff, 0.04, 0.3 * k, -2.4 - 1.4 * k, 0));
        d.drive = ({ a, fl, c, t }) => {
          kite.rotation.z = Math.sin(1.9 * t) * (0.12 + 0.4 * a);
          frame.emissive.copy(c).multiplyScalar(0.5);
          frame.emissiveIntensity = 0.2 + a + 1.2 * fl;
          for (let k = 0; k < tail.length; k++) {
            const s = tail[k];
            s.material.color.copy(c);
            s.material.opacity = Math.min(1, 0.04 + a * (0.3 + 0.18 * Math.sin(7 * t + 1.8 * k)) + 0.3 * fl);
          }
          d.glow = frame.emissiveIntensity;
        };
        break;
      }
      default: {
        const mat = glowMaterial(0xe8d8c0, 0.2, { side: THREE.DoubleSide });
        const kite = new THREE.Group();
        g.add(kite);
        const shape = new THREE.Shape([new THREE.Vector2(0, 2), new THREE.Vector2(1.4, 0), new THREE.Vector2(0, -2.6), new THREE.Vector2(-1.4, 0)]);
        part(kite, new THREE.ShapeGeometry(shape), mat);
        const bows = [0, 1, 2, 3, 4].map((k) => sprite(g, 0.7, 0xffffff, 0.04, 0.25 * Math.sin(k), -3.3 - 1.1 * k, 0));
        d.drive = ({ a, fl, c, t }) => {
          kite.rotation.z = Math.sin(3.1 * t) * (0.18 + 0.5 * a);
          mat.emissive.copy(c).multiplyScalar(0.6);
          mat.emissiveIntensity = 0.2 + 1.3 * a + 1.6 * fl;
          for (let k = 0; k < bows.length; k++) {
            const s = bows[k];
            s.material.color.copy(c);
            s.material.opacity = Math.min(1, 0.04 + a * (0.34 + 0.2 * Math.sin(11 * t + 2.2 * k)) + 0.4 * fl);
          }
          d.glow = mat.emissiveIntensity;
        };
        break;
      }
    }
    return d;
  }

  private buildFarmstead(): void {
    const scene = this.scene;
    const red = new THREE.MeshStandardMaterial({ color: 0x7a2a22, roughness: 0.9 });
    const dark = new THREE.MeshStandardMaterial({ color: 0x3a2a24, roughness: 0.9 });
    part(scene, new THREE.BoxGeometry(14, 8, 10), red, -52, 4, -210);
    const roof = part(scene, new THREE.ConeGeometry(10.5, 4, 4), dark, -52, 10, -210);
    roof.rotation.y = Math.PI / 4;
    roof.scale.set(1, 1, 0.75);
    part(scene, new THREE.CylinderGeometry(3, 3, 14, 14), new THREE.MeshStandardMaterial({ color: 0xa8acb0, roughness: 0.6 }), -38, 7, -212);
    const win = glowSprite(3, 2, 0xffc468, 0.5);
    win.position.set(-52, 4.5, -204.8);
    scene.add(win);
  }

  private buildLife(): void {
    const scene = this.scene;
    const hay = new THREE.MeshStandardMaterial({ color: 0xb89548, roughness: 0.95 });
    const baleGeo = new THREE.CylinderGeometry(1.1, 1.1, 1.7, 14);
    baleGeo.rotateZ(Math.PI / 2);
    for (let i = 0; i < N_BALES; i++) {
      const b = part(scene, baleGeo, hay, (i % 2 === 0 ? -1 : 1) * rand(10, 36), 1.1, 12 - (i / N_BALES) * DEPTH);
      b.rotation.y = rand(0, Math.PI);
      this.bales.push(b);
    }
    const hide = new THREE.MeshStandardMaterial({ color: 0xe8e0d8, roughness: 0.9 });
    const patch = new THREE.MeshStandardMaterial({ color: 0x2a2220, roughness: 0.9 });
    for (let i = 0; i < N_COWS; i++) {
      const g = new THREE.Group();
      part(g, new THREE.BoxGeometry(1.1, 1, 2.2), i % 2 ? hide : patch, 0, 1.3);
      for (const [x, z] of [[-0.4, -0.8], [0.4, -0.8], [-0.4, 0.8], [0.4, 0.8]]) part(g, new THREE.BoxGeometry(0.2, 0.8, 0.2), patch, x, 0.4, z);
      const head = part(g, new THREE.BoxGeometry(0.6, 0.6, 0.8), i % 2 ? patch : hide, 0, 1.6, -1.4);
      g.position.set((i % 2 === 0 ? -1 : 1) * rand(16, 38), 0, 12 - (i / N_COWS) * DEPTH - 40);
      g.rotation.y = rand(0, Math.PI * 2);
      scene.add(g);
      this.cows.push({ group: g, head, seed: rand(0, Math.PI * 2) });
    }
    const t = new THREE.Group();
    const paint = new THREE.MeshStandardMaterial({ color: 0x2a6a34, roughness: 0.6 });
    const tyre = new THREE.MeshStandardMaterial({ color: 0x1a1a1a, roughness: 0.9 });
    part(t, new THREE.BoxGeometry(1.6, 1.2, 3), paint, 0, 1.3);
    part(t, new THREE.BoxGeometry(1.5, 1.5, 1.4), paint, 0, 2.6, 0.6);
    const wheel = (r: number, w: number, x: number, z: number) => (part(t, new THREE.CylinderGeometry(r, r, w, 14), tyre, x, r, z).rotation.z = Math.PI / 2);
    for (const s of [-1, 1]) {
      wheel(0.45, 0.35, s * 0.95, -1.1);
      wheel(0.95, 0.55, s * 1.05, 0.8);
    }
    this.headlamp = glowSprite(2.6, 1.2, 0xfff2c8, 0.15);
    this.headlamp.position.set(0, 1.6, 1.7);
    t.add(this.headlamp);
    t.position.set(14, 0, this.tractorZ);
    scene.add(t);
    this.tractor = t;
  }

  private buildDuster(): void {
    const g = new THREE.Group();
    const paint = new THREE.MeshStandardMaterial({ color: 0xd8c040, roughness: 0.6 });
    part(g, new THREE.CylinderGeometry(0.45, 0.3, 5, 10), paint).rotation.z = Math.PI / 2;
    part(g, new THREE.BoxGeometry(1.6, 0.12, 9), paint, 0.4, 0.3);
    part(g, new THREE.BoxGeometry(0.8, 1.2, 0.1), paint, -2.4, 0.6);
    const disc = part(g, new THREE.CircleGeometry(0.9, 16), new THREE.MeshBasicMaterial({ color: 0xb0b0b0, transparent: true, opacity: 0.35, side: THREE.DoubleSide }), 2.55);
    disc.rotation.y = Math.PI / 2;
    disc.castShadow = false;
    for (let k = 0; k < 5; k++) {
      const m = glowSprite(2 + 0.8 * k, 2 + 0.8 * k, 0xe8e0d0, 0);
      m.material.blending = THREE.NormalBlending;
      m.visible = false;
      this.scene.add(m);
      this.mist.push(m);
    }
    g.visible = false;
    this.scene.add(g);
    this.duster = g;
  }

  // ---------------------------------------------------------------------------
  // The step

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;

    // 1. The walk down the lane.
    const move = travel(this, 6, 14, render.intensity, dt);
    this.move = move;
    const weave = 1.4 * Math.sin(0.012 * this.dist);
    this.camera.position.set(weave, 2.6 + 0.1 * Math.sin(0.05 * this.dist), 14);
    aimCamera(this.camera, this.look.set(0.3 * weave, 2.4, -60));
    this.roll.angle = -0.025 * Math.sin(0.012 * this.dist);
    rollCamera(this.camera, this.roll);
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    this.lg = 0.3 + 0.7 * rd.darkness;

    // 2–3. Tension and the source layer (exactly zero without sources).
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    const r = this.reactor;
    r.updateFrom(input);
    this.horizonFlash *= Math.exp(-dt / 0.5);
    if (r.hasSources) {
      if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) this.horizonFlash = 1;
      this.kickHit = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = Math.min(0.8, r.amp("bass") + 0.5 * r.flash("bass"));
      this.airShimmer = r.high();
    } else {
      this.horizonFlash = 0;
      this.kickHit = 0;
      this.bassGlow = 0;
      this.airShimmer = 0;
    }
    if (this.bloom) this.bloom.strength += 0.15 * this.tension + 0.3 * this.horizonFlash + 0.12 * this.bassGlow;

    // 4. Drops alternate the murmuration and the chaff; 6. every section change sends the duster.
    this.murmur *= Math.exp(-dt / 7);
    const sec = rd.section;
    if (sec.change) {
      if (sec.kind === "drop") {
        if (this.dropFlip % 2 === 0) this.murmur = 1;
        else this.burstChaff();
        this.dropFlip++;
      }
      if (this.dusterT < 0) {
        this.dusterT = 0;
        this.dusterDir = Math.random() < 0.5 ? 1 : -1;
        this.dusterPasses++;
      }
    }
    this.chaff.update(dt, 0.8 * move);
    this.flyDuster(dt);

    // 5. The kick gust.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    const before = this.kickWave.z;
    this.kickWave.update(dt, low > 0.85 || this.kickHit > 0.5);
    if (this.kickWave.z < before) this.gusts++;

    // 7. Wind through the crops.
    this.wind = 0.85 * rd.wind * (1 + 0.6 * rd.storm) * (1 + 0.7 * this.tension) + 0.5 * this.bassGlow;
    this.writeCrops(move, t, this.wind);

    // 8–9. Buildings and sky things.
    this.driveBuildings(input, move);
    this.driveSky(input);

    // 10. Bales, cows and the tractor.
    for (const b of this.bales) {
      b.position.z += move;
      if (b.position.z > WRAP_Z) {
        b.position.z -= DEPTH;
        b.position.x = (b.position.x < 0 ? -1 : 1) * rand(10, 36);
      }
    }
    for (const c of this.cows) {
      const g = c.group;
      g.position.z += move;
      if (g.position.z > WRAP_Z) {
        g.position.z -= DEPTH;
        g.position.x = (g.position.x < 0 ? -1 : 1) * rand(16, 38);
        g.rotation.y = rand(0, Math.PI * 2);
      }
      c.head.position.y = 1.6 - 0.6 * Math.max(0, Math.sin(0.3 * t + c.seed));
    }
    this.tractorZ += 0.85 * move;
    if (this.tractorZ > 20) {
      this.tractorZ -= 440;
      this.tractor.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(12, 20);
    }
    this.tractor.position.z = this.tractorZ;
    this.headlamp.material.opacity = (0.15 + 0.4 * rd.darkness) * (1 + 0.4 * this.pulse);

    // 11–12. Fireflies and the flock.
    this.moveFireflies(dt, t, move, render, rd.darkness);
    this.moveFlock(t);
  }

  private burstChaff(): void {
    for (let e = 0; e < 2; e++) {
      const side = e === 0 ? -1 : 1;
      this.chaff.burst(e, side * rand(10, 28), 1.5, rand(-100, -40), { color: 0xe8c468, up: 7, upJitter: 5, lateral: 9, glow: [1.4, 1.1, 0.5] });
    }
    this.chaffBursts++;
  }

  private flyDuster(dt: number): void {
    if (this.dusterT < 0) return;
    this.dusterT += dt;
    const u = this.dusterT / DUSTER_SEC;
    if (u >= 1) {
      this.dusterT = -1;
      this.duster.visible = false;
      for (const m of this.mist) m.visible = false;
      return;
    }
    const dir = this.dusterDir;
    const w = Math.sin(2.2 * Math.PI * u);
    const x = dir * (-130 + 260 * u);
    const y = 26 + 3 * w;
    const g = this.duster;
    g.visible = true;
    g.position.set(x, y, DUSTER_Z);
    // The nose (+x in the model) points along the travel; the bank leans into it.
    g.rotation.set(0.12 * w * dir, dir > 0 ? 0 : Math.PI, 0);
    const fade = Math.sin(Math.PI * u);
    for (let k = 0; k < this.mist.length; k++) {
      const m = this.mist[k];
      m.visible = true;
      m.position.set(x - dir * (3 + 2.6 * k), y - 0.6 - 0.3 * k, DUSTER_Z);
      m.material.opacity = Math.max(0, 0.13 - 0.018 * k) * fade;
    }
  }

  /** Writes the drawn wheat and corn: scroll, wrap with a new x, lean in the wind and the gust. */
  private writeCrops(move: number, t: number, wind: number): void {
    const { m4, q, e, p, s } = this.pose;
    const dist = this.dist;
    const nw = this.wheat.count;
    for (let i = 0; i < nw; i++) {
      let z = this.wheatZ[i] + move;
      if (z > WRAP_Z) {
        z -= DEPTH;
        this.wheatX[i] = (i % 2 === 0 ? -1 : 1) * rand(4.5, 46.5);
      }
      this.wheatZ[i] = z;
      const x = this.wheatX[i];
      const sc = this.wheatS[i];
      const l = 0.16 * wind * Math.sin(0.14 * x + 0.1 * (z - 0.6 * dist) + 2.2 * t + 0.2 * this.wheatP[i]) + 0.34 * this.kickWave.weight(z);
      q.setFromEuler(e.set(0.5 * l, 0, l));
      m4.compose(p.set(x, 0.85 * sc, z), q, s.set(sc, sc, sc));
      this.wheat.setMatrixAt(i, m4);
    }
    this.wheat.instanceMatrix.needsUpdate = true;
    const nc = this.corn.count;
    for (let i = 0; i < nc; i++) {
      let z = this.cornZ[i] + move;
      if (z > WRAP_Z) {
        z -= DEPTH;
        this.cornX[i] = (i % 2 === 0 ? -1 : 1) * rand(30, 56);
      }
      this.cornZ[i] = z;
      const x = this.cornX[i];
      const sc = this.cornS[i];
      const l = 0.07 * wind * Math.sin(0.1 * x + 0.08 * (z - 0.6 * dist) + 1.8 * t + this.cornP[i]);
      q.setFromEuler(e.set(0.4 * l, 0, l));
      m4.compose(p.set(x, 1.4 * sc, z), q, s.set(sc, sc, sc));
      this.corn.setMatrixAt(i, m4);
    }
    this.corn.instanceMatrix.needsUpdate = true;
  }

  private driveBuildings(input: ModeInput, move: number): void {
    const voices = input.frame.voices;
    for (let k = 0; k < N_GROUND; k++) {
      const b = this.buildings[k];
      const g = b.group;
      const v = voices[k];
      g.position.z += move;
      if (g.position.z > WRAP_Z) {
        g.position.z -= MILL_SPAN;
        let x = spreadPan(v ? v.pan : 0, k) * 30;
        const inner = 6 + CLEAR[k];
        if (Math.abs(x) < inner) x = (x < 0 || (x === 0 && k % 2 === 0) ? -1 : 1) * (inner + rand(0, 4));
        g.position.x = x;
        g.rotation.y = x < 0 ? 0.4 : -0.4;
      }
      const amp = v ? v.amp : 0;
      const fl = this.vFlash[k];
      palColor(input.render, k / 16, this.col);
      const st = this.fieldStep;
      st.a = amp;
      st.fl = fl;
      st.c = this.col;
      st.t = input.timeSec;
      st.dt = input.dt;
      st.lg = this.lg;
      b.drive(st);
      b.amp = amp;
      b.flash = fl;
    }
  }

  private driveSky(input: ModeInput): void {
    const voices = input.frame.voices;
    const t = input.timeSec;
    const ease = 1 - Math.exp(-input.dt / SKY_EASE_SEC);
    for (let b = 0; b < N_SKY; b++) {
      const s = this.sky[b];
      const vi = 10 + b;
      const v = voices[vi];
      s.home += (spreadPan(v ? v.pan : 0, vi) * 90 - s.home) * ease;
      const amp = Math.min(1.2, (v ? v.amp : 0) + 0.25 * this.tension);
      const fl = this.vFlash[vi];
      s.group.position.set(s.home + 8 * Math.sin(0.2 * t + b), s.height + 2 * Math.sin(0.3 * t + 2 * b) + 2 * amp, s.depth);
      palColor(input.render, vi / 16, this.col);
      const st = this.fieldStep;
      st.a = amp;
      st.fl = fl;
      st.c = this.col;
      st.t = t;
      st.dt = input.dt;
      st.lg = 1;
      s.drive(st);
      s.amp = amp;
      s.flash = fl;
    }
  }

  private moveFireflies(dt: number, t: number, move: number, render: RenderParams, darkness: number): void {
    const geo = this.fireflies.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const a = pos.array as Float32Array;
    const n = Math.min(geo.drawRange.count, N_FLY);
    for (let i = 0; i < n; i++) {
      const s = this.flySeed[i];
      a[i * 3] += 0.5 * Math.sin(0.9 * t + s) * dt;
      a[i * 3 + 1] += 0.4 * Math.cos(1.2 * t + 2 * s) * dt;
      a[i * 3 + 2] += 0.85 * move;
      if (a[i * 3 + 2] > 14) a[i * 3 + 2] -= DEPTH;
    }
    pos.needsUpdate = true;
    (this.fireflies.material as THREE.PointsMaterial).opacity = (0.15 + 0.5 * render.richness) * (0.2 + 0.8 * darkness) + 0.2 * this.airShimmer;
  }

  private moveFlock(t: number): void {
    const geo = this.starlings.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const a = pos.array as Float32Array;
    const mat = this.starlings.material as THREE.PointsMaterial;
    if (this.murmur <= 0.04) {
      if (!this.flockParked) {
        for (let i = 0; i < N_STARLING; i++) a[i * 3 + 1] = PARK_Y;
        pos.needsUpdate = true;
        this.flockParked = true;
      }
      mat.opacity = 0;
      return;
    }
    this.flockParked = false;
    const cx = 25 * Math.sin(0.4 * t);
    const cy = 18 + 6 * Math.sin(0.6 * t);
    const cz = -90 + 25 * Math.cos(0.3 * t);
    const n = Math.min(geo.drawRange.count, N_STARLING);
    for (let i = 0; i < n; i++) {
      const s = this.birdSeed[i];
      a[i * 3] = cx + 10 * Math.sin(1.6 * t + s) * (1 + 0.5 * Math.sin(0.8 * t + 2 * s));
      a[i * 3 + 1] = cy + 5 * Math.cos(1.9 * t + 2 * s);
      a[i * 3 + 2] = cz + 9 * Math.cos(1.3 * t + 3 * s);
    }
    pos.needsUpdate = true;
    mat.opacity = Math.min(0.9, 1.6 * this.murmur);
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const birds = this.starlings?.geometry.getAttribute("position");
    let birdsLow = 0;
    let birdsHigh = 0;
    if (birds) {
      const n = drawn(this.starlings);
      for (let i = 0; i < n; i++) {
        if (birds.getY(i) === PARK_Y) birdsLow++;
        else birdsHigh++;
      }
    }
    const xyz = (o: THREE.Object3D) => ({ x: o.position.x, y: o.position.y, z: o.position.z });
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      move: this.move,
      murmur: this.murmur,
      dropFlip: this.dropFlip,
      dusterT: this.dusterT,
      dusterDir: this.dusterDir,
      dusterPasses: this.dusterPasses,
      duster: this.duster ? { visible: this.duster.visible, ...xyz(this.duster), mist: this.mist.map((m) => m.material.opacity) } : null,
      chaffBursts: this.chaffBursts,
      chaffAge: this.chaff ? [this.chaff.ageOf(0), this.chaff.ageOf(1)] : null,
      chaffIdle: this.chaff ? [this.chaff.idle(0), this.chaff.idle(1)] : null,
      horizonFlash: this.horizonFlash,
      kickHit: this.kickHit,
      bassGlow: this.bassGlow,
      airShimmer: this.airShimmer,
      tension: this.tension,
      wind: this.wind,
      rigWind: rd?.wind ?? null,
      kickWaveZ: this.kickWave.z,
      gusts: this.gusts,
      lg: this.lg,
      dayPhase: rd?.dayPhase ?? this.rig?.day.phase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      storm: rd?.storm ?? null,
      sailAngle: this.sailAngle,
      fanAngle: this.fanAngle,
      lantern: { angle: this.lanternAngle, vel: this.lanternVel },
      bucketY: this.bucketY,
      tractorZ: this.tractorZ,
      camera: xyz(this.camera),
      buildings: this.buildings.map((b) => ({ ...xyz(b.group), amp: b.amp, flash: b.flash, glow: b.glow })),
      sky: this.sky.map((s) => ({ ...xyz(s.group), home: s.home, amp: s.amp, flash: s.flash, glow: s.glow })),
      wheat0: this.wheat ? { x: this.wheatX[0], z: this.wheatZ[0], matrix: Array.from(this.wheat.instanceMatrix.array.slice(0, 16)) } : null,
      flockOpacity: this.starlings ? (this.starlings.material as THREE.PointsMaterial).opacity : null,
      birdsParked: birdsLow,
      birdsFlying: birdsHigh,
      counts: {
        wheat: this.wheat?.count,
        corn: this.corn?.count,
        fireflies: this.fireflies ? drawn(this.fireflies) : 0,
        starlings: this.starlings ? drawn(this.starlings) : 0,
        chaffPerBurst: this.chaff?.perEmitter,
        buildings: this.buildings.length,
        skyThings: this.sky.length,
        bales: this.bales.length,
        cows: this.cows.length,
      },
    };
  }
}
