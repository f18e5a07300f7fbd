// Sacred Geometry: a roller-coaster ride inside a glowing wireframe tube that
// loops through a black starfield. The tube's faces walk up and down the
// colour circle, so the wireframe reads as a rainbow lattice; five lights race
// along the track ahead of the rider, three voices each; the cross-section
// morphs triangle → square → pentagon → hexagon → octagon on every section
// change (or every 30 s), cross-fading between shapes.

import * as THREE from "three";
import { SectionTracker, type ModeInput } from "@tavro/engine";
import { palColor, palColorOf, ThreeWorldMode, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";

export const CAMERA_SPEED = 0.009;
export const LIGHT_SPEED = 0.06;
export const TUBULAR_SEGMENTS = 1000;
export const TUBE_RADIUS = 2;
export const SHAPES = [3, 4, 5, 6, 8] as const;
export const LIGHT_DISTANCE = 20;
const N_STARS = 3000;
const N_LIGHTS = 5;
const MORPH_SEC = 30;
const FADE_SEC = 1.2;
const LOOK_AHEAD = 0.01;

/** The track's points as (x, z, y): the height comes last. */
export const TRACK: readonly (readonly [number, number, number])[] = [
  [389, 246, 0], [410, 255, 20], [413, 268, 7], [431, 261, 12], [418, 244, 30], [416, 217, 25], [420, 205, 8],
  [427, 227, -20], [432, 236, 5], [444, 228, 12], [451, 232, 41], [446, 246, 72], [443, 264, 96], [446, 278, 65],
  [463, 267, 20], [460, 258, -10], [464, 243, -20], [459, 233, 0], [475, 225, 22], [484, 225, 29], [490, 214, 51],
  [476, 202, 55], [462, 202, 55], [446, 205, 42], [440, 192, 42], [430, 183, 72], [413, 184, 58], [406, 191, 32],
  [406, 207, 0], [402, 220, 0], [390, 222, 20], [385, 228, 10], [389, 246, 0],
];

/** Hue in degrees of triangle k: 1, 2 … 360, then 359 … 0, and so on. */
export function triangleHue(k: number): number {
  const m = k % 720;
  return m < 360 ? m + 1 : 719 - m;
}

/** The tube with n segments around: non-indexed, one colour per triangle. */
export function tubeGeometry(curve: THREE.Curve<THREE.Vector3>, n: number): THREE.BufferGeometry {
  const indexed = new THREE.TubeGeometry(curve, TUBULAR_SEGMENTS, TUBE_RADIUS, n, true);
  const geo = indexed.toNonIndexed();
  indexed.dispose();
  const count = geo.getAttribute("position").count;
  const colors = new Float32Array(count * 3);
  const c = new THREE.Color();
  for (let t = 0; t < count / 3; t++) {
    c.setHSL(triangleHue(t) / 360, 1, 0.5);
    for (let v = 0; v < 3; v++) {
      const k = (t * 3 + v) * 3;
      colors[k] = c.r;
      colors[k + 1] = c.g;
      colors[k + 2] = c.b;
    }
  }
  geo.setAttribute("color", new THREE.BufferAttribute(colors, 3));
  return geo;
}

interface Tube {
  mesh: THREE.Mesh;
  mat: THREE.MeshLambertMaterial;
  sides: number;
}

export class CoasterWorld extends ThreeWorldMode {
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  curve!: THREE.CatmullRomCurve3;
  stars!: THREE.Points;
  private ambient!: THREE.AmbientLight;
  private headlight!: THREE.PointLight;
  private lights: THREE.PointLight[] = [];
  tube!: Tube;
  private tubes: Tube[] = [];
  private outgoing: Tube | null = null;
  camPos = 0;
  lightPos = 0;
  shapeIndex = 0;
  sinceMorph = 0;
  /** Cross-fade progress 0..1; null while none runs. */
  fade: number | null = null;
  morphs = 0;
  ignoredChanges = 0;
  lastSectionAt: number | null = null;
  kick = 0;
  snare = 0;
  hats = 0;
  bassGlow = 0;
  downbeat = 0;
  private clock = 0;
  private readonly pulseColor = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly white = new THREE.Color(1, 1, 1);
  private readonly p = new THREE.Vector3();
  private readonly q = new THREE.Vector3();

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(0x000000);
    this.bloomThresholdBase = 0.5;
    this.bloomStrengthBase = 0.5;
    this.envIntensity = 0;
    this.camera.fov = 60;
    this.camera.far = 3000;
    this.camera.updateProjectionMatrix();

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < sp.length; i++) sp[i] = (Math.random() - 0.5) * 1500;
    const starGeo = new THREE.BufferGeometry();
    starGeo.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(starGeo, new THREE.PointsMaterial({ color: 0xffffff, size: 1.2 }));
    scene.add(this.stars);

    this.curve = new THREE.CatmullRomCurve3(TRACK.map(([x, z, y]) => new THREE.Vector3(x, y, z)), true);
    // Every shape's tube is made here: building one takes tens of milliseconds, too long
    // for a step of the show.
    this.tubes = SHAPES.map((n, i) => this.makeTube(n, i === 0 ? 1 : 0));
    this.tube = this.tubes[0];
    scene.add(this.tube.mesh);

    this.ambient = new THREE.AmbientLight(0x555f6e, 1.7);
    // Linear fall-off: the intensities and ranges are written for lights that reach their range.
    this.headlight = new THREE.PointLight(0xffffff, 1, 50, 1);
    scene.add(this.ambient, this.headlight);
    for (let i = 0; i < N_LIGHTS; i++) {
      const l = new THREE.PointLight(0xffffff, 1.6, LIGHT_DISTANCE, 1);
      scene.add(l);
      this.lights.push(l);
    }
    this.place();
  }

  private makeTube(sides: number, opacity: number): Tube {
    const mat = new THREE.MeshLambertMaterial({
      side: THREE.BackSide, vertexColors: true, wireframe: true, transparent: true, opacity, emissive: 0x000000,
    });
    // The emissive glow lights each face in the face's own colour, so the lattice keeps its
    // rainbow; the emissive colour gives the glow its strength.
    mat.onBeforeCompile = (shader) => {
      shader.fragmentShader = shader.fragmentShader.replace(
        "vec3 totalEmissiveRadiance = emissive;",
        "vec3 totalEmissiveRadiance = vColor * max(emissive.r, max(emissive.g, emissive.b));",
      );
    };
    const mesh = new THREE.Mesh(tubeGeometry(this.curve, sides), mat);
    mesh.frustumCulled = false;
    return { mesh, mat, sides };
  }

  private place(): void {
    this.curve.getPointAt(this.camPos, this.p);
    this.curve.getPointAt((this.camPos + LOOK_AHEAD) % 1, this.q);
    this.camera.position.copy(this.p);
    this.camera.lookAt(this.q);
    this.headlight.position.copy(this.q);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const voices = frame.voices;
    this.clock += dt;

    // 1. Source layer.
    const r = this.reactor;
    r.updateFrom(input);
    if (r.hasSources) {
      this.kick = r.low();
      this.snare = r.mid();
      this.hats = r.high();
      this.bassGlow = Math.max(r.amp("bass"), r.amp("drums"));
      const lowId = r.active("kick") ? "kick" : r.active("drums") ? "drums" : "bass";
      this.pulseColor.setHSL(r.hue(lowId), 0.9, 0.6, THREE.SRGBColorSpace);
    } else {
      this.kick = this.snare = this.hats = this.bassGlow = 0;
    }
    const hatsPan = r.hasSources ? r.pan("hats") * 3 : 0;
    // 2. Downbeats need only the beat grid.
    this.downbeat = r.beatConfidence > 0.4 ? r.downbeatPulse() : 0;

    // 3–4. Ride.
    const factor = 1 + this.bassGlow * 0.7;
    this.camPos = (this.camPos + CAMERA_SPEED * dt * factor) % 1;
    this.lightPos = (this.lightPos + LIGHT_SPEED * dt * factor) % 1;
    this.place();
    this.headlight.intensity = 1 + this.snare * 4 + this.downbeat * 2;

    // 5. Track lights, three voices each.
    for (let i = 0; i < N_LIGHTS; i++) {
      const l = this.lights[i];
      const at = (this.lightPos + 0.2 * i) % 1;
      this.curve.getPointAt(at, l.position);
      let amp = 0;
      let fl = 0;
      for (let v = 3 * i; v < 3 * i + 3; v++) {
        amp = Math.max(amp, voices[v] ? voices[v].amp : 0);
        fl = Math.max(fl, this.vFlash[v]);
      }
      const sparkle = this.hats * Math.max(0, Math.sin(at * 40 - 1.25 * i + hatsPan));
      l.intensity = 0.5 + 5 * amp + 7 * fl + 6 * this.kick + 3 * sparkle + 5 * this.downbeat;
      l.distance = 20 + 26 * amp + 18 * fl + 24 * this.kick + 14 * this.downbeat;
      palColorOf(render, i, 5, this.col).lerp(this.white, Math.min(1, 0.4 + 0.5 * fl + 0.4 * sparkle));
      if (this.kick > 0) this.col.lerp(this.pulseColor, Math.min(1, 0.5 * this.kick));
      l.color.copy(this.col);
    }

    // 6. Ambient.
    this.ambient.intensity = 1.7 + 1.3 * this.bassGlow;

    // 7. Shape morph, never while a cross-fade runs.
    this.sinceMorph += dt;
    const ev = this.sections.trackFrom(input);
    if (ev.change) this.lastSectionAt = this.clock;
    if (this.fade === null) {
      if (ev.change || this.sinceMorph > MORPH_SEC) this.startMorph();
    } else if (ev.change) this.ignoredChanges++;
    if (this.fade !== null) {
      this.fade = Math.min(1, this.fade + dt / FADE_SEC);
      this.tube.mat.opacity = this.fade;
      if (this.outgoing) this.outgoing.mat.opacity = 1 - this.fade;
      if (this.fade >= 1) this.endMorph();
    }

    // 8. Tube glow follows the lights' lap.
    palColor(render, this.lightPos, this.col).multiplyScalar(0.32 + 0.5 * this.downbeat);
    this.tube.mat.emissive.copy(this.col);
    if (this.outgoing) this.outgoing.mat.emissive.copy(this.col);
  }

  private startMorph(): void {
    this.sinceMorph = 0;
    this.shapeIndex = (this.shapeIndex + 1) % SHAPES.length;
    this.outgoing = this.tube;
    this.tube = this.tubes[this.shapeIndex];
    this.tube.mat.opacity = 0;
    this.scene.add(this.tube.mesh);
    this.fade = 0;
    this.morphs++;
  }

  private endMorph(): void {
    const old = this.outgoing;
    if (old) {
      // Its buffers leave the GPU; the tube itself is kept for the shape's next turn.
      this.scene.remove(old.mesh);
      old.mesh.geometry.dispose();
    }
    this.outgoing = null;
    this.tube.mat.opacity = 1;
    this.fade = null;
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const tubeGeo = this.tube?.mesh.geometry;
    const colors = tubeGeo?.getAttribute("color") as THREE.BufferAttribute | undefined;
    const c = new THREE.Color();
    const hueOf = (t: number) => {
      if (!colors) return null;
      c.setRGB(colors.getX(t * 3), colors.getY(t * 3), colors.getZ(t * 3));
      const hsl = { h: 0, s: 0, l: 0 };
      c.getHSL(hsl);
      return Math.round(hsl.h * 360 * 1000) / 1000;
    };
    return {
      ...super.probe(),
      camPos: this.camPos,
      lightPos: this.lightPos,
      shape: this.tube ? this.tube.sides : null,
      shapeIndex: this.shapeIndex,
      sinceMorph: this.sinceMorph,
      fade: this.fade,
      morphs: this.morphs,
      ignoredChanges: this.ignoredChanges,
      lastSectionAt: this.lastSectionAt,
      tubes: this.outgoing ? 2 : 1,
      kick: this.kick,
      snare: this.snare,
      hats: this.hats,
      bassGlow: this.bassGlow,
      downbeat: this.downbeat,
      ambient: this.ambient?.intensity ?? null,
      headlight: this.headlight?.intensity ?? null,
      lights: this.lights.map((l) => ({ intensity: l.intensity, range: l.distance })),
      trackPoints: this.curve ? this.curve.points.slice(0, 3).map((v) => [v.x, v.y, v.z]) : [],
      trackPointCount: this.curve?.points.length ?? 0,
      tube: tubeGeo
        ? {
            indexed: tubeGeo.index !== null,
            triangles: tubeGeo.getAttribute("position").count / 3,
            hues: [0, 1, 358, 359, 360, 718, 719, 720, 721].map(hueOf),
            wireframe: this.tube.mat.wireframe,
            side: this.tube.mat.side,
          }
        : null,
      counts: { stars: this.stars ? drawn(this.stars) : 0, tubes: this.outgoing ? 2 : 1, lights: this.lights.length },
    };
  }
}
