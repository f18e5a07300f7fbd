// Verdant: a slow walk along a corridor through a rain forest. Two walls of
// tall trees sway in the wind; sixteen glowing plants, one per voice, hang or
// stand between the trunks; fireflies by night, butterflies by day, low mist,
// and a waterfall on a cliff to the left as a backdrop. The journey rig turns
// day into night and brings rain and thunder flashes. Plants glow far more at
// night than by day; a kick sends a band of light down the corridor; drops
// bring in turn a surge of the waterfall or a storm of butterflies; each
// section change sends a parrot across the path. Everything is built once and
// recycled.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { palColorOf, spreadPan, VOICES, type ProbeState } from "./base";
import { flapWings, JourneyRig, makeFlapper, type Flapper, type RigReading } from "./rig";
import { glowSprite, KickWave, rand } from "./parts";
import { glowTexture } from "./textures";
import { travel } from "./kits/travel";
import { aimCamera, rollCamera } from "./aim";
import { groveSourceLayer } from "./kits/sourceLayers";
import { GroveWorld, VoiceProps, type PropStep } from "./kits/walkProps";

export const DEPTH = 360;
export const N_TREE = 150;
export const N_FLY = 260;
export const N_MIST = 14;
const N_BUTTERFLY = 40;
const TREE_LIMIT = 14;
const PLANT_LIMIT = 16;
const BUTTERFLY_LIMIT = 14;
const FLY_LIMIT = 12;
const MIST_LIMIT = 16;
const PARROT_SEC = 5;
const PUFF_SEC = 1.25;
const FALLS_Y = 17;
/** Starting heights of the sixteen plants. */
const PLANT_Y = [9, 11, 6, 3, 7, 3, 2, 7, 10, 8, 7, 10, 8, 5, 5, 4];
const WHITE = new THREE.Color(0xffffff);

/** Voice k's plant lands here when it comes round again: by its voice's pan, never in the path. */
export function plantX(pan: number, k: number, jitter: number, push: number): number {
  const x = spreadPan(pan, k) * 34 + jitter;
  if (Math.abs(x) >= 6) return x;
  const side = x !== 0 ? Math.sign(x) : k % 2 === 0 ? -1 : 1;
  return side * push;
}

/** How far apart two positions are on a ring of n. */
export function ringDistance(a: number, b: number, n: number): number {
  const d = Math.abs(a - b) % n;
  return Math.min(d, n - d);
}

interface Plant {
  group: THREE.Group;
  /** Drives the parts from its amp and flash (night-scaled), the step's night factor for base glows, colour, time and step; returns its main glow. */
  drive: (p: Plant, c: THREE.Color, s: PropStep) => number;
  amp: number;
  flash: number;
  glow: number;
  recycles: number;
  /** Plant-specific state for the probe. */
  state: Record<string, number>;
}

export class JungleWorld extends GroveWorld {
  dist = 0;
  speed = 7;
  fallsSurge = 0;
  butterStorm = 0;
  dropFlip = 0;
  nightGlow = 1;
  parrotT = -1;
  parrotDir = 1;
  parrotFlights = 0;
  wavesStarted = 0;
  richness = 0.5;
  intensity = 0;
  readonly kickWave = new KickWave(280, 140);
  rig!: JourneyRig;
  private reading: RigReading | null = null;

  trunks!: THREE.InstancedMesh;
  canopies!: THREE.InstancedMesh;
  fireflies!: THREE.Points;
  butterflies!: THREE.Points;
  private readonly treeX = new Float32Array(N_TREE);
  private readonly treeZ = new Float32Array(N_TREE);
  private readonly treeS = new Float32Array(N_TREE);
  private readonly treeSeed = new Float32Array(N_TREE);
  private readonly flySeed = new Float32Array(N_FLY);
  private readonly butterSeed = new Float32Array(N_BUTTERFLY);
  private plants: Plant[] = [];
  private readonly voiceProps = new VoiceProps(this.plants, {
    limit: PLANT_LIMIT,
    span: DEPTH,
    cap: 1.2,
    wave: this.kickWave,
    waveGain: 0.4,
    place: (p: Plant, pan: number, k: number) => {
      const g = p.group;
      g.position.x = plantX(pan, k, rand(-3, 3), rand(6, 9));
      g.position.y = rand(2, 11);
      g.rotation.y = g.position.x < 0 ? 0.6 : -0.6;
      p.recycles++;
    },
    colour: (render: RenderParams, k: number) => palColorOf(render, k, 16, this.col),
    drive: (p: Plant, c: THREE.Color, s: PropStep) => {
      p.glow = p.drive(p, c, s);
    },
  });
  private mist: THREE.Sprite[] = [];
  private parrot!: Flapper;
  private falls!: THREE.Mesh;
  private fallsMat!: THREE.MeshStandardMaterial;
  private fallsMist!: THREE.Sprite;
  private bark!: THREE.MeshStandardMaterial;
  private readonly col = new THREE.Color();
  /** The camera's aim and roll, set afresh every step (lookAt's and rotateZ's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };

  constructor() {
    super();
    this.bloomThresholdBase = 0.5;
  }


  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x0a1410,
      startPhase: 0.8,
      sunrise: 0xb87a50,
      morning: 0x7ab0c8,
      day: 0x8fc4dc,
      evening: 0x6a90a8,
      sunset: 0xc07048,
      ambientNight: 0x3d5c48,
      ambientNightI: 1.1,
      ambientDay: 0xd8e8d8,
      ambientDayI: 2,
      dirNight: 0x9fd8b0,
      dirNightI: 0.5,
      dirDay: 0xfff0c8,
      dirDayI: 1.5,
      dirPos: [20, 50, -30],
      shadows: false,
      fogNight: 0.016,
      fogDay: 0.011,
      fogRain: 0.006,
      weather: {},
      rain: {},
      lightning: {},
      celestial: {},
    });

    const floor = new THREE.Mesh(new THREE.PlaneGeometry(300, 440), new THREE.MeshStandardMaterial({ color: 0x0d1a12, roughness: 1 }));
    floor.rotation.x = -Math.PI / 2;
    floor.position.z = -180;
    scene.add(floor);

    // Trees: two instanced meshes sharing one layout, so the detail cap keeps trunk and canopy together.
    this.trunks = new THREE.InstancedMesh(new THREE.CylinderGeometry(0.35, 0.7, 16, 8), new THREE.MeshStandardMaterial({ color: 0x2c241c, roughness: 0.9 }), N_TREE);
    this.canopies = new THREE.InstancedMesh(new THREE.ConeGeometry(5.4, 10, 9), new THREE.MeshStandardMaterial({ color: 0x0f2417, roughness: 0.85 }), N_TREE);
    this.trunks.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    this.canopies.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    this.trunks.frustumCulled = false;
    this.canopies.frustumCulled = false;
    for (let i = 0; i < N_TREE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.treeX[i] = side * rand(5, 39);
      this.treeZ[i] = 10 - (i / N_TREE) * DEPTH;
      this.treeS[i] = rand(0.8, 2.1);
      this.treeSeed[i] = rand(0, Math.PI * 2);
    }
    this.writeTrees(0, 0);
    scene.add(this.trunks, this.canopies);

    this.bark = new THREE.MeshStandardMaterial({ color: 0x2c241c, roughness: 0.9, emissive: 0x2c241c, emissiveIntensity: 0.35 });
    for (let k = 0; k < VOICES; k++) {
      const p = this.makePlant(k, glow);
      const side = k % 2 === 0 ? -1 : 1;
      p.group.position.set(side * rand(8, 26), PLANT_Y[k], 10 - (k / VOICES) * DEPTH);
      p.group.rotation.y = -side * 0.6;
      scene.add(p.group);
      this.plants.push(p);
    }

    this.parrot = makeFlapper(scene, { wingW: 1.4, wingH: 0.6, color: 0xf2d020, axis: "x" });
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.45, 12, 8), new THREE.MeshStandardMaterial({ color: 0xd0201a, roughness: 0.6 }));
    body.scale.set(0.7, 0.7, 1.5);
    const tail = new THREE.Mesh(new THREE.ConeGeometry(0.25, 1.4, 6), new THREE.MeshStandardMaterial({ color: 0x2050d0, roughness: 0.6 }));
    tail.rotation.x = Math.PI / 2;
    tail.position.z = 1.2;
    this.parrot.group.add(body, tail);
    this.parrot.group.visible = false;

    this.fireflies = this.cloud(N_FLY, 0xc9f29a, 0.7, true, glow, FLY_LIMIT, 30, 1, 13, this.flySeed);
    this.butterflies = this.cloud(N_BUTTERFLY, 0xffd0e8, 0.5, false, glow, BUTTERFLY_LIMIT, 25, 2, 10, this.butterSeed);

    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(rand(40, 70), 8, 0xbfe8d0, 0.06);
      m.position.set(rand(-30, 30), 1.5, MIST_LIMIT - rand(0, DEPTH));
      this.mist.push(m);
      scene.add(m);
    }

    // The cliff and its waterfall stay put as the backdrop on the left.
    const cliff = new THREE.Mesh(new THREE.BoxGeometry(40, 36, 10), new THREE.MeshStandardMaterial({ color: 0x28302a, roughness: 0.95, fog: false }));
    cliff.position.set(-58, 16, -170);
    this.fallsMat = new THREE.MeshStandardMaterial({ color: 0xcfe8e8, transparent: true, opacity: 0.7, emissive: 0x9fd8d8, emissiveIntensity: 0.2, roughness: 0.3, depthWrite: false, fog: false });
    this.falls = new THREE.Mesh(new THREE.PlaneGeometry(7, 30), this.fallsMat);
    this.falls.position.set(-58, FALLS_Y, -164.8);
    this.fallsMist = glowSprite(18, 8, 0xcfe8e8, 0.1);
    this.fallsMist.position.set(-58, 3, -160);
    this.fallsMist.material.fog = false;
    scene.add(cliff, this.falls, this.fallsMist);
  }

  /** A non-indexed point cloud spread over the corridor, with a seed per point. */
  private cloud(n: number, color: number, opacity: number, additive: boolean, glow: THREE.Texture, limit: number, xr: number, y0: number, y1: number, seeds: Float32Array): THREE.Points {
    const pos = new Float32Array(n * 3);
    for (let i = 0; i < n; i++) {
      pos[i * 3] = rand(-xr, xr);
      pos[i * 3 + 1] = rand(y0, y1);
      pos[i * 3 + 2] = limit - rand(0, DEPTH);
      seeds[i] = rand(0, Math.PI * 2);
    }
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    const pts = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        map: glow, color, size: 0.5, transparent: true, opacity, depthWrite: false,
        blending: additive ? THREE.AdditiveBlending : THREE.NormalBlending,
      }),
    );
    pts.frustumCulled = false;
    this.scene.add(pts);
    return pts;
  }

  /** The double-sided plant surface: white emissive at 0.08 until its voice drives it. */
  private plantMat(color = 0x3a5a40): THREE.MeshStandardMaterial {
    return new THREE.MeshStandardMaterial({ color, roughness: 0.6, side: THREE.DoubleSide, emissive: 0xffffff, emissiveIntensity: 0.08 });
  }

  private mesh(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    parent.add(m);
    return m;
  }

  /** A bark cord from (x, y, z) up by `len`: what a hanging part hangs from. */
  private cord(parent: THREE.Object3D, x: number, y: number, z: number, len: number): void {
    this.mesh(parent, new THREE.CylinderGeometry(0.04, 0.05, len, 4), this.bark, x, y + len / 2, z);
  }

  private halo(parent: THREE.Object3D, size: number, y = 0, z = 0): THREE.Sprite {
    const s = glowSprite(size, size, 0xffffff, 0);
    s.position.set(0, y, z);
    parent.add(s);
    return s;
  }

  /** A flower facing the path that turns about its axis: petals on one material and a heart glow. */
  private flower(g: THREE.Group, petalsN: number, len: number, heartSize: number): { head: THREE.Group; petals: THREE.MeshStandardMaterial; heart: THREE.Sprite } {
    const head = new THREE.Group();
    const petals = this.plantMat(0x5a3a50);
    const geo = new THREE.CircleGeometry(0.5, 12);
    geo.scale(len * 0.28, len, 1);
    geo.translate(0, len / 2, 0);
    for (let p = 0; p < petalsN; p++) {
      const m = this.mesh(head, geo, petals);
      m.rotation.z = (p / petalsN) * Math.PI * 2;
    }
    g.add(head);
    const heart = this.halo(head, heartSize, 0, 0.3);
    return { head, petals, heart };
  }

  private makePlant(k: number, glow: THREE.Texture): Plant {
    const g = new THREE.Group();
    const state: Record<string, number> = {};
    let drive: Plant["drive"];
    const colour = (m: THREE.MeshStandardMaterial, c: THREE.Color, v: number) => {
      m.emissive.copy(c);
      m.emissiveIntensity = v;
      return v;
    };
    const shine = (s: THREE.Sprite, c: THREE.Color, v: number) => {
      s.material.color.copy(c);
      s.material.opacity = v;
      return v;
    };
    switch (k) {
      case 0:
      case 7: {
        const giant = k === 0;
        this.cord(g, 0, 0.5, -0.4, 14);
        const f = this.flower(g, giant ? 8 : 6, giant ? 4.6 : 3.2, giant ? 6.5 : 4);
        let spin = 0;
        drive = ({ amp: a, flash: fl }, c, { glow: ng, dt }) => {
          spin += (giant ? 0.15 + 0.5 * a : 0.3) * dt;
          f.head.rotation.z = spin;
          f.head.scale.setScalar(giant ? 0.85 + 0.5 * a + 0.3 * fl : 0.8 + 0.5 * a + 0.35 * fl);
          shine(f.heart, c, Math.min(0.85, (giant ? 0.1 : 0.12) * ng + 0.4 * a + 0.6 * fl));
          return colour(f.petals, c, 0.08 * ng + 0.5 * a + 1.1 * fl);
        };
        break;
      }
      case 1: {
        const beads: THREE.MeshStandardMaterial[] = [];
        const bead = new THREE.SphereGeometry(0.18, 8, 6);
        for (let v = 0; v < 5; v++) {
          const x = (v - 2) * 0.9;
          const z = Math.sin(v * 2.3) * 0.5;
          const len = 4.5 + 1.2 * Math.sin(v * 1.7);
          this.cord(g, x, -len, z, len + 4);
          for (let b = 0; b < 3; b++) {
            const m = this.plantMat();
            beads.push(m);
            this.mesh(g, bead, m, x, -len * (0.25 + 0.35 * b), z);
          }
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          let first = 0;
          for (let i = 0; i < beads.length; i++) {
            const m = beads[i];
            const v = colour(m, c, 0.04 * ng + a * (0.3 + 0.18 * Math.sin(4 * t + 1.7 * i)) + 0.4 * fl);
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 2: {
        const curve = new THREE.QuadraticBezierCurve3(new THREE.Vector3(0, -6, 0), new THREE.Vector3(0.5, 1.5, 0), new THREE.Vector3(3.5, -0.5, 0));
        this.mesh(g, new THREE.TubeGeometry(curve, 16, 0.12, 5), this.bark);
        const flowers: THREE.MeshStandardMaterial[] = [];
        const bloom = new THREE.SphereGeometry(0.32, 8, 6);
        for (let p = 0; p < 5; p++) {
          const m = this.plantMat(0x6a4a5a);
          flowers.push(m);
          const at = curve.getPoint(0.45 + 0.13 * p);
          this.mesh(g, bloom, m, at.x, at.y + 0.3, at.z).scale.set(1, 0.6, 1);
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          let first = 0;
          for (let i = 0; i < flowers.length; i++) {
            const m = flowers[i];
            const v = colour(m, c, 0.08 * ng + a * (0.6 + 0.3 * Math.sin(5 * t + 1.9 * i)) + 1.3 * fl);
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 3: {
        const body = this.plantMat(0x4a6a2a);
        const mouths: THREE.MeshStandardMaterial[] = [];
        for (let p = 0; p < 3; p++) {
          const x = (p - 1) * 1.3;
          const h = 2 + 0.5 * p;
          this.mesh(g, new THREE.CylinderGeometry(0.45, 0.25, h, 10, 1, true), body, x, h / 2 - 3);
          const m = this.plantMat(0x6a2a3a);
          mouths.push(m);
          this.mesh(g, new THREE.TorusGeometry(0.45, 0.1, 6, 14), m, x, h - 3).rotation.x = Math.PI / 2;
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng }) => {
          let first = 0;
          for (let i = 0; i < mouths.length; i++) {
            const m = mouths[i];
            const lit = 3.4 * a > i ? 1 : 0;
            const v = colour(m, c, 0.05 * ng + lit * (0.6 + 1.6 * a) + 1.2 * fl);
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 4: {
        const spikes = this.plantMat(0x3a5a30);
        const spike = new THREE.ConeGeometry(0.22, 2.6, 5);
        spike.translate(0, 1.3, 0);
        for (let p = 0; p < 9; p++) {
          const m = this.mesh(g, spike, spikes);
          m.rotation.set(0.7 * Math.cos((p / 9) * Math.PI * 2), 0, 0.7 * Math.sin((p / 9) * Math.PI * 2));
        }
        const heart = this.halo(g, 1.8, 0.4);
        drive = ({ amp: a, flash: fl }, c, { glow: ng }) => {
          shine(heart, c, 0.05 * ng + 0.4 * a + 0.5 * fl);
          return colour(spikes, c, 0.06 * ng + 0.8 * a + 1.3 * fl);
        };
        break;
      }
      case 5: {
        this.mesh(g, new THREE.CylinderGeometry(1.1, 1.4, 3, 12, 1, true), this.bark, 0, -1.5);
        const hollow = this.plantMat(0x2a2018);
        const disc = this.mesh(g, new THREE.CircleGeometry(1.05, 14), hollow, 0, -0.2);
        disc.rotation.x = -Math.PI / 2;
        drive = ({ amp: a, flash: fl }, c, { glow: ng }) => {
          return colour(hollow, c, 0.05 * ng + 2.2 * a + 2.8 * fl);
        };
        break;
      }
      case 6: {
        const fronds = this.plantMat(0x2a6a34);
        const tips: THREE.Sprite[] = [];
        for (let p = 0; p < 6; p++) {
          const a = (p / 6) * Math.PI * 2;
          const curve = new THREE.QuadraticBezierCurve3(
            new THREE.Vector3(0, -2, 0),
            new THREE.Vector3(1.6 * Math.cos(a), 1.2, 1.6 * Math.sin(a)),
            new THREE.Vector3(3 * Math.cos(a), -0.6, 3 * Math.sin(a)),
          );
          this.mesh(g, new THREE.TubeGeometry(curve, 10, 0.14, 4), fronds);
          const tip = this.halo(g, 0.9);
          tip.position.set(3 * Math.cos(a), -0.6, 3 * Math.sin(a));
          tips.push(tip);
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          fronds.emissive.copy(c).multiplyScalar(0.4);
          fronds.emissiveIntensity = 0.3 * ng + a + fl;
          for (let i = 0; i < tips.length; i++) {
            const s = tips[i];
            shine(s, c, 0.03 * ng + a * (0.3 + 0.18 * Math.sin(6 * t + 2.1 * i)) + 0.4 * fl);
          }
          return fronds.emissiveIntensity;
        };
        break;
      }
      case 8: {
        const pods = this.plantMat(0x5a4a2a);
        const pivots: THREE.Group[] = [];
        for (let p = 0; p < 3; p++) {
          const pivot = new THREE.Group();
          pivot.position.set((p - 1) * 1.2, 0, 0);
          this.cord(pivot, 0, -1.6, 0, 6);
          this.mesh(pivot, new THREE.SphereGeometry(0.5, 10, 8), pods, 0, -2).scale.set(0.8, 1.4, 0.8);
          g.add(pivot);
          pivots.push(pivot);
        }
        const spore = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }));
        spore.position.y = -3;
        g.add(spore);
        state.puffT = -1;
        state.puffs = 0;
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t, dt }) => {
          for (let i = 0; i < pivots.length; i++) {
            const pv = pivots[i];
            pv.rotation.z = Math.sin(2 * t + 2.1 * i) * (0.1 + 0.3 * a);
          }
          if (fl > 0.8 && state.puffT < 0) {
            state.puffT = 0;
            state.puffs++;
          }
          if (state.puffT >= 0) {
            state.puffT += dt;
            const u = state.puffT / PUFF_SEC;
            if (u >= 1) {
              state.puffT = -1;
              spore.material.opacity = 0;
            } else {
              spore.position.y = -3 - 1.6 * u;
              spore.scale.setScalar(0.8 + 2.2 * u);
              spore.material.color.copy(c);
              spore.material.opacity = 0.3 * (1 - u);
            }
          }
          return colour(pods, c, 0.08 * ng + a + 1.5 * fl);
        };
        break;
      }
      case 9: {
        const branch = this.mesh(g, new THREE.CylinderGeometry(0.12, 0.2, 6, 6), this.bark);
        branch.rotation.z = Math.PI / 2;
        const wings = this.plantMat(0x7a5a7a);
        const pivots: { p: THREE.Group; s: number }[] = [];
        const wing = new THREE.CircleGeometry(0.45, 10);
        wing.translate(0.4, 0.2, 0);
        for (let b = 0; b < 4; b++) {
          const bx = -2.1 + 1.4 * b;
          for (const s of [-1, 1]) {
            const p = new THREE.Group();
            p.position.set(bx, 0.25, 0);
            const m = this.mesh(p, wing, wings);
            m.scale.x = s;
            g.add(p);
            pivots.push({ p, s });
          }
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          const flap = (0.15 + 0.6 * a + 0.8 * fl) * Math.sin(12 * t);
          for (const w of pivots) w.p.rotation.y = w.s * flap;
          return colour(wings, c, 0.1 * ng + 1.2 * a + 1.8 * fl);
        };
        break;
      }
      case 10: {
        const pts: THREE.Vector3[] = [];
        for (let i = 0; i <= 40; i++) {
          const u = i / 40;
          pts.push(new THREE.Vector3(0.8 * Math.cos(u * 5 * Math.PI), -7 + 8 * u, 0.8 * Math.sin(u * 5 * Math.PI)));
        }
        const curve = new THREE.CatmullRomCurve3(pts);
        this.mesh(g, new THREE.TubeGeometry(curve, 60, 0.1, 5), this.bark);
        const lights: THREE.MeshStandardMaterial[] = [];
        for (let p = 0; p < 5; p++) {
          const m = this.plantMat();
          lights.push(m);
          const at = curve.getPoint(0.1 + 0.2 * p);
          this.mesh(g, new THREE.SphereGeometry(0.22, 8, 6), m, at.x, at.y, at.z);
        }
        state.climb = 0;
        drive = ({ amp: a, flash: fl }, c, { glow: ng, dt }) => {
          state.climb = (state.climb + (1 + 7 * a) * dt) % 5;
          let first = 0;
          for (let i = 0; i < lights.length; i++) {
            const m = lights[i];
            const d = ringDistance(i, state.climb, 5);
            const n = Math.exp(-0.8 * d * d);
            const v = colour(m, c, 0.03 * ng + n * (0.3 * ng + 0.45 * a) + 0.3 * fl);
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 11: {
        const moss = this.plantMat(0x3a5a2a);
        for (let p = 0; p < 3; p++) {
          const x = (p - 1) * 1.4;
          const y = -1 - 1.2 * (p % 2);
          this.cord(g, x, y, 0, 6);
          this.mesh(g, new THREE.IcosahedronGeometry(0.7, 1), moss, x, y);
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng }) => {
          return colour(moss, c, 0.08 * ng + 1.1 * a + 1.6 * fl);
        };
        break;
      }
      case 12: {
        const trumpets = this.plantMat(0x7a5a3a);
        const pivots: THREE.Group[] = [];
        for (let p = 0; p < 3; p++) {
          const pivot = new THREE.Group();
          pivot.position.x = (p - 1) * 1.3;
          this.cord(pivot, 0, -0.2, 0, 6);
          this.mesh(pivot, new THREE.ConeGeometry(0.5, 1.8, 10, 1, true), trumpets, 0, -1.1);
          g.add(pivot);
          pivots.push(pivot);
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          for (let i = 0; i < pivots.length; i++) {
            const pv = pivots[i];
            pv.rotation.z = Math.sin(3 * t + 2.1 * i) * (0.12 + 0.3 * a);
          }
          return colour(trumpets, c, 0.08 * ng + 1.2 * a + 1.8 * fl);
        };
        break;
      }
      case 13: {
        const bough = this.mesh(g, new THREE.CylinderGeometry(0.35, 0.45, 6, 8), this.bark);
        bough.rotation.z = Math.PI / 2 - 0.15;
        const fungi: THREE.MeshStandardMaterial[] = [];
        for (let p = 0; p < 4; p++) {
          const m = this.plantMat(0x8a7a5a);
          fungi.push(m);
          const shelf = this.mesh(g, new THREE.CylinderGeometry(0.7 - 0.08 * p, 0.7 - 0.08 * p, 0.12, 12, 1, false, 0, Math.PI), m, -1.8 + 1.2 * p, 0.3 - 0.1 * p, 0.35);
          shelf.rotation.y = -Math.PI / 2;
        }
        drive = ({ amp: a, flash: fl }, c, { glow: ng }) => {
          let first = 0;
          for (let i = 0; i < fungi.length; i++) {
            const m = fungi[i];
            const lit = 4.6 * a > i ? 1 : 0;
            const v = colour(m, c, 0.06 * ng + lit * (0.5 + 1.4 * a) + 0.9 * fl);
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 14: {
        this.mesh(g, new THREE.CylinderGeometry(0.05, 0.07, 5, 5), this.bark, 0, -2.5);
        const f = this.flower(g, 5, 1.2, 0.01);
        f.heart.visible = false;
        const drops: THREE.MeshStandardMaterial[] = [];
        for (let p = 0; p < 5; p++) {
          const m = this.plantMat(0xc8d8e0);
          drops.push(m);
          const a = (p / 5) * Math.PI * 2;
          this.mesh(f.head, new THREE.SphereGeometry(0.08, 6, 4), m, 0.8 * Math.sin(a), 0.8 * Math.cos(a), 0.15);
        }
        const dew = new THREE.Color();
        drive = ({ amp: a, flash: fl }, c, { glow: ng, t }) => {
          dew.copy(c).lerp(WHITE, 0.5);
          for (let i = 0; i < drops.length; i++) {
            const m = drops[i];
            colour(m, dew, 0.03 * ng + 0.5 * a * Math.max(0, Math.sin(11 * t + 2.4 * i)) + 0.4 * fl);
          }
          return colour(f.petals, c, 0.1 * ng + 1.1 * a + 1.7 * fl);
        };
        break;
      }
      default: {
        const husk = this.mesh(g, new THREE.SphereGeometry(0.7, 10, 8, 0, Math.PI * 2, 0, Math.PI * 0.6), this.bark);
        husk.rotation.x = Math.PI;
        this.mesh(g, new THREE.CylinderGeometry(0.06, 0.08, 4, 5), this.bark, 0, -2.4);
        const motes: THREE.Sprite[] = [];
        const rise = [0, 0.7, 1.4, 2.1];
        for (let p = 0; p < 4; p++) motes.push(this.halo(g, 0.5));
        drive = ({ amp: a, flash: fl }, c, { glow: ng, dt }) => {
          const climb = (1.2 + 5 * a + 3 * fl) * dt;
          let first = 0;
          for (let i = 0; i < motes.length; i++) {
            const s = motes[i];
            rise[i] = (rise[i] + climb) % 2.8;
            const y = rise[i];
            const ang = 3 * y + (i * Math.PI) / 2;
            s.position.set(0.3 * Math.cos(ang), y, 0.3 * Math.sin(ang));
            const v = shine(s, c, Math.max(0, 0.4 - 0.13 * y) * (0.2 * ng + 1.6 * a + 1.4 * fl));
            if (i === 0) first = v;
          }
          return first;
        };
        break;
      }
    }
    return { group: g, drive, amp: 0, flash: 0, glow: 0, recycles: 0, state };
  }

  /**
   * Trunks stand 8·scale high; canopies sit at 20·scale, shifted by 4·lean and
   * rolled by lean. Matrices are written straight into the instance buffers.
   */
  private writeTrees(t: number, sway: number): void {
    const ta = this.trunks.instanceMatrix.array as Float32Array;
    const ca = this.canopies.instanceMatrix.array as Float32Array;
    for (let i = 0; i < N_TREE; i++) {
      const s = this.treeS[i];
      const x = this.treeX[i];
      const z = this.treeZ[i];
      const seed = this.treeSeed[i];
      const o = i * 16;
      ta[o] = s; ta[o + 1] = 0; ta[o + 2] = 0; ta[o + 3] = 0;
      ta[o + 4] = 0; ta[o + 5] = s; ta[o + 6] = 0; ta[o + 7] = 0;
      ta[o + 8] = 0; ta[o + 9] = 0; ta[o + 10] = s; ta[o + 11] = 0;
      ta[o + 12] = x; ta[o + 13] = 8 * s; ta[o + 14] = z; ta[o + 15] = 1;
      const lean = Math.sin(t * (0.8 + 0.1 * seed) + seed) * sway * 0.04;
      const cs = Math.cos(lean) * s;
      const sn = Math.sin(lean) * s;
      ca[o] = cs; ca[o + 1] = sn; ca[o + 2] = 0; ca[o + 3] = 0;
      ca[o + 4] = -sn; ca[o + 5] = cs; ca[o + 6] = 0; ca[o + 7] = 0;
      ca[o + 8] = 0; ca[o + 9] = 0; ca[o + 10] = s; ca[o + 11] = 0;
      ca[o + 12] = x + 4 * lean; ca[o + 13] = 20 * s; ca[o + 14] = z; ca[o + 15] = 1;
    }
    this.trunks.instanceMatrix.needsUpdate = true;
    this.canopies.instanceMatrix.needsUpdate = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.richness = render.richness;
    this.intensity = intensity;

    // 1. Walk.
    const move = travel(this, 7, 20, intensity, dt);
    const path = 5 * Math.sin(0.014 * this.dist);
    const cam = this.camera;
    cam.position.set(0.4 * path, 4.6 + 0.7 * Math.sin(0.03 * this.dist), 12);
    cam.up.set(0, 1, 0);
    aimCamera(cam, this.look.set(path, 3.6, -50));
    this.roll.angle = -0.04 * Math.sin(0.014 * this.dist);
    rollCamera(cam, this.roll);

    // 2. Atmosphere.
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    const darkness = rd.darkness;
    const daylight = rd.daylight;

    // 3. Source layer: exactly zero without sources.
    groveSourceLayer(this, this.reactor, input);

    // 4. Trees.
    for (let i = 0; i < N_TREE; i++) {
      this.treeZ[i] += move;
      if (this.treeZ[i] > TREE_LIMIT) {
        this.treeZ[i] -= DEPTH;
        this.treeX[i] = (i % 2 === 0 ? -1 : 1) * rand(5, 39);
      }
    }
    this.writeTrees(t, rd.wind * (1 + 0.8 * rd.storm) + 0.6 * this.bassGlow);

    // 5. Tension, drops and the parrot.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.35 * this.groveFlash + 0.15 * tension;
    this.fallsSurge *= Math.exp(-dt / 3);
    this.butterStorm *= Math.exp(-dt / 4);
    const ev = rd.section;
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropFlip % 2 === 0) this.fallsSurge = 1;
        else this.butterStorm = 1;
        this.dropFlip++;
      }
      if (this.parrotT < 0) {
        this.parrotT = 0;
        this.parrotDir = Math.random() < 0.5 ? 1 : -1;
        this.parrotFlights++;
        this.parrot.group.visible = true;
      }
    }

    // 6. Kick wave.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    const before = this.kickWave.z;
    this.kickWave.update(dt, low > 0.85 || this.kickHit > 0.5);
    if (this.kickWave.z < before) this.wavesStarted++;

    // 7. Plants: night drives them hardest.
    const ng = 0.35 + 0.65 * darkness;
    this.nightGlow = ng;
    const vp = this.voiceProps;
    vp.move = move;
    vp.surge = 0;
    vp.grove = this.groveFlash;
    vp.bassGlow = this.bassGlow;
    vp.glow = ng;
    vp.update(input, this.vFlash);

    // 8. Parrot.
    this.moveParrot(dt, t);

    // 9. Waterfall.
    const rain = rd.rain;
    this.fallsMat.opacity = 0.5 + 0.3 * intensity + 0.15 * rain + 0.25 * this.fallsSurge;
    this.fallsMat.emissiveIntensity = 0.2 + 0.4 * intensity + 0.3 * this.pulse + 1.4 * this.fallsSurge + 0.3 * this.bassGlow + 0.4 * this.groveFlash;
    this.fallsMist.material.opacity = 0.1 + 0.12 * intensity + 0.08 * rain + 0.2 * this.fallsSurge + 0.1 * this.bassGlow;
    this.falls.position.y = FALLS_Y + 0.15 * Math.sin(8 * t);

    // 10. Butterflies.
    const bs = 1 + 3 * this.butterStorm + 1.2 * this.kickHit;
    this.drift(this.butterflies, this.butterSeed, dt, 0.9 * move, BUTTERFLY_LIMIT, 3.1 * t, 1.4 * bs, 4.3 * t, 1.1 * bs);
    (this.butterflies.material as THREE.PointsMaterial).opacity =
      (0.2 + 0.5 * render.richness) * (0.25 + 0.75 * daylight) + 0.5 * this.butterStorm + Math.min(0.35, 0.25 * this.midAccent + 0.2 * this.airShimmer);

    // 11. Fireflies.
    this.drift(this.fireflies, this.flySeed, dt, 0.85 * move, FLY_LIMIT, 0.9 * t, 0.6, 1.3 * t, 0.5);
    (this.fireflies.material as THREE.PointsMaterial).opacity =
      (0.25 + 0.55 * render.richness + 0.2 * tension) * darkness + Math.min(0.4, 0.25 * this.kickHit + 0.25 * this.airShimmer + 0.12 * this.bassGlow);

    // 12. Mist banks.
    const mistOpacity = 0.06 + 0.05 * rain + 0.04 * this.bassGlow;
    for (const m of this.mist) {
      m.position.z += 0.6 * move;
      if (m.position.z > MIST_LIMIT) m.position.z -= DEPTH;
      m.material.opacity = mistOpacity;
    }
  }

  /**
   * Every point of a cloud drifts sideways by sin(px + seed)·ax and up by
   * cos(py + 2·seed)·ay per second, comes toward the viewer by dz and wraps
   * round the corridor past `limit`.
   */
  private drift(p: THREE.Points, seeds: Float32Array, dt: number, dz: number, limit: number, px: number, ax: number, py: number, ay: number): void {
    const attr = p.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = attr.array as Float32Array;
    for (let i = 0; i < seeds.length; i++) {
      const o = i * 3;
      const seed = seeds[i];
      a[o] += Math.sin(px + seed) * ax * dt;
      a[o + 1] += Math.cos(py + 2 * seed) * ay * dt;
      a[o + 2] += dz;
      if (a[o + 2] > limit) a[o + 2] -= DEPTH;
    }
    attr.needsUpdate = true;
  }

  private moveParrot(dt: number, t: number): void {
    if (this.parrotT < 0) return;
    this.parrotT += dt;
    const u = this.parrotT / PARROT_SEC;
    if (u >= 1) {
      this.parrotT = -1;
      this.parrot.group.visible = false;
      return;
    }
    const g = this.parrot.group;
    g.position.set(this.parrotDir * (-30 + 60 * u), 7 + 2.4 * Math.sin(2.4 * Math.PI * u), -34);
    g.rotation.y = this.parrotDir > 0 ? -Math.PI / 2 : Math.PI / 2;
    flapWings(this.parrot, 0.6 * Math.sin(9 * t));
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (p: THREE.Points | undefined) => (p ? Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count) : 0);
    const pg = this.parrot?.group;
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      dayPhase: rd?.dayPhase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      rain: rd?.rain ?? null,
      wind: rd?.wind ?? null,
      richness: this.richness,
      nightGlow: this.nightGlow,
      ...this.sourceProbe(),
      fallsSurge: this.fallsSurge,
      butterStorm: this.butterStorm,
      dropFlip: this.dropFlip,
      wavesStarted: this.wavesStarted,
      parrotT: this.parrotT,
      parrotDir: this.parrotDir,
      parrotFlights: this.parrotFlights,
      parrot: pg ? { x: pg.position.x, y: pg.position.y, z: pg.position.z, visible: pg.visible } : null,
      fireflyOpacity: this.fireflies ? (this.fireflies.material as THREE.PointsMaterial).opacity : null,
      butterflyOpacity: this.butterflies ? (this.butterflies.material as THREE.PointsMaterial).opacity : null,
      fallsOpacity: this.fallsMat?.opacity ?? null,
      fallsEmissive: this.fallsMat?.emissiveIntensity ?? null,
      fallsMistOpacity: this.fallsMist?.material.opacity ?? null,
      mistOpacity: this.mist[0]?.material.opacity ?? null,
      plants: this.plants.map((p) => ({
        x: p.group.position.x,
        y: p.group.position.y,
        z: p.group.position.z,
        amp: p.amp,
        flash: p.flash,
        glow: p.glow,
        recycles: p.recycles,
        ...p.state,
      })),
      counts: {
        trunks: this.trunks?.count,
        canopies: this.canopies?.count,
        fireflies: drawn(this.fireflies),
        butterflies: drawn(this.butterflies),
        plants: this.plants.length,
        mist: this.mist.length,
      },
    };
  }
}
