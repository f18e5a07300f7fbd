// Moonlit Lake: a calm lake at night seen from a slowly swaying spot on the
// shore: moon and its long reflection, stars, dark pines on the far shore,
// low mist. Sixteen floating objects, one per voice, drift on the swell
// toward the viewer, glow in their voice's colour and leave a ripple ring at
// each of its onsets. Drops bring in turn a surge of four rings at the lake's
// centre or three sky lanterns; section changes send a heron across; high
// voices launch shooting stars. The camera stays; the objects travel. Every
// pool is built once, so nothing is created while it runs.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { jitterGeometry, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { flapWings, makeFlapper, StreakPool, type Flapper } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { BackdropSky, buildTension, tideBloom, updateTide } from "./kits/water";
import { addMesh, glowMaterial, glowSprite, KickWave, rand } from "./parts";
import { haloOf, lightGlow, lightSurface, reflectionOf, pieceStep, type PieceStep } from "./kits/glow";

export const GRID = 56;
export const SIZE = 240;
export const N_RIPPLE = 48;
export const N_STARS = 500;
const WATER_Z = -90;
const N_PINES = 54;
const N_MIST = 9;
const N_LANTERNS = 3;
const CENTRE = new THREE.Vector3(0, 0.45, -55);
const OBJECT_LIMIT = 26;
const OBJECT_SPAN = 168;
const STAGE = 75;
const HERON_SEC = 7;
const LANTERN_SEC = 10;
const SKY = 0x070b16;

/** The swell, in the water mesh's own coordinates (world z − (−90)). */
export function waveY(x: number, z: number, t: number, e: number): number {
  const a = 0.18 + 0.5 * e;
  return a * Math.sin(0.11 * x + 0.9 * t) + 0.8 * a * Math.sin(0.13 * z - 0.7 * t + 1.3);
}

/**
 * The swell's time and energy for this step, set once by the step: `onSwell` reads them
 * here rather than as arguments (a call that is not inlined boxes its numbers, and its
 * number result).
 */
const SWELL = new Float64Array(2);

/** Puts `p` on the swell (the water mesh's coordinates), writing its height in place. */
function onSwell(p: THREE.Vector3): void {
  p.y = waveY(p.x, p.z - WATER_Z, SWELL[0], SWELL[1]);
}

interface Floater {
  group: THREE.Group;
  bob: number;
  /** Drives the object's parts from its voice: amp, flash, colour, time, step. */
  drive: (d: PieceStep) => void;
  lastAmp: number;
  lastFlash: number;
}

interface Ring {
  mesh: THREE.Mesh;
  mat: THREE.MeshBasicMaterial;
  age: number;
  life: number;
  alive: boolean;
  voice: number;
}

interface Lantern {
  group: THREE.Group;
  shell: THREE.MeshStandardMaterial;
  lamp: THREE.Sprite;
  age: number;
  seed: number;
  x: number;
  y0: number;
}

const WHITE = new THREE.Color(0xffffff);
const MOONLIGHT = new THREE.Color(0xaebfff);
const WARM = new THREE.Color(0xffc878);
const TORII = new THREE.Color(0xff5a3a);
const KOI = new THREE.Color(0xff7a30);
const FIREFLY = new THREE.Color(0xf0d890);

/** The floaters' halos and reflections rest at opacity 0.04 until their voice drives them. */
const addHalo = haloOf(0xffffff, 0.04);
const reflection = (group: THREE.Object3D, w: number, h: number): THREE.Sprite => reflectionOf(group, w, h, 0.04);

export class LakeWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly pieceStep = pieceStep();
  time = 0;
  dropSurge = 0;
  dropFlip = 0;
  tideSurge = 0;
  bassSwell = 0;
  kickHit = 0;
  airShimmer = 0;
  waveEnergy = 0;
  swellAmp = 0.18;
  intensity = 0;
  /**
   * The heron's flight time, −1 while it waits. Numbers that start whole and later take
   * fractions (this one, and the rings' and lanterns' ages) are stored as a fraction
   * first: a field that first held a whole number changes its kind when the fraction
   * comes, mid-show, and throws the step's compiled code away.
   */
  heronT = -0.5;
  heronDir = 1;
  nextRipple = 0;
  ripplesStarted = 0;
  readonly kickWave = new KickWave(200, 120);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  water!: THREE.Mesh;
  private readonly colX = new Float32Array(GRID);
  private readonly rowZ = new Float32Array(GRID);
  private readonly sx = new Float32Array(GRID);
  private readonly cx = new Float32Array(GRID);
  private readonly sz = new Float32Array(GRID);
  private readonly cz = new Float32Array(GRID);
  stars!: THREE.Points;
  pines!: THREE.InstancedMesh;
  private floaters: Floater[] = [];
  private rings: Ring[] = [];
  private lanterns: Lantern[] = [];
  private heron!: Flapper;
  private mist: THREE.Sprite[] = [];
  private streaks!: StreakPool;
  private sky = new THREE.Color(SKY);
  private readonly backdrop = new BackdropSky(this.sky, new THREE.Color(SKY), 0.3);
  private readonly col = new THREE.Color();
  private wood!: THREE.MeshStandardMaterial;

  override build(): void {
    this.heronT = -1;
    this.bloomThresholdBase = 0.4;
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, 0.008);
    scene.add(new THREE.AmbientLight(0x33415f, 1));
    const moonLight = new THREE.DirectionalLight(0xaebfff, 1);
    moonLight.position.set(-30, 50, -60);
    scene.add(moonLight);

    // Water: a 56 × 56 grid whose heights follow the swell.
    const wg = new THREE.PlaneGeometry(SIZE, SIZE, GRID - 1, GRID - 1);
    wg.rotateX(-Math.PI / 2);
    this.water = new THREE.Mesh(wg, new THREE.MeshStandardMaterial({ color: 0x0a1626, roughness: 0.15, metalness: 0.75 }));
    this.water.position.z = WATER_Z;
    // The reflections are sprites hung below the surface: the water is drawn first and
    // keeps out of the depth buffer so that they show through it.
    (this.water.material as THREE.MeshStandardMaterial).depthWrite = false;
    this.water.renderOrder = -1;
    const wp = wg.getAttribute("position");
    for (let i = 0; i < GRID; i++) {
      this.colX[i] = wp.getX(i);
      this.rowZ[i] = wp.getZ(i * GRID);
    }
    scene.add(this.water);

    const moon = glowSprite(22, 22, 0xe8ecff, 0.9);
    moon.position.set(-34, 34, -150);
    const reflection = glowSprite(9, 60, 0xaebfff, 0.16);
    reflection.position.set(-34, -28, -148);
    // The moon and its reflection are what the lake is about: the haze stops short of them.
    moon.material.fog = false;
    reflection.material.fog = false;
    scene.add(moon, reflection);

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) sp.set([rand(-200, 200), rand(12, 132), rand(-260, -40)], i * 3);
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(
      sg,
      new THREE.PointsMaterial({ color: 0xbcc8ee, size: 0.5, sizeAttenuation: false, transparent: true, opacity: 0.8, depthWrite: false }),
    );
    scene.add(this.stars);

    // Pines on a half ring behind the lake.
    const cone = jitterGeometry(new THREE.ConeGeometry(2.2, 11, 7, 3), 0.35);
    this.pines = new THREE.InstancedMesh(cone, new THREE.MeshStandardMaterial({ color: 0x0a1410, roughness: 0.95 }), N_PINES);
    const m4 = new THREE.Matrix4();
    const q = new THREE.Quaternion();
    for (let i = 0; i < N_PINES; i++) {
      const a = (i / N_PINES) * Math.PI - Math.PI / 2;
      const r = rand(130, 190);
      const s = rand(0.8, 2.3);
      m4.compose(new THREE.Vector3(1.4 * r * Math.sin(a), 5.5 * s - 1, -60 - r * Math.cos(a)), q, new THREE.Vector3(s, s, s));
      this.pines.setMatrixAt(i, m4);
    }
    this.pines.instanceMatrix.needsUpdate = true;
    scene.add(this.pines);

    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(rand(34, 60), 4.5, 0xaebfd8, 0.035);
      m.position.set(rand(-70, 70), 0.9, rand(-145, -15));
      this.mist.push(m);
      scene.add(m);
    }

    this.wood = new THREE.MeshStandardMaterial({ color: 0x3a2a1c, roughness: 0.7, emissive: 0x3a1c08, emissiveIntensity: 0.12 });
    for (let k = 0; k < VOICES; k++) {
      const f = this.makeFloater(k);
      f.group.position.set(rand(-45, 45), 0, -12 - (k / 16) * 130);
      scene.add(f.group);
      this.floaters.push(f);
    }

    const ringGeo = new THREE.RingGeometry(0.95, 1, 48);
    ringGeo.rotateX(-Math.PI / 2);
    for (let i = 0; i < N_RIPPLE; i++) {
      const mat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, side: THREE.DoubleSide });
      const mesh = new THREE.Mesh(ringGeo, mat);
      mesh.visible = false;
      scene.add(mesh);
      const ring = { mesh, mat, age: 0.5, life: 0.5, alive: false, voice: -1 };
      ring.age = 0;
      ring.life = 1;
      this.rings.push(ring);
    }

    for (let i = 0; i < N_LANTERNS; i++) {
      const group = new THREE.Group();
      const shell = new THREE.MeshStandardMaterial({ color: 0xc89858, emissive: 0xff9a40, emissiveIntensity: 0.6, roughness: 0.8 });
      group.add(new THREE.Mesh(new THREE.CylinderGeometry(0.55, 0.4, 1.1, 10, 1, true), shell));
      const lamp = glowSprite(1.8, 1.8, 0xffb060, 0);
      group.add(lamp);
      group.visible = false;
      scene.add(group);
      const lantern = { group, shell, lamp, age: -0.5, seed: Math.random() * 6.28, x: 0.5, y0: 0.5 };
      lantern.age = -1;
      lantern.x = 0;
      this.lanterns.push(lantern);
    }

    this.heron = makeFlapper(scene, { wingW: 2.2, wingH: 0.8, color: 0x4a5262, axis: "x" });
    const heronMat = this.heron.left.material as THREE.MeshStandardMaterial;
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.5, 12, 8), heronMat);
    body.scale.set(0.6, 0.6, 1.6);
    const neck = new THREE.Mesh(new THREE.CylinderGeometry(0.08, 0.1, 1.1, 6), heronMat);
    neck.position.set(0, 0.35, -0.9);
    neck.rotation.x = -0.9;
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.16, 8, 6), heronMat);
    head.position.set(0, 0.7, -1.35);
    this.heron.group.add(body, neck, head);
    this.heron.group.visible = false;

    this.streaks = new StreakPool(scene, { life: 0.9, trail: 0.22, count: 3, color: 0xeef2ff });
  }

  private makeFloater(k: number): Floater {
    const g = new THREE.Group();
    const wood = this.wood;
    let drive: Floater["drive"];
    switch (k) {
      case 0: {
        addMesh(g, new THREE.BoxGeometry(3, 0.3, 3), wood);
        addMesh(g, new THREE.BoxGeometry(1.8, 1.1, 1.8), wood, 0, 0.7);
        addMesh(g, new THREE.ConeGeometry(1.7, 0.7, 4), wood, 0, 1.6).rotation.y = Math.PI / 4;
        addMesh(g, new THREE.BoxGeometry(1.2, 0.8, 1.2), wood, 0, 2.3);
        addMesh(g, new THREE.ConeGeometry(1.2, 0.6, 4), wood, 0, 3).rotation.y = Math.PI / 4;
        const bands = [glowMaterial(), glowMaterial()];
        addMesh(g, new THREE.BoxGeometry(1.9, 0.18, 1.9), bands[0], 0, 1.1);
        addMesh(g, new THREE.BoxGeometry(1.3, 0.16, 1.3), bands[1], 0, 2.55);
        const refl = reflection(g, 2.4, 8);
        drive = ({ a, fl, c }) => {
          for (let b = 0; b < bands.length; b++) {
            const m = bands[b];
            lightSurface(m, c, 0.08 + (2.4 * a > b ? 1 : 0) * (0.6 + 1.6 * a) + 1.2 * fl);
          }
          lightGlow(refl, c, Math.min(0.4, 0.02 + 0.28 * a + 0.3 * fl));
        };
        break;
      }
      case 1: {
        const mat = glowMaterial(0xe8e8f0);
        addMesh(g, new THREE.SphereGeometry(0.6, 12, 8), mat, 0, 0.35).scale.set(0.8, 0.6, 1.3);
        addMesh(g, new THREE.CylinderGeometry(0.09, 0.12, 1.1, 6), mat, 0, 0.95, -0.55).rotation.x = 0.35;
        addMesh(g, new THREE.SphereGeometry(0.17, 8, 6), mat, 0, 1.5, -0.75);
        const halo = addHalo(g, 2.6, 0.6);
        drive = ({ a, fl, c }) => {
          mat.emissive.copy(c).lerp(MOONLIGHT, 0.5);
          mat.emissiveIntensity = 0.1 + 0.9 * a + 1.2 * fl;
          halo.material.color.copy(c).lerp(WHITE, 0.4);
          halo.material.opacity = 0.04 + 0.3 * a + 0.35 * fl;
        };
        break;
      }
      case 2: {
        const hull = addMesh(g, new THREE.CylinderGeometry(0.7, 0.7, 3.2, 10, 1, false, 0, Math.PI), wood, 0, 0.25);
        hull.rotation.set(Math.PI / 2, 0, Math.PI / 2);
        for (const s of [-1, 1]) addMesh(g, new THREE.BoxGeometry(1.8, 0.06, 0.12), wood, s * 1, 0.45).rotation.z = s * 0.35;
        const lamp = addHalo(g, 1.4, 0.9);
        lamp.position.z = -1.5;
        const refl = reflection(g, 1.2, 5);
        drive = ({ a, fl, c }) => {
          lamp.material.color.copy(c).lerp(WARM, 0.5);
          lamp.material.opacity = 0.05 + 0.4 * a + 0.5 * fl;
          lightGlow(refl, c, Math.min(0.35, 0.02 + 0.24 * a + 0.26 * fl));
        };
        break;
      }
      case 3: {
        const mat = glowMaterial(0xf0c8d8, 0.1, { side: THREE.DoubleSide });
        const petalGeo = new THREE.SphereGeometry(0.5, 8, 6, 0, Math.PI);
        petalGeo.scale(0.5, 1, 0.12);
        petalGeo.translate(0, 0.5, 0);
        const petals: THREE.Object3D[] = [];
        for (let p = 0; p < 8; p++) {
          const pivot = new THREE.Group();
          pivot.rotation.y = (p / 8) * Math.PI * 2;
          const petal = addMesh(pivot, petalGeo, mat);
          petals.push(petal);
          g.add(pivot);
        }
        const heart = addHalo(g, 2, 0.35);
        drive = ({ a, fl, c }) => {
          const o = Math.min(1, 2 * a + 0.7 * fl);
          for (const p of petals) p.rotation.x = -0.9 + o;
          lightSurface(mat, c, 0.08 + a + 1.5 * fl);
          lightGlow(heart, c, 0.05 + 0.45 * a + 0.5 * fl);
        };
        break;
      }
      case 4: {
        const shell = glowMaterial(0xd8a070, 0.3);
        const body = addMesh(g, new THREE.CylinderGeometry(0.5, 0.5, 1.1, 10), shell, 0, 0.75);
        const light = addHalo(g, 1.3, 0.75);
        drive = ({ a, fl, c, t }) => {
          const rock = Math.sin(1.4 * t) * (0.08 + 0.3 * a);
          body.rotation.z = rock;
          shell.emissive.copy(c);
          lightGlow(light, c, 0.06 + 0.45 * a + 0.55 * fl);
        };
        break;
      }
      case 5: {
        const mat = glowMaterial(0xc8b890);
        const ducks = [1, 0.55, 0.5].map((s, d) => {
          const duck = new THREE.Group();
          addMesh(duck, new THREE.SphereGeometry(0.45, 10, 8), mat, 0, 0.2).scale.set(0.8, 0.6, 1.2);
          addMesh(duck, new THREE.SphereGeometry(0.22, 8, 6), mat, 0, 0.6, -0.35);
          duck.scale.setScalar(s);
          duck.position.z = d * 1.2;
          g.add(duck);
          return duck;
        });
        drive = ({ a, fl, c, t }) => {
          mat.emissive.copy(c).multiplyScalar(0.4);
          mat.emissiveIntensity = 0.3 + a + 1.4 * fl;
          for (let i = 0; i < ducks.length; i++) {
            const d = ducks[i];
            d.position.y = 0.05 * (1 + i) * Math.sin((1.2 + 0.7 * i) * t + 2 * i);
          }
        };
        break;
      }
      case 6: {
        const mat = glowMaterial(0xb02018);
        for (const s of [-1, 1]) addMesh(g, new THREE.CylinderGeometry(0.12, 0.14, 2.6, 8), mat, s * 1, 1.3);
        addMesh(g, new THREE.BoxGeometry(3, 0.22, 0.3), mat, 0, 2.7);
        addMesh(g, new THREE.BoxGeometry(2.4, 0.14, 0.2), mat, 0, 2.2);
        const glow = addHalo(g, 2.8, 1.6);
        const refl = reflection(g, 2.2, 6);
        drive = ({ a, fl, c }) => {
          mat.emissive.copy(c).lerp(TORII, 0.5);
          mat.emissiveIntensity = 0.1 + 1.2 * a + 1.6 * fl;
          lightGlow(glow, c, 0.03 + 0.3 * a + 0.35 * fl);
          lightGlow(refl, c, Math.min(0.35, 0.02 + 0.22 * a + 0.25 * fl));
        };
        break;
      }
      case 7: {
        const mat = glowMaterial(0xf0e0c0);
        addMesh(g, new THREE.BoxGeometry(1, 1, 1), mat, 0, 0.6);
        const halo = addHalo(g, 4, 0.6);
        const refl = reflection(g, 1.6, 7);
        drive = ({ a, fl, c }) => {
          lightSurface(mat, c, 0.08 + 2.2 * a + 2.6 * fl);
          lightGlow(halo, c, Math.min(0.85, 0.05 + 0.7 * a + 0.7 * fl));
          lightGlow(refl, c, Math.min(0.4, 0.02 + 0.3 * a + 0.3 * fl));
        };
        break;
      }
      case 8: {
        const pad = new THREE.MeshStandardMaterial({ color: 0x1f4a28, roughness: 0.8 });
        for (let p = 0; p < 3; p++) addMesh(g, new THREE.CylinderGeometry(0.8 - 0.15 * p, 0.8 - 0.15 * p, 0.05, 14), pad, (p - 1) * 1.3, 0.03, p === 1 ? 0 : 0.5);
        const frog = new THREE.MeshStandardMaterial({ color: 0x3c6a30, roughness: 0.6 });
        addMesh(g, new THREE.SphereGeometry(0.35, 10, 8), frog, 0, 0.3).scale.set(1, 0.7, 1.1);
        const throatMat = glowMaterial(0xe8d8a0);
        const throat = addMesh(g, new THREE.SphereGeometry(0.14, 8, 6), throatMat, 0, 0.25, -0.3);
        drive = ({ a, fl, c }) => {
          throat.scale.setScalar(1 + 1.2 * a + 0.8 * fl);
          lightSurface(throatMat, c, 0.1 + 1.8 * a + 2.4 * fl);
        };
        break;
      }
      case 9: {
        const mat = glowMaterial(0x6090a0, 0.1, { transparent: true, opacity: 0.85, roughness: 0.1 });
        for (let p = 0; p < 3; p++) addMesh(g, new THREE.SphereGeometry(0.35 + 0.08 * p, 12, 10), mat, (p - 1) * 1.1, 0.25, (p % 2) * 0.6);
        drive = ({ a, fl, c }) => {
          lightSurface(mat, c, 0.05 + 1.6 * a + 2.2 * fl);
        };
        break;
      }
      case 10: {
        const wax = new THREE.MeshStandardMaterial({ color: 0xe8e0d0, roughness: 0.6 });
        const flames: THREE.MeshStandardMaterial[] = [];
        for (let p = 0; p < 5; p++) {
          const a = (p / 5) * Math.PI * 2;
          const x = Math.cos(a) * 1.1;
          const z = Math.sin(a) * 1.1;
          addMesh(g, new THREE.CylinderGeometry(0.12, 0.12, 0.5, 8), wax, x, 0.25, z);
          const f = glowMaterial(0xffe0a0);
          flames.push(f);
          addMesh(g, new THREE.ConeGeometry(0.07, 0.22, 6), f, x, 0.62, z);
        }
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < flames.length; i++) {
            const m = flames[i];
            m.emissive.copy(c).lerp(WARM, 0.5);
            m.emissiveIntensity = 0.04 + a * (0.34 + 0.2 * Math.sin(7 * t + 2.1 * i)) + 0.4 * fl;
          }
        };
        break;
      }
      case 11: {
        const mat = glowMaterial(0xe06a30);
        const koi = new THREE.Group();
        addMesh(koi, new THREE.SphereGeometry(0.3, 10, 8), mat).scale.set(0.6, 0.5, 1.6);
        addMesh(koi, new THREE.ConeGeometry(0.2, 0.4, 4), mat, 0, 0, 0.6).rotation.x = -Math.PI / 2;
        g.add(koi);
        let angle = 0;
        drive = ({ a, fl, c, dt }) => {
          angle += (0.5 + 3.5 * a + 2 * fl) * dt;
          koi.position.set(Math.cos(angle) * 1.1, 0.05, Math.sin(angle) * 1.1);
          koi.rotation.y = -angle;
          mat.emissive.copy(c).lerp(KOI, 0.5);
          mat.emissiveIntensity = 0.2 + 1.4 * a + 2 * fl;
        };
        break;
      }
      case 12: {
        const mat = glowMaterial(0xf4f0e8, 0.12, { side: THREE.DoubleSide, flatShading: true });
        addMesh(g, new THREE.ConeGeometry(0.25, 1.4, 4), mat, 0, 0.45).rotation.x = Math.PI / 2;
        const wings = [-1, 1].map((s) => {
          const pivot = new THREE.Group();
          pivot.position.y = 0.5;
          const wg = new THREE.PlaneGeometry(1.2, 0.6);
          wg.rotateX(-Math.PI / 2);
          const w = new THREE.Mesh(wg, mat);
          w.position.x = s * 0.6;
          pivot.add(w);
          g.add(pivot);
          return { pivot, s };
        });
        drive = ({ a, fl, c }) => {
          mat.emissive.copy(c).lerp(WHITE, 0.4);
          mat.emissiveIntensity = 0.12 + 1.2 * a + 1.8 * fl;
          for (const w of wings) w.pivot.rotation.z = w.s * (1.1 + 0.5 * fl);
        };
        break;
      }
      case 13: {
        const glass = new THREE.MeshStandardMaterial({ color: 0x4a8060, roughness: 0.1, metalness: 0.1, transparent: true, opacity: 0.6 });
        const bottle = addMesh(g, new THREE.CylinderGeometry(0.3, 0.3, 1.2, 10), glass, 0, 0.2);
        bottle.rotation.z = Math.PI / 2 - 0.2;
        const noteMat = glowMaterial(0xf0e8d0);
        addMesh(g, new THREE.BoxGeometry(0.7, 0.3, 0.3), noteMat, 0, 0.22).rotation.z = -0.2;
        drive = ({ a, fl, c }) => {
          lightSurface(noteMat, c, 0.1 + 2 * a + 2.6 * fl);
        };
        break;
      }
      case 14: {
        const reed = new THREE.MeshStandardMaterial({ color: 0x2a3a20, roughness: 0.9 });
        for (let p = 0; p < 6; p++) {
          const r = addMesh(g, new THREE.CylinderGeometry(0.03, 0.05, 2.2 + 0.3 * (p % 3), 5), reed, Math.cos(p) * 0.5, 1.1, Math.sin(p * 1.7) * 0.5);
          r.rotation.z = (p - 2.5) * 0.07;
        }
        const flies = [0, 1, 2, 3].map((p) => {
          const m = glowMaterial(0xf0e8b0);
          addMesh(g, new THREE.SphereGeometry(0.07, 6, 4), m, Math.cos(p * 1.6) * 0.9, 1.4 + 0.35 * p, Math.sin(p * 1.6) * 0.9);
          return m;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < flies.length; i++) {
            const m = flies[i];
            m.emissive.copy(c).lerp(FIREFLY, 0.6);
            m.emissiveIntensity = 0.03 + 0.5 * a * Math.max(0, Math.sin(9 * t + 2.6 * i)) + 0.4 * fl;
          }
        };
        break;
      }
      default: {
        const mat = glowMaterial(0xc0d8f0, 0.12, { flatShading: true, roughness: 0.2 });
        const shard = addMesh(g, new THREE.OctahedronGeometry(0.6), mat, 0, 0.7);
        shard.scale.set(0.6, 1.5, 0.6);
        const spark = addHalo(g, 1.6, 0.7);
        let spin = 0;
        drive = ({ a, fl, c, t, dt }) => {
          spin += (0.5 + 8 * a + 5 * fl) * dt;
          shard.rotation.y = spin;
          mat.emissive.copy(c).lerp(WHITE, 0.3);
          mat.emissiveIntensity = 0.12 + a * (1.6 + 0.6 * Math.sin(13 * t)) + 2.8 * fl;
          lightGlow(spark, c, 0.04 + 0.4 * a + 0.5 * fl);
        };
        break;
      }
    }
    const floater = { group: g, bob: Math.random() * Math.PI * 2, drive, lastAmp: 0.5, lastFlash: 0.5 };
    floater.lastAmp = 0;
    floater.lastFlash = 0;
    return floater;
  }

  /** Starts ring `i` of the pool; a negative age waits that long. */
  private startRing(x: number, z: number, life: number, color: THREE.Color, voice: number, delay = 0): void {
    const r = this.rings[this.nextRipple];
    this.nextRipple = (this.nextRipple + 1) % N_RIPPLE;
    r.age = -delay;
    r.life = life;
    r.alive = true;
    r.voice = voice;
    r.mat.color.copy(color);
    r.mesh.position.set(x, 0.45, z);
    r.mesh.visible = false;
    this.ripplesStarted++;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.intensity = intensity;
    this.time += dt;
    const time = this.time;
    const t = input.timeSec;

    // 1. The vantage point sways; it never travels.
    this.camera.position.set(3 * Math.sin(0.05 * time), 5.5 + 0.4 * Math.sin(0.11 * time), 18);
    this.camera.lookAt(this.look.set(4 * Math.sin(0.05 * time), 2.5, -60));

    // 2. Source layer: exactly zero without sources.
    updateTide(this, this.reactor, input);
    const tension = buildTension(frame);
    tideBloom(this.bloom, this, 0.25, 0.15, tension);

    // 3. Water.
    const e = intensity + this.bassSwell + 0.3 * this.tideSurge;
    this.waveEnergy = e;
    this.swellAmp = 0.18 + 0.5 * e;
    this.writeWater(time, e);
    SWELL[0] = time;
    SWELL[1] = e;

    // 4–5. Drops alternate surge and lanterns; every section change sends the heron.
    this.dropSurge *= Math.exp(-dt / 2.4);
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropFlip % 2 === 0) {
          this.dropSurge = 1;
          palColor(render, 0.5, this.col);
          for (let i = 0; i < 4; i++) this.startRing(CENTRE.x, CENTRE.z, 3.4, this.col, -1, 0.3 * i);
        } else {
          for (let i = 0; i < this.lanterns.length; i++) {
            const l = this.lanterns[i];
            l.age = 0;
            l.x = rand(-25, 25);
            l.group.position.set(l.x, l.y0, rand(-70, -30));
            l.group.visible = true;
          }
        }
        this.dropFlip++;
      }
      if (this.heronT < 0) {
        this.heronT = 0;
        this.heronDir = Math.random() < 0.5 ? 1 : -1;
        this.heron.group.visible = true;
      }
    }
    this.moveHeron(dt, time);

    // 6. Kick wave.
    this.kickWave.step(dt, this.vFlash, this.kickHit);

    // 7–8. Floating objects, and a ripple at each onset of their voice.
    const voices = frame.voices;
    const speed = 2.5 + 5 * intensity;
    const ps = this.pieceStep;
    ps.c = this.col;
    ps.t = t;
    ps.dt = dt;
    for (let k = 0; k < VOICES; k++) {
      const f = this.floaters[k];
      const g = f.group;
      const v = voices[k];
      const home = spreadPan(v ? v.pan : 0, k) * STAGE;
      g.position.z += speed * dt;
      if (g.position.z > OBJECT_LIMIT) {
        g.position.z -= OBJECT_SPAN;
        g.position.x = home + rand(-4, 4);
      }
      g.position.x += (home - g.position.x) * Math.min(1, dt / 8);
      onSwell(g.position);
      g.position.y += 0.35;
      g.position.y += 0.12 * Math.sin(0.8 * time + f.bob);
      g.rotation.z = 0.08 * Math.sin(0.7 * time + f.bob);
      const amp = v ? v.amp : 0;
      const fl = Math.min(1.2, this.vFlash[k] + 0.4 * this.kickWave.weight(g.position.z) + 0.5 * this.dropSurge + 0.3 * this.tideSurge);
      palColor(render, k / 16, this.col);
      ps.a = amp;
      ps.fl = fl;
      f.drive(ps);
      f.lastAmp = amp;
      f.lastFlash = fl;
      if (v?.onset) this.startRing(g.position.x, g.position.z, 1.6 + 1.2 * amp, this.col, k);
    }

    // 9. Rings spread and fade on the swell.
    for (let i = 0; i < this.rings.length; i++) {
      const ring = this.rings[i];
      if (!ring.alive) continue;
      ring.age += dt;
      if (ring.age < 0) continue;
      const k = ring.age / ring.life;
      if (k >= 1) {
        ring.alive = false;
        ring.mesh.visible = false;
        ring.mat.opacity = 0;
        continue;
      }
      ring.mesh.visible = true;
      ring.mesh.scale.setScalar(0.6 + 14 * k);
      ring.mat.opacity = 0.55 * (1 - k) * (1 - k);
      onSwell(ring.mesh.position);
      ring.mesh.position.y += 0.06;
    }

    // 10. Sky lanterns rise 30 units over 10 s.
    for (let i = 0; i < this.lanterns.length; i++) {
      const l = this.lanterns[i];
      if (l.age < 0) continue;
      l.age += dt;
      const u = l.age / LANTERN_SEC;
      if (u >= 1) {
        l.age = -1;
        l.group.visible = false;
        continue;
      }
      l.x += 0.5 * Math.sin(0.6 * time + l.seed) * dt;
      l.group.position.x = l.x;
      l.group.position.y = l.y0 + 30 * u;
      const fade = Math.sin(Math.PI * Math.min(1, u));
      l.lamp.material.opacity = 0.35 * fade;
      l.shell.emissiveIntensity = 0.3 + 1.2 * fade;
    }

    // 11. Shooting stars from the high voices.
    for (let k = 10; k < VOICES; k++) {
      const v = voices[k];
      if (v?.onset && v.amp > 0.3 && Math.random() < 0.3) {
        this.streaks.fire(rand(-100, 100), rand(45, 95), -170, rand(40, 80), -rand(14, 24));
      }
    }
    this.streaks.update(dt);
    for (let i = 0; i < this.streaks.streaks.length; i++) {
      const s = this.streaks.streaks[i];
      if (s.alive) (s.line.material as THREE.LineBasicMaterial).opacity = 0.85 * (1 - s.age / 0.9);
    }

    // 12. Mist drifts sideways.
    const mistOpacity = 0.035 + 0.05 * render.richness + 0.05 * this.airShimmer;
    for (let i = 0; i < this.mist.length; i++) {
      const m = this.mist[i];
      m.position.x += 1.5 * Math.sin(0.1 * time + m.position.z) * dt;
      m.material.opacity = mistOpacity;
    }

    // 13. Sky and fog lean 30 % toward the palette background.
    this.backdrop.update(render, this.scene.fog as THREE.FogExp2);
  }

  /**
   * The swell is a sum of a wave across x and one across z, so each grid column
   * and row needs one sine and one cosine; the normals come from the same
   * gradient instead of a pass over the faces.
   */
  private writeWater(time: number, e: number): void {
    const a = 0.18 + 0.5 * e;
    const { colX, rowZ, sx, cx, sz, cz } = this;
    for (let i = 0; i < GRID; i++) {
      const u = 0.11 * colX[i] + 0.9 * time;
      sx[i] = a * Math.sin(u);
      cx[i] = a * 0.11 * Math.cos(u);
      const w = 0.13 * rowZ[i] - 0.7 * time + 1.3;
      sz[i] = 0.8 * a * Math.sin(w);
      cz[i] = 0.8 * a * 0.13 * Math.cos(w);
    }
    const geo = this.water.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const nor = geo.getAttribute("normal") as THREE.BufferAttribute;
    const pa = pos.array as Float32Array;
    const na = nor.array as Float32Array;
    for (let iy = 0; iy < GRID; iy++) {
      for (let ix = 0; ix < GRID; ix++) {
        const k = (iy * GRID + ix) * 3;
        pa[k + 1] = sx[ix] + sz[iy];
        const gx = cx[ix];
        const gz = cz[iy];
        const n = 1 / Math.sqrt(gx * gx + 1 + gz * gz);
        na[k] = -gx * n;
        na[k + 1] = n;
        na[k + 2] = -gz * n;
      }
    }
    pos.needsUpdate = true;
    nor.needsUpdate = true;
  }

  private moveHeron(dt: number, time: number): void {
    if (this.heronT < 0) return;
    this.heronT += dt;
    const u = this.heronT / HERON_SEC;
    if (u >= 1) {
      this.heronT = -1;
      this.heron.group.visible = false;
      return;
    }
    const g = this.heron.group;
    g.position.set(this.heronDir * (-70 + 140 * u), 3.2 + Math.sin(2 * Math.PI * u), -60);
    g.rotation.y = this.heronDir > 0 ? -Math.PI / 2 : Math.PI / 2;
    flapWings(this.heron, 0.55 * Math.sin(6 * time));
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const pos = this.water?.geometry.getAttribute("position");
    const sample = (i: number) => (pos ? [pos.getX(i), pos.getY(i), pos.getZ(i)] : null);
    return {
      ...super.probe(),
      time: this.time,
      intensity: this.intensity,
      dropSurge: this.dropSurge,
      dropFlip: this.dropFlip,
      tideSurge: this.tideSurge,
      bassSwell: this.bassSwell,
      kickHit: this.kickHit,
      airShimmer: this.airShimmer,
      waveEnergy: this.waveEnergy,
      swellAmp: this.swellAmp,
      kickWaveZ: this.kickWave.z,
      heronT: this.heronT,
      heronDir: this.heronDir,
      heronX: this.heron?.group.position.x ?? null,
      nextRipple: this.nextRipple,
      ripplesStarted: this.ripplesStarted,
      rings: this.rings.map((r) => ({ alive: r.alive, age: r.age, life: r.life, voice: r.voice, x: r.mesh.position.x, z: r.mesh.position.z })),
      lanterns: this.lanterns.map((l) => ({ age: l.age, y: l.group.position.y, visible: l.group.visible })),
      objects: this.floaters.map((f) => ({
        x: f.group.position.x,
        y: f.group.position.y,
        z: f.group.position.z,
        bob: 0.12 * Math.sin(0.8 * this.time + f.bob),
        amp: f.lastAmp,
        flash: f.lastFlash,
      })),
      waterSample: [sample(0), sample(Math.floor((GRID * GRID) / 2) + 7), sample(GRID * GRID - 1)],
      waterZ: WATER_Z,
      counts: {
        pines: this.pines?.count,
        stars: this.stars ? drawn(this.stars) : 0,
        rings: this.rings.length,
        objects: this.floaters.length,
      },
    };
  }
}
