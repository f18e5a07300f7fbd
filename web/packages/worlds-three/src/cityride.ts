// Night Drive 3D: a drive down a wet night avenue in the rain between lit
// office blocks, streetlamps, billboards, cars and sixteen neon signs (one per
// spectral voice) that flare with their voice and mirror in the street. The
// road bends and rolls; the journey rig turns day and night, rain and
// lightning; on chapter boundaries the landscape alternates between city and
// forest (trees, leaves and snow in place of rain). Every element is a fixed
// pool built once and recycled by wrapping, so nothing is created per frame.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { instanceDrawn, palColor, spreadPan, type ProbeState } from "./base";
import { DriveWorld, writeRoadRows } from "./kits/road";
import { JourneyRig, type RigReading } from "./rig";
import { paintGlow } from "./textures";
import { Pose } from "./kits/pose";
import { travel } from "./kits/travel";

export const ROAD_HALF = 7;
export const SEG = 14;
export const N_SLOTS = 36;
export const TOTAL = SEG * N_SLOTS; // 504
const CAR_SPAN = TOTAL * 0.9; // 453.6
export const N_BUILD = N_SLOTS * 2;
const N_ROOF = 30;
const N_BEACON = 12;
const ROAD_ROWS = 80;
const N_DASH = 40;
const N_LAMP = 30;
const N_POLE = 10;
const N_BOARD = 6;
const N_SIGN = 16;
const N_CAR = 8;
const N_TREE = 120;
const N_LEAF = 110;
const N_SNOW = 900;
const CITY = 0;
const FOREST = 1;
const BIOME_DWELL_SEC = 35;
const KICK_WAVE_GAP = 280;
const KICK_WAVE_SPEED = 170;

const rand = (a: number, b: number) => a + Math.random() * (b - a);

/** 256 × 512 window grid: 4 × 5 cells every 7 px across and 9 px down, 30 % lit. */
function windowTexture(): THREE.CanvasTexture {
  const c = document.createElement("canvas");
  c.width = 256;
  c.height = 512;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, 256, 512);
  for (let y = 4; y <= 505; y += 9) {
    for (let x = 3; x <= 251; x += 7) {
      if (Math.random() >= 0.3) continue;
      const a = rand(0.25, 0.8).toFixed(3);
      ctx.fillStyle = Math.random() < 0.72 ? `rgba(255,211,145,${a})` : `rgba(165,205,255,${a})`;
      ctx.fillRect(x, y, 4, 5);
    }
  }
  const t = new THREE.CanvasTexture(c);
  t.colorSpace = THREE.SRGBColorSpace;
  return t;
}

function outline(outer: THREE.Vector2[], inner: THREE.Vector2[]): THREE.ShapeGeometry {
  const s = new THREE.Shape(outer);
  s.holes.push(new THREE.Path(inner));
  return new THREE.ShapeGeometry(s);
}

const rect = (w: number, h: number) => [
  new THREE.Vector2(-w / 2, -h / 2), new THREE.Vector2(w / 2, -h / 2), new THREE.Vector2(w / 2, h / 2), new THREE.Vector2(-w / 2, h / 2),
];
const tri = (r: number) => [0, 1, 2].map((k) => new THREE.Vector2(Math.cos(Math.PI / 2 + (k * 2 * Math.PI) / 3) * r, Math.sin(Math.PI / 2 + (k * 2 * Math.PI) / 3) * r));

interface Sign {
  group: THREE.Group;
  parts: THREE.Mesh[];
  mats: THREE.MeshBasicMaterial[];
  smear: THREE.Mesh;
  height: number;
  spin: number;
  /** Opacity of the last frame's first part (probe). */
  lastOpacity: number;
  lastAmp: number;
  lastFlash: number;
}

/**
 * How sharply the road's bend shows ahead: its offset at depth z is turn × z² × BEND. The
 * steps that place items along the road write it out: a call per item that the compiler does
 * not inline boxes its number and its result on the heap.
 */
const BEND = 0.0016;

interface Placed {
  x: number;
  z: number;
  biome: number;
}

interface Building extends Placed {
  w: number;
  d: number;
  h: number;
}

interface Car {
  group: THREE.Group;
  oncoming: boolean;
  lane: number;
  speed: number;
}

export class CityRideWorld extends DriveWorld {
  // Journey state
  dist = 0;
  turn = 0;
  speed = 14;
  biomeTarget = CITY;
  biomeMix = 0;
  clock = 0;
  lastBiomeChange = 0;
  signSurge = 0;
  billboardBlitz = 0;
  dropFlip = 0;
  kickWaveZ = 1e9;
  nightBoost = 1;
  private boardHue = 0;
  private reading: RigReading | null = null;

  rig!: JourneyRig;
  readonly sections = new SectionTracker();

  private glow!: THREE.CanvasTexture;
  private buildings: Building[] = [];
  buildMesh!: THREE.InstancedMesh;
  private buildMat!: THREE.MeshStandardMaterial;
  roofMesh!: THREE.InstancedMesh;
  private roofs: { jx: number; size: number }[] = [];
  private beacons: { sprite: THREE.Sprite; phase: number }[] = [];
  private road!: THREE.Mesh;
  private roadZ = new Float32Array(ROAD_ROWS);
  dashMesh!: THREE.InstancedMesh;
  private dashZ = new Float32Array(N_DASH);
  private lamps: (Placed & { sprite: THREE.Sprite; pool: THREE.Mesh })[] = [];
  private poles: (Placed & { group: THREE.Group })[] = [];
  private boards: (Placed & { mesh: THREE.Mesh; y: number; side: number })[] = [];
  private signs: Sign[] = [];
  private cars: Car[] = [];
  private trees: (Placed & { scale: number; seed: number })[] = [];
  trunkMesh!: THREE.InstancedMesh;
  canopyMesh!: THREE.InstancedMesh;
  leafMesh!: THREE.InstancedMesh;
  private leaves = new Float32Array(N_LEAF * 7); // x y z vx vy vz spin
  snow!: THREE.Points;

  private readonly pose = new Pose();
  private readonly col = new THREE.Color();
  // The step's distance moved and tension, for the step's own parts.
  private move = 0.5;
  private tension = 0.5;
  private readonly aim = new THREE.Vector3();
  // The step's time and wind for the instances (0 for the first lay at build).
  private stepT = 0;
  private stepWind = 0;

  bend(z: number): number {
    return this.turn * z * z * BEND;
  }

  bendSlope(z: number): number {
    return this.turn * 2 * z * BEND;
  }

  override build(): void {
    const scene = this.scene;
    this.glow = new THREE.CanvasTexture(paintGlow());
    this.rig = new JourneyRig(scene, {
      night: 0x05040c,
      bgMix: 1,
      dayLengthSec: 200,
      ambientNight: 0x44558a,
      ambientNightI: 1.1,
      ambientDayI: 2.1,
      dirNight: 0x8899ff,
      dirNightI: 0.9,
      dirDayI: 1.7,
      fogNight: 0.012,
      fogDay: 0.007,
      fogRain: 0.006,
      weather: { rainStart: 1 },
      rain: { count: 1200 },
      lightning: {},
      celestial: {},
    });

    // Buildings, two per slot.
    this.buildMat = new THREE.MeshStandardMaterial({
      color: 0x1a1c28, roughness: 0.8, metalness: 0.25, emissive: 0xffffff, emissiveMap: windowTexture(), emissiveIntensity: 1,
    });
    this.buildMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(1, 1, 1), this.buildMat, N_BUILD);
    for (let i = 0; i < N_BUILD; i++) {
      const slot = i >> 1;
      const side = i % 2 === 0 ? -1 : 1;
      this.buildings.push({
        x: side * rand(12, 32), z: -SEG * slot - rand(0, 6), w: rand(6, 15), d: rand(6, 15),
        h: 10 + 50 * Math.random() ** 1.6, biome: CITY,
      });
    }
    this.roofMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(1, 1, 1), new THREE.MeshStandardMaterial({ color: 0x0c0d12, roughness: 1, metalness: 0 }), N_ROOF,
    );
    for (let i = 0; i < N_ROOF; i++) this.roofs.push({ jx: rand(-1.5, 1.5), size: rand(1.5, 4) });
    for (let i = 0; i < N_BEACON; i++) {
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: this.glow, color: 0xff2233, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      sprite.scale.setScalar(0.9);
      scene.add(sprite);
      this.beacons.push({ sprite, phase: Math.random() * Math.PI * 2 });
    }
    scene.add(this.buildMesh, this.roofMesh);

    // Road strip, rows from z 20 to z −544.
    const rp = new Float32Array(ROAD_ROWS * 2 * 3);
    const idx: number[] = [];
    for (let r = 0; r < ROAD_ROWS; r++) {
      this.roadZ[r] = 20 - (r * 564) / (ROAD_ROWS - 1);
      if (r < ROAD_ROWS - 1) {
        const a = r * 2;
        idx.push(a, a + 1, a + 2, a + 1, a + 3, a + 2);
      }
    }
    const roadGeo = new THREE.BufferGeometry();
    roadGeo.setAttribute("position", new THREE.BufferAttribute(rp, 3));
    roadGeo.setIndex(idx);
    this.road = new THREE.Mesh(
      roadGeo, new THREE.MeshStandardMaterial({ color: 0x06060b, roughness: 0.3, metalness: 0.65, side: THREE.DoubleSide }),
    );
    this.road.frustumCulled = false;
    this.writeRoad();
    roadGeo.computeVertexNormals();
    const ground = new THREE.Mesh(new THREE.PlaneGeometry(120, 604), new THREE.MeshStandardMaterial({ color: 0x0a0a10, roughness: 1 }));
    ground.rotation.x = -Math.PI / 2;
    ground.position.set(0, -0.05, -252);
    scene.add(this.road, ground);

    // Lane dashes.
    this.dashMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(0.25, 0.02, 3), new THREE.MeshBasicMaterial({ color: 0xfff2cc }), N_DASH);
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = -i * (TOTAL / N_DASH);
    scene.add(this.dashMesh);

    // Streetlamps, one pair every 33.6 units.
    const poolGeo = new THREE.CircleGeometry(2.6, 20);
    for (let i = 0; i < N_LAMP; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: this.glow, color: 0xbfd4ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      sprite.scale.setScalar(1.6);
      const pool = new THREE.Mesh(
        i === 0 ? poolGeo : poolGeo.clone(),
        new THREE.MeshBasicMaterial({ map: this.glow, color: 0xbfd4ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      pool.rotation.x = -Math.PI / 2;
      scene.add(sprite, pool);
      this.lamps.push({ x: side * 8.2, z: -(i >> 1) * (TOTAL / (N_LAMP / 2)), biome: CITY, sprite, pool });
    }

    // Sign poles with green plates.
    for (let i = 0; i < N_POLE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      const g = new THREE.Group();
      const pole = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.06, 3.4, 6), new THREE.MeshStandardMaterial({ color: 0x555a66, roughness: 0.6 }));
      pole.position.y = 1.7;
      const plate = new THREE.Mesh(
        new THREE.PlaneGeometry(1.4, 0.45), new THREE.MeshStandardMaterial({ color: 0x1f7a3a, roughness: 0.5, side: THREE.DoubleSide, transparent: true }),
      );
      plate.position.y = 3.2;
      plate.rotation.y = -side * 0.5;
      g.add(pole, plate);
      scene.add(g);
      this.poles.push({ x: side * 7.6, z: -5 - 50.4 * i, biome: CITY, group: g });
    }

    // High billboards.
    for (let i = 0; i < N_BOARD; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      const mesh = new THREE.Mesh(
        new THREE.PlaneGeometry(rand(9, 15), rand(4.5, 7.5)),
        new THREE.MeshBasicMaterial({ color: 0xffffff, side: THREE.DoubleSide, transparent: true, opacity: 0.5 }),
      );
      mesh.rotation.set(-0.06, side < 0 ? 0.55 : -0.55, 0, "YXZ");
      scene.add(mesh);
      this.boards.push({ x: side * rand(14, 22), z: -12 - 84 * i, biome: CITY, mesh, y: rand(18, 36), side });
    }

    for (let i = 0; i < N_SIGN; i++) this.signs.push(this.makeSign(i));

    // Cars: even oncoming in the left lane, odd going our way on the right.
    for (let i = 0; i < N_CAR; i++) {
      const oncoming = i % 2 === 0;
      const g = new THREE.Group();
      const body = new THREE.Mesh(new THREE.BoxGeometry(1.9, 1.1, 4.4), new THREE.MeshStandardMaterial({ color: 0x15161c, roughness: 0.35, metalness: 0.8 }));
      body.position.y = 0.65;
      g.add(body);
      for (const lx of [-0.7, 0.7]) {
        const light = new THREE.Sprite(
          new THREE.SpriteMaterial({
            map: this.glow, color: oncoming ? 0xfff4e0 : 0xff2a1a, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
          }),
        );
        light.scale.setScalar(oncoming ? 1.5 : 1);
        light.position.set(lx, 0.75, 2.25);
        g.add(light);
      }
      g.position.z = -20 - 38 * i;
      scene.add(g);
      this.cars.push({ group: g, oncoming, lane: oncoming ? -3.4 : 3.4, speed: oncoming ? rand(16, 24) : rand(7, 13) });
    }

    // Forest: trunks and canopies spread evenly over the loop, hidden in the city.
    this.trunkMesh = new THREE.InstancedMesh(
      new THREE.CylinderGeometry(0.18, 0.32, 3, 6), new THREE.MeshStandardMaterial({ color: 0x2a1c12, roughness: 0.95 }), N_TREE,
    );
    this.canopyMesh = new THREE.InstancedMesh(
      new THREE.ConeGeometry(2.4, 6, 7), new THREE.MeshStandardMaterial({ color: 0x173222, roughness: 0.9 }), N_TREE,
    );
    for (let i = 0; i < N_TREE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.trees.push({ x: side * rand(9.5, 25.5), z: -(i * TOTAL) / N_TREE, biome: CITY, scale: rand(0.7, 1.8), seed: Math.random() * 10 });
    }
    scene.add(this.trunkMesh, this.canopyMesh);

    this.leafMesh = new THREE.InstancedMesh(
      new THREE.PlaneGeometry(0.22, 0.16),
      new THREE.MeshBasicMaterial({ color: 0xb8743a, transparent: true, opacity: 0.85, side: THREE.DoubleSide }),
      N_LEAF,
    );
    for (let i = 0; i < N_LEAF; i++) {
      const k = i * 7;
      this.leaves[k] = rand(-15, 15);
      this.leaves[k + 1] = rand(0, 6);
      this.leaves[k + 2] = rand(-60, 0);
      this.leaves[k + 6] = Math.random() * Math.PI * 2;
    }
    scene.add(this.leafMesh);

    const sp = new Float32Array(N_SNOW * 3);
    for (let i = 0; i < N_SNOW; i++) {
      sp[i * 3] = rand(-18, 18);
      sp[i * 3 + 1] = rand(0, 16);
      sp[i * 3 + 2] = rand(-44, 6);
    }
    const snowGeo = new THREE.BufferGeometry();
    snowGeo.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.snow = new THREE.Points(
      snowGeo,
      new THREE.PointsMaterial({ map: this.glow, size: 0.16, color: 0xe8eeff, transparent: true, opacity: 0, depthWrite: false }),
    );
    this.snow.frustumCulled = false;
    scene.add(this.snow);

    for (const m of [this.buildMesh, this.roofMesh, this.dashMesh, this.trunkMesh, this.canopyMesh, this.leafMesh]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
    }
    this.writeInstances();
  }

  private makeSign(i: number): Sign {
    const group = new THREE.Group();
    const parts: THREE.Mesh[] = [];
    const mats: THREE.MeshBasicMaterial[] = [];
    const add = (geo: THREE.BufferGeometry, x = 0, y = 0, rz = 0): THREE.Mesh => {
      const mat = new THREE.MeshBasicMaterial({ transparent: true, opacity: 0.4, side: THREE.DoubleSide, depthWrite: false });
      const m = new THREE.Mesh(geo, mat);
      m.position.set(x, y, 0);
      m.rotation.z = rz;
      group.add(m);
      parts.push(m);
      mats.push(mat);
      return m;
    };
    let smear: [number, number] = [4, 4];
    switch (i) {
      case 0: add(new THREE.RingGeometry(2.4, 3.3, 40)); smear = [6.4, 6.4]; break;
      case 1: add(outline(rect(6.4, 3.8), rect(5.4, 2.8))); add(new THREE.PlaneGeometry(4.6, 0.5)); smear = [6.4, 4]; break;
      case 2: add(new THREE.PlaneGeometry(4.8, 0.9), 0, 0.8); add(new THREE.PlaneGeometry(4.8, 0.9), 0, -0.8); smear = [4.8, 2.6]; break;
      case 3: add(outline(tri(2.6), tri(1.9))); smear = [4.8, 4]; break;
      case 4: {
        const s = new THREE.Shape([
          new THREE.Vector2(-0.6, 1.8), new THREE.Vector2(0.6, 1.8), new THREE.Vector2(0.6, 0), new THREE.Vector2(1.7, 0),
          new THREE.Vector2(0, -1.8), new THREE.Vector2(-1.7, 0), new THREE.Vector2(-0.6, 0),
        ]);
        add(new THREE.ShapeGeometry(s));
        smear = [4, 3.6];
        break;
      }
      case 5: add(new THREE.PlaneGeometry(3.4, 3.4), 0, 0, Math.PI / 4); smear = [4.8, 4.8]; break;
      case 6: {
        const s = new THREE.Shape([
          new THREE.Vector2(0.3, 2.4), new THREE.Vector2(-0.9, -0.1), new THREE.Vector2(-0.05, -0.1), new THREE.Vector2(-0.4, -2.4),
          new THREE.Vector2(0.9, 0.35), new THREE.Vector2(0.05, 0.35), new THREE.Vector2(0.6, 2.4),
        ]);
        add(new THREE.ShapeGeometry(s));
        smear = [2.4, 4.8];
        break;
      }
      case 7: add(new THREE.PlaneGeometry(4.6, 3)); smear = [4.6, 3]; break;
      case 8: add(new THREE.RingGeometry(1.6, 2.6, 40, 1, 0.6, 4.2)); smear = [5, 5]; break;
      case 9: {
        const pts: THREE.Vector2[] = [];
        for (let k = 0; k < 10; k++) {
          const r = k % 2 === 0 ? 2.2 : 0.95;
          const a = Math.PI / 2 + (k * Math.PI) / 5;
          pts.push(new THREE.Vector2(Math.cos(a) * r, Math.sin(a) * r));
        }
        add(new THREE.ShapeGeometry(new THREE.Shape(pts)));
        smear = [4.4, 4.4];
        break;
      }
      case 10: for (let k = 0; k < 3; k++) add(new THREE.PlaneGeometry(2.6, 0.95), 0, -1.1 + 1.1 * k); smear = [2.6, 4]; break;
      case 11: add(new THREE.PlaneGeometry(1.1, 3.6)); add(new THREE.PlaneGeometry(3.6, 1.1)); smear = [3.6, 3.6]; break;
      case 12:
        for (let k = 0; k < 6; k++) add(new THREE.CircleGeometry(0.55, 20), -1.5 + 1.5 * (k % 3), k < 3 ? 0.75 : -0.75);
        smear = [4.4, 3];
        break;
      case 13: add(new THREE.RingGeometry(1.3, 2, 4, 1), 0, 0, Math.PI / 4); smear = [4, 4]; break;
      case 14:
        for (let k = 0; k < 4; k++) {
          const bar = new THREE.PlaneGeometry(0.7, 1);
          bar.translate(0, 0.5, 0);
          add(bar, -1.5 + k, -1.7);
        }
        smear = [4, 3.4];
        break;
      default: add(new THREE.CircleGeometry(0.9, 24)); smear = [2, 2]; break;
    }
    const side = i % 2 === 0 ? -1 : 1;
    const height = rand(4, 16);
    group.position.set(side * 11.6, height, -8 - 31.5 * i);
    group.rotation.y = side < 0 ? 0.45 : -0.45;
    const smearMesh = new THREE.Mesh(
      new THREE.PlaneGeometry(smear[0], smear[1]),
      new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0, side: THREE.DoubleSide, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.scene.add(group, smearMesh);
    return { group, parts, mats, smear: smearMesh, height, spin: 0, lastOpacity: 0.4, lastAmp: 0, lastFlash: 0 };
  }

  private writeRoad(): void {
    writeRoadRows(this.road.geometry, this.roadZ, ROAD_HALF, this.turn, BEND);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.clock += dt;

    // 1–2. Speed, distance and the road's bend.
    const move = travel(this, 14, 30, intensity, dt);
    const dist = this.dist;
    this.turn = Math.sin(0.011 * dist) * Math.sin(0.0042 * dist + 1.3) * 1.1;

    // 3. Biome: flips on the world's own section changes, at most every 35 s.
    const ev = this.sections.trackFrom(input);
    if (ev.change && this.clock - this.lastBiomeChange > BIOME_DWELL_SEC) {
      this.biomeTarget = this.biomeTarget === CITY ? FOREST : CITY;
      this.lastBiomeChange = this.clock;
    }
    this.biomeMix += (this.biomeTarget - this.biomeMix) * Math.min(1, (1.6 * move) / TOTAL);
    const mix = this.biomeMix;

    // 4–5. Atmosphere and tension.
    const rd = this.rig.update(input, this.pulse, this.vFlash, this.bloom, this.bloomThresholdBase, this.rig.step(move, 1 - mix));
    this.reading = rd;
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.15 * tension;

    // 6. Drops alternate: sign surge first, then billboard blitz.
    this.signSurge *= Math.exp(-dt / 2.4);
    this.billboardBlitz *= Math.exp(-dt / 2.8);
    if (rd.section.change && rd.section.kind === "drop") {
      if (this.dropFlip % 2 === 0) this.signSurge = 1;
      else this.billboardBlitz = 1;
      this.dropFlip++;
    }

    // 8. Source layer: exactly zero without sources.
    this.readSources(input);
    if (this.bloom) this.bloom.strength += 0.25 * this.layer.driveFlash;

    // 7. Camera.
    const hill = 1.6 * Math.sin(0.018 * dist) + Math.sin(0.007 * dist + 2);
    const sway = 0.5 * Math.sin(0.012 * dist);
    const cam = this.camera;
    // Through fields and a kept vector, the bend written out: numbers handed to a call the
    // compiler does not inline are boxed on the heap.
    cam.position.x = 0.4 * sway;
    cam.position.y = 2.4 + 0.5 * hill + 0.06 * this.layer.beatPump + 0.12 * this.layer.kick;
    cam.position.z = 6;
    cam.up.set(0, 1, 0);
    const aim = this.aim;
    aim.x = 0.8 * (this.turn * -40 * -40 * BEND) + sway;
    aim.y = 2 + 0.2 * hill + 0.12 * this.pulse;
    aim.z = -40;
    cam.lookAt(aim);
    cam.rotateZ(-0.05 * this.turn);

    // 15. Kick wave, running away from the camera.
    this.kickWaveZ += KICK_WAVE_SPEED * dt;
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    if ((low > 0.85 || this.layer.kick > 0.5) && this.kickWaveZ > KICK_WAVE_GAP) this.kickWaveZ = 0;

    this.writeRoad();
    // The parts of the step read its numbers from fields and the input: numbers handed
    // to a call the compiler does not inline are boxed on the heap.
    this.move = move;
    this.tension = tension;
    this.scrollScenery(input, rd);
    this.stepT = t;
    this.stepWind = rd.wind;
    this.writeInstances();
    this.driveSigns(input, rd);
    this.moveCars(input);
    this.moveLeavesAndSnow(input, rd);

    // 19. Windows.
    this.buildMat.emissiveIntensity =
      (0.7 + 0.5 * intensity + 0.25 * this.pulse + 0.3 * this.layer.bassGlow + 0.3 * this.layer.driveFlash) * (0.15 + 0.85 * rd.darkness);
  }

  private scrollScenery(input: ModeInput, rd: RigReading): void {
    const move = this.move;
    const t = input.timeSec;
    const dt = input.dt;
    const render = input.render;
    const intensity = render.intensity;
    const tension = this.tension;
    const turn = this.turn;
    // A loop of its own for each list: items of five shapes through one helper's accesses
    // make them megamorphic, and a megamorphic access boxes every number it reads or writes.
    const target = this.biomeTarget;
    const builds = this.buildings;
    for (let i = 0; i < builds.length; i++) {
      const o = builds[i];
      o.z += move;
      if (o.z > 14) {
        o.z -= TOTAL;
        o.biome = target;
      }
    }
    const trees = this.trees;
    for (let i = 0; i < trees.length; i++) {
      const o = trees[i];
      o.z += move;
      if (o.z > 12) {
        o.z -= TOTAL;
        o.biome = target;
      }
    }
    const lamps = this.lamps;
    for (let i = 0; i < lamps.length; i++) {
      const o = lamps[i];
      o.z += move;
      if (o.z > 10) {
        o.z -= TOTAL;
        o.biome = target;
      }
    }
    const poles = this.poles;
    for (let i = 0; i < poles.length; i++) {
      const o = poles[i];
      o.z += move;
      if (o.z > 10) {
        o.z -= TOTAL;
        o.biome = target;
      }
    }
    const boardMove = move * 0.99;
    const boards = this.boards;
    for (let i = 0; i < boards.length; i++) {
      const o = boards[i];
      o.z += boardMove;
      if (o.z > 12) {
        o.z -= TOTAL;
        o.biome = target;
      }
    }
    for (let i = 0; i < N_DASH; i++) {
      this.dashZ[i] += move;
      if (this.dashZ[i] > 8) this.dashZ[i] -= TOTAL;
    }

    // 12. Lamps.
    const lampOpacity = 0.05 + 0.85 * rd.darkness + 0.15 * this.layer.airSparkle;
    for (let i = 0; i < this.lamps.length; i++) {
      const l = this.lamps[i];
      const city = l.biome === CITY;
      const bx = turn * l.z * l.z * BEND;
      l.sprite.position.x = l.x + bx;
      l.sprite.position.y = 5.2;
      l.sprite.position.z = l.z;
      l.sprite.material.opacity = city ? lampOpacity : 0;
      l.pool.position.x = l.x * 0.72 + bx;
      l.pool.position.y = 0.02;
      l.pool.position.z = l.z;
      (l.pool.material as THREE.MeshBasicMaterial).opacity = city ? 0.4 * rd.darkness : 0;
    }
    for (let i = 0; i < this.poles.length; i++) {
      const p = this.poles[i];
      p.group.position.x = p.x + turn * p.z * p.z * BEND;
      p.group.position.y = 0;
      p.group.position.z = p.z;
      p.group.visible = p.biome === CITY;
    }

    // 13. Billboards.
    this.boardHue += dt * (0.02 + 0.5 * this.billboardBlitz);
    this.boardHue -= Math.floor(this.boardHue);
    palColor(render, this.boardHue, this.col);
    const boardOpacity = 0.5 + 0.35 * intensity + 0.15 * this.pulse + 0.15 * tension + 0.4 * this.billboardBlitz;
    for (let i = 0; i < this.boards.length; i++) {
      const b = this.boards[i];
      b.mesh.position.x = b.x + turn * b.z * b.z * BEND;
      b.mesh.position.y = b.y;
      b.mesh.position.z = b.z;
      const mat = b.mesh.material as THREE.MeshBasicMaterial;
      mat.color.copy(this.col);
      mat.opacity = b.biome === CITY ? boardOpacity : 0;
    }

    // 11. Beacons blink on their buildings; hidden with them (also when the building is not drawn).
    for (let i = 0; i < N_BEACON; i++) {
      const bi = (5 * i) % N_BUILD;
      const b = this.buildings[bi];
      const bc = this.beacons[i];
      const shown = b.biome === CITY && instanceDrawn(this.buildMesh, bi);
      bc.sprite.visible = shown;
      bc.sprite.position.x = b.x + turn * b.z * b.z * BEND;
      bc.sprite.position.y = b.h + 0.6;
      bc.sprite.position.z = b.z;
      const blink = 0.5 + 0.5 * Math.sin(2.4 * t + bc.phase);
      bc.sprite.material.opacity = Math.min(1, 0.25 + 0.75 * blink + 0.3 * this.layer.kick);
    }
  }

  private writeInstances(): void {
    const t = this.stepT;
    const wind = this.stepWind;
    const mix = this.biomeMix;
    const turn = this.turn;
    const { m4, q, e, p, s } = this.pose;
    for (let i = 0; i < N_BUILD; i++) {
      const b = this.buildings[i];
      const city = b.biome === CITY;
      p.x = b.x + turn * b.z * b.z * BEND;
      p.y = city ? b.h / 2 : 0;
      p.z = b.z;
      s.x = city ? b.w : 0.001;
      s.y = city ? b.h : 0.001;
      s.z = city ? b.d : 0.001;
      this.buildMesh.setMatrixAt(i, m4.compose(p, q.identity(), s));
    }
    for (let i = 0; i < N_ROOF; i++) {
      const b = this.buildings[(2 * i + 1) % N_BUILD];
      const r = this.roofs[i];
      const k = b.biome === CITY ? r.size : 0.001;
      p.x = b.x + r.jx + turn * b.z * b.z * BEND;
      p.y = b.h + r.size / 2;
      p.z = b.z;
      s.x = k;
      s.y = k;
      s.z = k;
      this.roofMesh.setMatrixAt(i, m4.compose(p, q.identity(), s));
    }
    for (let i = 0; i < N_DASH; i++) {
      const z = this.dashZ[i];
      p.x = turn * z * z * BEND;
      p.y = 0.01;
      p.z = z;
      q.setFromEuler(e.set(0, -Math.atan(turn * 2 * z * BEND), 0));
      s.x = 1;
      s.y = 1;
      s.z = 1;
      this.dashMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    this.writeTrees(t, wind);
    this.writeLeaves(mix);
    this.buildMesh.instanceMatrix.needsUpdate = true;
    this.roofMesh.instanceMatrix.needsUpdate = true;
    this.dashMesh.instanceMatrix.needsUpdate = true;
    this.trunkMesh.instanceMatrix.needsUpdate = true;
    this.canopyMesh.instanceMatrix.needsUpdate = true;
    this.leafMesh.instanceMatrix.needsUpdate = true;
  }

  // Trees and leaves in steps of their own: in one long step the compiler runs out of room
  // to inline the small calls per item, whose numbers are then boxed on the heap.

  /** 10. Trees lean with the wind. */
  private writeTrees(t: number, wind: number): void {
    const turn = this.turn;
    const { m4, q, e, p, s } = this.pose;
    for (let i = 0; i < N_TREE; i++) {
      const tr = this.trees[i];
      const k = tr.biome === FOREST ? tr.scale : 0.001;
      const lean = Math.sin(t * (1 + 0.2 * tr.seed) + tr.seed) * wind * 0.05;
      const x = tr.x + turn * tr.z * tr.z * BEND;
      p.x = x;
      p.y = 1.5 * k;
      p.z = tr.z;
      s.x = k;
      s.y = k;
      s.z = k;
      this.trunkMesh.setMatrixAt(i, m4.compose(p, q.identity(), s));
      p.x = x + 3 * lean * k;
      p.y = (3 + 3) * k;
      p.z = tr.z;
      q.setFromEuler(e.set(0, 0, lean));
      s.x = k;
      s.y = k;
      s.z = k;
      this.canopyMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
  }

  /** 14 (placement). Leaves grow in with the forest. */
  private writeLeaves(mix: number): void {
    const { m4, q, e, p, s } = this.pose;
    const grow = 0.25 + 0.75 * mix;
    for (let i = 0; i < N_LEAF; i++) {
      const k = i * 7;
      const sc = (0.7 + 0.15 * (i % 5)) * grow;
      p.x = this.leaves[k];
      p.y = this.leaves[k + 1];
      p.z = this.leaves[k + 2];
      const spin = this.leaves[k + 6];
      q.setFromEuler(e.set(spin, spin * 0.7, spin * 0.3));
      s.x = sc;
      s.y = sc;
      s.z = sc;
      this.leafMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
  }

  private driveSigns(input: ModeInput, rd: RigReading): void {
    const move = this.move;
    const turn = this.turn;
    const voices = input.frame.voices;
    const n = 0.45 + 0.55 * rd.darkness;
    this.nightBoost = n;
    const wz = this.kickWaveZ;
    for (let i = 0; i < N_SIGN; i++) {
      const sg = this.signs[i];
      const g = sg.group;
      // Plain tests rather than `?.` and `??`, which box the numbers they pass on.
      const v = voices[i];
      g.position.z += move;
      if (g.position.z > 10) {
        g.position.z -= TOTAL;
        const s = spreadPan(v ? v.pan : 0, i);
        const side = s > 0 ? 1 : s < 0 ? -1 : i % 2 === 0 ? -1 : 1;
        g.userData.x = side * (11.6 + 4 * Math.abs(s));
        g.rotation.y = side < 0 ? 0.45 : -0.45;
      }
      const baseX = (g.userData.x as number | undefined) ?? (i % 2 === 0 ? -11.6 : 11.6);
      const z = g.position.z;
      g.position.x = baseX + turn * z * z * BEND;
      const dz = z + wz;
      const wave = Math.exp(-(dz * dz) / (2 * 12 * 12));
      const a = ((v ? v.amp : 0) + 0.12 * this.layer.bassGlow) * n;
      const f = Math.min(1.2, this.vFlash[i] + 0.45 * wave + 0.6 * this.signSurge + 0.4 * this.layer.kick + 0.35 * this.layer.driveFlash) * n;
      palColor(input.render, i / 16, this.col);
      for (let k = 0; k < sg.mats.length; k++) sg.mats[k].color.copy(this.col);
      // The sign reads its level and flash from its record: numbers passed to a call the
      // compiler does not inline are boxed on the heap.
      sg.lastAmp = a;
      sg.lastFlash = f;
      this.signDrive(i, sg, input);
      sg.lastOpacity = sg.mats[0].opacity;

      const sm = sg.smear;
      sm.position.x = g.position.x * 0.97;
      sm.position.y = -0.6 * sg.height;
      sm.position.z = z;
      sm.rotation.set(0, g.rotation.y, Math.PI);
      sm.scale.x = 1;
      sm.scale.y = 1.6;
      sm.scale.z = 1;
      const smat = sm.material as THREE.MeshBasicMaterial;
      smat.color.copy(this.col);
      smat.opacity = Math.min(0.5, 0.05 + 0.4 * a + 0.4 * f) * (0.3 + 0.7 * rd.rain);
    }
  }

  /** Drives sign i from its `lastAmp` and `lastFlash`. */
  private signDrive(i: number, sg: Sign, input: ModeInput): void {
    const m = sg.mats;
    const g = sg.group;
    const a = sg.lastAmp;
    const f = sg.lastFlash;
    const t = input.timeSec;
    const dt = input.dt;
    // The opacity every part of the sign takes, when the sign's case sets one for all.
    let all = -1;
    switch (i) {
      case 0: all = 0.25 + 1.2 * a + f; g.scale.setScalar(1 + 0.2 * f); break;
      case 1: m[0].opacity = 0.25 + 1.1 * a + f; m[1].opacity = 0.15 + 1.4 * a + 1.2 * f; break;
      case 2:
        for (let k = 0; k < 2; k++) m[k].opacity = 0.15 + a * (0.5 + 0.9 * (0.5 + 0.5 * Math.sin(3 * t + k * Math.PI))) + f;
        break;
      case 3: all = 0.25 + 1.3 * a + 1.1 * f; break;
      case 4: all = 0.25 + 1.3 * a + 1.2 * f; sg.parts[0].position.y = -0.6 * f; break;
      case 5: all = 0.25 + 1.3 * a + 1.2 * f; sg.parts[0].rotation.z = Math.PI / 4 + 0.2 * f; break;
      case 6: all = 0.2 + 1.4 * a + 1.6 * f; break;
      case 7: all = 0.3 + 1.4 * a + 1.2 * f; g.scale.setScalar(1 + 0.25 * f); break;
      case 8: all = 0.25 + 1.3 * a + 1.1 * f; break;
      case 9: all = 0.22 + 1.3 * a + 1.4 * f; break;
      case 10: for (let k = 0; k < 3; k++) m[k].opacity = 0.1 + (3.4 * a > k ? 1 : 0) * (0.5 + 0.9 * a) + 0.7 * f; break;
      case 11: all = 0.25 + 1.3 * a + 1.2 * f; break;
      case 12: for (let k = 0; k < 6; k++) m[k].opacity = 0.1 + a * (0.5 + 0.35 * Math.sin(6 * t + 2.1 * k)) + 0.9 * f; break;
      case 13: sg.spin += dt * (0.4 + 6 * a + 4 * f); sg.parts[0].rotation.z = Math.PI / 4 + sg.spin; all = 0.22 + 1.3 * a + 1.3 * f; break;
      case 14:
        for (let k = 0; k < 4; k++) sg.parts[k].scale.y = 0.4 + a * (1.6 + 0.8 * Math.sin(7 * t + 1.9 * k)) + 0.8 * f;
        all = 0.2 + 1.1 * a + f;
        break;
      default: all = 0.15 + a * (0.8 + 0.4 * Math.sin(14 * t)) + 1.6 * f; g.scale.setScalar(1 + 0.4 * f); break;
    }
    if (all >= 0) for (let k = 0; k < m.length; k++) m[k].opacity = all;
  }

  private moveCars(input: ModeInput): void {
    const move = this.move;
    const dt = input.dt;
    const turn = this.turn;
    for (let i = 0; i < this.cars.length; i++) {
      const c = this.cars[i];
      const g = c.group;
      g.position.z += c.oncoming ? move + c.speed * dt : c.speed * dt;
      if (g.position.z > 12) g.position.z -= CAR_SPAN;
      g.position.x = c.lane + turn * g.position.z * g.position.z * BEND;
      g.rotation.y = -Math.atan(turn * 2 * g.position.z * BEND);
    }
  }

  private moveLeavesAndSnow(input: ModeInput, rd: RigReading): void {
    const t = input.timeSec;
    const dt = input.dt;
    const move = this.move;
    const mix = this.biomeMix;
    const wind = rd.wind;
    const L = this.leaves;
    for (let i = 0; i < N_LEAF; i++) {
      const k = i * 7;
      const spin = L[k + 6];
      L[k + 3] += (0.6 * Math.sin(1.7 * t + spin) + 1.6 * wind) * dt;
      L[k + 4] += (0.8 * Math.sin(2.3 * t + 2 * spin) - 0.5) * dt;
      L[k + 5] += 0.5 * wind * dt;
      L[k] += L[k + 3] * dt;
      L[k + 1] += L[k + 4] * dt;
      L[k + 2] += L[k + 5] * dt + 0.25 * this.speed * dt;
      L[k + 6] += (2 + 3 * wind) * dt;
      if (L[k + 1] < 0.02 || L[k + 2] > 8 || Math.abs(L[k]) > 22) {
        L[k] = -18 + rand(-8, 8);
        L[k + 1] = rand(0.5, 5.5);
        L[k + 2] = rand(-60, -10);
        L[k + 3] = L[k + 4] = L[k + 5] = 0;
      }
    }
    const attr = this.snow.geometry.getAttribute("position") as THREE.BufferAttribute;
    const sp = attr.array as Float32Array;
    for (let i = 0; i < N_SNOW; i++) {
      const k = i * 3;
      sp[k] += (0.4 * Math.sin(1.1 * t + i) + 0.5 * wind) * dt;
      sp[k + 1] -= (1.1 + 0.5 * wind) * dt;
      sp[k + 2] += 0.45 * move;
      if (sp[k + 1] < 0 || sp[k + 2] > 8) {
        sp[k] = rand(-18, 18);
        sp[k + 1] = rand(12, 18);
        sp[k + 2] = rand(-44, 6);
      }
    }
    attr.needsUpdate = true;
    (this.snow.material as THREE.PointsMaterial).opacity = 0.85 * rd.rain * mix;
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      turn: this.turn,
      speed: this.speed,
      biomeTarget: this.biomeTarget,
      biomeMix: this.biomeMix,
      lastBiomeChange: this.lastBiomeChange,
      signSurge: this.signSurge,
      billboardBlitz: this.billboardBlitz,
      dropFlip: this.dropFlip,
      kickWaveZ: this.kickWaveZ,
      driveFlash: this.layer.driveFlash,
      kick: this.layer.kick,
      bassGlow: this.layer.bassGlow,
      airSparkle: this.layer.airSparkle,
      beatPump: this.layer.beatPump,
      nightBoost: this.nightBoost,
      darkness: rd?.darkness ?? null,
      rain: rd?.rain ?? null,
      lampOpacity: this.lamps[0]?.sprite.material.opacity ?? null,
      signOpacity: this.signs.map((s) => s.lastOpacity),
      signAmp: this.signs.map((s) => s.lastAmp),
      counts: {
        buildings: this.buildMesh?.count,
        rooftops: this.roofMesh?.count,
        dashes: this.dashMesh?.count,
        trees: this.trunkMesh?.count,
        canopies: this.canopyMesh?.count,
        leaves: this.leafMesh?.count,
        snow: this.snow ? drawn(this.snow) : 0,
        rain: this.rig?.rain?.count ?? 0,
      },
    };
  }
}
