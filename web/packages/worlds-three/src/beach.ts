// Caribbean Shore: a stroll along the water's edge of a tropical beach at
// sunset. The sea lies on the left with rolling foam lines, a glittering sun
// path and fishing boats; the sand on the right carries leaning palms, beach
// shacks, surfboards and hammocks; a bonfire burns ahead. Sixteen beach props,
// one per voice, line both sides of the walk and glow in their voice's colour.
// Foam and sea heave with the calibrated bass. Drops bring in turn a flare of
// the bonfire with a burst of embers or six sky lanterns; a section change
// sends three dolphins leaping in the bay. Every pool is built once and
// recycled along the walk, so nothing is created while it runs.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams, type SectionKind } from "@tavro/engine";
import { DETAIL_APPLIED, enableShadow, jitterGeometry, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { scaleCount } from "./detail";
import { BurstPool } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { BackdropSky, buildTension, tideBloom, updateTide } from "./kits/water";
import { addMesh, flatGlow, glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { glowAt, lightGlow, pieceStep, type PieceStep } from "./kits/glow";
import { bumpTexture, glowTexture } from "./textures";
import { travel } from "./kits/travel";

export const DEPTH = 380;
export const N_PALM = 36;
export const FRONDS = 5;
export const N_FOAM = 7;
/** The props' cycle length along the walk. */
export const TORCH_SPAN = 140;
const N_SPARK = 40;
const N_EMBER = 50;
const N_LANTERN = 6;
const N_DOLPHIN = 3;
const N_BOAT = 5;
const PALM_LIMIT = 16;
const SCROLL_LIMIT = 20;
const FIRE = new THREE.Vector3(8, 2, -38);
const FOAM_SHORE = -7;
const FOAM_SPAN = 54;
const LANTERN_SEC = 11;
const LANTERN_RISE = 34;
/** The dolphins' clock runs to 1.3 at 1/7 per second: 9.1 s. */
const DOLPHIN_END = 1.3;
const DOLPHIN_RATE = 1 / 7;
/** A dolphin whose centre is this far below the sea surface is wholly under water. */
const DOLPHIN_HALF = 0.4;
const SKY = 0x251530;

/** Each prop's clearance from the walk line, by voice. */
export const CLEAR = [3, 2.2, 1.8, 2.4, 1.4, 2, 2.2, 1, 2, 1.4, 2, 1.2, 1.4, 0.8, 0.9, 0.7];

export interface DolphinPose {
  x: number;
  y: number;
  z: number;
  pitch: number;
}

/**
 * Where dolphin k is at sequence clock u (its own u = clock − 0.09k), written into `out`
 * (the step passes a record of its own: a pose made per dolphin would allocate every frame).
 */
export function dolphinPose(k: number, u: number, out: DolphinPose = { x: 0.5, y: 0.5, z: 0.5, pitch: 0.5 }): DolphinPose {
  const phase = 3.2 * Math.PI * u;
  out.x = -14 - 4 * k - 3 * Math.sin(2.1 * k);
  out.y = 2.4 * Math.sin(phase) - 0.6;
  out.z = -86 + 62 * u;
  out.pitch = 0.7 * Math.cos(phase);
  return out;
}

/** One step of the swing's damped spring, kicked by the flash. */
export function swingStep(s: { angle: number; vel: number }, fl: number, dt: number): void {
  s.vel += (1.4 * fl - 5 * s.angle - 2 * s.vel) * 5 * dt;
  s.angle += 5 * s.vel * dt;
}

interface Prop {
  group: THREE.Group;
  clear: number;
  /** Drives the prop from its voice: amp, flash, colour, time, step; returns its main glow. */
  drive: (d: PieceStep) => number;
  amp: number;
  flash: number;
  glow: number;
}

interface Lantern {
  group: THREE.Group;
  shell: THREE.MeshStandardMaterial;
  lamp: THREE.Sprite;
  age: number;
  seed: number;
  y0: number;
}

interface Dolphin {
  group: THREE.Group;
  u: number;
  /** Still above the water when the sequence ended: it finishes its arc and then hides. */
  tail: boolean;
}

interface Boat {
  group: THREE.Group;
  lamp: THREE.Sprite;
  seed: number;
}

const WARM = new THREE.Color(0xffc878);
const HALO_WARM = new THREE.Color(0xffe8b0);
const FLAME = new THREE.Color(0xffa040);
const CRAB = new THREE.Color(0xff5a2a);
const FIREFLY = new THREE.Color(0xf0d890);
/** The props' warm halos, at opacity 0.08 until their voice drives them. */
const addHalo = (parent: THREE.Object3D, size: number, x: number, y: number, z = 0): THREE.Sprite => glowAt(parent, size, 0xffa050, 0.08, x, y, z);
const BOARD_COLOURS = [0xe85a3a, 0x3ab0d8, 0xf0d040, 0x6ad06a, 0xe070b0, 0xf4f0e0];

export class BeachWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly pieceStep = pieceStep();
  dist = 0;
  speed = 6;
  intensity = 0;
  tension = 0;
  swell = 0;
  fireSurge = 0;
  dropFlip = 0;
  tideSurge = 0;
  bassSwell = 0;
  kickHit = 0;
  airShimmer = 0;
  /** Sequence clock of the leaps, −1 while idle. */
  /**
   * The dolphins' sequence clock, −1 while they wait. Stored as a fraction first (as are
   * the dolphins' own clocks): a field that first held a whole number changes its kind
   * when the fraction comes, mid-show, and throws the step's compiled code away.
   */
  dolphinT = -0.5;
  private readonly dolphinAt: DolphinPose = { x: 0.5, y: 0.5, z: 0.5, pitch: 0.5 };
  dolphinRuns = 0;
  readonly swing = { angle: 0, vel: 0 };
  readonly kickWave = new KickWave(200, 140, 10);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  trunks!: THREE.InstancedMesh;
  fronds!: THREE.InstancedMesh;
  sparks!: THREE.Points;
  embers!: BurstPool;
  private readonly palmX = new Float32Array(N_PALM);
  private readonly palmZ = new Float32Array(N_PALM);
  private readonly palmS = new Float32Array(N_PALM);
  private readonly palmLean = new Float32Array(N_PALM);
  private readonly palmPhase = new Float32Array(N_PALM);
  private trunkMat!: THREE.MeshStandardMaterial;
  private frondMat!: THREE.MeshStandardMaterial;
  private sea!: THREE.Mesh<THREE.PlaneGeometry, THREE.MeshStandardMaterial>;
  private sunPath!: THREE.Mesh<THREE.PlaneGeometry, THREE.MeshBasicMaterial>;
  private foam: THREE.Mesh<THREE.PlaneGeometry, THREE.MeshStandardMaterial>[] = [];
  private props: Prop[] = [];
  private scrolling: THREE.Object3D[] = [];
  private windowMats: (THREE.MeshBasicMaterial | THREE.SpriteMaterial)[] = [];
  private lanterns: Lantern[] = [];
  private dolphins: Dolphin[] = [];
  private boats: Boat[] = [];
  private flameMat!: THREE.MeshStandardMaterial;
  private fireGlow!: THREE.Sprite;
  private readonly sparkBase = new Float32Array(N_SPARK * 2);
  private wood!: THREE.MeshStandardMaterial;
  private readonly sky = new THREE.Color(SKY);
  private readonly backdrop = new BackdropSky(this.sky, new THREE.Color(SKY), 0.25);
  private readonly col = new THREE.Color();
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e3 = new THREE.Euler();
  private readonly v3 = new THREE.Vector3();
  private readonly s3 = new THREE.Vector3();

  constructor() {
    super();
    this.bloomThresholdBase = 0.85;
    this.bloomStrengthBase = 0.5;
    this.useAO = false;
    this.useGrade = false;
  }

  override build(): void {
    this.dolphinT = -1;
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, 0.0075);
    scene.add(new THREE.AmbientLight(0x8a6a7a, 1.5));
    const sun = new THREE.DirectionalLight(0xffb070, 1.1);
    sun.position.set(-60, 14, -120);
    enableShadow(sun);
    scene.add(sun);

    const bump = ownCopy(bumpTexture());
    bump.wrapS = bump.wrapT = THREE.RepeatWrapping;
    bump.repeat.set(30, 60);
    const sandGeo = new THREE.PlaneGeometry(160, 480);
    sandGeo.rotateX(-Math.PI / 2);
    const sand = new THREE.Mesh(sandGeo, new THREE.MeshStandardMaterial({ color: 0x9a7e5e, roughness: 0.95, bumpMap: bump, bumpScale: 0.35 }));
    sand.position.set(74, 0, -200);
    sand.receiveShadow = true;
    scene.add(sand);

    const seaGeo = new THREE.PlaneGeometry(220, 480);
    seaGeo.rotateX(-Math.PI / 2);
    this.sea = new THREE.Mesh(
      seaGeo,
      new THREE.MeshStandardMaterial({ color: 0x0e4a52, roughness: 0.25, metalness: 0.2, emissive: 0x0a3a44, emissiveIntensity: 0.35 }),
    );
    this.sea.position.set(-118, -0.15, -200);
    scene.add(this.sea);

    this.sunPath = flatGlow(16, 200, 0xffaa55, 0.32);
    this.sunPath.position.set(-55, -0.05, -150);
    this.sunPath.rotation.y = 0.32;
    scene.add(this.sunPath);
    // The sun and its band stand far beyond the fog's reach; fogged they would vanish.
    const sunDisc = glowSprite(54, 54, 0xff9a50, 0.6);
    sunDisc.material.fog = false;
    sunDisc.position.set(-95, 14, -300);
    const band = glowSprite(640, 64, 0xd86a4a, 0.42);
    band.material.fog = false;
    band.position.set(-40, 6, -320);
    scene.add(sunDisc, band);

    this.buildPalms();
    this.wood = new THREE.MeshStandardMaterial({ color: 0x6a4a30, roughness: 0.9 });
    for (let k = 0; k < VOICES; k++) {
      const p = this.makeProp(k);
      const side = k % 2 === 0 ? -1 : 1;
      p.group.position.set(side * (3 + 0.4 * p.clear), 0, 10 - (k / 16) * TORCH_SPAN);
      p.group.rotation.y = side * -0.5;
      scene.add(p.group);
      this.props.push(p);
    }
    this.buildBonfire();
    this.buildLanterns();
    this.buildDolphins();
    this.buildBoats();
    this.buildShore();

    for (let i = 0; i < N_FOAM; i++) {
      const geo = new THREE.PlaneGeometry(1.4, 480);
      geo.rotateX(-Math.PI / 2);
      const m = new THREE.Mesh(
        geo,
        new THREE.MeshStandardMaterial({ color: 0xeaf4f2, emissive: 0xbcd8d4, emissiveIntensity: 0.4, transparent: true, opacity: 0.4, depthWrite: false }),
      );
      m.position.set(-12 - 7 * i, -0.1, -200);
      scene.add(m);
      this.foam.push(m);
    }
  }

  private buildPalms(): void {
    const trunkGeo = jitterGeometry(new THREE.CylinderGeometry(0.16, 0.3, 9, 7, 6), 0.04);
    this.trunkMat = new THREE.MeshStandardMaterial({ color: 0x4a3826, roughness: 0.9, emissive: 0xff9a50, emissiveIntensity: 0.06 });
    this.trunks = new THREE.InstancedMesh(trunkGeo, this.trunkMat, N_PALM);
    const frondGeo = new THREE.ConeGeometry(1.1, 5.2, 6, 1);
    frondGeo.translate(0, 2.6, 0); // pivot at its base
    this.frondMat = new THREE.MeshStandardMaterial({ color: 0x1d3a22, roughness: 0.8, emissive: 0x6a8a3a, emissiveIntensity: 0.07, side: THREE.DoubleSide });
    this.fronds = new THREE.InstancedMesh(frondGeo, this.frondMat, N_PALM * FRONDS);
    // Fronds are ordered palm by palm and drawn five for every trunk drawn, so no frond of
    // an undrawn palm hangs in the air; the budget's own cut would leave a remainder.
    this.fronds.count = FRONDS * scaleCount(N_PALM);
    this.fronds.userData[DETAIL_APPLIED] = true;
    for (const m of [this.trunks, this.fronds]) {
      m.castShadow = true;
      m.frustumCulled = false;
      this.scene.add(m);
    }
    for (let i = 0; i < N_PALM; i++) {
      this.palmX[i] = rand(7, 33);
      this.palmZ[i] = 10 - (i / N_PALM) * DEPTH;
      this.palmS[i] = rand(0.8, 1.7);
      this.palmLean[i] = rand(0.1, 0.3);
      this.palmPhase[i] = rand(0, Math.PI * 2);
    }
  }

  private buildBonfire(): void {
    const logs = new THREE.Mesh(new THREE.ConeGeometry(1.3, 1.2, 7), new THREE.MeshStandardMaterial({ color: 0x3a2414, roughness: 0.95 }));
    logs.position.set(FIRE.x, 0.6, FIRE.z);
    logs.castShadow = true;
    this.flameMat = new THREE.MeshStandardMaterial({ color: 0x401808, emissive: 0xff8a30, emissiveIntensity: 0.9 });
    const flame = new THREE.Mesh(new THREE.ConeGeometry(0.8, 2.2, 8), this.flameMat);
    flame.position.set(FIRE.x, 2, FIRE.z);
    this.fireGlow = glowSprite(10, 10, 0xff9a40, 0.16);
    this.fireGlow.position.set(FIRE.x, 2.5, FIRE.z);
    this.scene.add(logs, flame, this.fireGlow);

    const pos = new Float32Array(N_SPARK * 3);
    for (let i = 0; i < N_SPARK; i++) {
      const x = FIRE.x + rand(-0.4, 0.4);
      const z = FIRE.z + rand(-0.4, 0.4);
      this.sparkBase[i * 2] = x;
      this.sparkBase[i * 2 + 1] = z;
      pos.set([x, rand(2, 7 + 2 * Math.sin(i)), z], i * 3);
    }
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    this.sparks = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        map: glowTexture(), color: 0xffb060, size: 0.3, transparent: true, opacity: 0.7, depthWrite: false, blending: THREE.AdditiveBlending,
      }),
    );
    this.sparks.frustumCulled = false;
    this.scene.add(this.sparks);
    this.embers = new BurstPool(this.scene, glowTexture(), 1, N_EMBER, { size: 0.8, life: 2.2, gravity: 2.5, floorY: 0.2 });
  }

  private buildLanterns(): void {
    const shellGeo = new THREE.CylinderGeometry(0.55, 0.4, 1.1, 10, 1, true);
    for (let i = 0; i < N_LANTERN; i++) {
      const group = new THREE.Group();
      const shell = new THREE.MeshStandardMaterial({ color: 0xc89858, emissive: 0xff9a40, emissiveIntensity: 0.6, roughness: 0.8, side: THREE.DoubleSide });
      group.add(new THREE.Mesh(shellGeo, shell));
      const lamp = glowSprite(1.8, 1.8, 0xffb060, 0);
      group.add(lamp);
      group.visible = false;
      this.scene.add(group);
      this.lanterns.push({ group, shell, lamp, age: -1, seed: rand(0, Math.PI * 2), y0: 1.5 });
    }
  }

  private buildDolphins(): void {
    const mat = new THREE.MeshStandardMaterial({ color: 0x5a6a78, roughness: 0.35, metalness: 0.1 });
    const bodyGeo = new THREE.SphereGeometry(0.5, 14, 10);
    bodyGeo.scale(0.7, 0.8, 2.6);
    const tailGeo = new THREE.ConeGeometry(0.45, 0.9, 4);
    tailGeo.rotateX(Math.PI / 2);
    tailGeo.scale(1.6, 0.3, 1);
    const finGeo = new THREE.ConeGeometry(0.22, 0.6, 4);
    for (let k = 0; k < N_DOLPHIN; k++) {
      const g = new THREE.Group();
      // Nose along +z, the way it travels.
      addMesh(g, bodyGeo, mat);
      addMesh(g, tailGeo, mat, 0, 0, -1.55);
      addMesh(g, finGeo, mat, 0, 0.55, -0.1).rotation.x = -0.5;
      g.visible = false;
      this.scene.add(g);
      const d = { group: g, u: 0.5, tail: false };
      d.u = 0;
      this.dolphins.push(d);
    }
  }

  private buildBoats(): void {
    const hullMat = new THREE.MeshStandardMaterial({ color: 0x5a3a28, roughness: 0.85 });
    const sailMat = new THREE.MeshStandardMaterial({ color: 0xe8d8c0, roughness: 0.9, side: THREE.DoubleSide });
    for (let i = 0; i < N_BOAT; i++) {
      const g = new THREE.Group();
      addMesh(g, new THREE.BoxGeometry(1.6, 0.7, 4.2), hullMat);
      addMesh(g, new THREE.BoxGeometry(1.1, 0.6, 1.2), hullMat, 0, 0.6, 0.6);
      if (i === 2) {
        addMesh(g, new THREE.CylinderGeometry(0.06, 0.06, 4.2, 5), hullMat, 0, 2.4, -0.4);
        const sail = new THREE.BufferGeometry();
        sail.setAttribute("position", new THREE.Float32BufferAttribute([0, 0.6, -0.3, 0, 4.3, -0.3, 0, 0.6, -2.2], 3));
        sail.computeVertexNormals();
        addMesh(g, sail, sailMat);
      }
      const lamp = glowSprite(1.4, 1.4, 0xffc070, 0.4);
      lamp.position.set(0, 1.3, 1.6);
      g.add(lamp);
      g.scale.setScalar(rand(0.7, 1.5));
      g.position.set(rand(-70, -20), 0.4, -40 - 55 * i);
      g.rotation.y = rand(-0.6, 0.6);
      this.scene.add(g);
      this.boats.push({ group: g, lamp, seed: rand(0, Math.PI * 2) });
    }
  }

  /** Shacks, surfboards and hammocks: they scroll with the walk and keep their x. */
  private buildShore(): void {
    const body = new THREE.MeshStandardMaterial({ color: 0x8a6a48, roughness: 0.9 });
    const thatch = new THREE.MeshStandardMaterial({ color: 0xa08450, roughness: 1 });
    const windowMat = () => {
      const m = new THREE.MeshBasicMaterial({ color: 0xffc070, transparent: true, opacity: 0.35, side: THREE.DoubleSide });
      this.windowMats.push(m);
      return m;
    };
    const shacks: [number, number, boolean][] = [
      [11.5, -60, false],
      [10.5, -170, true],
      [13, -290, false],
    ];
    for (const [x, z, wide] of shacks) {
      const g = new THREE.Group();
      const w = wide ? 7 : 4;
      const walls = addMesh(g, new THREE.BoxGeometry(4, 2.8, w), body, 0, 1.4);
      walls.castShadow = true;
      const roof = addMesh(g, new THREE.ConeGeometry(w * 0.8, 1.8, 4), thatch, 0, 3.7);
      roof.rotation.y = Math.PI / 4;
      roof.scale.set(4 / w + 0.2, 1, 1);
      // The window faces the walk (−x).
      addMesh(g, new THREE.PlaneGeometry(1.4, 0.9), windowMat(), -2.01, 1.7).rotation.y = -Math.PI / 2;
      if (wide) {
        addMesh(g, new THREE.BoxGeometry(0.8, 1.1, 5.6), body, -2.4, 0.55);
        for (let b = 0; b < 7; b++) {
          const bulb = glowSprite(0.7, 0.7, b % 2 === 0 ? 0xff7a9a : 0x7adfff, 0.35);
          bulb.position.set(-2.3, 2.85, -3 + b);
          this.windowMats.push(bulb.material);
          g.add(bulb);
        }
      }
      g.position.set(x, 0, z);
      this.scene.add(g);
      this.scrolling.push(g);
    }
    const boardGeo = new THREE.CapsuleGeometry(0.32, 2.1, 4, 10);
    boardGeo.scale(1, 1, 0.16);
    for (let i = 0; i < 6; i++) {
      const m = new THREE.Mesh(boardGeo, new THREE.MeshStandardMaterial({ color: BOARD_COLOURS[i], roughness: 0.4 }));
      m.position.set(rand(5.5, 9.5), 1.1, -25 - 58 * i);
      m.rotation.set(0, rand(-1, 1), rand(-0.2, 0.2));
      m.castShadow = true;
      this.scene.add(m);
      this.scrolling.push(m);
    }
    const post = new THREE.CylinderGeometry(0.08, 0.1, 1.8, 6);
    const bedGeo = new THREE.PlaneGeometry(3.2, 0.9, 12, 1);
    const bp = bedGeo.getAttribute("position");
    for (let v = 0; v < bp.count; v++) {
      const u = bp.getX(v) / 1.6;
      bp.setXYZ(v, bp.getX(v), -0.55 * (1 - u * u), bp.getY(v));
    }
    bedGeo.computeVertexNormals();
    const cloth = new THREE.MeshStandardMaterial({ color: 0xc85a48, roughness: 0.9, side: THREE.DoubleSide });
    for (let i = 0; i < 3; i++) {
      const g = new THREE.Group();
      addMesh(g, post, this.wood, -1.8, 0.9);
      addMesh(g, post, this.wood, 1.8, 0.9);
      addMesh(g, bedGeo, cloth, 0, 1.45);
      g.position.set(rand(8.5, 11.5), 0, -95 - 110 * i);
      g.rotation.y = Math.PI / 2 + rand(-0.3, 0.3);
      this.scene.add(g);
      this.scrolling.push(g);
    }
  }

  // -------------------------------------------------------------------------
  // Props, one per voice

  private makeProp(k: number): Prop {
    const g = new THREE.Group();
    const wood = this.wood;
    const lit = (m: THREE.MeshStandardMaterial, c: THREE.Color, v: number, toward?: THREE.Color, share = 0) => {
      m.emissive.copy(c);
      if (toward) m.emissive.lerp(toward, share);
      m.emissiveIntensity = v;
      return v;
    };
    const glowTo = (s: THREE.Sprite, c: THREE.Color, v: number, toward?: THREE.Color, share = 0) => {
      s.material.color.copy(c);
      if (toward) s.material.color.lerp(toward, share);
      s.material.opacity = v;
      return v;
    };
    let drive: Prop["drive"];
    switch (k) {
      case 0: {
        const white = new THREE.MeshStandardMaterial({ color: 0xe8e0d4, roughness: 0.9 });
        const red = new THREE.MeshStandardMaterial({ color: 0xb02a22, roughness: 0.9 });
        addMesh(g, new THREE.CylinderGeometry(0.55, 0.85, 6, 12), white, 0, 3).castShadow = true;
        addMesh(g, new THREE.CylinderGeometry(0.72, 0.75, 0.7, 12), red, 0, 3.2);
        const room = glowMaterial(0x303030, 0.2);
        addMesh(g, new THREE.CylinderGeometry(0.5, 0.5, 0.9, 10), room, 0, 6.45);
        addMesh(g, new THREE.ConeGeometry(0.65, 0.7, 10), red, 0, 7.25);
        const beamGeo = new THREE.ConeGeometry(1.3, 9, 12, 1, true);
        beamGeo.translate(0, -4.5, 0);
        const beamMat = new THREE.MeshBasicMaterial({
          color: 0xffffff, transparent: true, opacity: 0.02, depthWrite: false, side: THREE.DoubleSide, blending: THREE.AdditiveBlending,
        });
        const beams = new THREE.Group();
        beams.position.y = 6.45;
        addMesh(beams, beamGeo, beamMat).rotation.z = Math.PI / 2;
        addMesh(beams, beamGeo, beamMat).rotation.z = -Math.PI / 2;
        g.add(beams);
        const halo = addHalo(g, 2.6, 0, 6.45);
        drive = ({ a, fl, c, dt }) => {
          beams.rotation.y += (0.3 + 2.6 * a + 1.4 * fl) * dt;
          beamMat.color.copy(c);
          beamMat.opacity = 0.02 + 0.07 * a + 0.06 * fl;
          lit(room, c, 0.2 + 1.2 * a + 1.4 * fl, HALO_WARM, 0.5);
          return glowTo(halo, c, 0.08 + 0.4 * a + 0.5 * fl, HALO_WARM, 0.5);
        };
        break;
      }
      case 1: {
        const legGeo = new THREE.CylinderGeometry(0.07, 0.07, 1.8, 5);
        for (const [x, z] of [[-0.7, -0.7], [0.7, -0.7], [-0.7, 0.7], [0.7, 0.7]]) addMesh(g, legGeo, wood, x, 0.9, z);
        addMesh(g, new THREE.BoxGeometry(1.8, 1.4, 1.8), wood, 0, 2.5).castShadow = true;
        addMesh(g, new THREE.BoxGeometry(2.2, 0.15, 2.2), wood, 0, 3.3);
        const win = glowMaterial(0x202020, 0.12);
        addMesh(g, new THREE.PlaneGeometry(1, 0.6), win, 0, 2.6, 0.91);
        const pool = flatGlow(4.8, 4.8, 0xffa050, 0.03);
        pool.position.y = 0.04;
        g.add(pool);
        drive = ({ a, fl, c }) => {
          lit(win, c, 0.12 + 1.8 * a + 2.2 * fl, WARM, 0.6);
          lightGlow(pool, c, 0.03 + 0.22 * a + 0.26 * fl);
          return win.emissiveIntensity;
        };
        break;
      }
      case 2: {
        const skins = [0, 1, 2].map((d) => {
          const h = 0.9 - 0.15 * d;
          addMesh(g, new THREE.CylinderGeometry(0.32, 0.22, h, 10), wood, (d - 1) * 0.75, h / 2, d === 1 ? -0.3 : 0);
          const m = glowMaterial(0xd8c0a0, 0.04);
          addMesh(g, new THREE.CylinderGeometry(0.33, 0.33, 0.04, 10), m, (d - 1) * 0.75, h + 0.02, d === 1 ? -0.3 : 0);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < skins.length; i++) {
            const m = skins[i];
            top = Math.max(top, lit(m, c, 0.04 + a * (0.5 + 0.3 * Math.sin(5 * t + 2.1 * i)) + 2.2 * fl));
          }
          return top;
        };
        break;
      }
      case 3: {
        addMesh(g, new THREE.CylinderGeometry(0.06, 0.06, 2.8, 5), wood, 0, 1.4);
        addMesh(g, new THREE.ConeGeometry(1.7, 0.8, 10), new THREE.MeshStandardMaterial({ color: 0xa08450, roughness: 1 }), 0, 2.9).castShadow = true;
        const lantern = addHalo(g, 1.4, 0.9, 2.1);
        drive = ({ a, fl, c }) => glowTo(lantern, c, 0.06 + 0.4 * a + 0.45 * fl, WARM, 0.5);
        break;
      }
      case 4: {
        const faces = [0, 1, 2].map((tier) => {
          addMesh(g, new THREE.CylinderGeometry(0.42 - 0.05 * tier, 0.46 - 0.05 * tier, 0.9, 8), wood, 0, 0.45 + 0.9 * tier);
          const m = glowMaterial(0x302010, 0.05);
          addMesh(g, new THREE.BoxGeometry(0.5, 0.35, 0.1), m, 0, 0.5 + 0.9 * tier, 0.42 - 0.05 * tier);
          return m;
        });
        drive = ({ a, fl, c }) => {
          let top = 0;
          for (let i = 0; i < faces.length; i++) {
            const m = faces[i];
            top = Math.max(top, lit(m, c, 0.05 + (3.4 * a > i ? 1 : 0) * (0.6 + 1.6 * a) + fl));
          }
          return top;
        };
        break;
      }
      case 5: {
        const leg = new THREE.CylinderGeometry(0.06, 0.06, 2.7, 5);
        for (const x of [-1.1, 1.1]) {
          for (const s of [-1, 1]) addMesh(g, leg, wood, x, 1.25, s * 0.45).rotation.x = s * -0.35;
        }
        addMesh(g, new THREE.CylinderGeometry(0.05, 0.05, 2.3, 5), wood, 0, 2.5).rotation.z = Math.PI / 2;
        const seat = new THREE.Group();
        seat.position.y = 2.5;
        const cord = new THREE.CylinderGeometry(0.015, 0.015, 1.9, 3);
        addMesh(seat, cord, wood, -0.4, -0.95);
        addMesh(seat, cord, wood, 0.4, -0.95);
        addMesh(seat, new THREE.BoxGeometry(0.95, 0.06, 0.35), wood, 0, -1.9);
        g.add(seat);
        const lantern = addHalo(g, 1, 1.1, 2.75);
        const swing = this.swing;
        drive = ({ a, fl, c, dt }) => {
          swingStep(swing, fl, dt);
          seat.rotation.x = swing.angle;
          return glowTo(lantern, c, 0.05 + 0.35 * a + 0.4 * fl);
        };
        break;
      }
      case 6: {
        const hull = addMesh(g, new THREE.CylinderGeometry(0.35, 0.35, 3.6, 10, 1, false, 0, Math.PI), wood, 0, 0.85);
        hull.rotation.set(Math.PI / 2, 0, Math.PI);
        addMesh(g, new THREE.CylinderGeometry(0.12, 0.12, 3, 6), wood, 1.1, 0.75).rotation.x = Math.PI / 2;
        for (const z of [-1, 1]) {
          addMesh(g, new THREE.BoxGeometry(0.1, 0.6, 0.1), wood, 0, 0.3, z);
          addMesh(g, new THREE.BoxGeometry(1.2, 0.05, 0.06), wood, 0.55, 0.85, z * 0.6);
        }
        const lamp = addHalo(g, 1, 0, 1.3, 1.8);
        drive = ({ a, fl, c }) => glowTo(lamp, c, 0.05 + 0.4 * a + 0.5 * fl, WARM, 0.4);
        break;
      }
      case 7: {
        addMesh(g, new THREE.CylinderGeometry(0.06, 0.08, 2.4, 6), wood, 0, 1.2);
        addMesh(g, new THREE.CylinderGeometry(0.16, 0.1, 0.35, 8), wood, 0, 2.5);
        const flameMat = glowMaterial(0x401808, 0.7);
        const flame = addMesh(g, new THREE.ConeGeometry(0.16, 0.55, 8), flameMat, 0, 2.9);
        const halo = addHalo(g, 2.6, 0, 2.9);
        drive = ({ a, fl, c, t }) => {
          lit(flameMat, c, 0.7 + 2.2 * a + 3 * fl, FLAME, 0.55);
          flame.scale.setScalar((0.8 + 0.5 * a + 0.5 * fl) * (1 + 0.12 * Math.sin(11 * t)));
          return glowTo(halo, c, Math.min(0.5, 0.08 + 0.3 * a + 0.35 * fl));
        };
        break;
      }
      case 8: {
        const drift = new THREE.MeshStandardMaterial({ color: 0xa89078, roughness: 1 });
        const arcGeo = new THREE.TorusGeometry(1.3, 0.09, 6, 16, Math.PI);
        const lights: THREE.MeshStandardMaterial[] = [];
        const bulb = new THREE.SphereGeometry(0.09, 6, 4);
        for (const z of [-0.7, 0.7]) {
          addMesh(g, arcGeo, drift, 0, 0, z);
          for (let l = 0; l < 3; l++) {
            const m = glowMaterial(0x303030, 0.04);
            const a = (Math.PI * (l + 1)) / 4;
            addMesh(g, bulb, m, 1.3 * Math.cos(a), 1.3 * Math.sin(a), z);
            lights.push(m);
          }
        }
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < lights.length; i++) {
            const m = lights[i];
            top = Math.max(top, lit(m, c, 0.04 + a * (0.3 + 0.18 * Math.sin(6 * t + 1.9 * i)) + 0.35 * fl));
          }
          return top;
        };
        break;
      }
      case 9: {
        const sandMat = new THREE.MeshStandardMaterial({ color: 0xc8a878, roughness: 1 });
        addMesh(g, new THREE.BoxGeometry(1.8, 0.5, 1.2), sandMat, 0, 0.25);
        const windows = glowMaterial(0x202020, 0.08);
        let flag: THREE.Mesh | null = null;
        [-0.6, 0, 0.6].forEach((x, i) => {
          const h = i === 1 ? 1.3 : 0.9;
          addMesh(g, new THREE.CylinderGeometry(0.22, 0.28, h, 8), sandMat, x, 0.5 + h / 2);
          addMesh(g, new THREE.ConeGeometry(0.26, 0.35, 8), sandMat, x, 0.68 + h);
          addMesh(g, new THREE.PlaneGeometry(0.12, 0.18), windows, x, 0.35 + h * 0.7, 0.26);
          if (i === 1) {
            addMesh(g, new THREE.CylinderGeometry(0.015, 0.015, 0.6, 3), this.wood, 0, 2.15);
            flag = addMesh(g, new THREE.PlaneGeometry(0.4, 0.22), new THREE.MeshStandardMaterial({ color: 0xd83a2a, side: THREE.DoubleSide }), 0, 2.32);
            flag.geometry.translate(0.2, 0, 0);
          }
        });
        drive = ({ a, fl, c, t }) => {
          if (flag) flag.rotation.y = Math.sin(4 * t) * (0.2 + 0.5 * a);
          return lit(windows, c, 0.08 + 1.8 * a + 2.2 * fl, WARM, 0.5);
        };
        break;
      }
      case 10: {
        for (const x of [-2, 2]) addMesh(g, new THREE.CylinderGeometry(0.06, 0.07, 2.6, 5), wood, x, 1.3);
        const bulbs = Array.from({ length: 7 }, (_, b) => {
          const u = (b + 1) / 8;
          const s = glowSprite(0.6, 0.6, 0xffa050, 0.04);
          s.position.set(-2 + 4 * u, 2.5 - 0.5 * 4 * u * (1 - u), 0);
          g.add(s);
          return s;
        });
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < bulbs.length; i++) {
            const s = bulbs[i];
            top = Math.max(top, glowTo(s, c, 0.04 + a * (0.34 + 0.2 * Math.sin(8 * t + 2.3 * i)) + 0.4 * fl));
          }
          return top;
        };
        break;
      }
      case 11: {
        const shell = new THREE.MeshStandardMaterial({ color: 0xe8c8b0, roughness: 0.5 });
        const conch = addMesh(g, new THREE.ConeGeometry(0.45, 1.2, 9), shell, 0, 0.4);
        conch.rotation.z = Math.PI / 2;
        const mouth = addHalo(g, 1.3, -0.55, 0.4);
        drive = ({ a, fl, c }) => glowTo(mouth, c, 0.05 + 0.45 * a + 0.55 * fl);
        break;
      }
      case 12: {
        addMesh(g, jitterGeometry(new THREE.DodecahedronGeometry(0.9, 1), 0.12), new THREE.MeshStandardMaterial({ color: 0x4a4a50, roughness: 1 }), 0, 0.5).scale.set(1.3, 0.7, 1);
        const crabs = [0, 1, 2].map((i) => {
          const m = glowMaterial(0x501a10, 0.2);
          const a = i * 2.1;
          addMesh(g, new THREE.SphereGeometry(0.2, 8, 6), m, 1.3 * Math.cos(a), 0.12, 1.1 * Math.sin(a)).scale.set(1.3, 0.5, 1);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < crabs.length; i++) {
            const m = crabs[i];
            top = Math.max(top, lit(m, c, 0.2 + a * (0.8 + 0.4 * Math.sin(9 * t + 2.1 * i)) + 1.8 * fl, CRAB, 0.5));
          }
          return top;
        };
        break;
      }
      case 13: {
        addMesh(g, new THREE.CylinderGeometry(0.05, 0.06, 1.3, 5), wood, 0, 0.65);
        const glass = new THREE.MeshStandardMaterial({ color: 0xc8e0d8, roughness: 0.1, transparent: true, opacity: 0.3, depthWrite: false });
        addMesh(g, new THREE.CylinderGeometry(0.22, 0.22, 0.5, 10), glass, 0, 1.55);
        const fly = new THREE.SphereGeometry(0.045, 5, 4);
        const flies = [0, 1, 2, 3].map((i) => {
          const m = glowMaterial(0x303020, 0.03);
          addMesh(g, fly, m, 0.1 * Math.cos(i * 1.6), 1.4 + 0.09 * i, 0.1 * Math.sin(i * 1.6));
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < flies.length; i++) {
            const m = flies[i];
            top = Math.max(top, lit(m, c, 0.03 + 0.5 * a * Math.max(0, Math.sin(10 * t + 2.6 * i)) + 0.4 * fl, FIREFLY, 0.6));
          }
          return top;
        };
        break;
      }
      case 14: {
        for (const x of [-0.7, 0.7]) addMesh(g, new THREE.CylinderGeometry(0.04, 0.05, 2, 5), wood, x, 1);
        addMesh(g, new THREE.CylinderGeometry(0.04, 0.04, 1.5, 5), wood, 0, 2).rotation.z = Math.PI / 2;
        const shellGeo = new THREE.ConeGeometry(0.12, 0.35, 6);
        const shells = [0, 1, 2, 3, 4].map((i) => {
          const m = glowMaterial(0xe0d0c0, 0.05);
          const s = addMesh(g, shellGeo, m, -0.56 + 0.28 * i, 1.55);
          return { m, s };
        });
        drive = ({ a, fl, c, t }) => {
          let top = 0;
          for (let i = 0; i < shells.length; i++) {
            const { m, s } = shells[i];
            s.rotation.y = Math.sin(7 * t + 1.7 * i) * (0.3 + 0.9 * a);
            top = Math.max(top, lit(m, c, 0.05 + a * (0.6 + 0.35 * Math.sin(11 * t + 2.2 * i)) + 1.6 * fl));
          }
          return top;
        };
        break;
      }
      default: {
        addMesh(g, new THREE.CylinderGeometry(0.025, 0.03, 1.2, 4), wood, 0, 0.6);
        const core = addHalo(g, 0.7, 0, 1.25);
        const sparks = [0, 1, 2, 3].map((i) => addHalo(g, 0.35, 0.3 * Math.cos(i * 1.57), 1.25 + 0.3 * Math.sin(i * 1.57)));
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < sparks.length; i++) {
            const s = sparks[i];
            glowTo(s, c, 0.02 + 0.5 * a * Math.max(0, Math.sin(13 * t + 1.9 * i)) + 0.45 * fl);
          }
          return glowTo(core, c, 0.05 + a * (0.4 + 0.25 * Math.sin(16 * t)) + 0.6 * fl);
        };
        break;
      }
    }
    return { group: g, clear: CLEAR[k], drive, amp: 0, flash: 0, glow: 0 };
  }

  // -------------------------------------------------------------------------
  // Frame

  /** Section events: drops alternate fire surge and lanterns; any change sends the dolphins while none leap. */
  onSection(kind: SectionKind): void {
    if (kind === "none") return;
    if (kind === "drop") {
      if (this.dropFlip % 2 === 0) {
        this.fireSurge = 1;
        this.embers.burst(0, FIRE.x, FIRE.y, FIRE.z, { color: 0xffa040, up: 9, upJitter: 6, lateral: 3.5, glow: [1.5, 1, 0.4] });
      } else {
        for (const l of this.lanterns) {
          l.age = 0;
          l.group.position.set(rand(4, 18), l.y0, rand(-60, -20));
          l.group.visible = true;
        }
      }
      this.dropFlip++;
    }
    if (this.dolphinT < 0) {
      this.dolphinT = 0;
      this.dolphinRuns++;
      for (const d of this.dolphins) d.tail = false;
    }
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const t = input.timeSec;
    const intensity = render.intensity;
    const pulse = this.pulse;
    this.intensity = intensity;

    // 1. Walk.
    const move = travel(this, 6, 16, intensity, dt);
    const weave = 1.2 * Math.sin(0.014 * this.dist);
    this.camera.position.set(weave, 2.4 + 0.1 * Math.sin(0.05 * this.dist), 12);
    this.camera.lookAt(this.look.set(0.3 * weave - 2.5, 2, -60));
    this.camera.rotateZ(-0.03 * Math.sin(0.014 * this.dist));

    // 2. Source layer: exactly zero without sources.
    updateTide(this, this.reactor, input);
    const tension = buildTension(frame);
    this.tension = tension;
    tideBloom(this.bloom, this, 0.2, 0.12, tension);

    // 3. Palms.
    this.writePalms(move, t, intensity, pulse);

    // 4. Shacks, surfboards and hammocks.
    for (let i = 0; i < this.scrolling.length; i++) {
      const o = this.scrolling[i];
      o.position.z += move;
      if (o.position.z > SCROLL_LIMIT) o.position.z -= DEPTH;
    }
    const windows = 0.35 + 0.15 * intensity + 0.18 * pulse + 0.12 * this.airShimmer;
    for (let i = 0; i < this.windowMats.length; i++) {
      const m = this.windowMats[i];
      m.opacity = windows;
    }

    // 5–6. Drops from the world's own tracker; the leaps.
    this.fireSurge *= Math.exp(-dt / 2.2);
    const ev = this.sections.trackFrom(input);
    if (ev.change) this.onSection(ev.kind);
    this.embers.update(dt, 0.4 * move);
    const swell = frame.cal.bass;
    this.swell = swell;
    const seaY = -0.15 + 0.05 * Math.sin(0.5 * t) + 0.08 * swell + 0.06 * this.bassSwell + 0.05 * this.tideSurge;
    this.moveDolphins(dt, seaY);

    // 7. Kick wave.
    this.kickWave.step(dt, this.vFlash, this.kickHit);

    // 8. Props.
    const voices = frame.voices;
    const ps = this.pieceStep;
    ps.c = this.col;
    ps.t = t;
    ps.dt = dt;
    for (let k = 0; k < VOICES; k++) {
      const p = this.props[k];
      const g = p.group;
      g.position.z += move;
      if (g.position.z > PALM_LIMIT) {
        g.position.z -= TORCH_SPAN;
        const place = spreadPan(voices[k] ? voices[k].pan : 0, k);
        const sgn = place !== 0 ? Math.sign(place) : k % 2 === 0 ? -1 : 1;
        g.position.x = sgn * (2.6 + 0.4 * p.clear + 4 * Math.abs(place));
        g.rotation.y = sgn * -0.5;
      }
      const amp = voices[k] ? voices[k].amp : 0;
      const fl = Math.min(1.2, this.vFlash[k] + 0.45 * this.kickWave.weight(g.position.z) + 0.3 * this.tideSurge);
      palColor(render, k / 16, this.col);
      ps.a = amp;
      ps.fl = fl;
      p.glow = p.drive(ps);
      p.amp = amp;
      p.flash = fl;
    }

    // 9. Sky lanterns.
    for (let i = 0; i < this.lanterns.length; i++) {
      const l = this.lanterns[i];
      if (l.age < 0) continue;
      l.age += dt;
      const u = l.age / LANTERN_SEC;
      if (u >= 1) {
        l.age = -1;
        l.group.visible = false;
        l.lamp.material.opacity = 0;
        continue;
      }
      l.group.position.x += (0.6 * Math.sin(0.6 * t + l.seed) + 1.2) * dt;
      l.group.position.y = l.y0 + LANTERN_RISE * u;
      const fade = Math.sin(Math.PI * Math.min(1, u));
      l.lamp.material.opacity = fade * (0.3 + 0.2 * pulse);
      l.shell.emissiveIntensity = 0.3 + 1.2 * fade;
    }

    // 10. Bonfire and its sparks.
    this.flameMat.emissiveIntensity = 0.9 + 1.4 * intensity + 1.6 * pulse + 0.8 * tension + 2.6 * this.fireSurge;
    this.fireGlow.material.opacity = 0.16 + 0.18 * intensity + 0.25 * pulse + 0.1 * tension + 0.3 * this.fireSurge;
    const sp = this.sparks.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pa = sp.array as Float32Array;
    const rise = (1.5 + 5 * pulse) * dt;
    for (let i = 0; i < N_SPARK; i++) {
      const k = i * 3;
      pa[k] += 0.4 * Math.sin(2 * t + i) * dt;
      pa[k + 1] += rise;
      if (pa[k + 1] > 7 + 2 * Math.sin(i)) {
        pa[k] = this.sparkBase[i * 2];
        pa[k + 1] = 2;
        pa[k + 2] = this.sparkBase[i * 2 + 1];
      }
    }
    sp.needsUpdate = true;

    // 11. Boats.
    for (let i = 0; i < this.boats.length; i++) {
      const b = this.boats[i];
      b.group.position.y = 0.4 + 0.3 * Math.sin(0.7 * t + b.seed) + 0.3 * swell;
      b.group.rotation.z = 0.08 * Math.sin(0.6 * t + b.seed);
      b.lamp.material.opacity = 0.4 + 0.2 * pulse;
    }

    // 12. Surf.
    const foamStep = (0.9 + 2.4 * swell) * dt;
    const foamOpacity = 0.18 + 0.35 * swell + Math.min(0.35, 0.3 * this.bassSwell + 0.12 * this.airShimmer + 0.15 * this.kickHit);
    for (let i = 0; i < this.foam.length; i++) {
      const f = this.foam[i];
      f.position.x += foamStep;
      if (f.position.x > FOAM_SHORE) f.position.x -= FOAM_SPAN;
      f.position.y = seaY + 0.04;
      f.material.opacity = foamOpacity;
    }
    this.sea.position.y = seaY;
    this.sea.material.emissiveIntensity = 0.35 + 0.5 * swell + 0.3 * this.bassSwell + 0.2 * this.tideSurge;
    this.sunPath.material.opacity = 0.32 + 0.3 * intensity + 0.15 * pulse + 0.18 * tension + 0.15 * this.tideSurge + 0.1 * this.bassSwell;

    // 13. Sky and fog lean a quarter toward the palette background.
    this.backdrop.update(render, this.scene.fog as THREE.FogExp2);
  }

  private writePalms(move: number, t: number, intensity: number, pulse: number): void {
    const { m4, q, e3, v3, s3 } = this;
    const sway = 0.05 + 0.1 * intensity + 0.16 * pulse;
    const drawn = this.trunks.count;
    for (let i = 0; i < N_PALM; i++) {
      this.palmZ[i] += move;
      if (this.palmZ[i] > PALM_LIMIT) {
        this.palmZ[i] -= DEPTH;
        this.palmX[i] = rand(7, 33);
      }
      if (i >= drawn) continue;
      const s = this.palmS[i];
      const lean = this.palmLean[i];
      const x = this.palmX[i];
      const z = this.palmZ[i];
      // Its top leans inland, away from the sea.
      e3.set(0, 0, -lean);
      q.setFromEuler(e3);
      m4.compose(v3.set(x, 4.5 * s, z), q, s3.set(s, s, s));
      this.trunks.setMatrixAt(i, m4);
      const cx = x + 4.5 * s * Math.sin(lean);
      const cy = 8.73 * s * Math.cos(lean);
      const phase = this.palmPhase[i];
      for (let f = 0; f < FRONDS; f++) {
        const a = (2 * Math.PI * f) / FRONDS + phase;
        const d = 1.25 + 2.2 * sway * Math.sin(1.3 * t + phase + f);
        e3.set(Math.sin(a) * d, 0, Math.cos(a) * d);
        q.setFromEuler(e3);
        m4.compose(v3.set(cx, cy, z), q, s3.set(s, s, 0.18 * s));
        this.fronds.setMatrixAt(i * FRONDS + f, m4);
      }
    }
    this.trunks.instanceMatrix.needsUpdate = true;
    this.fronds.instanceMatrix.needsUpdate = true;
    this.trunkMat.emissiveIntensity = 0.06 + 0.08 * intensity + 0.12 * pulse;
    this.frondMat.emissiveIntensity = 0.07 + 0.1 * intensity + 0.1 * pulse;
  }

  private moveDolphins(dt: number, seaY: number): void {
    const running = this.dolphinT >= 0;
    if (running) {
      this.dolphinT += DOLPHIN_RATE * dt;
      if (this.dolphinT >= DOLPHIN_END) {
        this.dolphinT = -1;
        // One still above the water finishes its arc rather than vanishing in the air.
        for (let k = 0; k < N_DOLPHIN; k++) {
          const d = this.dolphins[k];
          d.tail = d.group.visible && d.group.position.y > seaY - DOLPHIN_HALF;
          if (!d.tail) d.group.visible = false;
        }
      }
    }
    for (let k = 0; k < N_DOLPHIN; k++) {
      const d = this.dolphins[k];
      if (this.dolphinT >= 0) d.u = this.dolphinT - 0.09 * k;
      else if (d.tail) d.u += DOLPHIN_RATE * dt;
      else continue;
      const p = dolphinPose(k, d.u, this.dolphinAt);
      const g = d.group;
      g.position.set(p.x, p.y, p.z);
      g.rotation.set(-p.pitch, 0, 0);
      if (this.dolphinT >= 0) g.visible = d.u >= 0;
      else if (p.y < seaY - DOLPHIN_HALF && Math.cos(3.2 * Math.PI * d.u) < 0) {
        d.tail = false;
        g.visible = false;
      }
    }
  }

  override probe(): ProbeState {
    const sparksDrawn = this.sparks ? Math.min(this.sparks.geometry.drawRange.count, N_SPARK) : 0;
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      swell: this.swell,
      fireSurge: this.fireSurge,
      dropFlip: this.dropFlip,
      kickWaveZ: this.kickWave.z,
      tideSurge: this.tideSurge,
      bassSwell: this.bassSwell,
      kickHit: this.kickHit,
      airShimmer: this.airShimmer,
      dolphinT: this.dolphinT,
      dolphinRuns: this.dolphinRuns,
      dolphins: this.dolphins.map((d) => ({ visible: d.group.visible, tail: d.tail, u: d.u, x: d.group.position.x, y: d.group.position.y, z: d.group.position.z, pitch: -d.group.rotation.x })),
      swing: { ...this.swing },
      lanterns: this.lanterns.map((l) => ({ age: l.age, x: l.group.position.x, y: l.group.position.y, z: l.group.position.z, visible: l.group.visible, lamp: l.lamp.material.opacity })),
      embers: this.embers ? { perEmitter: this.embers.perEmitter, idle: this.embers.idle(0), age: this.embers.ageOf(0) } : null,
      foam: this.foam.map((f) => ({ x: f.position.x, opacity: f.material.opacity })),
      seaY: this.sea?.position.y ?? null,
      seaEmissive: this.sea?.material.emissiveIntensity ?? null,
      sunPath: this.sunPath?.material.opacity ?? null,
      flame: this.flameMat?.emissiveIntensity ?? null,
      fireGlow: this.fireGlow?.material.opacity ?? null,
      windows: this.windowMats[0]?.opacity ?? null,
      sky: this.sky.getHex(),
      props: this.props.map((p) => ({ x: p.group.position.x, z: p.group.position.z, amp: p.amp, flash: p.flash, glow: p.glow })),
      palms: Array.from({ length: N_PALM }, (_, i) => ({ x: this.palmX[i], z: this.palmZ[i] })),
      counts: {
        trunks: this.trunks?.count,
        fronds: this.fronds?.count,
        sparks: sparksDrawn,
        embers: this.embers?.perEmitter,
        props: this.props.length,
        lanterns: this.lanterns.length,
        dolphins: this.dolphins.length,
      },
    };
  }
}
