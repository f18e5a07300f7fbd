// Coral Reef: a slow, sunlit glide a few metres above a shallow reef floor.
// Sixteen corals and reef creatures, one per voice, pass on both sides and glow
// in their voice's colour; around them hero fish, glittering schools,
// seahorses, crabs and lobsters, kelp, wrecks, boulders, smoking vents, mantas,
// jellyfish, a whale and dolphins overhead, a circling turtle, bubbles, light
// shafts and caustics on the sand. Drops bring in turn a shark pass and a
// plankton bloom; other section changes draw the schools into a bait ball; a
// shark passes at least every 50 s. The world grades and lights itself. Every
// set is built once and recycled, so nothing is created while it runs.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { disposeObjectTree, jitterGeometry, loadModel, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { buildTension, tideBloom, updateTide } from "./kits/water";
import { bumpTexture, causticTexture, glowTexture } from "./textures";
import { addMesh, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { haloOf, lightGlow, lightSurface, pieceStep, type PieceStep } from "./kits/glow";
import { travel } from "./kits/travel";

export const DEPTH = 300;
export const CORAL_SPAN = 190;
export const N_FISH = 5;
export const FISH_PER = 70;
export const N_SEAHORSE = 6;
export const N_STAR = 10;
export const N_BUBBLE = 160;
export const N_SHAFT = 8;
export const FISH_MODEL = "/models/fish.glb";
const N_HERO = 6;
const N_PATCH = 7;
const N_KELP = 6;
const N_BOULDER = 6;
const N_VENT = 3;
const PLUME = 28;
const N_JELLY = 7;
const N_DOLPHIN = 4;
const SHARK_SEC = 7;
const BAIT_SEC = 8;
const SHARK_EVERY = 50;
const WATER = 0x06384a;
const MODEL_WAIT_MS = 5000;

function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const side = (): number => (Math.random() < 0.5 ? -1 : 1);
const sideRange = (a: number, b: number): number => side() * rand(a, b);

interface Coral {
  group: THREE.Group;
  drive: (d: PieceStep) => void;
  lastAmp: number;
  lastFlash: number;
}

interface Hero {
  x: number;
  y: number;
  z: number;
  speed: number;
  seed: number;
  obj: THREE.Object3D | null;
}

interface School {
  points: THREE.Points;
  cx: number;
  cy: number;
  cz: number;
  dir: number;
  seeds: Float32Array;
}

interface Crawler {
  group: THREE.Group;
  legs: THREE.Object3D[];
  lobster: boolean;
  seed: number;
}

interface Swimmer {
  group: THREE.Group;
  x: number;
  y: number;
  speed: number;
  phase: number;
  parts: THREE.Object3D[];
}

interface Jelly {
  group: THREE.Group;
  bell: THREE.Mesh;
  glow: THREE.Sprite;
  phase: number;
}

interface Vent {
  group: THREE.Group;
  mouth: THREE.MeshStandardMaterial;
  glow: THREE.Sprite;
  plume: THREE.Points;
  seeds: Float32Array;
}

interface Drifter {
  obj: THREE.Object3D;
  seed: number;
}

const WHITE = new THREE.Color(0xffffff);
const CLOWN = new THREE.Color(0xff7a30);
const FIRE = new THREE.Color(0xff6a20);
const FEATHER = new THREE.Color(0xc8a02a);
const MOTE = new THREE.Color(0x8af0c8);
/** The creatures' halos rest at opacity 0.04 until their voice drives them. */
const addHalo = haloOf(0xffffff, 0.04);
const WORM_COLOURS = [0xff4a6a, 0xffd040, 0x4ad0ff, 0xb070ff, 0x70ff9a].map((c) => new THREE.Color(c));

/** The corals' surface: rough, earthy, white emissive at 0.08 until its voice drives it. */
function coralMaterial(color: THREE.ColorRepresentation, extra: THREE.MeshStandardMaterialParameters = {}): THREE.MeshStandardMaterial {
  return new THREE.MeshStandardMaterial({ color, roughness: 0.8, emissive: 0xffffff, emissiveIntensity: 0.08, ...extra });
}

/** A pivot at (x, y, z) under `parent`, holding `child` offset by `off`. */
function pivot(parent: THREE.Object3D, child: THREE.Object3D, x: number, y: number, z: number, off = new THREE.Vector3()): THREE.Group {
  const p = new THREE.Group();
  p.position.set(x, y, z);
  child.position.copy(off);
  p.add(child);
  parent.add(p);
  return p;
}

function glowPoints(n: number, color: THREE.ColorRepresentation, size: number, opacity: number): THREE.Points {
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
  return new THREE.Points(
    g,
    new THREE.PointsMaterial({ color, size, map: glowTexture(), transparent: true, opacity, depthWrite: false, blending: THREE.AdditiveBlending }),
  );
}

export class ReefWorld extends ThreeWorldMode {
  override useGrade = true;
  dist = 0;
  speed = 4;
  bloomEnv = 0;
  baitT = -1;
  sharkT = -1;
  sharkOverdue = 0;
  dropFlip = 0;
  sharkPasses = 0;
  baitBalls = 0;
  blooms = 0;
  tideSurge = 0;
  bassSwell = 0;
  kickHit = 0;
  airShimmer = 0;
  tension = 0;
  legPhase = 0;
  wingPhase = 0;
  flipperPhase = 0;
  heroModel: "pending" | "loaded" | "failed" = "pending";
  heroLoads = 0;
  heroClones = 0;
  heroLength = 0;
  readonly kickWave = new KickWave(220, 130);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  private corals: Coral[] = [];
  private heroes: Hero[] = [];
  private schools: School[] = [];
  private seahorses: Drifter[] = [];
  private starfish: THREE.Group[] = [];
  private crawlers: Crawler[] = [];
  private wrecks: { group: THREE.Group; glow: THREE.Sprite }[] = [];
  private kelp: { group: THREE.Group; blades: THREE.Object3D[]; phase: number }[] = [];
  private mantas: Swimmer[] = [];
  private jellies: Jelly[] = [];
  private whale!: THREE.Group;
  private whaleTail!: THREE.Group;
  private dolphins: Swimmer[] = [];
  private boulders: THREE.Group[] = [];
  private vents: Vent[] = [];
  private shark!: THREE.Group;
  private sharkTail!: THREE.Group;
  private turtle!: THREE.Group;
  private flippers: THREE.Group[] = [];
  private bubbles!: THREE.Points;
  private shafts: THREE.Sprite[] = [];
  private patches: Drifter[] = [];
  private patchMat!: THREE.MeshBasicMaterial;
  private layers: { mat: THREE.MeshBasicMaterial; map: THREE.Texture; speed: number }[] = [];
  private readonly water = new THREE.Color(WATER);
  private readonly waterBase = new THREE.Color(WATER);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly coralStep = pieceStep();
  private readonly lookTarget = new THREE.Vector3();
  /** This step's glide, read by the movers below `tick`. */
  private move = 0.5;

  /** Until when readiness waits for the hero fish once the programs are compiled (0: not yet asked). */
  private modelDeadline = 0;
  private heroCompiling = false;

  /**
   * Ready once the programs are compiled and the hero fish are in (or failed), so the
   * first frame already holds them and their programs never compile in the show; a model
   * that takes longer than a few seconds joins the world later.
   */
  override get isReady(): boolean {
    if (!super.isReady || this.heroCompiling) return false;
    if (this.heroModel !== "pending") return true;
    // The file is read and decoded once the programs are compiled; it gets a few seconds more.
    if (this.modelDeadline === 0) this.modelDeadline = performance.now() + MODEL_WAIT_MS;
    return performance.now() > this.modelDeadline;
  }

  constructor() {
    super();
    this.bloomThresholdBase = 0.62;
    this.bloomStrengthBase = 0.5;
    this.envIntensity = 0.7;
    this.grade = { contrast: 1.14, saturation: 1.24, vignette: 0.5, lift: 0.012, tint: new THREE.Color(0.84, 0.99, 1.04) };
  }

  override build(): void {
    const scene = this.scene;
    scene.background = this.water;
    scene.fog = new THREE.FogExp2(WATER, 0.011);
    scene.add(new THREE.AmbientLight(0x8ed0e8, 1.9));
    const sun = new THREE.DirectionalLight(0xe2f6ff, 1.7);
    sun.position.set(15, 60, -20);
    scene.add(sun);

    this.buildFloor();
    for (let k = 0; k < VOICES; k++) {
      const c = this.makeCoral(k);
      c.group.position.set((k % 2 === 0 ? -1 : 1) * rand(6, 22), 0, 10 - (k / 16) * CORAL_SPAN);
      c.group.rotation.y = c.group.position.x < 0 ? 0.4 : -0.4;
      scene.add(c.group);
      this.corals.push(c);
    }
    this.buildHeroes();
    this.buildSchools();
    this.buildFloorLife();
    this.buildWrecks();
    this.buildKelpAndRocks();
    this.buildSwimmers();
    this.buildLight();
  }

  // -------------------------------------------------------------------------
  // Build

  private buildFloor(): void {
    const bump = ownCopy(bumpTexture());
    bump.repeat.set(26, 30);
    const floor = new THREE.Mesh(
      new THREE.PlaneGeometry(280, 380).rotateX(-Math.PI / 2),
      new THREE.MeshStandardMaterial({ color: 0x57705f, roughness: 0.95, bumpMap: bump, bumpScale: 0.5 }),
    );
    floor.position.z = -150;
    this.scene.add(floor);
    for (const [rx, ry, speed, opacity] of [
      [7, 7.7, 1, 0.16],
      [11, 12.1, -0.6, 0.1],
    ]) {
      const map = ownCopy(causticTexture(256, 8));
      map.repeat.set(rx, ry);
      const mat = new THREE.MeshBasicMaterial({ map, transparent: true, opacity, blending: THREE.AdditiveBlending, depthWrite: false });
      const layer = new THREE.Mesh(new THREE.PlaneGeometry(280, 380).rotateX(-Math.PI / 2), mat);
      layer.position.set(0, 0.15, -150);
      this.scene.add(layer);
      this.layers.push({ mat, map, speed });
    }
    this.patchMat = new THREE.MeshBasicMaterial({ map: glowTexture(), color: 0xbfe8f0, transparent: true, opacity: 0.03, blending: THREE.AdditiveBlending, depthWrite: false });
    for (let i = 0; i < N_PATCH; i++) {
      const m = new THREE.Mesh(new THREE.PlaneGeometry(rand(9, 17), rand(6, 11)).rotateX(-Math.PI / 2), this.patchMat);
      m.position.set(rand(-30, 30), 0.1, 16 - rand(0, 130));
      this.scene.add(m);
      this.patches.push({ obj: m, seed: rand(0, 6.28) });
    }
  }

  private makeCoral(k: number): Coral {
    const g = new THREE.Group();
    let drive: Coral["drive"];
    switch (k) {
      case 0: {
        const dome = coralMaterial(0xb89a70);
        addMesh(g, new THREE.SphereGeometry(2.2, 24, 12, 0, Math.PI * 2, 0, Math.PI / 2), dome);
        const ridge = coralMaterial(0xd0b088);
        for (let r = 0; r < 4; r++) {
          const m = addMesh(g, new THREE.TorusGeometry(2.22, 0.09, 6, 32, Math.PI), ridge);
          m.rotation.y = (r / 4) * Math.PI;
        }
        const halo = addHalo(g, 6, 1.2);
        const domeGlow = new THREE.Color();
        drive = ({ a, fl, c }) => {
          lightSurface(ridge, c, 0.08 + 1.6 * a + 2 * fl);
          dome.emissive.copy(domeGlow.copy(c).multiplyScalar(0.4));
          dome.emissiveIntensity = 0.1 + 0.6 * a + 0.8 * fl;
          lightGlow(halo, c, Math.min(0.5, 0.04 + 0.25 * a + 0.4 * fl));
        };
        break;
      }
      case 1: {
        const mat = coralMaterial(0xa08a68);
        addMesh(g, new THREE.CylinderGeometry(0.35, 0.55, 1.6, 8), mat, 0, 0.8);
        addMesh(g, new THREE.CylinderGeometry(2.4, 2.2, 0.25, 24), mat, 0, 1.7);
        const rim = addHalo(g, 5.4, 1.7);
        drive = ({ a, fl, c }) => {
          lightSurface(mat, c, 0.08 + 1.3 * a + 1.8 * fl);
          lightGlow(rim, c, Math.min(0.45, 0.03 + 0.22 * a + 0.36 * fl));
        };
        break;
      }
      case 2: {
        const mat = coralMaterial(0xc8a080);
        for (let b = 0; b < 7; b++) {
          const h = 1.6 + 0.3 * (b % 3);
          const m = addMesh(g, new THREE.CylinderGeometry(0.08, 0.16, h, 6).translate(0, h / 2, 0), mat);
          m.rotation.set(0.5 * Math.sin(b * 2.1), (b / 7) * Math.PI * 2, 0.5 * Math.cos(b * 1.3));
        }
        drive = ({ a, fl, c }) => lightSurface(mat, c, 0.08 + 1.5 * a + 2.2 * fl);
        break;
      }
      case 3: {
        const shell = coralMaterial(0x8a9088, { side: THREE.DoubleSide });
        const half = new THREE.SphereGeometry(1.3, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2).scale(1, 0.45, 0.8);
        addMesh(g, half.clone().rotateX(Math.PI), shell, 0, 0.6);
        const lid = pivot(g, new THREE.Mesh(half, shell), 0, 0.6, -1.0, new THREE.Vector3(0, 0, 1.0));
        const mantle = coralMaterial(0x3a6a9a);
        addMesh(g, new THREE.SphereGeometry(1.1, 16, 6).scale(1, 0.2, 0.7), mantle, 0, 0.62);
        drive = ({ a, fl, c }) => {
          lid.rotation.x = -(0.1 + Math.min(0.8, 1.2 * a + 0.5 * fl));
          lightSurface(mantle, c, 0.1 + 2 * a + 2.6 * fl);
        };
        break;
      }
      case 4: {
        const tubes = [1.2, 1.7, 2.2, 2.7].map((h, i) => {
          const m = coralMaterial(0xb07a5a);
          addMesh(g, new THREE.CylinderGeometry(0.32, 0.28, h, 10, 1, true).translate(0, h / 2, 0), m, (i - 1.5) * 0.7, 0, 0.3 * Math.sin(i * 2));
          return m;
        });
        drive = ({ a, fl, c }) => {
          for (let i = 0; i < tubes.length; i++) lightSurface(tubes[i], c, 0.06 + (4.6 * a > i ? 1 : 0) * (0.6 + 1.4 * a) + fl);
        };
        break;
      }
      case 5: {
        const mat = coralMaterial(0xa05a6a, { side: THREE.DoubleSide });
        const fan = new THREE.Mesh(new THREE.CircleGeometry(1.7, 20, 0, Math.PI), mat);
        const p = pivot(g, fan, 0, 0.2, 0);
        addMesh(g, new THREE.CylinderGeometry(0.08, 0.12, 0.4, 6), mat, 0, 0.1);
        drive = ({ a, fl, c, t }) => {
          p.rotation.x = Math.sin(1.1 * t) * (0.18 + 0.3 * a);
          lightSurface(mat, c, 0.08 + 1.4 * a + 2 * fl);
        };
        break;
      }
      case 6: {
        const mat = coralMaterial(0xc890a0);
        addMesh(g, new THREE.CylinderGeometry(0.6, 0.7, 0.5, 12), mat, 0, 0.25);
        const tentacles: THREE.Group[] = [];
        for (let i = 0; i < 9; i++) {
          const a = (i / 9) * Math.PI * 2;
          const t = new THREE.Mesh(new THREE.CylinderGeometry(0.04, 0.09, 0.9, 5).translate(0, 0.45, 0), mat);
          tentacles.push(pivot(g, t, Math.cos(a) * 0.4, 0.5, Math.sin(a) * 0.4));
        }
        const fishMat = coralMaterial(0xff8a40, { roughness: 0.5 });
        const clown = addMesh(g, new THREE.SphereGeometry(0.16, 10, 8).scale(0.6, 0.8, 1.5), fishMat);
        let angle = 0;
        drive = ({ a, fl, c, t, dt }) => {
          for (let i = 0; i < tentacles.length; i++) tentacles[i].rotation.z = Math.sin(2.2 * t + i) * (0.2 + 0.4 * a);
          lightSurface(mat, c, 0.08 + 1.3 * a + 1.8 * fl);
          angle += (1 + 4 * a + 2 * fl) * dt;
          clown.position.set(0.85 * Math.cos(angle), 1 + 0.3 * Math.sin(1.7 * angle), 0.85 * Math.sin(angle));
          clown.rotation.y = -angle;
          fishMat.emissive.copy(c).lerp(CLOWN, 0.6);
          fishMat.emissiveIntensity = 0.15 + a + 1.6 * fl;
        };
        break;
      }
      case 7: {
        const mat = coralMaterial(0x9a8060);
        addMesh(g, new THREE.SphereGeometry(0.9, 12, 8), mat, -0.8, 0.5, 0);
        addMesh(g, new THREE.ConeGeometry(0.5, 1.8, 8), mat, 0.6, 0.9, 0.3);
        addMesh(g, new THREE.CylinderGeometry(0.7, 0.3, 1.2, 10), mat, 0.2, 0.6, -0.8);
        addMesh(g, jitterGeometry(new THREE.IcosahedronGeometry(0.7, 1), 0.08), mat, 1.2, 0.4, -0.4);
        const halo = addHalo(g, 5, 1);
        drive = ({ a, fl, c }) => {
          lightSurface(mat, c, 0.08 + 1.5 * a + 2 * fl);
          lightGlow(halo, c, Math.min(0.5, 0.04 + 0.25 * a + 0.4 * fl));
        };
        break;
      }
      case 8: {
        const mat = coralMaterial(0x8a5a48, { side: THREE.DoubleSide });
        addMesh(g, new THREE.CylinderGeometry(1.3, 0.9, 2.6, 14, 1, true), mat, 0, 1.3);
        const glow = addHalo(g, 2.6, 2.2);
        drive = ({ a, fl, c }) => {
          lightSurface(mat, c, 0.08 + 1.2 * a + 1.6 * fl);
          lightGlow(glow, c, Math.min(0.55, 0.04 + 0.35 * a + 0.5 * fl));
        };
        break;
      }
      case 9: {
        const mat = coralMaterial(0xc09050, { side: THREE.DoubleSide });
        for (let b = 0; b < 6; b++) {
          const m = addMesh(g, new THREE.PlaneGeometry(0.9, 1.8).translate(0, 0.9, 0), mat, (b - 2.5) * 0.35, 0, 0.2 * Math.sin(b * 1.7));
          m.rotation.y = b * 0.5;
        }
        drive = ({ a, fl, c }) => {
          mat.emissive.copy(c).lerp(FIRE, 0.5);
          mat.emissiveIntensity = 0.08 + 1.4 * a + 2.8 * fl;
        };
        break;
      }
      case 10: {
        const mat = coralMaterial(0xd8c8a0);
        const eels: THREE.Group[] = [];
        for (let e = 0; e < 5; e++) {
          const eel = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.08, 1, 6).translate(0, 0.5, 0), mat);
          eels.push(pivot(g, eel, (e - 2) * 0.6, 0, 0.4 * Math.sin(e * 2.3)));
        }
        drive = ({ a, fl, c, t }) => {
          const r = Math.min(1, 2.4 * a + 0.15);
          for (let i = 0; i < eels.length; i++) {
            const p = eels[i];
            p.scale.y = 0.2 + r * (0.8 + 0.15 * Math.sin(3 * t + 1.9 * i));
            p.rotation.z = 0.2 * Math.sin(2.2 * t + 2.1 * i);
          }
          lightSurface(mat, c, 0.08 + 1.2 * a + 1.8 * fl);
        };
        break;
      }
      case 11: {
        const mat = coralMaterial(0xb0603a);
        addMesh(g, new THREE.SphereGeometry(0.3, 10, 8), mat, 0, 0.9);
        addMesh(g, new THREE.CylinderGeometry(0.12, 0.3, 0.8, 8), mat, 0, 0.4);
        const arms: THREE.Group[] = [];
        for (let i = 0; i < 8; i++) {
          const arm = new THREE.Mesh(new THREE.ConeGeometry(0.07, 1.5, 5).rotateZ(-Math.PI / 2).translate(0.75, 0, 0), mat);
          const p = pivot(g, arm, 0, 0.95, 0);
          p.rotation.y = (i / 8) * Math.PI * 2;
          arms.push(p);
        }
        drive = ({ a, fl, c, t }) => {
          mat.emissive.copy(c).lerp(FEATHER, 0.4);
          mat.emissiveIntensity = 0.08 + 1.4 * a + 2 * fl;
          for (let i = 0; i < arms.length; i++) arms[i].rotation.z = 0.3 + 0.25 * (0.4 + a) * Math.sin(6 * t + i);
        };
        break;
      }
      case 12: {
        const pillars = [0, 1, 2].map((i) => {
          const m = coralMaterial(0xa89070);
          const h = 2.2 + 0.8 * i;
          addMesh(g, new THREE.CylinderGeometry(0.35, 0.5, h, 9).translate(0, h / 2, 0), m, (i - 1) * 1.1, 0, 0.3 * (i % 2));
          return m;
        });
        drive = ({ a, fl, c }) => {
          for (let i = 0; i < pillars.length; i++) lightSurface(pillars[i], c, 0.06 + (3.4 * a > i ? 1 : 0) * (0.6 + 1.4 * a) + fl);
        };
        break;
      }
      case 13: {
        addMesh(g, jitterGeometry(new THREE.IcosahedronGeometry(1.1, 1), 0.12), new THREE.MeshStandardMaterial({ color: 0x5a5a52, roughness: 0.95 }), 0, 0.5);
        const worms = WORM_COLOURS.map((colour, i) => {
          const m = coralMaterial(colour);
          addMesh(g, new THREE.CylinderGeometry(0.05, 0.07, 0.8, 6), m, Math.cos(i * 1.3) * 0.6, 1.4, Math.sin(i * 1.3) * 0.5);
          addMesh(g, new THREE.ConeGeometry(0.22, 0.3, 8).rotateX(Math.PI), m, Math.cos(i * 1.3) * 0.6, 1.9, Math.sin(i * 1.3) * 0.5);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < worms.length; i++) {
            const m = worms[i];
            m.emissive.copy(c).lerp(WORM_COLOURS[i], 0.5);
            m.emissiveIntensity = 0.08 + a * (0.8 + 0.45 * Math.sin(8 * t + 2.2 * i)) + 2 * fl;
          }
        };
        break;
      }
      case 14: {
        const mat = coralMaterial(0xe8e0d8, { roughness: 0.3 });
        for (let p = 0; p < 8; p++) addMesh(g, new THREE.SphereGeometry(0.22, 12, 10), mat, Math.cos(p * 0.8) * 0.6, 0.22 + 0.15 * (p % 3), Math.sin(p * 0.8) * 0.5);
        drive = ({ a, fl, c, t }) => lightSurface(mat, c, 0.06 + a * (1.2 + 0.4 * Math.sin(9 * t)) + 2.2 * fl);
        break;
      }
      default: {
        addMesh(g, jitterGeometry(new THREE.DodecahedronGeometry(1, 1), 0.1), new THREE.MeshStandardMaterial({ color: 0x6a6458, roughness: 0.95 }), 0, 0.6);
        const motes = [0, 1, 2, 3, 4, 5].map((i) => {
          const m = coralMaterial(0x8af0c8);
          addMesh(g, new THREE.SphereGeometry(0.07, 6, 4), m, Math.cos(i) * 1.1, 1 + 0.35 * i, Math.sin(i * 1.7) * 0.9);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < motes.length; i++) {
            const m = motes[i];
            m.emissive.copy(c).lerp(MOTE, 0.5);
            m.emissiveIntensity = 0.03 + 0.5 * a * Math.max(0, Math.sin(12 * t + 2.4 * i)) + 0.45 * fl;
          }
        };
        break;
      }
    }
    return { group: g, drive, lastAmp: 0, lastFlash: 0 };
  }

  /** Slots for the hero fish move from the start; the model joins them when it arrives. */
  private buildHeroes(): void {
    for (let i = 0; i < N_HERO; i++) {
      this.heroes.push({ x: side() * 17, y: rand(2.5, 8.5), z: 14 - (i / (N_HERO - 1)) * 270, speed: rand(2, 6), seed: rand(0, 6.28), obj: null });
    }
    this.heroLoads++;
    loadModel(FISH_MODEL).then(
      (root) => {
        if (!this.renderer) {
          disposeObjectTree(root);
          return;
        }
        root.scale.setScalar(6);
        const copies = [root];
        for (let i = 1; i < N_HERO; i++) {
          copies.push(root.clone(true));
          this.heroClones++;
        }
        copies.forEach((o, i) => {
          this.heroes[i].obj = o;
          this.scene.add(o);
        });
        root.updateMatrixWorld(true);
        const box = new THREE.Box3().setFromObject(root);
        this.heroLength = box.max.z - box.min.z;
        this.heroModel = "loaded";
        this.compileHeroes();
      },
      () => {
        // The reef is whole without its hero fish.
        this.heroModel = "failed";
      },
    );
  }

  /** The fish's programs, compiled for the composer's buffers the way the base compiles the scene's. */
  private compileHeroes(): void {
    const renderer = this.renderer;
    if (!renderer) return;
    const before = renderer.getRenderTarget();
    renderer.setRenderTarget(this.composer?.readBuffer ?? null);
    try {
      if (renderer.extensions.has("KHR_parallel_shader_compile")) {
        this.heroCompiling = true;
        renderer.compileAsync(this.scene, this.camera).then(
          () => (this.heroCompiling = false),
          () => (this.heroCompiling = false),
        );
      } else renderer.compile(this.scene, this.camera);
    } catch {
      this.heroCompiling = false;
    } finally {
      renderer.setRenderTarget(before);
    }
  }

  private buildSchools(): void {
    for (let s = 0; s < N_FISH; s++) {
      const points = glowPoints(FISH_PER, 0xcfe8e0, 0.42, 0.6);
      const seeds = new Float32Array(FISH_PER);
      for (let i = 0; i < FISH_PER; i++) seeds[i] = rand(0, 10);
      this.scene.add(points);
      this.schools.push({ points, cx: rand(-20, 20), cy: rand(4, 10), cz: rand(-150, -30), dir: side(), seeds });
    }
  }

  private buildFloorLife(): void {
    const scene = this.scene;
    const gold = new THREE.MeshStandardMaterial({ color: 0xd8b46a, roughness: 0.6 });
    for (let i = 0; i < N_SEAHORSE; i++) {
      const g = new THREE.Group();
      addMesh(g, new THREE.CapsuleGeometry(0.18, 0.7, 4, 8), gold, 0, 0.1);
      addMesh(g, new THREE.SphereGeometry(0.16, 8, 6).scale(1, 0.8, 1.6), gold, 0, 0.65, 0.12);
      addMesh(g, new THREE.TorusGeometry(0.18, 0.05, 6, 12, Math.PI * 1.5), gold, 0, -0.45, 0).rotation.y = Math.PI / 2;
      g.position.set(sideRange(5.5, 17.5), 1.6, 18 - rand(0, 160));
      scene.add(g);
      this.seahorses.push({ obj: g, seed: rand(0, 6.28) });
    }
    const starMat = new THREE.MeshStandardMaterial({ color: 0xc06a52, roughness: 0.8 });
    const arm = new THREE.ConeGeometry(0.16, 0.8, 5).rotateZ(-Math.PI / 2).translate(0.4, 0, 0);
    for (let i = 0; i < N_STAR; i++) {
      const g = new THREE.Group();
      for (let a = 0; a < 5; a++) addMesh(g, arm, starMat).rotation.y = (a / 5) * Math.PI * 2;
      g.position.set(sideRange(4, 24), 0.08, rand(-200, 10));
      g.rotation.y = rand(0, 6.28);
      scene.add(g);
      this.starfish.push(g);
    }
    const crabMat = new THREE.MeshStandardMaterial({ color: 0xb8502e, roughness: 0.6 });
    const legGeo = new THREE.CylinderGeometry(0.03, 0.03, 0.6, 4).rotateZ(Math.PI / 2).translate(0.3, 0, 0);
    for (let i = 0; i < 6; i++) {
      const lobster = i >= 4;
      const g = new THREE.Group();
      if (lobster) {
        addMesh(g, new THREE.CapsuleGeometry(0.22, 0.9, 4, 8).rotateX(Math.PI / 2), crabMat, 0, 0.3);
        addMesh(g, new THREE.ConeGeometry(0.2, 0.7, 6).rotateX(-Math.PI / 2), crabMat, 0, 0.3, -0.9);
        for (const s of [-1, 1]) addMesh(g, new THREE.CylinderGeometry(0.01, 0.015, 1.2, 4).rotateX(Math.PI / 2 - 0.3), crabMat, s * 0.1, 0.5, 1);
      } else {
        addMesh(g, new THREE.SphereGeometry(0.4, 12, 8).scale(1.2, 0.45, 0.9), crabMat, 0, 0.3);
        for (const s of [-1, 1]) {
          addMesh(g, new THREE.SphereGeometry(0.14, 8, 6).scale(1, 0.6, 1.4), crabMat, s * 0.45, 0.35, 0.45);
          addMesh(g, new THREE.CylinderGeometry(0.01, 0.01, 0.4, 4), crabMat, s * 0.12, 0.55, 0.3);
        }
      }
      const legs: THREE.Object3D[] = [];
      for (let l = 0; l < 6; l++) {
        const s = l < 3 ? -1 : 1;
        const leg = new THREE.Mesh(legGeo, crabMat);
        const p = pivot(g, leg, s * 0.3, 0.25, ((l % 3) - 1) * 0.25);
        p.rotation.y = s < 0 ? Math.PI : 0;
        p.rotation.z = -0.4;
        legs.push(p);
      }
      g.position.set(sideRange(6, 26), 0, 14 - rand(0, DEPTH));
      scene.add(g);
      this.crawlers.push({ group: g, legs, lobster, seed: rand(0, 6.28) });
    }
  }

  private buildWrecks(): void {
    const wood = new THREE.MeshStandardMaterial({ color: 0x4a3a2a, roughness: 0.9 });
    const lumpMat = coralMaterial(0x6a7a4a);
    for (const [x, z, turn] of [
      [-15, -70, 0.6],
      [16, -200, -0.8],
    ]) {
      const g = new THREE.Group();
      for (const s of [-1, 1]) {
        const half = new THREE.Group();
        addMesh(half, new THREE.BoxGeometry(4, 3, 6), wood, 0, 1.5, 0);
        addMesh(half, new THREE.BoxGeometry(4.2, 0.2, 6.2), wood, 0, 3.1, 0);
        for (let p = 0; p < 4; p++) addMesh(half, new THREE.BoxGeometry(4.3, 0.12, 0.5), wood, 0, 0.6 + 0.7 * p, 3.05);
        addMesh(half, new THREE.BoxGeometry(0.4, 0.5, 6.4), wood, 0, 0.1, 0);
        half.position.set(0, 0, s * 4.2);
        half.rotation.set(s * 0.15, 0, s * 0.25);
        g.add(half);
      }
      for (let r = 0; r < 6; r++) addMesh(g, new THREE.TorusGeometry(2.1, 0.12, 5, 10, Math.PI), wood, 0, 0.4, -1.6 + 0.64 * r).rotation.z = 0;
      addMesh(g, new THREE.CylinderGeometry(0.18, 0.25, 17, 8), wood, 3, 0.6, 2).rotation.set(0.2, 0.4, Math.PI / 2 - 0.1);
      addMesh(g, new THREE.CylinderGeometry(0.1, 0.12, 6, 6), wood, 5, 0.5, -1).rotation.set(Math.PI / 2, 0, 0.3);
      for (let l = 0; l < 12; l++) addMesh(g, jitterGeometry(new THREE.IcosahedronGeometry(rand(0.3, 0.7), 0), 0.05), lumpMat, rand(-2, 2), rand(0.5, 3.2), rand(-8, 8));
      const glow = glowSprite(9, 9, 0x3aa6cf, 0.1);
      glow.position.y = 2.5;
      g.add(glow);
      g.position.set(x, -1.4, z);
      g.rotation.y = turn;
      this.scene.add(g);
      this.wrecks.push({ group: g, glow });
    }
  }

  private buildKelpAndRocks(): void {
    const kelpMat = new THREE.MeshStandardMaterial({ color: 0x2e6a3a, roughness: 0.7, transparent: true, opacity: 0.9, side: THREE.DoubleSide });
    for (let i = 0; i < N_KELP; i++) {
      const g = new THREE.Group();
      const n = 5 + Math.floor(Math.random() * 5);
      const blades: THREE.Object3D[] = [];
      for (let b = 0; b < n; b++) {
        const h = rand(5, 10);
        const blade = new THREE.Mesh(new THREE.PlaneGeometry(0.5, h, 1, 6).translate(0, h / 2, 0), kelpMat);
        const p = pivot(g, blade, rand(-1, 1), 0, rand(-1, 1));
        p.rotation.y = rand(0, 3.14);
        blades.push(p);
      }
      g.position.set(sideRange(7, 23), 0, 16 - rand(0, DEPTH));
      this.scene.add(g);
      this.kelp.push({ group: g, blades, phase: rand(0, 6.28) });
    }
    const rock = new THREE.MeshStandardMaterial({ color: 0x5e5a50, roughness: 0.95 });
    const algae = coralMaterial(0x4a7a3a);
    for (let i = 0; i < N_BOULDER; i++) {
      const g = new THREE.Group();
      const n = 1 + Math.floor(Math.random() * 3);
      for (let r = 0; r < n; r++) {
        const radius = rand(1.4, 4);
        const m = addMesh(g, jitterGeometry(new THREE.IcosahedronGeometry(radius, 1), radius * 0.12), rock, rand(-2, 2), radius * 0.4, rand(-2, 2));
        m.scale.y = 0.7;
        addMesh(g, new THREE.SphereGeometry(radius * 0.25, 6, 4), algae, m.position.x, radius * 0.9, m.position.z);
      }
      g.position.set(sideRange(8, 26), 0, 18 - rand(0, DEPTH));
      this.scene.add(g);
      this.boulders.push(g);
    }
    const basalt = new THREE.MeshStandardMaterial({ color: 0x2a2826, roughness: 0.95 });
    for (let i = 0; i < N_VENT; i++) {
      const g = new THREE.Group();
      addMesh(g, jitterGeometry(new THREE.ConeGeometry(2.4, 1.6, 10, 2), 0.12), basalt, 0, 0.8);
      addMesh(g, new THREE.CylinderGeometry(0.45, 0.8, 2.4, 10), basalt, 0, 2.6);
      const mouth = new THREE.MeshStandardMaterial({ color: 0x2a1a10, emissive: 0xff5a18, emissiveIntensity: 0.4, roughness: 0.6 });
      addMesh(g, new THREE.TorusGeometry(0.42, 0.09, 6, 16).rotateX(Math.PI / 2), mouth, 0, 3.8);
      const glow = glowSprite(3, 3, 0xff7a30, 0.22);
      glow.position.y = 3.9;
      g.add(glow);
      const plume = glowPoints(PLUME, 0xd8c0a0, 0.55, 0.35);
      const seeds = new Float32Array(PLUME);
      const pa = plume.geometry.getAttribute("position").array as Float32Array;
      for (let p = 0; p < PLUME; p++) {
        seeds[p] = rand(0, 6.28);
        pa[p * 3] = rand(-0.3, 0.3);
        pa[p * 3 + 1] = 3.9 + rand(0, 6.1);
        pa[p * 3 + 2] = rand(-0.3, 0.3);
      }
      g.add(plume);
      g.position.set(sideRange(10, 24), 0, 18 - rand(0, DEPTH));
      this.scene.add(g);
      this.vents.push({ group: g, mouth, glow, plume, seeds });
    }
  }

  private buildSwimmers(): void {
    const scene = this.scene;
    const mantaMat = new THREE.MeshStandardMaterial({ color: 0x2a3440, roughness: 0.6, side: THREE.DoubleSide });
    const wingShape = new THREE.Shape();
    wingShape.moveTo(0, 0.9);
    wingShape.quadraticCurveTo(2.2, 0.4, 3.2, -0.6);
    wingShape.quadraticCurveTo(1.4, -0.8, 0, -1.1);
    const wingGeo = new THREE.ShapeGeometry(wingShape).rotateX(-Math.PI / 2);
    for (let i = 0; i < 2; i++) {
      const g = new THREE.Group();
      addMesh(g, new THREE.SphereGeometry(0.8, 12, 8).scale(1, 0.35, 1.4), mantaMat);
      addMesh(g, new THREE.CylinderGeometry(0.02, 0.07, 3, 4).rotateX(Math.PI / 2), mantaMat, 0, 0, -2.6);
      for (const s of [-1, 1]) addMesh(g, new THREE.BoxGeometry(0.1, 0.1, 0.6), mantaMat, s * 0.45, 0, 1.2);
      const wings: THREE.Object3D[] = [];
      for (const s of [-1, 1]) {
        const w = new THREE.Mesh(wingGeo, mantaMat);
        w.scale.x = s;
        const p = pivot(g, w, s * 0.6, 0, 0);
        wings.push(p);
      }
      g.position.z = -40 - i * 150;
      scene.add(g);
      this.mantas.push({ group: g, x: sideRange(10, 26), y: rand(7, 12), speed: rand(1.6, 3.2), phase: rand(0, 6.28), parts: wings });
    }
    for (let i = 0; i < N_JELLY; i++) {
      const g = new THREE.Group();
      const bellMat = new THREE.MeshStandardMaterial({ color: 0xb8d8f0, roughness: 0.3, transparent: true, opacity: 0.5, emissive: 0x6ab0e0, emissiveIntensity: 0.3, depthWrite: false, side: THREE.DoubleSide });
      const bell = addMesh(g, new THREE.SphereGeometry(0.55, 14, 8, 0, Math.PI * 2, 0, Math.PI / 2), bellMat);
      for (let t = 0; t < 8; t++) {
        const a = (t / 8) * Math.PI * 2;
        addMesh(g, new THREE.CylinderGeometry(0.015, 0.01, 1.6, 3).translate(0, -0.8, 0), bellMat, Math.cos(a) * 0.35, 0, Math.sin(a) * 0.35);
      }
      const glow = glowSprite(2.4, 2.4, 0x6ab0e0, 0.12);
      g.add(glow);
      g.scale.setScalar(rand(0.7, 1.8));
      g.position.set(sideRange(4, 24), rand(3, 12), 16 - rand(0, DEPTH));
      scene.add(g);
      this.jellies.push({ group: g, bell, glow, phase: rand(0, 6.28) });
    }
    // Whale: body 3.4 × 2.6 × 9, pale belly, tail stock and flukes on a pivot, pectoral fins.
    const grey = new THREE.MeshStandardMaterial({ color: 0x4a5a68, roughness: 0.7 });
    const pale = new THREE.MeshStandardMaterial({ color: 0xb8c4c8, roughness: 0.7 });
    this.whale = new THREE.Group();
    addMesh(this.whale, new THREE.SphereGeometry(1, 20, 12).scale(1.7, 1.3, 4.5), grey);
    addMesh(this.whale, new THREE.SphereGeometry(1, 16, 8).scale(1.45, 0.9, 3.9), pale, 0, -0.5, 0.3);
    for (const s of [-1, 1]) addMesh(this.whale, new THREE.BoxGeometry(2.6, 0.12, 0.9), grey, s * 2.6, -0.6, 1.4).rotation.set(0, s * 0.4, s * -0.35);
    const stock = new THREE.Group();
    addMesh(stock, new THREE.CylinderGeometry(0.4, 0.9, 3, 10).rotateX(Math.PI / 2), grey, 0, 0, -1.5);
    addMesh(stock, new THREE.BoxGeometry(3.6, 0.12, 1.1), grey, 0, 0, -3.1);
    this.whaleTail = pivot(this.whale, stock, 0, 0, -4.2);
    this.whale.position.set(-42, 16, -130);
    this.whale.rotation.order = "YXZ";
    scene.add(this.whale);

    const dolphinMat = new THREE.MeshStandardMaterial({ color: 0x7a8a9a, roughness: 0.4 });
    const belly = new THREE.MeshStandardMaterial({ color: 0xd0d8dc, roughness: 0.4 });
    for (let i = 0; i < N_DOLPHIN; i++) {
      const g = new THREE.Group();
      addMesh(g, new THREE.SphereGeometry(0.5, 14, 8).scale(0.8, 0.8, 2.6), dolphinMat);
      addMesh(g, new THREE.SphereGeometry(0.4, 12, 6).scale(0.8, 0.6, 2.3), belly, 0, -0.15, 0.1);
      addMesh(g, new THREE.ConeGeometry(0.12, 0.5, 6).rotateX(Math.PI / 2), dolphinMat, 0, -0.05, 1.5);
      addMesh(g, new THREE.ConeGeometry(0.25, 0.5, 4).scale(0.2, 1, 1), dolphinMat, 0, 0.5, -0.1).rotation.x = -0.5;
      for (const s of [-1, 1]) addMesh(g, new THREE.BoxGeometry(0.6, 0.05, 0.25), dolphinMat, s * 0.5, -0.2, 0.4).rotation.z = s * -0.4;
      const flukes = new THREE.Group();
      addMesh(flukes, new THREE.BoxGeometry(1, 0.05, 0.35), dolphinMat, 0, 0, -0.2);
      const tail = pivot(g, flukes, 0, 0, -1.3);
      g.rotation.order = "YXZ";
      scene.add(g);
      this.dolphins.push({ group: g, x: -18 + 12 * i, y: 7, speed: rand(5, 8), phase: rand(0, 6.28), parts: [tail] });
      g.position.set(-18 + 12 * i, 7, -30 - 9 * i);
    }

    const sharkMat = new THREE.MeshStandardMaterial({ color: 0x6a7888, roughness: 0.55 });
    this.shark = new THREE.Group();
    addMesh(this.shark, new THREE.SphereGeometry(0.6, 16, 10).scale(0.8, 0.9, 4), sharkMat);
    addMesh(this.shark, new THREE.ConeGeometry(0.4, 1, 4).scale(0.2, 1, 1), sharkMat, 0, 0.85, 0.2).rotation.x = -0.4;
    for (const s of [-1, 1]) addMesh(this.shark, new THREE.BoxGeometry(1.2, 0.06, 0.5), sharkMat, s * 0.7, -0.3, 0.6).rotation.set(0, s * 0.5, s * -0.3);
    const tailFin = new THREE.Group();
    addMesh(tailFin, new THREE.BoxGeometry(0.06, 1.6, 0.6), sharkMat, 0, 0.2, -0.3).rotation.x = 0.4;
    this.sharkTail = pivot(this.shark, tailFin, 0, 0, -2.3);
    this.shark.visible = false;
    scene.add(this.shark);

    const shellMat = new THREE.MeshStandardMaterial({ color: 0x5a6a3a, roughness: 0.7 });
    const skin = new THREE.MeshStandardMaterial({ color: 0x8a9a6a, roughness: 0.7 });
    this.turtle = new THREE.Group();
    addMesh(this.turtle, new THREE.SphereGeometry(1, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2).scale(1.3, 0.5, 1), shellMat);
    addMesh(this.turtle, new THREE.SphereGeometry(0.32, 10, 8), skin, 1.45, 0.1, 0);
    for (const [x, z] of [
      [0.6, 0.9],
      [0.6, -0.9],
      [-0.7, 0.7],
      [-0.7, -0.7],
    ]) {
      const f = new THREE.Mesh(new THREE.BoxGeometry(0.5, 0.08, 0.9), skin);
      this.flippers.push(pivot(this.turtle, f, x, 0, z, new THREE.Vector3(0, 0, Math.sign(z) * 0.45)));
    }
    scene.add(this.turtle);
  }

  private buildLight(): void {
    this.bubbles = glowPoints(N_BUBBLE, 0xbfe8f4, 0.22, 0.4);
    const pa = this.bubbles.geometry.getAttribute("position").array as Float32Array;
    for (let i = 0; i < N_BUBBLE; i++) pa.set([rand(-30, 30), rand(0.3, 18), 16 - rand(0, DEPTH)], i * 3);
    this.scene.add(this.bubbles);
    for (let i = 0; i < N_SHAFT; i++) {
      const s = glowSprite(4, 30, 0xcdf0ff, 0.04);
      s.position.set(rand(-30, 30), 14, 14 - rand(0, DEPTH));
      this.scene.add(s);
      this.shafts.push(s);
    }
  }

  // -------------------------------------------------------------------------
  // Frame

  /**
   * Recycling draws from the world's own generator, seeded once at construction: the model
   * load makes objects (and so draws ids from Math.random) whenever the file arrives, which
   * must not change where the reef puts things.
   */
  private rng = mulberry32(Math.floor(Math.random() * 4294967296));
  private rand(a: number, b: number): number {
    return a + this.rng() * (b - a);
  }
  private side(): number {
    return this.rng() < 0.5 ? -1 : 1;
  }
  private sideRange(a: number, b: number): number {
    return this.side() * this.rand(a, b);
  }

  private startShark(): void {
    if (this.sharkT >= 0) return;
    this.sharkOverdue = 0;
    this.sharkT = 0;
    this.sharkPasses++;
    this.shark.visible = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const t = input.timeSec;
    const pulse = this.pulse;

    // 1. Glide.
    const move = travel(this, 4, 11, intensity, dt);
    this.move = move;
    const weave = 2 * Math.sin(0.02 * this.dist);
    this.camera.position.set(weave, 4.6 + 0.6 * Math.sin(0.035 * this.dist), 14);
    this.camera.lookAt(this.lookTarget.set(0.3 * weave, 3.2, -50));
    this.camera.rotateZ(-0.03 * Math.sin(0.02 * this.dist));

    // 2. Source layer: exactly zero without sources.
    updateTide(this, this.reactor, input);
    const tension = buildTension(frame);
    this.tension = tension;
    tideBloom(this.bloom, this, 0.25, 0.15, tension);
    this.bloomEnv *= Math.exp(-dt / 3.4);

    // 3. Kick wave.
    this.kickWave.step(dt, this.vFlash, this.kickHit);

    // 4. Corals.
    const voices = frame.voices;
    const cs = this.coralStep;
    cs.c = this.col;
    cs.t = t;
    cs.dt = dt;
    for (let k = 0; k < VOICES; k++) {
      const c = this.corals[k];
      const g = c.group;
      const v = voices[k];
      g.position.z += move;
      if (g.position.z > 18) {
        g.position.z -= CORAL_SPAN;
        let x = spreadPan(v ? v.pan : 0, k) * 24;
        if (Math.abs(x) < 6) x = (x < 0 ? -1 : 1) * this.rand(6, 9);
        g.position.x = x;
        g.rotation.y = x < 0 ? 0.4 : -0.4;
      }
      const amp = v ? v.amp : 0;
      const fl = Math.min(1.2, this.vFlash[k] + 0.4 * this.kickWave.weight(g.position.z) + 0.4 * this.bloomEnv + 0.3 * this.tideSurge);
      palColor(render, k / 16, this.col);
      cs.a = amp;
      cs.fl = fl;
      c.drive(cs);
      c.lastAmp = amp;
      c.lastFlash = fl;
    }

    // 5. Crawlers.
    this.legPhase += (6 + 8 * pulse) * dt;
    for (let i = 0; i < this.crawlers.length; i++) {
      const c = this.crawlers[i];
      const g = c.group;
      g.position.z += move;
      if (g.position.z > 14) {
        g.position.z -= DEPTH;
        g.position.x = this.sideRange(6, 26);
      }
      g.position.x += Math.sin(0.4 * t + c.seed) * (0.3 + 2.2 * pulse) * dt * (c.lobster ? 0.5 : 1);
      g.rotation.y = c.lobster ? 0.5 * Math.sin(0.2 * t + c.seed) : Math.PI / 2;
      const legs = c.legs;
      for (let j = 0; j < legs.length; j++) legs[j].rotation.x = 0.35 * Math.sin(this.legPhase + j * 1.7);
    }

    // 6. Section events and the shark that comes at least every 50 s.
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropFlip % 2 === 0) this.startShark();
        else {
          this.bloomEnv = 1;
          this.blooms++;
        }
        this.dropFlip++;
      } else if (this.baitT < 0) {
        this.baitT = 0;
        this.baitBalls++;
      }
    }
    this.sharkOverdue += dt;
    if (this.sharkOverdue > SHARK_EVERY) this.startShark();
    this.moveShark(input);

    // 7. Schools, drawn together while the bait ball runs.
    let ball = 0;
    if (this.baitT >= 0) {
      this.baitT += dt;
      const u = this.baitT / BAIT_SEC;
      if (u >= 1) this.baitT = -1;
      else ball = Math.sin(Math.PI * Math.min(1, u));
    }
    const ease = ball * Math.min(1, 1.6 * dt);
    const schoolOpacity = 0.45 + 0.4 * render.richness;
    for (let j = 0; j < this.schools.length; j++) {
      const s = this.schools[j];
      s.cz += 0.9 * move;
      s.cx += s.dir * (1.5 + 3 * intensity) * dt;
      if (s.cz > 20 || Math.abs(s.cx) > 45) {
        s.cz = this.rand(-200, -140);
        s.cx = this.rand(-20, 20);
        s.dir = this.side();
      }
      if (ease > 0) {
        s.cx += (0 - s.cx) * ease;
        s.cz += (-60 - s.cz) * ease;
      }
      const attr = s.points.geometry.getAttribute("position") as THREE.BufferAttribute;
      const pa = attr.array as Float32Array;
      for (let i = 0; i < FISH_PER; i++) {
        const sd = s.seeds[i];
        pa[i * 3] = s.cx + 4 * Math.sin(t * (1.1 + 0.05 * sd) + sd) + 2 * Math.sin(0.4 * t + 3 * sd);
        pa[i * 3 + 1] = s.cy + 2 * Math.cos(t * (0.9 + 0.04 * sd) + 2 * sd);
        pa[i * 3 + 2] = s.cz + 4 * Math.cos(0.7 * t + 5 * sd);
      }
      attr.needsUpdate = true;
      (s.points.material as THREE.PointsMaterial).opacity = schoolOpacity;
    }

    // 8. Hero fish.
    for (let j = 0; j < this.heroes.length; j++) {
      const h = this.heroes[j];
      h.z += 0.6 * move + h.speed * dt;
      if (h.z > 22) {
        h.z -= DEPTH;
        h.x = this.side() * 17;
        h.y = this.rand(2.5, 8.5);
      }
      const o = h.obj;
      if (!o) continue;
      o.position.set(h.x + 1.5 * Math.sin(0.5 * t + h.seed), h.y, h.z);
      o.rotation.set(0, 0.25 * Math.sin(1.6 * t + h.seed), 0.08 * Math.sin(2.4 * t + h.seed));
    }

    // 9. Wrecks, kelp, boulders, vents, seahorses.
    for (let j = 0; j < this.wrecks.length; j++) {
      const w = this.wrecks[j];
      const g = w.group;
      g.position.z += move;
      if (g.position.z > 30) {
        g.position.z -= 420;
        g.position.x = this.sideRange(13, 21);
        g.rotation.y = this.rand(-1, 1);
      }
      w.glow.material.opacity = 0.1 + 0.12 * pulse + 0.18 * this.bloomEnv + 0.03 * Math.sin(0.8 * t);
    }
    const surge = 0.18 + 0.22 * intensity + 0.2 * pulse + 0.2 * this.bassSwell;
    for (let j = 0; j < this.kelp.length; j++) {
      const k = this.kelp[j];
      k.group.position.z += move;
      if (k.group.position.z > 16) {
        k.group.position.z -= DEPTH;
        k.group.position.x = this.sideRange(7, 23);
      }
      const blades = k.blades;
      for (let i = 0; i < blades.length; i++) blades[i].rotation.z = Math.sin(1.1 * t + k.phase + 0.7 * i) * surge;
    }
    for (let j = 0; j < this.boulders.length; j++) {
      const b = this.boulders[j];
      b.position.z += move;
      if (b.position.z > 18) {
        b.position.z -= DEPTH;
        b.position.x = this.sideRange(8, 26);
      }
    }
    this.moveVents(input);
    for (let j = 0; j < this.seahorses.length; j++) {
      const s = this.seahorses[j];
      const o = s.obj;
      o.position.z += move;
      if (o.position.z > 18) {
        o.position.z -= 160;
        o.position.x = this.sideRange(5.5, 17.5);
      }
      o.position.y = 1.6 + 0.5 * Math.sin(1.4 * t + s.seed);
      o.rotation.y = 0.6 * Math.sin(0.5 * t + s.seed);
    }

    // 10–14. Swimmers overhead.
    this.moveSwimmers(input);

    // 15. Light.
    this.moveLight(input);

    // 16. Water colour.
    this.tintWater(render);
  }

  private moveShark(input: ModeInput): void {
    if (this.sharkT < 0) return;
    const dt = input.dt;
    const t = input.timeSec;
    this.sharkT += dt;
    const k = this.sharkT / SHARK_SEC;
    if (k >= 1) {
      this.sharkT = -1;
      this.shark.visible = false;
      return;
    }
    this.shark.position.set(-60 + 120 * k, 3 + 0.5 * Math.sin(3 * Math.PI * k), -46 - 14 * Math.sin(Math.PI * k));
    this.shark.rotation.y = Math.PI / 2;
    this.sharkTail.rotation.y = 0.05 * Math.sin(6 * t);
  }

  private moveVents(input: ModeInput): void {
    const move = this.move;
    const dt = input.dt;
    const t = input.timeSec;
    const rise = (1.2 + 3 * this.pulse + 2 * this.bloomEnv + Math.min(2, 2 * this.kickHit + 1.5 * this.bassSwell)) * dt;
    for (let j = 0; j < this.vents.length; j++) {
      const v = this.vents[j];
      const g = v.group;
      g.position.z += move;
      if (g.position.z > 18) {
        g.position.z -= DEPTH;
        g.position.x = this.sideRange(10, 24);
      }
      const attr = v.plume.geometry.getAttribute("position") as THREE.BufferAttribute;
      const pa = attr.array as Float32Array;
      for (let p = 0; p < PLUME; p++) {
        pa[p * 3 + 1] += rise;
        pa[p * 3] += 0.4 * Math.sin(1.4 * t + v.seeds[p]) * dt;
        if (pa[p * 3 + 1] > 10) {
          pa[p * 3] = 0;
          pa[p * 3 + 1] = 3.9;
          pa[p * 3 + 2] = 0.2 * Math.sin(v.seeds[p] * 7);
        }
      }
      attr.needsUpdate = true;
      const glow = 0.22 + 0.3 * this.pulse + 0.3 * this.bloomEnv + 0.05 * Math.sin(2 * t + g.position.x) + 0.2 * this.bassSwell;
      v.glow.material.opacity = Math.min(1, glow);
      v.mouth.emissiveIntensity = 2 * glow;
    }
  }

  private moveSwimmers(input: ModeInput): void {
    const move = this.move;
    const dt = input.dt;
    const t = input.timeSec;
    const intensity = input.render.intensity;
    this.wingPhase += (1.3 + 1.5 * this.pulse) * dt;
    for (let i = 0; i < this.mantas.length; i++) {
      const m = this.mantas[i];
      const g = m.group;
      g.position.z += 0.5 * move + m.speed * dt;
      if (g.position.z > 30) {
        g.position.z -= 390;
        m.x = this.sideRange(10, 26);
        m.y = this.rand(7, 12);
      }
      g.position.x = m.x + 6 * Math.sin(0.3 * t + m.phase);
      g.position.y = m.y + 0.8 * Math.sin(0.5 * t + m.phase);
      g.rotation.y = 0.4 * Math.cos(0.3 * t + m.phase);
      const wing = 0.6 * Math.sin(this.wingPhase + m.phase);
      m.parts[0].rotation.z = -wing;
      m.parts[1].rotation.z = wing;
    }
    for (let i = 0; i < this.jellies.length; i++) {
      const j = this.jellies[i];
      const g = j.group;
      const p = Math.sin(1.4 * t + j.phase);
      g.position.y += (0.4 + 0.8 * Math.max(0, p)) * dt;
      g.position.z += 0.7 * move;
      const past = g.position.z > 16;
      if (g.position.y > 17 || past) {
        g.position.y = this.rand(3, 6);
        g.position.x = this.sideRange(4, 24);
        if (past) g.position.z -= DEPTH;
      }
      j.bell.scale.set(1 + 0.16 * p, 1.05 - 0.2 * p, 1 + 0.16 * p);
      j.glow.material.opacity = 0.12 + 0.14 * Math.max(0, p) + 0.2 * this.bloomEnv;
    }
    const w = this.whale;
    w.position.z += 0.3 * move + 1.3 * dt;
    if (w.position.z > 50) w.position.z -= 230;
    w.position.x = -38 + 20 * Math.sin(0.045 * t);
    w.position.y = 15 + 2.2 * Math.sin(0.11 * t);
    w.rotation.y = 0.18 * Math.sin(0.045 * t);
    w.rotation.x = 0.04 * Math.sin(0.22 * t);
    this.whaleTail.rotation.x = 0.18 * Math.sin(0.55 * t);
    for (let i = 0; i < this.dolphins.length; i++) {
      const d = this.dolphins[i];
      const g = d.group;
      g.position.z += 0.4 * move + d.speed * dt;
      if (g.position.z > 30) {
        g.position.z -= 360;
        d.x = this.rand(-25, 25);
      }
      const arc = 1.1 * t + d.phase;
      g.position.x = d.x + 3 * Math.sin(0.4 * t + d.phase);
      g.position.y = 7 + 4.5 * Math.sin(arc);
      g.rotation.x = -0.5 * Math.cos(arc);
      g.rotation.y = 0.22 * Math.cos(0.4 * t + d.phase);
      d.parts[0].rotation.x = 0.4 * Math.sin(8 * t + d.phase);
    }
    const q = 0.07 * t;
    this.turtle.position.set(34 * Math.sin(q), 5 + 2 * Math.sin(2.3 * q), -55 + 22 * Math.cos(q));
    this.turtle.rotation.y = Math.PI / 2 - q;
    this.flipperPhase += (1.1 + 0.8 * intensity) * dt;
    const flap = 0.45 * Math.sin(this.flipperPhase);
    const flippers = this.flippers;
    for (let i = 0; i < flippers.length; i++) flippers[i].rotation.x = (i % 2 === 0 ? 1 : -1) * flap;
  }

  private moveLight(input: ModeInput): void {
    const move = this.move;
    const dt = input.dt;
    const t = input.timeSec;
    const bright = input.frame.cal.brightness;
    const pulse = this.pulse;
    this.patchMat.opacity =
      0.03 + 0.1 * bright + 0.06 * pulse + 0.05 * this.tension + 0.1 * this.bloomEnv + 0.08 * this.tideSurge + 0.05 * this.airShimmer;
    for (let i = 0; i < this.patches.length; i++) {
      const p = this.patches[i];
      const o = p.obj;
      o.position.x += 1.2 * Math.sin(0.3 * t + p.seed) * dt;
      o.position.z += move;
      if (o.position.z > 16) o.position.z -= 130;
    }
    const b = Math.min(0.95, 0.45 + 0.25 * bright + 0.25 * pulse + 0.15 * this.tension + 0.3 * this.bloomEnv + 0.15 * this.bassSwell + 0.15 * this.tideSurge);
    for (let i = 0; i < this.layers.length; i++) {
      const l = this.layers[i];
      l.mat.color.setRGB(0.5 * b, 0.74 * b, 0.95 * b);
      l.map.offset.x = (l.map.offset.x + l.speed * 0.012 * dt) % 1;
      l.map.offset.y = (l.map.offset.y + l.speed * 0.018 * dt + 0.0012 * move) % 1;
    }
    const attr = this.bubbles.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pa = attr.array as Float32Array;
    const rise = (0.8 + 1.2 * input.render.intensity) * dt;
    for (let i = 0; i < N_BUBBLE; i++) {
      pa[i * 3 + 1] += rise;
      if (pa[i * 3 + 1] > 18) pa[i * 3 + 1] = 0.3;
      pa[i * 3 + 2] += 0.9 * move;
      if (pa[i * 3 + 2] > 16) pa[i * 3 + 2] -= DEPTH;
    }
    attr.needsUpdate = true;
    const shaft = 0.04 + 0.05 * input.render.richness + 0.03 * pulse + 0.05 * this.airShimmer;
    for (let i = 0; i < this.shafts.length; i++) {
      const s = this.shafts[i];
      s.position.z += 0.4 * move;
      if (s.position.z > 14) s.position.z -= DEPTH;
      s.material.opacity = shaft;
    }
  }

  private tintWater(render: RenderParams): void {
    const bg = render.bg;
    this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.water.copy(this.waterBase).lerp(this.bg, 0.25);
    (this.scene.fog as THREE.FogExp2).color.copy(this.water);
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const schools = this.schools.map((s) => drawn(s.points));
    const plumes = this.vents.map((v) => drawn(v.plume));
    const passes = this.composer?.passes ?? [];
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      bloomEnv: this.bloomEnv,
      baitT: this.baitT,
      sharkT: this.sharkT,
      sharkOverdue: this.sharkOverdue,
      dropFlip: this.dropFlip,
      sharkPasses: this.sharkPasses,
      baitBalls: this.baitBalls,
      blooms: this.blooms,
      kickWaveZ: this.kickWave.z,
      tideSurge: this.tideSurge,
      bassSwell: this.bassSwell,
      kickHit: this.kickHit,
      airShimmer: this.airShimmer,
      shark: { visible: this.shark?.visible ?? false, x: this.shark?.position.x ?? 0, y: this.shark?.position.y ?? 0, z: this.shark?.position.z ?? 0 },
      schoolCentres: this.schools.map((s) => ({ x: s.cx, z: s.cz })),
      heroModel: this.heroModel,
      heroLoads: this.heroLoads,
      heroClones: this.heroClones,
      heroLength: this.heroLength,
      heroFish: this.heroes.filter((h) => h.obj && h.obj.parent === this.scene).length,
      heroes: this.heroes.map((h) => ({ z: h.z, shown: h.obj !== null })),
      gradeLast: passes.length > 0 && passes[passes.length - 1] === this.gradePass,
      corals: this.corals.map((c) => ({ x: c.group.position.x, z: c.group.position.z, amp: c.lastAmp, flash: c.lastFlash })),
      counts: {
        corals: this.corals.length,
        schoolMin: Math.min(...schools),
        schoolMax: Math.max(...schools),
        bubbles: this.bubbles ? drawn(this.bubbles) : 0,
        plumeMin: Math.min(...plumes),
        plumeMax: Math.max(...plumes),
      },
    };
  }
}
