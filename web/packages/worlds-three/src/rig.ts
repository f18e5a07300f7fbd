// The journey worlds' shared atmosphere: a day that turns faster when the
// music runs hot, weather that follows the music's storminess with a minimum
// dwell, lightning on low hits during a storm and at drops, a sun, moon and
// stars, rain streaks, and lights, sky and fog that follow all of it. Also the
// pooled effects many worlds use: particle bursts, light streaks, flapping
// wing pairs and a treadmill scroll for scenery. Colours are 24-bit RGB.

import * as THREE from "three";
import { clamp01, SectionTracker, type ModeInput, type SectionEvent } from "@tavro/engine";
import { DETAIL_APPLIED, enableShadow } from "./base";
import { scaleCount } from "./detail";
import { glowTexture } from "./textures";
import { SeededRandom, seedOf } from "./kits/random";

const TAU = Math.PI * 2;

// ---------------------------------------------------------------------------
// Day cycle

export interface DayStops {
  sunrise: number;
  morning: number;
  day: number;
  evening: number;
  sunset: number;
}

const STOP_PHASES = [0, 0.18, 0.27, 0.38, 0.55, 0.68, 0.76, 0.85, 1];

/** Phase 0 midnight, 0.25 sunrise, 0.5 noon, 0.75 sunset. */
export class DayNight {
  /**
   * Sun height (−1..1), daylight and darkness (0..1) of the phase: plain fields written
   * with it rather than getters, whose number a read that is not inlined would box.
   */
  sunY = 0.5;
  daylight = 0.5;
  darkness = 0.5;
  private p = 0.5;
  private readonly stops: THREE.Color[];

  constructor(
    public lengthSec = 220,
    startPhase = 0,
    colours: DayStops = { sunrise: 0xc8744c, morning: 0x86b1e4, day: 0xa5cbf0, evening: 0x90a8d8, sunset: 0xcf6a48 },
  ) {
    this.phase = startPhase;
    const c = colours;
    // Slots 0, 1, 7 and 8 are the night colour, filled in by `sky`.
    this.stops = [0, 0, c.sunrise, c.morning, c.day, c.evening, c.sunset, 0, 0].map((hex) => new THREE.Color(hex));
  }

  get phase(): number {
    return this.p;
  }
  set phase(phase: number) {
    this.p = phase;
    const sunY = Math.sin((phase - 0.25) * TAU);
    this.sunY = sunY;
    this.daylight = clamp01(sunY * 1.5 + 0.08);
    this.darkness = 1 - this.daylight;
  }

  advance(dt: number, intensity: number): void {
    let p = this.p + (dt / this.lengthSec) * (0.7 + intensity * 0.6);
    p -= Math.floor(p);
    this.phase = p;
  }

  /** `advance(input.dt, input.render.intensity)`, reading them from the step itself (numbers handed over are boxed). */
  advanceFrom(input: { dt: number; render: { intensity: number } }): void {
    let p = this.p + (input.dt / this.lengthSec) * (0.7 + input.render.intensity * 0.6);
    p -= Math.floor(p);
    this.phase = p;
  }

  /** The sky colour of this phase for a night colour, written into `target`. */
  sky(night: THREE.Color, target = new THREE.Color()): THREE.Color {
    const s = this.stops;
    s[0].copy(night);
    s[1].copy(night);
    s[7].copy(night);
    s[8].copy(night);
    const p = this.p;
    let i = 0;
    while (i < STOP_PHASES.length - 2 && p >= STOP_PHASES[i + 1]) i++;
    const k = (p - STOP_PHASES[i]) / (STOP_PHASES[i + 1] - STOP_PHASES[i]);
    return target.copy(s[i]).lerp(s[i + 1], clamp01(k));
  }
}

// ---------------------------------------------------------------------------
// Weather

export interface WeatherOptions {
  dwellSec?: number;
  bias?: number;
  rainStart?: number;
}

export class Weather {
  rain: number;
  storm = 0;
  storminess = 0.5;
  target: number;
  lastChange = -30;
  readonly dwellSec: number;
  readonly bias: number;

  constructor(o: WeatherOptions = {}) {
    this.dwellSec = o.dwellSec ?? 18;
    this.bias = o.bias ?? 0;
    this.rain = o.rainStart ?? 0;
    this.target = this.rain;
  }

  update(intensity: number, density: number, time: number, dt: number): void {
    const signal = Math.min(1, intensity * 0.6 + Math.min(1, density) * 0.4 + this.bias);
    this.storminess += (signal - this.storminess) * Math.min(1, dt / 6);
    if (time - this.lastChange > this.dwellSec) {
      const want = this.storminess > 0.6 ? 1 : this.storminess > 0.38 ? 0.55 : 0;
      if (Math.abs(want - this.target) > 0.2) {
        this.target = want;
        this.lastChange = time;
      }
    }
    this.rain += (this.target - this.rain) * Math.min(1, dt / 3.5);
    this.storm = Math.max(0, (this.rain - 0.55) / 0.45);
  }

  /** The next update may change the target at once. */
  reopen(): void {
    this.lastChange = -Infinity;
  }
}

// ---------------------------------------------------------------------------
// Lightning

export class LightningCycle {
  lastStrike = -10;
  struck = false;
  flash = 0;

  prime(): void {
    this.lastStrike = -1e9;
  }

  update(lowHit: number, intensity: number, storm: number, time: number): number {
    this.struck = false;
    const since = time - this.lastStrike;
    if (storm > 0.6 && ((since > 9 && lowHit > 0.88 && intensity > 0.55) || (since > 28 && lowHit > 0.5))) {
      this.lastStrike = time;
      this.struck = true;
    }
    const a = time - this.lastStrike;
    let f = 0;
    if (a >= 0 && a < 1) {
      f = Math.exp(-a / 0.07);
      if (a > 0.14) f += 0.7 * Math.exp(-(a - 0.14) / 0.09);
    }
    this.flash = Math.min(1, f);
    return this.flash;
  }
}

export interface BoltOptions {
  count?: number;
  segs?: number;
  cloudY?: number;
  color?: number;
}

const BOLT_LIFE = 0.45;

interface Bolt {
  line: THREE.Line;
  glow: THREE.Sprite;
  age: number;
  alive: boolean;
}

export class BoltPool {
  readonly bolts: Bolt[] = [];
  skyFlash = 0;
  private readonly segs: number;
  private readonly cloudY: number;

  constructor(scene: THREE.Object3D, glow: THREE.Texture, o: BoltOptions = {}) {
    const count = o.count ?? 6;
    this.segs = o.segs ?? 16;
    this.cloudY = o.cloudY ?? 58;
    for (let i = 0; i < count; i++) {
      const geo = new THREE.BufferGeometry();
      geo.setAttribute("position", new THREE.BufferAttribute(new Float32Array((this.segs + 1) * 3), 3));
      const line = new THREE.Line(
        geo,
        new THREE.LineBasicMaterial({ color: o.color ?? 0xeef2ff, transparent: true, opacity: 0, blending: THREE.AdditiveBlending, depthWrite: false }),
      );
      line.visible = false;
      line.frustumCulled = false;
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: 0xcdd8ff, transparent: true, opacity: 0, blending: THREE.AdditiveBlending, depthWrite: false }),
      );
      sprite.scale.set(18, 7, 1);
      sprite.visible = false;
      scene.add(line, sprite);
      this.bolts.push({ line, glow: sprite, age: 0, alive: false });
    }
  }

  /** A visible bolt towards (x, z); false when every bolt is still alive. */
  strike(x: number, z: number): boolean {
    const b = this.bolts.find((k) => !k.alive);
    if (!b) return false;
    const pos = b.line.geometry.getAttribute("position") as THREE.BufferAttribute;
    const sx = x + (Math.random() - 0.5) * 10;
    const sz = z + (Math.random() - 0.5) * 6;
    for (let s = 0; s <= this.segs; s++) {
      const t = s / this.segs;
      const px = sx + (x - sx) * t * 0.55 + (Math.random() - 0.5) * 4.5 * (1 - t);
      const pz = sz + (z - sz) * t * 0.55 + (Math.random() - 0.5) * 2.5 * (1 - t);
      pos.setXYZ(s, px, this.cloudY * (1 - t), pz);
    }
    pos.needsUpdate = true;
    b.glow.position.set(x, 1.2, z);
    b.age = 0;
    b.alive = true;
    b.line.visible = true;
    b.glow.visible = true;
    this.setOpacity(b, 1);
    this.skyFlash = 1;
    return true;
  }

  update(dt: number): void {
    for (const b of this.bolts) {
      if (!b.alive) continue;
      b.age += dt;
      const k = b.age / BOLT_LIFE;
      if (k >= 1) {
        b.alive = false;
        b.line.visible = false;
        b.glow.visible = false;
        this.setOpacity(b, 0);
        continue;
      }
      this.setOpacity(b, k < 0.25 ? 1 : k < 0.4 ? 0.25 : k < 0.55 ? 0.8 : 1 - k);
    }
    this.skyFlash *= Math.exp(-dt / 0.18);
  }

  get alive(): number {
    return this.bolts.filter((b) => b.alive).length;
  }

  private setOpacity(b: Bolt, o: number): void {
    (b.line.material as THREE.LineBasicMaterial).opacity = o;
    (b.glow.material as THREE.SpriteMaterial).opacity = o / 2;
  }
}

// ---------------------------------------------------------------------------
// Sun, moon and stars

export interface CelestialOptions {
  sunX?: number;
  moonX?: number;
  z?: number;
  sunScale?: number;
  stars?: number;
  starColor?: number;
}

const SUN_LOW = new THREE.Color(0xff8a4a);
const SUN_HIGH = new THREE.Color(0xfff3cf);

export class CelestialRig {
  readonly sun: THREE.Sprite;
  readonly moon: THREE.Sprite;
  readonly stars: THREE.Points;
  private readonly o: Required<CelestialOptions>;

  constructor(scene: THREE.Object3D, glow: THREE.Texture, o: CelestialOptions = {}) {
    this.o = { sunX: -85, moonX: 38, z: -185, sunScale: 1, stars: 700, starColor: 0x9fb4ff, ...o };
    this.sun = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xfff0c4, transparent: true, depthWrite: false, fog: false }));
    this.sun.scale.setScalar(40);
    this.moon = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xeae6ff, transparent: true, opacity: 0.95, depthWrite: false, fog: false }));
    this.moon.scale.setScalar(26);
    const n = scaleCount(this.o.stars);
    const pos = new Float32Array(n * 3);
    for (let i = 0; i < n; i++) {
      pos[i * 3] = (Math.random() - 0.5) * 500;
      pos[i * 3 + 1] = 25 + Math.random() * 160;
      pos[i * 3 + 2] = -60 - Math.random() * 380;
    }
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    this.stars = new THREE.Points(
      geo,
      new THREE.PointsMaterial({ color: this.o.starColor, size: 0.7, sizeAttenuation: false, transparent: true, depthWrite: false, fog: false }),
    );
    this.stars.userData[DETAIL_APPLIED] = true;
    scene.add(this.sun, this.moon, this.stars);
  }

  update(day: DayNight, rain: number, storm: number): void {
    const sunY = day.sunY;
    const o = this.o;
    this.sun.position.set(o.sunX, -10 + sunY * 110, o.z);
    const sm = this.sun.material;
    sm.opacity = Math.min(0.8, Math.max(0, sunY * 1.6)) * (1 - storm * 0.55);
    sm.color.copy(SUN_LOW).lerp(SUN_HIGH, clamp01(sunY * 1.6));
    this.sun.scale.setScalar((20 + 14 * Math.max(0, 1 - sunY)) * o.sunScale);
    this.moon.position.set(o.moonX, -16 - sunY * 70, o.z + 5);
    this.moon.material.opacity = clamp01(-sunY * 2) * 0.95;
    (this.stars.material as THREE.PointsMaterial).opacity = day.darkness * (1 - rain * 0.45);
  }
}

// ---------------------------------------------------------------------------
// Rain

export interface RainOptions {
  count?: number;
  width?: number;
  depth?: number;
  color?: number;
}

/** One rain step: `RainRig.update`'s arguments. */
export interface RainStep {
  dt: number;
  move: number;
  amount: number;
  intensity: number;
  storm: number;
  opacityMul: number;
}

export class RainRig {
  readonly lines: THREE.LineSegments;
  readonly count: number;
  private readonly width: number;
  private readonly depth: number;

  /** Where recycled drops fall anew; seeded from the drops' first places. */
  private readonly rng: SeededRandom;
  private readonly stepIn: RainStep = { dt: 0.5, move: 0.5, amount: 0.5, intensity: 0.5, storm: 0.5, opacityMul: 0.5 };

  constructor(scene: THREE.Object3D, o: RainOptions = {}) {
    this.count = scaleCount(o.count ?? 900);
    this.width = o.width ?? 36;
    this.depth = o.depth ?? 50;
    const pos = new Float32Array(this.count * 6);
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    for (let i = 0; i < this.count; i++) {
      const y = Math.random() * 18;
      this.place(pos, i, Math.random() - 0.5, Math.random(), y);
    }
    this.rng = new SeededRandom(seedOf(pos));
    this.lines = new THREE.LineSegments(
      geo,
      new THREE.LineBasicMaterial({ color: o.color ?? 0x7d93b8, transparent: true, opacity: 0, depthWrite: false }),
    );
    this.lines.userData[DETAIL_APPLIED] = true;
    this.lines.frustumCulled = false;
    scene.add(this.lines);
  }

  /** Puts drop i at (u × width, y, 6 − v × depth), u in −0.5..0.5 and v in 0..1. */
  private place(pos: Float32Array, i: number, u: number, v: number, y: number): void {
    const x = u * this.width;
    const z = 6 - v * this.depth;
    const k = i * 6;
    pos[k] = x;
    pos[k + 1] = y;
    pos[k + 2] = z;
    pos[k + 3] = x + 0.04;
    pos[k + 4] = y - 0.55;
    pos[k + 5] = z + 0.1;
  }

  update(dt: number, move: number, amount: number, intensity: number, storm: number, opacityMul = 1): void {
    const st = this.stepIn;
    st.dt = dt;
    st.move = move;
    st.amount = amount;
    st.intensity = intensity;
    st.storm = storm;
    st.opacityMul = opacityMul;
    this.updateFrom(st);
  }

  /**
   * `update` with its numbers in a record: the journey rig's step calls this one, as six
   * numbers handed to a call the compiler does not inline are boxed on the heap, every frame.
   */
  updateFrom(st: RainStep): void {
    const dt = st.dt;
    const move = st.move;
    const amount = st.amount;
    const intensity = st.intensity;
    const storm = st.storm;
    const opacityMul = st.opacityMul;
    if (amount < 0.01 && opacityMul < 0.01) {
      this.lines.visible = false;
      return;
    }
    this.lines.visible = true;
    const attr = this.lines.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pos = attr.array as Float32Array;
    const fall = (9 + 4 * intensity + 5 * storm) * dt;
    const dz = move * 0.6;
    for (let i = 0; i < this.count; i++) {
      const k = i * 6;
      pos[k + 1] -= fall;
      pos[k + 4] -= fall;
      pos[k + 2] += dz;
      pos[k + 5] += dz;
      if (pos[k + 1] < 0 || pos[k + 2] > 8) {
        const rng = this.rng;
        const y = 12 + rng.next() * 6;
        this.place(pos, i, rng.next() - 0.5, rng.next(), y);
      }
    }
    attr.needsUpdate = true;
    (this.lines.material as THREE.LineBasicMaterial).opacity = 0.34 * amount * opacityMul;
  }
}

// ---------------------------------------------------------------------------
// The journey rig

export interface JourneyRigConfig {
  night: number;
  ambientNight: number;
  ambientNightI: number;
  ambientDay?: number;
  ambientDayI?: number;
  dirNight: number;
  dirNightI: number;
  dirDay?: number;
  dirDayI?: number;
  dirPos?: [number, number, number];
  shadows?: boolean;
  fogNight: number;
  fogDay?: number;
  fogRain?: number;
  bgMix?: number;
  stormGrey?: number;
  flashTint?: number;
  flashScale?: number;
  bloomDayLift?: boolean;
  weather?: WeatherOptions | false;
  celestial?: CelestialOptions | false;
  rain?: RainOptions | false;
  lightning?: { bolts?: BoltOptions | true } | false;
  dayLengthSec?: number;
  startPhase?: number;
  sunrise?: number;
  morning?: number;
  day?: number;
  evening?: number;
  sunset?: number;
}

export interface RigReading {
  dayPhase: number;
  sunY: number;
  daylight: number;
  darkness: number;
  rain: number;
  storm: number;
  flash: number;
  wind: number;
  sky: THREE.Color;
  section: SectionEvent;
}

export interface RigUpdateOptions {
  /** Scroll distance of this step. */
  move?: number;
  /** Rain opacity factor. */
  rainMul?: number;
}

interface BloomLike {
  strength: number;
  threshold: number;
}

/** What the rig reads of the world it follows: the base's envelopes and bloom. */
export interface RigFollower {
  readonly pulse: number;
  readonly vFlash: ArrayLike<number>;
  readonly bloom: BloomLike | null;
  readonly bloomThresholdBase: number;
}

export class JourneyRig {
  readonly day: DayNight;
  readonly weather: Weather | null;
  readonly lightning: LightningCycle | null;
  readonly bolts: BoltPool | null;
  readonly celestial: CelestialRig | null;
  readonly rain: RainRig | null;
  readonly tracker = new SectionTracker();
  readonly ambient: THREE.AmbientLight;
  readonly sun: THREE.DirectionalLight;
  readonly night: THREE.Color;
  private readonly cfg: JourneyRigConfig;
  private readonly scene: THREE.Scene;
  private readonly c = {
    ambNight: new THREE.Color(),
    ambDay: new THREE.Color(),
    dirNight: new THREE.Color(),
    dirDay: new THREE.Color(),
    stormGrey: new THREE.Color(),
    flashTint: new THREE.Color(),
    bg: new THREE.Color(),
    nightMix: new THREE.Color(),
  };
  private readonly reading: RigReading;
  private readonly opts = { move: 0, rainMul: 1 };
  /** update's bloom pass and threshold, handed on as one record. */
  private readonly lift: { bloom: BloomLike | null; bloomThresholdBase: number } = { bloom: null, bloomThresholdBase: 0.5 };
  private readonly rainStep: RainStep = { dt: 0.5, move: 0.5, amount: 0.5, intensity: 0.5, storm: 0.5, opacityMul: 0.5 };

  constructor(scene: THREE.Scene, cfg: JourneyRigConfig) {
    this.scene = scene;
    this.cfg = cfg;
    const c = this.c;
    c.ambNight.setHex(cfg.ambientNight);
    c.ambDay.setHex(cfg.ambientDay ?? 0xcfd8e8);
    c.dirNight.setHex(cfg.dirNight);
    c.dirDay.setHex(cfg.dirDay ?? 0xfff0d6);
    c.stormGrey.setHex(cfg.stormGrey ?? 0x4a5160);
    c.flashTint.setHex(cfg.flashTint ?? 0xbdc6ec);
    this.night = new THREE.Color(cfg.night);
    this.day = new DayNight(cfg.dayLengthSec ?? 220, cfg.startPhase ?? 0, {
      sunrise: cfg.sunrise ?? 0xc8744c,
      morning: cfg.morning ?? 0x86b1e4,
      day: cfg.day ?? 0xa5cbf0,
      evening: cfg.evening ?? 0x90a8d8,
      sunset: cfg.sunset ?? 0xcf6a48,
    });
    this.ambient = new THREE.AmbientLight(c.ambNight, cfg.ambientNightI);
    this.sun = new THREE.DirectionalLight(c.dirNight, cfg.dirNightI);
    const p = cfg.dirPos ?? [30, 60, -40];
    this.sun.position.set(p[0], p[1], p[2]);
    if (cfg.shadows) enableShadow(this.sun);
    scene.add(this.ambient, this.sun, this.sun.target);
    scene.background = this.night.clone();
    scene.fog = new THREE.FogExp2(this.night.getHex(), cfg.fogNight);

    const glow = glowTexture();
    this.weather = cfg.weather === false ? null : new Weather(cfg.weather ?? {});
    this.celestial = cfg.celestial === false ? null : new CelestialRig(scene, glow, cfg.celestial ?? {});
    this.rain = cfg.rain === false ? null : new RainRig(scene, cfg.rain ?? {});
    this.lightning = cfg.lightning ? new LightningCycle() : null;
    const bolts = cfg.lightning ? cfg.lightning.bolts : undefined;
    this.bolts = bolts ? new BoltPool(scene, glow, bolts === true ? {} : bolts) : null;
    this.reading = {
      dayPhase: 0, sunY: 0, daylight: 0, darkness: 1, rain: 0, storm: 0, flash: 0, wind: 0,
      sky: new THREE.Color(), section: { change: false, kind: "none", magnitude: 0 },
    };
  }

  /** Update options for this step in the rig's own record, so a world's step builds none. */
  step(move: number, rainMul = 1): RigUpdateOptions {
    const o = this.opts;
    o.move = move;
    o.rainMul = rainMul;
    return o;
  }

  /**
   * `update` for a world that scrolled `move` this step, with the world's own envelopes,
   * bloom pass and bloom threshold.
   */
  follow(w: RigFollower, input: ModeInput, move: number): RigReading {
    // The world's envelopes are read here rather than handed on: update's numbers would be boxed.
    const r = this.reading;
    r.wind = 0.35 + input.render.intensity * 0.7 + w.pulse * 1.4;
    this.run(input, w.vFlash, this.step(move));
    this.liftBloom(w);
    return r;
  }

  /** A visible bolt at (x, z) when one is free. */
  strikeAt(x: number, z: number): boolean {
    return this.bolts?.strike(x, z) ?? false;
  }

  /** Called from a world's tick with its envelopes and bloom pass; the reading object is reused. */
  update(
    input: ModeInput,
    pulse: number,
    vFlash: ArrayLike<number>,
    bloom: BloomLike | null,
    bloomThresholdBase: number,
    opts: RigUpdateOptions = {},
  ): RigReading {
    // The step's parts read what they need from the reading and the input: numbers handed
    // to a call the compiler does not inline are boxed, and one long step leaves most of
    // its calls out of line.
    const r = this.reading;
    r.wind = 0.35 + input.render.intensity * 0.7 + pulse * 1.4;
    this.run(input, vFlash, opts);
    const lift = this.lift;
    lift.bloom = bloom;
    lift.bloomThresholdBase = bloomThresholdBase;
    this.liftBloom(lift);
    lift.bloom = null;
    return r;
  }

  private run(input: ModeInput, vFlash: ArrayLike<number>, opts: RigUpdateOptions): void {
    this.advance(input);
    this.strike(input, vFlash);
    this.skyAndRain(input, opts);
    this.light(input);
  }

  /** By day the bloom threshold rises and its strength softens. */
  private liftBloom(w: { readonly bloom: BloomLike | null; readonly bloomThresholdBase: number }): void {
    const bloom = w.bloom;
    if (bloom && this.cfg.bloomDayLift !== false) {
      const daylight = this.reading.daylight;
      bloom.threshold = w.bloomThresholdBase + daylight * 0.8;
      bloom.strength *= 1 - daylight * 0.5;
    }
  }

  /** Day cycle, sections and weather. */
  private advance(input: ModeInput): void {
    const day = this.day;
    day.advanceFrom(input);
    const ev = this.tracker.trackFrom(input);
    const r = this.reading;
    const section = r.section;
    section.change = ev.change;
    section.kind = ev.kind;
    section.magnitude = ev.magnitude;
    if (ev.change) {
      this.weather?.reopen();
      if (ev.kind === "drop") this.lightning?.prime();
    }
    const weather = this.weather;
    weather?.update(input.render.intensity, input.render.density, input.timeSec, input.dt);
    r.rain = weather ? weather.rain : 0;
    r.storm = weather ? weather.storm : 0;
    r.dayPhase = day.phase;
    r.sunY = day.sunY;
    r.daylight = day.daylight;
    r.darkness = day.darkness;
  }

  /** Lightning: the cycle on low hits, bolts and their sky flash. */
  private strike(input: ModeInput, vFlash: ArrayLike<number>): void {
    const r = this.reading;
    let flash = 0;
    if (this.lightning) {
      // A world's voice flashes are all there; `?? 0` on each would box it on the heap.
      const lowHit = Math.max(vFlash[0], vFlash[1], vFlash[2]);
      flash = this.lightning.update(lowHit, input.render.intensity, r.storm, input.timeSec);
      if (this.bolts) {
        if (this.lightning.struck) this.bolts.strike((Math.random() - 0.5) * 110, -60 - Math.random() * 80);
        this.bolts.update(input.dt);
        flash = Math.max(flash, this.bolts.skyFlash);
      }
      flash *= this.cfg.flashScale ?? 1;
    }
    r.flash = flash;
  }

  /** Sun, moon and stars; rain streaks. */
  private skyAndRain(input: ModeInput, opts: RigUpdateOptions): void {
    const r = this.reading;
    this.celestial?.update(this.day, r.rain, r.storm);
    if (this.rain) {
      // A plain test: a number read through `??` is boxed on the heap.
      const rs = this.rainStep;
      const mv = opts.move;
      const mul = opts.rainMul;
      rs.dt = input.dt;
      rs.move = mv === undefined ? 0 : mv;
      rs.amount = r.rain;
      rs.intensity = input.render.intensity;
      rs.storm = r.storm;
      rs.opacityMul = mul === undefined ? 1 : mul;
      this.rain.updateFrom(rs);
    }
  }

  /** Lights, sky colour and fog from the day, the weather and the flash. */
  private light(input: ModeInput): void {
    const cfg = this.cfg;
    const r = this.reading;
    const daylight = r.daylight;
    const darkness = r.darkness;
    const storm = r.storm;
    const flash = r.flash;
    const c = this.c;
    const ambDayI = cfg.ambientDayI ?? cfg.ambientNightI * 1.8;
    const dirDayI = cfg.dirDayI ?? cfg.dirNightI * 1.8;
    this.ambient.color.copy(c.ambNight).lerp(c.ambDay, daylight);
    this.ambient.intensity = cfg.ambientNightI * darkness + ambDayI * daylight * (1 - storm * 0.45) + flash * 5;
    this.sun.color.copy(c.dirNight).lerp(c.dirDay, daylight);
    this.sun.intensity = cfg.dirNightI * darkness + dirDayI * daylight * (1 - storm * 0.4) + flash * 2.5;

    const bg = input.render.bg;
    c.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    c.nightMix.copy(this.night).lerp(c.bg, cfg.bgMix ?? 0.25);
    const sky = this.day.sky(c.nightMix, r.sky);
    sky.lerp(c.stormGrey, storm * 0.55 * (0.3 + daylight * 0.7));
    sky.lerp(c.flashTint, flash * 0.75);
    if (this.scene.background instanceof THREE.Color) this.scene.background.copy(sky);
    const fog = this.scene.fog as THREE.FogExp2 | null;
    if (fog) {
      fog.color.copy(sky);
      const fogDay = cfg.fogDay ?? cfg.fogNight * 0.6;
      const fogRain = cfg.fogRain ?? cfg.fogNight * 0.5;
      fog.density = fogDay + darkness * (cfg.fogNight - fogDay) + r.rain * fogRain;
    }
  }
}

// ---------------------------------------------------------------------------
// Bursts

export interface BurstOptions {
  life?: number;
  gravity?: number;
  floorY?: number;
  size?: number;
}

export interface BurstParams {
  color: THREE.ColorRepresentation;
  glow?: [number, number, number];
  lateral: number;
  up: number;
  upJitter?: number;
  driftZ?: number;
}

const PARK_Y = -40;

const DEFAULT_GLOW: readonly [number, number, number] = [1.2, 1.2, 1.2];

export class BurstPool {
  readonly points: THREE.Points;
  readonly perEmitter: number;
  private readonly vel: Float32Array;
  private readonly age: Float32Array;
  private readonly live: Uint8Array;
  private readonly colour: Float32Array;
  private readonly o: Required<Omit<BurstOptions, "floorY">> & { floorY: number | null };
  private readonly tmp = new THREE.Color();

  constructor(scene: THREE.Object3D, glow: THREE.Texture, readonly emitters: number, particles: number, o: BurstOptions = {}) {
    this.o = { life: o.life ?? 1.4, gravity: o.gravity ?? 12, floorY: o.floorY ?? null, size: o.size ?? 0.9 };
    this.perEmitter = scaleCount(particles);
    const n = emitters * this.perEmitter;
    const pos = new Float32Array(n * 3);
    for (let i = 0; i < n; i++) pos[i * 3 + 1] = PARK_Y;
    this.vel = new Float32Array(n * 3);
    this.age = new Float32Array(emitters);
    this.live = new Uint8Array(emitters);
    this.colour = new Float32Array(emitters * 3);
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    geo.setAttribute("color", new THREE.BufferAttribute(new Float32Array(n * 3), 3));
    this.points = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        size: this.o.size, map: glow, vertexColors: true, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
      }),
    );
    this.points.frustumCulled = false;
    this.points.userData[DETAIL_APPLIED] = true;
    scene.add(this.points);
  }

  idle(e: number): boolean {
    return this.live[e] === 0;
  }

  /** Starts (or restarts) emitter e's burst at (x, y, z). */
  burst(e: number, x: number, y: number, z: number, p: BurstParams): void {
    const pos = this.points.geometry.getAttribute("position").array as Float32Array;
    const up = p.up;
    const jitter = p.upJitter ?? up * 0.4;
    const drift = p.driftZ ?? 0;
    for (let j = 0; j < this.perEmitter; j++) {
      const k = (e * this.perEmitter + j) * 3;
      const th = Math.random() * TAU;
      const r = Math.random();
      pos[k] = x;
      pos[k + 1] = y;
      pos[k + 2] = z;
      this.vel[k] = Math.cos(th) * r * p.lateral;
      this.vel[k + 1] = up + Math.random() * jitter;
      this.vel[k + 2] = Math.sin(th) * r * p.lateral + drift;
    }
    this.tmp.set(p.color);
    const g = p.glow ?? DEFAULT_GLOW;
    this.colour[e * 3] = this.tmp.r * g[0];
    this.colour[e * 3 + 1] = this.tmp.g * g[1];
    this.colour[e * 3 + 2] = this.tmp.b * g[2];
    this.age[e] = 0;
    this.live[e] = 1;
  }

  update(dt: number, moveZ = 0): void {
    const geo = this.points.geometry;
    const pos = geo.getAttribute("position").array as Float32Array;
    const col = geo.getAttribute("color").array as Float32Array;
    const floor = this.o.floorY;
    for (let e = 0; e < this.emitters; e++) {
      if (!this.live[e]) continue;
      this.age[e] += dt;
      const done = this.age[e] >= this.o.life;
      const fade = done ? 0 : (1 - this.age[e] / this.o.life) ** 2;
      for (let j = 0; j < this.perEmitter; j++) {
        const k = (e * this.perEmitter + j) * 3;
        if (done) {
          pos[k + 1] = PARK_Y;
          col[k] = col[k + 1] = col[k + 2] = 0;
          continue;
        }
        this.vel[k + 1] -= this.o.gravity * dt;
        pos[k] += this.vel[k] * dt;
        pos[k + 1] += this.vel[k + 1] * dt;
        if (floor !== null && pos[k + 1] < floor) pos[k + 1] = floor;
        pos[k + 2] += this.vel[k + 2] * dt + moveZ;
        col[k] = this.colour[e * 3] * fade;
        col[k + 1] = this.colour[e * 3 + 1] * fade;
        col[k + 2] = this.colour[e * 3 + 2] * fade;
      }
      if (done) this.live[e] = 0;
    }
    geo.getAttribute("position").needsUpdate = true;
    geo.getAttribute("color").needsUpdate = true;
  }

  /** Age of emitter e's burst, seconds (tests and probes). */
  ageOf(e: number): number {
    return this.age[e];
  }
}

// ---------------------------------------------------------------------------
// Streaks

export interface StreakOptions {
  life?: number;
  trail?: number;
  count?: number;
  color?: number;
}

interface Streak {
  line: THREE.Line;
  vel: THREE.Vector3;
  head: THREE.Vector3;
  age: number;
  alive: boolean;
}

export class StreakPool {
  readonly streaks: Streak[] = [];
  private readonly life: number;
  private readonly trail: number;

  constructor(scene: THREE.Object3D, o: StreakOptions = {}) {
    this.life = o.life ?? 0.9;
    this.trail = o.trail ?? 0.12;
    for (let i = 0; i < (o.count ?? 3); i++) {
      const geo = new THREE.BufferGeometry();
      geo.setAttribute("position", new THREE.BufferAttribute(new Float32Array(6), 3));
      const line = new THREE.Line(
        geo,
        new THREE.LineBasicMaterial({ color: o.color ?? 0xeef2ff, transparent: true, opacity: 0, blending: THREE.AdditiveBlending, depthWrite: false }),
      );
      line.visible = false;
      line.frustumCulled = false;
      scene.add(line);
      this.streaks.push({ line, vel: new THREE.Vector3(), head: new THREE.Vector3(), age: 0, alive: false });
    }
  }

  fire(x: number, y: number, z: number, vx: number, vy: number, vz = 0): boolean {
    const streaks = this.streaks;
    let s: Streak | null = null;
    for (let i = 0; i < streaks.length && !s; i++) if (!streaks[i].alive) s = streaks[i];
    if (!s) return false;
    s.head.set(x, y, z);
    s.vel.set(vx, vy, vz);
    s.age = 0;
    s.alive = true;
    s.line.visible = true;
    this.write(s);
    return true;
  }

  update(dt: number): void {
    const streaks = this.streaks;
    for (let i = 0; i < streaks.length; i++) {
      const s = streaks[i];
      if (!s.alive) continue;
      s.age += dt;
      if (s.age >= this.life) {
        s.alive = false;
        s.line.visible = false;
        (s.line.material as THREE.LineBasicMaterial).opacity = 0;
        continue;
      }
      s.head.addScaledVector(s.vel, dt);
      this.write(s);
    }
  }

  /** Head and tail written straight into the line's buffer: setXYZ's numbers would be boxed. */
  private write(s: Streak): void {
    const a = s.line.geometry.getAttribute("position") as THREE.BufferAttribute;
    const v = a.array as Float32Array;
    const h = s.head;
    const vel = s.vel;
    const trail = this.trail;
    v[0] = h.x;
    v[1] = h.y;
    v[2] = h.z;
    v[3] = h.x - vel.x * trail;
    v[4] = h.y - vel.y * trail;
    v[5] = h.z - vel.z * trail;
    a.needsUpdate = true;
    (s.line.material as THREE.LineBasicMaterial).opacity = Math.sin(Math.min(1, s.age / this.life) * Math.PI) * 0.9;
  }
}

// ---------------------------------------------------------------------------
// Wing pairs and the treadmill

export interface FlapperOptions {
  wingW: number;
  wingH: number;
  bodyLen?: number;
  color?: number;
  axis?: "x" | "y";
}

export interface Flapper {
  group: THREE.Group;
  left: THREE.Mesh;
  right: THREE.Mesh;
  seed: number;
  axis: "x" | "y";
  rest: number;
}

export function makeFlapper(scene: THREE.Object3D, cfg: FlapperOptions): Flapper {
  const axis = cfg.axis ?? "x";
  const mat = new THREE.MeshStandardMaterial({ color: cfg.color ?? 0x1a1018, roughness: 0.9, side: THREE.DoubleSide });
  const group = new THREE.Group();
  const wing = new THREE.PlaneGeometry(cfg.wingW, cfg.wingH);
  const left = new THREE.Mesh(wing, mat);
  const right = new THREE.Mesh(wing.clone(), mat);
  left.position.x = -cfg.wingW * 0.53;
  right.position.x = cfg.wingW * 0.53;
  const rest = axis === "x" ? -Math.PI / 2 : 0;
  if (axis === "x") {
    left.rotation.x = rest;
    right.rotation.x = rest;
  }
  group.add(left, right);
  if (cfg.bodyLen) {
    const body = new THREE.Mesh(new THREE.ConeGeometry(cfg.bodyLen * 0.125, cfg.bodyLen, 4), mat);
    body.rotation.x = -Math.PI / 2; // tip along −z
    group.add(body);
  }
  scene.add(group);
  return { group, left, right, seed: Math.random() * TAU, axis, rest };
}

export function flapWings(f: Flapper, angle: number): void {
  if (f.axis === "x") {
    f.left.rotation.x = f.rest + angle;
    f.right.rotation.x = f.rest - angle;
  } else {
    f.left.rotation.y = angle;
    f.right.rotation.y = -angle;
  }
}

/** Moves an item toward the camera; true when it passed `limit` and jumped back by `span`. */
export function scrollZ(item: { position: THREE.Vector3 }, move: number, limit: number, span: number): boolean {
  item.position.z += move;
  if (item.position.z > limit) {
    item.position.z -= span;
    return true;
  }
  return false;
}
