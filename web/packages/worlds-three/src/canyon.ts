// Canyon Drive: a straight desert highway at sunset. A low orange sun, red
// mesas on both sides, a rock arch over the road every 300 units, saguaros,
// tumbleweeds rolling across, a climbing wall with three headlamps and
// drifting dust. Sixteen roadside landmarks (one per spectral voice) glow in a
// sunset-tinted voice colour. Drops alternate a sunset blaze and a coyote on
// its rock under a moon glow; every section change sends a roadrunner across.
// Every element is built once and recycled by wrapping.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { enableShadow, jitterGeometry, lowEnd, palColorOf, spreadPan, VOICES, type ProbeState } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { DriveWorld, scrollRow } from "./kits/road";
import type { PropStep } from "./kits/walkProps";
import { bumpTexture, glowTexture } from "./textures";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";

export const DEPTH = 380;
export const LANDMARK_SPAN = 170;
export const ARCH_PERIOD = 300;
const N_DASH = 26;
const N_MESA = 26;
const N_WEED = 6;
const N_CACTUS = 9;
const N_CLIMBER = 3;
const N_DUST = 260;
const SKY = 0x4a2c3a;
const BURNT = new THREE.Color(0xc06a30);
const SUNSET = new THREE.Color(0xff7a36);
const WARM = new THREE.Color(0xffc878);
const HIDE = new THREE.Color(0xffb060);
const ORANGE = new THREE.Color(0xff8a20);
const RED_EYE = new THREE.Color(0xff5a2a);
const DUST = new THREE.Color(0xf0c890);
const BLAZE_SEC = 2.8;
const COYOTE_SEC = 9;
const COYOTE_Z = -90;
const COYOTE_LEAVE_Z = 20;
const RUNNER_SEC = 1.8;
const RUNNER_Z = -24;
const WALL_X = 16;
/** The wall's face toward the road (the rock is 8 wide). */
const WALL_FACE = WALL_X - 4.1;

/** base + a·amp + f·flash, the landmark table's glow rule. */
interface Landmark {
  group: THREE.Group;
  /**
   * Drives the parts from its `amp` and `flash`; returns the main glowing part's value
   * (probe). The sixteen drives are different closures, so a number handed to them would
   * be boxed, each landmark each frame.
   */
  drive: (p: Landmark, c: THREE.Color, st: PropStep) => number;
  amp: number;
  flash: number;
  glow: number;
}

interface Weed {
  mesh: THREE.Mesh;
  size: number;
  roll: number;
}

interface Cactus {
  group: THREE.Group;
}

interface Climber {
  dot: THREE.Mesh;
  lamp: THREE.Sprite;
  cx: number;
  rate: number;
  progress: number;
}

export class CanyonWorld extends DriveWorld {
  override bloomThresholdBase = 0.8;
  override bloomStrengthBase = 0.45;
  override envIntensity = 0.3;

  dist = 0;
  speed = 9;
  intensity = 0;
  tension = 0;
  dropCount = 0;
  blaze = 0;
  sunGlowOpacity = 0.55;
  wind = 3;
  dustOpacity = 0.3;
  coyoteT = -1;
  coyoteSide = 1;
  roadrunnerT = -1;
  roadrunnerDir = -1;
  readonly kickWave = new KickWave(260, 150, 13);
  readonly sections = new SectionTracker();
  /** The air's sparkle, as this world's probe names it. */
  get air(): number {
    return this.layer.airSparkle;
  }
  get coyoteZ(): number {
    return this.coyote?.position.z ?? 0;
  }
  get roadrunnerX(): number {
    return this.roadrunner?.position.x ?? 0;
  }

  private floorMap!: THREE.Texture;
  sun!: THREE.DirectionalLight;
  private sunGlow!: THREE.Sprite;
  dashMesh!: THREE.InstancedMesh;
  private readonly dashZ = new Float32Array(N_DASH);
  mesaMesh!: THREE.InstancedMesh;
  private readonly mesaX = new Float32Array(N_MESA);
  private readonly mesaZ = new Float32Array(N_MESA);
  private readonly mesaW = new Float32Array(N_MESA);
  private readonly mesaH = new Float32Array(N_MESA);
  private landmarks: Landmark[] = [];
  coyote!: THREE.Group;
  private coyoteHead!: THREE.Group;
  private moonGlow!: THREE.Sprite;
  roadrunner!: THREE.Group;
  private arch!: THREE.Group;
  private weeds: Weed[] = [];
  private cacti: Cactus[] = [];
  private wall!: THREE.Group;
  private climbers: Climber[] = [];
  dust!: THREE.Points;
  private rock!: THREE.MeshStandardMaterial;
  private readonly sky = new THREE.Color(SKY);
  private readonly skyBase = new THREE.Color(SKY);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly colI = new THREE.Color();
  private readonly step = { t: 0, dt: 0, glow: 1 };
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly p = new THREE.Vector3();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly s = new THREE.Vector3();

  override build(): void {
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, 0.0055);
    scene.add(new THREE.AmbientLight(0xc08a68, 1.4));
    this.sun = new THREE.DirectionalLight(0xff9a50, 1.2);
    this.sun.position.set(-55, 14, -90);
    enableShadow(this.sun);
    // Low-end machines draw no shadow maps at all.
    this.sun.castShadow = !lowEnd();
    scene.add(this.sun);
    // The sun stands far beyond the fog's reach; it is the one thing the haze does not swallow.
    this.sunGlow = glowSprite(64, 64, 0xff9448, 0.55);
    this.sunGlow.material.fog = false;
    this.sunGlow.position.set(-44, 16, -290);
    scene.add(this.sunGlow);

    const bump = bumpTexture();
    this.floorMap = ownCopy(bump);
    this.floorMap.repeat.set(28, 40);
    const floor = new THREE.Mesh(
      new THREE.PlaneGeometry(360, 480),
      new THREE.MeshStandardMaterial({ color: 0x8a4a34, roughness: 0.95, bumpMap: this.floorMap, bumpScale: 0.5 }),
    );
    floor.rotation.x = -Math.PI / 2;
    floor.position.z = -200;
    floor.receiveShadow = true;
    const road = new THREE.Mesh(new THREE.PlaneGeometry(9, 480), new THREE.MeshStandardMaterial({ color: 0x2c2026, roughness: 0.75 }));
    road.rotation.x = -Math.PI / 2;
    road.position.set(0, 0.02, -200);
    road.receiveShadow = true;
    scene.add(floor, road);

    this.dashMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(0.16, 0.02, 2.4),
      new THREE.MeshStandardMaterial({ color: 0xf0dca8, emissive: 0xf0dca8, emissiveIntensity: 0.2, roughness: 0.6 }),
      N_DASH,
    );
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = 12 - (i * DEPTH) / N_DASH;

    this.rock = new THREE.MeshStandardMaterial({ color: 0x8a4030, roughness: 0.92, flatShading: true });
    const mesaGeo = jitterGeometry(new THREE.BoxGeometry(26, 22, 30, 3, 3, 3), 1.6);
    this.mesaMesh = new THREE.InstancedMesh(
      mesaGeo,
      new THREE.MeshStandardMaterial({ color: 0x73392c, roughness: 0.95, flatShading: true, bumpMap: bump, bumpScale: 0.6 }),
      N_MESA,
    );
    this.mesaMesh.castShadow = true;
    this.mesaMesh.receiveShadow = true;
    for (let i = 0; i < N_MESA; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.mesaW[i] = rand(0.7, 2.3);
      this.mesaX[i] = this.mesaPlace(side, this.mesaW[i]);
      this.mesaZ[i] = 40 - (i * DEPTH) / N_MESA - rand(0, 8);
      this.mesaH[i] = rand(0.6, 2.1);
    }
    for (const m of [this.dashMesh, this.mesaMesh]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
      scene.add(m);
    }

    for (let i = 0; i < VOICES; i++) {
      const lm = this.makeLandmark(i);
      const side = i % 2 === 0 ? -1 : 1;
      lm.group.position.set(side * rand(8, 26), 0, 12 - (LANDMARK_SPAN * i) / VOICES);
      lm.group.rotation.y = -side * 0.5;
      lm.group.traverse((o) => {
        if ((o as THREE.Mesh).isMesh) o.castShadow = true;
      });
      scene.add(lm.group);
      this.landmarks.push(lm);
    }

    this.buildCoyote();
    this.buildRoadrunner();
    this.buildArch();

    for (let i = 0; i < N_WEED; i++) {
      const size = rand(0.5, 1.1);
      const mesh = new THREE.Mesh(
        jitterGeometry(new THREE.IcosahedronGeometry(size, 1), 0.12 * size),
        new THREE.MeshStandardMaterial({ color: 0xb08850, roughness: 1, wireframe: true }),
      );
      mesh.castShadow = true;
      mesh.position.set(rand(-70, 40), size, rand(-160, -20));
      scene.add(mesh);
      this.weeds.push({ mesh, size, roll: Math.random() * 6 });
    }

    const cactusMat = new THREE.MeshStandardMaterial({ color: 0x3c5a2c, roughness: 0.85 });
    for (let i = 0; i < N_CACTUS; i++) {
      const group = this.makeSaguaro(cactusMat, rand(3.2, 5.8));
      const side = i % 2 === 0 ? -1 : 1;
      group.position.set(side * rand(9, 31), 0, 16 - (i * DEPTH) / N_CACTUS - rand(0, 10));
      group.rotation.y = Math.random() * Math.PI * 2;
      scene.add(group);
      this.cacti.push({ group });
    }

    this.buildWall();

    const dp = new Float32Array(N_DUST * 3);
    for (let i = 0; i < N_DUST; i++) dp.set([rand(-40, 40), rand(0, 8), rand(-168, 12)], i * 3);
    const dg = new THREE.BufferGeometry();
    dg.setAttribute("position", new THREE.BufferAttribute(dp, 3));
    this.dust = new THREE.Points(
      dg,
      new THREE.PointsMaterial({ map: glowTexture(), color: 0xf0c890, size: 0.3, transparent: true, opacity: 0.3, depthWrite: false }),
    );
    this.dust.frustumCulled = false;
    scene.add(this.dust);

    this.writeInstances();
  }

  /**
   * A mesa's x on its side, 34 … 94 out; the widest ones that near would reach over the
   * road's edge, so their inner face is kept 6 from the centre line.
   */
  private mesaPlace(side: number, widthScale: number): number {
    return side * Math.max(rand(34, 94), 13 * widthScale + 6);
  }

  private mesh(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    parent.add(m);
    return m;
  }

  private makeSaguaro(mat: THREE.Material, h: number): THREE.Group {
    const g = new THREE.Group();
    this.mesh(g, new THREE.CylinderGeometry(0.32, 0.38, h, 8), mat, 0, h / 2);
    this.mesh(g, new THREE.SphereGeometry(0.32, 8, 6), mat, 0, h);
    for (const s of [-1, 1]) {
      if (Math.random() >= 0.75) continue;
      const y = h * rand(0.35, 0.6);
      const up = h * rand(0.25, 0.4);
      this.mesh(g, new THREE.CylinderGeometry(0.2, 0.2, 0.9, 6), mat, s * 0.6, y).rotation.z = Math.PI / 2;
      this.mesh(g, new THREE.CylinderGeometry(0.2, 0.22, up, 6), mat, s * 1.05, y + up / 2);
      this.mesh(g, new THREE.SphereGeometry(0.2, 6, 5), mat, s * 1.05, y + up);
    }
    return g;
  }

  private halo(group: THREE.Group, size: number, y: number): THREE.Sprite {
    const s = glowSprite(size, size, 0xffffff, 0.02);
    s.position.y = y;
    group.add(s);
    return s;
  }

  private makeLandmark(i: number): Landmark {
    const g = new THREE.Group();
    const rock = this.rock;
    const wood = new THREE.MeshStandardMaterial({ color: 0x5a3a24, roughness: 0.85 });
    let drive: Landmark["drive"];
    switch (i) {
      case 0: {
        this.mesh(g, jitterGeometry(new THREE.CylinderGeometry(5.2, 6.4, 4.5, 12, 2), 0.35), rock, 0, 2.25);
        const rim = glowMaterial(0x6a3020, 0.04);
        const ring = this.mesh(g, new THREE.TorusGeometry(5.2, 0.22, 6, 32), rim, 0, 4.5);
        ring.rotation.x = Math.PI / 2;
        const halo = this.halo(g, 18, 4.6);
        drive = ({ amp: a, flash: f }, c) => {
          rim.emissive.copy(c);
          rim.emissiveIntensity = 0.04 + 1.5 * a + 2 * f;
          halo.material.color.copy(c);
          halo.material.opacity = Math.min(0.45, 0.02 + 0.2 * a + 0.34 * f);
          return rim.emissiveIntensity;
        };
        break;
      }
      case 1: {
        const mats = [0, 1].map((k) => {
          const m = glowMaterial(0x8a4030, 0.04, { flatShading: true, roughness: 0.9 });
          const x = (k - 0.5) * 4;
          this.mesh(g, jitterGeometry(new THREE.BoxGeometry(1.6, 7, 1.6, 2, 3, 2), 0.15), m, x, 3.5);
          // The mitten's thumb.
          this.mesh(g, jitterGeometry(new THREE.BoxGeometry(0.7, 2.6, 0.9, 1, 2, 1), 0.1), m, x + (k === 0 ? -1 : 1) * 1.1, 3.8);
          return m;
        });
        drive = ({ amp: a, flash: f }, c, { t }) => {
          for (let k = 0; k < mats.length; k++) {
            const s = 0.5 + 0.5 * Math.sin(2.6 * t + k * Math.PI);
            mats[k].emissive.copy(c);
            mats[k].emissiveIntensity = 0.04 + a * (0.4 + s) + 1.6 * f;
          }
          return mats[0].emissiveIntensity;
        };
        break;
      }
      case 2: {
        const adobe = new THREE.MeshStandardMaterial({ color: 0xb87a50, roughness: 0.95 });
        this.mesh(g, new THREE.BoxGeometry(6, 3, 4.5), adobe, 0, 1.5);
        this.mesh(g, new THREE.BoxGeometry(3.4, 2.6, 3.4), adobe, -1, 4.3);
        const win = glowMaterial(0x201008, 0.05);
        for (const [x, y] of [[-1.8, 1.5], [1.2, 1.5], [-1, 4.3]]) this.mesh(g, new THREE.BoxGeometry(0.8, 0.8, 0.1), win, x, y, y > 3 ? 1.72 : 2.27);
        for (const s of [-0.3, 0.3]) this.mesh(g, new THREE.BoxGeometry(0.1, 4.4, 0.1), wood, 2.2 + s, 4, 1.2).rotation.x = -0.25;
        for (let k = 0; k < 5; k++) this.mesh(g, new THREE.BoxGeometry(0.6, 0.08, 0.08), wood, 2.2, 2.4 + 0.75 * k, 1.6 - 0.19 * k);
        drive = ({ amp: a, flash: f }, c) => {
          win.emissive.copy(c).lerp(WARM, 0.5);
          win.emissiveIntensity = 0.05 + 1.8 * a + 2.4 * f;
          return win.emissiveIntensity;
        };
        break;
      }
      case 3: {
        const hide = glowMaterial(0xc8a070, 0.04, { flatShading: true });
        this.mesh(g, new THREE.ConeGeometry(1.8, 4.4, 9, 1, true), hide, 0, 2.2);
        for (let k = 0; k < 4; k++) {
          const pole = this.mesh(g, new THREE.CylinderGeometry(0.04, 0.04, 1.4, 4), wood, Math.cos(k * 1.6) * 0.25, 4.7, Math.sin(k * 1.6) * 0.25);
          pole.rotation.set(Math.sin(k * 1.6) * 0.3, 0, Math.cos(k * 1.6) * 0.3);
        }
        const door = glowMaterial(0x201008, 0.06, { side: THREE.DoubleSide });
        const doorShape = new THREE.Shape([new THREE.Vector2(-0.55, 0), new THREE.Vector2(0.55, 0), new THREE.Vector2(0, 1.5)]);
        this.mesh(g, new THREE.ShapeGeometry(doorShape), door, 0, 0.02, 1.72).rotation.x = -0.36;
        drive = ({ amp: a, flash: f }, c) => {
          const warm = this.col.copy(c).lerp(HIDE, 0.55);
          hide.emissive.copy(warm);
          hide.emissiveIntensity = 0.04 + 0.9 * a + 1.3 * f;
          door.emissive.copy(warm);
          door.emissiveIntensity = 0.06 + 2 * a + 2.6 * f;
          return door.emissiveIntensity;
        };
        break;
      }
      case 4: {
        this.mesh(g, new THREE.BoxGeometry(5, 3, 4), wood, 0, 1.5);
        this.mesh(g, new THREE.BoxGeometry(5.8, 0.2, 5.4), wood, 0, 3.1, 0.4).rotation.x = 0.12;
        for (const s of [-1, 1]) this.mesh(g, new THREE.BoxGeometry(0.12, 3.2, 0.12), wood, s * 1.8, 3.8, 2.05);
        const sign = glowMaterial(0x302010, 0.06);
        this.mesh(g, new THREE.BoxGeometry(4, 0.9, 0.1), sign, 0, 4.6, 2.05);
        const porch = glowMaterial(0x302010, 0.04);
        this.mesh(g, new THREE.SphereGeometry(0.18, 8, 6), porch, 1.6, 2.6, 2.2);
        drive = ({ amp: a, flash: f }, c) => {
          sign.emissive.copy(c);
          sign.emissiveIntensity = 0.06 + 2 * a + 2.6 * f;
          porch.emissive.copy(c).lerp(WARM, 0.5);
          porch.emissiveIntensity = 0.04 + 0.3 * a + 0.4 * f;
          return sign.emissiveIntensity;
        };
        break;
      }
      case 5: {
        this.mesh(g, new THREE.CylinderGeometry(0.6, 0.7, 7, 10), wood, 0, 3.5);
        for (const s of [-1, 1]) this.mesh(g, new THREE.BoxGeometry(1.6, 0.3, 0.5), wood, s * 1.2, 6.2).rotation.z = s * 0.2;
        const faces = [0, 1, 2].map((k) => {
          const m = glowMaterial(0x402418, 0.05);
          this.mesh(g, new THREE.BoxGeometry(1, 1.2, 0.35), m, 0, 1.3 + 2 * k, 0.6);
          return m;
        });
        drive = ({ amp: a, flash: f }, c) => {
          for (let k = 0; k < faces.length; k++) {
            const lit = 3.4 * a > k ? 1 : 0;
            faces[k].emissive.copy(c);
            faces[k].emissiveIntensity = 0.05 + lit * (0.6 + 1.6 * a) + 1.1 * f;
          }
          return faces[0].emissiveIntensity;
        };
        break;
      }
      case 6: {
        const metal = new THREE.MeshStandardMaterial({ color: 0x6a5a50, roughness: 0.6, metalness: 0.4 });
        for (let k = 0; k < 4; k++) {
          const leg = this.mesh(g, new THREE.CylinderGeometry(0.1, 0.12, 6, 5), metal, (k % 2 ? 1 : -1) * 1.3, 3, (k < 2 ? 1 : -1) * 1.3);
          leg.rotation.set((k < 2 ? 1 : -1) * 0.08, 0, (k % 2 ? -1 : 1) * 0.08);
        }
        this.mesh(g, new THREE.CylinderGeometry(2, 2, 2.8, 14), metal, 0, 7.4);
        this.mesh(g, new THREE.ConeGeometry(2.2, 1, 14), metal, 0, 9.3);
        const band = glowMaterial(0x302018, 0.05);
        this.mesh(g, new THREE.CylinderGeometry(2.05, 2.05, 0.35, 14, 1, true), band, 0, 7.4);
        const drip = this.halo(g, 2.2, 5.4);
        drive = ({ amp: a, flash: f }, c, { t }) => {
          band.emissive.copy(c);
          band.emissiveIntensity = 0.05 + 1.7 * a + 2.2 * f;
          drip.material.color.copy(c);
          drip.material.opacity = 0.02 + 0.3 * a * Math.max(0, Math.sin(4 * t)) + 0.25 * f;
          return band.emissiveIntensity;
        };
        break;
      }
      case 7: {
        const spire = glowMaterial(0x8a4030, 0.04, { flatShading: true, roughness: 0.9 });
        this.mesh(g, jitterGeometry(new THREE.ConeGeometry(2, 12, 7, 4), 0.3), spire, 0, 6);
        const halo = this.halo(g, 9, 7);
        drive = ({ amp: a, flash: f }, c) => {
          spire.emissive.copy(c);
          spire.emissiveIntensity = 0.04 + 1.1 * a + 1.8 * f;
          halo.material.color.copy(c);
          halo.material.opacity = Math.min(0.5, 0.03 + 0.25 * a + 0.4 * f);
          return spire.emissiveIntensity;
        };
        break;
      }
      case 8: {
        for (const s of [-1, 1]) this.mesh(g, new THREE.CylinderGeometry(0.3, 0.3, 2.2, 8), wood, s * 1.8, 0.3).rotation.x = Math.PI / 2;
        for (let k = 0; k < 6; k++) this.mesh(g, new THREE.DodecahedronGeometry(0.22), rock, Math.cos(k) * 0.8, 0.12, Math.sin(k) * 0.8);
        const flameMat = glowMaterial(0xff8a30, 0.5, { transparent: true, opacity: 0.9 });
        const flame = this.mesh(g, new THREE.ConeGeometry(0.5, 1.4, 8), flameMat, 0, 0.7);
        const glow = this.halo(g, 5, 1);
        drive = ({ amp: a, flash: f }, c, { t }) => {
          flameMat.emissive.copy(c).lerp(ORANGE, 0.6);
          flameMat.emissiveIntensity = 0.5 + 2 * a + 2.6 * f;
          const k = 1 + 0.12 * Math.sin(11 * t);
          const wide = (0.7 + 0.7 * a + 0.5 * f) * k;
          const high = 0.7 + 0.9 * a + 0.7 * f;
          flame.scale.set(wide, high, wide);
          flame.position.y = 0.7 * high;
          glow.material.color.copy(c).lerp(ORANGE, 0.6);
          glow.material.opacity = 0.06 + 0.3 * a + 0.35 * f;
          return flameMat.emissiveIntensity;
        };
        break;
      }
      case 9: {
        const camel = glowMaterial(0x8a4030, 0.04, { flatShading: true, roughness: 0.9 });
        const blob = (r: number, x: number, y: number, sx = 1, sy = 1) => {
          this.mesh(g, jitterGeometry(new THREE.IcosahedronGeometry(r, 1), 0.12 * r), camel, x, y).scale.set(sx, sy, 1);
        };
        blob(2.2, 0, 2.2, 1.8, 0.9);
        blob(1.1, -1, 3.8);
        blob(1.1, 1.2, 3.7);
        blob(0.7, 3.6, 3.4, 1.6, 0.8);
        blob(0.8, 4.6, 2.3, 0.8, 1.6);
        drive = ({ amp: a, flash: f }, c) => {
          camel.emissive.copy(c);
          camel.emissiveIntensity = 0.04 + 1.2 * a + 1.9 * f;
          return camel.emissiveIntensity;
        };
        break;
      }
      case 10: {
        const paint = new THREE.MeshStandardMaterial({ color: 0xa03a28, roughness: 0.5, metalness: 0.3 });
        this.mesh(g, new THREE.BoxGeometry(5, 0.25, 2), rock, 0, 0.12);
        const globes = [0, 1].map((k) => {
          const x = (k - 0.5) * 2.6;
          this.mesh(g, new THREE.BoxGeometry(0.9, 2.2, 0.7), paint, x, 1.35);
          const m = glowMaterial(0xf0e8d8, 0.06);
          this.mesh(g, new THREE.SphereGeometry(0.42, 12, 8), m, x, 2.85);
          return m;
        });
        drive = ({ amp: a, flash: f }, c, { t }) => {
          for (let k = 0; k < globes.length; k++) {
            const s = 0.5 + 0.5 * Math.sin(3.2 * t + k * Math.PI);
            globes[k].emissive.copy(c);
            globes[k].emissiveIntensity = 0.06 + a * (0.5 + 1.4 * s) + 2 * f;
          }
          return globes[0].emissiveIntensity;
        };
        break;
      }
      case 11: {
        const cactus = this.makeSaguaro(new THREE.MeshStandardMaterial({ color: 0x3c5a2c, roughness: 0.85 }), 6.4);
        g.add(cactus);
        const bloom = glowMaterial(0xf0a0b0, 0.08);
        const tops: THREE.Vector3[] = [];
        cactus.traverse((o) => {
          const m = o as THREE.Mesh;
          if (m.isMesh && (m.geometry as THREE.SphereGeometry).type === "SphereGeometry") tops.push(m.position.clone());
        });
        for (const p of tops) for (let k = 0; k < 3; k++) this.mesh(cactus, new THREE.SphereGeometry(0.11, 6, 4), bloom, p.x + Math.cos(k * 2.1) * 0.18, p.y + 0.2, p.z + Math.sin(k * 2.1) * 0.18);
        drive = ({ amp: a, flash: f }, c) => {
          bloom.emissive.copy(c);
          bloom.emissiveIntensity = 0.08 + 2 * a + 2.8 * f;
          return bloom.emissiveIntensity;
        };
        break;
      }
      case 12: {
        this.mesh(g, new THREE.CylinderGeometry(0.12, 0.14, 3, 6), wood, 0, 1.5);
        const bone = new THREE.MeshStandardMaterial({ color: 0xe8dcc4, roughness: 0.7 });
        this.mesh(g, new THREE.BoxGeometry(0.9, 1, 0.6), bone, 0, 3.3).scale.set(1, 1, 1);
        this.mesh(g, new THREE.BoxGeometry(0.55, 0.7, 0.5), bone, 0, 2.7, 0.1);
        for (const s of [-1, 1]) {
          const horn = this.mesh(g, new THREE.ConeGeometry(0.14, 1.5, 6), bone, s * 1.05, 3.65);
          horn.rotation.z = -s * 1.2;
        }
        const eyes = glowMaterial(0x200808, 0.06);
        for (const s of [-1, 1]) this.mesh(g, new THREE.SphereGeometry(0.12, 8, 6), eyes, s * 0.24, 3.4, 0.3);
        drive = ({ amp: a, flash: f }, c) => {
          eyes.emissive.copy(c).lerp(RED_EYE, 0.4);
          eyes.emissiveIntensity = 0.06 + 2.2 * a + 3.2 * f;
          return eyes.emissiveIntensity;
        };
        break;
      }
      case 13: {
        const metal = new THREE.MeshStandardMaterial({ color: 0x707070, roughness: 0.5, metalness: 0.5 });
        this.mesh(g, new THREE.CylinderGeometry(0.08, 0.08, 3.2, 6), metal, 0, 1.6);
        const shield = new THREE.Shape();
        shield.moveTo(-0.8, 0.6);
        shield.quadraticCurveTo(-0.4, 0.85, 0, 0.65);
        shield.quadraticCurveTo(0.4, 0.85, 0.8, 0.6);
        shield.quadraticCurveTo(0.85, -0.3, 0, -0.85);
        shield.quadraticCurveTo(-0.85, -0.3, -0.8, 0.6);
        const mat = glowMaterial(0x202020, 0.08, { side: THREE.DoubleSide });
        this.mesh(g, new THREE.ShapeGeometry(shield), mat, 0, 3.6, 0.1);
        drive = ({ amp: a, flash: f }, c) => {
          mat.emissive.copy(c);
          mat.emissiveIntensity = 0.08 + 2 * a + 3 * f;
          return mat.emissiveIntensity;
        };
        break;
      }
      case 14: {
        const boxes = glowMaterial(0x505860, 0.05, { metalness: 0.4 });
        const flagMat = new THREE.MeshStandardMaterial({ color: 0xd0402a, roughness: 0.6, side: THREE.DoubleSide });
        const flagGeo = new THREE.PlaneGeometry(0.08, 0.5);
        flagGeo.translate(0, 0.25, 0);
        const flags = [0, 1, 2].map((k) => {
          const x = (k - 1) * 1.1;
          this.mesh(g, new THREE.BoxGeometry(0.1, 1.2, 0.1), wood, x, 0.6);
          this.mesh(g, new THREE.BoxGeometry(0.55, 0.5, 1), boxes, x, 1.45);
          const pivot = new THREE.Group();
          pivot.position.set(x + 0.3, 1.45, -0.2);
          pivot.add(new THREE.Mesh(flagGeo, flagMat));
          g.add(pivot);
          return pivot;
        });
        drive = ({ amp: a, flash: f }, c, { t }) => {
          boxes.emissive.copy(c);
          boxes.emissiveIntensity = 0.05 + 1.4 * a + 2 * f;
          const up = Math.min(1.3, 1.6 * f);
          for (let k = 0; k < flags.length; k++) flags[k].rotation.x = -1.3 + up * (0.7 + 0.3 * Math.sin(5 * t + 2.1 * k));
          return boxes.emissiveIntensity;
        };
        break;
      }
      default: {
        const motes = Array.from({ length: 6 }, (_, k) => this.halo(g, 0.9 + 0.25 * k, (3.4 * k) / 6));
        let spin = 0;
        drive = ({ amp: a, flash: f }, c, { dt }) => {
          spin += (2 + 12 * a + 8 * f) * dt;
          const col = this.col.copy(c).lerp(DUST, 0.5);
          for (let k = 0; k < motes.length; k++) {
            const m = motes[k];
            const h = (3.4 * k) / 6;
            const r = 0.4 + 0.32 * h;
            const ang = spin + (k * Math.PI) / 3;
            m.position.set(Math.cos(ang) * r, h, Math.sin(ang) * r);
            m.material.color.copy(col);
            m.material.opacity = (0.32 - (0.18 * k) / 6) * (0.15 + 1.4 * a + 1.2 * f);
          }
          return motes[0].material.opacity;
        };
        break;
      }
    }
    return { group: g, drive, amp: 0, flash: 0, glow: 0 };
  }

  private buildCoyote(): void {
    const g = new THREE.Group();
    const fur = new THREE.MeshStandardMaterial({ color: 0x7a6450, roughness: 0.9 });
    this.mesh(g, jitterGeometry(new THREE.DodecahedronGeometry(2.2, 1), 0.3), this.rock, 0, 1.2).scale.set(1.4, 0.8, 1.2);
    const body = this.mesh(g, new THREE.SphereGeometry(0.5, 10, 8), fur, 0, 3.1);
    body.scale.set(0.8, 0.8, 1.6);
    this.mesh(g, new THREE.SphereGeometry(0.4, 8, 6), fur, 0, 3.35, 0.55);
    for (const s of [-1, 1]) for (const z of [-0.5, 0.5]) this.mesh(g, new THREE.CylinderGeometry(0.07, 0.07, 0.7, 5), fur, s * 0.22, 2.6, z);
    const tail = this.mesh(g, new THREE.ConeGeometry(0.16, 1.1, 6), fur, 0, 2.9, -1);
    tail.rotation.x = -2.2;
    this.coyoteHead = new THREE.Group();
    this.coyoteHead.position.set(0, 3.7, 0.75);
    const head = this.mesh(this.coyoteHead, new THREE.ConeGeometry(0.26, 0.9, 7), fur, 0, 0, 0.3);
    head.rotation.x = Math.PI / 2;
    for (const s of [-1, 1]) this.mesh(this.coyoteHead, new THREE.ConeGeometry(0.08, 0.3, 4), fur, s * 0.14, 0.2, 0);
    g.add(this.coyoteHead);
    this.moonGlow = glowSprite(7, 7, 0xc8d8ff, 0);
    this.moonGlow.position.set(0, 6.5, -2);
    g.add(this.moonGlow);
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) o.castShadow = true;
    });
    g.visible = false;
    this.coyote = g;
    this.scene.add(g);
  }

  private buildRoadrunner(): void {
    const g = new THREE.Group();
    const feather = new THREE.MeshStandardMaterial({ color: 0x4a4038, roughness: 0.8 });
    const leg = new THREE.MeshStandardMaterial({ color: 0xc09050, roughness: 0.7 });
    this.mesh(g, new THREE.SphereGeometry(0.22, 8, 6), feather, 0, 0.55).scale.set(1.6, 0.8, 0.8);
    const tail = this.mesh(g, new THREE.BoxGeometry(0.6, 0.05, 0.12), feather, -0.5, 0.65);
    tail.rotation.z = 0.4;
    const neck = this.mesh(g, new THREE.CylinderGeometry(0.05, 0.07, 0.35, 5), feather, 0.28, 0.75);
    neck.rotation.z = -0.5;
    this.mesh(g, new THREE.SphereGeometry(0.1, 8, 6), feather, 0.42, 0.92);
    const beak = this.mesh(g, new THREE.ConeGeometry(0.03, 0.2, 4), leg, 0.56, 0.92);
    beak.rotation.z = -Math.PI / 2;
    for (const z of [-0.06, 0.06]) this.mesh(g, new THREE.CylinderGeometry(0.015, 0.015, 0.4, 4), leg, 0, 0.2, z);
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) o.castShadow = true;
    });
    g.visible = false;
    this.roadrunner = g;
    this.scene.add(g);
  }

  private buildArch(): void {
    const g = new THREE.Group();
    const torus = jitterGeometry(new THREE.TorusGeometry(10, 3.2, 8, 18, Math.PI), 0.5);
    this.mesh(g, torus, this.rock, 0, 12);
    for (const s of [-1, 1]) this.mesh(g, jitterGeometry(new THREE.CylinderGeometry(2.8, 3.6, 12, 9, 3), 0.4), this.rock, s * 10, 6);
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) {
        o.castShadow = true;
        o.receiveShadow = true;
      }
    });
    g.position.z = -210;
    this.arch = g;
    this.scene.add(g);
  }

  private buildWall(): void {
    const g = new THREE.Group();
    const face = this.mesh(g, jitterGeometry(new THREE.BoxGeometry(8, 34, 14, 3, 8, 4), 0.5), this.rock, 0, 17);
    face.castShadow = true;
    face.receiveShadow = true;
    const colours = [0xff4a3a, 0x3aa0ff, 0xffd040];
    for (let k = 0; k < N_CLIMBER; k++) {
      const dot = this.mesh(g, new THREE.SphereGeometry(0.3, 8, 6), new THREE.MeshStandardMaterial({ color: colours[k], roughness: 0.5 }));
      const lamp = glowSprite(1.6, 1.6, 0xfff0d0, 0.25);
      g.add(lamp);
      this.climbers.push({ dot, lamp, cx: rand(-5, 5), rate: rand(0.012, 0.022), progress: rand(0.05, 0.9) });
    }
    g.position.set(WALL_X, 0, -340);
    this.wall = g;
    this.scene.add(g);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.intensity = intensity;

    // 1. Speed and distance.
    this.speed = 9 + 22 * intensity;
    const move = this.speed * dt;
    this.dist += move;
    const dist = this.dist;

    // 2. Source layer: exactly zero without sources.
    this.readSources(input);

    // 3. Tension, and the bloom of the frame.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.25 * this.layer.driveFlash + 0.12 * tension;

    // Camera.
    const w = 1.6 * Math.sin(0.011 * dist);
    const cam = this.camera;
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    cam.position.x = w;
    cam.position.y = 2.3 + 0.1 * Math.sin(0.05 * dist) + 0.05 * this.layer.beatPump + 0.1 * this.layer.kick;
    cam.position.z = 12;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.2 * w;
    look.y = 2.6;
    look.z = -60;
    aimCamera(cam, look);
    this.roll.angle = -0.03 * Math.sin(0.011 * dist);
    rollCamera(cam, this.roll);

    // 4–5. Drops alternate blaze and coyote; any change sends the roadrunner.
    this.blaze *= Math.exp(-dt / BLAZE_SEC);
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropCount % 2 === 0) this.blaze = 1;
        else if (this.coyoteT < 0) this.startCoyote();
        this.dropCount++;
      }
      if (this.roadrunnerT < 0) {
        this.roadrunnerT = 0;
        this.roadrunnerDir = Math.random() < 0.5 ? 1 : -1;
        this.roadrunner.visible = true;
      }
    }
    this.moveCoyote(dt, move);
    this.moveRoadrunner(dt);

    // 6. The sun.
    this.sunGlowOpacity = 0.55 + 0.45 * this.blaze + 0.08 * this.pulse + 0.1 * tension + 0.25 * this.layer.driveFlash;
    this.sunGlow.material.opacity = this.sunGlowOpacity;

    // 7. Kick wave.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, low > 0.85 || this.layer.kick > 0.5);

    // 8. Scrolling.
    scrollRow(this.dashZ, move, 14, DEPTH);
    for (let i = 0; i < N_MESA; i++) {
      this.mesaZ[i] += 0.8 * move;
      if (this.mesaZ[i] > 40) {
        this.mesaZ[i] -= DEPTH;
        this.mesaX[i] = this.mesaPlace(i % 2 === 0 ? -1 : 1, this.mesaW[i]);
      }
    }
    this.writeInstances();
    this.floorMap.offset.y = (this.floorMap.offset.y + (move / 480) * 40) % 1;
    this.driveLandmarks(input, move, t, dt);
    for (let j = 0; j < this.cacti.length; j++) {
      const c = this.cacti[j];
      const g = c.group;
      g.position.z += move;
      if (g.position.z > 16) {
        g.position.z -= DEPTH;
        g.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(9, 31);
      }
    }
    this.arch.position.z += move;
    if (this.arch.position.z > 40) this.arch.position.z -= ARCH_PERIOD;
    this.wall.position.z += move;
    if (this.wall.position.z > 50) this.wall.position.z -= 520;

    // 9. Tumbleweeds.
    const wind = 3 + 6 * intensity + 8 * this.pulse + 8 * this.blaze;
    this.wind = wind;
    for (let k = 0; k < this.weeds.length; k++) {
      const wd = this.weeds[k];
      const m = wd.mesh;
      m.position.x += wind * (0.7 + 0.4 * wd.size) * dt;
      m.position.z += move;
      wd.roll += (wind / wd.size) * dt;
      m.rotation.set(0.3 * wd.roll, 0, -wd.roll);
      m.position.y = wd.size * (0.75 + 0.45 * Math.abs(Math.sin(0.7 * wd.roll)));
      if (m.position.x > 45 || m.position.z > 16) {
        m.position.x = rand(-70, -40);
        m.position.z = rand(-160, -20);
      }
    }

    // 10. Climbers.
    for (let n = 0; n < this.climbers.length; n++) {
      const c = this.climbers[n];
      c.progress += c.rate * (1 + intensity) * dt;
      if (c.progress > 1) c.progress = 0.05;
      const y = 2 + 30 * c.progress;
      const z = c.cx + 0.5 * Math.sin(9 * c.progress);
      c.dot.position.set(WALL_FACE - WALL_X - 0.2, y, z);
      c.lamp.position.set(WALL_FACE - WALL_X - 0.5, y + 0.35, z);
      c.lamp.material.opacity = 0.25 + 0.3 * this.pulse + 0.1 * Math.sin(3 * t + c.cx) + 0.2 * this.air;
    }

    // 11. Dust.
    const attr = this.dust.geometry.getAttribute("position") as THREE.BufferAttribute;
    const dp = attr.array as Float32Array;
    const drift = 0.4 * (2 + 5 * intensity + 10 * this.blaze) * dt;
    for (let i = 0; i < N_DUST; i++) {
      const k = i * 3;
      dp[k] += drift;
      if (dp[k] > 42) dp[k] -= 84;
      dp[k + 2] += move;
      if (dp[k + 2] > 14) dp[k + 2] -= 180;
    }
    attr.needsUpdate = true;
    this.dustOpacity = 0.2 + 0.2 * intensity + 0.3 * this.blaze + 0.15 * this.layer.bassGlow;
    (this.dust.material as THREE.PointsMaterial).opacity = this.dustOpacity;

    // 12. Sky.
    this.tintSky(render);
  }

  private startCoyote(): void {
    this.coyoteT = 0;
    this.coyoteSide = Math.random() < 0.5 ? -1 : 1;
    const g = this.coyote;
    g.position.set(this.coyoteSide * rand(18, 26), 0, COYOTE_Z);
    g.rotation.y = -this.coyoteSide * 0.6;
    g.visible = true;
  }

  private moveCoyote(dt: number, move: number): void {
    if (this.coyoteT < 0) return;
    this.coyoteT += dt;
    const g = this.coyote;
    g.position.z += move;
    const u = this.coyoteT / COYOTE_SEC;
    if (u >= 1 || g.position.z > COYOTE_LEAVE_Z) {
      this.coyoteT = -1;
      g.visible = false;
      this.moonGlow.material.opacity = 0;
      return;
    }
    this.coyoteHead.rotation.x = -(0.9 + 0.25 * Math.sin(2 * Math.PI * u));
    this.moonGlow.material.opacity = Math.sin(Math.PI * u) * (0.18 + 0.1 * this.pulse);
  }

  private moveRoadrunner(dt: number): void {
    if (this.roadrunnerT < 0) return;
    this.roadrunnerT += dt;
    const u = this.roadrunnerT / RUNNER_SEC;
    const g = this.roadrunner;
    if (u >= 1) {
      this.roadrunnerT = -1;
      this.roadrunnerDir = -1;
      g.visible = false;
      return;
    }
    const dir = this.roadrunnerDir;
    g.position.set(dir * (-12 + 24 * u), Math.abs(Math.sin(8 * Math.PI * u)) * 0.06, RUNNER_Z);
    g.rotation.y = dir > 0 ? 0 : Math.PI;
  }

  private driveLandmarks(input: ModeInput, move: number, t: number, dt: number): void {
    const voices = input.frame.voices;
    const step = this.step;
    step.t = t;
    step.dt = dt;
    for (let i = 0; i < VOICES; i++) {
      const lm = this.landmarks[i];
      const g = lm.group;
      g.position.z += move;
      if (g.position.z > 16) {
        g.position.z -= LANDMARK_SPAN;
        let x = 26 * spreadPan(voices[i] ? voices[i].pan : 0, i);
        if (Math.abs(x) < 8) x = (x < 0 ? -1 : 1) * rand(8, 12);
        g.position.x = x;
        g.rotation.y = x < 0 ? 0.5 : -0.5;
      }
      const a = (voices[i] ? voices[i].amp : 0) + 0.12 * this.layer.bassGlow;
      const f = Math.min(
        1.3,
        this.vFlash[i] + 0.4 * this.kickWave.weight(g.position.z) + 0.45 * this.blaze + 0.35 * this.layer.kick + 0.3 * this.layer.driveFlash,
      );
      palColorOf(input.render, i, 16, this.col).lerp(SUNSET, 0.4);
      // Drives may reuse `col` as scratch, so they get their own copy.
      const c = this.colI.copy(this.col);
      lm.amp = a;
      lm.flash = f;
      lm.glow = lm.drive(lm, c, step);
    }
  }

  private writeInstances(): void {
    const { m4, q, p, s } = this;
    q.identity();
    for (let i = 0; i < N_DASH; i++) {
      // Clear of the road by more than the depth buffer resolves at 100 units.
      p.set(0, 0.05, this.dashZ[i]);
      this.dashMesh.setMatrixAt(i, m4.compose(p, q, s.set(1, 1, 1)));
    }
    for (let i = 0; i < N_MESA; i++) {
      const h = this.mesaH[i];
      p.set(this.mesaX[i], 11 * h - 0.5, this.mesaZ[i]);
      this.mesaMesh.setMatrixAt(i, m4.compose(p, q, s.set(this.mesaW[i], h, 1)));
    }
    this.dashMesh.instanceMatrix.needsUpdate = true;
    this.mesaMesh.instanceMatrix.needsUpdate = true;
  }

  private tintSky(render: RenderParams): void {
    const bg = render.bg;
    this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.sky.copy(this.skyBase).lerp(this.bg, 0.2).lerp(BURNT, 0.35 * this.blaze);
    (this.scene.fog as THREE.FogExp2).color.copy(this.sky);
  }

  override probe(): ProbeState {
    const drawn = (pt: THREE.Points) => Math.min(pt.geometry.drawRange.count, pt.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      dropCount: this.dropCount,
      blaze: this.blaze,
      driveFlash: this.layer.driveFlash,
      kick: this.layer.kick,
      bassGlow: this.layer.bassGlow,
      air: this.air,
      beatPump: this.layer.beatPump,
      kickWaveZ: this.kickWave.z,
      sunGlow: this.sunGlowOpacity,
      sunShadow: this.sun?.castShadow ?? null,
      wind: this.wind,
      dustOpacity: this.dustOpacity,
      sky: this.sky.getHex(),
      coyoteT: this.coyoteT,
      coyoteVisible: this.coyote?.visible ?? false,
      coyoteX: this.coyote?.position.x ?? null,
      coyoteZ: this.coyoteZ,
      coyoteHead: this.coyoteHead?.rotation.x ?? null,
      moonGlow: this.moonGlow?.material.opacity ?? null,
      roadrunnerT: this.roadrunnerT,
      roadrunnerDir: this.roadrunnerDir,
      roadrunnerVisible: this.roadrunner?.visible ?? false,
      roadrunnerX: this.roadrunnerX,
      roadrunnerZ: this.roadrunner?.position.z ?? null,
      archZ: this.arch?.position.z ?? null,
      wallZ: this.wall?.position.z ?? null,
      weeds: this.weeds.map((wd) => ({ x: wd.mesh.position.x, y: wd.mesh.position.y, z: wd.mesh.position.z, size: wd.size })),
      climbers: this.climbers.map((c) => ({ progress: c.progress, lamp: c.lamp.material.opacity })),
      landmarks: this.landmarks.map((l) => ({ x: l.group.position.x, z: l.group.position.z, amp: l.amp, flash: l.flash, glow: l.glow })),
      counts: {
        dashes: this.dashMesh?.count,
        mesas: this.mesaMesh?.count,
        dust: this.dust ? drawn(this.dust) : 0,
        landmarks: this.landmarks.length,
        weeds: this.weeds.length,
        cacti: this.cacti.length,
        climbers: this.climbers.length,
      },
    };
  }
}
