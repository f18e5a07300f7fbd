// Volcano Isle: a slow advance over a dark lava field toward a great volcano
// under a stormy sky. Lava veins glow on its flanks, the crater breathes with
// the bass, smoke rises and embers drift. Sixteen lava vents along the way,
// one per voice, glow in a lava-tinted voice colour and throw fountains on
// their onsets. The volcano draws close and pulls back over an 85 s cycle;
// eruptions hurl lava bombs at drops and whenever one is overdue, every second
// drop sends a ground rupture through the vents instead, and each section
// change puffs a smoke ring. Everything is built once and recycled.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { jitterGeometry, palColorOf, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { BurstPool, JourneyRig, type RigReading } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { bumpTexture, glowTexture } from "./textures";
import { ownCopy, rand } from "./parts";
import { boxCloud } from "./kits/particles";
import { travel } from "./kits/travel";

const VENT_SPAN = 170;
const FOUNTAIN_PARTICLES = 30;
const N_BOMB = 60;
const N_EMBER = 320;
const N_VEIN = 7;
/** The cone: base radius, height, the top's height (centred at y 40) and the jitter of its surface. */
const CONE_R = 70;
const CONE_H = 85;
const CONE_TOP = 40 + CONE_H / 2;
const CONE_JITTER = 2.5;
const N_SMOKE = 6;
const CYCLE_SEC = 85;
const APPROACH = 112;
const OVERDUE_START = 28;
const OVERDUE_SEC = 50;
const SMOKE_RING_SEC = 8;
const WAVE_GAP = 260;
const WAVE_SPEED = 150;
const RUPTURE_START = 200;
const RUPTURE_SPEED = 110;
const RUPTURE_END = -40;
const LAVA = new THREE.Color(0xff6a28);
const SULPHUR = new THREE.Color(0xc8d860);
const EMBER = new THREE.Color(0xff8a40);
const CRATER = new THREE.Color(0xff7030);
/** Fountain heights by vent. */
const FOUNTAIN_Y = [0.6, 3.6, 2.8, 3, 1.4, 0.5, 1.6, 0.4, 1.6, 1.8, 1.8, 2.4, 0.6, 3.4, 1, 0.4];

/** Eruption colours: orange half the time, deep red a third, gold the rest. */
export function lavaColour(u: number): number {
  return u < 0.5 ? 0xff7a28 : u < 0.85 ? 0xc8341a : 0xffd890;
}

/** A glowing part lit base + a·amp + f·flash. */
interface Glow {
  mat: THREE.MeshStandardMaterial;
  base: number;
  a: number;
  f: number;
}

interface Vent {
  group: THREE.Group;
  /** Glowing parts lit by the plain rule. */
  glows: Glow[];
  /** Lava parts with a rule of their own. */
  lava: THREE.MeshStandardMaterial[];
  /** Glow sprites, and halos lying flat on the ground. */
  sprites: (THREE.Sprite | THREE.Mesh<THREE.BufferGeometry, THREE.MeshBasicMaterial>)[];
  moving: THREE.Object3D[];
  /** Per-vent state: wisp height, puff progress (−1 idle), glow position. */
  state: number;
}

/** How many recent eruptions the log keeps. */
export const SET_PIECE_LOG = 16;

export class VolcanoWorld extends ThreeWorldMode {
  dist = 0;
  speed = 4;
  journey = 0;
  approach = 0;
  eruptOverdue = OVERDUE_START;
  eruption = 0;
  eruptCol = new THREE.Color(0xff7a28);
  dropFlip = 0;
  splitZ: number | null = null;
  smokeRingT = -1;
  kickWaveZ = 1e9;
  volcanoFlash = 0;
  kick = 0;
  bassGlow = 0;
  airEmbers = 0;
  /** Eruptions so far, with their times and magnitudes (probe). */
  readonly eruptions: { t: number; m: number; drop: boolean }[] = [];
  ruptures = 0;
  fountainsThrown = 0;
  private clock = 0;
  private reading: RigReading | null = null;

  rig!: JourneyRig;
  readonly reactor = new SourceReactor();
  fountains!: BurstPool;
  bombs!: BurstPool;
  embers!: THREE.Points;
  private volcano!: THREE.Mesh;
  private veins: { sprite: THREE.Sprite; z: number }[] = [];
  private crater!: THREE.Sprite;
  private smoke: THREE.Sprite[] = [];
  private smokeRing!: THREE.Mesh;
  private vents: Vent[] = [];
  private readonly ventCol: THREE.Color[] = Array.from({ length: VOICES }, () => new THREE.Color());
  private readonly col = new THREE.Color();
  private readonly tmp = new THREE.Color();
  private readonly aim = new THREE.Vector3();
  // What a vent's own rule reads this step: level, flash, time and step. Numbers handed to a
  // call the compiler does not inline are boxed on the heap, sixteen vents a frame.
  private readonly ventStep = { a: 0.5, f: 0.5, t: 0.5, dt: 0.5 };
  /** A vent's fountain, made once: only its colour and height change between bursts. */
  private readonly fountainBurst = { color: new THREE.Color(), glow: [2.4, 1.6, 1.2] as [number, number, number], up: 9.5, upJitter: 4, lateral: 3.2 };

  constructor() {
    super();
    this.bloomThresholdBase = 0.3;
    this.bloomStrengthBase = 0.7;
    this.envIntensity = 0.15;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x120a0c,
      sunrise: 0x6a3024,
      morning: 0x584038,
      day: 0x5a4a44,
      evening: 0x3a2422,
      sunset: 0x6a2c1c,
      ambientNight: 0x55303a,
      ambientNightI: 1.2,
      ambientDay: 0x8a6a60,
      ambientDayI: 1.6,
      dirNight: 0xff7a40,
      dirNightI: 0.5,
      dirDay: 0xc8a890,
      dirDayI: 1,
      dirPos: [0, 40, -120],
      fogNight: 0.0062,
      fogDay: 0.005,
      fogRain: 0.003,
      weather: { bias: 0.1 },
      rain: {},
      lightning: { bolts: { cloudY: 75 } },
      celestial: {},
    });

    const bump = ownCopy(bumpTexture());
    bump.repeat.set(30, 40);
    const field = new THREE.Mesh(
      new THREE.PlaneGeometry(320, 420),
      new THREE.MeshStandardMaterial({ color: 0x16100f, roughness: 1, bumpMap: bump, bumpScale: 0.6 }),
    );
    field.rotation.x = -Math.PI / 2;
    field.position.set(0, 0, -190);
    scene.add(field);

    this.volcano = new THREE.Mesh(
      jitterGeometry(new THREE.ConeGeometry(CONE_R, CONE_H, 12, 6), CONE_JITTER),
      // The volcano ahead is the journey's goal: fog stops short of it, its veins and its crater.
      new THREE.MeshStandardMaterial({ color: 0x1d1412, roughness: 0.95, flatShading: true, fog: false }),
    );
    this.volcano.position.set(0, 40, -195);
    scene.add(this.volcano);
    for (let i = 0; i < N_VEIN; i++) {
      const a = -0.9 + (1.8 * i) / (N_VEIN - 1);
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: 0xff5a20, transparent: true, opacity: 0.45, depthWrite: false, blending: THREE.AdditiveBlending, fog: false }),
      );
      sprite.scale.set(2.2, rand(26, 42), 1);
      // On the flank itself, at angle a round the cone's axis: the cone's radius at the
      // vein's height, plus the most the jitter moves its surface outward (about 1.2 times
      // its amount), so that no face hides the glow.
      const y = 42 - 14 * Math.abs(a);
      const r = (CONE_R * (CONE_TOP - y)) / CONE_H + 1.25 * CONE_JITTER;
      const z = -195 + r * Math.cos(a);
      sprite.position.set(r * Math.sin(a), y, z);
      scene.add(sprite);
      this.veins.push({ sprite, z });
    }
    this.crater = new THREE.Sprite(
      new THREE.SpriteMaterial({ map: glow, color: 0xff7030, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, fog: false }),
    );
    this.crater.scale.setScalar(46);
    this.crater.position.set(0, 86, -193);
    scene.add(this.crater);
    for (let i = 0; i < N_SMOKE; i++) {
      const s = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0x2c2024, transparent: true, opacity: 0.2, depthWrite: false }));
      s.scale.setScalar(26 + 9 * i);
      s.position.set(0, 96 + 15 * i, -193);
      scene.add(s);
      this.smoke.push(s);
    }
    this.smokeRing = new THREE.Mesh(
      new THREE.TorusGeometry(6, 1.6, 10, 32),
      new THREE.MeshBasicMaterial({ color: 0x4a3a3e, transparent: true, opacity: 0, depthWrite: false }),
    );
    this.smokeRing.rotation.x = Math.PI / 2;
    this.smokeRing.visible = false;
    scene.add(this.smokeRing);

    for (let i = 0; i < VOICES; i++) this.vents.push(this.makeVent(i, glow));

    this.fountains = new BurstPool(scene, glow, VOICES, FOUNTAIN_PARTICLES, { size: 1.6, life: 1.7, gravity: 14, floorY: 0.1 });
    this.bombs = new BurstPool(scene, glow, 1, N_BOMB, { size: 1.6, life: 3, gravity: 11.2 });

    this.embers = boxCloud(N_EMBER, -45, 45, 0, 30, -188, 12, { map: glow, size: 0.25, color: 0xff8a40, opacity: 0.3, blending: THREE.AdditiveBlending });
    scene.add(this.embers);
  }

  private makeVent(i: number, glow: THREE.Texture): Vent {
    const group = new THREE.Group();
    const basalt = new THREE.MeshStandardMaterial({ color: 0x161214, roughness: 0.9, flatShading: true });
    const glows: Glow[] = [];
    const lava: THREE.MeshStandardMaterial[] = [];
    const sprites: Vent["sprites"] = [];
    const moving: THREE.Object3D[] = [];
    const rock = (geo: THREE.BufferGeometry, x = 0, y = 0, z = 0) => {
      const m = new THREE.Mesh(geo, basalt);
      m.position.set(x, y, z);
      group.add(m);
      return m;
    };
    const hot = (geo: THREE.BufferGeometry, x = 0, y = 0, z = 0) => {
      const mat = new THREE.MeshStandardMaterial({ color: 0x1a0804, emissive: 0xff6a28, emissiveIntensity: 0.1, roughness: 0.6, side: THREE.DoubleSide });
      const m = new THREE.Mesh(geo, mat);
      m.position.set(x, y, z);
      group.add(m);
      return { m, mat };
    };
    const plain = (geo: THREE.BufferGeometry, base: number, a: number, f: number, x = 0, y = 0, z = 0) => {
      const h = hot(geo, x, y, z);
      glows.push({ mat: h.mat, base, a, f });
      return h.m;
    };
    const own = (geo: THREE.BufferGeometry, x = 0, y = 0, z = 0) => {
      const h = hot(geo, x, y, z);
      lava.push(h.mat);
      return h.m;
    };
    const sprite = (w: number, h: number, y: number, colour = 0xff6a28, additive = true) => {
      const s = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: colour, transparent: true, opacity: 0, depthWrite: false, blending: additive ? THREE.AdditiveBlending : THREE.NormalBlending }),
      );
      s.scale.set(w, h, 1);
      s.position.y = y;
      group.add(s);
      sprites.push(s);
      return s;
    };
    // A glow lying on the ground rather than facing the viewer.
    const flatHalo = (w: number, d: number, y: number) => {
      const m = new THREE.Mesh(
        new THREE.PlaneGeometry(w, d).rotateX(-Math.PI / 2),
        new THREE.MeshBasicMaterial({ map: glow, color: 0xff6a28, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide }),
      );
      m.position.y = y;
      group.add(m);
      sprites.push(m);
      return m;
    };
    const flat = (geo: THREE.BufferGeometry) => {
      geo.rotateX(-Math.PI / 2);
      return geo;
    };
    let state = 0;
    switch (i) {
      case 0:
        rock(new THREE.TorusGeometry(2.6, 0.6, 6, 14).rotateX(Math.PI / 2), 0, 0.2);
        own(flat(new THREE.CircleGeometry(2.4, 20)), 0, 0.25);
        sprite(7, 3.4, 1.8);
        break;
      case 1:
        rock(new THREE.CylinderGeometry(0.7, 2.4, 3.4, 9, 2, true), 0, 1.7);
        plain(flat(new THREE.CircleGeometry(0.7, 12)), 0.12, 1.8, 2.6, 0, 3.35);
        break;
      case 2:
        rock(new THREE.BoxGeometry(3.4, 2.8, 1.6), 0, 1.4, -0.8);
        own(new THREE.PlaneGeometry(1.2, 2.8), 0, 1.4, 0.05);
        plain(flat(new THREE.CircleGeometry(1.8, 16)), 0.1, 1.2, 1.8, 0, 0.05, 1.6);
        break;
      case 3:
        for (let k = 0; k < 5; k++) {
          const h = 1.6 + 0.5 * k;
          rock(new THREE.CylinderGeometry(0.5, 0.5, h, 6), -2 + k, h / 2);
          own(new THREE.PlaneGeometry(0.12, h * 0.8), -1.5 + k, h * 0.45, 0.3);
        }
        break;
      case 4:
        rock(new THREE.CylinderGeometry(1.8, 1.8, 2.4, 10, 1, true, 0, Math.PI).rotateZ(Math.PI / 2).rotateY(Math.PI / 2), 0, 0.6);
        plain(new THREE.CircleGeometry(1.3, 14, 0, Math.PI), 0.1, 2.2, 2.8, 0, 0.1, 0.6);
        break;
      case 5:
        rock(new THREE.TorusGeometry(2, 0.35, 6, 14).rotateX(Math.PI / 2), 0, 0.1);
        own(flat(new THREE.CircleGeometry(1.9, 18)), 0, 0.12);
        sprite(1.6, 2.4, 0.5, 0xc8d860, false);
        break;
      case 6: {
        const dome = rock(new THREE.SphereGeometry(2.2, 12, 8, 0, Math.PI * 2, 0, Math.PI / 2));
        moving.push(dome);
        for (let k = 0; k < 4; k++) {
          const c = own(new THREE.TorusGeometry(2.22, 0.05, 4, 12, 1.2), 0, 0.3 + 0.4 * k);
          c.rotation.set(Math.PI / 2 - 0.3 * k, 0, 1.6 * k);
        }
        break;
      }
      case 7:
        flatHalo(7, 2.4, 0.3);
        break;
      case 8:
        rock(new THREE.ConeGeometry(1.8, 1.6, 8), 0, 0.8);
        sprite(1, 1, 1.5, 0xc8d0d8, false);
        state = -1;
        break;
      case 9:
        rock(new THREE.TorusGeometry(2, 0.45, 6, 12, Math.PI), 0, 0);
        for (let k = 0; k < 3; k++) plain(new THREE.SphereGeometry(0.16, 6, 4), 0.12, 1.8, 2.6, -0.8 + 0.8 * k, 1.7 - 0.2 * Math.abs(k - 1));
        break;
      case 10:
        rock(new THREE.SphereGeometry(2, 10, 6, 0, Math.PI * 2, 0, Math.PI / 2));
        for (let k = 0; k < 5; k++) {
          const a = (k / 5) * Math.PI * 2;
          own(new THREE.SphereGeometry(0.14, 6, 4), Math.cos(a) * 1.2, 1.5 + 0.2 * Math.sin(3 * a), Math.sin(a) * 1.2);
        }
        break;
      case 11:
        for (let k = 0; k < 3; k++) {
          const shard = plain(new THREE.ConeGeometry(0.45, 2.4 - 0.4 * k, 4), 0.04, 1.4, 2.2, -1 + k, 1.2 - 0.2 * k);
          shard.rotation.z = (k - 1) * 0.25;
          (shard.material as THREE.MeshStandardMaterial).color.setHex(0x050506);
          (shard.material as THREE.MeshStandardMaterial).roughness = 0.15;
          (shard.material as THREE.MeshStandardMaterial).metalness = 0.6;
        }
        break;
      case 12:
        for (let k = 0; k < 3; k++) {
          rock(new THREE.CylinderGeometry(0.3, 0.6, 0.6, 7), -1.6 + 1.6 * k, 0.3);
          own(flat(new THREE.CircleGeometry(0.28, 10)), -1.6 + 1.6 * k, 0.62);
        }
        break;
      case 13: {
        rock(new THREE.CylinderGeometry(0.25, 0.45, 4.4, 6), 0, 2.2);
        for (const [x, y, rz] of [[0.7, 3, -0.8], [-0.6, 3.6, 0.9]]) {
          const b = rock(new THREE.CylinderGeometry(0.1, 0.18, 1.6, 5), x, y);
          b.rotation.z = rz;
        }
        for (let k = 0; k < 3; k++) own(new THREE.CylinderGeometry(0.04, 0.04, 1.2, 4), 0.26 * Math.cos(2 * k), 1 + 1.1 * k, 0.26 * Math.sin(2 * k));
        break;
      }
      case 14:
        for (let k = 0; k < 5; k++) rock(new THREE.SphereGeometry(0.55, 8, 6), -2.4 + 1.2 * k, 0.35);
        for (let k = 0; k < 4; k++) plain(new THREE.SphereGeometry(0.22, 6, 4), 0.1, 1.8, 2.6, -1.8 + 1.2 * k, 0.4);
        break;
      default:
        own(flat(new THREE.PlaneGeometry(0.35, 5)), 0, 0.03);
        sprite(0.8, 0.8, 0.4, 0xffd0a0);
        break;
    }
    const side = i % 2 === 0 ? -1 : 1;
    group.position.set(side * rand(7, 31), 0, 10 - (VENT_SPAN * i) / VOICES);
    group.rotation.y = side < 0 ? 0.5 : -0.5;
    this.scene.add(group);
    return { group, glows, lava, sprites, moving, state };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.clock += dt;

    // 1. Speed and the rig.
    const move = travel(this, 4, 11, intensity, dt);
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;

    // 2. Source layer: exactly zero without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.volcanoFlash *= Math.exp(-dt / 0.5);
    if (r.hasSources) {
      if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) this.volcanoFlash = 1;
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      this.airEmbers = Math.min(0.6, r.high() + 0.5 * r.amp("air"));
    } else {
      this.volcanoFlash = 0;
      this.kick = 0;
      this.bassGlow = 0;
      this.airEmbers = 0;
    }
    if (this.bloom) this.bloom.strength += 0.3 * this.volcanoFlash;

    // 3. The volcano draws close and pulls back.
    this.journey = (this.journey + dt / CYCLE_SEC) % 1;
    const a = 0.5 - 0.5 * Math.cos(2 * Math.PI * this.journey);
    this.approach = a;
    const near = APPROACH * a;
    this.volcano.position.z = -195 + near;
    for (let i = 0; i < this.veins.length; i++) {
      const v = this.veins[i];
      v.sprite.position.z = v.z + near;
    }
    const craterZ = -193 + near;
    this.crater.position.z = craterZ;

    // 4. Camera climbs and looks up as it draws near.
    const w = 2.5 * Math.sin(0.015 * this.dist);
    const cam = this.camera;
    // Through fields and a kept vector: see `ventStep`.
    cam.position.x = w;
    cam.position.y = 4.2 + 28 * a + 0.5 * this.pulse + Math.min(0.4, 0.5 * this.kick);
    cam.position.z = 16;
    cam.up.set(0, 1, 0);
    const aim = this.aim;
    aim.x = 0.3 * w;
    aim.y = 30 + 50 * a;
    aim.z = -120;
    cam.lookAt(aim);
    cam.rotateZ(-0.03 * Math.sin(0.015 * this.dist));
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.12 * tension;

    // 5. Eruptions and ruptures.
    this.eruptOverdue += dt;
    this.eruption = Math.max(this.eruption * Math.exp(-dt / 3.2), 0.25 * this.kick);
    const sec = rd.section;
    const drop = sec.change && sec.kind === "drop";
    if (drop && this.dropFlip % 2 === 1) {
      this.splitZ = RUPTURE_START;
      this.ruptures++;
      this.dropFlip++;
    } else if (drop || this.eruptOverdue > OVERDUE_SEC) {
      const m = drop ? 0.85 + 0.45 * Math.min(1, 2.5 * sec.magnitude) : rand(0.4, 0.7);
      if (drop) this.dropFlip++;
      this.erupt(m, craterZ, drop);
    }

    // 6. Smoke ring.
    if (sec.change && this.smokeRingT < 0) this.smokeRingT = 0;
    if (this.smokeRingT >= 0) {
      this.smokeRingT += dt / SMOKE_RING_SEC;
      const u = this.smokeRingT;
      if (u >= 1) {
        this.smokeRingT = -1;
        this.smokeRing.visible = false;
      } else {
        this.smokeRing.visible = true;
        this.smokeRing.position.set(0, 92 + 50 * u, craterZ);
        this.smokeRing.scale.setScalar(1 + 2.4 * u);
        (this.smokeRing.material as THREE.MeshBasicMaterial).opacity = 0.4 * Math.sin(Math.PI * u);
      }
    }

    // 7. Kick wave.
    this.kickWaveZ += WAVE_SPEED * dt;
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    if ((low > 0.85 || this.kick > 0.55) && this.kickWaveZ > WAVE_GAP) this.kickWaveZ = 0;

    // 8. Ground rupture.
    if (this.splitZ !== null) {
      this.splitZ -= RUPTURE_SPEED * dt;
      if (this.splitZ < RUPTURE_END) this.splitZ = null;
    }

    // 9. Vents.
    this.driveVents(input, move);
    this.fountains.update(dt, move);
    this.bombs.update(dt);

    // 10. Crater glow.
    const bass = frame.cal.bass;
    this.crater.material.color.copy(CRATER).lerp(this.eruptCol, Math.min(1, 1.6 * this.eruption));
    this.crater.material.opacity = 0.25 + 0.3 * bass + 0.55 * this.eruption + Math.min(0.3, 0.25 * this.bassGlow) + 0.25 * this.volcanoFlash;
    this.crater.scale.setScalar(40 + 14 * bass + 38 * this.eruption + Math.min(10, 10 * this.bassGlow));

    // 11. Smoke column.
    const rise = (1.2 + 6 * this.eruption) * dt;
    for (let i = 0; i < this.smoke.length; i++) {
      const s = this.smoke[i];
      s.position.y += rise;
      if (s.position.y > 190) s.position.y = 96;
      s.position.z = craterZ;
      s.material.opacity = 0.2 + 0.25 * this.eruption;
    }

    // 12. Embers.
    const attr = this.embers.geometry.getAttribute("position") as THREE.BufferAttribute;
    const ep = attr.array as Float32Array;
    const settle = (0.8 + 1.4 * intensity) * dt;
    for (let i = 0; i < N_EMBER; i++) {
      const k = i * 3;
      ep[k] += 0.4 * Math.sin(t + i) * dt;
      ep[k + 1] -= settle;
      if (ep[k + 1] < 0) ep[k + 1] += 30;
      ep[k + 2] += move;
      if (ep[k + 2] > 14) ep[k + 2] -= 200;
    }
    attr.needsUpdate = true;
    (this.embers.material as THREE.PointsMaterial).opacity =
      0.3 + 0.35 * intensity + 0.3 * this.eruption + 0.3 * this.airEmbers + Math.min(0.15, 0.2 * this.kick);

    // 13. An eruption reddens the sky and fog.
    if (this.eruption > 0.02) {
      this.col.copy(this.eruptCol).multiplyScalar(0.3);
      const k = 0.6 * this.eruption;
      if (this.scene.background instanceof THREE.Color) this.scene.background.lerp(this.col, k);
      (this.scene.fog as THREE.FogExp2 | null)?.color.lerp(this.col, k);
    }
  }

  private erupt(m: number, craterZ: number, drop: boolean): void {
    this.eruptCol.setHex(lavaColour(Math.random()));
    this.eruptOverdue = 0;
    this.eruption = m;
    // The log is for reading the recent set pieces back; it keeps the latest
    // few so a long show does not grow it without end.
    if (this.eruptions.length >= SET_PIECE_LOG) this.eruptions.shift();
    this.eruptions.push({ t: this.clock, m, drop });
    this.bombs.burst(0, 0, 86, craterZ, {
      color: this.eruptCol, glow: [2.6, 1.6, 1.1], up: 16 + 16 * m, upJitter: 10 + 16 * m, lateral: 6 + 9 * m,
    });
  }

  private driveVents(input: ModeInput, move: number): void {
    const voices = input.frame.voices;
    const wz = this.kickWaveZ;
    const st = this.ventStep;
    st.t = input.timeSec;
    st.dt = input.dt;
    for (let i = 0; i < VOICES; i++) {
      const v = this.vents[i];
      const g = v.group;
      g.position.z += move;
      if (g.position.z > 18) {
        g.position.z -= VENT_SPAN;
        let x = 32 * spreadPan(voices[i] ? voices[i].pan : 0, i);
        if (Math.abs(x) < 7) x = (x < 0 || (x === 0 && i % 2 === 0) ? -1 : 1) * rand(7, 11);
        g.position.x = x;
        g.rotation.y = x < 0 ? 0.5 : -0.5;
      }
      const z = g.position.z;
      const dzw = z + wz;
      const wave = 0.4 * Math.exp(-(dzw * dzw) / (2 * 14 * 14));
      const split = this.splitZ === null ? 0 : Math.exp(-((z - this.splitZ) ** 2) / (2 * 9 * 9));
      const amp = voices[i] ? voices[i].amp : 0;
      const f = Math.min(1.4, this.vFlash[i] + wave + 0.9 * split + 0.3 * this.eruption);
      const col = palColorOf(input.render, i, 16, this.ventCol[i]).lerp(LAVA, 0.55);
      for (let k = 0; k < v.glows.length; k++) {
        const gl = v.glows[k];
        gl.mat.emissive.copy(col);
        gl.mat.emissiveIntensity = gl.base + gl.a * amp + gl.f * f;
      }
      for (let k = 0; k < v.lava.length; k++) v.lava[k].emissive.copy(col);
      for (let k = 0; k < v.sprites.length; k++) v.sprites[k].material.color.copy(col);
      st.a = amp;
      st.f = f;
      this.ventRule(i, v, col);

      const onset = !!(voices[i] && voices[i].onset) && amp > 0.03;
      if ((onset || split > 0.6) && this.fountains.idle(i)) {
        const fb = this.fountainBurst;
        fb.color.copy(col);
        fb.up = 9 + 10 * amp + 8 * split;
        this.fountains.burst(i, g.position.x, FOUNTAIN_Y[i], z, fb);
        this.fountainsThrown++;
      }
    }
  }

  private ventRule(i: number, v: Vent, col: THREE.Color): void {
    const { a, f, t, dt } = this.ventStep;
    const L = v.lava;
    const S = v.sprites;
    switch (i) {
      case 0:
        L[0].emissiveIntensity = 0.15 + a * (1.4 + 0.3 * Math.sin(1.8 * t)) + 2 * f;
        S[0].material.opacity = Math.min(0.5, 0.04 + 0.3 * a + 0.4 * f);
        break;
      case 2:
        L[0].emissiveIntensity = 0.12 + a * (1.6 + 0.3 * Math.sin(5 * t)) + 2.2 * f;
        break;
      case 3:
        for (let k = 0; k < L.length; k++) L[k].emissiveIntensity = 0.06 + (5.6 * a > k ? 1 : 0) * (0.7 + 1.6 * a) + 1.1 * f;
        break;
      case 5: {
        v.state = (v.state + (0.5 + 2.4 * a) * dt) % 2.4;
        L[0].emissive.copy(col).lerp(SULPHUR, 0.6);
        L[0].emissiveIntensity = 0.1 + 1.4 * a + 2 * f;
        const gas = S[0];
        gas.material.color.copy(col).lerp(SULPHUR, 0.55);
        gas.position.y = 0.5 + v.state;
        gas.material.opacity = Math.max(0, 0.26 - 0.1 * v.state) * (0.3 + 1.4 * a + f);
        break;
      }
      case 6: {
        const k = 0.1 + a * (1.8 + 0.4 * Math.sin(2.4 * t)) + 2.6 * f;
        for (let n = 0; n < L.length; n++) L[n].emissiveIntensity = k;
        v.moving[0].scale.set(1, 1 + 0.06 * a, 1);
        break;
      }
      case 7:
        S[0].material.opacity = Math.min(0.6, 0.05 + 0.35 * a + 0.4 * f);
        break;
      case 8: {
        const puff = S[0];
        if (v.state < 0 && f > 0.8) v.state = 0;
        if (v.state >= 0) {
          v.state += 0.9 * dt;
          if (v.state >= 1) v.state = -1;
        }
        const p = Math.max(0, v.state);
        puff.material.color.setHex(0xc8d0d8);
        puff.position.y = 1.5 + 2.4 * p;
        puff.scale.setScalar(1 + 2 * p);
        puff.material.opacity = v.state < 0 ? 0 : 0.3 * (1 - p);
        break;
      }
      case 10:
        this.tmp.copy(col).lerp(EMBER, 0.5);
        for (let k = 0; k < L.length; k++) {
          L[k].emissive.copy(this.tmp);
          L[k].emissiveIntensity = 0.03 + 0.4 * a * Math.max(0, Math.sin(5 * t + 2.3 * k)) + 0.45 * f;
        }
        break;
      case 12: {
        v.state = (v.state + (1 + 6 * a) * dt) % L.length;
        for (let k = 0; k < L.length; k++) {
          const d = k - v.state;
          const near = Math.exp(-1.1 * d * d);
          L[k].emissiveIntensity = 0.03 + near * (0.3 + 0.4 * a) + 0.35 * f;
        }
        break;
      }
      case 13:
        this.tmp.copy(col).lerp(LAVA, 0.5);
        for (let n = 0; n < L.length; n++) {
          L[n].emissive.copy(this.tmp);
          L[n].emissiveIntensity = 0.1 + 1.8 * a + 2.8 * f;
        }
        break;
      case 15:
        L[0].emissiveIntensity = 0.1 + a * (1.8 + 0.7 * Math.sin(15 * t)) + 3 * f;
        S[0].material.opacity = Math.min(1, 0.03 + a * (0.3 + 0.2 * Math.sin(13 * t)) + 0.5 * f);
        break;
      default:
        break;
    }
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (pts: THREE.Points) => Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      journey: this.journey,
      approach: this.approach,
      eruptOverdue: this.eruptOverdue,
      eruption: this.eruption,
      eruptCol: this.eruptCol.getHex(),
      eruptions: this.eruptions.map((e) => ({ ...e })),
      dropFlip: this.dropFlip,
      ruptures: this.ruptures,
      splitZ: this.splitZ,
      smokeRingT: this.smokeRingT,
      kickWaveZ: this.kickWaveZ,
      volcanoFlash: this.volcanoFlash,
      kick: this.kick,
      bassGlow: this.bassGlow,
      airEmbers: this.airEmbers,
      fountainsThrown: this.fountainsThrown,
      craterZ: this.crater?.position.z ?? null,
      rain: rd?.rain ?? null,
      counts: {
        fountain: this.fountains?.perEmitter,
        bombs: this.bombs?.perEmitter,
        embers: this.embers ? drawn(this.embers) : 0,
        vents: this.vents.length,
      },
    };
  }
}
