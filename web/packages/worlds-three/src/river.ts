// River Run: a raft ride down a mountain river between rocky banks topped with
// pines. The camera rides low on the chop, bobbing and rolling with it. Sixteen
// river features, one per voice, stand in the stream, glow in their voice's
// colour and throw spray on its onsets; the chop grows with density and
// intensity. The journey rig brings the day (from noon), rain and lightning.
// Drops bring in turn a waterfall plunge or a run of leaping salmon; each
// section change shows a deer drinking at the bank. Everything is built once
// and recycled.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { jitterGeometry, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { BurstPool, JourneyRig, scrollZ, type RigReading } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { buildTension, tideBloom, updateTide } from "./kits/water";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { bumpTexture, glowTexture } from "./textures";
import { lightGlow, pieceStep, type PieceStep } from "./kits/glow";

export const DEPTH = 340;
export const GRID_W = 16;
export const GRID_D = 90;
export const RIVER_W = 26;
export const N_BANK = 60;
export const N_PINE = 80;
export const BOULDER_SPAN = 150;
export const N_SPRAY = 26;
const RIVER_LEN = 400;
const RIVER_NEAR = 50;
const N_MIST = 10;
const N_SALMON = 5;
const SALMON_SEC = 7;
const DEER_SEC = 10;
const SPRAY_LIFE = 1.1;
const LIMIT = 18;
const WHITE_OUT = 0xc8d8dc;

const FOAM = new THREE.Color(0xd8eaf0);
const WARM = new THREE.Color(0xffc878);
const RED = new THREE.Color(0xd02020);
const GREEN = new THREE.Color(0x20a040);
const SPRAY = new THREE.Color(0.85, 0.92, 1);

/** Height of the chop at world (x, z) for distance travelled `dist`, time t and churn c. */
export function waveY(x: number, z: number, t: number, c: number, dist = 0): number {
  const zr = z - dist;
  return (0.12 + 0.3 * c) * Math.sin(0.5 * x + 0.3 * zr + 2.4 * t) + (0.08 + 0.22 * c) * Math.sin(0.7 * zr - 3.1 * t);
}

interface Feature {
  group: THREE.Group;
  /** Height above the water where its spray starts. */
  spray: number;
  drive: (d: PieceStep) => void;
  fl: number;
  amp: number;
}

interface Salmon {
  group: THREE.Group;
  tail: THREE.Object3D;
  leap: number;
}

export class RiverWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly pieceStep = pieceStep();
  time = 0;
  dist = 0;
  speed = 8;
  fall = 0;
  dropFlip = 0;
  salmonT = -1;
  deerT = -1;
  deerSide = 1;
  deerHead = 0;
  deerVisits = 0;
  salmonRuns = 0;
  falls = 0;
  tideSurge = 0;
  bassSwell = 0;
  kickHit = 0;
  airShimmer = 0;
  churn = 0;
  tension = 0;
  plunge = 0;
  bob = 0;
  mistOpacity = 0;
  readonly kickWave = new KickWave(240, 150);
  readonly reactor = new SourceReactor();
  /** Spray bursts thrown per voice, and the time of the last one. */
  readonly sprayBursts = new Array<number>(VOICES).fill(0);
  readonly sprayLast = new Array<number>(VOICES).fill(-1);
  private reading: RigReading | null = null;

  rig!: JourneyRig;
  river!: THREE.Mesh;
  banks!: THREE.InstancedMesh;
  pines!: THREE.InstancedMesh;
  spray!: BurstPool;
  private features: Feature[] = [];
  private salmon: Salmon[] = [];
  private deer!: THREE.Group;
  private deerHeadGroup!: THREE.Group;
  private mist: THREE.Sprite[] = [];
  private readonly bankX = new Float32Array(N_BANK);
  private readonly bankZ = new Float32Array(N_BANK);
  private readonly bankS = new Float32Array(N_BANK);
  private readonly pineX = new Float32Array(N_PINE);
  private readonly pineZ = new Float32Array(N_PINE);
  private readonly pineS = new Float32Array(N_PINE);
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly v = new THREE.Vector3();
  private readonly s = new THREE.Vector3();
  private readonly col = new THREE.Color();
  private readonly whiteOut = new THREE.Color(WHITE_OUT);
  private readonly sprayGlow: [number, number, number] = [1.2, 1.2, 1.2];

  constructor() {
    super();
    this.bloomThresholdBase = 0.6;
    this.bloomStrengthBase = 0.45;
    this.envIntensity = 0.4;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x101c2c,
      startPhase: 0.5,
      morning: 0x6f9cc8,
      day: 0x86b1e4,
      evening: 0x46688a,
      sunset: 0xc8764e,
      ambientNight: 0x3a4a66,
      ambientNightI: 0.9,
      ambientDay: 0x8fa8b8,
      ambientDayI: 1.4,
      dirNight: 0x9fb8e8,
      dirNightI: 0.4,
      dirDay: 0xf0e0c0,
      dirDayI: 1,
      dirPos: [-30, 60, -40],
      shadows: true,
      fogNight: 0.012,
      fogDay: 0.009,
      fogRain: 0.005,
      weather: {},
      rain: {},
      lightning: {},
      celestial: {},
    });

    // The river: a 16 × 90 grid whose heights follow the chop.
    const rg = new THREE.PlaneGeometry(RIVER_W, RIVER_LEN, GRID_W - 1, GRID_D - 1);
    rg.rotateX(-Math.PI / 2);
    this.river = new THREE.Mesh(rg, new THREE.MeshStandardMaterial({ color: 0x1d4250, roughness: 0.25, metalness: 0.35 }));
    this.river.position.z = RIVER_NEAR - RIVER_LEN / 2;
    this.river.receiveShadow = true;
    this.river.frustumCulled = false;
    scene.add(this.river);

    const bump = ownCopy(bumpTexture());
    bump.wrapS = bump.wrapT = THREE.RepeatWrapping;
    bump.repeat.set(4, 4);
    this.banks = new THREE.InstancedMesh(
      jitterGeometry(new THREE.ConeGeometry(9, 16, 9, 4), 0.9),
      new THREE.MeshStandardMaterial({ color: 0x4a4238, roughness: 0.95, flatShading: true, bumpMap: bump, bumpScale: 0.4 }),
      N_BANK,
    );
    this.pines = new THREE.InstancedMesh(
      jitterGeometry(new THREE.ConeGeometry(1.3, 7, 7, 3), 0.12),
      new THREE.MeshStandardMaterial({ color: 0x16301f, roughness: 0.9 }),
      N_PINE,
    );
    for (const m of [this.banks, this.pines]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.castShadow = true;
      m.frustumCulled = false;
      scene.add(m);
    }
    for (let i = 0; i < N_BANK; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.bankX[i] = side * rand(16, 26);
      this.bankZ[i] = 14 - (i / N_BANK) * DEPTH;
      this.bankS[i] = rand(0.7, 1.9);
    }
    for (let i = 0; i < N_PINE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.pineX[i] = side * rand(15, 37);
      this.pineZ[i] = 14 - (i / N_PINE) * DEPTH;
      this.pineS[i] = rand(0.7, 1.8);
    }
    this.writeTrees();

    for (let k = 0; k < VOICES; k++) {
      const f = this.makeFeature(k);
      const side = k % 2 === 0 ? -1 : 1;
      f.group.position.set(side * rand(5, 10), 0, 12 - (k / VOICES) * BOULDER_SPAN);
      f.group.rotation.y = -side * 0.4;
      scene.add(f.group);
      this.features.push(f);
    }

    this.spray = new BurstPool(scene, glow, VOICES, N_SPRAY, { size: 0.5, life: SPRAY_LIFE, gravity: 11 });

    const fish = new THREE.MeshStandardMaterial({ color: 0xb86a5a, roughness: 0.5, metalness: 0.2 });
    for (let k = 0; k < N_SALMON; k++) {
      const group = new THREE.Group();
      const body = new THREE.Mesh(new THREE.SphereGeometry(0.4, 12, 8), fish);
      body.scale.set(0.55, 0.7, 1.9);
      const tail = new THREE.Group();
      tail.position.z = 0.7;
      const fin = new THREE.Mesh(new THREE.SphereGeometry(0.25, 8, 6), fish);
      fin.scale.set(0.2, 1, 1);
      fin.position.z = 0.2;
      tail.add(fin);
      group.add(body, tail);
      group.visible = false;
      scene.add(group);
      this.salmon.push({ group, tail, leap: 0 });
    }

    this.buildDeer();

    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(rand(30, 50), 5, WHITE_OUT, 0.04);
      m.position.set(rand(-10, 10), 1.4, 14 - (i / N_MIST) * DEPTH);
      scene.add(m);
      this.mist.push(m);
    }
  }

  /** A deer whose head points along +x; the head group lowers to drink. */
  private buildDeer(): void {
    const hide = new THREE.MeshStandardMaterial({ color: 0x7a5236, roughness: 0.85 });
    const antler = new THREE.MeshStandardMaterial({ color: 0xd8c8a8, roughness: 0.7 });
    const deer = new THREE.Group();
    const body = new THREE.Mesh(new THREE.CapsuleGeometry(0.45, 1.3, 4, 10), hide);
    body.rotation.z = Math.PI / 2;
    body.position.y = 1.25;
    deer.add(body);
    for (const [x, z] of [[0.6, 0.25], [0.6, -0.25], [-0.6, 0.25], [-0.6, -0.25]]) {
      const leg = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.06, 1.05, 6), hide);
      leg.position.set(x, 0.52, z);
      deer.add(leg);
    }
    const head = new THREE.Group();
    head.position.set(0.85, 1.45, 0);
    const neck = new THREE.Mesh(new THREE.CylinderGeometry(0.13, 0.18, 0.8, 8), hide);
    neck.rotation.z = -0.7;
    neck.position.set(0.25, 0.3, 0);
    const skull = new THREE.Mesh(new THREE.SphereGeometry(0.2, 10, 8), hide);
    skull.scale.set(1.6, 0.9, 0.9);
    skull.position.set(0.6, 0.6, 0);
    head.add(neck, skull);
    for (const s of [-1, 1]) {
      const a = new THREE.Mesh(new THREE.CylinderGeometry(0.025, 0.04, 0.7, 5), antler);
      a.position.set(0.45, 1, s * 0.15);
      a.rotation.set(s * 0.5, 0, 0.3);
      const tine = new THREE.Mesh(new THREE.CylinderGeometry(0.02, 0.03, 0.35, 4), antler);
      tine.position.set(0.55, 1.05, s * 0.25);
      tine.rotation.set(s * 0.2, 0, -0.6);
      head.add(a, tine);
    }
    deer.add(head);
    deer.visible = false;
    this.scene.add(deer);
    this.deer = deer;
    this.deerHeadGroup = head;
  }

  private makeFeature(k: number): Feature {
    const g = new THREE.Group();
    const rockMat = (): THREE.MeshStandardMaterial => glowMaterial(0x5e5a54, 0.03, { flatShading: true, roughness: 0.9 });
    const wood = (): THREE.MeshStandardMaterial =>
      new THREE.MeshStandardMaterial({ color: 0x5a4028, roughness: 0.85, emissive: 0x100c08, emissiveIntensity: 0.35 });
    const mesh = (geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh => {
      const m = new THREE.Mesh(geo, mat);
      m.position.set(x, y, z);
      g.add(m);
      return m;
    };
    const rock = (r: number, mat: THREE.Material, x = 0, y = 0, z = 0, sy = 0.7): THREE.Mesh => {
      const m = mesh(jitterGeometry(new THREE.IcosahedronGeometry(r, 1), r * 0.12), mat, x, y, z);
      m.scale.y = sy;
      return m;
    };
    const sprite = (size: number, y: number, x = 0, z = 0): THREE.Sprite => {
      const s = glowSprite(size, size, 0xffffff, 0.03);
      s.position.set(x, y, z);
      g.add(s);
      return s;
    };
    const lit = (m: THREE.MeshStandardMaterial, c: THREE.Color, i: number, scale = 1, toward?: THREE.Color, by = 0): void => {
      m.emissive.copy(c);
      if (toward) m.emissive.lerp(toward, by);
      if (scale !== 1) m.emissive.multiplyScalar(scale);
      m.emissiveIntensity = i;
    };
    let spray = 1;
    let drive: Feature["drive"];
    switch (k) {
      case 0: {
        spray = 1.4;
        const m = rockMat();
        rock(1.5, m, -0.85, 0.6, 0).rotation.z = 0.25;
        rock(1.4, m, 0.85, 0.6, 0.1).rotation.z = -0.25;
        const crack = sprite(2.4, 0.9);
        drive = ({ a, fl, c }) => {
          lit(m, c, 0.03 + 0.5 * a + 0.9 * fl);
          crack.material.color.copy(c).lerp(FOAM, 0.5);
          crack.material.opacity = 0.03 + 0.3 * a + 0.45 * fl;
        };
        break;
      }
      case 1: {
        spray = 1.2;
        const m = rockMat();
        rock(1, m, -2.2, 0.4);
        rock(1, m, 2.2, 0.4);
        const log = mesh(new THREE.CylinderGeometry(0.32, 0.36, 5.4, 9), wood(), 0, 1);
        log.rotation.z = Math.PI / 2;
        const moss = sprite(2, 1.35);
        drive = ({ a, fl, c }) => {
          lit(m, c, 0.03);
          lightGlow(moss, c, 0.03 + 0.3 * a + 0.4 * fl);
        };
        break;
      }
      case 2: {
        const snag = mesh(new THREE.CylinderGeometry(0.12, 0.25, 3.2, 6), wood(), 0, 1.2);
        snag.rotation.z = 0.35;
        const bird = glowMaterial(0x3a2a20, 0.3, { side: THREE.DoubleSide });
        const eagle = new THREE.Group();
        eagle.position.set(-0.55, 2.75, 0);
        const body = new THREE.Mesh(new THREE.SphereGeometry(0.25, 10, 8), bird);
        body.scale.set(0.8, 1.3, 0.8);
        const head = new THREE.Mesh(new THREE.SphereGeometry(0.13, 8, 6), new THREE.MeshStandardMaterial({ color: 0xf0f0e8 }));
        head.position.y = 0.38;
        eagle.add(body, head);
        const wings = [-1, 1].map((s) => {
          const pivot = new THREE.Group();
          pivot.position.set(s * 0.18, 0.15, 0);
          const w = new THREE.Mesh(new THREE.PlaneGeometry(0.9, 0.35), bird);
          w.position.x = s * 0.45;
          pivot.add(w);
          eagle.add(pivot);
          return { pivot, s };
        });
        g.add(eagle);
        drive = ({ a, fl, c }) => {
          // Folded the wings hang down along the body; a flash opens them.
          const open = Math.min(1.1, 1.6 * fl);
          for (const w of wings) w.pivot.rotation.z = w.s * (-1.3 + open);
          lit(bird, c, 0.3 + 0.8 * a + 1.2 * fl, 0.3);
        };
        break;
      }
      case 3: {
        const m = wood();
        for (let s = 0; s < 14; s++) {
          const stick = mesh(new THREE.CylinderGeometry(0.06, 0.08, 2.6, 4), m, 0, 0.55);
          stick.rotation.set(0.9 * Math.cos(s * 2.1), s * 0.45, 0.9 * Math.sin(s * 1.3));
        }
        const den = sprite(1, 0.4, 0, 1);
        drive = ({ a, fl, c }) => {
          den.material.color.copy(c).lerp(WARM, 0.4);
          den.material.opacity = 0.03 + 0.35 * a + 0.45 * fl;
        };
        break;
      }
      case 4: {
        spray = 2;
        const wire = mesh(new THREE.CylinderGeometry(0.02, 0.02, 7, 4), new THREE.MeshStandardMaterial({ color: 0x303030 }), 0, 4);
        wire.rotation.z = Math.PI / 2;
        const poles = [RED, GREEN].map((hue, p) => {
          const mat = glowMaterial(hue.getHex(), 0.4);
          const pivot = new THREE.Group();
          pivot.position.set(p === 0 ? -1 : 1, 4, 0);
          const pole = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.06, 3, 6), mat);
          pole.position.y = -1.5;
          pivot.add(pole);
          g.add(pivot);
          return { pivot, mat, hue };
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < poles.length; i++) {
            const p = poles[i];
            p.pivot.rotation.z = Math.sin(1.8 * t + 2 * i) * (0.15 + 0.5 * a + 0.4 * fl);
            lit(p.mat, c, 0.4 + 1.2 * a + 1.6 * fl, 0.4, p.hue, 0.6);
          }
        };
        break;
      }
      case 5: {
        spray = 1.2;
        const m = rockMat();
        mesh(new THREE.SphereGeometry(1.4, 12, 8, 0, Math.PI * 2, 0, Math.PI / 2), m, 0, -0.2);
        const crestMat = glowMaterial(0xd8eaf0, 0.1, { transparent: true, opacity: 0.35, side: THREE.DoubleSide, depthWrite: false });
        const crest = new THREE.Group();
        crest.position.set(0, 0.9, -0.4);
        const curl = new THREE.Mesh(new THREE.TorusGeometry(1.1, 0.32, 8, 18, Math.PI), crestMat);
        curl.rotation.y = Math.PI / 2;
        crest.add(curl);
        g.add(crest);
        drive = ({ a, fl, c, t }) => {
          crest.scale.setScalar(0.8 + 0.5 * a + 0.3 * fl);
          lit(crestMat, c, 0.1 + 0.8 * a + 1.2 * fl, 1, FOAM, 0.6);
          crestMat.opacity = 0.35 + 0.3 * a + 0.05 * Math.sin(6 * t);
        };
        break;
      }
      case 6: {
        rock(0.9, rockMat(), 0, 0.2);
        const bird = glowMaterial(0x8a96a4, 0.3);
        mesh(new THREE.CylinderGeometry(0.03, 0.03, 1.1, 4), bird, 0, 1.1);
        const body = mesh(new THREE.SphereGeometry(0.3, 10, 8), bird, 0, 1.8);
        body.scale.set(0.7, 0.8, 1.5);
        const neck = new THREE.Group();
        neck.position.set(0, 2, -0.35);
        const n = new THREE.Mesh(new THREE.CylinderGeometry(0.05, 0.07, 0.8, 6), bird);
        n.position.set(0, 0.35, -0.1);
        n.rotation.x = -0.3;
        const beak = new THREE.Mesh(new THREE.ConeGeometry(0.05, 0.45, 5), bird);
        beak.position.set(0, 0.75, -0.4);
        beak.rotation.x = -Math.PI / 2;
        neck.add(n, beak);
        g.add(neck);
        drive = ({ a, fl, c }) => {
          neck.rotation.x = -0.9 * fl;
          lit(bird, c, 0.3 + 0.8 * a + 1.4 * fl, 0.3);
        };
        break;
      }
      case 7: {
        spray = 0.8;
        const m = rockMat();
        rock(1.3, m, 0, 0.3, 0, 0.8);
        drive = ({ a, fl, c }) => lit(m, c, 0.03 + 0.4 * a + 0.8 * fl);
        break;
      }
      case 8: {
        spray = 0.9;
        const m = wood();
        for (let l = 0; l < 5; l++) {
          const log = mesh(new THREE.CylinderGeometry(0.25, 0.3, 4 - 0.3 * l, 8), m, (l - 2) * 0.3, 0.2 + 0.25 * (l % 3), (l - 2) * 0.45);
          log.rotation.set(Math.PI / 2, 0, 0.6 * Math.sin(l * 2.4) + Math.PI / 2);
        }
        drive = ({ a, fl, c }) => lit(m, c, 0.3 + 0.8 * a + 1.3 * fl, 0.4);
        break;
      }
      case 9: {
        spray = 0.8;
        const m = wood();
        m.side = THREE.DoubleSide;
        const hull = mesh(new THREE.CylinderGeometry(0.55, 0.55, 4.2, 12, 1, true, 0, Math.PI), m, 0, 0.1);
        hull.rotation.set(Math.PI / 2, 0.35, Math.PI);
        drive = ({ a, fl, c }) => lit(m, c, 0.3 + 0.9 * a + 1.4 * fl, 0.4);
        break;
      }
      case 10: {
        spray = 2;
        const m = wood();
        mesh(new THREE.BoxGeometry(2.4, 0.15, 4), m, 0, 1.5);
        for (const [x, z] of [[-1, -1.7], [1, -1.7], [-1, 1.7], [1, 1.7]]) mesh(new THREE.CylinderGeometry(0.12, 0.12, 2.2, 6), m, x, 0.5, z);
        const rod = mesh(new THREE.CylinderGeometry(0.02, 0.03, 3, 4), m, 0.6, 2.4, -1.4);
        rod.rotation.x = -0.8;
        mesh(new THREE.CylinderGeometry(0.05, 0.05, 1.2, 5), m, -1, 2.1, 1.7);
        const lantern = sprite(1, 2.75, -1, 1.7);
        drive = ({ a, fl, c }) => {
          lantern.material.color.copy(c).lerp(WARM, 0.5);
          lantern.material.opacity = 0.04 + 0.4 * a + 0.5 * fl;
        };
        break;
      }
      case 11: {
        spray = 0.9;
        rock(1.1, rockMat(), 0, 0.2);
        const fur = glowMaterial(0x4a3424, 0.3);
        const otters = [0, 1].map((o) => {
          const otter = new THREE.Group();
          otter.position.set(o === 0 ? -1.3 : 1.3, 0.35, 0.6);
          const b = new THREE.Mesh(new THREE.CapsuleGeometry(0.18, 0.5, 4, 8), fur);
          const h = new THREE.Mesh(new THREE.SphereGeometry(0.15, 8, 6), fur);
          h.position.y = 0.42;
          otter.add(b, h);
          g.add(otter);
          return otter;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < otters.length; i++) {
            const o = otters[i];
            o.position.y = 0.35 + Math.min(0.6, fl) * (0.6 + 0.4 * Math.sin(3 * t + i * Math.PI));
          }
          lit(fur, c, 0.3 + 0.7 * a + 1.1 * fl, 0.3);
        };
        break;
      }
      case 12: {
        spray = 0.9;
        const stone = rockMat();
        const moss = glowMaterial(0x3a5a2a, 0.03, { flatShading: true });
        for (const x of [-0.9, 0.9]) {
          rock(0.8, stone, x, 0.2);
          const cap = mesh(new THREE.SphereGeometry(0.7, 10, 6, 0, Math.PI * 2, 0, Math.PI / 2.5), moss, x, 0.55);
          cap.scale.y = 0.5;
        }
        drive = ({ a, fl, c }) => lit(moss, c, 0.03 + a + 1.6 * fl);
        break;
      }
      case 13: {
        spray = 1.2;
        const pole = new THREE.Group();
        pole.rotation.x = 0.25;
        const m = wood();
        const post = new THREE.Mesh(new THREE.CylinderGeometry(0.1, 0.14, 4, 6), m);
        post.position.y = 1.6;
        const bandMat = glowMaterial(0xe0e0e0, 0.1);
        const band = new THREE.Mesh(new THREE.CylinderGeometry(0.15, 0.15, 0.35, 8), bandMat);
        band.position.y = 2.8;
        pole.add(post, band);
        g.add(pole);
        drive = ({ a, fl, c, t }) => {
          pole.rotation.z = Math.sin(2.6 * t) * (0.05 + 0.12 * a);
          lit(bandMat, c, 0.1 + 2 * a + 2.8 * fl);
        };
        break;
      }
      case 14: {
        spray = 1.4;
        const reed = new THREE.MeshStandardMaterial({ color: 0x4a5a2a, roughness: 0.9 });
        for (let p = 0; p < 9; p++) {
          const r = mesh(new THREE.CylinderGeometry(0.02, 0.04, 2 + 0.3 * (p % 3), 4), reed, Math.cos(p * 2.4) * 0.6, 1, Math.sin(p * 2.4) * 0.6);
          r.rotation.z = (p - 4) * 0.06;
        }
        const flies = [0, 1, 2].map((p) => {
          const m = glowMaterial(0xf0e8b0, 0.03);
          mesh(new THREE.SphereGeometry(0.07, 6, 4), m, Math.cos(p * 2.1) * 0.8, 1.6 + 0.35 * p, Math.sin(p * 2.1) * 0.8);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < flies.length; i++) lit(flies[i], c, 0.03 + 0.5 * a * Math.max(0, Math.sin(10 * t + 2.3 * i)) + 0.4 * fl);
        };
        break;
      }
      default: {
        spray = 0.8;
        const m = rockMat();
        rock(0.8, m, -0.8, 0.2);
        rock(0.7, m, 0.8, 0.2);
        const jet = sprite(1.2, 0.6);
        drive = ({ a, fl, c, t }) => {
          lit(m, c, 0.03 + 0.6 * a + fl);
          jet.material.color.copy(c).lerp(FOAM, 0.6);
          jet.material.opacity = 0.03 + a * (0.3 + 0.2 * Math.sin(13 * t)) + 0.5 * fl;
        };
        break;
      }
    }
    return { group: g, spray, drive, fl: 0, amp: 0 };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.time = t;

    // 1. Speed, faster through a waterfall.
    this.speed = (8 + 20 * intensity) * (1 + 1.2 * this.fall);
    const move = this.speed * dt;
    this.dist += move;

    // 2. Source layer: exactly zero without sources.
    updateTide(this, this.reactor, input);

    // 3. Atmosphere, churn and bloom.
    const rd = this.rig.update(input, this.pulse, this.vFlash, this.bloom, this.bloomThresholdBase, this.rig.step(move));
    this.reading = rd;
    const c = Math.min(1, 0.7 * render.density + 0.5 * intensity + 0.3 * rd.storm + 0.4 * this.bassSwell + 0.25 * this.tideSurge);
    this.churn = c;
    this.tension = buildTension(frame);
    if (this.bloom) this.bloom.strength += 0.12 * this.tension + 0.2 * this.tideSurge + 0.12 * this.bassSwell;

    // 4. Drops alternate waterfall and salmon; any change shows the deer.
    this.fall *= Math.exp(-dt / 1.8);
    const sec = rd.section;
    if (sec.change) {
      if (sec.kind === "drop") {
        if (this.dropFlip % 2 === 0) {
          this.fall = 1;
          this.falls++;
        } else if (this.salmonT < 0) {
          this.salmonT = 0;
          this.salmonRuns++;
        }
        this.dropFlip++;
      }
      if (this.deerT < 0) {
        this.deerT = 0;
        this.deerSide = Math.random() < 0.5 ? -1 : 1;
        this.deer.position.set(13.5 * this.deerSide, 0.4, -60);
        this.deer.rotation.y = this.deerSide > 0 ? Math.PI + 0.5 : -0.5;
        this.deer.visible = true;
        this.deerVisits++;
      }
    }

    // 5. Kick wave.
    this.kickWave.step(dt, this.vFlash, this.kickHit);

    // 6. Camera rides the chop and plunges with the waterfall.
    const dist = this.dist;
    this.bob = waveY(0, 10, t, c, dist);
    this.plunge = this.fall > 0.6 ? 14 * (this.fall - 0.6) : 0;
    const cam = this.camera;
    cam.position.set(1.5 * Math.sin(0.02 * dist), 2.6 + this.bob - this.plunge, 14);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.look.set(2 * Math.sin(0.02 * dist), 1.6 - 0.6 * this.plunge - 2 * this.fall, -50));
    cam.rotateZ(0.02 * Math.sin(2.2 * t) * (1 + 2 * c) - 0.03 * Math.sin(0.02 * dist));

    // 7. River, banks and pines.
    this.writeRiver(t, c);
    for (let i = 0; i < N_BANK; i++) {
      this.bankZ[i] += move;
      if (this.bankZ[i] > LIMIT) {
        this.bankZ[i] -= DEPTH;
        this.bankX[i] = (i % 2 === 0 ? -1 : 1) * rand(16, 26);
      }
    }
    for (let i = 0; i < N_PINE; i++) {
      this.pineZ[i] += move;
      if (this.pineZ[i] > LIMIT) {
        this.pineZ[i] -= DEPTH;
        this.pineX[i] = (i % 2 === 0 ? -1 : 1) * rand(15, 37);
      }
    }
    this.writeTrees();

    // 8–9. Features float, glow with their voice and throw spray on its onsets.
    const voices = frame.voices;
    const glow = this.sprayGlow;
    glow.fill(1.2 + this.fall + 0.6 * this.kickHit + 0.4 * this.bassSwell);
    const ps = this.pieceStep;
    ps.c = this.col;
    ps.t = t;
    for (let k = 0; k < VOICES; k++) {
      const f = this.features[k];
      const grp = f.group;
      const v = voices[k];
      if (scrollZ(grp, move, LIMIT, BOULDER_SPAN)) {
        let x = spreadPan(v ? v.pan : 0, k) * 10;
        if (Math.abs(x) < 5) x = (x < 0 || (x === 0 && k % 2 === 0) ? -1 : 1) * rand(5, 8);
        grp.position.x = x;
        grp.rotation.y = x < 0 ? 0.4 : -0.4;
      }
      grp.position.y = waveY(grp.position.x, grp.position.z, t, c, dist);
      const amp = v ? v.amp : 0;
      const fl = Math.min(1.3, this.vFlash[k] + 0.4 * this.kickWave.weight(grp.position.z) + 0.3 * this.fall + 0.3 * this.tideSurge);
      f.fl = fl;
      f.amp = amp;
      palColor(render, k / 16, this.col);
      ps.a = amp;
      ps.fl = fl;
      f.drive(ps);
      if (v?.onset && amp > 0.05 && this.spray.idle(k)) {
        this.spray.burst(k, grp.position.x, grp.position.y + f.spray, grp.position.z, {
          color: SPRAY, glow, up: 3.5 + 5 * amp, upJitter: 2, lateral: 3, driftZ: 0.3 * this.speed,
        });
        this.sprayBursts[k]++;
        this.sprayLast[k] = t;
      }
    }
    this.spray.update(dt, move);

    // 10–11. Salmon run and deer visit.
    this.runSalmon(dt, t, c);
    this.moveDeer(dt, move);

    // 12. Mist.
    this.mistOpacity = 0.04 + 0.06 * c + 0.04 * rd.rain + 0.25 * this.fall + 0.05 * this.airShimmer;
    for (let i = 0; i < this.mist.length; i++) {
      const m = this.mist[i];
      scrollZ(m, 0.7 * move, LIMIT, DEPTH);
      m.material.opacity = this.mistOpacity;
    }

    // 13. The waterfall's spray whites out the sky and fog.
    if (this.fall > 0.02) {
      const k = 0.35 * this.fall;
      if (this.scene.background instanceof THREE.Color) this.scene.background.lerp(this.whiteOut, k);
      (this.scene.fog as THREE.FogExp2 | null)?.color.lerp(this.whiteOut, k);
    }
  }

  /**
   * Writes every river vertex at the chop of its world position; the normals
   * come from the same wave's gradient instead of a pass over the faces.
   */
  private writeRiver(t: number, c: number): void {
    const a = 0.12 + 0.3 * c;
    const b = 0.08 + 0.22 * c;
    const z0 = this.river.position.z - this.dist;
    const geo = this.river.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const nor = geo.getAttribute("normal") as THREE.BufferAttribute;
    const pa = pos.array as Float32Array;
    const na = nor.array as Float32Array;
    for (let iz = 0; iz < GRID_D; iz++) {
      const zr = pa[iz * GRID_W * 3 + 2] + z0;
      const w = 0.7 * zr - 3.1 * t;
      const hb = b * Math.sin(w);
      const gb = b * 0.7 * Math.cos(w);
      for (let ix = 0; ix < GRID_W; ix++) {
        const i = (iz * GRID_W + ix) * 3;
        const u = 0.5 * pa[i] + 0.3 * zr + 2.4 * t;
        const cu = a * Math.cos(u);
        pa[i + 1] = a * Math.sin(u) + hb;
        const gx = 0.5 * cu;
        const gz = 0.3 * cu + gb;
        const n = 1 / Math.sqrt(gx * gx + 1 + gz * gz);
        na[i] = -gx * n;
        na[i + 1] = n;
        na[i + 2] = -gz * n;
      }
    }
    pos.needsUpdate = true;
    nor.needsUpdate = true;
  }

  private writeTrees(): void {
    const { m4, q, v, s } = this;
    for (let i = 0; i < N_BANK; i++) {
      const k = this.bankS[i];
      m4.compose(v.set(this.bankX[i], 7 * k - 1, this.bankZ[i]), q, s.set(k, k, k));
      this.banks.setMatrixAt(i, m4);
    }
    for (let i = 0; i < N_PINE; i++) {
      const k = this.pineS[i];
      m4.compose(v.set(this.pineX[i], 8 + 3.5 * k, this.pineZ[i]), q, s.set(k, k, k));
      this.pines.setMatrixAt(i, m4);
    }
    this.banks.instanceMatrix.needsUpdate = true;
    this.pines.instanceMatrix.needsUpdate = true;
  }

  private runSalmon(dt: number, t: number, c: number): void {
    if (this.salmonT < 0) return;
    this.salmonT += dt;
    const u = this.salmonT / SALMON_SEC;
    if (u >= 1) {
      this.salmonT = -1;
      for (let i = 0; i < this.salmon.length; i++) {
        const s = this.salmon[i];
        s.group.visible = false;
        s.leap = 0;
      }
      return;
    }
    for (let k = 0; k < N_SALMON; k++) {
      const s = this.salmon[k];
      const p = 4 * u + 0.45 * k;
      const sp = Math.sin(Math.PI * p);
      s.leap = Math.abs(sp) * 2.2;
      const x = 8 * Math.sin(2.7 * k);
      const z = -26 - 7 * k + 12 * u;
      s.group.position.set(x, waveY(x, z, t, c, this.dist) + s.leap - 0.4, z);
      // The fish faces −z; the pitch follows the arc so the nose is up while it rises.
      s.group.rotation.x = 0.9 * Math.cos(Math.PI * p) * (sp < 0 ? -1 : 1);
      s.tail.rotation.y = 0.5 * Math.sin(14 * t + k);
      s.group.visible = s.leap > 0.12;
    }
  }

  private moveDeer(dt: number, move: number): void {
    if (this.deerT < 0) return;
    this.deerT += dt;
    const u = this.deerT / DEER_SEC;
    this.deer.position.z += move;
    if (u >= 1 || this.deer.position.z > 24) {
      this.deerT = -1;
      this.deerHead = 0;
      this.deer.visible = false;
      return;
    }
    this.deerHead = Math.max(0, Math.sin(2 * Math.PI * u - Math.PI / 2)) * 0.9;
    this.deerHeadGroup.rotation.z = -this.deerHead;
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const pos = this.river?.geometry.getAttribute("position");
    const sample = (i: number) => (pos ? [pos.getX(i), pos.getY(i), pos.getZ(i) + this.river.position.z] : null);
    const fogColor = (this.scene.fog as THREE.FogExp2 | null)?.color.getHex() ?? null;
    const sky = this.scene.background instanceof THREE.Color ? this.scene.background.getHex() : null;
    return {
      ...super.probe(),
      time: this.time,
      dist: this.dist,
      speed: this.speed,
      fall: this.fall,
      falls: this.falls,
      dropFlip: this.dropFlip,
      salmonT: this.salmonT,
      salmonRuns: this.salmonRuns,
      deerT: this.deerT,
      deerVisits: this.deerVisits,
      deerSide: this.deerSide,
      deerHead: this.deerHead,
      deer: this.deer ? { x: this.deer.position.x, y: this.deer.position.y, z: this.deer.position.z, ry: this.deer.rotation.y, visible: this.deer.visible } : null,
      kickWaveZ: this.kickWave.z,
      tideSurge: this.tideSurge,
      bassSwell: this.bassSwell,
      kickHit: this.kickHit,
      airShimmer: this.airShimmer,
      churn: this.churn,
      chopA: 0.12 + 0.3 * this.churn,
      chopB: 0.08 + 0.22 * this.churn,
      tension: this.tension,
      bob: this.bob,
      plunge: this.plunge,
      cameraY: this.camera.position.y,
      mistOpacity: this.mistOpacity,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      dayPhase: rd?.dayPhase ?? null,
      rain: rd?.rain ?? null,
      storm: rd?.storm ?? null,
      sky,
      fogColor,
      rigSky: rd?.sky.getHex() ?? null,
      sprayBursts: [...this.sprayBursts],
      sprayLast: [...this.sprayLast],
      salmon: this.salmon.map((s) => ({ x: s.group.position.x, y: s.group.position.y, z: s.group.position.z, leap: s.leap, pitch: s.group.rotation.x, visible: s.group.visible })),
      features: this.features.map((f) => ({ x: f.group.position.x, y: f.group.position.y, z: f.group.position.z, fl: f.fl, amp: f.amp })),
      riverSample: [sample(0), sample(GRID_W * 40 + 7), sample(GRID_W * GRID_D - 1)],
      counts: {
        banks: this.banks?.count,
        pines: this.pines?.count,
        spray: this.spray?.perEmitter,
        features: this.features.length,
        mist: this.mist.length,
        salmon: this.salmon.length,
      },
    };
  }
}
