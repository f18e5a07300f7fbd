// Earth from Orbit: the view from a spacecraft over a slowly turning planet:
// oceans and continents with city lights on the night side, a faster cloud
// shell, a blue rim, auroras on the upper limb, three hurricanes, meteors and
// stars. Sixteen surface features (one per voice) sit at view-space positions
// on the globe, drift with the rotation and come back over the limb placed by
// their voice's stereo position; the sunlit side hides the city lights and
// whitens the weather. A drop brings a sunrise over the limb.

import * as THREE from "three";
import { SectionTracker, type ModeInput } from "@tavro/engine";
import { palColorOf, spreadPan, ThreeWorldMode, type ProbeState } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { StreakPool } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture, nebulaTexture } from "./textures";
import { orbitTextures } from "./orbitTextures";

export const CENTRE = new THREE.Vector3(0, -148, -95);
export const RADIUS = 130;
const N_FEATURES = 16;
const N_AURORAS = 12;
const N_STARS = 1100;
const SUN_POS = new THREE.Vector3(-420, 10, -160);
const FEATURE_LIFT = 2.2;
const LIMB = 1.15;
const RISE_SEC = 4.5;
const FLASH_SEC = 0.5;
const BG = 0x020308;
const VAPOUR_NIGHT = 0x46566a;
const VAPOUR_DAY = 0xe8eef4;

const rand = (a: number, b: number) => a + Math.random() * (b - a);
const frac = (x: number) => x - Math.floor(x);

interface Feature {
  i: number;
  group: THREE.Group;
  lon: number;
  lat: number;
  drift: number;
  daylight: number;
  /** Named sprites of the feature, so probes and drives address them by role. */
  parts: Map<string, THREE.Sprite>;
  /** The same sprites in the order they were added, for the numbered ones. */
  seq: THREE.Sprite[];
  /** Lane, pass or flight phase. */
  phase: number;
  flight: number;
  flicker: number;
}

/** A place on the planet: view longitude and latitude, and the height above the surface. */
interface SurfacePlace {
  lon: number;
  lat: number;
  lift: number;
}

/** One feature's step: voice i, its level a, flash f, daylight d, the time t and step dt. */
interface FeatureStep {
  i: number;
  a: number;
  f: number;
  d: number;
  t: number;
  dt: number;
}

export class OrbitWorld extends ThreeWorldMode {
  private readonly at: SurfacePlace = { lon: 0.5, lat: 0.5, lift: 0.5 };
  private readonly featureStep: FeatureStep = { i: 0, a: 0.5, f: 0.5, d: 0.5, t: 0.5, dt: 0.5 };
  spinRate = 0;
  rise = 0;
  orbitFlash = 0;
  kick = 0;
  bassGlow = 0;
  air = 0;
  beatPump = 0;
  sunDistance = 0;

  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  readonly F = new THREE.Vector3();
  readonly R = new THREE.Vector3();
  readonly U = new THREE.Vector3();
  readonly sunDir = new THREE.Vector3();
  features: Feature[] = [];
  planet!: THREE.Mesh;
  clouds!: THREE.Mesh;
  textures: THREE.Texture[] = [];
  stars!: THREE.Points;
  private atmo!: THREE.MeshBasicMaterial;
  private sunLight!: THREE.DirectionalLight;
  private sun!: THREE.Sprite;
  private hurricanes: { sprite: THREE.Sprite; lon: number; lat: number }[] = [];
  private auroras: { sprite: THREE.Sprite; lon: number; seed: number }[] = [];
  private meteors!: StreakPool;

  private readonly v = new THREE.Vector3();
  private readonly n = new THREE.Vector3();
  private readonly col = new THREE.Color();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly tmp = new THREE.Color();
  private readonly pullTo = new THREE.Color();
  private readonly vNight = new THREE.Color(VAPOUR_NIGHT);
  private readonly vDay = new THREE.Color(VAPOUR_DAY);
  private readonly white = new THREE.Color(0xffffff);
  private readonly green = new THREE.Color(0x58ffa8);
  private readonly violet = new THREE.Color(0xb070ff);
  private readonly bg = new THREE.Color(BG);
  private readonly palBg = new THREE.Color();
  private readonly riseBg = new THREE.Color(0x1a2c4a);
  private readonly flashBg = new THREE.Color(0x14243e);

  constructor() {
    super();
    this.bloomThresholdBase = 0.5;
    this.bloomStrengthBase = 0.5;
    this.envIntensity = 0.1;
  }

  /** The world position of view longitude `lon`, latitude `lat`, `lift` above the surface. */
  surface(lon: number, lat: number, lift: number, out: THREE.Vector3): THREE.Vector3 {
    const at = this.at;
    at.lon = lon;
    at.lat = lat;
    at.lift = lift;
    return this.surfaceAt(at, out);
  }

  /**
   * `surface` with its place in a record: the step calls it for every feature, hurricane and
   * aurora, and a number handed to a call that is not inlined is boxed on the heap.
   */
  surfaceAt(at: SurfacePlace, out: THREE.Vector3): THREE.Vector3 {
    const lon = at.lon;
    const lat = at.lat;
    const lift = at.lift;
    const cl = Math.cos(lat);
    return out
      .copy(this.F).multiplyScalar(Math.cos(lon) * cl)
      .addScaledVector(this.R, Math.sin(lon) * cl)
      .addScaledVector(this.U, Math.sin(lat))
      .multiplyScalar(RADIUS + lift)
      .add(CENTRE);
  }

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(BG);
    this.F.set(0, 0, 10).sub(CENTRE).normalize();
    this.R.crossVectors(new THREE.Vector3(0, 1, 0), this.F).normalize();
    this.U.crossVectors(this.F, this.R);
    this.sunDir.copy(SUN_POS).sub(CENTRE).normalize();

    scene.add(new THREE.AmbientLight(0x32404f, 0.18));
    this.sunLight = new THREE.DirectionalLight(0xfff2dc, 1.75);
    this.sunLight.position.copy(SUN_POS);
    this.sunLight.target.position.copy(CENTRE);
    scene.add(this.sunLight, this.sunLight.target);

    const maps = orbitTextures();
    this.textures = [maps.planet, maps.cities, maps.clouds];
    const tilt = (m: THREE.Object3D) => {
      const pivot = new THREE.Group();
      pivot.position.copy(CENTRE);
      pivot.rotation.x = -0.5;
      pivot.add(m);
      scene.add(pivot);
    };
    this.planet = new THREE.Mesh(
      new THREE.SphereGeometry(RADIUS, 56, 36),
      new THREE.MeshStandardMaterial({ map: maps.planet, roughness: 0.92, emissive: 0xffc478, emissiveMap: maps.cities, emissiveIntensity: 1.15 }),
    );
    tilt(this.planet);
    this.clouds = new THREE.Mesh(
      new THREE.SphereGeometry(131.6, 48, 32),
      new THREE.MeshStandardMaterial({ color: 0xffffff, transparent: true, alphaMap: maps.clouds, depthWrite: false, roughness: 1 }),
    );
    tilt(this.clouds);
    this.atmo = new THREE.MeshBasicMaterial({ color: 0x3f8ad8, side: THREE.BackSide, transparent: true, opacity: 0.14, blending: THREE.AdditiveBlending, depthWrite: false });
    const atmo = new THREE.Mesh(new THREE.SphereGeometry(135, 48, 32), this.atmo);
    atmo.position.copy(CENTRE);
    scene.add(atmo);

    for (let i = 0; i < N_FEATURES; i++) this.features.push(this.makeFeature(i));

    const vapour = nebulaTexture(11);
    for (let i = 0; i < 3; i++) {
      const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: vapour, color: 0xe8eef4, transparent: true, opacity: 0.15, depthWrite: false }));
      sprite.scale.setScalar(rand(20, 32));
      scene.add(sprite);
      this.hurricanes.push({ sprite, lon: -0.95 - 0.25 * i, lat: -0.3 + 0.35 * i });
    }
    const glow = glowTexture();
    for (let i = 0; i < N_AURORAS; i++) {
      const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0x58ffa8, transparent: true, opacity: 0.03, depthWrite: false, blending: THREE.AdditiveBlending }));
      sprite.scale.set(7, rand(26, 42), 1);
      scene.add(sprite);
      this.auroras.push({ sprite, lon: -0.85 + (1.7 * i) / (N_AURORAS - 1), seed: Math.random() * 10 });
    }
    this.meteors = new StreakPool(scene, { count: 4, color: 0xffd9a8, life: 1.1, trail: 0.16 });

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) {
      sp[i * 3] = rand(-350, 350);
      sp[i * 3 + 1] = rand(-40, 280);
      sp[i * 3 + 2] = rand(-520, -120);
    }
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(sg, new THREE.PointsMaterial({ color: 0xc8d4ee, size: 0.8, sizeAttenuation: false, transparent: true, opacity: 0.85, depthWrite: false }));
    this.stars.frustumCulled = false;
    scene.add(this.stars);

    this.sun = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xfff0c8, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }));
    this.sun.scale.setScalar(40);
    scene.add(this.sun);
  }

  private makeFeature(i: number): Feature {
    const group = new THREE.Group();
    const parts = new Map<string, THREE.Sprite>();
    const seq: THREE.Sprite[] = [];
    const glowTex = glowTexture();
    const vapourTex = nebulaTexture(11);
    const add = (name: string, w: number, h: number, x = 0, y = 0, vapour = false): void => {
      const mat = vapour
        ? new THREE.SpriteMaterial({ map: vapourTex, color: VAPOUR_NIGHT, transparent: true, opacity: 0.4, depthWrite: false })
        : new THREE.SpriteMaterial({ map: glowTex, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending });
      const s = new THREE.Sprite(mat);
      s.scale.set(w, h, 1);
      // Glows sit a little in front of the vapour they light.
      s.position.set(x, y, vapour ? 0 : 0.5);
      group.add(s);
      parts.set(name, s);
      seq.push(s);
    };
    const storm = (w: number) => {
      add("vapour", w, 0.8 * w, 0, 0, true);
      add("lightning", 0.7 * w, 0.45 * w);
    };
    switch (i) {
      case 0: add("outer", 26, 22, 0, 0, true); storm(18); break;
      case 1: add("sprawl", 12, 9); add("core", 6, 5); break;
      case 2: for (let k = 0; k < 3; k++) add(`curtain${k}`, 3, rand(14, 22), -4 + 4 * k, 4); break;
      case 3: add("ash", 10, 7, 0, 4, true); add("ember", 3, 3); break;
      case 4: add("band", 22, 7, 0, 0, true); for (let k = 0; k < 4; k++) add(`link${k}`, 3, 3, -7.5 + 5 * k); break;
      case 5: for (let k = 0; k < 3; k++) add(`arc${k}`, 4, 1.6, -4 + 4 * k, k === 1 ? 1 : 0); break;
      case 6: add("band", 30, 6, 0, 0, true); add("flash", 26, 3.4); break;
      case 7: storm(12); break;
      case 8: add("core", 5, 4); add("pier", 7, 1.2, 4, -1.5); break;
      case 9: for (let k = 0; k < 4; k++) add(`town${k}`, 2.2, 2.2, -6 + 4 * k, k % 2); break;
      case 10: add("anvil", 9, 14, 0, 0, true); add("crown", 6, 3, 0, 6); break;
      case 11: add("ship0", 1.6, 1.6); add("ship1", 1.6, 1.6); break;
      case 12: add("pad", 2.5, 2.5); add("rocket", 1.6, 3.2); break;
      case 13: add("ribbon", 24, 2.4); break;
      case 14: add("glint", 2, 2); break;
      default: for (let k = 0; k < 3; k++) add(`spark${k}`, 5, 0.6, -4 + 4 * k, k * 1.5); break;
    }
    const lon = (i % 2 === 0 ? -1 : 1) * (0.15 + (0.75 * i) / 15);
    const f: Feature = { i, group, lon, lat: rand(-0.55, 0.6), drift: (Math.random() < 0.5 ? -1 : 1) * 0.005, daylight: 0, parts, seq, phase: 0, flight: -1, flicker: 0 };
    this.scene.add(group);
    return f;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const tension = Math.min(1, Math.max(0, frame.buildArc));

    // 1. Beat layer (sources or not) and source layer (zero without them).
    const r = this.reactor;
    r.updateFrom(input);
    const beatOn = r.beatConfidence > 0.4 && frame.energy > 0.02;
    this.beatPump = beatOn ? r.beatPulse() : 0;
    this.orbitFlash *= Math.exp(-dt / FLASH_SEC);
    if (beatOn && r.onDownbeat) this.orbitFlash = 1;
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      this.air = r.high();
    } else {
      this.kick = this.bassGlow = this.air = 0;
    }

    // 2. Spin.
    const spin = dt * (0.004 + 0.009 * intensity) + 0.004 * dt * this.beatPump;
    this.spinRate = dt > 0 ? spin / dt : 0;
    this.planet.rotation.y += spin;
    this.clouds.rotation.y += 1.3 * spin;

    // 3. Camera, by time alone.
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    const cam = this.camera;
    cam.position.x = 2.5 * Math.sin(0.05 * t);
    cam.position.y = 1.6 * Math.sin(0.037 * t);
    cam.position.z = 10 - 0.3 * this.beatPump;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 1.5 * Math.sin(0.05 * t);
    look.y = -34;
    look.z = -120;
    aimCamera(cam, look);
    this.roll.angle = 0.02 * Math.sin(0.023 * t);
    rollCamera(cam, this.roll);

    // 4. Sunrise on a drop.
    this.rise *= Math.exp(-dt / RISE_SEC);
    const ev = this.sections.trackFrom(input);
    if (ev.change && ev.kind === "drop") this.rise = 1;
    const rise = this.rise;
    this.sunDistance = RADIUS * (0.97 + 0.16 * rise);
    this.sun.position.copy(CENTRE).addScaledVector(this.sunDir, this.sunDistance);
    this.sun.material.opacity = Math.min(1, 1.6 * rise);
    this.sun.scale.setScalar(40 + 34 * rise);
    this.sunLight.intensity = 1.45 + 1.6 * rise;

    // 5. Rim and bloom.
    this.atmo.opacity = 0.14 + 0.05 * frame.cal.bass + 0.22 * rise + 0.12 * this.bassGlow + 0.08 * this.kick + 0.15 * this.orbitFlash;
    if (this.bloom) this.bloom.strength += 0.12 * tension;

    // 6. Features drift with the rotation and come back over the limb by their voice's pan.
    const voices = frame.voices;
    for (const f of this.features) {
      f.lon += f.drift * dt + 0.25 * spin;
      if (Math.abs(f.lon) > LIMB) {
        f.lon = 0.85 * spreadPan(voices[f.i] ? voices[f.i].pan : 0, f.i);
        f.lat = rand(-0.55, 0.6);
        f.drift = (Math.random() < 0.5 ? -1 : 1) * 0.005;
      }
      const at = this.at;
      at.lon = f.lon;
      at.lat = f.lat;
      at.lift = FEATURE_LIFT;
      this.surfaceAt(at, f.group.position);
      this.n.copy(f.group.position).sub(CENTRE).normalize();
      const st = this.featureStep;
      st.i = f.i;
      st.d = Math.max(0, this.n.dot(this.sunDir));
      st.a = Math.min(1.2, (voices[f.i] ? voices[f.i].amp : 0) + 0.12 * this.bassGlow);
      st.f = Math.min(1.4, this.vFlash[f.i] + 0.4 * this.orbitFlash);
      st.t = t;
      st.dt = dt;
      this.driveFeatureStep(st, render);
    }

    // 7. Hurricanes.
    for (const h of this.hurricanes) {
      h.lon += 0.25 * spin;
      if (h.lon > -0.4) h.lon = -1.25;
      const at = this.at;
      at.lon = h.lon;
      at.lat = h.lat;
      at.lift = FEATURE_LIFT;
      this.surfaceAt(at, h.sprite.position);
      h.sprite.material.rotation += 0.1 * dt;
      this.n.copy(h.sprite.position).sub(CENTRE).normalize();
      h.sprite.material.opacity = 0.15 + 0.45 * Math.max(0, this.n.dot(this.sunDir));
    }

    // 8. Auroras along the upper limb.
    const auroraBase = 0.03 + 0.14 * render.richness + 0.05 * this.pulse + 0.1 * this.bassGlow + 0.08 * this.orbitFlash;
    for (const a of this.auroras) {
      const at = this.at;
      at.lon = a.lon;
      at.lat = 1.05;
      at.lift = 6 + 2 * Math.sin(0.7 * t + a.seed);
      this.surfaceAt(at, a.sprite.position);
      a.sprite.material.opacity = auroraBase * (0.55 + 0.45 * Math.sin(1.1 * t + 3 * a.seed));
      a.sprite.material.color.copy(this.green).lerp(this.violet, 0.5 + 0.5 * Math.sin(0.3 * t + a.seed));
    }

    // 9. Meteors from the high voices, and from the hats while the air is hot.
    for (let i = 10; i < 16; i++) {
      const v = voices[i];
      if (v?.onset && v.amp > 0.32 && Math.random() < 0.3) this.fireMeteor(130 * spreadPan(v.pan, i));
    }
    if (r.hasSources && this.air > 0.6 && Math.random() < 0.4) this.fireMeteor(130 * r.pan("hats"));
    this.meteors.update(dt);

    // 10. Background.
    const bg = render.bg;
    this.palBg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    (this.scene.background as THREE.Color).copy(this.bg).lerp(this.palBg, 0.1).lerp(this.riseBg, 0.5 * rise).lerp(this.flashBg, 0.18 * this.orbitFlash);
  }

  private fireMeteor(x: number): void {
    this.meteors.fire(x, rand(30, 70), rand(-260, -180), (Math.random() < 0.5 ? -1 : 1) * 15, -rand(60, 85), -10);
  }

  /**
   * Lights feature i for amp a, flash f and daylight d (0 night … 1 full sun);
   * night = 1 − d. City lights vanish by day, weather whitens.
   */
  driveFeature(i: number, a: number, f: number, d: number, t: number, dt: number, render: ModeInput["render"]): void {
    const st = this.featureStep;
    st.i = i;
    st.a = a;
    st.f = f;
    st.d = d;
    st.t = t;
    st.dt = dt;
    this.driveFeatureStep(st, render);
  }

  /** `driveFeature` with its numbers in a record, for the step (see surfaceAt). */
  driveFeatureStep(st: FeatureStep, render: ModeInput["render"]): void {
    const { i, a, f, d, t, dt } = st;
    const ft = this.features[i];
    ft.daylight = d;
    const night = 1 - d;
    const P = ft.parts;
    const N = ft.seq;
    const c = palColorOf(render, i, 16, this.col);
    // Plain calls on the world's own scratch colours, so a frame builds no
    // closures or part names.
    const set = OrbitWorld.setPart;
    switch (i) {
      case 0:
        this.storm(P, a, f, d, c);
        this.vapourPart(P.get("outer")!, 0x3a4658, 0xd8e2ec, 0.7 * d, 0.22 + 0.16 * a);
        break;
      case 1:
        set(P.get("core")!, (0.12 + 0.5 * a + 0.4 * f) * night, this.pulled(c, 0xffc878, 0.6));
        set(P.get("sprawl")!, (0.05 + 0.2 * a) * night, this.pulled(c, 0xffc878, 0.6));
        break;
      case 2:
        for (let k = 0; k < 3; k++) set(N[k], (0.03 + a * (0.2 + 0.1 * Math.sin(1.4 * t + 2 * k)) + 0.25 * f) * (1 - 0.8 * d), this.pulled(c, 0x58ffa8, 0.6));
        break;
      case 3:
        set(P.get("ember")!, 0.1 + 0.5 * a + 0.5 * f, this.pulled(c, 0xff5a1a, 0.7));
        this.vapourPart(P.get("ash")!, 0x35302e, 0xb8b0a8, 0.7 * d, 0.3 + 0.15 * a);
        break;
      case 4: {
        ft.flicker = (ft.flicker + (1.4 + 8 * a) * dt) % 4;
        for (let k = 0; k < 4; k++) {
          // Distance in links from the running flicker, round the four links.
          const raw = Math.abs(k - ft.flicker);
          const dl = Math.min(raw, 4 - raw);
          const near = Math.exp(-dl * dl);
          set(N[1 + k], (near * (0.2 + 0.4 * a) + 0.4 * f) * (1 - 0.55 * d), this.pulled(c, 0xffffff, 0.5));
        }
        this.vapourPart(P.get("band")!, VAPOUR_NIGHT, VAPOUR_DAY, d, 0.26 + 0.18 * a);
        break;
      }
      case 5:
        for (let k = 0; k < 3; k++) set(N[k], (0.08 + a * (0.3 + 0.12 * Math.sin(3 * t + 2.1 * k)) + 0.3 * f) * (1 - 0.7 * d), this.pulled(c, 0xff7a20, 0.7));
        break;
      case 6:
        this.vapourPart(P.get("band")!, VAPOUR_NIGHT, VAPOUR_DAY, d, 0.3 + 0.2 * a);
        set(P.get("flash")!, Math.min(0.7, (0.08 * a + 0.7 * f) * (1 - 0.55 * d)), c);
        break;
      case 7:
        this.storm(P, a, f, d, c);
        break;
      case 8:
        set(P.get("core")!, (0.1 + 0.45 * a + 0.35 * f) * night, this.pulled(c, 0xffc878, 0.55));
        set(P.get("pier")!, (0.05 + 0.25 * a) * night, this.pulled(c, 0xffc878, 0.55));
        break;
      case 9:
        for (let k = 0; k < 4; k++) set(N[k], (0.05 + a * (0.25 + 0.12 * Math.sin(4 * t + 2.1 * k)) + 0.3 * f) * night, this.pulled(c, 0xffd9a0, 0.55));
        break;
      case 10:
        this.vapourPart(P.get("anvil")!, 0x4e5a6e, 0xf0f4f8, 0.85 * d, 0.3 + 0.25 * a);
        set(P.get("crown")!, Math.min(0.6, 0.2 * a + 0.5 * f), this.pulled(c, 0xffffff, 0.4));
        break;
      case 11: {
        ft.phase += (0.2 + 0.8 * a) * dt;
        const o = (0.06 + 0.3 * a + 0.3 * f) * night;
        P.get("ship0")!.position.x = -4 + 8 * frac(ft.phase / 8);
        P.get("ship1")!.position.x = -4 + 8 * frac((-0.7 * ft.phase) / 8);
        set(P.get("ship0")!, o, this.pulled(c, 0xfff0d0, 0.6));
        set(P.get("ship1")!, o, this.pulled(c, 0xfff0d0, 0.6));
        break;
      }
      case 12: {
        set(P.get("pad")!, (0.08 + 0.35 * a) * night, this.pulled(c, 0xffd9a0, 0.5));
        if (f > 0.85 && ft.flight < 0) ft.flight = 0;
        const rocket = P.get("rocket")!;
        if (ft.flight >= 0) {
          ft.flight += 0.45 * dt;
          if (ft.flight >= 1) ft.flight = -1;
        }
        const p = ft.flight;
        rocket.visible = p >= 0;
        rocket.position.y = p >= 0 ? 16 * p : 0;
        set(P.get("rocket")!, p >= 0 ? 0.55 * (1 - p) * (0.4 + 0.6 * night) : 0, this.pulled(c, 0xffd9a0, 0.5));
        break;
      }
      case 13:
        set(P.get("ribbon")!, (0.03 + a * (0.16 + 0.08 * Math.sin(2.2 * t)) + 0.2 * f) * (1 - 0.8 * d), this.pulled(c, 0x6ad8a8, 0.6));
        break;
      case 14: {
        ft.phase += (1.5 + 5 * a) * dt;
        const g = P.get("glint")!;
        g.position.set(-14 + ((3 * ft.phase) % 28), 6 + 2 * Math.sin(0.4 * ft.phase), 0.5);
        set(P.get("glint")!, 0.08 + 0.4 * a + 0.45 * f, this.pulled(c, 0xffffff, 0.6));
        break;
      }
      default:
        for (let k = 0; k < 3; k++) set(N[k], 0.02 + 0.4 * a * Math.max(0, Math.sin(9 * t + 2.4 * k)) + 0.4 * f, this.pulled(c, 0xffd9a8, 0.6));
        break;
    }
  }

  private static setPart(s: THREE.Sprite, opacity: number, colour?: THREE.Color): void {
    s.material.opacity = opacity;
    if (colour) s.material.color.copy(colour);
  }

  /** The feature's colour `c` pulled `by` toward `toward`, in the scratch colour. */
  private pulled(c: THREE.Color, toward: number, by: number): THREE.Color {
    return this.tmp.copy(c).lerp(this.pullTo.set(toward), by);
  }

  private vapourPart(s: THREE.Sprite, night0: number, day: number, by: number, opacity: number): void {
    s.material.color.set(night0).lerp(this.tmp.set(day), by);
    s.material.opacity = opacity;
  }

  private storm(P: Map<string, THREE.Sprite>, a: number, f: number, d: number, c: THREE.Color): void {
    this.vapourPart(P.get("vapour")!, VAPOUR_NIGHT, VAPOUR_DAY, 0.8 * d, 0.32 + 0.22 * a);
    OrbitWorld.setPart(P.get("lightning")!, Math.min(0.85, (0.1 * a + 0.85 * f) * (1 - 0.55 * d)), this.tmp.copy(c).lerp(this.white, Math.min(1, 0.5 * f)));
  }

  override probe(): ProbeState {
    const drawn = this.stars ? Math.min(this.stars.geometry.drawRange.count, N_STARS) : 0;
    return {
      ...super.probe(),
      spinRate: this.spinRate,
      rise: this.rise,
      orbitFlash: this.orbitFlash,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      beatPump: this.beatPump,
      sunLight: this.sunLight?.intensity ?? null,
      sunDistance: this.sunDistance,
      sunPosition: this.sun ? this.sun.position.toArray() : null,
      sunDir: this.sunDir.toArray(),
      centre: CENTRE.toArray(),
      atmosphere: this.atmo?.opacity ?? null,
      meteorsLive: this.meteors ? this.meteors.streaks.filter((s) => s.alive).length : 0,
      features: this.features.map((f) => ({
        lon: f.lon,
        lat: f.lat,
        drift: f.drift,
        daylight: f.daylight,
        parts: Object.fromEntries([...f.parts].map(([k, s]) => [k, s.material.opacity])),
      })),
      counts: {
        stars: drawn,
        features: this.features.length,
        auroras: this.auroras.length,
        hurricanes: this.hurricanes.length,
        meteors: this.meteors?.streaks.length ?? 0,
      },
    };
  }
}
