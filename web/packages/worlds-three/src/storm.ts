// Storm Front: a drive along a wet road across dark plains under a violent
// sky. Three tornado funnels twist on the horizon with debris at their feet,
// low clouds glow with every flash, slanted rain sweeps across, scrub bends in
// the wind, lonely houses flicker and two cars share the road. Lightning is the
// instrument: percussive sources (or, without sources, strong voice onsets)
// call bolts down where the sound sits in the stereo field, confident
// downbeats add more, and a drop brings the funnels closer with a triple
// strike. Every element is built once and recycled by wrapping.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { jitterGeometry, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { JourneyRig, type RigReading } from "./rig";
import { bumpTexture, glowTexture } from "./textures";
import { ownCopy, rand } from "./parts";
import { boxCloud } from "./kits/particles";
import { scrollRow } from "./kits/road";
import { Pose } from "./kits/pose";
import { travel } from "./kits/travel";

const DEPTH = 320;
const CLOUD_Y = 58;
const N_FUNNEL = 3;
const N_RAIN = 900;
const N_SCRUB = 90;
const N_CLOUD = 12;
const N_DASH = 24;
const N_HOUSE = 3;
const N_CAR = 2;
const N_FENCE = 36;
const CAR_SPAN = 256;
const RAIN_SPAN = 120;

/** Percussive sources that call bolts, with the amp each must pass and its cooldown. */
const STRIKING: Record<string, { amp: number; cooldown: number }> = {
  kick: { amp: 0.16, cooldown: 1.4 },
  snare: { amp: 0.16, cooldown: 1.4 },
  hats: { amp: 0.12, cooldown: 0.5 },
  drums: { amp: 0.16, cooldown: 1.4 },
  bass: { amp: 0.16, cooldown: 1.4 },
};
const VOICE_AMP = 0.22;
const VOICE_COOLDOWN = 2.4;
const DROP_VOICES = [0, 5, 10];
const FLASH_WHITE = new THREE.Color(0xcdd6f4);

/** A source id folded to 0..15, standing in for a voice index when its pan is spread. */
export function sourceSeed(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (31 * h + id.charCodeAt(i)) & 15;
  return h;
}

interface Funnel {
  mesh: THREE.Mesh;
  mat: THREE.MeshStandardMaterial;
  debris: THREE.Sprite;
  homeZ: number;
  drift: number;
  spin: number;
}

interface House {
  group: THREE.Group;
  window: THREE.Sprite;
}

interface Car {
  group: THREE.Group;
  speed: number;
}

export interface StrikeCounts {
  voice: number;
  source: number;
  downbeat: number;
  drop: number;
  /** Strikes that found a free bolt. */
  shown: number;
}

/** One source's time left before it may strike again. */
interface SourceCooldown {
  readonly id: string;
  left: number;
}

export class StormWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  dist = 0;
  speed = 7;
  approach = 0;
  readonly voiceCooldown = new Float32Array(VOICES);
  /** Kept for every source ever seen. */
  /**
   * Each source's strike cooldown, kept in a record of its own (a number kept in a map is
   * boxed at every store) and in a list walked by index, so a frame allocates nothing.
   */
  private readonly cooldowns: SourceCooldown[] = [];
  private readonly cooldownOf = new Map<string, SourceCooldown>();
  readonly strikes: StrikeCounts = { voice: 0, source: 0, downbeat: 0, drop: 0, shown: 0 };
  /** Shortest time between two strikes of one source, per source id. */
  private readonly sourceGap = new Map<string, number>();
  private readonly sourceLast = new Map<string, number>();
  farmWindowOpacity = 0;
  houseWindowOpacity = 0;
  poolOpacity = 0;
  rainOpacity = 0;
  cloudOpacity = 0;
  private reading: RigReading | null = null;
  private clock = 0;

  rig!: JourneyRig;
  scrubMesh!: THREE.InstancedMesh;
  dashMesh!: THREE.InstancedMesh;
  fenceMesh!: THREE.InstancedMesh;
  rain!: THREE.Points;
  private readonly scrub = new Float32Array(N_SCRUB * 3); // x z scale
  private readonly dashZ = new Float32Array(N_DASH);
  private clouds: THREE.Sprite[] = [];
  private funnels: Funnel[] = [];
  private houses: House[] = [];
  private farmWindow!: THREE.Sprite;
  private cars: Car[] = [];
  private pool!: THREE.Mesh;

  private readonly pose = new Pose();
  private readonly col = new THREE.Color();

  constructor() {
    super();
    this.bloomThresholdBase = 0.4;
    this.bloomStrengthBase = 0.55;
    this.envIntensity = 0.18;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(scene, {
      night: 0x10131c,
      sunrise: 0x4a4248,
      morning: 0x3a4440,
      day: 0x3f4a44,
      evening: 0x2a3038,
      sunset: 0x4a3a40,
      ambientNight: 0x6a7490,
      ambientNightI: 1.2,
      ambientDay: 0x8a94a0,
      ambientDayI: 1.5,
      dirNight: 0x9aa8cc,
      dirNightI: 0.5,
      dirDay: 0xb0b8c0,
      dirDayI: 0.9,
      dirPos: [-20, 60, 40],
      fogNight: 0.0075,
      fogDay: 0.006,
      fogRain: 0.003,
      weather: { bias: 0.35, rainStart: 0.7 },
      rain: false,
      lightning: { bolts: { count: 8, cloudY: CLOUD_Y } },
      flashScale: 0.4,
      celestial: {},
    });

    // Ground: the shared bump at its own repeat, in a copy of its own freed with the world.
    const bump = ownCopy(bumpTexture());
    bump.repeat.set(30, 40);
    const ground = new THREE.Mesh(
      new THREE.PlaneGeometry(360, 420),
      new THREE.MeshStandardMaterial({ color: 0x1b2018, roughness: 1, bumpMap: bump, bumpScale: 0.5 }),
    );
    ground.rotation.x = -Math.PI / 2;
    ground.position.set(0, -0.02, -196);
    scene.add(ground);

    // Scrub: sides alternate, 6 … 56 out from the road.
    this.scrubMesh = new THREE.InstancedMesh(
      jitterGeometry(new THREE.ConeGeometry(1.1, 1.6, 7, 2), 0.12),
      new THREE.MeshStandardMaterial({ color: 0x232a1d, roughness: 0.95 }),
      N_SCRUB,
    );
    for (let i = 0; i < N_SCRUB; i++) {
      const k = i * 3;
      this.scrub[k] = (i % 2 === 0 ? -1 : 1) * rand(6, 56);
      this.scrub[k + 1] = 14 - ((i + Math.random()) * DEPTH) / N_SCRUB;
      this.scrub[k + 2] = rand(0.6, 1.8);
    }

    // Low clouds. They and the funnels stand at the horizon the storm is about, beyond what
    // the rain fog lets through, so fog leaves them alone.
    for (let i = 0; i < N_CLOUD; i++) {
      const c = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: 0x1a1e2c, transparent: true, opacity: 0.3, depthWrite: false, fog: false }),
      );
      c.scale.set(rand(80, 140), 26, 1);
      c.position.set(rand(-110, 110), rand(68, 82), rand(-260, -40));
      scene.add(c);
      this.clouds.push(c);
    }

    // Tornado funnels with their debris.
    const funnelGeo = jitterGeometry(new THREE.CylinderGeometry(10, 1.4, 66, 10, 8, true), 0.6);
    for (let i = 0; i < N_FUNNEL; i++) {
      const mat = new THREE.MeshStandardMaterial({
        color: 0x4a5468, emissive: 0x232a3a, emissiveIntensity: 0.4, side: THREE.DoubleSide, transparent: true, opacity: 0.8, depthWrite: false, fog: false,
      });
      const mesh = new THREE.Mesh(i === 0 ? funnelGeo : funnelGeo.clone(), mat);
      const homeZ = -170 - 30 * i;
      mesh.position.set((i - 1) * 70 + rand(-15, 15), 32, homeZ);
      const debris = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0x5a5448, transparent: true, depthWrite: false, fog: false }));
      debris.scale.set(16, 5, 1);
      scene.add(mesh, debris);
      this.funnels.push({ mesh, mat, debris, homeZ, drift: Math.random() < 0.5 ? -1 : 1, spin: rand(1.5, 2.5) });
    }

    // The wet road, its dashes and the headlights' pool.
    const road = new THREE.Mesh(
      new THREE.PlaneGeometry(9, 420),
      new THREE.MeshStandardMaterial({ color: 0x16181e, roughness: 0.35, metalness: 0.5 }),
    );
    road.rotation.x = -Math.PI / 2;
    road.position.set(0, 0, -196);
    scene.add(road);
    this.dashMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(0.18, 0.02, 2.6),
      new THREE.MeshStandardMaterial({ color: 0xd8d2b8, emissive: 0xd8d2b8, emissiveIntensity: 0.3 }),
      N_DASH,
    );
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = 14 - (i * DEPTH) / N_DASH;
    this.pool = new THREE.Mesh(
      new THREE.PlaneGeometry(11, 26),
      new THREE.MeshBasicMaterial({ map: glow, color: 0xfff1d6, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.pool.rotation.x = -Math.PI / 2;
    this.pool.position.set(0, 0.03, -8);
    scene.add(this.dashMesh, this.pool);

    // Lonely houses and the farmhouse that stays put.
    const dark = new THREE.MeshStandardMaterial({ color: 0x14161a, roughness: 0.9 });
    const roofMat = new THREE.MeshStandardMaterial({ color: 0x0d0e11, roughness: 0.9 });
    const makeHouse = (w: number, h: number, d: number): House => {
      const group = new THREE.Group();
      const body = new THREE.Mesh(new THREE.BoxGeometry(w, h, d), dark);
      body.position.y = h / 2;
      const roof = new THREE.Mesh(new THREE.ConeGeometry(Math.max(w, d) * 0.75, h * 0.6, 4), roofMat);
      roof.position.y = h + h * 0.3;
      roof.rotation.y = Math.PI / 4;
      const win = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: 0xffc468, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      win.scale.set(w * 0.3, h * 0.35, 1);
      win.position.set(0, h * 0.45, d / 2 + 0.05);
      group.add(body, roof, win);
      scene.add(group);
      return { group, window: win };
    };
    for (let i = 0; i < N_HOUSE; i++) {
      const w = rand(7, 11);
      const h = makeHouse(w, w * 0.6, w * 0.8);
      h.group.position.set((Math.random() < 0.5 ? -1 : 1) * rand(16, 34), 0, -40 - 110 * i);
      this.houses.push(h);
    }
    const farm = makeHouse(10, 6, 8);
    farm.group.position.set(48, 0, -95);
    this.farmWindow = farm.window;

    // Two cars, red lamps towards us.
    for (let i = 0; i < N_CAR; i++) {
      const group = new THREE.Group();
      const body = new THREE.Mesh(new THREE.BoxGeometry(1.8, 1.1, 4.2), new THREE.MeshStandardMaterial({ color: 0x1a1c22, roughness: 0.3, metalness: 0.8 }));
      body.position.y = 0.65;
      group.add(body);
      for (const lx of [-0.65, 0.65]) {
        const lamp = new THREE.Sprite(
          new THREE.SpriteMaterial({ map: glow, color: 0xff3526, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
        );
        lamp.scale.setScalar(0.9);
        lamp.position.set(lx, 0.75, 2.15);
        group.add(lamp);
      }
      group.position.set(i === 0 ? -2.2 : 2.2, 0, i === 0 ? -30 : -90);
      scene.add(group);
      this.cars.push({ group, speed: rand(4, 8) });
    }

    // Fence posts beside the road, nearest first so a thinner scene keeps the front ones.
    this.fenceMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(0.18, 1.4, 0.18),
      new THREE.MeshStandardMaterial({ color: 0x2a2620, roughness: 1 }),
      N_FENCE,
    );
    for (let i = 0; i < N_FENCE; i++) {
      this.pose.p.set(i % 2 === 0 ? -7 : 7, 0.7, 10 - 9 * (i >> 1));
      this.fenceMesh.setMatrixAt(i, this.pose.m4.compose(this.pose.p, this.pose.q.identity(), this.pose.s.set(1, 1, 1)));
    }

    // Slanted rain.
    this.rain = boxCloud(N_RAIN, -35, 35, 0, 30, -106, 14, { map: glow, size: 0.18, color: 0x9fb0d8, opacity: 0.4 });
    scene.add(this.scrubMesh, this.fenceMesh, this.rain);

    for (const m of [this.scrubMesh, this.dashMesh]) {
      m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
      m.frustumCulled = false;
    }
    this.writeInstances(0, 0);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const intensity = input.render.intensity;
    this.clock += dt;

    // 1. Speed and the rig.
    const move = travel(this, 7, 18, intensity, dt);
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    const rain = rd.rain;
    const flash = rd.flash;

    // 2. Camera, low on the road, looking up at the storm.
    const w = 2 * Math.sin(0.014 * this.dist);
    const cam = this.camera;
    cam.position.set(w, 3.4 + 0.3 * this.pulse, 14);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.look.set(0.3 * w, 16, -110));
    cam.rotateZ(-0.03 * Math.sin(0.014 * this.dist));

    // 3. A drop brings the funnels in with a triple strike.
    this.approach *= Math.exp(-dt / 6);
    if (rd.section.change && rd.section.kind === "drop") {
      this.approach = 1;
      for (let i = 0; i < DROP_VOICES.length; i++) {
        const v = DROP_VOICES[i];
        this.strike(55 * spreadPan(frame.voices[v] ? frame.voices[v].pan : 0, v), rand(-130, -70), "drop");
      }
    }

    // 4. Strikes.
    this.strikesFrom(input, rd);

    // 5. Windows dip when lightning flashes.
    this.farmWindowOpacity = Math.max(0.12, 0.4 - 0.35 * flash + 0.04 * Math.sin(9 * t));
    this.houseWindowOpacity = Math.max(0.1, 0.35 - 0.3 * flash + 0.05 * Math.sin(7 * t));
    this.farmWindow.material.opacity = this.farmWindowOpacity;
    for (let i = 0; i < this.houses.length; i++) {
      const h = this.houses[i];
      h.window.material.opacity = this.houseWindowOpacity;
    }

    // 6. Funnels.
    const violence = (0.7 + 0.5 * intensity) * (0.55 + 0.45 * rain);
    const ease = Math.min(1, 0.5 * dt);
    for (let i = 0; i < this.funnels.length; i++) {
      const f = this.funnels[i];
      const m = f.mesh;
      m.position.x += f.drift * (1 + intensity) * dt;
      if (Math.abs(m.position.x) > 110) f.drift = -Math.sign(m.position.x) * Math.abs(f.drift);
      const spin = f.spin * (1 + 2 * intensity);
      m.rotation.y += spin * dt;
      m.position.z += (f.homeZ + 50 * this.approach - m.position.z) * ease;
      m.scale.set(violence, 0.7 + 0.3 * rain, violence);
      f.mat.opacity = 0.45 + 0.5 * rain;
      const foot = 32 - 33 * m.scale.y;
      f.debris.position.set(m.position.x, foot + 2.5, m.position.z);
      f.debris.material.rotation += 2 * spin * dt;
      f.debris.material.opacity = (0.15 + 0.3 * rain) * violence;
    }

    // 7. Road, houses, cars, scrub.
    scrollRow(this.dashZ, move, 14, DEPTH);
    this.poolOpacity = 0.12 + 0.1 * this.pulse + 0.1 * flash;
    (this.pool.material as THREE.MeshBasicMaterial).opacity = this.poolOpacity;
    for (let i = 0; i < this.houses.length; i++) {
      const h = this.houses[i];
      const g = h.group;
      g.position.z += move;
      if (g.position.z > 24) {
        g.position.z -= DEPTH;
        g.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(16, 34);
      }
    }
    for (let i = 0; i < this.cars.length; i++) {
      const c = this.cars[i];
      const g = c.group;
      if (move > 0) g.position.z += c.speed * dt + 0.4 * move;
      if (g.position.z > 16) g.position.z -= CAR_SPAN;
    }
    for (let i = 0; i < N_SCRUB; i++) {
      const k = i * 3;
      this.scrub[k + 1] += move;
      if (this.scrub[k + 1] > 14) {
        this.scrub[k + 1] -= DEPTH;
        this.scrub[k] = (i % 2 === 0 ? -1 : 1) * rand(6, 56);
      }
    }
    this.writeInstances(t, intensity);

    // 8. Rain, slanted by the music.
    const slant = 6 + 10 * intensity;
    const fall = (10 + 8 * intensity) * dt;
    const side = -0.4 * slant * dt;
    const attr = this.rain.geometry.getAttribute("position") as THREE.BufferAttribute;
    const rp = attr.array as Float32Array;
    for (let i = 0; i < N_RAIN; i++) {
      const k = i * 3;
      rp[k] += side;
      rp[k + 1] -= fall;
      rp[k + 2] += move;
      if (rp[k + 1] < 0) {
        rp[k + 1] += 30;
        rp[k] = rand(-35, 35);
      }
      if (rp[k + 2] > 14) rp[k + 2] -= RAIN_SPAN;
    }
    attr.needsUpdate = true;
    this.rainOpacity = 0.15 + 0.4 * rain;
    (this.rain.material as THREE.PointsMaterial).opacity = this.rainOpacity;

    // 9. Clouds glow with every flash.
    this.cloudOpacity = 0.18 + 0.25 * rain + 0.3 * flash;
    for (let i = 0; i < this.clouds.length; i++) {
      const c = this.clouds[i];
      c.position.x += 2 * Math.sin(0.2 * t + c.position.z) * dt;
      c.material.opacity = this.cloudOpacity;
    }

    // 10. A flash blanches the sky and fog toward a pale tint of the palette.
    if (flash > 0.02) {
      palColor(input.render, 0.5, this.col).lerp(FLASH_WHITE, 0.7);
      const k = 0.35 * flash;
      if (this.scene.background instanceof THREE.Color) this.scene.background.lerp(this.col, k);
      const fog = this.scene.fog as THREE.FogExp2 | null;
      fog?.color.lerp(this.col, k);
    }
  }

  private strikesFrom(input: ModeInput, rd: RigReading): void {
    const frame = input.frame;
    const sources = frame.sources;
    const intensity = input.render.intensity;
    const rain = rd.rain;
    const dt = input.dt;
    const cooldowns = this.cooldowns;
    for (let i = 0; i < cooldowns.length; i++) if (cooldowns[i].left > 0) cooldowns[i].left -= dt;
    for (let i = 0; i < VOICES; i++) if (this.voiceCooldown[i] > 0) this.voiceCooldown[i] -= dt;
    const allowed = intensity > 0.28 && rain > 0.3;
    if (sources && sources.length > 0) {
      for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        let cd = this.cooldownOf.get(s.id);
        if (!cd) {
          cd = { id: s.id, left: 0 };
          this.cooldownOf.set(s.id, cd);
          cooldowns.push(cd);
        }
        const cooldown = cd.left;
        const rule = Object.hasOwn(STRIKING, s.kind) ? STRIKING[s.kind] : undefined;
        if (!allowed || !rule || !s.onset || s.amp <= rule.amp || cooldown > 0) continue;
        this.strike(55 * spreadPan(s.pan, sourceSeed(s.id)), rand(-130, -60), "source");
        cd.left = rule.cooldown;
        const last = this.sourceLast.get(s.id);
        if (last !== undefined) this.sourceGap.set(s.id, Math.min(this.sourceGap.get(s.id) ?? Infinity, this.clock - last));
        this.sourceLast.set(s.id, this.clock);
      }
    } else if (allowed) {
      const voices = frame.voices;
      for (let i = 0; i < VOICES; i++) {
        const v = voices[i];
        if (!v || !v.onset || v.amp <= VOICE_AMP || this.voiceCooldown[i] > 0) continue;
        this.strike(55 * spreadPan(v.pan, i), rand(-130, -60), "voice");
        this.voiceCooldown[i] = VOICE_COOLDOWN;
      }
    }
    const b = frame.beat;
    if (b && b.bpm > 0 && b.onDownbeat && b.confidence > 0.4 && intensity > 0.3) this.strike(rand(-35, 35), rand(-115, -75), "downbeat");
  }

  private strike(x: number, z: number, why: Exclude<keyof StrikeCounts, "shown">): void {
    this.strikes[why]++;
    if (this.rig.strikeAt(x, z)) this.strikes.shown++;
  }

  private writeInstances(t: number, intensity: number): void {
    const { m4, q, e, p, s } = this.pose;
    const sway = 0.5 + intensity;
    for (let i = 0; i < N_SCRUB; i++) {
      const k = i * 3;
      const sc = this.scrub[k + 2];
      p.set(this.scrub[k], 0.8 * sc, this.scrub[k + 1]);
      q.setFromEuler(e.set(0, i, 0.12 * Math.sin(3 * t + i) * sway));
      this.scrubMesh.setMatrixAt(i, m4.compose(p, q, s.set(sc, sc, sc)));
    }
    q.identity();
    s.set(1, 1, 1);
    for (let i = 0; i < N_DASH; i++) {
      p.set(0, 0.01, this.dashZ[i]);
      this.dashMesh.setMatrixAt(i, m4.compose(p, q, s));
    }
    this.scrubMesh.instanceMatrix.needsUpdate = true;
    this.dashMesh.instanceMatrix.needsUpdate = true;
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const f0 = this.funnels[0];
    const drawn = (pts: THREE.Points) => Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      approach: this.approach,
      rain: rd?.rain ?? null,
      flash: rd?.flash ?? null,
      weatherTarget: this.rig?.weather?.target ?? null,
      strikes: { ...this.strikes },
      boltsAlive: this.rig?.bolts?.alive ?? 0,
      voiceCooldown: Array.from(this.voiceCooldown),
      sourceCooldown: Object.fromEntries(this.cooldowns.map((c) => [c.id, c.left])),
      sourceGap: Object.fromEntries(this.sourceGap),
      funnelZ: this.funnels.map((f) => f.mesh.position.z),
      funnelX: this.funnels.map((f) => f.mesh.position.x),
      funnelOpacity: f0?.mat.opacity ?? null,
      funnelScale: f0 ? [f0.mesh.scale.x, f0.mesh.scale.y, f0.mesh.scale.z] : null,
      debrisOpacity: f0?.debris.material.opacity ?? null,
      farmWindowOpacity: this.farmWindowOpacity,
      houseWindowOpacity: this.houseWindowOpacity,
      poolOpacity: this.poolOpacity,
      rainOpacity: this.rainOpacity,
      cloudOpacity: this.cloudOpacity,
      cars: this.cars.map((c) => c.group.position.z),
      counts: {
        scrub: this.scrubMesh?.count,
        dashes: this.dashMesh?.count,
        fence: this.fenceMesh?.count,
        rain: this.rain ? drawn(this.rain) : 0,
        clouds: this.clouds.length,
        funnels: this.funnels.length,
        houses: this.houses.length,
        cars: this.cars.length,
      },
    };
  }
}
