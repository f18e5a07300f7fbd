// Fireworks Bay: a night harbour seen from a boat. A skyline with lit windows
// across the bay, a moon and its shimmer on the water, small boats and two
// ships bobbing with their lamps, six lasers swaying over the city. The music
// is the show: voice onsets launch shells from the water in their voice
// colour, placed by their stereo position; separated sources burst at once in
// the sky in their identity colour, heavy instruments high and hats low.
// Downbeats add a volley, a drop fires a finale of sixteen shells. All shells
// share one point cloud from a fixed pool; the camera only sways.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { glowSprite, rand } from "./parts";
import { sourceSeed } from "./storm";
import { canvas, glowTexture } from "./textures";

export const N_SHELL = 26;
export const BURST = 46;
/** Points of one shell: its rising head, then its burst. */
const STRIDE = 1 + BURST;
export const CLOUD_POINTS = N_SHELL * STRIDE;
const N_LASER = 6;
const N_BUILDING = 38;
const N_BOAT = 3;
const G = 9.5;
const RISE_SEC = 0.5;
const BURST_SEC = 1.7;
const FINALE_DECAY_SEC = 1.6;
const AUDIBLE = 0.02;
const SOURCE_AMP = 0.03;
const VOICE_AMP = 0.02;
/** Where free shells keep their points: under the water, which hides them. */
const PARK_Y = -20;
const SKY = 0x05070f;
const PULSE_SKY = new THREE.Color(0x303a5c);
const FINALE_SKY = new THREE.Color(0x404868);
const LAMP = 0xffb868;
const LOG = 32;

/** How high a source's burst goes, by its kind. */
const LAUNCH_POWER: Record<string, number> = {
  kick: 1, drums: 0.95, bass: 0.9, snare: 0.6, vocals: 0.6, harmony: 0.55, guitar: 0.55, piano: 0.55,
  other: 0.5, band: 0.5, air: 0.42, hats: 0.32,
};

export function launchPower(kind: string): number {
  return Object.prototype.hasOwnProperty.call(LAUNCH_POWER, kind) ? LAUNCH_POWER[kind] : 0.5;
}

/** Shell colour of a burst: the head shows 0.7 + 0.3 of the colour, a burst 2.4·(1 − k)² of it. */
export function burstGain(age: number): number {
  const k = Math.min(1, age / BURST_SEC);
  return 2.4 * (1 - k) * (1 - k);
}

/** The window texture: 64 × 128 dark, a 4 × 5 px window every 8 px, 40 % lit, three in four warm. */
function paintWindows(): THREE.CanvasTexture {
  const [c, ctx] = canvas(64, 128);
  ctx.fillStyle = "#07080c";
  ctx.fillRect(0, 0, 64, 128);
  for (let y = 0; y < 128; y += 8) {
    for (let x = 0; x < 64; x += 8) {
      if (Math.random() >= 0.4) continue;
      ctx.fillStyle = Math.random() < 0.75 ? "#ffc878" : "#a8c8ff";
      ctx.fillRect(x + 2, y + 2, 4, 5);
    }
  }
  const t = new THREE.CanvasTexture(c);
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  t.colorSpace = THREE.SRGBColorSpace;
  return t;
}

interface Shell {
  active: boolean;
  bursting: boolean;
  x: number;
  y: number;
  z: number;
  speed: number;
  age: number;
  rise: number;
  color: THREE.Color;
  vel: Float32Array;
  pos: Float32Array;
  reflection: number;
}

interface Floater {
  group: THREE.Group;
  seed: number;
  /** Height it bobs about. */
  y0: number;
  /** Drift speed along x; ships keep 0. */
  vx: number;
  yaw: number;
  lamps: THREE.SpriteMaterial[];
}

interface Laser {
  sprite: THREE.Sprite;
  phase: number;
  seed: number;
}

/** What made a launch, for the probe's log of the last launches. */
type Why = "voice" | "source" | "volley" | "finale";

interface LaunchRecord {
  why: Why;
  shell: number;
  amp: number;
  /** Launch power of an instant burst; 0 for a shell that rises. */
  power: number;
  x: number;
  y: number;
  z: number;
  t: number;
}

export class FireworksWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  drift = 0;
  finale = 0;
  audible = false;
  readonly sections = new SectionTracker();
  /** Launches that found a shell, by what made them, and those dropped for want of one. */
  readonly launches = { voice: 0, source: 0, volley: 0, finale: 0, dropped: 0 };
  /** Downbeat volleys fired, and the last one's size with the calibrated energy and bar it came from. */
  readonly volley = { count: 0, n: 0, energy: 0, bar: 0 };
  /** Section changes seen, and the kind of the last. */
  readonly section = { changes: 0, kind: "none" as string };
  shells: Shell[] = [];
  cloud!: THREE.Points;
  private reflections: THREE.Sprite[] = [];
  private lasers: Laser[] = [];
  private boats: Floater[] = [];
  private ships: Floater[] = [];
  private buildings: THREE.Mesh[] = [];
  private clock = 0;
  private lampOpacity = 0.35;
  private readonly log: LaunchRecord[] = Array.from({ length: LOG }, () => ({ why: "voice" as Why, shell: -1, amp: 0, power: 0, x: 0, y: 0, z: 0, t: 0 }));
  private logNext = 0;
  private logCount = 0;
  private readonly sky = new THREE.Color(SKY);
  private readonly skyBase = new THREE.Color(SKY);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();

  constructor() {
    super();
    this.bloomThresholdBase = 0.3;
    this.bloomStrengthBase = 0.75;
    this.envIntensity = 0.12;
  }

  override build(): void {
    const scene = this.scene;
    // No shadows in this world, in low-end mode or not.
    if (this.renderer) this.renderer.shadowMap.enabled = false;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, 0.006);
    scene.add(new THREE.AmbientLight(0x2c3450, 1));
    const moonLight = new THREE.DirectionalLight(0x9fb4e8, 0.4);
    moonLight.position.set(40, 60, 30);
    scene.add(moonLight);
    const glow = glowTexture();

    // Water.
    const water = new THREE.Mesh(
      new THREE.PlaneGeometry(500, 400),
      new THREE.MeshStandardMaterial({ color: 0x070d18, roughness: 0.3, metalness: 0.3 }),
    );
    water.rotation.x = -Math.PI / 2;
    water.position.z = -150;
    scene.add(water);

    // Skyline: 38 boxes sharing one window texture; each box's UVs tile it at one window per unit.
    // The base's dispose frees it with the skyline's material.
    const windows = paintWindows();
    const cityMat = new THREE.MeshStandardMaterial({
      color: 0xffffff, map: windows, emissive: 0xffffff, emissiveMap: windows, emissiveIntensity: 0.55, roughness: 0.8,
    });
    for (let i = 0; i < N_BUILDING; i++) {
      const w = rand(4, 13);
      const h = rand(6, 28);
      const geo = new THREE.BoxGeometry(w, h, 6);
      const uv = geo.getAttribute("uv") as THREE.BufferAttribute;
      const u0 = Math.random();
      for (let k = 0; k < uv.count; k++) uv.setXY(k, u0 + uv.getX(k) * (w / 8), uv.getY(k) * (h / 16));
      const b = new THREE.Mesh(geo, cityMat);
      b.position.set(-130 + (260 * (i + rand(0.1, 0.9))) / N_BUILDING, h / 2, rand(-203, -185));
      scene.add(b);
      this.buildings.push(b);
    }

    // Moon, its shimmer on the water, the city's glow.
    const moon = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xe8ecff, transparent: true, depthWrite: false, fog: false }));
    moon.scale.setScalar(22);
    moon.position.set(85, 55, -240);
    const shimmer = new THREE.Mesh(
      new THREE.PlaneGeometry(10, 130),
      new THREE.MeshBasicMaterial({ map: glow, color: 0x9fb4e8, transparent: true, opacity: 0.5, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    shimmer.rotation.set(-Math.PI / 2, 0, -0.15);
    shimmer.position.set(70, 0.15, -110);
    const cityGlow = glowSprite(360, 50, 0xff9a58, 0.18);
    cityGlow.material.fog = false;
    cityGlow.position.set(0, 12, -200);
    scene.add(moon, shimmer, cityGlow);

    // Boats and ships.
    const hullMat = new THREE.MeshStandardMaterial({ color: 0x15181f, roughness: 0.7 });
    const deckMat = new THREE.MeshStandardMaterial({ color: 0x262a33, roughness: 0.8 });
    const lamp = (color: number, size: number): THREE.Sprite => glowSprite(size, size, color, 0.35);
    for (let i = 0; i < N_BOAT; i++) {
      const group = new THREE.Group();
      const hull = new THREE.Mesh(new THREE.BoxGeometry(5, 0.9, 1.8), hullMat);
      const cabin = new THREE.Mesh(new THREE.BoxGeometry(1.6, 1, 1.3), deckMat);
      cabin.position.set(-0.6, 0.9, 0);
      const l = lamp(LAMP, 1.6);
      l.position.set(0.6, 1.7, 0);
      group.add(hull, cabin, l);
      group.position.set(-60 + 55 * i, 0.6, -60 - 22 * i);
      const vx = (Math.random() < 0.5 ? -1 : 1) * 0.7;
      scene.add(group);
      this.boats.push({ group, seed: rand(0, 6.283), y0: 0.6, vx, yaw: vx > 0 ? 0 : Math.PI, lamps: [l.material] });
    }
    const ships: [number, number, number, number][] = [
      [-95, 0.4, -120, 0.3],
      [88, 0.4, -150, -0.25],
    ];
    for (const [x, y, z, yaw] of ships) {
      const group = new THREE.Group();
      const hull = new THREE.Mesh(new THREE.BoxGeometry(22, 2.4, 5), hullMat);
      const bow = new THREE.Mesh(new THREE.CylinderGeometry(0, 2.5, 4, 3, 1), hullMat);
      bow.rotation.set(0, 0, -Math.PI / 2);
      bow.scale.set(1, 1, 0.95);
      bow.position.set(13, 0, 0);
      const castle = new THREE.Mesh(new THREE.BoxGeometry(5, 3.2, 4), deckMat);
      castle.position.set(-6, 2.8, 0);
      const mast = new THREE.Mesh(new THREE.CylinderGeometry(0.15, 0.2, 9, 6), deckMat);
      mast.position.set(2, 5.7, 0);
      group.add(hull, bow, castle, mast);
      const lamps: THREE.SpriteMaterial[] = [];
      for (let k = 0; k < 7; k++) {
        const l = lamp(LAMP, 1.3);
        l.position.set(-9.5 + 3.2 * k, 1.6, 2.6);
        group.add(l);
        lamps.push(l.material);
      }
      const red = lamp(0xff3020, 1.4);
      red.position.set(2, 10.4, 0);
      group.add(red);
      lamps.push(red.material);
      group.position.set(x, y, z);
      group.rotation.y = yaw;
      scene.add(group);
      this.ships.push({ group, seed: rand(0, 6.283), y0: y, vx: 0, yaw, lamps });
    }

    // The shell cloud: one additive point cloud with vertex colours for every shell and burst.
    const pos = new Float32Array(CLOUD_POINTS * 3);
    const colors = new Float32Array(CLOUD_POINTS * 3);
    for (let i = 0; i < CLOUD_POINTS; i++) pos[i * 3 + 1] = PARK_Y;
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3).setUsage(THREE.DynamicDrawUsage));
    geo.setAttribute("color", new THREE.BufferAttribute(colors, 3).setUsage(THREE.DynamicDrawUsage));
    this.cloud = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        map: glow, size: 3.4, vertexColors: true, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, fog: false,
      }),
    );
    this.cloud.frustumCulled = false;
    scene.add(this.cloud);
    for (let i = 0; i < N_SHELL; i++) {
      this.shells.push({
        active: false, bursting: false, x: 0, y: PARK_Y, z: 0, speed: 0, age: 0, rise: RISE_SEC, color: new THREE.Color(),
        vel: new Float32Array(BURST * 3), pos: new Float32Array(BURST * 3), reflection: 0,
      });
      const r = glowSprite(16, 5, 0xffffff, 0);
      r.position.set(0, 0.2, -100);
      r.visible = false;
      scene.add(r);
      this.reflections.push(r);
    }

    // Lasers over the skyline.
    for (let i = 0; i < N_LASER; i++) {
      const s = glowSprite(1.1, 70, 0xffffff, 0);
      s.material.fog = false;
      s.position.set(-50 + 20 * i, 33, -120);
      scene.add(s);
      this.lasers.push({ sprite: s, phase: 0, seed: 1.7 * i });
    }
  }

  /** A shell rises from the water at the voice's place across the bay; none free, nothing happens. */
  launch(voice: number, pan: number, amp: number, render: RenderParams, why: Why = "voice"): number {
    const i = this.freeShell();
    if (i < 0) return this.drop();
    const s = this.shells[i];
    s.active = true;
    s.bursting = false;
    s.x = 70 * spreadPan(pan, voice) + rand(-4, 4);
    s.y = 0.5;
    s.z = rand(-130, -60);
    s.speed = 46 + 12 * amp + rand(0, 4);
    s.age = 0;
    s.rise = RISE_SEC;
    palColor(render, voice / 16, s.color);
    this.launches[why]++;
    this.record(why, i, amp, 0);
    return i;
  }

  /** An instant burst in the sky for a source hit; it bursts on the next update. */
  launchAt(pan: number, amp: number, hue01: number, power: number, seed: number, why: Why = "source"): number {
    const i = this.freeShell();
    if (i < 0) return this.drop();
    const s = this.shells[i];
    s.active = true;
    s.bursting = false;
    s.x = 70 * spreadPan(pan, seed) + rand(-4, 4);
    s.y = 15 + 24 * power + 10 * amp + rand(0, 6);
    s.z = rand(-130, -60);
    s.speed = 0;
    s.age = 0;
    s.rise = 0;
    s.color.setHSL((((hue01 % 1) + 1) % 1), 0.9, 0.6);
    this.launches[why]++;
    this.record(why, i, amp, power);
    return i;
  }

  private freeShell(): number {
    for (let i = 0; i < N_SHELL; i++) if (!this.shells[i].active) return i;
    return -1;
  }

  private drop(): number {
    this.launches.dropped++;
    return -1;
  }

  private record(why: Why, shell: number, amp: number, power: number): void {
    const s = this.shells[shell];
    const r = this.log[this.logNext];
    r.why = why;
    r.shell = shell;
    r.amp = amp;
    r.power = power;
    r.x = s.x;
    r.y = s.y;
    r.z = s.z;
    r.t = this.clock;
    this.logNext = (this.logNext + 1) % LOG;
    this.logCount = Math.min(LOG, this.logCount + 1);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    this.clock += dt;
    this.audible = frame.energy > AUDIBLE;

    // 1. Camera: a gentle sway, never travelling.
    this.drift += dt;
    const d = this.drift;
    const c = 8 * Math.sin(0.05 * d);
    const cam = this.camera;
    cam.position.set(c, 3.2 + 0.15 * Math.sin(0.4 * d), 26);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.look.set(0.3 * c, 19, -90));
    cam.rotateZ(0.015 * Math.sin(0.05 * d));

    // 2. A drop while audible fires the finale: every voice at once.
    this.finale *= Math.exp(-dt / FINALE_DECAY_SEC);
    const ev = this.sections.trackFrom(input);
    const voices = frame.voices;
    if (ev.change) {
      this.section.changes++;
      this.section.kind = ev.kind;
    }
    if (ev.change && ev.kind === "drop" && this.audible) {
      this.finale = 1;
      for (let i = 0; i < VOICES; i++) {
        const v = voices[i];
        this.launch(i, v ? v.pan : (i / 15 - 0.5) * 2, Math.max(0.5, v ? v.amp : 0.5), render, "finale");
      }
    }

    // 3. Launches: source hits burst in the sky; without sources, voice onsets launch shells.
    if (this.audible) {
      const sources = frame.sources;
      if (sources && sources.length > 0) {
        for (let i = 0; i < sources.length; i++) {
          const s = sources[i];
          if (s.onset && s.amp > SOURCE_AMP) this.launchAt(s.pan, s.amp, s.hue, launchPower(s.kind), sourceSeed(s.id));
        }
      } else {
        for (let i = 0; i < VOICES; i++) {
          const v = voices[i];
          if (v && v.onset && v.amp > VOICE_AMP) this.launch(i, v.pan, v.amp, render);
        }
      }

      // 4. A confident downbeat adds a volley.
      const b = frame.beat;
      if (b && b.bpm > 0 && b.onDownbeat && b.confidence > 0.4) {
        const n = 2 + Math.floor(4 * frame.cal.energy);
        this.volley.count++;
        this.volley.n = n;
        this.volley.energy = frame.cal.energy;
        this.volley.bar = b.barIndex;
        for (let k = 0; k < n; k++) this.launchAt(rand(-0.85, 0.85), 0.8, 0.13 * b.barIndex + 0.19 * k, 0.95, k + 3, "volley");
      }
    }

    // 5. Shells.
    this.stepShells(dt);

    // 6. Lasers follow voices 6 … 11.
    for (let i = 0; i < N_LASER; i++) {
      const l = this.lasers[i];
      const v = voices[6 + i];
      const sustain = v ? v.amp * v.tonal : 0;
      l.phase += (0.5 + 1.6 * sustain) * dt;
      const m = l.sprite.material;
      m.rotation = 0.7 * Math.sin(l.phase + l.seed);
      palColor(render, (6 + i) / 16, m.color);
      m.opacity = Math.min(0.4, 0.55 * sustain + 0.12 * this.finale);
    }

    // 7. Boats drift and turn back; everything afloat bobs and rolls.
    this.lampOpacity = 0.35 + 0.3 * this.pulse;
    for (let i = 0; i < this.boats.length; i++) {
      const b = this.boats[i];
      const g = b.group;
      g.position.x += b.vx * dt;
      if (Math.abs(g.position.x) > 95) {
        b.vx = -Math.sign(g.position.x) * Math.abs(b.vx);
        b.yaw = b.vx > 0 ? 0 : Math.PI;
      }
      g.rotation.y = b.yaw;
    }
    for (let i = 0; i < this.boats.length; i++) {
      const f = this.boats[i];
      this.bob(f, t);
    }
    for (let i = 0; i < this.ships.length; i++) {
      const f = this.ships[i];
      this.bob(f, t);
    }

    // 8. Sky: the palette's background, lit by hits and the finale.
    const bg = render.bg;
    this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.sky.copy(this.skyBase).lerp(this.bg, 0.3).lerp(PULSE_SKY, 0.3 * this.pulse).lerp(FINALE_SKY, 0.5 * this.finale);
    (this.scene.fog as THREE.FogExp2).color.copy(this.sky);
  }

  private bob(f: Floater, t: number): void {
    const g = f.group;
    g.position.y = f.y0 + 0.25 * Math.sin(0.8 * t + f.seed);
    g.rotation.x = 0.06 * Math.sin(0.7 * t + f.seed);
    for (let i = 0; i < f.lamps.length; i++) {
      const m = f.lamps[i];
      m.opacity = this.lampOpacity;
    }
  }

  private stepShells(dt: number): void {
    const pos = this.cloud.geometry.getAttribute("position") as THREE.BufferAttribute;
    const col = this.cloud.geometry.getAttribute("color") as THREE.BufferAttribute;
    const P = pos.array as Float32Array;
    const C = col.array as Float32Array;
    // The detail scale draws a prefix of the cloud; a shell past it shows no
    // burst, so it shows no reflection either.
    const drawn = Math.min(this.cloud.geometry.drawRange.count, pos.count);
    for (let i = 0; i < N_SHELL; i++) {
      const s = this.shells[i];
      const base = i * STRIDE * 3;
      const refl = this.reflections[i];
      if (!s.active) {
        if (refl.visible) this.park(P, C, base, refl);
        continue;
      }
      s.age += dt;
      if (!s.bursting) {
        if (s.age >= s.rise) {
          this.burst(s);
        } else {
          s.y += s.speed * dt;
          s.speed -= 9 * G * dt;
          P[base] = s.x;
          P[base + 1] = s.y;
          P[base + 2] = s.z;
          C[base] = 0.7 + 0.3 * s.color.r;
          C[base + 1] = 0.7 + 0.3 * s.color.g;
          C[base + 2] = 0.7 + 0.3 * s.color.b;
          for (let k = 3; k < STRIDE * 3; k += 3) {
            P[base + k + 1] = PARK_Y;
            C[base + k] = C[base + k + 1] = C[base + k + 2] = 0;
          }
          s.reflection = Math.max(0, 0.4 * (1 - 1.8 * s.age));
        }
      }
      if (s.bursting) {
        const k = s.age / BURST_SEC;
        if (k >= 1) {
          s.active = false;
          s.bursting = false;
          s.reflection = 0;
          this.park(P, C, base, refl);
          continue;
        }
        const fall = 0.45 * G * dt;
        const gain = burstGain(s.age);
        const r = s.color.r * gain;
        const g = s.color.g * gain;
        const b = s.color.b * gain;
        P[base + 1] = PARK_Y;
        C[base] = C[base + 1] = C[base + 2] = 0;
        const v = s.vel;
        const q = s.pos;
        for (let p = 0; p < BURST; p++) {
          const j = p * 3;
          v[j + 1] -= fall;
          q[j] += v[j] * dt;
          q[j + 1] += v[j + 1] * dt;
          q[j + 2] += v[j + 2] * dt;
          const o = base + 3 + j;
          P[o] = q[j];
          P[o + 1] = q[j + 1];
          P[o + 2] = q[j + 2];
          C[o] = r;
          C[o + 1] = g;
          C[o + 2] = b;
        }
        s.reflection = 0.3 * (1 - k) * (1 - k);
      }
      refl.visible = i * STRIDE + 1 < drawn;
      refl.position.set(s.x, 0.2, s.z);
      refl.material.color.copy(s.color);
      refl.material.opacity = s.reflection;
    }
    pos.needsUpdate = true;
    col.needsUpdate = true;
  }

  /** 46 particles from the shell's place, directions uniform on the sphere, speeds 9 … 16. */
  private burst(s: Shell): void {
    s.bursting = true;
    s.age = 0;
    s.reflection = 0.3;
    for (let p = 0; p < BURST; p++) {
      const j = p * 3;
      const u = 2 * Math.random() - 1;
      const a = 2 * Math.PI * Math.random();
      const r = Math.sqrt(1 - u * u);
      const sp = rand(9, 16);
      s.vel[j] = sp * r * Math.cos(a);
      s.vel[j + 1] = sp * u;
      s.vel[j + 2] = sp * r * Math.sin(a);
      s.pos[j] = s.x;
      s.pos[j + 1] = s.y;
      s.pos[j + 2] = s.z;
    }
  }

  private park(P: Float32Array, C: Float32Array, base: number, refl: THREE.Sprite): void {
    for (let k = 0; k < STRIDE * 3; k += 3) {
      P[base + k + 1] = PARK_Y;
      C[base + k] = C[base + k + 1] = C[base + k + 2] = 0;
    }
    refl.visible = false;
    refl.material.opacity = 0;
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const launches: LaunchRecord[] = [];
    for (let k = this.logCount; k > 0; k--) launches.push({ ...this.log[(this.logNext - k + LOG) % LOG] });
    return {
      ...super.probe(),
      drift: this.drift,
      finale: this.finale,
      audible: this.audible,
      launches: { ...this.launches },
      volley: { ...this.volley },
      section: { ...this.section },
      /** The last launches, oldest first. */
      log: launches,
      active: this.shells.map((s) => s.active),
      bursting: this.shells.map((s) => s.bursting),
      shellAge: this.shells.map((s) => s.age),
      shellY: this.shells.map((s) => s.y),
      shellColor: this.shells.map((s) => [s.color.r, s.color.g, s.color.b]),
      reflection: this.shells.map((s) => s.reflection),
      reflectionShown: this.reflections.map((r) => r.visible),
      burstDrawn: this.shells.map((_, i) => !this.cloud || i * STRIDE + 1 < drawn(this.cloud)),
      laserOpacity: this.lasers.map((l) => l.sprite.material.opacity),
      laserRotation: this.lasers.map((l) => l.sprite.material.rotation),
      laserPhase: this.lasers.map((l) => l.phase),
      boatX: this.boats.map((b) => b.group.position.x),
      lampOpacity: this.lampOpacity,
      sky: this.sky.getHex(),
      camera: [this.camera.position.x, this.camera.position.y, this.camera.position.z],
      counts: {
        cloud: this.cloud ? drawn(this.cloud) : 0,
        shells: this.shells.length,
        reflections: this.reflections.length,
        lasers: this.lasers.length,
        buildings: this.buildings.length,
        boats: this.boats.length,
        ships: this.ships.length,
      },
    };
  }
}
