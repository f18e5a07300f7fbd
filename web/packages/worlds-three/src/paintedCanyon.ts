// Painted Canyon: a winding desert highway through banded red rock country,
// starting in the evening and running through a full day and night, with rare
// rain and dry lightning on the horizon. Three parallax layers of striped
// mesas, buttes, delineator posts, saguaros, tumbleweeds that hop on the bass,
// a fuel station with a lit sign, a timber trestle a freight train crosses at
// section changes, and an eagle circling overhead. Sixteen rock formations,
// one per voice, glow in a sunset-tinted voice colour. Drops alternate a
// sunset blaze and a rockfall, and one of them comes at least every 70 s.
// Every element is built once and recycled by wrapping.

import * as THREE from "three";
import type { ModeInput, RenderParams, SectionEvent } from "@tavro/engine";
import { palColor, paletteKey, paletteMoved, spreadPan, VOICES, jitterGeometry, type ProbeState } from "./base";
import { BurstPool, flapWings, JourneyRig, makeFlapper, StreakPool, type Flapper, type RigReading } from "./rig";
import { glowSprite, KickWave, rand } from "./parts";
import { DriveWorld, RoadBend, roadStrip, scrollRow, writeRoadStrip } from "./kits/road";
import { glowTexture } from "./textures";
import {
  colourTexture,
  hoodooGeometry,
  paintDesertRoad,
  paintPetroglyphs,
  paintStationSign,
  paintStrata,
  STATION_SIGN_FACE,
} from "./paintedCanyonTextures";
import { Pose } from "./kits/pose";
import { travel } from "./kits/travel";

export const ROAD_HALF = 5.8;
export const TRACK = 540;
export const FORMATION_SPAN = 360;
const ROAD_ROWS = 80;
const ROAD_NEAR = 20;
const ROAD_FAR = -580;
const N_DASH = 34;
const N_MESA = 8;
const MESA_LAYERS = 3;
const MESA_SPAN = 600;
const N_BUTTE = 10;
const N_DELINEATOR = 26;
const N_WEED = 5;
const N_SAGUARO = 7;
const N_DUST = 320;
const STATION_SPAN = 700;
const TRESTLE_SPAN = 740;
const FREIGHT_SEC = 7;
const DROP_OVERDUE_START = 32;
const DROP_OVERDUE_SEC = 70;
const BLAZE_SEC = 2.8;
const RUMBLE_SEC = 1.6;
const HOP_SEC = 0.4;
const BURNT = new THREE.Color(0xc06a30);
const ORANGE = new THREE.Color(0xff7a36);
const ROCKFALL_COLOUR = new THREE.Color(0.62, 0.36, 0.24);

/** Minimum clearance of each formation from the road's edge. */
export const MIN_CLEAR = [8, 6.5, 6, 6.5, 3, 4.2, 3.2, 2.8, 2.4, 3.8, 4.2, 1.8, 3.4, 1.2, 2, 1.4];

interface Formation {
  group: THREE.Group;
  x: number;
  /** The lit parts' emissive intensities and halo opacities of the last frame. */
  glow: number[];
  drive: (s: FormationStep, c: THREE.Color) => void;
}

/**
 * A formation's step: its level a, flash f and the time t. The sixteen drives take them in
 * this record, as a number handed to a call that is not inlined (these are sixteen
 * closures behind one call) is boxed on the heap.
 */
interface FormationStep {
  a: number;
  f: number;
  t: number;
}

interface Weed {
  mesh: THREE.Mesh;
  x: number;
  z: number;
  size: number;
  roll: number;
  hop: number;
}

interface Placed {
  group: THREE.Group;
  x: number;
}

export class PaintedCanyonWorld extends DriveWorld {
  dist = 0;
  readonly roadBend = new RoadBend(0.0014, 0.8, 0.0085, 0.0036, 0.9);
  speed = 10;
  dropOverdue = DROP_OVERDUE_START;
  dropFlip = 0;
  blaze = 0;
  rumble = 0;
  tension = 0;
  wind = 3;
  freightT = -1;
  stationZ = -240;
  stationSide = 1;
  trestleZ = -380;
  scroll = 0;
  wingPhase = 0;
  wingAngle = 0;
  starsFired = 0;
  mesaGlow = [0, 0, 0];
  delineatorGlow = 0;
  signGlow = 0;
  poolOpacity = 0;
  dustOpacity = 0.25;
  readonly kickWave = new KickWave(320, 170, 60);
  rig!: JourneyRig;
  private reading: RigReading | null = null;

  private road!: THREE.Mesh;
  private roadMat!: THREE.MeshStandardMaterial;
  private readonly roadZ = new Float32Array(ROAD_ROWS);
  dashMesh!: THREE.InstancedMesh;
  private readonly dashZ = new Float32Array(N_DASH);
  private pool!: THREE.Mesh;
  readonly mesas: THREE.InstancedMesh[] = [];
  private readonly mesaPos = new Float32Array(MESA_LAYERS * N_MESA * 4); // x z sx sy
  private readonly mesaMats: THREE.MeshStandardMaterial[] = [];
  butteMesh!: THREE.InstancedMesh;
  private readonly buttePos = new Float32Array(N_BUTTE * 3); // x z scale
  private formations: Formation[] = [];
  delineatorMesh!: THREE.InstancedMesh;
  private delineatorMat!: THREE.MeshStandardMaterial;
  private readonly delineatorZ = new Float32Array(N_DELINEATOR);
  private weeds: Weed[] = [];
  private saguaros: (Placed & { z: number })[] = [];
  private station!: THREE.Group;
  private signMat!: THREE.MeshStandardMaterial;
  private signCanvas!: HTMLCanvasElement | OffscreenCanvas;
  private signTexture!: THREE.CanvasTexture;
  private trestle!: THREE.Group;
  private train!: THREE.Group;
  private eagle!: Flapper;
  dust!: THREE.Points;
  private rockfall!: BurstPool;
  private streaks!: StreakPool;
  private disposedWorld = false;

  private readonly pose = new Pose();
  private readonly col = new THREE.Color();
  private readonly formationStep: FormationStep = { a: 0.5, f: 0.5, t: 0.5 };
  private readonly formationCols = Array.from({ length: VOICES }, () => new THREE.Color());
  private readonly formationPal = paletteKey();
  private readonly aim = new THREE.Vector3();
  // The step's distance moved and its low hit, for the step's own parts: numbers handed to
  // a call the compiler does not inline are boxed on the heap.
  private move = 0.5;
  private low = 0.5;

  override build(): void {
    this.bloomThresholdBase = 0.75;
    this.bloomStrengthBase = 0.45;
    this.envIntensity = 0.35;
    const scene = this.scene;
    this.rig = new JourneyRig(scene, {
      night: 0x1c1020,
      startPhase: 0.7,
      dayLengthSec: 280,
      sunrise: 0xd8784a,
      morning: 0xc8a87a,
      day: 0xb8cce0,
      evening: 0x4a2c3a,
      sunset: 0xd8643a,
      ambientNight: 0x4a3448,
      ambientNightI: 0.9,
      ambientDay: 0xe8d0b0,
      ambientDayI: 1.6,
      dirNight: 0x8a7ab0,
      dirNightI: 0.45,
      dirDay: 0xffb070,
      dirDayI: 1.4,
      dirPos: [-55, 16, -90],
      shadows: true,
      fogNight: 0.0065,
      fogDay: 0.005,
      fogRain: 0.004,
      weather: { bias: -0.12 },
      rain: {},
      lightning: { bolts: { cloudY: 70 } },
      celestial: { sunScale: 1.7, sunX: -60 },
    });
    const glow = glowTexture();

    const floor = new THREE.Mesh(new THREE.PlaneGeometry(380, 660), new THREE.MeshStandardMaterial({ color: 0x7a4630, roughness: 1 }));
    floor.rotation.x = -Math.PI / 2;
    floor.position.set(0, -0.08, -280);
    floor.receiveShadow = true;
    scene.add(floor);

    // The road: one indexed strip whose rows follow the bend.
    const set = paintDesertRoad();
    const map = colourTexture(set.color, true);
    const emissiveMap = colourTexture(set.emissive, true);
    const roughnessMap = new THREE.CanvasTexture(set.roughness as HTMLCanvasElement);
    roughnessMap.wrapS = roughnessMap.wrapT = THREE.RepeatWrapping;
    for (const t of [map, emissiveMap, roughnessMap]) t.repeat.set(1, 8);
    const roadGeo = roadStrip(this.roadZ, ROAD_NEAR, ROAD_FAR, false);
    this.roadMat = new THREE.MeshStandardMaterial({
      color: 0xb8b4ac, map, roughness: 1, roughnessMap, metalness: 0.15, emissive: 0xffe2b0, emissiveMap, emissiveIntensity: 0.16,
    });
    this.road = new THREE.Mesh(roadGeo, this.roadMat);
    this.road.frustumCulled = false;
    this.road.receiveShadow = true;
    writeRoadStrip(this.road.geometry, this.roadZ, ROAD_HALF, this.roadBend);
    roadGeo.computeVertexNormals();
    scene.add(this.road);

    this.dashMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.2, 0.025, 2.4), new THREE.MeshBasicMaterial({ color: 0x9a8a62 }), N_DASH);
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = -i * (TRACK / N_DASH);

    this.pool = new THREE.Mesh(
      new THREE.PlaneGeometry(9, 22),
      new THREE.MeshBasicMaterial({ map: glow, color: 0xffe8c8, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.pool.rotation.x = -Math.PI / 2;
    this.pool.position.set(0, 0.04, -9);
    scene.add(this.pool);

    // Mesas: three parallax layers of eight striped blocks.
    const mesaGeo = new THREE.BoxGeometry(26, 22, 30, 6, 5, 6);
    const mp = mesaGeo.getAttribute("position") as THREE.BufferAttribute;
    for (let i = 0; i < mp.count; i++) {
      const x = mp.getX(i);
      const y = mp.getY(i);
      const z = mp.getZ(i);
      mp.setXYZ(i, x + 1.1 * Math.sin(0.45 * y + 0.3 * z), y, z + 1.1 * Math.sin(0.4 * y + 0.25 * x));
    }
    mesaGeo.translate(0, 11, 0);
    mesaGeo.computeVertexNormals();
    for (let L = 0; L < MESA_LAYERS; L++) {
      const mat = new THREE.MeshStandardMaterial({
        map: colourTexture(paintStrata(L + 1)), roughness: 0.95, emissive: 0xff7a36, emissiveIntensity: 0.02,
      });
      this.mesaMats.push(mat);
      const mesh = new THREE.InstancedMesh(L === 0 ? mesaGeo : mesaGeo.clone(), mat, N_MESA);
      this.mesas.push(mesh);
      for (let k = 0; k < N_MESA; k++) {
        const o = (L * N_MESA + k) * 4;
        this.mesaPos[o + 1] = 50 - ((k + rand(0, 0.8)) * MESA_SPAN) / N_MESA;
        this.placeMesa(L, k);
      }
    }

    // Buttes.
    const butteGeo = new THREE.CylinderGeometry(3.2, 4.4, 18, 10, 3);
    butteGeo.translate(0, 9, 0);
    this.butteMesh = new THREE.InstancedMesh(
      jitterGeometry(butteGeo, 0.25),
      new THREE.MeshStandardMaterial({ map: colourTexture(paintStrata(7)), roughness: 0.95 }),
      N_BUTTE,
    );
    for (let i = 0; i < N_BUTTE; i++) {
      this.buttePos[i * 3 + 1] = 30 - ((i + rand(0, 0.8)) * TRACK) / N_BUTTE;
      this.placeButte(i);
    }

    // Delineator posts in pairs.
    this.delineatorMat = new THREE.MeshStandardMaterial({ color: 0x4a4a44, roughness: 0.6, emissive: 0xd8e8d0, emissiveIntensity: 0.35 });
    this.delineatorMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.16, 1.1, 0.05), this.delineatorMat, N_DELINEATOR);
    for (let i = 0; i < N_DELINEATOR; i++) this.delineatorZ[i] = -(i >> 1) * (TRACK / (N_DELINEATOR / 2));

    for (const m of [this.dashMesh, this.delineatorMesh, this.butteMesh, ...this.mesas]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
      scene.add(m);
    }
    this.butteMesh.castShadow = false;

    // Rock formations, one per voice.
    const rockMap = colourTexture(paintStrata(4));
    const petroglyph = colourTexture(paintPetroglyphs());
    const hoodoo = hoodooGeometry();
    for (let i = 0; i < VOICES; i++) {
      const f = this.makeFormation(i, rockMap, petroglyph, hoodoo);
      const side = i % 2 === 0 ? -1 : 1;
      f.x = side * (ROAD_HALF + MIN_CLEAR[i] + 3 + rand(0, 10));
      f.group.position.z = (-FORMATION_SPAN * i) / 16;
      f.group.rotation.y = side < 0 ? 0.55 : -0.55;
      f.group.traverse((o) => {
        if ((o as THREE.Mesh).isMesh) o.castShadow = true;
      });
      scene.add(f.group);
      this.formations.push(f);
    }

    // Tumbleweeds.
    const weedMat = new THREE.MeshBasicMaterial({ color: 0xa8885a, wireframe: true });
    for (let i = 0; i < N_WEED; i++) {
      const size = rand(0.5, 1.1);
      const mesh = new THREE.Mesh(jitterGeometry(new THREE.IcosahedronGeometry(size, 1), 0.18 * size), weedMat);
      scene.add(mesh);
      this.weeds.push({ mesh, x: rand(-42, 30), z: rand(-170, -20), size, roll: 0, hop: 0 });
    }

    // Saguaros.
    const cactus = new THREE.MeshStandardMaterial({ color: 0x4f6a3a, roughness: 0.85 });
    for (let i = 0; i < N_SAGUARO; i++) {
      const g = new THREE.Group();
      const h = rand(3.2, 5.8);
      const trunk = new THREE.Mesh(new THREE.CylinderGeometry(0.32, 0.38, h, 8), cactus);
      trunk.position.y = h / 2;
      g.add(trunk);
      for (const s of [-1, 1]) {
        if (Math.random() >= 0.7) continue;
        const y = rand(0.35, 0.6) * h;
        const up = rand(0.9, 1.6);
        const out = new THREE.Mesh(new THREE.CylinderGeometry(0.2, 0.2, 0.8, 6), cactus);
        out.rotation.z = Math.PI / 2;
        out.position.set(s * 0.7, y, 0);
        const rise = new THREE.Mesh(new THREE.CylinderGeometry(0.19, 0.22, up, 6), cactus);
        rise.position.set(s * 1.05, y + up / 2, 0);
        g.add(out, rise);
      }
      scene.add(g);
      const side = Math.random() < 0.5 ? -1 : 1;
      this.saguaros.push({ group: g, x: side * rand(9.3, 29.3), z: (-TRACK * i) / N_SAGUARO - rand(0, 30) });
    }

    this.buildStation(glow);
    this.buildTrestle(glow);

    this.eagle = makeFlapper(scene, { wingW: 2.6, wingH: 0.9, bodyLen: 1.8, color: 0x3a2818 });

    const dp = new Float32Array(N_DUST * 3);
    for (let i = 0; i < N_DUST; i++) dp.set([rand(-45, 45), rand(0, 9), rand(-168, 12)], i * 3);
    const dustGeo = new THREE.BufferGeometry();
    dustGeo.setAttribute("position", new THREE.BufferAttribute(dp, 3));
    this.dust = new THREE.Points(
      dustGeo,
      new THREE.PointsMaterial({ map: glow, color: 0xe0c090, size: 0.3, transparent: true, opacity: 0.25, depthWrite: false }),
    );
    this.dust.frustumCulled = false;
    scene.add(this.dust);

    this.rockfall = new BurstPool(scene, glow, 1, 50, { size: 1, life: 2.2, gravity: 16, floorY: 0.3 });
    this.streaks = new StreakPool(scene, { color: 0xffe8c8, life: 0.9, count: 3 });

    this.writeInstances();
  }

  private placeMesa(L: number, k: number): void {
    const o = (L * N_MESA + k) * 4;
    const side = Math.random() < 0.5 ? -1 : 1;
    this.mesaPos[o] = side * rand(30 + 42 * L, 60 + 42 * L);
    this.mesaPos[o + 2] = rand(0.8, 2.4);
    this.mesaPos[o + 3] = rand(0.6, 1.6 + 0.5 * L);
  }

  private placeButte(i: number): void {
    const side = Math.random() < 0.5 ? -1 : 1;
    this.buttePos[i * 3] = side * rand(20.2, 50.2);
    this.buttePos[i * 3 + 2] = rand(0.6, 1.7);
  }

  private buildStation(glow: THREE.Texture): void {
    const g = new THREE.Group();
    const white = new THREE.MeshStandardMaterial({ color: 0xd8d4cc, roughness: 0.6, metalness: 0.2 });
    const red = new THREE.MeshStandardMaterial({ color: 0xa8321e, roughness: 0.5 });
    const canopy = new THREE.Mesh(new THREE.BoxGeometry(9, 0.5, 6), white);
    canopy.position.y = 4.2;
    const under = new THREE.Mesh(
      new THREE.PlaneGeometry(8.4, 5.4),
      new THREE.MeshBasicMaterial({ map: glow, color: 0xbfe0ff, transparent: true, opacity: 0.5, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide }),
    );
    under.rotation.x = Math.PI / 2;
    under.position.y = 3.9;
    g.add(canopy, under);
    for (const [x, z] of [[-4, -2.6], [4, -2.6], [-4, 2.6], [4, 2.6]]) {
      const post = new THREE.Mesh(new THREE.CylinderGeometry(0.14, 0.14, 4, 6), white);
      post.position.set(x, 2, z);
      g.add(post);
    }
    for (const x of [-1.6, 1.6]) {
      const pump = new THREE.Mesh(new THREE.BoxGeometry(0.7, 1.5, 0.45), red);
      pump.position.set(x, 0.75, 0);
      g.add(pump);
    }
    const pole = new THREE.Mesh(new THREE.CylinderGeometry(0.16, 0.2, 8.5, 8), white);
    pole.position.set(0, 4.25, 4.4);
    this.signCanvas = paintStationSign();
    this.signTexture = colourTexture(this.signCanvas);
    this.signMat = new THREE.MeshStandardMaterial({
      color: 0x15120f, roughness: 0.5, emissive: 0xffffff, emissiveMap: this.signTexture, emissiveIntensity: 0.5, side: THREE.DoubleSide,
    });
    const face = new THREE.Mesh(new THREE.PlaneGeometry(4.2, 2.1), this.signMat);
    face.position.set(0, 8.2, 4.62);
    g.add(pole, face);
    this.station = g;
    this.scene.add(g);
    this.watchSignFace();
  }

  /** The sign is lettered in the display face; painted again once the face has loaded. */
  private watchSignFace(): void {
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    if (!fonts || fonts.check(STATION_SIGN_FACE)) return;
    fonts.load(STATION_SIGN_FACE).then(
      (faces) => {
        if (this.disposedWorld || faces.length === 0) return;
        paintStationSign(this.signCanvas);
        this.signTexture.needsUpdate = true;
      },
      () => {
        // Without the face the sign keeps the fallback lettering.
      },
    );
  }

  private buildTrestle(glow: THREE.Texture): void {
    const timber = new THREE.MeshStandardMaterial({ color: 0x5a3e28, roughness: 0.9 });
    const g = new THREE.Group();
    const deck = new THREE.Mesh(new THREE.BoxGeometry(110, 1.2, 3.4), timber);
    deck.position.y = 13;
    g.add(deck);
    const legGeo = new THREE.BoxGeometry(0.45, 12.4, 0.45);
    const braceLen = Math.hypot(12.4, 2.6);
    const braceGeo = new THREE.BoxGeometry(0.25, braceLen, 0.25);
    for (let x = -48; x <= 48; x += 16) {
      if (Math.abs(x) < ROAD_HALF + 2) continue;
      for (const z of [-1.3, 1.3]) {
        const leg = new THREE.Mesh(legGeo, timber);
        leg.position.set(x, 6.2, z);
        g.add(leg);
      }
      const brace = new THREE.Mesh(braceGeo, timber);
      brace.position.set(x, 6.2, 0);
      brace.rotation.x = Math.atan2(2.6, 12.4);
      g.add(brace);
    }
    this.trestle = g;
    g.position.z = this.trestleZ;
    this.scene.add(g);

    const train = new THREE.Group();
    const loco = new THREE.Mesh(new THREE.BoxGeometry(7, 2.8, 2.6), new THREE.MeshStandardMaterial({ color: 0x2a2e34, roughness: 0.5, metalness: 0.5 }));
    const lamp = glowSprite(2.4, 2.4, 0xfff0c8, 0.9);
    lamp.position.set(3.6, 0.6, 0);
    train.add(loco, lamp);
    const carMat = new THREE.MeshStandardMaterial({ color: 0x7a3a22, roughness: 0.8 });
    const carGeo = new THREE.BoxGeometry(6.4, 2.6, 2.5);
    for (let k = 0; k < 5; k++) {
      const car = new THREE.Mesh(carGeo, carMat);
      car.position.set(-3.5 - 0.4 - 3.2 - k * 6.8, -0.1, 0);
      train.add(car);
    }
    train.visible = false;
    this.train = train;
    this.scene.add(train);
  }

  private makeFormation(i: number, rockMap: THREE.Texture, petroglyph: THREE.Texture, hoodoo: THREE.BufferGeometry): Formation {
    const g = new THREE.Group();
    const rock = () => new THREE.MeshStandardMaterial({ map: rockMap, roughness: 0.95, emissive: 0x000000, emissiveIntensity: 0 });
    const plain = rock();
    const mesh = (geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh => {
      const m = new THREE.Mesh(geo, mat);
      m.position.set(x, y, z);
      g.add(m);
      return m;
    };
    const halo = (size: number, y: number, x = 0, z = 0): THREE.Sprite => {
      const s = glowSprite(size, size, 0xffffff, 0.02);
      s.position.set(x, y, z);
      g.add(s);
      return s;
    };
    // Each formation's drive writes its glow values in place and `paint` hands
    // them to the glowing materials and halos, which `parts` maps to their
    // value: a frame builds no arrays or closures.
    const glow: number[] = [];
    const mats: THREE.MeshStandardMaterial[] = [];
    const matAt: number[] = [];
    const sprites: THREE.Sprite[] = [];
    const spriteAt: number[] = [];
    const parts = (n: number, lit: THREE.MeshStandardMaterial[], litAt: number[], shine: THREE.Sprite[], shineAt: number[]): void => {
      for (let k = 0; k < n; k++) glow.push(0);
      mats.push(...lit);
      matAt.push(...litAt);
      sprites.push(...shine);
      spriteAt.push(...shineAt);
    };
    const paint = (c: THREE.Color): void => {
      for (let k = 0; k < mats.length; k++) {
        mats[k].emissive.copy(c);
        mats[k].emissiveIntensity = glow[matAt[k]];
      }
      for (let k = 0; k < sprites.length; k++) {
        sprites[k].material.color.copy(c);
        sprites[k].material.opacity = glow[spriteAt[k]];
      }
    };
    let drive: Formation["drive"];
    switch (i) {
      case 0: {
        mesh(jitterGeometry(new THREE.CylinderGeometry(4.6, 5.4, 6, 14, 2), 0.2), plain, 0, 3);
        const rim = rock();
        mesh(new THREE.TorusGeometry(4.5, 0.28, 6, 24), rim, 0, 6).rotation.x = Math.PI / 2;
        const h = halo(11, 6);
        parts(2, [rim], [0], [h], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.04 + 1.6 * a + 2 * f;
          glow[1] = Math.min(0.4, 0.02 + 0.18 * a + 0.3 * f);
          paint(c);
        };
        break;
      }
      case 1: {
        const m = rock();
        mesh(new THREE.BoxGeometry(1.6, 6, 1.8), m, -2.6, 3);
        mesh(new THREE.BoxGeometry(1.6, 6, 1.8), m, 2.6, 3);
        mesh(new THREE.TorusGeometry(2.6, 0.95, 6, 16, Math.PI), m, 0, 6);
        const opening = halo(5, 4);
        parts(2, [m], [1], [opening], [0]);
        drive = ({ a, f }, c) => {
          glow[0] = Math.min(0.5, 0.03 + 0.3 * a + 0.42 * f);
          glow[1] = 0.03 + 0.7 * a + 1.1 * f;
          paint(c);
        };
        break;
      }
      case 2: {
        mesh(jitterGeometry(new THREE.SphereGeometry(4, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2), 0.15), plain);
        const mouthMat = rock();
        mesh(new THREE.CircleGeometry(1.2, 16), mouthMat, 0, 1.1, 3.85);
        const spill = halo(5, 0.4, 0, 5);
        parts(2, [mouthMat], [0], [spill], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.02 + 2.4 * a + 3 * f;
          glow[1] = Math.min(0.42, 0.02 + 0.24 * a + 0.34 * f);
          paint(c);
        };
        break;
      }
      case 3: {
        mesh(new THREE.BoxGeometry(9, 7, 1.6), plain, 0, 3.5);
        const bands = [0, 1, 2, 3].map((k) => {
          const m = rock();
          mesh(new THREE.BoxGeometry(9.1, 0.45, 1.7), m, 0, 1.2 + 1.5 * k);
          return m;
        });
        parts(4, bands, [0, 1, 2, 3], [], []);
        drive = ({ a, f }, c) => {
          for (let k = 0; k < 4; k++) glow[k] = 0.03 + (4.6 * a > k ? 1 : 0) * (0.5 + 1.3 * a) + 0.8 * f;
          paint(c);
        };
        break;
      }
      case 4: {
        mesh(new THREE.CylinderGeometry(0.5, 0.9, 3.4, 8), plain, 0, 1.7);
        const m = rock();
        const boulder = mesh(jitterGeometry(new THREE.DodecahedronGeometry(1.7, 1), 0.15), m, 0, 4.8);
        const h = halo(6, 4.8);
        parts(2, [m], [0], [h], [1]);
        drive = ({ a, f }, c) => {
          boulder.rotation.z = 0.1 * f;
          glow[0] = 0.03 + a + 1.7 * f;
          glow[1] = Math.min(0.4, 0.02 + 0.2 * a + 0.34 * f);
          paint(c);
        };
        break;
      }
      case 5: {
        const big = rock();
        const small = rock();
        mesh(hoodoo, big, -1.4);
        mesh(hoodoo, small, 1.6).scale.setScalar(0.72);
        const h1 = halo(6, 6.6, -1.4);
        const h2 = halo(4.4, 4.8, 1.6);
        parts(4, [big, small], [0, 1], [h1, h2], [2, 3]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + 1.1 * a + 1.7 * f;
          glow[1] = 0.03 + 0.8 * a + 2.1 * f;
          glow[2] = Math.min(0.4, 0.02 + 0.2 * a + 0.3 * f);
          glow[3] = Math.min(0.4, 0.02 + 0.16 * a + 0.34 * f);
          paint(c);
        };
        break;
      }
      case 6: {
        const m = rock();
        mesh(new THREE.CylinderGeometry(0.8, 1.2, 3.6, 10), m, 0, 1.8);
        mesh(new THREE.SphereGeometry(2.8, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2), m, 0, 3.4).scale.y = 0.6;
        const under = halo(6, 3.2);
        parts(2, [m], [0], [under], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + 1.1 * a + 1.8 * f;
          glow[1] = Math.min(0.4, 0.02 + 0.2 * a + 0.32 * f);
          paint(c);
        };
        break;
      }
      case 7: {
        const m = rock();
        mesh(hoodoo, m).scale.setScalar(1.1);
        const h = halo(7, 7.6);
        parts(2, [m], [0], [h], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + a + 1.7 * f;
          glow[1] = Math.min(0.5, 0.02 + 0.22 * a + 0.38 * f);
          paint(c);
        };
        break;
      }
      case 8: {
        const stones = [1.3, 1.05, 0.8, 0.55].map((r, k) => {
          const m = rock();
          mesh(jitterGeometry(new THREE.DodecahedronGeometry(r, 0), 0.08), m, 0.15 * (k % 2), 1.1 + 1.9 * k - 0.25 * k * k * 0.5).scale.y = 0.7;
          return m;
        });
        parts(4, stones, [0, 1, 2, 3], [], []);
        drive = ({ a, f }, c) => {
          for (let k = 0; k < 4; k++) glow[k] = 0.03 + (4.6 * a > k ? 1 : 0) * (0.4 + 1.1 * a) + 0.9 * f;
          paint(c);
        };
        break;
      }
      case 9: {
        const shape = new THREE.Shape();
        shape.moveTo(-3.4, 0);
        shape.lineTo(3.4, 0);
        shape.lineTo(3, 6.4);
        shape.lineTo(-3, 6.8);
        shape.closePath();
        const hole = new THREE.Path();
        hole.absarc(0, 3.6, 1.5, 0, Math.PI * 2, true);
        shape.holes.push(hole);
        mesh(new THREE.ExtrudeGeometry(shape, { depth: 1.4, bevelEnabled: false }), plain, 0, 0, -0.7);
        const h = halo(4.5, 3.6);
        parts(1, [], [], [h], [0]);
        drive = ({ a, f }, c) => {
          glow[0] = Math.min(0.55, 0.03 + 0.32 * a + 0.45 * f);
          paint(c);
        };
        break;
      }
      case 10: {
        const shape = new THREE.Shape();
        shape.moveTo(-4, 0);
        shape.lineTo(4, 0);
        shape.lineTo(1.2, 7.5);
        shape.lineTo(-0.6, 6.8);
        shape.closePath();
        const m = rock();
        mesh(new THREE.ExtrudeGeometry(shape, { depth: 0.9, bevelEnabled: false }), m, 0, 0, -0.45);
        const h = halo(7, 5);
        parts(2, [m], [0], [h], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + 1.2 * a + 1.9 * f;
          glow[1] = Math.min(0.4, 0.02 + 0.18 * a + 0.3 * f);
          paint(c);
        };
        break;
      }
      case 11: {
        const m = rock();
        mesh(jitterGeometry(new THREE.ConeGeometry(1.1, 9.8, 8, 4), 0.08), m, 0, 4.9);
        const tip = halo(3.5, 9.6);
        parts(2, [m], [0], [tip], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + 1.3 * a + 2 * f;
          glow[1] = Math.min(0.5, 0.02 + 0.26 * a + 0.4 * f);
          paint(c);
        };
        break;
      }
      case 12: {
        mesh(jitterGeometry(new THREE.DodecahedronGeometry(2.6, 1), 0.2), plain, 0, 2).scale.set(1.3, 0.85, 1);
        const panel = new THREE.MeshStandardMaterial({ map: rockMap, roughness: 0.9, emissive: 0xffffff, emissiveMap: petroglyph, emissiveIntensity: 0.05 });
        mesh(new THREE.PlaneGeometry(2.4, 2.4), panel, 0, 2.2, 2.35);
        parts(1, [panel], [0], [], []);
        drive = ({ a, f }, c) => {
          glow[0] = 0.05 + 2.2 * a + 2.8 * f;
          paint(c);
        };
        break;
      }
      case 13: {
        const m = rock();
        [0.7, 0.6, 0.5, 0.4, 0.3].forEach((r, k) => {
          mesh(jitterGeometry(new THREE.DodecahedronGeometry(r, 0), 0.05), m, 0.1 * (k % 2), 0.5 + 0.95 * k).scale.y = 0.7;
        });
        const h = halo(3.4, 2.4);
        parts(2, [m], [0], [h], [1]);
        drive = ({ a, f }, c) => {
          glow[0] = 0.03 + 1.4 * a + 2.2 * f;
          glow[1] = Math.min(0.4, 0.02 + 0.2 * a + 0.36 * f);
          paint(c);
        };
        break;
      }
      case 14: {
        const needles = [6.5, 8.2, 5.4].map((h, k) => {
          const m = rock();
          mesh(new THREE.ConeGeometry(0.7, h, 7), m, (k - 1) * 1.6, h / 2, (k % 2) * 0.8);
          return m;
        });
        parts(3, needles, [0, 1, 2], [], []);
        drive = ({ a, f, t }, c) => {
          for (let k = 0; k < 3; k++) glow[k] = 0.03 + a * (0.9 + 0.4 * Math.sin(7 * t + 2.1 * k)) + 2 * f;
          paint(c);
        };
        break;
      }
      default: {
        const half = jitterGeometry(new THREE.SphereGeometry(2.4, 14, 10, 0, Math.PI), 0.12);
        mesh(half, plain, -0.35, 2).rotation.y = Math.PI / 2;
        mesh(half, plain, 0.35, 2).rotation.y = -Math.PI / 2;
        const crack = rock();
        mesh(new THREE.PlaneGeometry(0.5, 4.4), crack, 0, 2, 0).rotation.y = Math.PI / 2;
        mesh(new THREE.PlaneGeometry(0.5, 4.4), crack, 0, 2, 0);
        const h = halo(6, 2.4);
        parts(2, [crack], [0], [h], [1]);
        drive = ({ a, f, t }, c) => {
          glow[0] = 0.04 + a * (1.6 + 0.7 * Math.sin(14 * t)) + 3 * f;
          glow[1] = Math.min(0.45, 0.02 + 0.24 * a + 0.4 * f);
          paint(c);
        };
        break;
      }
    }
    return { group: g, x: 0, glow, drive };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. Speed, distance and the bend.
    const move = travel(this, 10, 24, intensity, dt);
    const dist = this.dist;
    this.roadBend.wind(dist);

    // 2. Atmosphere; tension lifts the bloom.
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    const darkness = rd.darkness;
    const night = 0.3 + 0.7 * darkness;
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    const tension = this.tension;
    if (this.bloom) this.bloom.strength += 0.2 * tension;

    // 4. Source layer.
    this.readSources(input);
    const { kick, bassGlow, airSparkle: air, beatPump, driveFlash } = this.layer;
    if (this.bloom) this.bloom.strength += 0.25 * driveFlash;

    // 6. Drops, with a set piece at least every 70 s.
    this.blaze *= Math.exp(-dt / BLAZE_SEC);
    this.rumble *= Math.exp(-dt / RUMBLE_SEC);
    this.dropOverdue += dt;
    this.section(rd.section);
    this.rockfall.update(dt, 0.5 * move);

    // 3. Camera.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    const hill = 1.2 * Math.sin(0.012 * dist);
    this.move = move;
    this.low = low;
    const turn = this.roadBend.turn;
    const curve = this.roadBend.curve;
    const cam = this.camera;
    // Through fields and a kept vector, the bend written out: see `move`.
    cam.position.x = 0.35 * Math.sin(0.01 * dist);
    cam.position.y = 2.2 + 0.3 * hill - 0.1 * low + 0.16 * this.rumble * Math.sin(29 * t) + 0.05 * beatPump + 0.1 * kick;
    cam.position.z = 6;
    cam.up.set(0, 1, 0);
    const aim = this.aim;
    aim.x = 0.8 * (turn * -44 * -44 * curve);
    aim.y = 2 + 0.12 * hill;
    aim.z = -44;
    cam.lookAt(aim);
    cam.rotateZ(-0.04 * turn);

    // 15. The blaze burns the sky orange.
    if (this.blaze > 0.02) {
      const k = 0.35 * this.blaze;
      if (this.scene.background instanceof THREE.Color) this.scene.background.lerp(BURNT, k);
      (this.scene.fog as THREE.FogExp2 | null)?.color.lerp(BURNT, k);
    }

    // 5. Road, dashes and the headlight pool.
    this.scroll = (dist / 75) % 1;
    const rm = this.roadMat;
    if (rm.map) rm.map.offset.y = this.scroll;
    if (rm.emissiveMap) rm.emissiveMap.offset.y = this.scroll;
    if (rm.roughnessMap) rm.roughnessMap.offset.y = this.scroll;
    writeRoadStrip(this.road.geometry, this.roadZ, ROAD_HALF, this.roadBend);
    scrollRow(this.dashZ, move, 10, TRACK);
    this.pool.position.x = turn * -9 * -9 * curve;
    this.poolOpacity = (0.06 + 0.06 * this.pulse + 0.1 * low + 0.14 * kick + 0.1 * bassGlow) * (0.25 + 0.75 * darkness);
    (this.pool.material as THREE.MeshBasicMaterial).opacity = this.poolOpacity;

    // 7. Mesas and buttes.
    const cal = frame.cal;
    for (let L = 0; L < MESA_LAYERS; L++) {
      const by = (1 - 0.25 * L) * move;
      for (let k = 0; k < N_MESA; k++) {
        const o = (L * N_MESA + k) * 4;
        this.mesaPos[o + 1] += by;
        if (this.mesaPos[o + 1] > 50) {
          this.mesaPos[o + 1] -= MESA_SPAN;
          this.placeMesa(L, k);
        }
      }
      const raw = L === 0 ? cal.bass : L === 1 ? cal.energy : cal.brightness;
      const band = Number.isFinite(raw) ? raw : 0;
      this.mesaGlow[L] = (0.02 + 0.12 * band + 0.2 * this.blaze + 0.18 * driveFlash) * night;
      this.mesaMats[L].emissiveIntensity = this.mesaGlow[L];
    }
    for (let i = 0; i < N_BUTTE; i++) {
      this.buttePos[i * 3 + 1] += move;
      if (this.buttePos[i * 3 + 1] > 30) {
        this.buttePos[i * 3 + 1] -= TRACK;
        this.placeButte(i);
      }
    }

    // 8. Formations.
    this.driveFormations(input);

    // 9. Kick wave and delineators.
    this.kickWave.update(dt, low > 0.85 || kick > 0.5);
    const w = this.kickWave.weight(0);
    this.delineatorGlow = (0.35 + 1.8 * w + 0.4 * this.pulse + 0.3 * air) * night;
    this.delineatorMat.emissiveIntensity = this.delineatorGlow;
    for (let i = 0; i < N_DELINEATOR; i++) {
      this.delineatorZ[i] += move;
      if (this.delineatorZ[i] > 10) this.delineatorZ[i] -= TRACK;
    }

    // 10. Tumbleweeds.
    this.wind = 3 + 6 * intensity + 7 * this.pulse + 6 * tension;
    this.moveWeeds(input);

    // 11. Saguaros, station and trestle.
    for (let i = 0; i < this.saguaros.length; i++) {
      const s = this.saguaros[i];
      s.z += move;
      if (s.z > 14) {
        s.z -= TRACK;
        s.x = (Math.random() < 0.5 ? -1 : 1) * rand(9.3, 29.3);
      }
      const sp = s.group.position;
      sp.x = s.x + turn * s.z * s.z * curve;
      sp.y = 0;
      sp.z = s.z;
    }
    this.stationZ += move;
    if (this.stationZ > 30) {
      this.stationZ -= STATION_SPAN;
      this.stationSide = Math.random() < 0.5 ? -1 : 1;
    }
    const stz = this.stationZ;
    this.station.position.x = this.stationSide * 14.8 + turn * stz * stz * curve;
    this.station.position.y = 0;
    this.station.position.z = stz;
    this.station.rotation.y = this.stationSide < 0 ? 0.35 : -0.35;
    this.signGlow = (0.5 + 0.4 * intensity + 0.5 * this.pulse + 0.35 * driveFlash) * night;
    this.signMat.emissiveIntensity = this.signGlow;
    this.trestleZ += move;
    if (this.trestleZ > 40) this.trestleZ -= TRESTLE_SPAN;
    const trz = this.trestleZ;
    this.trestle.position.x = turn * trz * trz * curve;
    this.trestle.position.y = 0;
    this.trestle.position.z = trz;

    // 12. Freight train.
    if (this.freightT >= 0) {
      this.freightT += dt;
      if (this.freightT >= FREIGHT_SEC) {
        this.freightT = -1;
        this.train.visible = false;
      }
    }
    if (this.freightT >= 0) {
      this.train.visible = true;
      this.train.position.x = this.trestle.position.x - 96 + (192 * this.freightT) / FREIGHT_SEC;
      this.train.position.y = 15.2;
      this.train.position.z = this.trestleZ;
    }

    // 13. Eagle; its wingbeat rate follows the music, so its phase accumulates.
    const e = 0.09 * t;
    const ep = this.eagle.group.position;
    ep.x = 40 * Math.sin(e);
    ep.y = 26 + 5 * Math.sin(1.9 * e);
    ep.z = -90 + 50 * Math.cos(e);
    this.eagle.group.rotation.y = -e + Math.PI / 2;
    this.wingPhase = (this.wingPhase + dt * (1.4 + 4 * intensity)) % (Math.PI * 2);
    this.wingAngle = 0.45 * Math.sin(this.wingPhase);
    flapWings(this.eagle, this.wingAngle);

    // 14. Dust.
    this.moveDust(input);

    // 16. Shooting stars.
    const voices = frame.voices;
    if (darkness > 0.6) {
      for (let i = 11; i < VOICES; i++) {
        const v = voices[i];
        if (!v || !v.onset || !(v.amp > 0.34) || Math.random() >= 0.25) continue;
        if (this.streaks.fire(130 * spreadPan(v.pan, i), rand(55, 95), -210, rand(35, 65), -rand(15, 23), 0)) this.starsFired++;
      }
    }
    this.streaks.update(dt);

    this.writeInstances();
  }

  /** A section change: a drop (or an overdue set piece) brings the next set piece; any change sends the train. */
  private section(ev: SectionEvent): void {
    if (ev.change && this.freightT < 0) {
      this.freightT = 0;
      this.train.visible = true;
    }
    if ((ev.change && ev.kind === "drop") || this.dropOverdue > DROP_OVERDUE_SEC) {
      this.dropOverdue = 0;
      if (this.dropFlip % 2 === 0) this.blaze = 1;
      else {
        const side = Math.random() < 0.5 ? -1 : 1;
        this.rockfall.burst(0, side * rand(26, 42), 20, rand(-140, -80), {
          color: ROCKFALL_COLOUR, glow: [1, 0.8, 0.65], lateral: 7, up: 1, upJitter: 3,
        });
        this.rumble = 1;
      }
      this.dropFlip++;
    }
  }

  private driveFormations(input: ModeInput): void {
    const voices = input.frame.voices;
    const render = input.render;
    const t = input.timeSec;
    const move = this.move;
    const kick = this.layer.kick;
    const bassGlow = this.layer.bassGlow;
    const driveFlash = this.layer.driveFlash;
    const turn = this.roadBend.turn;
    const curve = this.roadBend.curve;
    // The voices' palette colours, worked out again only when the palette moves: palColor
    // takes its t as a number, boxed on the heap at every call that is not inlined.
    if (paletteMoved(render, this.formationPal)) {
      for (let i = 0; i < VOICES; i++) palColor(render, i / 16, this.formationCols[i]);
    }
    for (let i = 0; i < VOICES; i++) {
      const f = this.formations[i];
      const g = f.group;
      g.position.z += move;
      if (g.position.z > 16) {
        g.position.z -= FORMATION_SPAN;
        const s = spreadPan(voices[i] ? voices[i].pan : 0, i);
        const side = s < 0 ? -1 : 1;
        f.x = side * (ROAD_HALF + MIN_CLEAR[i] + 2.5 + 14 * Math.abs(s) + rand(0, 4));
        g.rotation.y = side < 0 ? 0.55 : -0.55;
      }
      g.position.x = f.x + turn * g.position.z * g.position.z * curve;
      const amp = voices[i] ? voices[i].amp : 0;
      const a = Math.min(1.3, amp + 0.45 * this.blaze + 0.12 * bassGlow);
      const fl = Math.min(1.3, this.vFlash[i] + 0.3 * this.blaze + 0.35 * kick + 0.3 * driveFlash);
      this.col.copy(this.formationCols[i]).lerp(ORANGE, 0.35);
      const step = this.formationStep;
      step.a = a;
      step.f = fl;
      step.t = t;
      f.drive(step, this.col);
    }
  }

  private moveWeeds(input: ModeInput): void {
    const dt = input.dt;
    const move = this.move;
    const low = this.low;
    const wind = this.wind;
    const turn = this.roadBend.turn;
    const curve = this.roadBend.curve;
    const hopDecay = Math.exp(-dt / HOP_SEC);
    for (let i = 0; i < this.weeds.length; i++) {
      const wd = this.weeds[i];
      wd.hop *= hopDecay;
      if (low > 0.8) wd.hop = Math.max(wd.hop, low);
      wd.x += wind * (0.7 + 0.4 * wd.size) * dt;
      wd.z += move;
      const spin = (wind / wd.size) * dt;
      wd.roll += spin;
      if (wd.x > 50 || wd.z > 16) {
        wd.x = rand(-72, -42);
        wd.z = rand(-170, -20);
      }
      const m = wd.mesh;
      m.position.x = wd.x + turn * wd.z * wd.z * curve;
      m.position.y = wd.size * (0.7 + 0.4 * Math.abs(Math.sin(0.7 * wd.roll))) + 1.6 * wd.hop;
      m.position.z = wd.z;
      m.rotation.z = -wd.roll % (Math.PI * 2);
    }
  }

  private moveDust(input: ModeInput): void {
    const dt = input.dt;
    const move = this.move;
    const intensity = input.render.intensity;
    const bassGlow = this.layer.bassGlow;
    const attr = this.dust.geometry.getAttribute("position") as THREE.BufferAttribute;
    const d = attr.array as Float32Array;
    const dx = 0.4 * this.wind * dt;
    for (let i = 0; i < N_DUST; i++) {
      const k = i * 3;
      d[k] += dx;
      if (d[k] > 46) d[k] -= 92;
      d[k + 2] += move;
      if (d[k + 2] > 14) d[k + 2] -= 180;
    }
    attr.needsUpdate = true;
    this.dustOpacity = 0.14 + 0.14 * intensity + 0.3 * this.tension + 0.2 * this.rumble + 0.15 * bassGlow;
    (this.dust.material as THREE.PointsMaterial).opacity = this.dustOpacity;
  }

  private writeInstances(): void {
    const { m4, q, p, s } = this.pose;
    this.roadBend.layRow(this.dashMesh, this.dashZ, 0, 0, 0.015);
    this.roadBend.layRow(this.delineatorMesh, this.delineatorZ, -6.5, 6.5, 0.55);
    q.identity();
    for (let L = 0; L < MESA_LAYERS; L++) {
      for (let k = 0; k < N_MESA; k++) {
        const o = (L * N_MESA + k) * 4;
        p.x = this.mesaPos[o];
        p.y = -0.5;
        p.z = this.mesaPos[o + 1];
        s.x = this.mesaPos[o + 2];
        s.y = this.mesaPos[o + 3];
        s.z = 1;
        this.mesas[L].setMatrixAt(k, m4.compose(p, q, s));
      }
      this.mesas[L].instanceMatrix.needsUpdate = true;
    }
    const turn = this.roadBend.turn;
    const curve = this.roadBend.curve;
    for (let i = 0; i < N_BUTTE; i++) {
      const z = this.buttePos[i * 3 + 1];
      const k = this.buttePos[i * 3 + 2];
      // The bend written out: a call per item that is not inlined boxes its numbers.
      p.x = this.buttePos[i * 3] + turn * z * z * curve;
      p.y = -0.3;
      p.z = z;
      s.x = k;
      s.y = k;
      s.z = k;
      this.butteMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    this.dashMesh.instanceMatrix.needsUpdate = true;
    this.delineatorMesh.instanceMatrix.needsUpdate = true;
    this.butteMesh.instanceMatrix.needsUpdate = true;
  }

  override dispose(): void {
    this.disposedWorld = true;
    super.dispose();
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (pts: THREE.Points | undefined) =>
      pts ? Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count) : 0;
    return {
      ...super.probe(),
      dist: this.dist,
      turn: this.roadBend.turn,
      speed: this.speed,
      dropOverdue: this.dropOverdue,
      dropFlip: this.dropFlip,
      blaze: this.blaze,
      rumble: this.rumble,
      tension: this.tension,
      kick: this.layer.kick,
      bassGlow: this.layer.bassGlow,
      air: this.layer.airSparkle,
      beatPump: this.layer.beatPump,
      driveFlash: this.layer.driveFlash,
      kickWaveDist: this.kickWave.z,
      wind: this.wind,
      freightT: this.freightT,
      trainX: this.train ? this.train.position.x - this.trestle.position.x : null,
      trainVisible: this.train?.visible ?? false,
      stationZ: this.stationZ,
      stationSide: this.stationSide,
      trestleZ: this.trestleZ,
      scroll: this.scroll,
      wingPhase: this.wingPhase,
      wingAngle: this.wingAngle,
      dayPhase: rd?.dayPhase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      mesaGlow: [...this.mesaGlow],
      delineatorGlow: this.delineatorGlow,
      signGlow: this.signGlow,
      poolOpacity: this.poolOpacity,
      dustOpacity: this.dustOpacity,
      starsFired: this.starsFired,
      streaksAlive: this.streaks ? this.streaks.streaks.filter((k) => k.alive).length : 0,
      rockfallLive: this.rockfall ? !this.rockfall.idle(0) : false,
      rockfallAge: this.rockfall ? this.rockfall.ageOf(0) : 0,
      formations: this.formations.map((f) => ({ x: f.group.position.x, z: f.group.position.z, glow: [...f.glow] })),
      weeds: this.weeds.map((w) => ({ x: w.x, z: w.z, hop: w.hop, size: w.size })),
      counts: {
        dashes: this.dashMesh?.count,
        mesas0: this.mesas[0]?.count,
        mesas1: this.mesas[1]?.count,
        mesas2: this.mesas[2]?.count,
        buttes: this.butteMesh?.count,
        delineators: this.delineatorMesh?.count,
        dust: drawn(this.dust),
        rockfall: this.rockfall?.perEmitter ?? 0,
        formations: this.formations.length,
        tumbleweeds: this.weeds.length,
        saguaros: this.saguaros.length,
        shootingStars: this.streaks?.streaks.length ?? 0,
      },
    };
  }
}
