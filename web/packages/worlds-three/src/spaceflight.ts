// Star Voyage: a flight through deep space that begins with a launch. For the
// first four seconds the camera shakes on the ground under a dusk sky, looking
// up; the ground falls away, the sky darkens and the flight levels out. Then
// the camera cruises through stars, speed streaks, nebulae and near dust, past
// sixteen dark planets (one per voice) whose halos swell with their voice.
// Drops and confident downbeats throw the ship into warp; with sources the
// kick shoves the ship and tints the streaks, the snare flashes the cabin dust
// and the hats make the stars twinkle.

import * as THREE from "three";
import { SectionTracker, type ModeInput } from "@tavro/engine";
import { palColor, spreadPan, ThreeWorldMode, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture, nebulaTexture } from "./textures";

export const DEPTH = 420;
const N_STARS = 1400;
const N_STREAKS = 320;
const N_NEBULAE = 6;
const N_DUST = 500;
const N_PLANETS = 16;
export const STREAK_WHITE = 0xeaf0ff;
const LAUNCH_SEC = 4;

const rand = (a: number, b: number) => a + Math.random() * (b - a);

interface Planet {
  body: THREE.Mesh;
  mat: THREE.MeshStandardMaterial;
  halo: THREE.Sprite;
  r: number;
}

export class SpaceFlightWorld extends ThreeWorldMode {
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  clock = 0;
  lift = 0;
  ease = 0;
  warp = 0;
  dist = 0;
  speed = 4;
  surge = 0;
  sparkle = 0;
  cabinFlash = 0;
  lean = 0;
  nebulaGlow = 0;
  lowDrive = 0;
  lookY = 30;
  lastDropAt: number | null = null;
  readonly tint = new THREE.Color(STREAK_WHITE);
  private readonly white = new THREE.Color(STREAK_WHITE);
  private ground!: THREE.Mesh;
  private groundMat!: THREE.MeshStandardMaterial;
  stars!: THREE.Points;
  streaks!: THREE.LineSegments;
  private streakHeads = new Float32Array(N_STREAKS * 3);
  private nebulae: { sprite: THREE.Sprite; hue: number; spin: number }[] = [];
  dust!: THREE.Points;
  private planets: Planet[] = [];
  private fog!: THREE.FogExp2;
  private readonly col = new THREE.Color();
  private readonly col2 = new THREE.Color();
  private readonly hsl = { h: 0, s: 0, l: 0 };
  private readonly look = new THREE.Vector3();

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(0x030309);
    this.fog = new THREE.FogExp2(0x030309, 0.0035);
    scene.fog = this.fog;
    scene.add(new THREE.AmbientLight(0x404a78, 0.7));
    const sun = new THREE.DirectionalLight(0xcfe0ff, 1.4);
    sun.position.set(40, 25, 30);
    scene.add(sun);
    const glow = glowTexture();

    this.groundMat = new THREE.MeshStandardMaterial({ color: 0x2a2433, roughness: 1, transparent: true, opacity: 1 });
    this.ground = new THREE.Mesh(new THREE.CircleGeometry(600, 48), this.groundMat);
    this.ground.rotation.x = -Math.PI / 2;
    this.ground.position.y = -6;
    scene.add(this.ground);

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) sp.set([rand(-120, 120), rand(-70, 70), rand(-400, 20)], i * 3);
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(sg, new THREE.PointsMaterial({ color: 0xcdd8ff, size: 0.55, sizeAttenuation: true, transparent: true, opacity: 0.95 }));
    this.stars.frustumCulled = false;
    scene.add(this.stars);

    for (let i = 0; i < N_STREAKS; i++) this.streakHeads.set([rand(-60, 60), rand(-35, 35), rand(-410, 10)], i * 3);
    const lg = new THREE.BufferGeometry();
    lg.setAttribute("position", new THREE.BufferAttribute(new Float32Array(N_STREAKS * 6), 3));
    this.streaks = new THREE.LineSegments(
      lg, new THREE.LineBasicMaterial({ color: STREAK_WHITE, transparent: true, opacity: 0, depthWrite: false }),
    );
    this.streaks.frustumCulled = false;
    scene.add(this.streaks);
    this.writeStreaks(0.25);

    [3, 10, 17, 24, 31, 38].forEach((seed) => {
      const sprite = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: nebulaTexture(seed), transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0.05 }),
      );
      sprite.scale.setScalar(rand(55, 125));
      sprite.position.set(rand(-110, 110), rand(-60, 60), rand(-390, 30));
      scene.add(sprite);
      this.nebulae.push({ sprite, hue: Math.random(), spin: rand(-0.02, 0.02) });
    });

    const dp = new Float32Array(N_DUST * 3);
    for (let i = 0; i < N_DUST; i++) dp.set([rand(-20, 20), rand(-12, 12), rand(-114, 6)], i * 3);
    const dg = new THREE.BufferGeometry();
    dg.setAttribute("position", new THREE.BufferAttribute(dp, 3));
    this.dust = new THREE.Points(dg, new THREE.PointsMaterial({ map: glow, color: 0x9fb0e8, size: 0.35, transparent: true, opacity: 0.5, depthWrite: false }));
    this.dust.frustumCulled = false;
    scene.add(this.dust);

    for (let i = 0; i < N_PLANETS; i++) {
      const r = rand(1.6, 5.8);
      const mat = new THREE.MeshStandardMaterial({ color: 0x394264, roughness: 0.75, metalness: 0.15, emissive: 0x000000 });
      const body = new THREE.Mesh(new THREE.SphereGeometry(r, 24, 16), mat);
      body.position.set(rand(-45, 45), rand(-25, 25), 10 - 26.25 * i - rand(0, 10));
      const halo = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, transparent: true, opacity: 0.04, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      halo.position.copy(body.position);
      halo.scale.setScalar(r * 2.6);
      scene.add(body, halo);
      this.planets.push({ body, mat, halo, r });
    }
  }

  private writeStreaks(stretch: number): void {
    const attr = this.streaks.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = attr.array as Float32Array;
    const h = this.streakHeads;
    for (let i = 0; i < N_STREAKS; i++) {
      const k = i * 3;
      a[i * 6] = h[k];
      a[i * 6 + 1] = h[k + 1];
      a[i * 6 + 2] = h[k + 2];
      a[i * 6 + 3] = h[k];
      a[i * 6 + 4] = h[k + 1];
      a[i * 6 + 5] = h[k + 2] - stretch;
    }
    attr.needsUpdate = true;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. Launch.
    this.clock += dt;
    // The clock sums steps, so 4 s (and 0.8 s) are met within rounding.
    this.lift = this.clock >= LAUNCH_SEC - 1e-9 ? 1 : this.clock / LAUNCH_SEC;
    const lift = this.lift;
    const e = lift * lift * (3 - 2 * lift);
    this.ease = e;

    // 2. Warp: drops after the launch, confident downbeats always.
    const r = this.reactor;
    r.updateFrom(input);
    this.warp *= Math.exp(-dt / 1.4);
    const ev = this.sections.trackFrom(input);
    if (ev.change && ev.kind === "drop") {
      this.lastDropAt = this.clock;
      if (lift >= 1) this.warp = 1;
    }
    if (r.onDownbeat && r.beatConfidence > 0.4) this.warp = Math.max(this.warp, 0.7);

    // 3. Source envelopes.
    this.surge *= Math.exp(-dt / 0.9);
    this.sparkle *= Math.exp(-dt / 0.12);
    this.cabinFlash *= Math.exp(-dt / 0.22);
    this.lean *= Math.exp(-dt / 0.5);
    this.tint.lerp(this.white, Math.min(1, 2.5 * dt));
    this.nebulaGlow = 0;
    this.lowDrive = 0;
    if (r.hasSources && lift > 0.2 + 1e-9) {
      const kick = r.flash("kick");
      if (kick > 0.01) {
        this.warp = Math.max(this.warp, 0.5 * kick);
        this.surge = Math.max(this.surge, kick);
        this.lean = r.pan("kick") * kick;
        this.tint.setHSL(r.hue("kick"), 0.7, 0.72, THREE.SRGBColorSpace);
      }
      this.surge = Math.max(this.surge, 0.5 * r.amp("bass"));
      this.nebulaGlow = r.amp("bass");
      const snare = r.flash("snare");
      if (snare > 0.01) this.cabinFlash = Math.max(this.cabinFlash, snare);
      this.sparkle = Math.max(this.sparkle, r.high());
    }
    // 4. Low drive.
    if (r.hasSources) this.lowDrive = 0.6 * r.amp("bass") + 0.4 * r.low();

    // 5. Speed.
    this.speed = (4 + 8 * e + (48 * intensity + 26 * this.lowDrive) * e) * (1 + 3 * this.warp + 1.4 * this.surge + 0.6 * r.beatPulse());
    const move = this.speed * dt;
    this.dist += move;

    // 6. Camera.
    const rumble = 0.35 * (1 - e);
    const sway = 2.2 * Math.sin(0.006 * this.dist);
    const cam = this.camera;
    cam.position.set(0.4 * sway + rumble * Math.sin(31 * this.clock), 1.4 * Math.sin(0.0042 * this.dist + 1.7) + rumble * Math.sin(27 * this.clock), 8);
    this.lookY = 30 * (1 - e);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.look.set(sway, this.lookY, -60));
    cam.rotateZ(0.06 * Math.sin(0.003 * this.dist) + 0.06 * rumble * Math.sin(23 * this.clock) + 0.08 * this.lean);
    cam.fov = 55 + 16 * this.warp;
    cam.updateProjectionMatrix();

    // 7. Ground.
    this.ground.position.y = -6 - 900 * e * e;
    this.groundMat.opacity = 1 - e;
    this.ground.visible = lift < 1;

    // 8. Stars.
    const sa = this.stars.geometry.getAttribute("position") as THREE.BufferAttribute;
    const s = sa.array as Float32Array;
    for (let i = 2; i < s.length; i += 3) {
      s[i] += 0.5 * move;
      if (s[i] > 20) s[i] -= DEPTH;
    }
    sa.needsUpdate = true;
    const sm = this.stars.material as THREE.PointsMaterial;
    sm.opacity = Math.min(1, 0.15 + 0.8 * e + 0.3 * this.sparkle * e);
    sm.size = 0.55 + 0.5 * this.sparkle;

    // 9. Streaks.
    const h = this.streakHeads;
    for (let i = 0; i < N_STREAKS; i++) {
      const k = i * 3;
      h[k + 2] += move;
      if (h[k + 2] > 12) {
        h[k + 2] -= DEPTH;
        h[k] = rand(-60, 60);
        h[k + 1] = rand(-35, 35);
      }
    }
    this.writeStreaks(0.25 + 0.05 * this.speed + 6 * this.warp + 3 * this.surge);
    const lm = this.streaks.material as THREE.LineBasicMaterial;
    lm.opacity = (0.35 + 0.3 * intensity + 0.35 * this.warp + 0.4 * this.surge) * e;
    lm.color.copy(this.tint);

    // 10. Nebulae.
    for (let i = 0; i < this.nebulae.length; i++) {
      const n = this.nebulae[i];
      const p = n.sprite.position;
      p.z += 0.7 * move;
      if (p.z > 40) {
        p.z -= 480;
        p.x = rand(-110, 110);
        p.y = rand(-60, 60);
      }
      n.sprite.material.rotation += n.spin * dt;
      palColor(render, n.hue, n.sprite.material.color);
      n.sprite.material.opacity = 0.05 + 0.07 * render.richness + 0.08 * this.nebulaGlow;
    }

    // 11. Dust.
    const da = this.dust.geometry.getAttribute("position") as THREE.BufferAttribute;
    const d = da.array as Float32Array;
    for (let i = 2; i < d.length; i += 3) {
      d[i] += 1.4 * move;
      if (d[i] > 8) d[i] -= 126;
    }
    da.needsUpdate = true;
    (this.dust.material as THREE.PointsMaterial).opacity = 0.5 + 0.4 * this.cabinFlash;

    // 12. Planets.
    const voices = frame.voices;
    for (let i = 0; i < N_PLANETS; i++) {
      const pl = this.planets[i];
      const p = pl.body.position;
      p.z += 0.9 * move;
      if (p.z > 16) {
        p.z -= DEPTH;
        const pan = voices[i] ? voices[i].pan : rand(-0.5, 0.5);
        p.x = 95 * spreadPan(pan, i) + rand(-6, 6);
        p.y = rand(-28, 28);
        const off = Math.hypot(p.x, p.y);
        const min = 2 * pl.r + 10;
        if (off < min) {
          if (off < 1e-6) p.x = min;
          else {
            p.x *= min / off;
            p.y *= min / off;
          }
        }
      }
      pl.body.rotation.y += 0.15 * dt;
      pl.halo.position.copy(p);
      const a = voices[i] ? voices[i].amp : 0;
      const f = this.vFlash[i];
      palColor(render, i / 16, this.col);
      pl.halo.material.color.copy(this.col);
      pl.halo.material.opacity = Math.min(0.85, 0.04 + 0.7 * a + 0.8 * f);
      pl.halo.scale.setScalar(pl.r * (2.6 + 2.4 * a + 2.8 * f));
      pl.mat.emissive.copy(this.col);
      pl.mat.emissiveIntensity = 0.03 + 0.9 * a + 1.2 * f;
    }

    // 13. Sky.
    const bg = this.col.setHex(0x8a5a3a);
    bg.lerp(this.col2.setRGB(render.bg.r / 255, render.bg.g / 255, render.bg.b / 255, THREE.SRGBColorSpace), e);
    bg.lerp(this.col2.setHex(0xcdd8ff), 0.45 * this.warp);
    bg.lerp(this.col2.setHex(0xdfe6ff), 0.3 * this.cabinFlash);
    (this.scene.background as THREE.Color).copy(bg);
    this.fog.color.copy(bg);
  }

  override probe(): ProbeState {
    const drawn = (g: THREE.BufferGeometry) => Math.min(g.drawRange.count, g.getAttribute("position").count);
    return {
      ...super.probe(),
      clock: this.clock,
      lift: this.lift,
      warp: this.warp,
      dist: this.dist,
      speed: this.speed,
      surge: this.surge,
      sparkle: this.sparkle,
      cabinFlash: this.cabinFlash,
      lean: this.lean,
      nebulaGlow: this.nebulaGlow,
      lowDrive: this.lowDrive,
      lookY: this.lookY,
      fov: this.camera.fov,
      lastDropAt: this.lastDropAt,
      tint: this.tint.getHex(),
      groundOpacity: this.groundMat?.opacity ?? null,
      groundVisible: this.ground?.visible ?? null,
      streakOpacity: this.streaks ? (this.streaks.material as THREE.LineBasicMaterial).opacity : null,
      counts: {
        stars: this.stars ? drawn(this.stars.geometry) : 0,
        streaks: this.streaks ? drawn(this.streaks.geometry) / 2 : 0,
        dust: this.dust ? drawn(this.dust.geometry) : 0,
        planets: this.planets.length,
        nebulae: this.nebulae.length,
      },
    };
  }
}
