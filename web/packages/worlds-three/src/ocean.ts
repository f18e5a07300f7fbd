// Abyss: a slow glide through deep blue open water. Sixteen bioluminescent
// creatures, one per voice, drift toward the camera and glow in their voice's
// colour; a silver school circles ahead, bubbles rise, plankton sparkles,
// light shafts fall from the surface, two divers circle in the distance and a
// manta cruises. Drops bring in turn a shockwave that lights every creature or
// a close dive of the manta; a submarine passes on a shift (at least every
// 70 s), a whale on a breakdown (at least every 80 s). Every element is built
// once; motions whose rate follows the music advance accumulated phases.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { getSeenHsl, palColor, palColorOf, setSeenHsl, spreadPan, ThreeWorldMode, VOICES, type ProbeState, type SeenHsl } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { flapWings, makeFlapper, type Flapper } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { BackdropSky, buildTension, tideBloom, updateTide } from "./kits/water";
import { haloOf, lightGlow, lightSurface } from "./kits/glow";
import { SeededRandom, seedOf } from "./kits/random";
import { glowMaterial, glowSprite, KickWave, rand } from "./parts";
import { glowTexture } from "./textures";

/** The creatures' halos rest at opacity 0.06 until their voice drives them. */
const addHalo = haloOf(0xffffff, 0.06);

export const DEPTH = 300;
export const N_BUBBLE = 420;
export const N_FISH = 90;
export const N_SHAFT = 7;
const N_PLANKTON = 520;
const WATER = 0x06283c;
const WHALE_SEC = 26;
const SUB_SEC = 20;
const DIVE_SEC = 6;

/** What a creature's drive is given each frame: its voice's amp and flash, its colour, the time and step. */
interface DriveStep {
  a: number;
  fl: number;
  c: THREE.Color;
  t: number;
  dt: number;
}

/**
 * A creature's drive. It takes one record, refilled per creature, rather than five
 * arguments: a number handed to a call the compiler does not inline (sixteen drives at
 * one call site are not) is boxed on the heap, every creature, every frame.
 */
type Drive = (d: DriveStep) => void;

interface Creature {
  group: THREE.Group;
  drive: Drive;
  /** The emissive strength of its main surface after the last drive (probe). */
  glow: () => number;
  lastAmp: number;
  lastFlash: number;
}

const PLANKTON_TINT = new THREE.Color(0xbfffe8);

function points(n: number, color: number, size: number, opacity: number, additive: boolean): THREE.Points {
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
  const m = new THREE.PointsMaterial({
    color, size, map: glowTexture(), transparent: true, opacity, depthWrite: false,
    blending: additive ? THREE.AdditiveBlending : THREE.NormalBlending,
  });
  const p = new THREE.Points(g, m);
  p.frustumCulled = false;
  return p;
}

export class OceanWorld extends ThreeWorldMode {
  dist = 0;
  speed = 5;
  shock = 0;
  mantaDive = -1;
  dropFlip = 0;
  tideSurge = 0;
  bassSwell = 0;
  kickHit = 0;
  airShimmer = 0;
  whaleT = -1;
  subT = -1;
  whaleOverdue = 50;
  subOverdue = 30;
  jet = 0;
  /** Accumulated phases: the school's path, the manta's wing beat. */
  schoolPhase = 0;
  wingPhase = 0;
  wingAngle = 0;
  subStarts = 0;
  whaleStarts = 0;
  readonly kickWave = new KickWave(240, 120, 13);
  get kickWaveZ(): number {
    return this.kickWave.z;
  }
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  fish!: THREE.InstancedMesh;
  bubbles!: THREE.Points;
  /** Where risen bubbles start anew; seeded from the bubbles' first places. */
  private bubbleRng!: SeededRandom;
  // This step's scroll and tension, read by the step's parts: handed over as numbers to
  // calls that are not inlined they would be boxed on the heap, every frame.
  private stepMove = 0.5;
  private stepTension = 0.5;
  plankton!: THREE.Points;
  private fishSeed = new Float32Array(N_FISH);
  private creatures: Creature[] = [];
  private shafts: THREE.Sprite[] = [];
  private divers: { group: THREE.Group; lamp: THREE.Sprite; seed: number }[] = [];
  private sub!: THREE.Group;
  private subLights: THREE.Sprite[] = [];
  private whale!: THREE.Group;
  private whaleTail!: THREE.Object3D;
  private manta!: Flapper;
  private jelly!: THREE.MeshStandardMaterial;
  private flesh!: THREE.MeshStandardMaterial;
  private squidX = 0;
  private readonly sky = new THREE.Color(WATER);
  private readonly backdrop = new BackdropSky(this.sky, new THREE.Color(WATER), 0.3);
  private readonly col = new THREE.Color();
  /** What each creature's drive is handed, refilled per creature so a frame builds none. */
  private readonly driveStep: DriveStep = { a: 0, fl: 0, c: this.col, t: 0, dt: 0 };
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p = new THREE.Vector3();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly s = new THREE.Vector3(1, 1, 1);

  override build(): void {
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(WATER, 0.018);
    scene.add(new THREE.AmbientLight(0x4a7d96, 1.2));
    const sun = new THREE.DirectionalLight(0xbfe8ff, 1.3);
    sun.position.set(0, 60, 10);
    scene.add(sun);

    this.jelly = new THREE.MeshStandardMaterial({ color: 0x4a6e8c, roughness: 0.35, transparent: true, opacity: 0.62, emissive: 0xffffff, emissiveIntensity: 0.15, depthWrite: false, side: THREE.DoubleSide });
    this.flesh = new THREE.MeshStandardMaterial({ color: 0x5a4a50, roughness: 0.7, emissive: 0xffffff, emissiveIntensity: 0.06 });
    for (let k = 0; k < VOICES; k++) {
      const c = this.makeCreature(k);
      c.group.position.set(rand(-35, 35), rand(-6, 20), 8 - (k / 16) * DEPTH);
      scene.add(c.group);
      this.creatures.push(c);
    }

    for (let i = 0; i < N_SHAFT; i++) {
      const s = glowSprite(rand(5, 10), rand(70, 100), 0x9fd8f0, 0.03);
      s.position.set(rand(-60, 60), 18, rand(-260, -20));
      s.material.rotation = rand(-0.125, 0.125);
      this.shafts.push(s);
      scene.add(s);
    }

    for (const seed of [0, 2.7]) {
      const group = new THREE.Group();
      const suit = new THREE.MeshStandardMaterial({ color: 0x1a1e24, roughness: 0.8 });
      const body = new THREE.Mesh(new THREE.CapsuleGeometry(0.35, 1.4, 4, 8), suit);
      body.rotation.x = Math.PI / 2;
      const head = new THREE.Mesh(new THREE.SphereGeometry(0.3, 8, 6), suit);
      head.position.z = -1.2;
      const tank = new THREE.Mesh(new THREE.CylinderGeometry(0.22, 0.22, 1, 8), new THREE.MeshStandardMaterial({ color: 0xe8c020, metalness: 0.8, roughness: 0.3 }));
      tank.rotation.x = Math.PI / 2;
      tank.position.y = 0.4;
      group.add(body, head, tank);
      for (const sx of [-0.2, 0.2]) {
        const fin = new THREE.Mesh(new THREE.BoxGeometry(0.25, 0.04, 0.6), suit);
        fin.position.set(sx, 0, 1.3);
        group.add(fin);
      }
      const lamp = glowSprite(3.4, 1.4, 0xd8f0ff, 0.25);
      lamp.position.z = -2.6;
      group.add(lamp);
      scene.add(group);
      this.divers.push({ group, lamp, seed });
    }

    this.sub = new THREE.Group();
    // The submarine and the whale are the deep's set pieces: the murk must not swallow them.
    const hullMat = new THREE.MeshStandardMaterial({ color: 0x5a6470, metalness: 0.8, roughness: 0.35, fog: false });
    const hull = new THREE.Mesh(new THREE.CapsuleGeometry(1.6, 5 - 3.2, 6, 14), hullMat);
    hull.rotation.z = Math.PI / 2;
    const tower = new THREE.Mesh(new THREE.BoxGeometry(1.4, 1.2, 0.9), hullMat);
    tower.position.y = 1.9;
    this.sub.add(hull, tower);
    for (let i = 0; i < 4; i++) {
      const port = glowSprite(0.6, 0.6, 0xffd890, 0.35);
      port.material.fog = false;
      port.position.set(-1.5 + i, 0.2, 1.62);
      this.sub.add(port);
      this.subLights.push(port);
    }
    const head = glowSprite(7, 2.4, 0xffd890, 0.35);
    head.material.fog = false;
    head.position.x = -4.5;
    this.sub.add(head);
    this.subLights.push(head);
    this.sub.visible = false;
    scene.add(this.sub);

    this.whale = new THREE.Group();
    const whaleMat = new THREE.MeshStandardMaterial({ color: 0x0e2836, emissive: 0x16384a, emissiveIntensity: 0.35, roughness: 0.8, fog: false });
    const wb = new THREE.Mesh(new THREE.SphereGeometry(0.5, 16, 10), whaleMat);
    wb.scale.set(8.5, 2.4, 2.2);
    this.whaleTail = new THREE.Group();
    this.whaleTail.position.x = -4.2;
    const fluke = new THREE.Mesh(new THREE.BoxGeometry(1.4, 0.15, 3), whaleMat);
    fluke.position.x = -0.7;
    this.whaleTail.add(fluke);
    this.whale.add(wb, this.whaleTail);
    for (const sz of [-1, 1]) {
      const fin = new THREE.Mesh(new THREE.BoxGeometry(1.4, 0.1, 0.6), whaleMat);
      fin.position.set(1.5, -0.6, sz * 1.3);
      fin.rotation.y = sz * 0.4;
      this.whale.add(fin);
    }
    this.whale.visible = false;
    scene.add(this.whale);

    this.manta = makeFlapper(scene, { wingW: 5.4, wingH: 2.6, bodyLen: 3.2, color: 0x14303e });

    this.fish = new THREE.InstancedMesh(
      new THREE.ConeGeometry(0.18, 0.8, 5).rotateX(-Math.PI / 2),
      new THREE.MeshStandardMaterial({ color: 0x9fc4d8, roughness: 0.5, metalness: 0.45 }),
      N_FISH,
    );
    for (let i = 0; i < N_FISH; i++) this.fishSeed[i] = Math.random() * Math.PI * 2;
    scene.add(this.fish);

    this.bubbles = points(N_BUBBLE, 0xcfe8f5, 0.3, 0.45, false);
    const bp = this.bubbles.geometry.getAttribute("position").array as Float32Array;
    for (let i = 0; i < N_BUBBLE; i++) bp.set([rand(-40, 40), rand(-14, 26), rand(-292, 8)], i * 3);
    this.bubbleRng = new SeededRandom(seedOf(bp));
    this.plankton = points(N_PLANKTON, 0xffffff, 0.16, 0.06, true);
    const pp = this.plankton.geometry.getAttribute("position").array as Float32Array;
    for (let i = 0; i < N_PLANKTON; i++) pp.set([rand(-45, 45), rand(-10, 26), rand(-292, 8)], i * 3);
    scene.add(this.bubbles, this.plankton);
  }

  private add(g: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    g.add(m);
    return m;
  }

  /** A jellyfish: bell, tentacles and halo, with the drive every jellyfish shares. */
  /** `squeeze`: [swing, rate, flash gain, height share] of a pulsing bell. */
  private jellyfish(g: THREE.Group, radius: number, tentacles: number, length: number, opacity: number, squeeze?: [number, number, number, number]): Drive {
    const bellMat = this.jelly.clone();
    bellMat.opacity = opacity;
    const bell = this.add(g, new THREE.SphereGeometry(radius, 16, 10, 0, Math.PI * 2, 0, Math.PI / 2), bellMat);
    const tentMat = this.jelly.clone();
    const tents: THREE.Object3D[] = [];
    for (let k = 0; k < tentacles; k++) {
      const a = (k / tentacles) * Math.PI * 2;
      const pivot = new THREE.Group();
      pivot.position.set(Math.cos(a) * radius * 0.6, 0, Math.sin(a) * radius * 0.6);
      const geo = new THREE.CylinderGeometry(0.04, 0.02, length, 4);
      geo.translate(0, -length / 2, 0);
      pivot.add(new THREE.Mesh(geo, tentMat));
      g.add(pivot);
      tents.push(pivot);
    }
    const halo = addHalo(g, 4 * radius);
    const b = Math.random() * Math.PI * 2;
    return ({ a, fl, c, t }) => {
      lightSurface(bellMat, c, 0.1 + 0.7 * a + 1.2 * fl);
      lightSurface(tentMat, c, bellMat.emissiveIntensity * 0.6);
      lightGlow(halo, c, Math.min(0.7, 0.08 + 0.35 * a + 0.55 * fl));
      for (let k = 0; k < tents.length; k++) {
        const p = tents[k];
        p.rotation.x = 0.25 * Math.sin(1.2 * t + b + k);
        p.rotation.z = 0.25 * Math.cos(1.1 * t + b + 1.7 * k);
      }
      if (squeeze) {
        const q = 1 + squeeze[0] * Math.sin(squeeze[1] * t + b) + squeeze[2] * fl;
        const k = squeeze[3];
        bell.scale.set(2 - k * q, k * q, 2 - k * q);
      }
    };
  }

  private makeCreature(k: number): Creature {
    const g = new THREE.Group();
    let drive: Drive;
    let main: THREE.MeshStandardMaterial | null = null;
    const own = (base: THREE.MeshStandardMaterial, color?: number) => {
      const m = base.clone();
      if (color !== undefined) m.color.setHex(color);
      return m;
    };
    switch (k) {
      case 0:
        drive = this.jellyfish(g, 2.6, 7, 4.4, 0.62, [0.1, 1.1, 0.25, 0.85]);
        break;
      case 1: {
        const body = (main = own(this.flesh, 0x3a3034));
        this.add(g, new THREE.SphereGeometry(1, 12, 8), body).scale.set(1.2, 0.9, 1);
        const rod = new THREE.Group();
        rod.position.set(0.6, 0.7, 0);
        const rodGeo = new THREE.CylinderGeometry(0.03, 0.03, 1.4, 4).translate(0, 0.7, 0);
        rod.add(new THREE.Mesh(rodGeo, body));
        const lure = glowSprite(1.2, 1.2, 0xffffff, 0.08);
        lure.position.y = 1.45;
        rod.add(lure);
        g.add(rod);
        drive = ({ a, fl, c, t }) => {
          body.emissive.copy(c).multiplyScalar(0.25);
          body.emissiveIntensity = 0.15 + 0.6 * fl;
          rod.rotation.z = -0.7 + 0.15 * Math.sin(1.8 * t);
          lightGlow(lure, c, 0.08 + 0.6 * a + 0.7 * fl);
        };
        break;
      }
      case 2: {
        const skin = (main = own(this.flesh, 0x8a4a50));
        this.add(g, new THREE.SphereGeometry(0.9, 12, 10), skin, 0, 0.6).scale.set(1, 1.3, 1);
        const arms = [0, 1, 2, 3, 4, 5].map((i) => {
          const a = (i / 6) * Math.PI * 2;
          const pivot = new THREE.Group();
          pivot.position.set(Math.cos(a) * 0.5, -0.2, Math.sin(a) * 0.5);
          pivot.rotation.y = -a;
          const geo = new THREE.CylinderGeometry(0.14, 0.04, 2, 5).translate(0, -1, 0);
          pivot.add(new THREE.Mesh(geo, skin));
          g.add(pivot);
          return pivot;
        });
        drive = ({ a, fl, c, t }) => {
          lightSurface(skin, c, 0.06 + 1.1 * a + 1.8 * fl);
          for (let i = 0; i < arms.length; i++) {
            const p = arms[i];
            p.rotation.z = 0.6 + Math.sin(1.6 * t + 1.3 * i) * (0.2 + 0.3 * a);
          }
        };
        break;
      }
      case 3: {
        const shell = (main = own(this.flesh, 0xc8b090));
        this.add(g, new THREE.TorusGeometry(0.7, 0.35, 8, 16, Math.PI * 1.6), shell);
        this.add(g, new THREE.SphereGeometry(0.4, 8, 6), own(this.flesh, 0x8a6a5a), 0.7, -0.2);
        for (let i = 0; i < 4; i++) this.add(g, new THREE.CylinderGeometry(0.04, 0.02, 0.8, 4), shell, 1, -0.5, (i - 1.5) * 0.15).rotation.z = 0.8;
        const eye = glowSprite(0.7, 0.7, 0xffffff, 0.05);
        eye.position.set(0.9, 0, 0.35);
        g.add(eye);
        // The roll's phase in an array: a number a closure keeps in a variable is boxed at every store.
        const r = new Float64Array(1);
        drive = ({ a, fl, c, dt }) => {
          r[0] += (0.6 + 2 * a) * dt;
          g.rotation.z = 0.2 * Math.sin(r[0]);
          lightSurface(shell, c, 0.06 + a + 1.6 * fl);
          lightGlow(eye, c, 0.05 + 0.35 * a + 0.45 * fl);
        };
        break;
      }
      case 4:
        drive = this.jellyfish(g, 1.2, 9, 6.5, 0.55);
        break;
      case 5: {
        const skin = (main = own(this.flesh, 0xb07a70));
        this.add(g, new THREE.ConeGeometry(0.45, 2.4, 8), skin).rotation.z = Math.PI / 2;
        for (const s of [-1, 1]) this.add(g, new THREE.BoxGeometry(0.6, 0.05, 0.5), skin, -1, 0, s * 0.35);
        for (let i = 0; i < 4; i++) this.add(g, new THREE.CylinderGeometry(0.05, 0.02, 1, 4), skin, 1.6, 0, (i - 1.5) * 0.15).rotation.z = Math.PI / 2;
        drive = ({ a, fl, c }) => {
          lightSurface(skin, c, 0.06 + 1.2 * a + 2 * fl);
          if (fl > 0.8) this.jet = 1;
        };
        break;
      }
      case 6: {
        const bells = [0, 1, 2].map((i) => {
          const m = this.jelly.clone();
          m.opacity = 0.5;
          this.add(g, new THREE.CylinderGeometry(1, 1.1, 0.25, 16), m, (i - 1) * 2.2, i * 0.6, (i % 2) * 1.2);
          return m;
        });
        main = bells[0];
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < bells.length; i++) {
            const m = bells[i];
            lightSurface(m, c, 0.1 + a * (0.6 + 0.25 * Math.sin(2 * t + 2.1 * i)) + 1.2 * fl);
          }
        };
        break;
      }
      case 7:
        drive = this.jellyfish(g, 1.7, 5, 3.2, 0.62, [0.12, 1.6, 0.3, 0.8]);
        break;
      case 8: {
        const body = (main = this.jelly.clone());
        this.add(g, new THREE.ConeGeometry(0.35, 1.4, 8), body);
        const wings = [-1, 1].map((s) => {
          const pivot = new THREE.Group();
          pivot.position.y = 0.4;
          const w = new THREE.Mesh(new THREE.CircleGeometry(0.5, 12), body);
          w.position.x = s * 0.5;
          pivot.add(w);
          g.add(pivot);
          return { pivot, s };
        });
        drive = ({ a, fl, c, t }) => {
          lightSurface(body, c, 0.12 + 1.4 * a + 2 * fl);
          for (let j = 0; j < wings.length; j++) {
            const w = wings[j];
            w.pivot.rotation.z = w.s * Math.sin(9 * t) * (0.4 + 0.4 * a);
          }
        };
        break;
      }
      case 9: {
        main = own(this.flesh, 0xc8d0d8);
        main.metalness = 0.8;
        this.add(g, new THREE.CylinderGeometry(0.8, 0.8, 0.15, 16), main).rotation.x = Math.PI / 2;
        const lights = [0, 1, 2, 3].map((i) => {
          const s = glowSprite(0.45, 0.45, 0xffffff, 0.03);
          s.position.set((i - 1.5) * 0.35, -0.7, 0.1);
          g.add(s);
          return s;
        });
        drive = ({ a, fl, c }) => {
          for (let i = 0; i < lights.length; i++) {
            const s = lights[i];
            lightGlow(s, c, 0.03 + (4.6 * a > i ? 1 : 0) * (0.3 + 0.4 * a) + 0.3 * fl);
          }
        };
        break;
      }
      case 10: {
        const bead = (main = this.jelly.clone());
        const glows = [0, 1, 2, 3, 4, 5].map((i) => {
          this.add(g, new THREE.SphereGeometry(0.3, 8, 6), bead, 0, -i * 0.8);
          const s = glowSprite(1.4, 1.4, 0xffffff, 0.03);
          s.position.y = -i * 0.8;
          g.add(s);
          return s;
        });
        const runAt = new Float64Array(1);
        drive = ({ a, fl, c, dt }) => {
          lightSurface(bead, c, 0.1 + 0.6 * a);
          const run = (runAt[0] = (runAt[0] + (1.2 + 7 * a) * dt) % 6);
          for (let i = 0; i < glows.length; i++) {
            const s = glows[i];
            const d = i - run;
            const n = Math.exp(-0.8 * d * d);
            lightGlow(s, c, 0.03 + n * (0.3 + 0.45 * a) + 0.35 * fl);
          }
        };
        break;
      }
      case 11: {
        main = own(this.flesh, 0x6a7a88);
        const ring = new THREE.Group();
        const lamps = [0, 1, 2, 3, 4].map((i) => {
          const a = (i / 5) * Math.PI * 2;
          const f = this.add(ring, new THREE.ConeGeometry(0.12, 0.5, 5), main!, Math.cos(a) * 0.9, 0.5 * Math.sin(2 * a), Math.sin(a) * 0.9);
          f.rotation.x = Math.PI / 2;
          const s = glowSprite(0.5, 0.5, 0xffffff, 0.04);
          s.position.copy(f.position);
          ring.add(s);
          return s;
        });
        g.add(ring);
        const turn = new Float64Array(1);
        drive = ({ a, fl, c, t, dt }) => {
          turn[0] += (0.8 + a) * dt;
          ring.rotation.y = turn[0];
          for (let i = 0; i < lamps.length; i++) {
            const s = lamps[i];
            lightGlow(s, c, 0.04 + a * (0.3 + 0.18 * Math.sin(7 * t + 2.2 * i)) + 0.35 * fl);
          }
        };
        break;
      }
      case 12: {
        const skin = (main = own(this.flesh, 0x9a8040));
        this.add(g, new THREE.TorusGeometry(1, 0.15, 6, 14, Math.PI), skin);
        const leaves = [0, 1, 2, 3, 4].map((i) => {
          const a = (i / 4) * Math.PI;
          const l = this.add(g, new THREE.PlaneGeometry(0.5, 0.3), skin, Math.cos(a), Math.sin(a) + 0.2, 0);
          return l;
        });
        drive = ({ a, fl, c, t }) => {
          lightSurface(skin, c, 0.06 + 1.2 * a + 1.8 * fl);
          for (let i = 0; i < leaves.length; i++) {
            const l = leaves[i];
            l.rotation.x = 0.2 * Math.sin(3 * t + i);
          }
          g.rotation.z = 0.15 * Math.sin(0.7 * t);
        };
        break;
      }
      case 13: {
        const body = (main = this.jelly.clone());
        body.opacity = 0.4;
        this.add(g, new THREE.SphereGeometry(0.8, 12, 10), body).scale.set(1, 1.4, 1);
        const rows = [0, 1, 2, 3].map((i) => {
          const m = this.jelly.clone();
          m.opacity = 0.8;
          const r = this.add(g, new THREE.TorusGeometry(0.82, 0.04, 4, 20, Math.PI), m);
          r.rotation.y = (i / 4) * Math.PI;
          r.rotation.z = Math.PI / 2;
          r.scale.set(1.4, 1, 1);
          return m;
        });
        const hsl: SeenHsl = { h: 0, s: 0, l: 0 };
        const row: SeenHsl = { h: 0, s: 0, l: 0.55 };
        drive = ({ a, fl, c, t }) => {
          body.emissive.copy(c).multiplyScalar(0.4);
          body.emissiveIntensity = 0.1 + 0.5 * a;
          // The voice colour is an sRGB HSL colour: the rows' saturation and
          // lightness are read and set in that space, not the linear one (through
          // the seen-HSL helpers, as three's getHSL and setHSL box their numbers).
          getSeenHsl(c, hsl);
          for (let i = 0; i < rows.length; i++) {
            row.h = (((hsl.h + 0.12 * i + 0.12 * t) % 1) + 1) % 1;
            row.s = Math.min(1, 1.2 * hsl.s + 0.2);
            setSeenHsl(rows[i].emissive, row);
            rows[i].emissiveIntensity = 0.15 + 1.4 * a + 1.8 * fl;
          }
        };
        break;
      }
      case 14: {
        main = this.jelly.clone();
        const motes = [0, 1, 2, 3, 4, 5, 6].map((i) => {
          const s = glowSprite(0.6, 0.6, 0xffffff, 0.03);
          s.position.set(Math.cos(i * 2.4) * 1.2, Math.sin(i * 1.7) * 1, Math.sin(i * 2.4) * 1.2);
          g.add(s);
          return s;
        });
        drive = ({ a, fl, c, t }) => {
          for (let i = 0; i < motes.length; i++) {
            const s = motes[i];
            lightGlow(s, c, 0.03 + 0.5 * a * Math.max(0, Math.sin(8 * t + 2.4 * i)) + 0.4 * fl);
          }
        };
        break;
      }
      default: {
        const body = (main = own(this.flesh, 0xc87060));
        this.add(g, new THREE.CapsuleGeometry(0.15, 0.7, 4, 8), body).rotation.z = Math.PI / 2;
        const organs = [0, 1, 2].map((i) => {
          const s = glowSprite(0.35, 0.35, 0xffffff, 0.03);
          s.position.set((i - 1) * 0.3, -0.15, 0.1);
          g.add(s);
          return s;
        });
        drive = ({ a, fl, c, t }) => {
          lightSurface(body, c, 0.1 + 1.4 * a + 2.2 * fl);
          for (let i = 0; i < organs.length; i++) {
            const s = organs[i];
            lightGlow(s, c, 0.03 + 0.55 * a * Math.max(0, Math.sin(13 * t + 2.1 * i)) + 0.5 * fl);
          }
        };
        break;
      }
    }
    if (!main) {
      // A jellyfish: its bell is the first mesh.
      main = (g.children.find((o) => (o as THREE.Mesh).isMesh) as THREE.Mesh).material as THREE.MeshStandardMaterial;
    }
    // The non-jelly creatures are modelled at about a metre; at the depths they
    // drift through they need twice that to read as creatures.
    if (![0, 4, 7].includes(k)) g.scale.setScalar(2);
    const m = main;
    return { group: g, drive, glow: () => m.emissiveIntensity, lastAmp: 0, lastFlash: 0 };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. Glide.
    this.speed = 5 + 14 * intensity;
    const move = this.speed * dt;
    this.dist += move;
    const dist = this.dist;
    const drift = 4 * Math.sin(0.012 * dist);
    const cam = this.camera;
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    cam.position.x = 0.4 * drift;
    cam.position.y = 6 + 1.6 * Math.sin(0.02 * dist);
    cam.position.z = 10;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = drift;
    look.y = 4;
    look.z = -50;
    aimCamera(cam, look);
    this.roll.angle = 0.05 * Math.sin(0.008 * dist);
    rollCamera(cam, this.roll);

    // 2. Source layer: exactly zero without sources.
    updateTide(this, this.reactor, input);
    const tension = buildTension(frame);
    tideBloom(this.bloom, this, 0.25, 0.15, tension);

    // 3. Shockwave envelope and the kick wave.
    this.shock *= Math.exp(-dt / 2.8);
    this.kickWave.step(dt, this.vFlash, this.kickHit);

    // 7–9. Section set pieces and the overdue passes.
    const ev = this.sections.trackFrom(input);
    if (ev.change && ev.kind === "drop") {
      if (this.dropFlip % 2 === 0) this.shock = 1;
      else if (this.mantaDive < 0) this.mantaDive = 0;
      this.dropFlip++;
    }
    this.whaleOverdue += dt;
    if (this.whaleT < 0 && ((ev.change && ev.kind === "breakdown") || this.whaleOverdue > 80)) {
      this.whaleT = 0;
      this.whaleOverdue = 0;
      this.whaleStarts++;
      this.whale.visible = true;
    }
    // A pass resets the submarine's clock and a start during a pass is ignored,
    // as for the whale; otherwise the overdue clock would restart it every frame.
    this.subOverdue += dt;
    if (this.subT < 0 && ((ev.change && ev.kind === "shift") || this.subOverdue > 70)) {
      this.subT = 0;
      this.subOverdue = 0;
      this.subStarts++;
      this.sub.visible = true;
    }
    this.moveWhale(input);
    this.moveSub(input);

    // 4. Creatures.
    const voices = frame.voices;
    this.jet *= Math.exp(-dt / 0.5);
    for (let k = 0; k < VOICES; k++) {
      const c = this.creatures[k];
      const g = c.group;
      g.position.z += 0.8 * move;
      g.position.y += 0.5 * Math.sin(0.5 * t + 1.7 * k) * dt;
      if (g.position.z > 14) {
        g.position.z -= DEPTH;
        g.position.x = spreadPan(voices[k] ? voices[k].pan : 0, k) * 55 + rand(-4, 4);
        g.position.y = rand(-6, 20);
      }
      if (k === 5 && this.jet > 0.001) {
        const toward = -Math.sign(g.position.x) * 6 * this.jet * dt;
        g.position.x = Math.abs(toward) > Math.abs(g.position.x) ? 0 : g.position.x + toward;
      }
      const fl = Math.min(1.2, this.vFlash[k] + 0.4 * this.kickWave.weight(g.position.z) + 0.6 * this.shock + 0.3 * this.tideSurge);
      palColorOf(render, k, 16, this.col);
      const amp = voices[k] ? voices[k].amp : 0;
      const d = this.driveStep;
      d.a = amp;
      d.fl = fl;
      d.t = t;
      d.dt = dt;
      c.drive(d);
      c.lastAmp = amp;
      c.lastFlash = fl;
    }
    this.squidX = this.creatures[5].group.position.x;

    // 5. The school loops ahead on an accumulated phase.
    this.schoolPhase += 0.35 * (1 + 1.6 * intensity) * dt;
    this.writeSchool();

    // 6. Bubbles and plankton.
    this.stepMove = move;
    this.stepTension = tension;
    this.moveParticles(input);

    // 10. Shafts.
    const shaftOpacity = 0.03 + 0.06 * frame.cal.brightness + 0.03 * this.pulse + 0.05 * this.bassSwell + 0.04 * this.airShimmer;
    for (let i = 0; i < this.shafts.length; i++) {
      const s = this.shafts[i];
      s.material.opacity = shaftOpacity;
      s.material.rotation += 0.01 * dt;
    }

    // 11. Divers.
    for (let j = 0; j < this.divers.length; j++) {
      const d = this.divers[j];
      const q = 0.05 * t + d.seed;
      const g = d.group;
      g.position.set(36 * Math.sin(q), 8 + 6 * Math.sin(1.7 * q + d.seed), -65 - 30 * Math.cos(q));
      // Travel direction of the loop: d/dq of (sin q, −cos q) = (cos q, sin q).
      g.rotation.set(0, Math.atan2(-Math.cos(q), -Math.sin(q)), 0.08 * Math.sin(1.4 * t + d.seed));
      d.lamp.material.opacity = 0.25 + 0.2 * intensity + 0.15 * this.pulse;
    }

    // 12. Manta: a dive on a drop, else its cruise; wings on an accumulated phase.
    this.moveManta(input);

    // 13. Water colour.
    this.backdrop.update(render, this.scene.fog as THREE.FogExp2);
  }

  private writeSchool(): void {
    const { m4, q, e, p, s } = this;
    for (let i = 0; i < N_FISH; i++) {
      const sd = this.fishSeed[i];
      const ph = this.schoolPhase + sd;
      p.set(22 * Math.sin(ph) + 8 * Math.sin(0.43 * ph + sd), 7 + 5 * Math.sin(0.8 * ph + 2 * sd), -55 - 35 * Math.sin(0.31 * ph) - (i % 9));
      const dx = 22 * Math.cos(ph) + 8 * 0.43 * Math.cos(0.43 * ph + sd);
      const dy = 5 * 0.8 * Math.cos(0.8 * ph + 2 * sd);
      const dz = -35 * 0.31 * Math.cos(0.31 * ph);
      // Math.hypot is a library call that boxes its result; the square root is inlined.
      e.set(Math.atan2(dy, Math.sqrt(dx * dx + dz * dz)), Math.atan2(-dx, -dz), 0, "YXZ");
      this.fish.setMatrixAt(i, m4.compose(p, q.setFromEuler(e), s));
    }
    this.fish.instanceMatrix.needsUpdate = true;
  }

  private moveParticles(input: ModeInput): void {
    const dt = input.dt;
    const render = input.render;
    const move = this.stepMove;
    const tension = this.stepTension;
    const ba = this.bubbles.geometry.getAttribute("position") as THREE.BufferAttribute;
    const b = ba.array as Float32Array;
    const rise = (1.4 + 2 * this.pulse) * dt;
    for (let i = 0; i < b.length; i += 3) {
      b[i + 1] += rise;
      b[i + 2] += 0.7 * move;
      if (b[i + 1] > 28 || b[i + 2] > 10) {
        const rng = this.bubbleRng;
        b[i] = rng.range(-40, 40);
        b[i + 1] = -14;
        b[i + 2] = rng.range(-292, 8);
      }
    }
    ba.needsUpdate = true;
    const pa = this.plankton.geometry.getAttribute("position") as THREE.BufferAttribute;
    const p = pa.array as Float32Array;
    for (let i = 0; i < p.length; i += 3) {
      p[i + 2] += 0.75 * move;
      if (p[i + 2] > 10) p[i + 2] -= DEPTH;
    }
    pa.needsUpdate = true;
    const pm = this.plankton.material as THREE.PointsMaterial;
    palColor(render, 0.6, pm.color).lerp(PLANKTON_TINT, 0.5);
    pm.opacity =
      0.06 + 0.4 * this.pulse + 0.12 * render.richness + 0.12 * tension + 0.4 * this.shock +
      Math.min(0.5, 0.25 * this.tideSurge + 0.2 * this.bassSwell + 0.15 * this.airShimmer);
  }

  private moveWhale(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    if (this.whaleT < 0) return;
    this.whaleT += dt;
    const k = this.whaleT / WHALE_SEC;
    if (k >= 1) {
      this.whaleT = -1;
      this.whale.visible = false;
      return;
    }
    this.whale.position.set(-100 + 200 * k, 12 + 4 * Math.sin(2 * Math.PI * k), -105);
    this.whale.rotation.set(0.06 * Math.sin(2 * Math.PI * k), 0, 0);
    this.whaleTail.rotation.z = 0.35 * Math.sin(1.1 * t);
  }

  private moveSub(input: ModeInput): void {
    const dt = input.dt;
    if (this.subT < 0) return;
    this.subT += dt;
    const k = this.subT / SUB_SEC;
    if (k >= 1) {
      this.subT = -1;
      this.sub.visible = false;
      return;
    }
    // The bow (−x of the hull) leads: it travels from x 80 to −80.
    this.sub.position.set(80 - 160 * k, 14 + 2 * Math.sin(3 * Math.PI * k), -70);
    this.sub.rotation.set(0.05 * Math.sin(3 * Math.PI * k), 0, 0);
    const o = 0.35 + 0.25 * this.pulse;
    for (let j = 0; j < this.subLights.length; j++) {
      const l = this.subLights[j];
      l.material.opacity = o;
    }
  }

  private moveManta(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const intensity = input.render.intensity;
    const g = this.manta.group;
    let amp: number;
    if (this.mantaDive >= 0) {
      this.mantaDive += dt / DIVE_SEC;
      if (this.mantaDive >= 1) this.mantaDive = -1;
    }
    if (this.mantaDive >= 0) {
      const u = this.mantaDive;
      g.position.set(60 - 120 * u, 18 - 10 * Math.sin(Math.PI * u), -70 + 38 * Math.sin(Math.PI * u));
      g.rotation.set(0, Math.PI / 2, 0);
      this.wingPhase += 3.2 * dt;
      amp = 0.7;
    } else {
      const m = 0.07 * t + 2;
      g.position.set(42 * Math.sin(m), 16 + 5 * Math.sin(0.6 * m), -95 - 40 * Math.cos(m));
      g.rotation.set(0, Math.atan2(-Math.cos(m), -Math.sin(m)), 0);
      this.wingPhase += (0.8 + 0.8 * intensity) * dt;
      amp = 0.5;
    }
    this.wingAngle = amp * Math.sin(this.wingPhase);
    flapWings(this.manta, this.wingAngle);
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const fish0 = new THREE.Matrix4();
    this.fish?.getMatrixAt(0, fish0);
    const fp = new THREE.Vector3().setFromMatrixPosition(fish0);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      shock: this.shock,
      mantaDive: this.mantaDive,
      dropFlip: this.dropFlip,
      kickWaveZ: this.kickWave.z,
      tideSurge: this.tideSurge,
      bassSwell: this.bassSwell,
      kickHit: this.kickHit,
      airShimmer: this.airShimmer,
      whaleT: this.whaleT,
      subT: this.subT,
      whaleOverdue: this.whaleOverdue,
      subOverdue: this.subOverdue,
      whaleStarts: this.whaleStarts,
      subStarts: this.subStarts,
      jet: this.jet,
      squidX: this.squidX,
      schoolPhase: this.schoolPhase,
      wingPhase: this.wingPhase,
      wingAngle: this.wingAngle,
      fish0: [fp.x, fp.y, fp.z],
      manta: this.manta ? [this.manta.group.position.x, this.manta.group.position.y, this.manta.group.position.z] : null,
      creatureGlow: this.creatures.map((c) => c.glow()),
      creatureAmp: this.creatures.map((c) => c.lastAmp),
      creatureFlash: this.creatures.map((c) => c.lastFlash),
      counts: {
        fish: this.fish?.count,
        bubbles: this.bubbles ? drawn(this.bubbles) : 0,
        plankton: this.plankton ? drawn(this.plankton) : 0,
      },
    };
  }
}
