// Midnight Drive: a near-realistic night drive through a rainy downtown. A
// textured wet avenue with curbs, sidewalks, zebra crossings and signals runs
// between glass towers, brick blocks and office slabs with lit windows and shop
// fronts, under streetlamps whose pools swell with a wave that races down the
// street on low hits; shaped cars pass both ways. On chapter boundaries the
// drive leaves for the outskirts (pines, farmhouses) and comes back. The
// roadside pieces and set pieces live in ./nightcityPieces and run inside the
// same frame. Every element is built once and recycled by wrapping.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { DETAIL_APPLIED, DETAIL_IN_ORDER, instanceDrawn, spreadOrder, useBakedTextures, type ProbeState } from "./base";
import { DriveWorld, writeRoadRows } from "./kits/road";
import { assetUrl } from "./assetUrl";
import { worldDetail } from "./detail";
import { JourneyRig, type RigReading } from "./rig";
import { glowTexture, type Canvas } from "./textures";
import { FACADE_KINDS, paintAsphalt, paintFacade, paintStorefront } from "./nightcityTextures";
import { NightCityPieces } from "./nightcityPieces";
import { Pose } from "./kits/pose";
import { travel } from "./kits/travel";

export const ROAD_HALF = 7.2;
export const LOOP = 520;
export const TRAFFIC_SPAN = 468;
export const PER_KIND = 14;
export const CITY = 0;
export const OUTSKIRTS = 1;
const KINDS = 3;
const GLASS = 0;
const BRICK = 1;
const OFFICE = 2;
const N_SHOP = 28;
const N_ROOF = 30;
const N_APT = 16;
const N_BEACON = 6;
const ROAD_ROWS = 80;
const ROAD_NEAR = 20;
const ROAD_FAR = -560;
const ROAD_REPEAT = 8;
const ROAD_TILE = (ROAD_NEAR - ROAD_FAR) / ROAD_REPEAT; // 72.5
const N_DASH = 36;
const DASH_GAP = LOOP / N_DASH; // 14.44
const KERB_PAIRS = 87;
const KERB_GAP = 6;
const ZEBRA_BARS = 12;
const CROSSINGS = [-130, -390];
const SIGNAL_CYCLE = 13.5;
const N_LAMP = 22;
const LAMP_PAIR_GAP = LOOP / (N_LAMP / 2); // 47.27
const N_CAR = 7;
const N_TREE = 16;
const N_PINE = 70;
const N_FARM = 3;
const BIOME_DWELL_SEC = 40;
const KICK_WAVE_GAP = 320;
const KICK_WAVE_SPEED = 170;
const TOWER_MIN = 34;
/**
 * How sharply the road's bend shows ahead: its offset at depth z is turn × z² × BEND, its
 * slope 2 × turn × z × BEND. The steps that place items along the road write it out: a call
 * per item that the compiler does not inline boxes its number and its result on the heap.
 */
const BEND = 0.0014;

const rand = (a: number, b: number) => a + Math.random() * (b - a);
const sideOf = (n: number) => (n % 2 === 0 ? -1 : 1);

export type CarKind = "sedan" | "suv" | "hatch" | "van";
const CAR_KINDS: readonly CarKind[] = ["sedan", "suv", "hatch", "sedan", "van", "suv", "sedan"];
const CAR_LENGTH: Record<CarKind, number> = { sedan: 4.4, suv: 4.3, hatch: 3.7, van: 4.7 };

/** Side profile of a car body, length along x from the rear (0) to the front (1), heights in units. */
const PROFILES: Record<CarKind, [number, number][]> = {
  sedan: [[0, 0.3], [0, 0.85], [0.08, 0.95], [0.28, 1.0], [0.38, 1.42], [0.66, 1.42], [0.78, 1.0], [0.98, 0.86], [1, 0.45], [0.98, 0.3]],
  suv: [[0, 0.32], [0, 1.55], [0.06, 1.72], [0.7, 1.72], [0.8, 1.15], [0.98, 1.05], [1, 0.5], [0.98, 0.32]],
  hatch: [[0, 0.3], [0.02, 1.35], [0.1, 1.45], [0.62, 1.45], [0.76, 1.0], [0.98, 0.86], [1, 0.45], [0.98, 0.3]],
  van: [[0, 0.32], [0, 1.95], [0.05, 2.05], [0.82, 2.05], [0.9, 1.3], [0.99, 1.1], [1, 0.5], [0.98, 0.32]],
};

/** The extruded body of a car kind, centred on its length and width, front towards −z. */
export function carBodyGeometry(kind: CarKind): THREE.ExtrudeGeometry {
  const len = CAR_LENGTH[kind];
  const width = kind === "van" ? 1.84 : 1.72;
  const pts = PROFILES[kind].map(([u, y]) => new THREE.Vector2(u * len - len / 2, y));
  const geo = new THREE.ExtrudeGeometry(new THREE.Shape(pts), {
    depth: width - 0.12, bevelEnabled: true, bevelSize: 0.06, bevelThickness: 0.06, bevelSegments: 1, steps: 1,
  });
  geo.translate(0, 0, -(width - 0.12) / 2);
  // Profile x (rear → front) becomes −z; the extrusion becomes the width.
  geo.rotateY(Math.PI / 2);
  return geo;
}

interface Building {
  x: number;
  z: number;
  w: number;
  d: number;
  h: number;
  side: number;
  biome: number;
}

interface Lamp {
  group: THREE.Group;
  side: number;
  halo: THREE.SpriteMaterial;
  cone: THREE.MeshBasicMaterial;
  pool: THREE.MeshBasicMaterial;
}

interface Signal {
  group: THREE.Group;
  lamps: THREE.MeshStandardMaterial[];
  streak: THREE.Mesh;
  streakMat: THREE.MeshBasicMaterial;
  /** Seconds into its own cycle. */
  phase: number;
}

interface Car {
  group: THREE.Group;
  oncoming: boolean;
  lane: number;
  speed: number;
  wheels: THREE.Mesh[];
  tail: THREE.MeshStandardMaterial;
  beam: THREE.MeshBasicMaterial;
}

interface Apartment {
  mesh: THREE.Mesh;
  mat: THREE.MeshStandardMaterial;
  kind: number;
  index: number;
  y: number;
  along: number;
}

/** Map a painted canvas, or its baked file when the baked-texture switch is on. */
function mapOf(paint: () => Canvas, name: string, srgb: boolean, disposables: THREE.Texture[]): THREE.Texture {
  const t = useBakedTextures() ? new THREE.TextureLoader().load(assetUrl(`/textures/nightcity/${name}.png`)) : new THREE.CanvasTexture(paint());
  if (srgb) t.colorSpace = THREE.SRGBColorSpace;
  disposables.push(t);
  return t;
}

export class NightCityWorld extends DriveWorld {
  dist = 0;
  turn = 0;
  speed = 12;
  clock = 0;
  biomeTarget = CITY;
  biomeMix = 0;
  lastBiomeChange = 0;
  facadeVariant = 0;
  kickWaveZ = 1e9;
  kickWaves = 0;
  lowHit = 0;
  tension = 0;
  windowGlow = [0, 0, 0];
  shopGlow = 0;
  aptEnv = new Float32Array(N_APT);
  reading: RigReading | null = null;

  rig!: JourneyRig;
  pieces!: NightCityPieces;

  private glow!: THREE.Texture;
  private textures: THREE.Texture[] = [];
  private buildings: Building[][] = [];
  buildMeshes: THREE.InstancedMesh[] = [];
  private buildMats: THREE.MeshStandardMaterial[] = [];
  private windowMaps: THREE.Texture[][] = [];
  shopMesh!: THREE.InstancedMesh;
  private shopMat!: THREE.MeshStandardMaterial;
  roofMesh!: THREE.InstancedMesh;
  topMesh!: THREE.InstancedMesh;
  /** Per kind and building (kind · 14 + index): 1 when the detail budget draws it. */
  private readonly buildDrawn = new Uint8Array(KINDS * PER_KIND).fill(1);
  /** The brick or office building (by index) that each shop slot fronts. */
  private readonly shopOf = new Uint8Array(N_SHOP);
  /** 0: not worked out yet; 1: from the detail scale; 2: from the applied budget. */
  private drawnKnown = 0;
  private apts: Apartment[] = [];
  private beacons: THREE.Sprite[] = [];
  private road!: THREE.Mesh;
  private roadMat!: THREE.MeshStandardMaterial;
  private roadZ = new Float32Array(ROAD_ROWS);
  private roadMaps: THREE.Texture[] = [];
  private headPool!: THREE.Mesh;
  dashMesh!: THREE.InstancedMesh;
  private dashZ = new Float32Array(N_DASH);
  curbMesh!: THREE.InstancedMesh;
  slabMesh!: THREE.InstancedMesh;
  zebraMesh!: THREE.InstancedMesh;
  private crossZ = new Float32Array(CROSSINGS);
  private signals: Signal[] = [];
  private lamps: Lamp[] = [];
  private cars: Car[] = [];
  private trees: THREE.Group[] = [];
  pineMesh!: THREE.InstancedMesh;
  private pines: { x: number; z: number; scale: number; biome: number }[] = [];
  private farms: { group: THREE.Group; glow: THREE.MeshStandardMaterial; on: boolean; x: number }[] = [];
  private cityGlows: THREE.SpriteMaterial[] = [];

  private readonly pose = new Pose();
  private readonly col = new THREE.Color();
  private readonly aim = new THREE.Vector3();
  // The step's distance moved and whether a drop began, for the step's own parts and its
  // roadside pieces: numbers handed to a call the compiler does not inline are boxed.
  move = 0.5;
  drop = false;

  constructor() {
    super();
    this.bloomThresholdBase = 0.42;
    this.bloomStrengthBase = 0.5;
    this.envIntensity = 0.55;
  }

  bend(z: number): number {
    return this.turn * z * z * BEND;
  }

  bendSlope(z: number): number {
    return 2 * this.turn * z * BEND;
  }

  /** A yaw that follows the road at depth z. */
  private yaw(z: number): number {
    return -Math.atan(this.bendSlope(z));
  }

  override build(): void {
    const scene = this.scene;
    this.glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x04050b,
      bgMix: 0.6,
      dayLengthSec: 280,
      ambientNight: 0x3a4660,
      ambientNightI: 0.85,
      ambientDay: 0xcfd8e8,
      ambientDayI: 1.7,
      dirNight: 0x8fa0d8,
      dirNightI: 0.55,
      dirDay: 0xfff0d6,
      dirDayI: 1.5,
      dirPos: [40, 70, -30],
      fogNight: 0.011,
      fogDay: 0.0075,
      fogRain: 0.004,
      weather: { rainStart: 1 },
      rain: { count: 1400 },
      lightning: {},
      celestial: {},
    });

    const ground = new THREE.Mesh(new THREE.PlaneGeometry(340, 640), new THREE.MeshStandardMaterial({ color: 0x0a0c10, roughness: 1 }));
    ground.rotation.x = -Math.PI / 2;
    ground.position.set(0, -0.06, -260);
    scene.add(ground);

    this.buildCity();
    this.buildRoad();
    this.buildStreet();
    this.buildTraffic();
    this.buildOutskirts();
    this.pieces = new NightCityPieces(this, scene, this.glow);

    for (const m of this.instanced()) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
    }
    // The other facade variants are uploaded now, so the switch at a drop costs nothing.
    for (const maps of this.windowMaps) for (const t of maps) this.renderer?.initTexture(t);
    this.writeCity();
    this.writeStreet();
  }

  private instancedList: THREE.InstancedMesh[] | null = null;

  private instanced(): THREE.InstancedMesh[] {
    return [
      ...this.buildMeshes, this.shopMesh, this.roofMesh, this.topMesh, this.dashMesh, this.curbMesh, this.slabMesh, this.zebraMesh, this.pineMesh,
    ];
  }

  private placeBuilding(b: Building, kind: number): void {
    b.w = rand(7, 19);
    b.d = rand(7, 19);
    b.x = b.side * (13.6 + b.w / 2 + rand(0, 12));
    if (kind === GLASS) b.h = rand(26, 64);
    else if (kind === BRICK) b.h = rand(12, 24);
    else b.h = rand(16, 36);
  }

  private buildCity(): void {
    const scene = this.scene;
    const box = new THREE.BoxGeometry(1, 1, 1);
    for (let k = 0; k < KINDS; k++) {
      const kind = FACADE_KINDS[k];
      const painted = useBakedTextures() ? null : paintFacade(kind);
      const albedo = mapOf(() => painted!.albedo, `${kind}-albedo`, true, this.textures);
      const windows = [0, 1, 2].map((v) => mapOf(() => painted!.windows[v], `${kind}-windows-${v}`, true, this.textures));
      this.windowMaps.push(windows);
      const glass = k === GLASS;
      const mat = new THREE.MeshStandardMaterial({
        map: albedo, roughness: glass ? 0.35 : 0.85, metalness: glass ? 0.6 : 0.1,
        emissive: 0xffffff, emissiveMap: windows[0], emissiveIntensity: 1,
      });
      this.buildMats.push(mat);
      const mesh = new THREE.InstancedMesh(box, mat, PER_KIND);
      const list: Building[] = [];
      for (let i = 0; i < PER_KIND; i++) {
        const g = PER_KIND * k + i;
        const b: Building = { x: 0, z: -(g / (KINDS * PER_KIND)) * LOOP - rand(0, 8), w: 0, d: 0, h: 0, side: sideOf(g), biome: CITY };
        this.placeBuilding(b, k);
        list.push(b);
        mesh.setColorAt(i, this.col.setHSL(rand(0.6, 0.7), 0.1, rand(0.42, 0.58)));
      }
      this.buildings.push(list);
      this.buildMeshes.push(mesh);
      scene.add(mesh);
    }

    const front = mapOf(paintStorefront, "storefront", true, this.textures);
    this.shopMat = new THREE.MeshStandardMaterial({ map: front, emissive: 0xffffff, emissiveMap: front, roughness: 0.5 });
    this.shopMesh = new THREE.InstancedMesh(box, this.shopMat, N_SHOP);
    this.roofMesh = new THREE.InstancedMesh(
      box, new THREE.MeshStandardMaterial({ color: 0x1c2230, roughness: 0.8, emissive: 0x1c2230, emissiveIntensity: 0.25 }), N_ROOF,
    );
    this.topMesh = new THREE.InstancedMesh(box, this.buildMats[GLASS], PER_KIND);
    scene.add(this.shopMesh, this.roofMesh, this.topMesh);
    // Below full detail the budget draws an even spread of each kind's buildings (and of the
    // tower tops, which pair with the glass buildings slot for slot). Roofs sit on fixed
    // buildings and draw their first instances; whatever stands on a building that is not
    // drawn collapses. Shop fronts fill their slots with the drawn buildings' fronts first and
    // draw as many slots as that takes (refreshDrawn): a building and its front go together,
    // which a share of the 28 slots, rounded on its own, would not keep (at 0.4, six office
    // buildings but five office fronts).
    this.roofMesh.userData[DETAIL_IN_ORDER] = true;
    this.shopMesh.userData[DETAIL_APPLIED] = true;

    const aptGeo = new THREE.PlaneGeometry(0.62, 0.78);
    for (let i = 0; i < N_APT; i++) {
      const mat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: i % 3 !== 0 ? 0xffce94 : 0xbed6ff, emissiveIntensity: 0 });
      const mesh = new THREE.Mesh(aptGeo, mat);
      scene.add(mesh);
      this.apts.push({ mesh, mat, kind: i % 3, index: (5 * i) % PER_KIND, y: 4.5 + ((1.37 * i) % 13), along: rand(-0.14, 0.14) });
    }
    for (let i = 0; i < N_BEACON; i++) {
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: this.glow, color: 0xff2030, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      sprite.scale.setScalar(1.1);
      scene.add(sprite);
      this.beacons.push(sprite);
    }
  }

  private buildRoad(): void {
    const scene = this.scene;
    const pos = new Float32Array(ROAD_ROWS * 2 * 3);
    const uv = new Float32Array(ROAD_ROWS * 2 * 2);
    const idx: number[] = [];
    for (let r = 0; r < ROAD_ROWS; r++) {
      const v = r / (ROAD_ROWS - 1);
      this.roadZ[r] = ROAD_NEAR + (ROAD_FAR - ROAD_NEAR) * v;
      uv.set([0, v, 1, v], r * 4);
      if (r < ROAD_ROWS - 1) {
        const a = r * 2;
        idx.push(a, a + 1, a + 2, a + 1, a + 3, a + 2);
      }
    }
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    geo.setAttribute("uv", new THREE.BufferAttribute(uv, 2));
    geo.setIndex(idx);
    const painted = useBakedTextures() ? null : paintAsphalt();
    const colour = mapOf(() => painted!.colour, "asphalt-colour", true, this.textures);
    const rough = mapOf(() => painted!.roughness, "asphalt-roughness", false, this.textures);
    const lines = mapOf(() => painted!.lines, "asphalt-lines", true, this.textures);
    this.roadMaps = [colour, rough, lines];
    for (const t of this.roadMaps) {
      t.wrapS = THREE.ClampToEdgeWrapping;
      t.wrapT = THREE.RepeatWrapping;
      t.repeat.set(1, ROAD_REPEAT);
    }
    this.roadMat = new THREE.MeshStandardMaterial({
      map: colour, roughnessMap: rough, color: 0xb0b4c0, roughness: 1, metalness: 0.25,
      emissive: 0xfff2cc, emissiveMap: lines, emissiveIntensity: 0.22,
    });
    this.road = new THREE.Mesh(geo, this.roadMat);
    this.road.frustumCulled = false;
    this.writeRoad();
    geo.computeVertexNormals();
    scene.add(this.road);

    this.headPool = new THREE.Mesh(
      new THREE.PlaneGeometry(10, 24),
      new THREE.MeshBasicMaterial({ map: this.glow, color: 0xd8e2f0, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.headPool.rotation.x = -Math.PI / 2;
    this.headPool.position.set(0, 0.045, -10);
    scene.add(this.headPool);

    this.dashMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.22, 0.025, 2.6), new THREE.MeshBasicMaterial({ color: 0xa89f7e }), N_DASH);
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = -i * DASH_GAP;
    const stone = new THREE.MeshStandardMaterial({ color: 0x5a5e66, roughness: 0.9 });
    this.curbMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.5, 0.26, 6.2), stone, KERB_PAIRS * 2);
    this.slabMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(5.4, 0.22, 6.2), new THREE.MeshStandardMaterial({ color: 0x34373e, roughness: 0.8, metalness: 0.1 }), KERB_PAIRS * 2,
    );
    this.zebraMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(0.9, 0.022, 1.7), new THREE.MeshBasicMaterial({ color: 0xc8c4b4 }), CROSSINGS.length * ZEBRA_BARS,
    );
    scene.add(this.dashMesh, this.curbMesh, this.slabMesh, this.zebraMesh);
    // The bars are two crossings' worth, the first crossing's first: below full detail the
    // first crossing keeps its bars and the second goes, rather than both showing gaps.
    this.zebraMesh.userData[DETAIL_IN_ORDER] = true;
  }

  private buildStreet(): void {
    const scene = this.scene;
    const metal = new THREE.MeshStandardMaterial({ color: 0x2a2e36, roughness: 0.55, metalness: 0.6 });
    // Traffic signals, one per crossing on the left kerb.
    const ball = new THREE.SphereGeometry(0.2, 10, 8);
    const lampColours = [0xff3326, 0xffb028, 0x2cd06a];
    for (let c = 0; c < CROSSINGS.length; c++) {
      const group = new THREE.Group();
      const pole = new THREE.Mesh(new THREE.CylinderGeometry(0.09, 0.12, 6.8, 8), metal);
      pole.position.set(0, 3.4, 0);
      const arm = new THREE.Mesh(new THREE.BoxGeometry(7.4, 0.14, 0.14), metal);
      arm.position.set(3.7, 6.6, 0);
      const head = new THREE.Mesh(new THREE.BoxGeometry(0.5, 1.45, 0.4), metal);
      head.position.set(5.9, 5.9, 0);
      group.add(pole, arm, head);
      const lamps: THREE.MeshStandardMaterial[] = [];
      for (let k = 0; k < lampColours.length; k++) {
        const hex = lampColours[k];
        const mat = new THREE.MeshStandardMaterial({ color: 0x111111, emissive: hex, emissiveIntensity: 0.05 });
        const m = new THREE.Mesh(ball, mat);
        m.position.set(5.9, 6.35 - 0.45 * k, 0.2);
        group.add(m);
        lamps.push(mat);
      }
      const streakMat = new THREE.MeshBasicMaterial({
        map: this.glow, color: 0x2cd06a, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0,
      });
      const streak = new THREE.Mesh(new THREE.PlaneGeometry(2.2, 16), streakMat);
      streak.rotation.x = -Math.PI / 2;
      scene.add(group, streak);
      this.signals.push({ group, lamps, streak, streakMat, phase: rand(0, 14) });
    }

    // Streetlamps: alternating sides, heads reaching over the kerb.
    const poleGeo = new THREE.CylinderGeometry(0.07, 0.14, 6.4, 8);
    const armGeo = new THREE.TorusGeometry(1.2, 0.05, 5, 10, Math.PI / 2);
    const headGeo = new THREE.BoxGeometry(0.7, 0.16, 0.32);
    const coneGeo = new THREE.ConeGeometry(1.55, 6.3, 20, 1, true);
    const poolGeo = new THREE.CircleGeometry(2.6, 24);
    for (let i = 0; i < N_LAMP; i++) {
      const side = sideOf(i);
      const group = new THREE.Group();
      const pole = new THREE.Mesh(poleGeo, metal);
      pole.position.y = 3.2;
      const arm = new THREE.Mesh(armGeo, metal);
      // A quarter circle from the pole top bending out over the road.
      arm.position.set(-side * 1.2, 6.4 - 1.2, 0);
      arm.rotation.z = side < 0 ? Math.PI / 2 : 0;
      const head = new THREE.Mesh(headGeo, metal);
      head.position.set(-side * 1.5, 6.4, 0);
      const halo = new THREE.SpriteMaterial({ map: this.glow, color: 0xcfe0ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending });
      const haloS = new THREE.Sprite(halo);
      haloS.scale.setScalar(1.5);
      haloS.position.set(-side * 1.5, 6.25, 0);
      const cone = new THREE.MeshBasicMaterial({
        color: 0xcfe0ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide, opacity: 0,
      });
      const coneM = new THREE.Mesh(coneGeo, cone);
      coneM.position.set(-side * 1.5, 6.3 / 2, 0);
      const pool = new THREE.MeshBasicMaterial({ map: this.glow, color: 0xcfe0ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0 });
      const poolM = new THREE.Mesh(poolGeo, pool);
      poolM.rotation.x = -Math.PI / 2;
      poolM.position.set(-side * 1.5, 0.03, 0);
      group.add(pole, arm, head, haloS, coneM, poolM);
      group.position.set(side * 8.1, 0, -(i >> 1) * LAMP_PAIR_GAP - (i % 2) * (LAMP_PAIR_GAP / 2));
      scene.add(group);
      this.lamps.push({ group, side, halo, cone, pool });
    }

    // Street trees: a trunk and five leaf blobs.
    const trunkGeo = new THREE.CylinderGeometry(0.12, 0.2, 3, 6);
    const blobGeo = new THREE.IcosahedronGeometry(1, 0);
    const bark = new THREE.MeshStandardMaterial({ color: 0x2b2119, roughness: 0.95 });
    const leaf = new THREE.MeshStandardMaterial({ color: 0x1d3a26, roughness: 0.9, emissive: 0x0c1a10, emissiveIntensity: 0.5 });
    for (let i = 0; i < N_TREE; i++) {
      const g = new THREE.Group();
      const trunk = new THREE.Mesh(trunkGeo, bark);
      trunk.position.y = 1.5;
      g.add(trunk);
      for (let k = 0; k < 5; k++) {
        const b = new THREE.Mesh(blobGeo, leaf);
        const a = (k / 5) * Math.PI * 2;
        b.position.set(k === 4 ? 0 : Math.cos(a) * 0.8, k === 4 ? 4.6 : 3.6 + 0.3 * (k % 2), k === 4 ? 0 : Math.sin(a) * 0.8);
        b.scale.setScalar(k === 4 ? 1.1 : 0.95);
        g.add(b);
      }
      g.position.set(sideOf(i) * 10.6, 0, -10 - 32.5 * i);
      g.userData.x = sideOf(i) * 10.6;
      scene.add(g);
      this.trees.push(g);
    }
  }

  private buildTraffic(): void {
    const bodies = new Map<CarKind, THREE.ExtrudeGeometry>();
    const wheelGeo = new THREE.CylinderGeometry(0.34, 0.34, 0.26, 14);
    wheelGeo.rotateZ(Math.PI / 2);
    const tyre = new THREE.MeshStandardMaterial({ color: 0x101114, roughness: 0.8 });
    const glassMat = new THREE.MeshStandardMaterial({ color: 0x0a0d14, roughness: 0.1, metalness: 0.9 });
    const headMat = new THREE.MeshStandardMaterial({ color: 0xffffff, emissive: 0xfff4e0, emissiveIntensity: 1 });
    const beamGeo = new THREE.PlaneGeometry(2.6, 11);
    const paints = [0x6a1a1a, 0x1c2a44, 0x8a8e96, 0xc9a227, 0xe6e6e6, 0x203a2a, 0x2a2a30];
    for (let i = 0; i < N_CAR; i++) {
      const kind = CAR_KINDS[i];
      const oncoming = i % 2 === 0;
      const taxi = i === 3;
      let body = bodies.get(kind);
      if (!body) {
        body = carBodyGeometry(kind);
        bodies.set(kind, body);
      }
      const len = CAR_LENGTH[kind];
      const width = kind === "van" ? 1.84 : 1.72;
      const paint = taxi ? 0xb8941f : paints[i];
      const g = new THREE.Group();
      g.add(new THREE.Mesh(body, new THREE.MeshStandardMaterial({
        color: paint, metalness: 0.7, roughness: taxi ? 0.55 : 0.3, emissive: paint, emissiveIntensity: 0.06,
      })));
      const glass = new THREE.Mesh(new THREE.BoxGeometry(width - 0.2, 0.4, len * 0.32), glassMat);
      glass.position.set(0, kind === "van" ? 1.65 : 1.15, -len * 0.02);
      g.add(glass);
      const tail = new THREE.MeshStandardMaterial({ color: 0x220000, emissive: 0xff1a10, emissiveIntensity: 0.5 });
      for (const x of [-0.62, 0.62]) {
        const t = new THREE.Mesh(new THREE.BoxGeometry(0.32, 0.14, 0.05), tail);
        t.position.set(x, 0.82, len / 2 + 0.04);
        const h = new THREE.Mesh(new THREE.BoxGeometry(0.34, 0.14, 0.05), headMat);
        h.position.set(x, 0.7, -len / 2 - 0.04);
        g.add(t, h);
      }
      const strip = new THREE.Mesh(new THREE.BoxGeometry(width - 0.5, 0.05, 0.04), tail);
      strip.position.set(0, 0.92, len / 2 + 0.05);
      g.add(strip);
      if (taxi) {
        const sign = new THREE.Mesh(new THREE.BoxGeometry(0.6, 0.18, 0.3), new THREE.MeshStandardMaterial({ color: 0x332200, emissive: 0xffd24a, emissiveIntensity: 1.4 }));
        sign.position.set(0, 1.55, 0);
        g.add(sign);
      }
      const wheels: THREE.Mesh[] = [];
      for (const [x, z] of [[-1, -1], [1, -1], [-1, 1], [1, 1]]) {
        const w = new THREE.Mesh(wheelGeo, tyre);
        w.position.set(x * (width / 2 - 0.05), 0.34, z * len * 0.32);
        g.add(w);
        wheels.push(w);
      }
      for (const x of [-0.62, 0.62]) {
        const light = new THREE.Sprite(new THREE.SpriteMaterial({
          map: this.glow, color: oncoming ? 0xfff4e0 : 0xff2a1a, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
        }));
        light.scale.setScalar(oncoming ? 2.2 : 0.7);
        light.position.set(x, 0.75, oncoming ? -len / 2 - 0.2 : len / 2 + 0.2);
        g.add(light);
      }
      const beam = new THREE.MeshBasicMaterial({
        map: this.glow, color: oncoming ? 0xcdd6e8 : 0x802018, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0,
      });
      const beamM = new THREE.Mesh(beamGeo, beam);
      beamM.rotation.x = -Math.PI / 2;
      beamM.position.set(0, 0.04, -7.4);
      g.add(beamM);
      g.position.z = -20 - 44 * i;
      this.scene.add(g);
      this.cars.push({ group: g, oncoming, lane: oncoming ? -3.5 : 3.5, speed: oncoming ? rand(15, 23) : rand(7, 13), wheels, tail, beam });
    }
  }

  private buildOutskirts(): void {
    const scene = this.scene;
    this.pineMesh = new THREE.InstancedMesh(
      new THREE.ConeGeometry(1.6, 6.4, 8), new THREE.MeshStandardMaterial({ color: 0x14291c, roughness: 0.9, emissive: 0x06100a, emissiveIntensity: 0.6 }), N_PINE,
    );
    for (let i = 0; i < N_PINE; i++) {
      this.pines.push({ x: sideOf(i) * rand(12.2, 38.2), z: -(i * LOOP) / N_PINE, scale: rand(0.7, 2), biome: CITY });
    }
    scene.add(this.pineMesh);

    const wall = new THREE.MeshStandardMaterial({ color: 0x5a4a3c, roughness: 0.9, emissive: 0x2a2018, emissiveIntensity: 0.45 });
    const roofMat = new THREE.MeshStandardMaterial({ color: 0x3a2420, roughness: 0.9 });
    for (let i = 0; i < N_FARM; i++) {
      const g = new THREE.Group();
      const house = new THREE.Mesh(new THREE.BoxGeometry(7, 3.4, 5), wall);
      house.position.y = 1.7;
      const roof = new THREE.Mesh(new THREE.ConeGeometry(4.9, 2.2, 4), roofMat);
      roof.position.y = 3.4 + 1.1;
      roof.rotation.y = Math.PI / 4;
      roof.scale.set(1, 1, 0.72);
      const glowMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffc67a, emissiveIntensity: 0 });
      const win = new THREE.Mesh(new THREE.PlaneGeometry(1.2, 0.9), glowMat);
      win.position.set(0, 1.9, 2.51);
      g.add(house, roof, win);
      g.visible = false;
      scene.add(g);
      const x = sideOf(i) * rand(16.2, 30.2);
      g.position.set(x, 0, -60 - 173.3 * i);
      this.farms.push({ group: g, glow: glowMat, on: false, x });
    }

    for (const [w, hex, x] of [[240, 0x6a4a30, -30], [200, 0x46405a, 50]] as const) {
      const mat = new THREE.SpriteMaterial({ map: this.glow, color: hex, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, fog: false });
      const s = new THREE.Sprite(mat);
      s.scale.x = w;
      s.scale.y = 42;
      s.scale.z = 1;
      s.position.x = x;
      s.position.y = 8;
      s.position.z = -550;
      scene.add(s);
      this.cityGlows.push(mat);
    }
  }

  private writeRoad(): void {
    writeRoadRows(this.road.geometry, this.roadZ, ROAD_HALF, this.turn, BEND);
  }

  /** Whether a kind's building i is drawn (within the budget) and standing in the city. */
  private standing(kind: number, i: number): boolean {
    return this.buildDrawn[kind * PER_KIND + i] === 1 && this.buildings[kind][i].biome === CITY;
  }

  /**
   * Which buildings of each kind are drawn, and so which building each shop slot fronts.
   * Before the first render the budget is not applied yet, but the frame drawn by that
   * render already uses it: the same spread is worked out from the detail scale.
   */
  private refreshDrawn(): void {
    if (this.drawnKnown === (this.detailApplied ? 2 : 1)) return;
    this.drawnKnown = this.detailApplied ? 2 : 1;
    const n = Math.max(1, Math.round(PER_KIND * worldDetail()));
    const order = worldDetail() < 0.999 && n < PER_KIND ? spreadOrder(PER_KIND, n) : null;
    for (let k = 0; k < KINDS; k++) {
      for (let i = 0; i < PER_KIND; i++) {
        const at = k * PER_KIND + i;
        if (this.detailApplied) this.buildDrawn[at] = instanceDrawn(this.buildMeshes[k], i) ? 1 : 0;
        else this.buildDrawn[at] = order === null || order.indexOf(i) < n ? 1 : 0;
      }
    }
    // Brick and office fronts alternate, drawn buildings first, so the drawn prefix of the
    // shop slots fronts drawn buildings; it ends with the last drawn building's front.
    let fronts = 1;
    for (const kind of [BRICK, OFFICE]) {
      let j = kind === BRICK ? 0 : 1;
      for (const want of [1, 0]) {
        for (let i = 0; i < PER_KIND; i++) {
          if (this.buildDrawn[kind * PER_KIND + i] !== want) continue;
          this.shopOf[j] = i;
          if (want === 1) fronts = Math.max(fronts, j + 1);
          j += 2;
        }
      }
    }
    this.shopMesh.count = fronts;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const intensity = input.render.intensity;
    this.clock += dt;
    this.refreshDrawn();
    this.lowHit = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);

    // 1. Speed, distance and the road's bend.
    const move = travel(this, 12, 26, intensity, dt);
    this.move = move;
    const dist = this.dist;
    this.turn = 0.9 * Math.sin(0.009 * dist) * Math.sin(0.0037 * dist + 1.3);

    // 2. Atmosphere; its section tracker gives the chapters.
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    const section = rd.section;
    const drop = section.change && section.kind === "drop";

    // 3. Biome.
    if (section.change && this.clock - this.lastBiomeChange > BIOME_DWELL_SEC) {
      this.biomeTarget = this.biomeTarget === CITY ? OUTSKIRTS : CITY;
      this.lastBiomeChange = this.clock;
    }
    this.biomeMix += (this.biomeTarget - this.biomeMix) * Math.min(1, (1.6 * move) / LOOP);

    // 5. Source layer: exactly zero without sources.
    this.readSources(input);
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.25 * this.layer.driveFlash + 0.22 * this.tension;

    // 4 and 15. Camera: hills, sway, the beat's lift and the low hit's dip.
    const hill = 1.1 * Math.sin(0.014 * dist);
    const sway = 0.4 * Math.sin(0.011 * dist);
    const cam = this.camera;
    // Through fields and a scratch vector: numbers handed to a call not inlined are boxed.
    cam.position.x = 0.4 * sway;
    cam.position.y = 2 + 0.35 * hill + 0.05 * this.layer.beatPump + 0.1 * this.layer.kick - 0.1 * this.lowHit;
    cam.position.z = 6;
    cam.up.set(0, 1, 0);
    const aim = this.aim;
    aim.x = 0.8 * (this.turn * -44 * -44 * BEND) + sway;
    aim.y = 1.8 + 0.15 * hill + 0.08 * this.pulse;
    aim.z = -44;
    cam.lookAt(aim);
    cam.rotateZ(-0.045 * this.turn);

    // 9. A drop rearranges the city's lit windows.
    if (drop) {
      this.facadeVariant = (this.facadeVariant + 1) % 3;
      for (let k = 0; k < KINDS; k++) this.buildMats[k].emissiveMap = this.windowMaps[k][this.facadeVariant];
    }

    // 6. Road.
    const off = (dist / ROAD_TILE) % 1;
    for (let k = 0; k < this.roadMaps.length; k++) this.roadMaps[k].offset.y = off;
    this.writeRoad();
    for (let i = 0; i < N_DASH; i++) {
      this.dashZ[i] += move;
      if (this.dashZ[i] > 10) this.dashZ[i] -= LOOP;
    }
    // Plain tests rather than `?.` and `??`, which box the numbers they pass on.
    const cal = frame.cal;
    const calBass = cal ? cal.bass : 0;
    this.roadMat.metalness = 0.25 + 0.3 * rd.rain + 0.14 * calBass + 0.1 * this.layer.bassGlow;

    // 7, 10 and 8. Buildings and what stands on them.
    this.scrollCity();
    this.writeCity();
    const night = 0.18 + 0.82 * rd.darkness;
    for (let k = 0; k < KINDS; k++) {
      const lit = !cal ? 0 : k === GLASS ? cal.brightness : k === BRICK ? cal.energy : cal.bass;
      const g = (0.68 + 0.5 * lit + 0.2 * this.pulse + 0.2 * this.layer.bassGlow + 0.25 * this.layer.driveFlash) * night;
      this.windowGlow[k] = g;
      this.buildMats[k].emissiveIntensity = g;
    }
    this.shopGlow = (0.55 + 0.25 * intensity + 0.15 * this.pulse) * (0.25 + 0.75 * rd.darkness);
    this.shopMat.emissiveIntensity = this.shopGlow;

    // 11. Apartment windows light with their voice's onsets.
    this.driveApartments(input, rd);
    // 12. Roof beacons.
    this.driveBeacons(rd);

    this.pieces.roadside(input, rd);

    // 13. Crossings and their signals.
    for (let c = 0; c < CROSSINGS.length; c++) {
      this.crossZ[c] += move;
      if (this.crossZ[c] > 14) this.crossZ[c] -= LOOP;
    }
    this.drop = drop;
    this.driveSignals(input, rd);
    this.writeStreet();

    this.pieces.setPieces(input, rd);

    // 14. Kick wave and the lamps it swells.
    this.kickWaveZ += KICK_WAVE_SPEED * dt;
    if ((this.lowHit > 0.85 || this.layer.kick > 0.5) && this.kickWaveZ > KICK_WAVE_GAP) {
      this.kickWaveZ = 0;
      this.kickWaves++;
    }
    this.driveLamps(rd);

    // 15. Own headlights.
    (this.headPool.material as THREE.MeshBasicMaterial).opacity =
      0.12 + 0.1 * this.pulse + 0.1 * rd.flash + 0.14 * this.lowHit + 0.16 * this.layer.kick + 0.12 * this.layer.bassGlow;
    this.headPool.position.x = this.turn * -10 * -10 * BEND;

    // 16. Traffic.
    this.driveCars(input, rd);
    // 17. Trees, pines, farmhouses, the city's glow on the horizon.
    this.driveOutskirts(input, rd);
  }

  private scrollCity(): void {
    const move = this.move;
    for (let k = 0; k < KINDS; k++) {
      const list = this.buildings[k];
      for (let i = 0; i < list.length; i++) {
        const b = list[i];
        b.z += move;
        if (b.z > 16) {
          b.z -= LOOP;
          this.placeBuilding(b, k);
          b.biome = this.biomeTarget;
        }
      }
    }
  }

  private writeCity(): void {
    this.refreshDrawn();
    const turn = this.turn;
    const { m4, q, p, s } = this.pose;
    q.identity();
    for (let k = 0; k < KINDS; k++) {
      const mesh = this.buildMeshes[k];
      const list = this.buildings[k];
      for (let i = 0; i < PER_KIND; i++) {
        const b = list[i];
        const c = b.biome === CITY ? 1 : 0.001;
        p.x = b.x + turn * b.z * b.z * BEND;
        p.y = (b.h / 2) * c;
        p.z = b.z;
        s.x = b.w * c;
        s.y = b.h * c;
        s.z = b.d * c;
        mesh.setMatrixAt(i, m4.compose(p, q, s));
      }
    }
    for (let j = 0; j < N_SHOP; j++) {
      const kind = j % 2 === 0 ? BRICK : OFFICE;
      const i = this.shopOf[j];
      const b = this.buildings[kind][i];
      const c = this.standing(kind, i) ? 1 : 0.001;
      const wall = b.x - b.side * (b.w / 2);
      p.x = wall - b.side * (0.16 + 0.13) + turn * b.z * b.z * BEND;
      p.y = 1.7 * c;
      p.z = b.z;
      s.x = 0.26 * c;
      s.y = 3.4 * c;
      s.z = 0.82 * b.d * c;
      this.shopMesh.setMatrixAt(j, m4.compose(p, q, s));
    }
    for (let i = 0; i < N_ROOF; i++) {
      const kind = i % 3;
      const bi = (7 * i) % PER_KIND;
      const b = this.buildings[kind][bi];
      const size = 1.6 + 0.8 * (i % 4);
      const c = this.standing(kind, bi) ? 1 : 0.001;
      p.x = b.x + ((i % 3) - 1) * 2.2 + turn * b.z * b.z * BEND;
      p.y = (b.h + size / 2) * c;
      p.z = b.z;
      s.x = size * c;
      s.y = size * c;
      s.z = size * c;
      this.roofMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    for (let i = 0; i < PER_KIND; i++) {
      const b = this.buildings[GLASS][i];
      const c = this.standing(GLASS, i) && b.h > TOWER_MIN ? 1 : 0.001;
      p.x = b.x + turn * b.z * b.z * BEND;
      p.y = 1.21 * b.h * c;
      p.z = b.z;
      s.x = 0.55 * b.w * c;
      s.y = 0.42 * b.h * c;
      s.z = 0.55 * b.d * c;
      this.topMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
  }

  private driveApartments(input: ModeInput, rd: RigReading): void {
    const darkness = rd.darkness;
    const turn = this.turn;
    const voices = input.frame.voices;
    const decay = Math.exp(-input.dt / 2.4);
    for (let i = 0; i < N_APT; i++) {
      const a = this.apts[i];
      const v = voices[i];
      this.aptEnv[i] *= decay;
      if (v && v.onset && v.amp > 0.1) this.aptEnv[i] = 1;
      const b = this.buildings[a.kind][a.index];
      const shown = this.standing(a.kind, a.index) && b.h > a.y + 2.5;
      a.mesh.visible = shown;
      if (!shown) continue;
      const wall = b.x - b.side * (b.w / 2);
      const z = b.z + a.along * b.d;
      a.mesh.position.x = wall - b.side * 0.07 + turn * z * z * BEND;
      a.mesh.position.y = a.y;
      a.mesh.position.z = z;
      a.mesh.rotation.set(0, b.side < 0 ? Math.PI / 2 : -Math.PI / 2, 0);
      a.mat.emissiveIntensity = (0.04 + 0.25 * (v ? v.amp : 0) + 2.6 * this.aptEnv[i]) * (0.15 + 0.85 * darkness);
    }
  }

  private driveBeacons(rd: RigReading): void {
    const darkness = rd.darkness;
    const turn = this.turn;
    const o = (0.1 + 0.8 * this.pulse + 0.4 * this.layer.kick) * (0.15 + 0.85 * darkness);
    for (let i = 0; i < N_BEACON; i++) {
      const bi = (2 * i + 1) % PER_KIND;
      const b = this.buildings[GLASS][bi];
      const sp = this.beacons[i];
      sp.visible = this.standing(GLASS, bi);
      sp.position.x = b.x + turn * b.z * b.z * BEND;
      sp.position.y = b.h > TOWER_MIN ? 1.44 * b.h + 0.6 : 1.02 * b.h + 0.6;
      sp.position.z = b.z;
      sp.material.opacity = o;
    }
  }

  /** The colour a signal shows at `phase` seconds into its cycle: 0 green, 1 amber, 2 red. */
  static signalColour(phase: number): number {
    const s = ((phase % SIGNAL_CYCLE) + SIGNAL_CYCLE) % SIGNAL_CYCLE;
    return s < 6 ? 0 : s < 7.5 ? 1 : 2;
  }

  private driveSignals(input: ModeInput, rd: RigReading): void {
    const dt = input.dt;
    const drop = this.drop;
    const turn = this.turn;
    const streak = (0.05 + 0.1 * rd.rain) * rd.darkness + 0.02;
    for (let c = 0; c < this.signals.length; c++) {
      const sg = this.signals[c];
      sg.phase = drop ? 0 : (sg.phase + dt) % SIGNAL_CYCLE;
      const state = NightCityWorld.signalColour(sg.phase);
      // Lamps run red (top), amber, green (bottom).
      for (let k = 0; k < 3; k++) sg.lamps[k].emissiveIntensity = 2 - k === state ? 1.8 : 0.05;
      const z = this.crossZ[c];
      const pz = z + 2.4;
      sg.group.position.x = -7.6 + turn * pz * pz * BEND;
      sg.group.position.y = 0;
      sg.group.position.z = pz;
      sg.group.rotation.y = -Math.atan(2 * turn * pz * BEND);
      const sz = z + 10;
      sg.streak.position.x = -1.7 + turn * sz * sz * BEND;
      sg.streak.position.y = 0.05;
      sg.streak.position.z = sz;
      sg.streak.rotation.set(-Math.PI / 2, 0, -Math.atan(2 * turn * sz * BEND));
      sg.streakMat.color.copy(sg.lamps[2 - state].emissive);
      sg.streakMat.opacity = streak;
    }
  }

  private writeStreet(): void {
    const turn = this.turn;
    const { m4, q, e, p, s } = this.pose;
    s.x = 1;
    s.y = 1;
    s.z = 1;
    for (let i = 0; i < N_DASH; i++) {
      const z = this.dashZ[i];
      p.x = turn * z * z * BEND;
      p.y = 0.035;
      p.z = z;
      this.dashMesh.setMatrixAt(i, m4.compose(p, q.setFromEuler(e.set(0, -Math.atan(2 * turn * z * BEND), 0)), s));
    }
    // Curbs and slabs nearest first, both sides, so a drawn prefix lines the road nearest the camera.
    const first = 12 - (this.dist % KERB_GAP);
    for (let j = 0; j < KERB_PAIRS; j++) {
      const z = first - KERB_GAP * j;
      const b = turn * z * z * BEND;
      q.setFromEuler(e.set(0, -Math.atan(2 * turn * z * BEND), 0));
      for (let side = 0; side < 2; side++) {
        const sx = side === 0 ? -1 : 1;
        p.x = sx * 7.45 + b;
        p.y = 0.13;
        p.z = z;
        this.curbMesh.setMatrixAt(2 * j + side, m4.compose(p, q, s));
        p.x = sx * 10.4 + b;
        p.y = 0.11;
        p.z = z;
        this.slabMesh.setMatrixAt(2 * j + side, m4.compose(p, q, s));
      }
    }
    for (let c = 0; c < CROSSINGS.length; c++) {
      const z = this.crossZ[c];
      q.setFromEuler(e.set(0, -Math.atan(2 * turn * z * BEND), 0));
      for (let j = 0; j < ZEBRA_BARS; j++) {
        p.x = -6.6 + 1.2 * j + turn * z * z * BEND;
        p.y = 0.03;
        p.z = z;
        this.zebraMesh.setMatrixAt(c * ZEBRA_BARS + j, m4.compose(p, q, s));
      }
    }
    // The list is made once: instanced() builds a new array at every call.
    const meshes = (this.instancedList ??= this.instanced());
    for (let k = 0; k < meshes.length; k++) meshes[k].instanceMatrix.needsUpdate = true;
  }

  /** Swell of the kick wave at depth z. */
  waveAt(z: number, width: number): number {
    const d = z + this.kickWaveZ;
    return Math.exp(-(d * d) / (2 * width * width));
  }

  private driveLamps(rd: RigReading): void {
    const move = this.move;
    const turn = this.turn;
    const dark = rd.darkness;
    for (let i = 0; i < this.lamps.length; i++) {
      const l = this.lamps[i];
      const g = l.group;
      g.position.z += move;
      if (g.position.z > 10) g.position.z -= LOOP;
      const z = g.position.z;
      g.position.x = l.side * 8.1 + turn * z * z * BEND;
      g.rotation.y = -Math.atan(2 * turn * z * BEND);
      const wave = this.waveAt(z, 13);
      l.cone.opacity = (0.016 + 0.022 * rd.rain + 0.03 * wave) * dark;
      l.pool.opacity = (0.3 + 0.18 * rd.rain + 0.55 * wave) * dark;
      l.halo.opacity = (0.45 + 0.55 * wave + 0.2 * this.layer.airSparkle) * (0.08 + 0.92 * dark);
    }
  }

  private driveCars(input: ModeInput, rd: RigReading): void {
    const dt = input.dt;
    const turn = this.turn;
    const brake = 1.4 + 2.4 * this.lowHit;
    const night = (0.5 + 0.5 * rd.rain) * (0.15 + 0.85 * rd.darkness);
    for (let i = 0; i < this.cars.length; i++) {
      const c = this.cars[i];
      const g = c.group;
      const v = c.oncoming ? this.speed + c.speed : c.speed;
      g.position.z += v * dt;
      if (g.position.z > 12) g.position.z -= TRAFFIC_SPAN;
      const z = g.position.z;
      g.position.x = c.lane + turn * z * z * BEND;
      g.rotation.y = -Math.atan(2 * turn * z * BEND) + (c.oncoming ? Math.PI : 0);
      for (let k = 0; k < c.wheels.length; k++) c.wheels[k].rotation.x -= (v / 0.34) * dt;
      c.tail.emissiveIntensity = c.oncoming ? 0.5 : brake;
      c.beam.opacity = (c.oncoming ? 0.16 : 0.09) * night;
    }
  }

  private driveOutskirts(input: ModeInput, rd: RigReading): void {
    const t = input.timeSec;
    const move = this.move;
    const turn = this.turn;
    const wind = 1 + rd.wind;
    for (let i = 0; i < this.trees.length; i++) {
      const g = this.trees[i];
      g.position.z += move;
      if (g.position.z > 12) g.position.z -= LOOP;
      const z = g.position.z;
      g.position.x = (g.userData.x as number) + turn * z * z * BEND;
      g.rotation.z = 0.012 * Math.sin(1.3 * t + z) * wind;
    }
    const { m4, q, e, p, s } = this.pose;
    for (let i = 0; i < N_PINE; i++) {
      const pn = this.pines[i];
      pn.z += move;
      if (pn.z > 14) {
        pn.z -= LOOP;
        pn.x = sideOf(i) * rand(12.2, 38.2);
        pn.biome = this.biomeTarget;
      }
      const k = pn.biome === OUTSKIRTS ? pn.scale : 0.001;
      p.x = pn.x + turn * pn.z * pn.z * BEND;
      p.y = 3.2 * k;
      p.z = pn.z;
      q.setFromEuler(e.set(0, 0, 0.012 * Math.sin(1.1 * t + i) * wind));
      s.x = k;
      s.y = k;
      s.z = k;
      this.pineMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    this.pineMesh.instanceMatrix.needsUpdate = true;
    const farmGlow = (0.3 + 0.15 * this.pulse) * (0.25 + 0.75 * rd.darkness);
    for (let i = 0; i < N_FARM; i++) {
      const f = this.farms[i];
      const g = f.group;
      g.position.z += move;
      if (g.position.z > 20) {
        g.position.z -= LOOP;
        f.on = this.biomeTarget === OUTSKIRTS;
        f.x = (Math.random() < 0.5 ? -1 : 1) * rand(16.2, 30.2);
      }
      g.visible = f.on;
      g.position.x = f.x + turn * g.position.z * g.position.z * BEND;
      g.rotation.y = f.x < 0 ? Math.PI / 2 : -Math.PI / 2;
      f.glow.emissiveIntensity = farmGlow;
    }
    const cg = 0.22 * rd.darkness * (1 - 0.6 * this.biomeMix);
    for (let i = 0; i < this.cityGlows.length; i++) this.cityGlows[i].opacity = cg;
  }

  /** Attachments standing where their building is not drawn (names with indices); empty when sound. */
  private floating(): string[] {
    const out: string[] = [];
    const drawn = (m: THREE.InstancedMesh, i: number) => {
      if (!instanceDrawn(m, i)) return false;
      m.getMatrixAt(i, this.pose.m4);
      return this.pose.s.setFromMatrixScale(this.pose.m4).x > 0.01;
    };
    const built = (kind: number, i: number) => instanceDrawn(this.buildMeshes[kind], i);
    for (let j = 0; j < N_SHOP; j++) {
      const kind = j % 2 === 0 ? BRICK : OFFICE;
      if (drawn(this.shopMesh, j) && !built(kind, this.shopOf[j])) out.push(`shop ${j}`);
    }
    for (let i = 0; i < N_ROOF; i++) {
      if (drawn(this.roofMesh, i) && !built(i % 3, (7 * i) % PER_KIND)) out.push(`roof ${i}`);
    }
    for (let i = 0; i < PER_KIND; i++) if (drawn(this.topMesh, i) && !built(GLASS, i)) out.push(`top ${i}`);
    for (let i = 0; i < this.apts.length; i++) {
      const a = this.apts[i];
      if (a.mesh.visible && !built(a.kind, a.index)) out.push(`window ${i}`);
    }
    for (let i = 0; i < this.beacons.length; i++) {
      const b = this.beacons[i];
      if (b.visible && !built(GLASS, (2 * i + 1) % PER_KIND)) out.push(`beacon ${i}`);
    }
    return out;
  }

  /** Drawn brick and office buildings whose shop front is not drawn (kind and index); empty when sound. */
  private bare(): string[] {
    const out: string[] = [];
    for (const kind of [BRICK, OFFICE]) {
      for (let i = 0; i < PER_KIND; i++) {
        if (!instanceDrawn(this.buildMeshes[kind], i)) continue;
        let fronted = false;
        for (let j = kind === BRICK ? 0 : 1; j < N_SHOP; j += 2) if (this.shopOf[j] === i && instanceDrawn(this.shopMesh, j)) fronted = true;
        if (!fronted) out.push(`${kind === BRICK ? "brick" : "office"} ${i}`);
      }
    }
    return out;
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const lamp = this.lamps[0];
    return {
      ...super.probe(),
      dist: this.dist,
      turn: this.turn,
      speed: this.speed,
      clock: this.clock,
      biomeTarget: this.biomeTarget,
      biomeMix: this.biomeMix,
      lastBiomeChange: this.lastBiomeChange,
      facadeVariant: this.facadeVariant,
      windowMapIndex: this.buildMats.map((m, k) => this.windowMaps[k].indexOf(m.emissiveMap as THREE.Texture)),
      kickWaveZ: this.kickWaveZ,
      kickWaves: this.kickWaves,
      driveFlash: this.layer.driveFlash,
      kick: this.layer.kick,
      bassGlow: this.layer.bassGlow,
      airSparkle: this.layer.airSparkle,
      beatPump: this.layer.beatPump,
      darkness: rd?.darkness ?? null,
      daylight: rd?.daylight ?? null,
      rain: rd?.rain ?? null,
      windowGlow: [...this.windowGlow],
      shopGlow: this.shopGlow,
      aptEnv: Array.from(this.aptEnv),
      aptShown: this.apts.filter((a) => a.mesh.visible).length,
      signalPhase: this.signals.map((s) => s.phase),
      signalColour: this.signals.map((s) => NightCityWorld.signalColour(s.phase)),
      lampCone: lamp?.cone.opacity ?? null,
      lampPool: lamp?.pool.opacity ?? null,
      lampHalo: lamp?.halo.opacity ?? null,
      lampPools: this.lamps.map((l) => l.pool.opacity),
      carZ: this.cars.map((c) => c.group.position.z),
      buildingBiomes: this.buildings.map((list) => list.map((b) => b.biome)),
      buildingCollapse: this.buildMeshes.map((m, k) => {
        const out: number[] = [];
        for (let i = 0; i < PER_KIND; i++) {
          m.getMatrixAt(i, this.pose.m4);
          out.push(this.pose.s.setFromMatrixScale(this.pose.m4).x / this.buildings[k][i].w);
        }
        return out;
      }),
      pinesShown: this.pines.filter((p) => p.biome === OUTSKIRTS).length,
      floating: this.floating(),
      bare: this.bare(),
      ...this.pieces?.probe(),
      counts: {
        glass: this.buildMeshes[GLASS]?.count,
        brick: this.buildMeshes[BRICK]?.count,
        office: this.buildMeshes[OFFICE]?.count,
        shopFronts: this.shopMesh?.count,
        roofBoxes: this.roofMesh?.count,
        towerTops: this.topMesh?.count,
        dashes: this.dashMesh?.count,
        curbs: this.curbMesh?.count,
        slabs: this.slabMesh?.count,
        crossingBars: this.zebraMesh?.count,
        pines: this.pineMesh?.count,
        rain: this.rig?.rain?.count ?? 0,
        ...this.pieces?.counts(),
      },
    };
  }

  override dispose(): void {
    this.pieces?.dispose();
    // Variants not on a material at the moment are freed here; the base frees the rest.
    for (const t of this.textures) t.dispose();
    super.dispose();
  }
}
