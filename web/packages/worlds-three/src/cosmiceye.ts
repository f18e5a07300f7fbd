// Cosmic Eye: an endless flight down a cosmic corridor toward a giant eye that
// keeps returning, through coloured star dust, rings of dust bound to the bass,
// energy and brightness, and sixteen small celestial objects (one per voice)
// set on rings around the path. The pupil dilates with intensity and build-up,
// glances toward the loudest source, the iris leans to the leading tonal
// source's hue, and the eye blinks on section changes. Drops alternate between
// a slam (faster flight, wider pupil) and a nova (a distant burst and ring).

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams, type SourceFrame } from "@tavro/engine";
import { palColor, paletteKey, paletteMoved, setSeenHsl, ThreeWorldMode, type ProbeState } from "./base";
import { aimCamera } from "./aim";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture, nebulaTexture } from "./textures";

export const EYE_PERIOD = 430;
export const ENSEMBLE_SPAN = 300;
const N_STARS = 700;
const STAR_SPAN = EYE_PERIOD * 1.4; // 602
const N_RINGS = 10;
const RING_POINTS = 150;
const BLINK_SEC = 0.9;
const WAVE_GAP = 320;
const WAVE_SPEED = 170;
/** The hue offsets of the shard's three flares. */
const FLARE_HUES = [0, 0.18, 0.36];
const NO_SOURCES: readonly SourceFrame[] = [];
const TONAL_KINDS = new Set(["harmony", "air", "vocals", "piano", "guitar", "other"]);

const rand = (a: number, b: number) => a + Math.random() * (b - a);

/** 512² iris fibres: 260 white radial strokes of random brightness and width, and a dark rim. */
function fibreTexture(): THREE.CanvasTexture {
  const S = 512;
  const c = document.createElement("canvas");
  c.width = c.height = S;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = "#808080";
  ctx.fillRect(0, 0, S, S);
  for (let i = 0; i < 260; i++) {
    const a = Math.random() * Math.PI * 2;
    const r0 = S * rand(0.18, 0.23);
    const r1 = S * rand(0.38, 0.46);
    ctx.strokeStyle = `rgba(255,255,255,${rand(0.15, 0.9).toFixed(3)})`;
    ctx.lineWidth = rand(1, 4);
    ctx.beginPath();
    ctx.moveTo(S / 2 + Math.cos(a) * r0, S / 2 + Math.sin(a) * r0);
    ctx.lineTo(S / 2 + Math.cos(a) * r1, S / 2 + Math.sin(a) * r1);
    ctx.stroke();
  }
  ctx.strokeStyle = "rgba(10,6,20,0.9)";
  ctx.lineWidth = S * 0.04;
  ctx.beginPath();
  ctx.arc(S / 2, S / 2, S * 0.48, 0, Math.PI * 2);
  ctx.stroke();
  const t = new THREE.CanvasTexture(c);
  t.colorSpace = THREE.SRGBColorSpace;
  return t;
}

/** A 30-wide lid panel whose lower edge curves up at the sides. */
function lidGeometry(): THREE.ShapeGeometry {
  const s = new THREE.Shape();
  s.moveTo(-15, 4);
  s.quadraticCurveTo(0, -4, 15, 4);
  s.lineTo(15, 18);
  s.lineTo(-15, 18);
  s.closePath();
  return new THREE.ShapeGeometry(s, 24);
}

/** Shortest-way pull of hue a toward b by k (hues 0..1). */
export function pullHue(a: number, b: number, k: number): number {
  let d = b - a;
  d -= Math.round(d);
  return (((a + d * k) % 1) + 1) % 1;
}

/**
 * What a piece's step reads: its voice's amp, its flash, the time and the step. It comes in
 * one record rewritten for every piece, as a number handed to a call that is not inlined
 * (sixteen different steps are not) would be boxed on the heap every frame.
 */
interface PieceStep {
  amp: number;
  fl: number;
  t: number;
  dt: number;
}

interface Piece {
  group: THREE.Group;
  angle: number;
  radius: number;
  /** The piece's colour, worked out again only when the palette moves. */
  col: THREE.Color;
  /** Materials tinted with the piece's colour. */
  tinted: (THREE.SpriteMaterial | THREE.MeshBasicMaterial | THREE.LineBasicMaterial)[];
  drive: (st: PieceStep, col: THREE.Color) => void;
  /** Colours of the piece's own that follow its colour. */
  recolour?: (col: THREE.Color) => void;
  /** Piece 0's swirl sprite (its own material turns, not the shared texture). */
  swirl?: THREE.Sprite;
}

export class CosmicEyeWorld extends ThreeWorldMode {
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  private glow!: THREE.CanvasTexture;
  distance = 0;
  speed = 9;
  slam = 0;
  nova = 0;
  drops = 0;
  clock = 0;
  /** Clock at the last drop, −1 before the first (a number field, never boxed). */
  lastDropAt = -1;
  /** Blink progress 0..1, −1 while the eyes are open: a number field, so the frame path never boxes it. */
  blink = -1;
  blinks = 0;
  /** Distance the kick wave has run; starts far away so attach brings none. */
  waveZ = 1e9;
  gaze = 0;
  gazeTarget = 0;
  low = 0;
  high = 0;
  snare = 0;
  bass = 0;
  downbeat = 0;
  private tonal = 0;
  private hasTonal = false;
  tonalWeight = 0;
  irisHue = 0;
  paletteHue = 0;
  pupilScale = 1;
  haloOpacity = 0;
  private eye!: THREE.Group;
  private iris!: THREE.Mesh;
  private irisMat!: THREE.MeshBasicMaterial;
  private pupil!: THREE.Mesh;
  private scleraMat!: THREE.MeshBasicMaterial;
  private halo!: THREE.Sprite;
  private lidTop!: THREE.Mesh;
  private lidBottom!: THREE.Mesh;
  stars!: THREE.Points;
  private rings: { points: THREE.Points; band: number; hue: number }[] = [];
  private pieces: Piece[] = [];
  private novaSprite!: THREE.Sprite;
  private novaRing!: THREE.Mesh;
  private fog!: THREE.FogExp2;
  private readonly col = new THREE.Color();
  private readonly col2 = new THREE.Color();
  private readonly bg = new THREE.Color();
  private readonly hsl = { h: 0, s: 0, l: 0 };
  // Per-frame colours go through this record (see setSeenHsl), the pieces' step through
  // `step`, and what follows the palette alone is worked out when the palette moves.
  private readonly seen = { h: 0.5, s: 0.5, l: 0.5 };
  private readonly step: PieceStep = { amp: 0.5, fl: 0.5, t: 0.5, dt: 0.5 };
  private readonly palKey = paletteKey();
  private readonly look = new THREE.Vector3();
  private readonly roll = new THREE.Quaternion();
  // The state of the generator (mulberry32) of the pieces' new angles on a wrap, as Math.random
  // boxes every number it returns. Seeded at the end of build, so the build's own draws stay.
  private readonly wrapRandom = new Uint32Array(1);
  /** This frame's flight, for driveEnsemble (a field, not an argument: see PieceStep). */
  private move = 0;
  private readonly sky = new THREE.Color(0x040208);
  private readonly violet = new THREE.Color(0x2a2440);
  private readonly skyBase = new THREE.Color();
  private readonly skyKey = { r: NaN, g: NaN, b: NaN };

  /** The loudest active tonal source's hue, or null without one. */
  get tonalHue(): number | null {
    return this.hasTonal ? this.tonal : null;
  }

  private halo_(size: number, color = 0xffffff, opacity = 1): THREE.Sprite {
    const s = new THREE.Sprite(
      new THREE.SpriteMaterial({ map: this.glow, color, transparent: true, opacity, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    s.scale.set(size, size, 1);
    return s;
  }

  override build(): void {
    const scene = this.scene;
    this.glow = glowTexture();
    this.bloomThresholdBase = 0.35;
    this.bloomStrengthBase = 0.65;
    this.envIntensity = 0.1;
    scene.background = new THREE.Color(0x040208);
    this.fog = new THREE.FogExp2(0x040208, 0.0035);
    scene.fog = this.fog;
    scene.add(new THREE.AmbientLight(0x3a3450, 1.2));

    // The eye.
    const eye = new THREE.Group();
    this.scleraMat = new THREE.MeshBasicMaterial({ color: 0xd8d4e0, transparent: true, opacity: 0.32, fog: false });
    const sclera = new THREE.Mesh(new THREE.RingGeometry(4.4, 9.5, 64), this.scleraMat);
    this.irisMat = new THREE.MeshBasicMaterial({ map: fibreTexture(), transparent: true, fog: false });
    this.iris = new THREE.Mesh(new THREE.CircleGeometry(4.6, 64), this.irisMat);
    this.iris.position.z = 0.02;
    this.pupil = new THREE.Mesh(
      new THREE.CircleGeometry(1.7, 48), new THREE.MeshBasicMaterial({ color: 0x010103, transparent: true, opacity: 0.96, fog: false }),
    );
    this.pupil.position.z = 0.04;
    const lidMat = new THREE.MeshBasicMaterial({ color: 0x0c0716, fog: false, side: THREE.DoubleSide });
    const lidGeo = lidGeometry();
    this.lidTop = new THREE.Mesh(lidGeo, lidMat);
    this.lidBottom = new THREE.Mesh(lidGeo, lidMat);
    this.lidBottom.rotation.z = Math.PI;
    this.lidTop.position.set(0, 7.8, 0.06);
    this.lidBottom.position.set(0, -7.8, 0.06);
    this.halo = this.halo_(30);
    this.halo.material.fog = false;
    this.halo.position.z = -0.5;
    eye.add(this.halo, sclera, this.iris, this.pupil, this.lidTop, this.lidBottom);
    eye.position.z = -170;
    this.eye = eye;
    scene.add(eye);

    // Stars.
    const sp = new Float32Array(N_STARS * 3);
    const sc = new Float32Array(N_STARS * 3);
    const c = new THREE.Color();
    for (let i = 0; i < N_STARS; i++) {
      sp[i * 3] = rand(-120, 120);
      sp[i * 3 + 1] = rand(-80, 80);
      sp[i * 3 + 2] = 12 - Math.random() * STAR_SPAN;
      c.setHSL(Math.random(), 0.85, rand(0.5, 0.8), THREE.SRGBColorSpace);
      sc.set([c.r, c.g, c.b], i * 3);
    }
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    sg.setAttribute("color", new THREE.BufferAttribute(sc, 3));
    this.stars = new THREE.Points(
      sg,
      new THREE.PointsMaterial({
        map: this.glow, size: 0.6, vertexColors: true, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
      }),
    );
    this.stars.frustumCulled = false;
    scene.add(this.stars);

    // Dust rings.
    for (let i = 0; i < N_RINGS; i++) {
      const p = new Float32Array(RING_POINTS * 3);
      const r = [15, 21, 27][i % 3];
      for (let k = 0; k < RING_POINTS; k++) {
        const a = Math.random() * Math.PI * 2;
        const rr = r + rand(-2.3, 2.3);
        p[k * 3] = Math.cos(a) * rr;
        p[k * 3 + 1] = Math.sin(a) * rr * 0.75;
        p[k * 3 + 2] = rand(-4.5, 4.5);
      }
      const g = new THREE.BufferGeometry();
      g.setAttribute("position", new THREE.BufferAttribute(p, 3));
      const points = new THREE.Points(
        g,
        new THREE.PointsMaterial({
          map: this.glow, size: 2.6, color: new THREE.Color().setHSL(i / 10, 0.9, 0.55, THREE.SRGBColorSpace), transparent: true,
          depthWrite: false, blending: THREE.AdditiveBlending,
        }),
      );
      points.position.z = 12 - (i / 10) * EYE_PERIOD;
      points.frustumCulled = false;
      scene.add(points);
      this.rings.push({ points, band: i % 3, hue: i / 10 });
    }

    for (let i = 0; i < 16; i++) this.pieces.push(this.makePiece(i));

    this.novaSprite = this.halo_(26, 0xfff2dc, 0);
    this.novaSprite.position.set(18, 8, -200);
    this.novaRing = new THREE.Mesh(
      new THREE.RingGeometry(0.92, 1, 64),
      new THREE.MeshBasicMaterial({ color: 0xfff2dc, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.novaRing.position.set(18, 8, -200);
    this.novaRing.visible = false;
    scene.add(this.novaSprite, this.novaRing);
    this.wrapRandom[0] = Math.floor(Math.random() * 4294967296);
  }

  private makePiece(i: number): Piece {
    const group = new THREE.Group();
    const tinted: Piece["tinted"] = [];
    const add = <T extends THREE.Object3D>(o: T, x = 0, y = 0, z = 0): T => {
      o.position.set(x, y, z);
      group.add(o);
      return o;
    };
    const halo = (size: number, x = 0, y = 0, tint = true) => {
      const h = add(this.halo_(size), x, y);
      if (tint) tinted.push(h.material);
      return h;
    };
    const lit = (geo: THREE.BufferGeometry, color = 0x222233) => {
      const m = new THREE.MeshStandardMaterial({ color, roughness: 0.7, emissive: 0xffffff, emissiveIntensity: 0.2 });
      return add(new THREE.Mesh(geo, m));
    };
    const additive = (geo: THREE.BufferGeometry) => {
      const m = new THREE.MeshBasicMaterial({ transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide });
      tinted.push(m);
      return add(new THREE.Mesh(geo, m));
    };
    let drive: Piece["drive"] = () => {};
    let recolour: Piece["recolour"];
    let swirl: THREE.Sprite | undefined;
    switch (i) {
      case 0: {
        const s = new THREE.Sprite(
          new THREE.SpriteMaterial({ map: nebulaTexture(7), transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
        );
        s.scale.set(16, 12, 1);
        tinted.push(s.material);
        add(s);
        swirl = s;
        const core = halo(6);
        drive = ({ amp: a, fl, dt }) => {
          s.material.rotation += (0.05 + 0.35 * a) * dt;
          s.material.opacity = 0.2 + 0.35 * a + 0.25 * fl;
          core.material.opacity = 0.2 + 0.35 * a + 0.25 * fl;
        };
        break;
      }
      case 1: {
        const planet = lit(new THREE.SphereGeometry(2.6, 24, 16), 0x30283a);
        const ring = additive(new THREE.RingGeometry(3.4, 5.2, 48));
        ring.rotation.x = -1.2;
        const m = planet.material as THREE.MeshStandardMaterial;
        drive = ({ amp: a, fl, dt }, c) => {
          group.rotation.y += 0.08 * dt;
          m.emissive.copy(c);
          m.emissiveIntensity = 0.15 + 0.9 * a + 1.2 * fl;
          (ring.material as THREE.MeshBasicMaterial).opacity = 0.3 + 0.4 * a + 0.3 * fl;
        };
        break;
      }
      case 2: {
        const sprites = [3, 4, 5].map((seed, k) => {
          const s = new THREE.Sprite(
            new THREE.SpriteMaterial({ map: nebulaTexture(seed), transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
          );
          const size = [8, 11, 14][k];
          s.scale.set(size, size, 1);
          tinted.push(s.material);
          return add(s, (k - 1) * 2.5, (k % 2) * 1.5);
        });
        drive = ({ amp: a, fl, t }) => {
          for (let k = 0; k < sprites.length; k++) sprites[k].material.opacity = 0.12 + a * (0.25 + 0.08 * Math.sin(1.3 * t + 2 * k)) + 0.2 * fl;
        };
        break;
      }
      case 3: {
        add(new THREE.Mesh(new THREE.SphereGeometry(1.4, 20, 14), new THREE.MeshBasicMaterial({ color: 0x000000 })));
        const lens = additive(new THREE.RingGeometry(1.6, 2.4, 48));
        lens.rotation.x = -1.1;
        const h = halo(6);
        drive = ({ amp: a, fl, dt }) => {
          lens.rotation.z += (0.3 + 2.4 * a) * dt;
          (lens.material as THREE.MeshBasicMaterial).opacity = 0.4 + 0.5 * a + 0.4 * fl;
          h.material.opacity = 0.15 + 0.4 * a + 0.4 * fl;
        };
        break;
      }
      case 4: {
        const pts = [[-3, 1], [-1.4, 2.2], [0.4, 1.1], [2, 1.9], [3.2, -0.6]];
        const stars = pts.map(([x, y]) => halo(1.4, x, y));
        const lineMat = new THREE.LineBasicMaterial({ transparent: true, depthWrite: false, blending: THREE.AdditiveBlending });
        tinted.push(lineMat);
        add(new THREE.Line(new THREE.BufferGeometry().setFromPoints(pts.map(([x, y]) => new THREE.Vector3(x, y, 0))), lineMat));
        drive = ({ amp: a, fl, t }) => {
          for (let k = 0; k < stars.length; k++) stars[k].material.opacity = 0.3 + 0.3 * Math.sin(4 * t + 1.9 * k) + 0.4 * a + 0.4 * fl;
          lineMat.opacity = 0.5 * a + 0.4 * fl;
        };
        break;
      }
      case 5: {
        const star = lit(new THREE.SphereGeometry(0.5, 16, 12), 0x202030);
        const beams = new THREE.Group();
        for (const dir of [1, -1]) {
          const cone = additive(new THREE.ConeGeometry(0.6, 4, 16, 1, true));
          cone.position.y = dir * 2;
          cone.rotation.z = dir > 0 ? Math.PI : 0;
          group.remove(cone);
          beams.add(cone);
        }
        group.add(beams);
        const m = star.material as THREE.MeshStandardMaterial;
        drive = ({ amp: a, fl, dt }, c) => {
          beams.rotation.z += (0.8 + 6 * a + 3 * fl) * dt;
          m.emissive.copy(c);
          m.emissiveIntensity = 0.2 + 1.6 * a + 2.2 * fl;
          const rays = beams.children;
          for (let k = 0; k < rays.length; k++) ((rays[k] as THREE.Mesh).material as THREE.MeshBasicMaterial).opacity = 0.25 + 0.5 * a + 0.4 * fl;
        };
        break;
      }
      case 6: {
        const cluster = Array.from({ length: 7 }, (_, k) => halo(1.2, Math.cos(k * 0.9) * (1 + (k % 3)), Math.sin(k * 1.3) * 1.5));
        drive = ({ amp: a, fl, t }) => {
          for (let k = 0; k < cluster.length; k++) cluster[k].material.opacity = 0.35 + 0.25 * Math.sin(5 * t + 2.3 * k) + 0.4 * a + 0.4 * fl;
        };
        break;
      }
      case 7: {
        const core = halo(2.6);
        const cross = halo(5);
        cross.scale.set(5, 1.2, 1);
        drive = ({ amp: a, fl }) => {
          core.material.opacity = 0.1 + 0.55 * a + 0.6 * fl;
          cross.material.opacity = 0.5 * (0.1 + 0.55 * a + 0.6 * fl);
        };
        break;
      }
      case 8: {
        const head = halo(1.8);
        const tail = halo(1, 5, 0);
        tail.scale.set(10, 1.8, 1);
        drive = ({ amp: a, fl }) => {
          head.material.opacity = 0.08 + 0.45 * a + 0.5 * fl;
          tail.material.opacity = 0.04 + 0.2 * a + 0.2 * fl;
        };
        break;
      }
      case 9: {
        const ring = additive(new THREE.RingGeometry(2.2, 2.8, 48));
        const wisp = halo(6);
        drive = ({ amp: a, fl, t }) => {
          ring.scale.setScalar(1 + 0.05 * Math.sin(0.6 * t) + 0.12 * a);
          (ring.material as THREE.MeshBasicMaterial).opacity = 0.35 + 0.4 * a + 0.4 * fl;
          wisp.material.opacity = 0.12 + 0.3 * a + 0.3 * fl;
        };
        break;
      }
      case 10: {
        const a1 = lit(new THREE.SphereGeometry(0.8, 16, 12), 0x8c8aa0);
        const a2 = lit(new THREE.SphereGeometry(0.55, 16, 12), 0x8c8aa0);
        const moons = [a1.material as THREE.MeshStandardMaterial, a2.material as THREE.MeshStandardMaterial];
        // In a record: a number kept in a closure's own variable is boxed at every write.
        const orbit = { phase: 0 };
        drive = ({ amp: a, fl, dt }, c) => {
          orbit.phase += (0.4 + 2.4 * a) * dt;
          const phase = orbit.phase;
          a1.position.set(Math.cos(phase) * 1.4, Math.sin(phase) * 1.4, 0);
          a2.position.set(Math.cos(phase + Math.PI) * 2, Math.sin(phase + Math.PI) * 2, 0);
          for (let k = 0; k < moons.length; k++) {
            moons[k].emissive.copy(c);
            moons[k].emissiveIntensity = 0.1 + 0.6 * a + 0.8 * fl;
          }
        };
        break;
      }
      case 11: {
        const petals = Array.from({ length: 8 }, (_, k) => halo(1.6, Math.cos((k * Math.PI) / 4) * 1.6, Math.sin((k * Math.PI) / 4) * 1.6));
        const dot = add(new THREE.Mesh(new THREE.CircleGeometry(0.6, 24), new THREE.MeshBasicMaterial({ color: 0x050308 })), 0, 0, 0.05);
        const gleam = halo(0.6, 0.25, 0.25, false);
        drive = ({ amp: a, fl }) => {
          for (let k = 0; k < petals.length; k++) petals[k].material.opacity = 0.25 + 0.45 * a + 0.45 * fl;
          dot.scale.setScalar(1 + 0.8 * a);
          gleam.material.opacity = 0.5 + 0.5 * fl;
        };
        break;
      }
      case 12: {
        const bands = Array.from({ length: 5 }, (_, k) => {
          const s = halo(1, (k - 2) * 1.6, 0);
          s.scale.set(1.4, 9, 1);
          return s;
        });
        drive = ({ amp: a, fl, t }) => {
          for (let k = 0; k < bands.length; k++) {
            bands[k].position.y = 1.2 * Math.sin(0.8 * t + 1.8 * k);
            bands[k].material.opacity = 0.15 + 0.4 * a + 0.3 * fl;
          }
        };
        break;
      }
      case 13: {
        const darts = [halo(1.2), halo(1.2)].map((s) => {
          s.material.opacity = 0;
          return { s, age: -1, wait: -1 };
        });
        drive = ({ amp: a, fl, dt }) => {
          if (fl > 0.8) {
            if (darts[0].age < 0 && darts[0].wait < 0) darts[0].wait = 0;
            if (darts[1].age < 0 && darts[1].wait < 0) darts[1].wait = 0.14;
          }
          for (let j = 0; j < darts.length; j++) {
            const d = darts[j];
            if (d.wait >= 0) {
              d.wait -= dt;
              if (d.wait < 0) d.age = 0;
            }
            if (d.age < 0) continue;
            d.age += dt;
            const k = Math.min(1, d.age / 0.7);
            d.s.position.set(-6 + 12 * k, 1 - 2 * k, 0);
            d.s.material.opacity = Math.sin(Math.PI * k) * (0.4 + 0.3 * a);
            if (k >= 1) {
              d.age = -1;
              d.s.material.opacity = 0;
            }
          }
        };
        break;
      }
      case 14: {
        const shard = lit(new THREE.OctahedronGeometry(1, 0), 0x223044);
        shard.scale.set(0.7, 2, 0.7);
        const flares = [0, 0.18, 0.36].map((_, k) => halo(2, Math.cos(k * 2.1) * 1.5, Math.sin(k * 2.1) * 1.5, false));
        const m = shard.material as THREE.MeshStandardMaterial;
        recolour = (c) => {
          c.getHSL(this.hsl);
          for (let k = 0; k < flares.length; k++) flares[k].material.color.setHSL((this.hsl.h + FLARE_HUES[k]) % 1, 0.9, 0.6);
        };
        drive = ({ amp: a, fl, dt }, c) => {
          shard.rotation.y += (0.5 + 5 * a) * dt;
          m.emissive.copy(c);
          m.emissiveIntensity = 0.2 + 0.8 * a + fl;
          for (let k = 0; k < flares.length; k++) flares[k].material.opacity = 0.2 + 0.5 * a + 0.5 * fl;
        };
        break;
      }
      default: {
        const core = halo(1.1);
        drive = ({ amp: a, fl, t }) => {
          core.material.opacity = (0.5 + 0.5 * Math.sin(14 * t)) * (0.3 + 0.5 * a) + 0.5 * fl;
        };
      }
    }
    const radius = 24 - (i / 15) * 13;
    const angle = (i * 2.4) % (Math.PI * 2);
    group.position.set(Math.cos(angle) * radius, 0.7 * Math.sin(angle) * radius, 12 - (i / 16) * ENSEMBLE_SPAN);
    this.scene.add(group);
    return { group, angle, radius, col: new THREE.Color(), tinted, drive, recolour, swirl };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.clock += dt;

    // 1. Flight.
    this.speed = (9 + 20 * intensity) * (1 + 1.1 * this.slam);
    const move = this.speed * dt;
    this.distance += move;

    // 2. Source layer.
    const r = this.reactor;
    r.updateFrom(input);
    this.hasTonal = false;
    this.tonalWeight = 0;
    if (r.hasSources) {
      this.low = r.low();
      this.high = r.high();
      this.snare = Math.max(r.flash("snare"), r.flash("drums"));
      this.bass = r.amp("bass");
      let loud = -1;
      let tonal = -1;
      const sources = frame.sources ?? NO_SOURCES;
      for (let k = 0; k < sources.length; k++) {
        const s = sources[k];
        if (!s.active) continue;
        const lv = r.amp(s.id);
        if (lv > loud) {
          loud = lv;
          this.gazeTarget = s.pan;
        }
        if (TONAL_KINDS.has(s.id) && lv > tonal) {
          tonal = lv;
          this.tonal = s.hue;
          this.hasTonal = true;
          this.tonalWeight = lv;
        }
      }
      if (loud < 0) this.gazeTarget = 0;
    } else {
      this.low = this.high = this.snare = this.bass = 0;
      this.gazeTarget = 0;
    }
    // 3. Downbeats need only the beat grid.
    this.downbeat = r.beatConfidence > 0.4 ? r.downbeatPulse() : 0;
    // 4. Gaze.
    this.gaze += (0.9 * this.gazeTarget - this.gaze) * Math.min(1, 3 * dt);

    // 5. Camera.
    this.aim();

    // 6. Tension.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.15 * tension;

    // 7. Sections: drops alternate slam and nova; any change blinks.
    this.slam *= Math.exp(-dt / 2.4);
    this.nova *= Math.exp(-dt / 3);
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.drops % 2 === 0) this.slam = 1;
        else this.nova = 1;
        this.drops++;
        this.lastDropAt = this.clock;
      }
      if (this.blink < 0) {
        this.blink = 0;
        this.blinks++;
      }
    }

    // 8. Eye.
    this.eye.position.z += move;
    if (this.eye.position.z > 26) this.eye.position.z -= EYE_PERIOD;
    this.iris.rotation.z += 0.05 * dt;
    const s = render.saturation / 100;
    if (paletteMoved(render, this.palKey)) {
      this.recolour(render, s);
    }
    this.irisHue = this.hasTonal ? pullHue(this.paletteHue, this.tonal, Math.min(0.6, 0.8 * this.tonalWeight)) : this.paletteHue;
    const seen = this.seen;
    seen.h = this.irisHue;
    seen.s = Math.min(1, 1.4 * s + 0.15);
    seen.l = 0.58 + 0.12 * this.snare;
    setSeenHsl(this.irisMat.color, seen);
    seen.h = (this.irisHue + 0.08) % 1;
    seen.s = 0.9;
    seen.l = 0.55;
    setSeenHsl(this.halo.material.color, seen);
    this.haloOpacity = 0.06 + 0.1 * intensity + 0.06 * this.pulse + 0.16 * this.bass + 0.22 * this.snare + 0.14 * this.downbeat;
    this.halo.material.opacity = this.haloOpacity;
    this.scleraMat.opacity = 0.32 + 0.2 * intensity + 0.3 * this.snare;

    // 9. Pupil.
    this.pupilScale =
      1 + 0.5 * intensity + 0.45 * tension + 0.9 * this.slam + 0.12 * this.pulse + 0.5 * this.low + 0.25 * this.bass + 0.55 * this.downbeat;
    // As setScalar would, without handing it a number (boxed when the call is not inlined).
    const ps = this.pupil.scale;
    ps.x = ps.y = ps.z = this.pupilScale;
    this.pupil.position.x = this.gaze;

    // 10. Blink.
    let lid = 0;
    if (this.blink >= 0) {
      this.blink += dt / BLINK_SEC;
      if (this.blink >= 1) this.blink = -1;
      else lid = Math.sin(Math.PI * this.blink) * 7.8;
    }
    this.lidTop.position.y = 7.8 - lid;
    this.lidBottom.position.y = -7.8 + lid;

    // 11. Stars.
    const sa = this.stars.geometry.getAttribute("position") as THREE.BufferAttribute;
    const sp = sa.array as Float32Array;
    for (let i = 2; i < sp.length; i += 3) {
      sp[i] += move;
      if (sp[i] > 14) sp[i] -= STAR_SPAN;
    }
    sa.needsUpdate = true;
    const sm = this.stars.material as THREE.PointsMaterial;
    sm.opacity = 0.55 + 0.3 * render.richness + 0.4 * this.slam + 0.35 * this.high;
    sm.size = 0.6 + 0.45 * this.high;

    // 12. Dust rings.
    const cal = frame.cal;
    for (let k = 0; k < this.rings.length; k++) {
      const ring = this.rings[k];
      const p = ring.points;
      p.position.z += move;
      if (p.position.z > 30) p.position.z -= EYE_PERIOD;
      p.rotation.z += 0.05 * (ring.band + 1) * dt;
      const b = ring.band === 0 ? cal.bass : ring.band === 1 ? cal.energy : ring.band === 2 ? cal.brightness : 0;
      const m = p.material as THREE.PointsMaterial;
      seen.h = (((ring.hue + 0.01 * t) % 1) + 1) % 1;
      seen.s = 0.9;
      seen.l = 0.5 + 0.18 * b;
      setSeenHsl(m.color, seen);
      m.opacity = 0.06 + 0.2 * b + 0.05 * this.pulse + 0.15 * this.slam;
    }

    // 13. Kick wave.
    this.waveZ += WAVE_SPEED * dt;
    if (Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]) > 0.85 && this.waveZ > WAVE_GAP) this.waveZ = 0;

    // 14. Ensemble.
    this.move = move;
    this.driveEnsemble(input);

    // 15. Nova.
    this.novaSprite.material.opacity = Math.min(0.9, 1.4 * this.nova);
    const ringShown = this.nova > 0.02;
    this.novaRing.visible = ringShown;
    if (ringShown) {
      // As setScalar would, without handing it a number.
      const ns = this.novaRing.scale;
      ns.x = ns.y = ns.z = 1 + 50 * (1 - this.nova);
      (this.novaRing.material as THREE.MeshBasicMaterial).opacity = 0.5 * this.nova;
    }

    // 16. Sky.
    const key = this.skyKey;
    if (render.bg.r !== key.r || render.bg.g !== key.g || render.bg.b !== key.b) {
      key.r = render.bg.r;
      key.g = render.bg.g;
      key.b = render.bg.b;
      this.skyBase.copy(this.sky).lerp(this.col2.setRGB(key.r / 255, key.g / 255, key.b / 255, THREE.SRGBColorSpace), 0.2);
    }
    // Written out as lerp would do it: this runs every frame.
    const k = 0.4 * this.slam;
    const base = this.skyBase;
    const v = this.violet;
    const bg = this.bg;
    bg.r = base.r + (v.r - base.r) * k;
    bg.g = base.g + (v.g - base.g) * k;
    bg.b = base.b + (v.b - base.b) * k;
    (this.scene.background as THREE.Color).copy(this.bg);
    this.fog.color.copy(this.bg);
  }

  /**
   * The camera on its wander, looking down the corridor, rolled a little.
   */
  private aim(): void {
    const d = this.distance;
    const wx = 1.2 * Math.sin(0.01 * d);
    const wy = 0.9 * Math.cos(0.013 * d);
    // Written out rather than through set() and rotateZ(): a number handed to a call that
    // is not inlined is boxed on the heap.
    const cam = this.camera;
    cam.position.x = wx;
    cam.position.y = wy;
    cam.position.z = 12;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.2 * wx;
    look.y = 0.2 * wy;
    look.z = -60;
    aimCamera(cam, look);
    // The roll about the view axis, as rotateZ makes it.
    const half = (0.03 * Math.sin(0.008 * d)) / 2;
    const sh = Math.sin(half);
    const roll = this.roll as unknown as { _x: number; _y: number; _z: number; _w: number };
    roll._x = 0 * sh;
    roll._y = 0 * sh;
    roll._z = 1 * sh;
    roll._w = Math.cos(half);
    cam.quaternion.multiply(this.roll);
  }

  /** What follows the palette alone: the eye's palette hue and the pieces' colours. */
  private recolour(render: RenderParams, s: number): void {
    palColor(render, 0.5, this.col).getHSL(this.hsl, THREE.SRGBColorSpace);
    this.paletteHue = this.hsl.h;
    const l = render.lightness / 100;
    for (let i = 0; i < this.pieces.length; i++) {
      const p = this.pieces[i];
      palColor(render, i / 16, this.col).getHSL(this.hsl, THREE.SRGBColorSpace);
      p.col.setHSL(this.hsl.h, Math.min(1, 1.35 * s + 0.1), Math.min(0.62, l + 0.05), THREE.SRGBColorSpace);
      for (let k = 0; k < p.tinted.length; k++) p.tinted[k].color.copy(p.col);
      p.recolour?.(p.col);
    }
  }

  private driveEnsemble(input: ModeInput): void {
    const move = this.move;
    const dt = input.dt;
    const voices = input.frame.voices;
    const step = this.step;
    step.t = input.timeSec;
    step.dt = dt;
    for (let i = 0; i < 16; i++) {
      const p = this.pieces[i];
      const g = p.group;
      g.position.z += move;
      const v = voices[i];
      if (g.position.z > 18) {
        g.position.z -= ENSEMBLE_SPAN;
        // spreadPan (base) and a draw of the generator written out: a wrap is too rare a path for
        // the compiler to inline its calls, and their numbers would be boxed.
        const pan = v ? v.pan : 0;
        const spread = Math.abs(pan) < 0.04 ? (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65) : Math.sign(pan) * Math.sqrt(Math.abs(pan));
        const st = this.wrapRandom;
        const a = (st[0] = (st[0] + 0x6d2b79f5) >>> 0);
        let r = Math.imul(a ^ (a >>> 15), a | 1);
        r ^= r + Math.imul(r ^ (r >>> 7), r | 61);
        const u = ((r ^ (r >>> 14)) >>> 0) / 4294967296;
        p.angle = spread * (Math.PI / 2) + (-0.3 + u * 0.6);
      }
      p.angle += (i % 2 === 0 ? 1 : -1) * 0.015 * dt;
      g.position.x = Math.cos(p.angle) * p.radius;
      g.position.y = 0.7 * Math.sin(p.angle) * p.radius;
      // A plain test: `?.` with `??` boxes the number it passes on, sixteen times a frame.
      const amp = v ? v.amp : 0;
      const dz = g.position.z + this.waveZ;
      const wave = Math.exp(-(dz * dz) / (2 * 16 * 16));
      step.amp = amp;
      step.fl = Math.min(1.3, this.vFlash[i] + 0.4 * wave + 0.4 * this.nova);
      p.drive(step, p.col);
    }
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const swirl = this.pieces[0]?.swirl;
    return {
      ...super.probe(),
      distance: this.distance,
      speed: this.speed,
      slam: this.slam,
      nova: this.nova,
      drops: this.drops,
      clock: this.clock,
      lastDropAt: this.lastDropAt < 0 ? null : this.lastDropAt,
      blink: this.blink < 0 ? null : this.blink,
      blinks: this.blinks,
      waveZ: this.waveZ,
      gaze: this.gaze,
      low: this.low,
      high: this.high,
      snare: this.snare,
      bass: this.bass,
      downbeat: this.downbeat,
      irisHue: this.irisHue,
      paletteHue: this.paletteHue,
      tonalHue: this.tonalHue,
      pupilScale: this.pupilScale,
      haloOpacity: this.haloOpacity,
      eyeZ: this.eye?.position.z ?? null,
      novaRing: this.novaRing ? { shown: this.novaRing.visible, scale: this.novaRing.scale.x } : null,
      swirl: swirl
        ? { rotation: swirl.material.rotation, textureRotation: swirl.material.map?.rotation ?? null, shared: swirl.material.map === nebulaTexture(7) }
        : null,
      counts: {
        stars: this.stars ? drawn(this.stars) : 0,
        dust: this.rings.length ? Math.min(...this.rings.map((r) => drawn(r.points))) : 0,
        dustMax: this.rings.length ? Math.max(...this.rings.map((r) => drawn(r.points))) : 0,
        rings: this.rings.length,
        pieces: this.pieces.length,
      },
    };
  }
}
