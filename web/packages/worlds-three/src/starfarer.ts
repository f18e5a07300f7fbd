// Starfarer: a flight through a star system past sixteen painted planets (one
// per spectral voice), through a ring of tumbling asteroids, nebulae, a far
// star field and speed streaks, under a large sun. A ring station passes now
// and then, a comet crosses on each new section, and drops alternate between
// a jump to hyperspace and a distant nova; without drops one of them comes
// anyway once it is overdue. Everything is built once and recycled by wrapping.

import * as THREE from "three";
import { SectionTracker, type ModeInput } from "@tavro/engine";
import { palColor, spreadPan, ThreeWorldMode, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture, nebulaTexture } from "./textures";
import { PLANET_H, PLANET_KINDS, PLANET_W, planetTexture, type PlanetKind } from "./starfarerTextures";
import { Pose } from "./kits/pose";

export const DEPTH = 700;
const N_PLANETS = 16;
const N_ASTEROIDS = 56;
const N_NEBULAE = 9;
const N_STARS = 900;
const N_STREAKS = 220;
const OVERDUE_START = 26;
const OVERDUE_FIRE = 75;
const HYPER_SEC = 2;
const NOVA_SEC = 5;
const COMET_SEC = 8;
const STAR_FLASH_SEC = 0.5;
const BG = 0x030309;

const rand = (a: number, b: number) => a + Math.random() * (b - a);

interface Planet {
  group: THREE.Group;
  body: THREE.Mesh;
  mat: THREE.MeshStandardMaterial;
  atmo: THREE.MeshBasicMaterial;
  halo: THREE.Sprite;
  ring: THREE.Mesh | null;
  kind: PlanetKind;
  radius: number;
  spin: number;
  texture: THREE.Texture;
}

interface Asteroid {
  x: number;
  y: number;
  z: number;
  scale: number;
  rx: number;
  ry: number;
}

function additiveSprite(color: number, opacity = 1): THREE.Sprite {
  return new THREE.Sprite(
    new THREE.SpriteMaterial({ map: glowTexture(), color, transparent: true, opacity, depthWrite: false, blending: THREE.AdditiveBlending }),
  );
}

/** How many recent set pieces `fired` keeps. */
export const FIRED_LOG = 16;

export class StarfarerWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  dist = 0;
  speed = 16;
  hyper = 0;
  novaProgress = -1;
  dropFlip = 0;
  dropOverdue = OVERDUE_START;
  starFlash = 0;
  cometProgress = -1;
  stationZ = -560;
  kick = 0;
  bassGlow = 0;
  air = 0;
  mid = 0;
  beatPump = 0;
  /** The latest set pieces fired (up to FIRED_LOG), in order ("hyperspace" or "nova") with their time. */
  fired: { kind: string; at: number }[] = [];

  /** Records a set piece; the list keeps the latest few so it stays bounded. */
  private logFired(kind: string, at: number): void {
    if (this.fired.length >= FIRED_LOG) this.fired.shift();
    this.fired.push({ kind, at });
  }

  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  planets: Planet[] = [];
  asteroidMesh!: THREE.InstancedMesh;
  private asteroids: Asteroid[] = [];
  private nebulae: { sprite: THREE.Sprite; band: number }[] = [];
  stars!: THREE.Points;
  streaks!: THREE.LineSegments;
  private sun: THREE.Sprite[] = [];
  private station!: THREE.Group;
  private dockLights: THREE.Sprite[] = [];
  private comet!: THREE.Group;
  private cometTail!: THREE.Sprite;
  private novaRing!: THREE.Mesh;
  private novaFlash!: THREE.Sprite;
  private textureHashes: string[] = [];

  private readonly pose = new Pose();
  private readonly col = new THREE.Color();
  private readonly bg = new THREE.Color(BG);
  private readonly palBg = new THREE.Color();
  private readonly hyperBg = new THREE.Color(0xc8d4f0);
  private readonly flashBg = new THREE.Color(0x12203c);
  private elapsed = 0;

  constructor() {
    super();
    this.bloomThresholdBase = 0.4;
    this.bloomStrengthBase = 0.6;
    this.envIntensity = 0.12;
  }

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(BG);
    scene.add(new THREE.AmbientLight(0x283042, 0.5));
    const sunLight = new THREE.DirectionalLight(0xfff0d8, 2);
    sunLight.position.set(-300, 80, -200);
    scene.add(sunLight);

    // Sun: a core and three coronas.
    const sunParts: [number, number, number][] = [
      [0xfff4dc, 38, 0.95], [0xffd9a0, 60, 0.12], [0xff9a50, 98, 0.09], [0xffe8c8, 136, 0.06],
    ];
    for (const [c, sc, o] of sunParts) {
      const s = additiveSprite(c, o);
      s.scale.setScalar(sc);
      s.position.set(-180, 50, -560);
      s.userData.baseScale = sc;
      scene.add(s);
      this.sun.push(s);
    }

    // Planets, one per voice.
    for (let i = 0; i < N_PLANETS; i++) {
      const kind = PLANET_KINDS[i % PLANET_KINDS.length];
      const radius = rand(3.5, 10.5);
      const texture = planetTexture(kind, i + 1);
      const glossy = kind === "ice" || kind === "ocean";
      const mat = new THREE.MeshStandardMaterial({
        map: texture, roughness: glossy ? 0.45 : 0.9, metalness: 0.05,
        emissive: kind === "lava" ? 0xff5a20 : 0x000000, emissiveIntensity: kind === "lava" ? 0.3 : 0,
        emissiveMap: kind === "lava" ? texture : null,
      });
      const group = new THREE.Group();
      const body = new THREE.Mesh(new THREE.SphereGeometry(radius, 32, 16), mat);
      const atmo = new THREE.MeshBasicMaterial({
        color: kind === "lava" ? 0xff7a40 : kind === "ice" ? 0xbfe8ff : 0x7ab0ff,
        side: THREE.BackSide, transparent: true, opacity: 0.06, blending: THREE.AdditiveBlending, depthWrite: false,
      });
      const shell = new THREE.Mesh(new THREE.SphereGeometry(radius * 1.07, 32, 16), atmo);
      const halo = additiveSprite(0xffffff, 0.03);
      halo.scale.setScalar(3.4 * radius);
      group.add(body, shell, halo);
      let ring: THREE.Mesh | null = null;
      if (kind === "lava") {
        ring = new THREE.Mesh(
          new THREE.RingGeometry(radius * 1.4, radius * 2.1, 64),
          new THREE.MeshBasicMaterial({ color: 0xc8b89a, transparent: true, opacity: 0.3, side: THREE.DoubleSide, depthWrite: false }),
        );
        ring.rotation.x = Math.PI / 2 - 0.4;
        group.add(ring);
      }
      const side = i % 2 === 0 ? -1 : 1;
      group.position.set(side * rand(18, 78), rand(-25, 25), -43.75 * i);
      scene.add(group);
      this.planets.push({ group, body, mat, atmo, halo, ring, kind, radius, spin: rand(-0.05, 0.05), texture });
      this.textureHashes.push(hashCanvas(texture));
    }

    // Asteroids: one instanced mesh in a ring around the flight line.
    const rock = new THREE.DodecahedronGeometry(1, 0);
    const rp = rock.getAttribute("position") as THREE.BufferAttribute;
    for (let k = 0; k < rp.count; k++) {
      const x = rp.getX(k);
      const y = rp.getY(k);
      const j = 1 + 0.3 * Math.sin(5 * x + 7 * y);
      rp.setXYZ(k, x * j, y * j, rp.getZ(k) * j);
    }
    rock.computeVertexNormals();
    this.asteroidMesh = new THREE.InstancedMesh(rock, new THREE.MeshStandardMaterial({ color: 0x5a5048, flatShading: true, roughness: 0.95 }), N_ASTEROIDS);
    this.asteroidMesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    this.asteroidMesh.frustumCulled = false;
    for (let i = 0; i < N_ASTEROIDS; i++) {
      const a: Asteroid = { x: 0, y: 0, z: -Math.random() * DEPTH, scale: rand(0.3, 1.9), rx: rand(0, 6.28), ry: rand(0, 6.28) };
      this.placeOnRing(a);
      this.asteroids.push(a);
    }
    scene.add(this.asteroidMesh);

    // Nebulae in three depth bands.
    const bandColours = [0xb0543a, 0x5a48b0, 0x3a8a9a];
    for (let i = 0; i < N_NEBULAE; i++) {
      const band = i % 3;
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({
          map: nebulaTexture(2 + i), color: bandColours[band], transparent: true, opacity: 0.05, depthWrite: false, blending: THREE.AdditiveBlending,
        }),
      );
      const w = 120 + 130 * band + rand(0, 80);
      sprite.scale.set(w, 0.6 * w, 1);
      sprite.position.set(rand(-180, 180), rand(-80, 80), -240 - 160 * band - rand(0, 80));
      scene.add(sprite);
      this.nebulae.push({ sprite, band });
    }

    // Far stars: one-pixel points.
    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) {
      sp[i * 3] = rand(-450, 450);
      sp[i * 3 + 1] = rand(-250, 250);
      sp[i * 3 + 2] = rand(-800, -100);
    }
    const starGeo = new THREE.BufferGeometry();
    starGeo.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(
      starGeo, new THREE.PointsMaterial({ color: 0xd8e0f4, size: 1, sizeAttenuation: false, transparent: true, opacity: 0.85, depthWrite: false }),
    );
    this.stars.frustumCulled = false;
    scene.add(this.stars);

    // Speed streaks: one buffer of head/tail pairs.
    const streakGeo = new THREE.BufferGeometry();
    streakGeo.setAttribute("position", new THREE.BufferAttribute(new Float32Array(N_STREAKS * 6), 3));
    this.streaks = new THREE.LineSegments(
      streakGeo,
      new THREE.LineBasicMaterial({ color: 0xaec4f0, transparent: true, opacity: 0.2, blending: THREE.AdditiveBlending, depthWrite: false }),
    );
    this.streaks.frustumCulled = false;
    for (let i = 0; i < N_STREAKS; i++) this.resetStreak(i, true);
    scene.add(this.streaks);

    this.buildStation();
    this.buildComet();

    // Nova: a thin ring and a flash, invisible until a nova plays.
    this.novaRing = new THREE.Mesh(
      new THREE.RingGeometry(0.9, 1, 48),
      new THREE.MeshBasicMaterial({ color: 0xcfe0ff, transparent: true, opacity: 0, side: THREE.DoubleSide, blending: THREE.AdditiveBlending, depthWrite: false }),
    );
    this.novaFlash = additiveSprite(0xeef2ff, 0);
    this.novaFlash.scale.setScalar(30);
    this.novaRing.position.set(120, 60, -480);
    this.novaFlash.position.set(120, 60, -480);
    this.novaRing.visible = false;
    this.novaFlash.visible = false;
    scene.add(this.novaRing, this.novaFlash);
  }

  private buildStation(): void {
    const g = new THREE.Group();
    const metal = new THREE.MeshStandardMaterial({ color: 0x8a93a6, metalness: 0.85, roughness: 0.35 });
    g.add(new THREE.Mesh(new THREE.TorusGeometry(14, 1.8, 12, 64), metal));
    const band = new THREE.Mesh(
      new THREE.TorusGeometry(14, 0.45, 6, 64),
      new THREE.MeshStandardMaterial({ color: 0x222222, emissive: 0xffd9a0, emissiveIntensity: 1 }),
    );
    band.position.z = 1.2;
    g.add(band);
    g.add(new THREE.Mesh(new THREE.SphereGeometry(3, 16, 12), metal));
    for (let k = 0; k < 4; k++) {
      const spoke = new THREE.Mesh(new THREE.CylinderGeometry(0.4, 0.4, 11, 8), metal);
      const a = (k * Math.PI) / 2;
      spoke.position.set(Math.cos(a) * 8.5, Math.sin(a) * 8.5, 0);
      spoke.rotation.z = a - Math.PI / 2;
      g.add(spoke);
    }
    for (let k = 0; k < 4; k++) {
      const light = additiveSprite(k % 2 === 0 ? 0x40ff70 : 0xff4030, 0.06);
      const a = 0.4 + (k * Math.PI) / 2;
      light.position.set(Math.cos(a) * 14, Math.sin(a) * 14, 2);
      light.scale.setScalar(3);
      g.add(light);
      this.dockLights.push(light);
    }
    g.position.set(46, 14, -560);
    this.station = g;
    this.scene.add(g);
  }

  private buildComet(): void {
    const g = new THREE.Group();
    const head = additiveSprite(0xd8f0ff, 1);
    head.scale.setScalar(5);
    const tail = additiveSprite(0x9ac8e8, 0.2);
    tail.scale.set(34, 4, 1);
    // It flies toward −x, so the tail trails on +x.
    tail.position.x = 18;
    g.add(head, tail);
    g.visible = false;
    this.comet = g;
    this.cometTail = tail;
    this.scene.add(g);
  }

  private placeOnRing(a: Asteroid): void {
    const ang = Math.random() * Math.PI * 2;
    const r = rand(9, 47);
    a.x = Math.cos(ang) * r;
    a.y = Math.sin(ang) * r * 0.6;
  }

  /** Puts streak i at a random place around the flight line; `anywhere` spreads it over the whole depth. */
  resetStreak(i: number, anywhere: boolean): void {
    const attr = this.streaks.geometry.getAttribute("position") as THREE.BufferAttribute;
    const ang = Math.random() * Math.PI * 2;
    const r = rand(6, 66);
    const x = Math.cos(ang) * r;
    const y = Math.sin(ang) * r * 0.7;
    const z = anywhere ? rand(-300, 0) : rand(-320, -260);
    attr.setXYZ(i * 2, x, y, z);
    attr.setXYZ(i * 2 + 1, x, y, z - 1);
    attr.needsUpdate = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.elapsed += dt;

    // 1. Beat layer, sources or not.
    const r = this.reactor;
    r.updateFrom(input);
    const beatOn = r.beatConfidence > 0.4 && frame.energy > 0.02;
    this.beatPump = beatOn ? r.beatPulse() : 0;
    this.starFlash *= Math.exp(-dt / STAR_FLASH_SEC);
    if (beatOn && r.onDownbeat) this.starFlash = 1;

    // 2. Source layer: zero without sources.
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      this.air = r.high();
      this.mid = r.mid();
    } else {
      this.kick = this.bassGlow = this.air = this.mid = 0;
    }

    // 6 (envelopes first, so the speed of this frame sees a jump that starts now).
    this.hyper *= Math.exp(-dt / HYPER_SEC);
    const ev = this.sections.trackFrom(input);
    this.dropOverdue += dt;
    if ((ev.change && ev.kind === "drop") || this.dropOverdue > OVERDUE_FIRE) {
      this.dropOverdue = 0;
      if (this.dropFlip % 2 === 0) {
        this.hyper = 1;
        this.logFired("hyperspace", t);
      } else {
        this.startNova();
        this.logFired("nova", t);
      }
      this.dropFlip++;
    }
    const H = this.hyper;

    // 3. Speed.
    this.speed = (16 + 40 * intensity) * (1 + 3 * H + 0.4 * low) + 8 * this.beatPump + 10 * this.kick;
    const move = this.speed * dt;
    this.dist += move;

    // 4. Bloom.
    if (this.bloom) this.bloom.strength += 0.22 * tension + 0.3 * H + 0.3 * this.starFlash;

    // 5. Camera drifts; the field of view opens with hyperspace and the low end.
    const cam = this.camera;
    cam.position.set(2.2 * Math.sin(0.07 * t), 1.6 * Math.cos(0.05 * t), 8);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.look.set(1.2 * Math.sin(0.07 * t), 0.8 * Math.cos(0.05 * t), -80));
    cam.rotateZ(0.04 * Math.sin(0.03 * t));
    cam.fov = 55 + 14 * H + 1.5 * low + 2 * this.kick + 1.5 * this.beatPump;
    cam.updateProjectionMatrix();

    // Nova plays over 5 s.
    if (this.novaProgress >= 0) {
      this.novaProgress += dt / NOVA_SEC;
      const k = this.novaProgress;
      if (k >= 1) {
        this.novaProgress = -1;
        this.novaRing.visible = false;
        this.novaFlash.visible = false;
      } else {
        this.novaRing.scale.setScalar(2 + 90 * k);
        (this.novaRing.material as THREE.MeshBasicMaterial).opacity = Math.max(0, 0.5 * (1 - k));
        this.novaFlash.material.opacity = Math.max(0, 0.9 * (1 - 2.2 * k));
      }
    }

    // 7. Planets.
    const voices = frame.voices;
    for (let i = 0; i < N_PLANETS; i++) {
      const pl = this.planets[i];
      const g = pl.group;
      g.position.z += 0.7 * move;
      if (g.position.z > 30) {
        g.position.z -= DEPTH;
        const s = spreadPan(voices[i] ? voices[i].pan : 0, i);
        let x = 70 * s;
        const near = 2 * pl.radius + 12;
        if (Math.abs(x) < near) x = (s < 0 ? -1 : 1) * rand(near, near + 10);
        g.position.x = x;
        g.position.y = rand(-25, 25);
      }
      pl.body.rotation.y += pl.spin * (1 + intensity) * dt;
      const a = voices[i] ? voices[i].amp : 0;
      const f = this.vFlash[i];
      pl.atmo.opacity = 0.06 + 0.2 * a + 0.22 * f + 0.08 * this.bassGlow;
      palColor(render, i / 16, pl.halo.material.color);
      pl.halo.material.opacity = Math.min(0.6, 0.03 + 0.3 * a + 0.45 * f + 0.15 * this.starFlash);
      if (pl.kind === "lava") pl.mat.emissiveIntensity = 0.3 + 0.25 * f;
    }

    // 8. Asteroids tumble and wrap to a new place on the ring.
    const { m4, q, e, p, s } = this.pose;
    for (let i = 0; i < N_ASTEROIDS; i++) {
      const a = this.asteroids[i];
      a.z += 0.9 * move;
      if (a.z > 20) {
        a.z -= DEPTH;
        this.placeOnRing(a);
      }
      a.rx += 0.4 * dt;
      a.ry += 0.3 * dt;
      p.set(a.x, a.y, a.z);
      q.setFromEuler(e.set(a.rx, a.ry, 0));
      this.asteroidMesh.setMatrixAt(i, m4.compose(p, q, s.setScalar(a.scale)));
    }
    this.asteroidMesh.instanceMatrix.needsUpdate = true;

    // 9. Nebulae: far bands drift slower.
    const cal = frame.cal;
    for (let i = 0; i < this.nebulae.length; i++) {
      const n = this.nebulae[i];
      n.sprite.position.z += (0.25 - 0.07 * n.band) * move;
      if (n.sprite.position.z > 60) n.sprite.position.z -= DEPTH;
      const v = n.band === 0 ? cal.bass : n.band === 1 ? cal.energy : cal.brightness;
      const sv = n.band === 0 ? this.bassGlow : n.band === 1 ? this.mid : this.air;
      n.sprite.material.opacity = Math.min(0.12, 0.02 + 0.07 * v + 0.03 * tension + 0.04 * H + 0.05 * sv);
    }

    // 10. Far stars.
    const sa = this.stars.geometry.getAttribute("position") as THREE.BufferAttribute;
    const st = sa.array as Float32Array;
    const starMove = 0.12 * move;
    for (let i = 0; i < N_STARS; i++) {
      const k = i * 3 + 2;
      st[k] += starMove;
      if (st[k] > 30) st[k] -= 800;
    }
    sa.needsUpdate = true;

    // 11. Streaks stretch with speed, tension and hyperspace.
    const stretch = 1 + 0.05 * this.speed + 7 * tension + 40 * H;
    const la = this.streaks.geometry.getAttribute("position") as THREE.BufferAttribute;
    const ls = la.array as Float32Array;
    for (let i = 0; i < N_STREAKS; i++) {
      const k = i * 6;
      ls[k + 2] += move;
      if (ls[k + 2] > 14) {
        this.resetStreak(i, false);
        continue;
      }
      ls[k + 3] = ls[k];
      ls[k + 4] = ls[k + 1];
      ls[k + 5] = ls[k + 2] - stretch;
    }
    la.needsUpdate = true;
    (this.streaks.material as THREE.LineBasicMaterial).opacity =
      0.2 + 0.22 * intensity + 0.45 * H + Math.min(0.4, 0.25 * this.air + 0.15 * this.starFlash);

    // 12. Sun.
    this.sun[0].material.opacity = Math.min(1, 0.85 + 0.15 * this.pulse + 0.1 * this.starFlash);
    const sunScale = 1 + 0.08 * cal.bass + 0.05 * this.pulse + 0.06 * this.bassGlow + 0.05 * this.kick;
    for (let i = 0; i < this.sun.length; i++) {
      const sp = this.sun[i];
      sp.scale.setScalar((sp.userData.baseScale as number) * sunScale);
    }

    // 13. Station.
    const stn = this.station;
    stn.position.z += 0.6 * move;
    if (stn.position.z > 60) {
      stn.position.z -= 900;
      stn.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(40, 70);
      stn.position.y = rand(-20, 20);
    }
    this.stationZ = stn.position.z;
    stn.rotation.z += 0.12 * dt;
    for (let d = 0; d < 4; d++) {
      this.dockLights[d].material.opacity = Math.sin(4 * t + 1.6 * d) > 0.3 ? 0.35 + 0.4 * this.pulse + 0.2 * this.air : 0.06;
    }

    // 14. Comet on any section change while none flies.
    if (ev.change && this.cometProgress < 0) {
      this.cometProgress = 0;
      this.comet.position.set(160, rand(0, 60), rand(-400, -300));
      this.comet.visible = true;
    }
    if (this.cometProgress >= 0) {
      this.cometProgress += dt / COMET_SEC;
      this.comet.position.x -= 42 * dt;
      this.comet.position.y -= 4 * dt;
      this.cometTail.material.opacity = 0.2 + 0.12 * this.pulse;
      if (this.cometProgress >= 1) {
        this.cometProgress = -1;
        this.comet.visible = false;
      }
    }

    // 15. Background.
    const bg = render.bg;
    this.palBg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    const sky = this.scene.background as THREE.Color;
    sky.copy(this.bg).lerp(this.palBg, 0.12).lerp(this.hyperBg, 0.3 * H).lerp(this.flashBg, 0.2 * this.starFlash);
  }

  private startNova(): void {
    const side = Math.random() < 0.5 ? -1 : 1;
    const x = side * rand(90, 170);
    const y = rand(-60, 60);
    const z = rand(-540, -420);
    this.novaRing.position.set(x, y, z);
    this.novaFlash.position.set(x, y, z);
    this.novaRing.scale.setScalar(2);
    (this.novaRing.material as THREE.MeshBasicMaterial).opacity = 0.5;
    this.novaFlash.material.opacity = 0.9;
    this.novaRing.visible = true;
    this.novaFlash.visible = true;
    this.novaProgress = 0;
  }

  override probe(): ProbeState {
    const drawn = (o: THREE.Points | THREE.LineSegments) => Math.min(o.geometry.drawRange.count, o.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      hyper: this.hyper,
      novaProgress: this.novaProgress,
      dropFlip: this.dropFlip,
      dropOverdue: this.dropOverdue,
      starFlash: this.starFlash,
      cometProgress: this.cometProgress,
      stationZ: this.stationZ,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      mid: this.mid,
      beatPump: this.beatPump,
      fov: this.camera.fov,
      fired: this.fired.map((f) => ({ ...f })),
      planetKinds: this.planets.map((p) => p.kind),
      ringed: this.planets.map((p, i) => (p.ring ? i : -1)).filter((i) => i >= 0),
      textureHashes: [...this.textureHashes],
      counts: {
        asteroids: this.asteroidMesh?.count,
        farStars: this.stars ? drawn(this.stars) : 0,
        streaks: this.streaks ? drawn(this.streaks) / 2 : 0,
        planets: this.planets.length,
      },
    };
  }
}

/** A fingerprint of a painted planet's pixels (test rigs compare two builds). */
function hashCanvas(tex: THREE.Texture): string {
  const c = tex.image as HTMLCanvasElement | undefined;
  if (!c || typeof c.getContext !== "function") return "";
  const d = c.getContext("2d")!.getImageData(0, 0, PLANET_W, PLANET_H).data;
  let h = 0x811c9dc5;
  for (let i = 0; i < d.length; i++) h = Math.imul(h ^ d[i], 0x01000193) >>> 0;
  return h.toString(16);
}
