// Lost Valley: a slow walk through a prehistoric valley toward a smoking
// volcano. Four long-necked giants plod beside the path, a predator stalks, a
// horned plant-eater grazes, a marsh with reeds passes by, pterosaurs circle
// overhead, fireflies and mist drift. Sixteen props, one per voice, line the
// path and glow in their voice's colour, stronger at night. The ground thumps
// on the low end: the camera and the giants bounce. Drops bring in turn the
// predator's roar (a shockwave ring and a flash over every prop) or a swoop of
// the pterosaurs; each section change sends a meteor across the sky. The
// journey rig turns dusk into night and day, with rain and lightning. Every
// object is built once and recycled.

import * as THREE from "three";
import { mergeGeometries } from "three/examples/jsm/utils/BufferGeometryUtils.js";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { palColorOf, spreadPan, VOICES, type ProbeState } from "./base";
import { flapWings, JourneyRig, makeFlapper, type Flapper, type RigReading } from "./rig";
import { glowMaterial, glowSprite, KickWave, rand } from "./parts";
import { glowTexture } from "./textures";
import { groveSourceLayer } from "./kits/sourceLayers";
import { travel } from "./kits/travel";
import { aimCamera } from "./aim";
import { GroveWorld, VoiceProps, type PropStep } from "./kits/walkProps";

export const DEPTH = 380;
export const N_DINO = 4;
export const N_FLY = 200;
const N_PTERO = 5;
const N_SMOKE = 4;
const N_MIST = 12;
const N_REEDS = 40;
const SWOOP_SEC = 6;
const METEOR_SEC = 3;
/** Each pterosaur's share of the swoop; the last one starts 4 × 0.07 later and ends with it. */
const SWOOP_STAGGER = 0.07;
const SWOOP_WINDOW = 1 - SWOOP_STAGGER * (N_PTERO - 1);

const EGG = new THREE.Color(0xffc878);
const SPRING = new THREE.Color(0x6ad8d0);
const AMBER = new THREE.Color(0xffa030);

/**
 * How far pterosaur i has dived at swoop progress u (0..1): each one rises from
 * 0 and returns to 0 within its own window, the higher indices leading by 0.07
 * of the swoop each, so no flier starts or ends its dive mid-way.
 */
export function swoopWeight(u: number, i: number): number {
  const start = SWOOP_STAGGER * (N_PTERO - 1 - i);
  const k = (u - start) / SWOOP_WINDOW;
  if (k <= 0 || k >= 1) return 0;
  return Math.sin(Math.PI * k);
}

interface Prop {
  group: THREE.Group;
  /** Drives the prop's parts from its amp and flash, in the colour, at the step's time. */
  drive: (p: Prop, c: THREE.Color, s: PropStep) => void;
  amp: number;
  flash: number;
}

interface Giant {
  group: THREE.Group;
  body: THREE.Group;
  neck: THREE.Group;
  tail: THREE.Group;
  scale: number;
  phase: number;
  stride: number;
}

interface Ptero {
  f: Flapper;
  seed: number;
}

/** A mesh of `geo` in `mat` at (x, y, z) under `parent`. */
function part(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
  const m = new THREE.Mesh(geo, mat);
  m.position.set(x, y, z);
  parent.add(m);
  return m;
}

/** A chain of `n` spheres from `from` along `step`, shrinking from r0 to r1. */
function chain(parent: THREE.Object3D, mat: THREE.Material, n: number, from: THREE.Vector3, step: THREE.Vector3, r0: number, r1: number): THREE.Vector3 {
  const p = from.clone();
  for (let i = 0; i < n; i++) {
    const r = r0 + ((r1 - r0) * i) / Math.max(1, n - 1);
    part(parent, new THREE.SphereGeometry(r, 8, 6), mat, p.x, p.y, p.z);
    p.add(step);
  }
  return p;
}

function leg(parent: THREE.Object3D, mat: THREE.Material, x: number, z: number, top: number, r: number): void {
  part(parent, new THREE.CylinderGeometry(r, r * 0.8, top, 7), mat, x, top / 2, z);
}

export class DinosWorld extends GroveWorld {
  dist = 0;
  speed = 5;
  thump = 0;
  roar = 0;
  dropFlip = 0;
  /** Seconds into the pterosaur swoop; −1 idle. */
  diveT = -1;
  /** Seconds into the meteor's streak; −1 idle. */
  meteorT = -1;
  lowHit = 0;
  amberGlow = 0.78;
  /** The predator's stalk phase and the pterosaurs' wing-beat phase, accumulated. */
  stalk = 0;
  wingPhase = 0;
  readonly flierW = new Float32Array(N_PTERO);
  roars = 0;
  swoops = 0;
  meteors = 0;
  readonly kickWave = new KickWave(300, 150, 15);
  rig!: JourneyRig;
  fireflies!: THREE.Points;
  private reading: RigReading | null = null;
  private giants: Giant[] = [];
  private thero!: THREE.Group;
  private theroHead!: THREE.Group;
  private trike!: THREE.Group;
  private trikeHead!: THREE.Group;
  private marsh!: THREE.Group;
  private water!: THREE.MeshStandardMaterial;
  private props: Prop[] = [];
  private readonly voiceProps = new VoiceProps(this.props, {
    limit: 16,
    span: DEPTH,
    cap: 1.3,
    wave: this.kickWave,
    waveGain: 0.4,
    place: (p: Prop, pan: number, k: number) => {
      const g = p.group;
      let x = spreadPan(pan, k) * 50;
      if (Math.abs(x) < 9) x = (x < 0 || (x === 0 && k % 2 === 0) ? -1 : 1) * rand(9, 14);
      g.position.x = x;
      g.rotation.y = x < 0 ? 0.4 : -0.4;
    },
    colour: (render: RenderParams, k: number) => palColorOf(render, k, 16, this.col),
    drive: (p: Prop, c: THREE.Color, s: PropStep) => p.drive(p, c, s),
  });
  private pteros: Ptero[] = [];
  private smoke: THREE.Sprite[] = [];
  private mist: THREE.Sprite[] = [];
  private ring!: THREE.Mesh;
  private ringMat!: THREE.MeshBasicMaterial;
  private meteor!: THREE.Sprite;
  private hide!: THREE.MeshStandardMaterial;
  private readonly col = new THREE.Color();
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  /** This step's walk, read by the step's parts (an argument would be boxed). */
  private stepMove = 0.5;

  constructor() {
    super();
    this.bloomThresholdBase = 0.6;
    this.bloomStrengthBase = 0.55;
  }

  override build(): void {
    const scene = this.scene;
    this.rig = new JourneyRig(scene, {
      night: 0x160e1e,
      startPhase: 0.72,
      dayLengthSec: 240,
      sunrise: 0xc86a4c,
      morning: 0xb09a78,
      day: 0xb0a07a,
      evening: 0x3a2030,
      sunset: 0xc05c38,
      ambientNight: 0x5a4458,
      ambientNightI: 0.7,
      ambientDay: 0xffd0a0,
      ambientDayI: 1.3,
      dirNight: 0x8a6a88,
      dirNightI: 0.5,
      dirDay: 0xff8a50,
      dirDayI: 1.2,
      dirPos: [-40, 18, -120],
      shadows: false,
      fogNight: 0.011,
      fogDay: 0.0085,
      fogRain: 0.005,
      weather: {},
      rain: {},
      lightning: { bolts: { cloudY: 65 } },
      celestial: { sunX: -50, z: -260, sunScale: 2.4 },
    });

    const ground = new THREE.Mesh(new THREE.PlaneGeometry(420, 500), new THREE.MeshStandardMaterial({ color: 0x1d1620, roughness: 1 }));
    ground.rotation.x = -Math.PI / 2;
    ground.position.z = -190;
    scene.add(ground);

    const volcano = new THREE.Mesh(
      new THREE.ConeGeometry(46, 42, 9),
      // The smoking volcano on the horizon is the valley's landmark: fog stops short of it.
      new THREE.MeshStandardMaterial({ color: 0x221a1e, roughness: 0.95, flatShading: true, fog: false }),
    );
    volcano.position.set(95, 19, -300);
    scene.add(volcano);
    const crater = glowSprite(16, 16, 0xff5a20, 0.3);
    crater.material.fog = false;
    crater.position.set(95, 41, -298);
    scene.add(crater);
    for (let i = 0; i < N_SMOKE; i++) {
      const s = glowSprite(18 + 7 * i, 18 + 7 * i, 0x3a2630, 0.18);
      s.material.blending = THREE.NormalBlending;
      s.material.fog = false;
      s.position.set(95 + rand(-4, 4), 46 + 10 * i, -298);
      scene.add(s);
      this.smoke.push(s);
    }

    this.hide = new THREE.MeshStandardMaterial({ color: 0x14101a, roughness: 0.85 });
    for (let i = 0; i < N_DINO; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      const g = this.makeGiant(rand(0.8, 1.6));
      g.group.position.set(side * rand(24, 54), 0, -40 - 95 * i);
      g.group.rotation.y = 0.25 * side;
      this.giants.push(g);
    }
    this.makePredator();
    this.makePlantEater();
    this.makeMarsh();

    for (let k = 0; k < VOICES; k++) {
      const p = this.makeProp(k);
      const side = k % 2 === 0 ? -1 : 1;
      p.group.position.set(side * rand(10, 35), 0, -10 - (k / 16) * DEPTH);
      p.group.rotation.y = side < 0 ? 0.4 : -0.4;
      scene.add(p.group);
      this.props.push(p);
    }

    for (let i = 0; i < N_PTERO; i++) {
      const f = makeFlapper(scene, { wingW: 3.6, wingH: 1.1, bodyLen: 2.4, color: 0x1a1018 });
      this.pteros.push({ f, seed: rand(0, Math.PI * 2) });
    }

    const ringGeo = new THREE.RingGeometry(0.9, 1, 64);
    ringGeo.rotateX(-Math.PI / 2);
    this.ringMat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, side: THREE.DoubleSide });
    this.ring = new THREE.Mesh(ringGeo, this.ringMat);
    this.ring.visible = false;
    scene.add(this.ring);

    this.meteor = glowSprite(8, 1.6, 0xfff0d0, 0);
    this.meteor.material.rotation = Math.atan2(-30, 240);
    this.meteor.visible = false;
    scene.add(this.meteor);

    const fp = new Float32Array(N_FLY * 3);
    for (let i = 0; i < N_FLY; i++) fp.set([rand(-50, 50), rand(1, 13), rand(12 - DEPTH, 12)], i * 3);
    const fg = new THREE.BufferGeometry();
    fg.setAttribute("position", new THREE.BufferAttribute(fp, 3));
    this.fireflies = new THREE.Points(
      fg,
      new THREE.PointsMaterial({
        map: glowTexture(), color: 0xffd9a0, size: 0.5, transparent: true, opacity: 0.6, depthWrite: false, blending: THREE.AdditiveBlending,
      }),
    );
    this.fireflies.frustumCulled = false;
    scene.add(this.fireflies);

    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(60, 10, 0xcf9a80, 0.05);
      m.position.set(rand(-60, 60), 2, rand(16 - DEPTH, 16));
      scene.add(m);
      this.mist.push(m);
    }
  }

  // ---------------------------------------------------------------------------
  // Animals

  private makeGiant(scale: number): Giant {
    const mat = this.hide;
    const group = new THREE.Group();
    const body = new THREE.Group();
    group.add(body);
    // Head toward −z: the giants walk the same way as the camera, only slower.
    part(body, new THREE.SphereGeometry(2.6, 12, 9), mat, 0, 6.4, -2.4).scale.set(1, 0.95, 1.1);
    part(body, new THREE.SphereGeometry(3, 12, 9), mat, 0, 5.8, 0).scale.set(1, 0.9, 1.35);
    part(body, new THREE.SphereGeometry(2.5, 12, 9), mat, 0, 6, 2.6).scale.set(1, 0.95, 1.1);
    for (const [x, z] of [[-1.6, -2.4], [1.6, -2.4], [-1.5, 2.6], [1.5, 2.6]]) leg(body, mat, x, z, 5.2, 0.7);
    const neck = new THREE.Group();
    neck.position.set(0, 7.4, -4.4);
    body.add(neck);
    const tip = chain(neck, mat, 7, new THREE.Vector3(0, 0, 0), new THREE.Vector3(0, 1.25, -0.75), 1.2, 0.55);
    part(neck, new THREE.BoxGeometry(0.8, 0.7, 1.5), mat, tip.x, tip.y, tip.z - 0.4);
    const tail = new THREE.Group();
    tail.position.set(0, 6.2, 4.6);
    body.add(tail);
    chain(tail, mat, 9, new THREE.Vector3(0, 0, 0), new THREE.Vector3(0, -0.42, 1.2), 1.3, 0.3);
    group.scale.setScalar(scale);
    this.scene.add(group);
    return { group, body, neck, tail, scale, phase: rand(0, Math.PI * 2), stride: 0 };
  }

  private makePredator(): void {
    const mat = this.hide;
    const g = new THREE.Group();
    part(g, new THREE.SphereGeometry(1.6, 12, 9), mat, 0, 4.4, 0).scale.set(0.9, 1, 1.6);
    chain(g, mat, 7, new THREE.Vector3(0, 4.4, 2.4), new THREE.Vector3(0, -0.1, 0.9), 0.9, 0.2);
    const neck = part(g, new THREE.CylinderGeometry(0.55, 0.8, 1.8, 8), mat, 0, 5.6, -2.2);
    neck.rotation.x = -0.7;
    const head = new THREE.Group();
    head.position.set(0, 6.3, -3);
    g.add(head);
    part(head, new THREE.BoxGeometry(1.1, 1, 2.2), mat, 0, 0, -0.8);
    part(head, new THREE.BoxGeometry(0.9, 0.3, 1.9), mat, 0, -0.6, -0.7).rotation.x = 0.18;
    for (const x of [-0.7, 0.7]) {
      part(g, new THREE.CylinderGeometry(0.45, 0.3, 3.8, 7), mat, x, 1.9, 0.3);
      part(g, new THREE.CylinderGeometry(0.12, 0.08, 0.9, 5), mat, x * 0.9, 4, -1.7).rotation.x = 0.9;
    }
    g.position.set(-40, 0, -200);
    g.rotation.y = -0.4;
    this.scene.add(g);
    this.thero = g;
    this.theroHead = head;
  }

  private makePlantEater(): void {
    const mat = this.hide;
    const horn = new THREE.MeshStandardMaterial({ color: 0x8a7a5a, roughness: 0.6 });
    const g = new THREE.Group();
    part(g, new THREE.SphereGeometry(2, 12, 9), mat, 0, 2.6, 0).scale.set(1, 0.85, 1.6);
    for (const [x, z] of [[-1.1, -1.8], [1.1, -1.8], [-1.1, 1.8], [1.1, 1.8]]) leg(g, mat, x, z, 1.6, 0.45);
    const head = new THREE.Group();
    head.position.set(0, 2.6, -3);
    g.add(head);
    part(head, new THREE.CircleGeometry(1.8, 14), mat, 0, 0.7, 0.3);
    part(head, new THREE.BoxGeometry(1.2, 1.1, 1.8), mat, 0, -0.1, -0.8);
    for (const x of [-0.45, 0.45]) part(head, new THREE.ConeGeometry(0.16, 1.5, 6), horn, x, 0.6, -0.9).rotation.x = -1.1;
    part(head, new THREE.ConeGeometry(0.14, 0.6, 6), horn, 0, 0.4, -1.6).rotation.x = -0.5;
    g.position.set(36, 0, -320);
    g.rotation.y = 0.4;
    this.scene.add(g);
    this.trike = g;
    this.trikeHead = head;
  }

  private makeMarsh(): void {
    const g = new THREE.Group();
    this.water = new THREE.MeshStandardMaterial({ color: 0x1a3028, roughness: 0.15, metalness: 0.4, emissive: 0x2c4a3a, emissiveIntensity: 0.12 });
    const pool = part(g, new THREE.CircleGeometry(16, 40), this.water, 0, 0.05, 0);
    pool.rotation.x = -Math.PI / 2;
    // The reeds are one merged geometry: forty stalks in one draw.
    const reeds: THREE.BufferGeometry[] = [];
    for (let i = 0; i < N_REEDS; i++) {
      const a = (i / N_REEDS) * Math.PI * 2 + rand(-0.06, 0.06);
      const r = rand(13, 19);
      const h = rand(2.2, 4.2);
      const geo = new THREE.CylinderGeometry(0.05, 0.1, h, 5);
      geo.rotateZ(rand(-0.15, 0.15));
      geo.translate(Math.cos(a) * r, h / 2, Math.sin(a) * r);
      reeds.push(geo);
    }
    const merged = mergeGeometries(reeds);
    for (const r of reeds) r.dispose();
    part(g, merged, new THREE.MeshStandardMaterial({ color: 0x2a3a1c, roughness: 0.9 }));
    g.position.set(42, 0, -260);
    this.scene.add(g);
    this.marsh = g;
  }

  // ---------------------------------------------------------------------------
  // Props

  private makeProp(k: number): Prop {
    const g = new THREE.Group();
    const plant = () => new THREE.MeshStandardMaterial({ color: 0x1e3218, roughness: 0.8, emissive: 0x0c140a, emissiveIntensity: 0.4, side: THREE.DoubleSide });
    const mud = () => new THREE.MeshStandardMaterial({ color: 0x2a1e1a, roughness: 0.95, flatShading: true });
    const bone = () => new THREE.MeshStandardMaterial({ color: 0xb8ac90, roughness: 0.7, flatShading: true, emissive: 0xffffff, emissiveIntensity: 0.08 });
    const glow = (color: THREE.ColorRepresentation = 0x202020, extra: THREE.MeshStandardMaterialParameters = {}) => glowMaterial(color, 0.08, extra);
    const sprite = (size: number, y: number, x = 0, z = 0) => {
      const s = glowSprite(size, size, 0xffffff, 0.04);
      s.position.set(x, y, z);
      g.add(s);
      return s;
    };
    /** Frond material: 0.4 × colour at 0.3 + amp + f·flash. */
    const frondDrive = (m: THREE.MeshStandardMaterial, f: number) => (pr: Prop, c: THREE.Color) => {
      m.emissive.copy(c).multiplyScalar(0.4);
      m.emissiveIntensity = 0.3 + pr.amp + f * pr.flash;
    };
    const cycad = (parent: THREE.Object3D, m: THREE.Material, fronds: number, h: number, size: number) => {
      part(parent, new THREE.CylinderGeometry(0.25 * size, 0.4 * size, h, 7), mud(), 0, h / 2);
      const frond = new THREE.PlaneGeometry(0.7 * size, 3 * size);
      frond.translate(0, 1.5 * size, 0);
      for (let f = 0; f < fronds; f++) {
        const pivot = new THREE.Group();
        pivot.position.y = h;
        pivot.rotation.set(0, (f / fronds) * Math.PI * 2, 0);
        const leaf = part(pivot, frond, m);
        leaf.rotation.x = 1.0;
        parent.add(pivot);
      }
    };
    let drive: Prop["drive"];
    switch (k) {
      case 0: {
        const m = plant();
        const sway = new THREE.Group();
        g.add(sway);
        cycad(sway, m, 7, 3.2, 1);
        const heart = glowSprite(5, 5, 0xffffff, 0.03);
        heart.position.y = 3.3;
        sway.add(heart);
        const fronds = frondDrive(m, 1.4);
        drive = (pr, c, { t }) => {
          const { amp: a, flash: fl } = pr;
          fronds(pr, c);
          heart.material.color.copy(c);
          heart.material.opacity = 0.03 + 0.3 * a + 0.4 * fl;
          sway.rotation.z = 0.04 * Math.sin(0.4 * t);
        };
        break;
      }
      case 1: {
        part(g, new THREE.SphereGeometry(1.8, 10, 6, 0, Math.PI * 2, 0, Math.PI / 2), mud()).scale.set(1, 0.45, 1);
        const m = glow(0xe8dcc0);
        for (let e = 0; e < 5; e++) {
          const a = (e / 5) * Math.PI * 2;
          part(g, new THREE.SphereGeometry(0.32, 10, 8), m, 0.55 * Math.cos(a), 0.9, 0.55 * Math.sin(a)).scale.set(1, 1.3, 1);
        }
        drive = ({ amp: a, flash: fl }, c) => {
          m.emissive.copy(c).lerp(EGG, 0.4);
          m.emissiveIntensity = 0.08 + 1.6 * a + 2.2 * fl;
        };
        break;
      }
      case 2: {
        part(g, new THREE.TorusGeometry(2, 0.45, 6, 16).rotateX(Math.PI / 2), mud(), 0, 0.15);
        const m = glow(0x204848);
        part(g, new THREE.CircleGeometry(1.9, 20).rotateX(-Math.PI / 2), m, 0, 0.2);
        const steam = glowSprite(2.4, 2.4, 0xc8c0b0, 0);
        steam.material.blending = THREE.NormalBlending;
        g.add(steam);
        let h = 0;
        drive = ({ amp: a, flash: fl }, c, { dt }) => {
          m.emissive.copy(c).lerp(SPRING, 0.4);
          m.emissiveIntensity = 0.1 + 1.6 * a + 2.2 * fl;
          h = (h + (0.4 + 2 * a) * dt) % 2.2;
          steam.position.y = 0.6 + h;
          steam.material.opacity = Math.max(0, 0.22 - 0.09 * h) * (0.4 + a);
        };
        break;
      }
      case 3: {
        const stalk = plant();
        const joints: THREE.MeshStandardMaterial[] = [];
        for (let s = 0; s < 3; s++) part(g, new THREE.CylinderGeometry(0.09, 0.12, 4 - 0.6 * s, 6), stalk, -0.6 + 0.6 * s, 2 - 0.3 * s, 0.2 * s);
        for (let j = 0; j < 4; j++) {
          const m = glow(0x304020);
          joints.push(m);
          part(g, new THREE.TorusGeometry(0.16, 0.06, 5, 10).rotateX(Math.PI / 2), m, 0, 0.8 + 0.8 * j, 0.2);
        }
        drive = ({ amp: a, flash: fl }, c) => {
          for (let j = 0; j < joints.length; j++) {
            const m = joints[j];
            m.emissive.copy(c);
            m.emissiveIntensity = 0.06 + (4.6 * a > j ? 1 : 0) * (0.6 + 1.5 * a) + fl;
          }
        };
        break;
      }
      case 4: {
        part(g, new THREE.DodecahedronGeometry(1.4), mud(), 0, 0.9).scale.set(1.2, 0.8, 1);
        const m = glow(0xc07020, { transparent: true, opacity: 0.92, roughness: 0.2 });
        part(g, new THREE.IcosahedronGeometry(0.6), m, 0.3, 1.9, 0.2);
        const s = sprite(2, 1.9, 0.3, 0.2);
        drive = ({ amp: a, flash: fl }, c) => {
          m.emissive.copy(c).lerp(AMBER, 0.6);
          m.emissiveIntensity = 0.1 + 1.8 * a + 2.4 * fl;
          s.material.color.copy(c).lerp(AMBER, 0.6);
          s.material.opacity = 0.04 + 0.35 * a + 0.45 * fl;
        };
        break;
      }
      case 5: {
        const m = bone();
        const spine = part(g, new THREE.CylinderGeometry(0.12, 0.12, 4.4, 6), m, 0, 1.6);
        spine.rotation.x = Math.PI / 2;
        for (let r = 0; r < 6; r++) {
          const rib = part(g, new THREE.TorusGeometry(1.1 - 0.08 * r, 0.07, 4, 12, Math.PI), m, 0, 1.6, -1.6 + 0.65 * r);
          rib.rotation.z = Math.PI;
        }
        part(g, new THREE.BoxGeometry(0.6, 0.5, 1), m, 0, 1.3, -2.7);
        const fronds = frondDrive(m, 1.6);
        drive = (pr, c) => {
          return fronds(pr, c);
        };
        break;
      }
      case 6: {
        const m = plant();
        for (let s = 0; s < 3; s++) {
          const small = new THREE.Group();
          small.position.set(-1.4 + 1.4 * s, 0, (s % 2) * 0.8);
          g.add(small);
          cycad(small, m, 6, 0.9 + 0.3 * s, 0.5);
        }
        const fronds = frondDrive(m, 1.5);
        drive = (pr, c) => {
          return fronds(pr, c);
        };
        break;
      }
      case 7: {
        const wisp = sprite(2, 6);
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          wisp.position.y = 6 + 0.8 * Math.sin(1.1 * t);
          wisp.scale.setScalar(2 + 2.4 * a + 2.5 * fl);
          wisp.material.color.copy(c);
          wisp.material.opacity = Math.min(0.8, 0.08 + 0.45 * a + 0.6 * fl);
        };
        break;
      }
      case 8: {
        const tar = new THREE.MeshStandardMaterial({ color: 0x08060a, roughness: 0.2, metalness: 0.3, emissive: 0xffffff, emissiveIntensity: 0.02 });
        part(g, new THREE.CircleGeometry(2.2, 20).rotateX(-Math.PI / 2), tar, 0, 0.06);
        part(g, new THREE.CylinderGeometry(0.1, 0.14, 2.2, 6), bone(), 0.5, 0.7, -0.3).rotation.z = 0.6;
        const bubbles = [0, 1, 2].map((b) => {
          const m = glow(0x101010);
          part(g, new THREE.SphereGeometry(0.18 + 0.06 * b, 8, 6, 0, Math.PI * 2, 0, Math.PI / 2), m, -0.9 + 0.8 * b, 0.06, 0.5 - 0.4 * b);
          return m;
        });
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          tar.emissive.copy(c).multiplyScalar(0.3);
          tar.emissiveIntensity = 0.02 + 0.5 * a + 0.8 * fl;
          for (let b = 0; b < bubbles.length; b++) {
            const m = bubbles[b];
            m.emissive.copy(c);
            m.emissiveIntensity = 0.02 + 0.3 * a * Math.max(0, Math.sin(4 * t + 2.1 * b)) + 0.45 * fl;
          }
        };
        break;
      }
      case 9: {
        part(g, new THREE.CylinderGeometry(0.1, 0.16, 2.6, 6), mud(), 0, 1.3);
        const m = plant();
        const fan = new THREE.CircleGeometry(0.6, 10, 0, Math.PI * 0.7);
        for (let l = 0; l < 6; l++) {
          const leaf = part(g, fan, m, 0.3 * Math.cos(l * 1.1), 1.4 + 0.25 * l, 0.3 * Math.sin(l * 1.1));
          leaf.rotation.set(-0.6, l * 1.1, 0.3);
        }
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          m.emissive.copy(c);
          m.emissiveIntensity = 0.05 + a * (1 + 0.3 * Math.sin(6 * t)) + 1.8 * fl;
        };
        break;
      }
      case 10: {
        const mouths = [4.4, 2.6, 2].map((h, v) => {
          const x = -1.6 + 1.6 * v;
          part(g, new THREE.ConeGeometry(0.9, h, 8, 1, true), mud(), x, h / 2, 0.3 * v);
          const m = glow(0x301008);
          part(g, new THREE.CircleGeometry(0.32, 10).rotateX(-Math.PI / 2), m, x, h * 0.82, 0.3 * v);
          return m;
        });
        drive = ({ amp: a, flash: fl }, c) => {
          for (let v = 0; v < mouths.length; v++) {
            const m = mouths[v];
            m.emissive.copy(c);
            m.emissiveIntensity = 0.06 + (3.4 * a > v ? 1 : 0) * (0.7 + 1.6 * a) + 1.1 * fl;
          }
        };
        break;
      }
      case 11: {
        const reed = new THREE.MeshStandardMaterial({ color: 0x2a3a1c, roughness: 0.9 });
        for (let r = 0; r < 5; r++) part(g, new THREE.CylinderGeometry(0.04, 0.07, 2.4 + 0.4 * (r % 3), 5), reed, 0.4 * Math.cos(r * 1.3), 1.3, 0.4 * Math.sin(r * 1.3));
        const m = glow(0x2a4a6a);
        const fly = new THREE.Group();
        part(fly, new THREE.CylinderGeometry(0.06, 0.09, 1.1, 6), m).rotation.x = Math.PI / 2;
        const wing = new THREE.PlaneGeometry(0.9, 0.22);
        const wings = [-1, 1].map((s) => {
          const w = part(fly, wing, glow(0x8090a0, { transparent: true, opacity: 0.6, side: THREE.DoubleSide }), s * 0.5, 0.05, -0.1);
          w.rotation.x = -Math.PI / 2;
          return { w, s };
        });
        g.add(fly);
        let angle = 0;
        drive = ({ amp: a, flash: fl }, c, { t, dt }) => {
          angle += (0.8 + 3 * a) * dt;
          fly.position.set(1.2 * Math.cos(angle), 2.6 + 0.5 * Math.sin(1.7 * angle), 1.2 * Math.sin(angle));
          fly.rotation.y = -angle;
          const beat = 0.5 * Math.sin(18 * t);
          for (const { w, s } of wings) w.rotation.z = s * beat;
          m.emissive.copy(c);
          m.emissiveIntensity = 0.1 + 1.6 * a + 2.2 * fl;
        };
        break;
      }
      case 12: {
        const prints = [0, 1, 2, 3].map((p) => {
          const m = glow(0x181410);
          const print = part(g, new THREE.CircleGeometry(0.55, 3).rotateX(-Math.PI / 2), m, (p % 2 ? 0.5 : -0.5), 0.04, 2.4 - 1.6 * p);
          print.scale.set(1, 1, 1.3);
          return m;
        });
        let s = 0;
        drive = ({ amp: a, flash: fl }, c, { dt }) => {
          s = (s + (1 + 6 * a) * dt) % 4;
          for (let p = 0; p < prints.length; p++) {
            const m = prints[p];
            const d = p - s;
            const n = Math.exp(-d * d);
            m.emissive.copy(c);
            m.emissiveIntensity = 0.05 + n * (0.7 + 1.6 * a) + fl;
          }
        };
        break;
      }
      case 13: {
        const stem = bone();
        const domes = [0, 1, 2].map((d) => {
          const x = -0.9 + 0.9 * d;
          const h = 0.5 + 0.3 * (d % 2);
          part(g, new THREE.CylinderGeometry(0.1, 0.14, h, 6), stem, x, h / 2, 0.3 * d);
          const m = glow(0x302838);
          part(g, new THREE.SphereGeometry(0.45 - 0.08 * d, 10, 6, 0, Math.PI * 2, 0, Math.PI / 2), m, x, h, 0.3 * d);
          return m;
        });
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          for (let d = 0; d < domes.length; d++) {
            const m = domes[d];
            const sk = 0.5 + 0.5 * Math.sin(2.4 * t + 2.1 * d);
            m.emissive.copy(c);
            m.emissiveIntensity = 0.05 + a * (0.4 + sk) + 1.6 * fl;
          }
        };
        break;
      }
      case 14: {
        const log = part(g, new THREE.CylinderGeometry(0.7, 0.8, 5, 9), mud(), 0, 0.7);
        log.rotation.z = Math.PI / 2;
        const moss = [0, 1, 2].map((p) => {
          const m = glow(0x203818);
          part(g, new THREE.SphereGeometry(0.5, 8, 5, 0, Math.PI * 2, 0, Math.PI / 2), m, -1.6 + 1.5 * p, 1.3, 0.1).scale.set(1.2, 0.4, 0.9);
          return m;
        });
        drive = ({ amp: a, flash: fl }, c) => {
          for (const m of moss) {
            m.emissive.copy(c);
            m.emissiveIntensity = 0.08 + 1.6 * a + 2.2 * fl;
          }
        };
        break;
      }
      default: {
        const m = plant();
        const frond = new THREE.PlaneGeometry(0.5, 2.2);
        frond.translate(0, 1.1, 0);
        for (let f = 0; f < 8; f++) {
          const pivot = new THREE.Group();
          pivot.rotation.y = (f / 8) * Math.PI * 2;
          part(pivot, frond, m).rotation.x = 0.8;
          g.add(pivot);
        }
        const spore = sprite(0.6, 1.6);
        spore.material.opacity = 0;
        spore.visible = false;
        const fronds = frondDrive(m, 1.6);
        /** Seconds into the spore puff; −1 idle. */
        let puff = -1;
        drive = (pr, c, { dt }) => {
          const fl = pr.flash;
          fronds(pr, c);
          if (puff < 0 && fl > 0.75) puff = 0;
          if (puff >= 0) {
            puff += dt;
            const u = puff / 0.83;
            if (u >= 1) {
              puff = -1;
              spore.visible = false;
              spore.material.opacity = 0;
              return;
            }
            spore.visible = true;
            spore.position.y = 1.6 + 1.4 * u;
            spore.scale.setScalar(0.6 + 1.8 * u);
            spore.material.color.copy(c);
            spore.material.opacity = 0.32 * (1 - u);
          }
        };
        break;
      }
    }
    return { group: g, drive, amp: 0, flash: 0 };
  }

  // ---------------------------------------------------------------------------
  // The step

  /** The pterosaurs circle the valley and, after a drop, swoop low together. */
  private moveFliers(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const intensity = input.render.intensity;
    let u = -1;
    if (this.diveT >= 0) {
      this.diveT += dt;
      u = this.diveT / SWOOP_SEC;
      if (u >= 1) {
        this.diveT = -1;
        u = -1;
      }
    }
    this.wingPhase += (2 + 5 * intensity + (u >= 0 ? 3 : 0)) * dt;
    for (let i = 0; i < N_PTERO; i++) {
      const pt = this.pteros[i];
      const p = 0.11 * t + pt.seed;
      const w = u >= 0 ? swoopWeight(u, i) : 0;
      this.flierW[i] = w;
      const g = pt.f.group;
      g.position.set(55 * Math.sin(p), 26 + 6 * Math.sin(1.7 * p) - 18 * w, -110 + 45 * Math.cos(p) + 55 * w);
      g.rotation.y = Math.PI / 2 - p;
      flapWings(pt.f, 0.5 * Math.sin(this.wingPhase + pt.seed));
    }
  }

  /** The giants walk toward the camera, thumped up by strong low hits. */
  private moveGiants(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const intensity = input.render.intensity;
    const move = this.stepMove;
    const thump = this.thump;
    const neckSway = 0.14 * (0.5 + intensity);
    const tailSwing = 0.2 * (0.4 + intensity);
    for (let i = 0; i < this.giants.length; i++) {
      const gi = this.giants[i];
      const g = gi.group;
      g.position.z += 0.85 * move;
      if (g.position.z > 30) {
        g.position.z -= 440;
        const side = Math.random() < 0.5 ? -1 : 1;
        g.position.x = side * rand(24, 54);
        g.rotation.y = 0.25 * side;
      }
      gi.stride += dt * (0.5 + 0.8 * intensity) + 2 * thump * dt;
      g.position.y = gi.scale * (0.5 * Math.abs(Math.sin(2.2 * gi.stride + gi.phase)) + 0.6 * thump);
      gi.neck.rotation.y = neckSway * Math.sin(0.4 * t + gi.phase) + 0.08 * this.midAccent * Math.sin(1.1 * t + gi.phase);
      gi.neck.rotation.x = 0.1 * Math.sin(0.21 * t + 2 * gi.phase);
      gi.tail.rotation.y = tailSwing * Math.sin(0.5 * t + gi.phase);
    }
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // Walk: the scenery comes toward the camera by `move` this step.
    const move = travel(this, 5, 14, intensity, dt);

    // Atmosphere.
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    this.amberGlow = 0.4 + 0.6 * rd.darkness;
    this.tension = Math.min(1, Math.max(0, frame.buildArc));

    // Source layer: exactly zero without sources.
    groveSourceLayer(this, this.reactor, input);
    if (this.bloom) this.bloom.strength += 0.12 * this.tension + 0.35 * this.groveFlash;

    // Drops alternate the roar and the swoop; every section change sends a meteor.
    this.roar *= Math.exp(-dt / 2.2);
    const sec = rd.section;
    if (sec.change) {
      if (sec.kind === "drop") {
        if (this.dropFlip % 2 === 0) {
          this.roar = 1;
          this.roars++;
          this.ring.position.set(this.thero.position.x, 0.3, this.thero.position.z);
        } else if (this.diveT < 0) {
          this.diveT = 0;
          this.swoops++;
        }
        this.dropFlip++;
      }
      if (this.meteorT < 0) {
        this.meteorT = 0;
        this.meteors++;
      }
    }
    this.ring.position.z += move;
    if (this.roar >= 0.04) {
      this.ring.visible = true;
      this.ring.scale.setScalar(1 + 60 * (1 - this.roar));
      this.ringMat.opacity = 0.35 * this.roar;
    } else if (this.ring.visible) {
      this.ring.visible = false;
      this.ringMat.opacity = 0;
    }
    this.moveMeteor(dt);

    this.moveFliers(input);

    // Smoke over the crater.
    const rise = (1 + 2.5 * intensity) * dt;
    const smokeOpacity = 0.18 + 0.12 * intensity;
    for (let i = 0; i < this.smoke.length; i++) {
      const s = this.smoke[i];
      s.position.y += rise;
      if (s.position.y > 95) s.position.y -= 95 - 46;
      s.material.opacity = smokeOpacity;
    }

    // Thump: a strong low hit lifts the camera and the giants.
    const lowHit = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.lowHit = lowHit;
    this.thump *= Math.exp(-dt / 0.18);
    if (lowHit > 0.8 || this.kickHit > 0.5) this.thump = Math.max(this.thump, lowHit, this.kickHit);
    const thump = this.thump;

    const cam = this.camera;
    const d = this.dist;
    cam.position.set(3 * Math.sin(0.01 * d), 7 + 0.7 * thump, 14);
    cam.up.set(0, 1, 0);
    aimCamera(cam, this.look.set(4 * Math.sin(0.01 * d), 6, -60));
    cam.rotateZ(0.03 * Math.sin(0.008 * d));

    this.stepMove = move;
    this.moveGiants(input);

    // Predator, plant-eater and marsh.
    const th = this.thero;
    th.position.z += 0.8 * move;
    if (th.position.z > 30) {
      th.position.z -= 460;
      th.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(30, 56);
    }
    this.stalk += (0.9 + 0.8 * intensity) * dt;
    th.position.y = 0.5 * Math.abs(Math.sin(this.stalk)) + 0.4 * thump;
    th.rotation.z = 0.03 * Math.sin(this.stalk);
    th.rotation.y = th.position.x < 0 ? -0.4 : 0.4;
    this.theroHead.rotation.x = 0.05 * Math.sin(2 * this.stalk);

    const tr = this.trike;
    tr.position.z += 0.85 * move;
    if (tr.position.z > 30) {
      tr.position.z -= 460;
      tr.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(28, 52);
      tr.rotation.y = tr.position.x < 0 ? -0.4 : 0.4;
    }
    this.trikeHead.rotation.x = 0.08 * Math.max(0, Math.sin(0.25 * t));

    const ma = this.marsh;
    ma.position.z += move;
    if (ma.position.z > 50) {
      ma.position.z -= 520;
      ma.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(34, 50);
    }
    this.water.emissiveIntensity = 0.12 + 0.15 * intensity + 0.15 * this.pulse + 0.2 * this.bassGlow;

    // Kick wave.
    this.kickWave.update(dt, lowHit > 0.85 || this.kickHit > 0.5);

    // Props.
    const vp = this.voiceProps;
    vp.move = move;
    vp.surge = 0.5 * this.roar;
    vp.grove = this.groveFlash;
    vp.bassGlow = this.bassGlow;
    vp.glow = this.amberGlow;
    vp.update(input, this.vFlash);

    // Fireflies.
    const attr = this.fireflies.geometry.getAttribute("position") as THREE.BufferAttribute;
    const fp = attr.array as Float32Array;
    const fz = 0.9 * move;
    for (let i = 0; i < N_FLY; i++) {
      const k = i * 3;
      fp[k] += 0.4 * Math.sin(t + i) * dt;
      fp[k + 2] += fz;
      if (fp[k + 2] > 12) fp[k + 2] -= DEPTH;
    }
    attr.needsUpdate = true;
    (this.fireflies.material as THREE.PointsMaterial).opacity =
      (0.2 + 0.5 * render.richness) * (0.25 + 0.75 * rd.darkness) + Math.min(0.4, 0.25 * this.kickHit + 0.3 * this.airShimmer + 0.15 * this.bassGlow);

    // Mist banks.
    const mistOpacity = 0.05 + 0.05 * rd.rain + 0.04 * this.airShimmer;
    const mz = 0.6 * move;
    for (const m of this.mist) {
      m.position.z += mz;
      if (m.position.z > 16) m.position.z -= DEPTH;
      m.material.opacity = mistOpacity;
    }
  }

  private moveMeteor(dt: number): void {
    if (this.meteorT < 0) return;
    this.meteorT += dt;
    const u = this.meteorT / METEOR_SEC;
    if (u >= 1) {
      this.meteorT = -1;
      this.meteor.visible = false;
      this.meteor.material.opacity = 0;
      return;
    }
    this.meteor.visible = true;
    this.meteor.position.set(-120 + 240 * u, 90 - 30 * u, -260);
    this.meteor.material.opacity = 0.8 * Math.sin(Math.PI * u);
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const xyz = (o: THREE.Object3D) => ({ x: o.position.x, y: o.position.y, z: o.position.z });
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      thump: this.thump,
      lowHit: this.lowHit,
      cameraY: this.camera.position.y,
      lift: this.camera.position.y - 7,
      roar: this.roar,
      roars: this.roars,
      dropFlip: this.dropFlip,
      diveT: this.diveT,
      swoops: this.swoops,
      meteorT: this.meteorT,
      meteors: this.meteors,
      ...this.sourceProbe(),
      amberGlow: this.amberGlow,
      dayPhase: rd?.dayPhase ?? this.rig?.day.phase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      rain: rd?.rain ?? null,
      theroZ: this.thero?.position.z ?? null,
      trikeZ: this.trike?.position.z ?? null,
      marshZ: this.marsh?.position.z ?? null,
      thero: this.thero ? { ...xyz(this.thero), roll: this.thero.rotation.z } : null,
      stalk: this.stalk,
      wingPhase: this.wingPhase,
      strides: this.giants.map((g) => g.stride),
      giants: this.giants.map((g) => ({ ...xyz(g.group), scale: g.scale })),
      ring: this.ring ? { visible: this.ring.visible, ...xyz(this.ring), scale: this.ring.scale.x, opacity: this.ringMat.opacity } : null,
      meteor: this.meteor ? { visible: this.meteor.visible, ...xyz(this.meteor), opacity: this.meteor.material.opacity } : null,
      fliers: this.pteros.map((p, i) => ({ ...xyz(p.f.group), w: this.flierW[i] })),
      props: this.props.map((p) => ({ ...xyz(p.group), amp: p.amp, flash: p.flash })),
      waterGlow: this.water?.emissiveIntensity ?? null,
      counts: {
        fireflies: this.fireflies ? drawn(this.fireflies) : 0,
        props: this.props.length,
        giants: this.giants.length,
        pterosaurs: this.pteros.length,
        mist: this.mist.length,
        smoke: this.smoke.length,
      },
    };
  }
}
