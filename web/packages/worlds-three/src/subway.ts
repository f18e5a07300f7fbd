// Source Code: Subway — an underground station built of falling code. Every
// surface is dark and carries green glyphs that scroll like digital rain, and
// columns of glyph rain pour over the track. A four-car train runs a fixed
// 27.4 s cycle: it arrives, opens its doors, the camera boards the lead car,
// the station streams past outside during the ride, the camera steps off and
// the train departs. Sixteen platform pieces glow with their voices. A drop
// either stops time for a moment (the rain freezes, then races) or glitches
// the whole scene. Every element is a fixed pool recycled by wrapping; every
// glyph texture is painted once at build.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { palColor, ThreeWorldMode, type ProbeState } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { keepOutOfOcclusion } from "./parts";
import { lcg, paintGlow } from "./textures";
import {
  CODE_GLYPHS,
  CODE_GREEN,
  GLYPH_BANNER,
  GLYPH_STRIP,
  glyphFieldOptions,
  glyphSkinOptions,
  glyphTexture,
  katakanaDrawn,
  paintGlyphBanner,
  paintGlyphGrid,
  paintGlyphStrip,
  PALE_GLYPH,
} from "./glyphs";
import { codeLook, freezeOrGlitch, GLITCH_TINT, glyphTimeScale } from "./kits/code";

export { glyphTimeScale };

/** The sources whose hue colours the bass and the kick, first sounding first. */
const BASS_IDS: readonly string[] = ["bass", "drums"];
const KICK_IDS: readonly string[] = ["kick", "drums"];

export const STATION_LOOP = 240;
export const PIECE_LOOP = 150;
const WALL_X = -12;
const CEIL = 8;
const TRACK_Y = -1;
export const TRAIN_X = 4.2;
const CAR_W = 3.6;
const CAR_H = 3.4;
const CAR_FLOOR = 0.05;
const CAR_LEN = 14;
export const N_CARS = 4;
export const STOP_Z = 26;
export const ENTER_Z = -150;
export const LEAVE_Z = 150;
export const N_RAIN = 26;
export const N_MOTES = 200;
export const N_PANELS = 16;
export const N_BAYS = 17;
const BAY_STEP = 16;
const BAY_LOOP = N_BAYS * BAY_STEP; // 272
export const N_PILLARS = 14;
export const N_PIECES = 16;
export const N_RIDERS = 5;
const N_POLES = 8;
const BG = 0x08170e;
const PALE = PALE_GLYPH;
const KICK_WAVE_GAP = 240;
const KICK_WAVE_SPEED = 150;

export const PHASES = ["arrive", "board", "ride", "alight", "depart"] as const;
export const PHASE_SEC = [4, 3.2, 13, 3.2, 4] as const;

export const PLATFORM_POSE = { pos: [-2.2, 2, 10], look: [2.6, 1.6, -34] } as const;
export const SEAT_POSE = { pos: [4.2, 2.0, 22], look: [4.2, 1.55, 12] } as const;

/** s(a, b, x): the smoothstep. */
export function smooth(a: number, b: number, x: number): number {
  const u = Math.min(1, Math.max(0, (x - a) / (b - a)));
  return u * u * (3 - 2 * u);
}

export interface RideState {
  head: number;
  doors: number;
  inside: number;
  motion: number;
}

/** The train and camera state of phase `phase` at progress u (0..1). */
export function rideAt(phase: number, u: number, out: RideState): RideState {
  const doors = smooth(0.1, 0.4, u) * (1 - smooth(0.9, 1, u));
  out.head = STOP_Z;
  out.doors = 0;
  out.inside = 0;
  out.motion = 0;
  switch (phase) {
    case 0:
      out.head = ENTER_Z + (STOP_Z - ENTER_Z) * smooth(0, 1, u);
      break;
    case 1:
      out.doors = doors;
      out.inside = smooth(0.45, 1, u);
      break;
    case 2:
      out.inside = 1;
      out.motion = smooth(0, 0.22, u) * (1 - smooth(0.78, 1, u));
      break;
    case 3:
      out.inside = 1 - smooth(0, 0.55, u);
      out.doors = doors;
      break;
    default:
      out.head = STOP_Z + (LEAVE_Z - STOP_Z) * smooth(0, 1, u);
  }
  return out;
}

const rand = (a: number, b: number) => a + Math.random() * (b - a);
const GREEN = new THREE.Color(CODE_GREEN);
const WHITE = new THREE.Color(1, 1, 1);
const PALE_C = new THREE.Color(PALE);
const GLITCH_C = new THREE.Color(GLITCH_TINT);
const WHITE_RGB = [255, 255, 255] as const;

interface Skinned {
  mat: THREE.MeshStandardMaterial;
  tex: THREE.CanvasTexture;
}

interface Figure {
  root: THREE.Group;
  body: THREE.Group;
  head: THREE.Group;
  armL: THREE.Group;
  armR: THREE.Group;
  legL: THREE.Group;
  legR: THREE.Group;
  skin: Skinned;
}

interface Piece {
  group: THREE.Group;
  x: number;
  facing: number;
  rate: number;
  /** Skins of the piece; `rates` holds each one's own rate. */
  skins: Skinned[];
  rates: number[];
  figure?: Figure;
  /** Glowing parts: lit materials and additive ones. */
  lit: THREE.MeshStandardMaterial[];
  glows: (THREE.MeshBasicMaterial | THREE.SpriteMaterial)[];
  parts: THREE.Object3D[];
  counter: number;
  lastE: number;
  lastO: number;
}

interface Car {
  group: THREE.Group;
  body: Skinned;
  windows: THREE.CanvasTexture;
  windowMat: THREE.MeshBasicMaterial;
  leaves: THREE.Object3D[];
  doorMat: THREE.MeshStandardMaterial;
  halos: THREE.Sprite[];
}

interface Rider {
  fig: Figure;
  voice: number;
  seated: boolean;
  phase: number;
  x: number;
  y: number;
}

export class SubwayWorld extends ThreeWorldMode {
  // Ride cycle
  phase = 0;
  phaseT = 0;
  readonly ride: RideState = { head: ENTER_Z, doors: 0, inside: 0, motion: 0 };
  chime = 0;
  downbeatFlash = 0;
  wake = 0;
  glitch = 0;
  dropFlip = 0;
  kickWaveZ = 1e9;
  timeScale = 1;
  tension = 0;
  envMove = 0;
  // Source reads (0 without sources)
  bassGlow = 0;
  snare = 0;
  hats = 0;
  kick = 0;
  snarePan = 0;
  lowHit = 0;
  katakana = false;
  /** Time of the last step. */
  time = 0;

  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  readonly camPos = new THREE.Vector3(...PLATFORM_POSE.pos);
  readonly camLook = new THREE.Vector3(...PLATFORM_POSE.look);
  roll = 0;

  private readonly rnd = lcg(152);
  private glow!: THREE.CanvasTexture;
  private floor!: Skinned;
  private ceiling!: Skinned;
  private track!: Skinned;
  private rails: Skinned[] = [];
  private panels: THREE.Mesh[] = [];
  private bays: { group: THREE.Group; wall: Skinned; panel: Skinned; band: Skinned }[] = [];
  private pillars: { mesh: THREE.Mesh; skin: Skinned }[] = [];
  private rain: { mesh: THREE.Mesh; tex: THREE.CanvasTexture; rate: number }[] = [];
  motes!: THREE.Points;
  private cars: Car[] = [];
  private riders: Rider[] = [];
  private pieces: Piece[] = [];
  /** Additive glows, kept out of the occlusion pass's depth and normals. */
  private glowObjects: THREE.Object3D[] = [];

  private readonly col = new THREE.Color();
  private readonly bassCol = new THREE.Color();
  private readonly kickCol = new THREE.Color();
  private readonly bg = new THREE.Color();
  private readonly pal = new THREE.Color();
  private readonly target = new THREE.Vector3();
  private readonly look = new THREE.Vector3();

  constructor() {
    super();
    codeLook(this, { vignette: 0.55, lift: 0.05 });
  }

  // -------------------------------------------------------------------------
  // Build

  private skin(density: number, repeat: [number, number], glow = 0.44, side: THREE.Side = THREE.FrontSide): Skinned {
    const tex = glyphTexture(paintGlyphGrid(CODE_GLYPHS, this.rnd, glyphSkinOptions(density, WHITE_RGB)));
    tex.repeat.set(repeat[0], repeat[1]);
    const mat = new THREE.MeshStandardMaterial({
      color: 0x070a08,
      roughness: 0.7,
      metalness: 0,
      emissive: GREEN,
      emissiveMap: tex,
      emissiveIntensity: glow,
      side,
    });
    return { mat, tex };
  }

  private banner(repeat: [number, number] = [1, 1]): Skinned {
    const tex = glyphTexture(paintGlyphBanner(CODE_GLYPHS, this.rnd, GLYPH_BANNER));
    tex.repeat.set(repeat[0], repeat[1]);
    const mat = new THREE.MeshStandardMaterial({ color: 0x020403, roughness: 0.6, emissive: GREEN, emissiveMap: tex, emissiveIntensity: 0.46 });
    return { mat, tex };
  }

  private additive(color: number, opacity: number, map: THREE.Texture | null = null): THREE.MeshBasicMaterial {
    return new THREE.MeshBasicMaterial({
      color,
      map,
      transparent: true,
      opacity,
      blending: THREE.AdditiveBlending,
      depthWrite: false,
      side: THREE.DoubleSide,
      fog: true,
    });
  }

  private halo(color: number, size: number): THREE.Sprite {
    const s = new THREE.Sprite(
      new THREE.SpriteMaterial({ map: this.glow, color, transparent: true, opacity: 0.04, blending: THREE.AdditiveBlending, depthWrite: false }),
    );
    s.scale.set(size, size, 1);
    this.glowObjects.push(s);
    return s;
  }

  private readonly geo = {
    limb: new THREE.CapsuleGeometry(0.07, 0.62, 3, 8),
    arm: new THREE.CapsuleGeometry(0.055, 0.52, 3, 8),
    torso: new THREE.CapsuleGeometry(0.17, 0.36, 3, 10),
    hips: new THREE.CapsuleGeometry(0.15, 0.12, 3, 10),
    neck: new THREE.CapsuleGeometry(0.05, 0.06, 2, 6),
    head: new THREE.SphereGeometry(0.12, 12, 10),
  };

  /** The jointed mannequin: torso, hips, neck, head, arms at the shoulders, legs at the hips; `h` scales it. */
  private figure(skin: Skinned, h: number): Figure {
    const root = new THREE.Group();
    const body = new THREE.Group();
    root.add(body);
    root.scale.setScalar(h);
    const mesh = (g: THREE.BufferGeometry, y: number) => {
      const m = new THREE.Mesh(g, skin.mat);
      m.position.y = y;
      return m;
    };
    body.add(mesh(this.geo.hips, 0.92));
    body.add(mesh(this.geo.torso, 1.24));
    body.add(mesh(this.geo.neck, 1.52));
    const head = new THREE.Group();
    head.position.y = 1.58;
    const skull = mesh(this.geo.head, 0.1);
    head.add(skull);
    body.add(head);
    const limb = (g: THREE.BufferGeometry, x: number, y: number, len: number) => {
      const pivot = new THREE.Group();
      pivot.position.set(x, y, 0);
      const m = mesh(g, -len / 2);
      pivot.add(m);
      body.add(pivot);
      return pivot;
    };
    const armL = limb(this.geo.arm, -0.24, 1.44, 0.64);
    const armR = limb(this.geo.arm, 0.24, 1.44, 0.64);
    const legL = limb(this.geo.limb, -0.1, 0.9, 0.76);
    const legR = limb(this.geo.limb, 0.1, 0.9, 0.76);
    return { root, body, head, armL, armR, legL, legR, skin };
  }

  override build(): void {
    const scene = this.scene;
    this.katakana = katakanaDrawn();
    this.glow = new THREE.CanvasTexture(paintGlow());
    scene.background = new THREE.Color(BG);
    scene.fog = new THREE.FogExp2(BG, 0.012);
    scene.add(new THREE.AmbientLight(0x2e6040, 2.3));
    const sun = new THREE.DirectionalLight(CODE_GREEN, 0.75);
    sun.position.set(-4, 30, 16);
    scene.add(sun);

    // Floor, ceiling, track bed, rails, far wall.
    const field = (repeat: [number, number]): Skinned => {
      const tex = glyphTexture(paintGlyphGrid(CODE_GLYPHS, this.rnd, glyphFieldOptions()));
      tex.repeat.set(repeat[0], repeat[1]);
      const mat = new THREE.MeshStandardMaterial({ color: 0x0a120d, roughness: 0.35, metalness: 0.45, emissive: 0xffffff, emissiveMap: tex, emissiveIntensity: 0.46 });
      return { mat, tex };
    };
    const midZ = 20 - 320 / 2;
    this.floor = field([7, 26]);
    const floor = new THREE.Mesh(new THREE.PlaneGeometry(13, 320), this.floor.mat);
    floor.rotation.x = -Math.PI / 2;
    floor.position.set(WALL_X + 6.5, 0, midZ);
    scene.add(floor);
    const edge = new THREE.Mesh(new THREE.PlaneGeometry(0.6, 320), new THREE.MeshStandardMaterial({ color: 0x030604, emissive: GREEN, emissiveIntensity: 1.1 }));
    edge.rotation.x = -Math.PI / 2;
    edge.position.set(1.5, 0.01, midZ);
    scene.add(edge);
    this.ceiling = field([8, 26]);
    this.ceiling.mat.emissiveIntensity = 0.4;
    const ceil = new THREE.Mesh(new THREE.PlaneGeometry(24, 320), this.ceiling.mat);
    ceil.rotation.x = Math.PI / 2;
    ceil.position.set(-1.5, CEIL, midZ);
    scene.add(ceil);
    this.track = this.skin(0.4, [3, 30], 0.3);
    const bed = new THREE.Mesh(new THREE.PlaneGeometry(9, 320), this.track.mat);
    bed.rotation.x = -Math.PI / 2;
    bed.position.set(6, TRACK_Y, midZ);
    scene.add(bed);
    for (const x of [2.6, 5.8]) {
      const s = this.skin(0.9, [1, 60], 0.4);
      s.mat.metalness = 0.8;
      s.mat.roughness = 0.3;
      const rail = new THREE.Mesh(new THREE.BoxGeometry(0.18, 0.14, 320), s.mat);
      rail.position.set(x, TRACK_Y + 0.07, midZ);
      scene.add(rail);
      this.rails.push(s);
    }
    const farSkin = this.skin(0.6, [10, 4], 0.44, THREE.DoubleSide);
    const far = new THREE.Mesh(new THREE.PlaneGeometry(320, 10), farSkin.mat);
    far.rotation.y = -Math.PI / 2;
    far.position.set(10.5, TRACK_Y + 5, midZ);
    scene.add(far);

    // Ceiling light panels, every 15 units.
    const panelGeo = new THREE.PlaneGeometry(3.6, 1);
    for (let i = 0; i < N_PANELS; i++) {
      const m = new THREE.Mesh(panelGeo, this.additive(CODE_GREEN, 0.4));
      m.rotation.x = Math.PI / 2;
      m.position.set(-1, CEIL - 0.05, 14 - 15 * (i + 0.5));
      scene.add(m);
      this.panels.push(m);
      this.glowObjects.push(m);
    }

    // Wall bays, one every 16 units: a slab, an archway or an advert, a name band.
    const slabGeo = new THREE.BoxGeometry(0.6, 8, 15.4);
    const panelAdGeo = new THREE.PlaneGeometry(4.4, 3.2);
    const archGeo = new THREE.PlaneGeometry(5, 5.4);
    const lintelGeo = new THREE.BoxGeometry(0.5, 0.4, 5.8);
    const jambGeo = new THREE.BoxGeometry(0.4, 5.4, 0.4);
    const bandGeo = new THREE.PlaneGeometry(13, 1);
    for (let i = 0; i < N_BAYS; i++) {
      const g = new THREE.Group();
      g.position.set(WALL_X, 0, 28 - BAY_STEP * (i + 0.5));
      const wall = this.skin(0.7, [2, 1]);
      const slab = new THREE.Mesh(slabGeo, wall.mat);
      slab.position.set(-0.3, 4, 0);
      g.add(slab);
      let panel: Skinned;
      if (i % 3 === 1) {
        panel = this.skin(0.5, [2, 2], 0.2);
        const arch = new THREE.Mesh(archGeo, panel.mat);
        arch.rotation.y = Math.PI / 2;
        arch.position.set(0.02, 2.7, 0);
        g.add(arch);
        const lintel = new THREE.Mesh(lintelGeo, wall.mat);
        lintel.position.set(0.2, 5.2, 0);
        g.add(lintel);
        for (const dz of [-2.7, 2.7]) {
          const jamb = new THREE.Mesh(jambGeo, wall.mat);
          jamb.position.set(0.15, 2.7, dz);
          g.add(jamb);
        }
      } else {
        panel = this.skin(0.75, [1, 1], 0.7);
        const ad = new THREE.Mesh(panelAdGeo, panel.mat);
        ad.rotation.y = Math.PI / 2;
        ad.position.set(0.03, 2.6, 0);
        g.add(ad);
      }
      const band = this.banner([2, 1]);
      const b = new THREE.Mesh(bandGeo, band.mat);
      b.rotation.y = Math.PI / 2;
      b.position.set(0.06, 5.6, 0);
      g.add(b);
      scene.add(g);
      this.bays.push({ group: g, wall, panel, band });
    }

    // Pillars along the platform edge.
    const pillarGeo = new THREE.BoxGeometry(0.5, 8, 0.5);
    for (let i = 0; i < N_PILLARS; i++) {
      const skin = this.skin(0.9, [0.5, 4]);
      const m = new THREE.Mesh(pillarGeo, skin.mat);
      m.position.set(0.4, 4, 16 - (STATION_LOOP / N_PILLARS) * (i + 0.5));
      scene.add(m);
      this.pillars.push({ mesh: m, skin });
    }

    // Rain columns over the track.
    for (let i = 0; i < N_RAIN; i++) {
      const h = rand(5, 10);
      const tex = glyphTexture(paintGlyphStrip(CODE_GLYPHS, this.rnd, GLYPH_STRIP), "vertical");
      tex.repeat.set(1, h / 7);
      const geo = new THREE.PlaneGeometry(0.7, h);
      geo.translate(0, -h / 2, 0);
      const m = new THREE.Mesh(geo, this.additive(CODE_GREEN, 0.2, tex));
      m.position.set(rand(3, 9), CEIL - 1, 12 - (STATION_LOOP / N_RAIN) * (i + rand(0.1, 0.9)));
      scene.add(m);
      this.rain.push({ mesh: m, tex, rate: rand(0.18, 0.48) });
      this.glowObjects.push(m);
    }

    // Motes: the one point cloud, thinned by the detail budget.
    const mp = new Float32Array(N_MOTES * 3);
    for (let i = 0; i < N_MOTES; i++) {
      mp[i * 3] = rand(WALL_X, 10);
      mp[i * 3 + 1] = rand(0, CEIL);
      mp[i * 3 + 2] = 12 - rand(0, STATION_LOOP);
    }
    const mg = new THREE.BufferGeometry();
    mg.setAttribute("position", new THREE.BufferAttribute(mp, 3));
    this.motes = new THREE.Points(
      mg,
      new THREE.PointsMaterial({ color: 0xbfffce, size: 0.16, map: this.glow, transparent: true, opacity: 0.4, blending: THREE.AdditiveBlending, depthWrite: false }),
    );
    this.motes.frustumCulled = false;
    scene.add(this.motes);

    this.buildTrain();
    this.buildPieces();
    // The first frame already shows the platform pose.
    this.camera.position.copy(this.camPos);
    this.camera.lookAt(this.camLook);
    keepOutOfOcclusion(this.aoPass, this.glowObjects);
  }

  private buildTrain(): void {
    const roofGeo = new THREE.BoxGeometry(CAR_W, 0.05, CAR_LEN);
    const floorGeo = new THREE.BoxGeometry(CAR_W, CAR_FLOOR, CAR_LEN);
    const sideGeo = new THREE.PlaneGeometry(CAR_LEN, CAR_H);
    const bandH = 0.32 * CAR_H;
    const bandGeo = new THREE.PlaneGeometry(CAR_LEN, bandH);
    const endGeo = new THREE.PlaneGeometry(CAR_W, CAR_H);
    const windowGeo = new THREE.PlaneGeometry(2.4, 1.6);
    const leafGeo = new THREE.BoxGeometry(0.04, 2.3, 0.7);
    leafGeo.translate(0, 1.15 + CAR_FLOOR, 0.35);
    for (let c = 0; c < N_CARS; c++) {
      const g = new THREE.Group();
      const body = this.skin(0.75, [4, 1], 0.44, THREE.DoubleSide);
      const add = (geo: THREE.BufferGeometry, x: number, y: number, z: number, ry = 0) => {
        const m = new THREE.Mesh(geo, body.mat);
        m.position.set(x, y, z);
        m.rotation.y = ry;
        g.add(m);
        return m;
      };
      add(roofGeo, 0, CAR_H, 0);
      add(floorGeo, 0, CAR_FLOOR / 2, 0);
      add(sideGeo, CAR_W / 2, CAR_H / 2, 0, Math.PI / 2);
      add(bandGeo, -CAR_W / 2, CAR_H - bandH / 2, 0, Math.PI / 2);
      add(endGeo, 0, CAR_H / 2, CAR_LEN / 2);
      add(endGeo, 0, CAR_H / 2, -CAR_LEN / 2);
      const windows = glyphTexture(paintGlyphStrip(CODE_GLYPHS, this.rnd, GLYPH_STRIP), "vertical");
      windows.repeat.set(6, 0.5);
      windows.wrapS = THREE.RepeatWrapping;
      const windowMat = this.additive(CODE_GREEN, 0.8, windows);
      for (const dz of [-4.6, 0, 4.6]) {
        const w = new THREE.Mesh(windowGeo, windowMat);
        w.rotation.y = Math.PI / 2;
        w.position.set(CAR_W / 2 - 0.03, 1.9, dz);
        g.add(w);
        this.glowObjects.push(w);
      }
      const doorTex = glyphTexture(paintGlyphGrid(CODE_GLYPHS, this.rnd, glyphSkinOptions(0.8, WHITE_RGB)));
      doorTex.repeat.set(0.5, 1);
      const doorMat = new THREE.MeshStandardMaterial({ color: 0x0a100c, roughness: 0.5, emissive: PALE, emissiveMap: doorTex, emissiveIntensity: 0.3 });
      const leaves: THREE.Object3D[] = [];
      const halos: THREE.Sprite[] = [];
      for (const dz of [-3.6, 3.6]) {
        for (const side of [-1, 1]) {
          const leaf = new THREE.Mesh(leafGeo, doorMat);
          // Each leaf hangs from the outer edge of the doorway and narrows toward it.
          leaf.position.set(-CAR_W / 2, 0, dz + side * 0.7);
          leaf.rotation.y = side > 0 ? Math.PI : 0;
          g.add(leaf);
          leaves.push(leaf);
        }
        const h = this.halo(PALE, 1.6);
        h.position.set(-CAR_W / 2 - 0.05, 2.75, dz);
        g.add(h);
        halos.push(h);
      }
      this.scene.add(g);
      this.cars.push({ group: g, body, windows, windowMat, leaves, doorMat, halos });
    }
    this.buildInterior(this.cars[0].group);
    this.placeTrain();
  }

  private buildInterior(car: THREE.Group): void {
    const benchSkin = this.skin(0.6, [2, 1], 0.3);
    const seatGeo = new THREE.BoxGeometry(0.5, 0.08, 5.6);
    const backGeo = new THREE.BoxGeometry(0.06, 0.5, 5.6);
    for (const side of [-1, 1]) {
      const seat = new THREE.Mesh(seatGeo, benchSkin.mat);
      seat.position.set(side * 1.45, 0.48, 0);
      car.add(seat);
      const back = new THREE.Mesh(backGeo, benchSkin.mat);
      back.position.set(side * 1.72, 0.78, 0);
      car.add(back);
    }
    const poleSkin = this.skin(0.9, [0.2, 2], 0.5);
    const poleGeo = new THREE.CylinderGeometry(0.03, 0.03, CAR_H - CAR_FLOOR, 8);
    const strapGeo = new THREE.TorusGeometry(0.07, 0.015, 6, 12);
    for (let k = 0; k < N_POLES; k++) {
      const x = k % 2 === 0 ? -0.6 : 0.6;
      const z = -5.25 + 3.5 * Math.floor(k / 2);
      const pole = new THREE.Mesh(poleGeo, poleSkin.mat);
      pole.position.set(x, CAR_H / 2, z);
      car.add(pole);
      const strap = new THREE.Mesh(strapGeo, poleSkin.mat);
      strap.position.set(x, 2.6, z + 0.2);
      car.add(strap);
    }
    // Five riders: three seated on the far bench, two standing at a strap.
    for (let r = 0; r < N_RIDERS; r++) {
      const seated = r < 3;
      const skin = this.skin(0.75, [1, 1], 0.25);
      const fig = this.figure(skin, seated ? 1 : 1.02);
      const x = seated ? 1.45 : r === 3 ? -0.35 : 0.35;
      const y = seated ? 0.02 : CAR_FLOOR;
      const z = seated ? -0.8 - 1.3 * r : -3.2 - 1.4 * (r - 3);
      fig.root.position.set(x, y, z);
      if (seated) {
        fig.root.rotation.y = -Math.PI / 2;
        fig.body.position.y = -0.42;
        fig.legL.rotation.x = fig.legR.rotation.x = -1.45;
        fig.armL.rotation.x = fig.armR.rotation.x = -0.5;
      } else {
        fig.root.rotation.y = r === 3 ? 0.4 : -2.6;
        fig.armR.rotation.x = Math.PI * 0.95;
      }
      car.add(fig.root);
      this.riders.push({ fig, voice: (3 * r) % 16, seated, phase: 1.7 * r, x, y });
    }
  }

  private pieceSkin(p: Piece, density: number, rate: number, repeat: [number, number] = [1, 1]): Skinned {
    const s = this.skin(density, repeat, 0.2);
    p.skins.push(s);
    p.rates.push(rate);
    p.lit.push(s.mat);
    return s;
  }

  private buildPieces(): void {
    const box = (w: number, h: number, d: number) => new THREE.BoxGeometry(w, h, d);
    const FACING = [0.5, Math.PI, 0, -0.6, -Math.PI / 2, 0.3, 0.1, 0, 0.4, 0.2, 0, 0.3, 0.2, 0, 0, 0];
    for (let i = 0; i < N_PIECES; i++) {
      const group = new THREE.Group();
      const p: Piece = { group, x: -rand(1.6, 10), facing: FACING[i], rate: 0, skins: [], rates: [], lit: [], glows: [], parts: [], counter: 0, lastE: 0, lastO: 0 };
      const rate = [0.07, 0.07, 0.07, 0.07, 0.07, 0.07, 0.04, 0.06, 0.05, 0.05, 0.06, 0.04, 0.04, 0.04, 0, 0][i];
      p.rate = rate;
      if (i <= 5) {
        const skin = this.pieceSkin(p, 0.75, rate);
        const fig = this.figure(skin, i === 5 ? 0.64 : 1);
        group.add(fig.root);
        p.figure = fig;
        if (i === 3) {
          fig.armL.rotation.set(-2.2, 0, 0.25);
          fig.armR.rotation.set(-2.2, 0, -0.25);
          fig.head.rotation.x = 0.5;
          const phoneMat = new THREE.MeshStandardMaterial({ color: 0x050505, emissive: PALE, emissiveIntensity: 0.3 });
          const phone = new THREE.Mesh(box(0.1, 0.18, 0.02), phoneMat);
          phone.position.set(0, 1.32, 0.42);
          phone.rotation.x = -0.5;
          fig.body.add(phone);
          p.parts.push(phone);
        } else if (i === 4) {
          fig.body.rotation.x = -0.12;
          fig.armL.rotation.z = -0.25;
        }
      } else if (i === 6) {
        const s = this.pieceSkin(p, 0.7, rate, [2, 1]);
        const seat = new THREE.Mesh(box(2.6, 0.1, 0.6), s.mat);
        seat.position.y = 0.5;
        const back = new THREE.Mesh(box(2.6, 0.6, 0.08), s.mat);
        back.position.set(0, 0.85, -0.28);
        group.add(seat, back);
        for (const x of [-1.1, 1.1]) {
          const leg = new THREE.Mesh(box(0.1, 0.5, 0.5), s.mat);
          leg.position.set(x, 0.25, 0);
          group.add(leg);
        }
      } else if (i === 7) {
        const s = this.banner([1, 1]);
        p.skins.push(s);
        p.rates.push(rate);
        p.lit.push(s.mat);
        const board = new THREE.Mesh(box(2.6, 1.4, 0.14), s.mat);
        board.position.y = 5.2;
        group.add(board);
        const rodMat = this.pieceSkin(p, 0.9, rate, [0.2, 1]).mat;
        for (const x of [-1, 1]) {
          const rod = new THREE.Mesh(new THREE.CylinderGeometry(0.025, 0.025, CEIL - 5.9, 6), rodMat);
          rod.position.set(x, (CEIL + 5.9) / 2, 0);
          group.add(rod);
        }
      } else if (i === 8) {
        const body = this.pieceSkin(p, 0.75, rate);
        const m = new THREE.Mesh(box(1.2, 2.4, 0.9), body.mat);
        m.position.y = 1.2;
        group.add(m);
        const front = this.pieceSkin(p, 0.9, rate, [0.5, 0.5]);
        const f = new THREE.Mesh(new THREE.PlaneGeometry(0.9, 1), front.mat);
        f.position.set(0, 1.55, 0.46);
        group.add(f);
        const h = this.halo(PALE, 2.4);
        h.position.set(0, 1.6, 0.7);
        group.add(h);
        p.glows.push(h.material);
      } else if (i === 9) {
        const s = this.pieceSkin(p, 0.8, rate);
        const post = new THREE.Mesh(box(0.3, 1, 0.4), s.mat);
        post.position.y = 0.5;
        group.add(post);
        const rotor = new THREE.Group();
        rotor.position.set(0.2, 0.85, 0);
        for (let k = 0; k < 3; k++) {
          const arm = new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.03, 0.6, 6), s.mat);
          arm.geometry.translate(0, 0.3, 0);
          arm.rotation.x = (k * 2 * Math.PI) / 3;
          rotor.add(arm);
        }
        rotor.rotation.z = -Math.PI / 2 + 0.6;
        group.add(rotor);
        p.parts.push(rotor);
      } else if (i === 10) {
        const s = this.pieceSkin(p, 0.8, rate, [2, 1]);
        const bin = new THREE.Mesh(new THREE.CylinderGeometry(0.32, 0.28, 0.9, 14, 1, true), s.mat);
        bin.position.y = 0.45;
        s.mat.side = THREE.DoubleSide;
        group.add(bin);
      } else if (i === 11) {
        const postSkin = this.pieceSkin(p, 0.9, rate, [0.2, 2]);
        const post = new THREE.Mesh(new THREE.CylinderGeometry(0.05, 0.05, 4, 8), postSkin.mat);
        post.position.y = 2;
        group.add(post);
        const s = this.banner([1, 1]);
        p.skins.push(s);
        p.rates.push(rate);
        p.lit.push(s.mat);
        const sign = new THREE.Mesh(box(2.2, 0.7, 0.08), s.mat);
        sign.position.y = 4 + 0.35;
        group.add(sign);
      } else if (i === 12) {
        const postSkin = this.pieceSkin(p, 0.9, rate, [0.2, 2]);
        const post = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.06, 3.4, 8), postSkin.mat);
        post.position.y = 1.7;
        group.add(post);
        const faceSkin = this.pieceSkin(p, 0.6, rate);
        const face = new THREE.Mesh(new THREE.CylinderGeometry(0.45, 0.45, 0.1, 24), faceSkin.mat);
        face.rotation.x = Math.PI / 2;
        face.position.y = 3.4 + 0.45;
        group.add(face);
        const handMat = new THREE.MeshBasicMaterial({ color: 0x020402 });
        for (const [len, rot] of [[0.3, 0.6], [0.4, 2.3]] as const) {
          const hand = new THREE.Mesh(box(0.04, len, 0.02), handMat);
          hand.geometry.translate(0, len / 2, 0);
          hand.position.set(0, 3.85, 0.07);
          hand.rotation.z = rot;
          group.add(hand);
        }
        const h = this.halo(PALE, 2.2);
        h.position.set(0, 3.85, 0.2);
        group.add(h);
        p.glows.push(h.material);
      } else if (i === 13) {
        const pot = this.pieceSkin(p, 0.7, 0.04);
        const potMesh = new THREE.Mesh(new THREE.CylinderGeometry(0.35, 0.26, 0.6, 14), pot.mat);
        potMesh.position.y = 0.3;
        group.add(potMesh);
        const frondSkin = this.pieceSkin(p, 0.85, 0.07, [0.5, 1]);
        frondSkin.mat.side = THREE.DoubleSide;
        const frondGeo = new THREE.PlaneGeometry(0.22, 1.2);
        frondGeo.translate(0, 0.6, 0);
        for (let k = 0; k < 6; k++) {
          const pivot = new THREE.Group();
          pivot.position.y = 0.55;
          pivot.rotation.y = (k * Math.PI) / 3;
          const frond = new THREE.Mesh(frondGeo, frondSkin.mat);
          frond.rotation.x = 0.45;
          pivot.add(frond);
          group.add(pivot);
          p.parts.push(pivot);
        }
      } else if (i === 14) {
        const sheetGeo = new THREE.PlaneGeometry(0.26, 0.36);
        for (let k = 0; k < 5; k++) {
          const mat = this.additive(CODE_GREEN, 0.12);
          const sheet = new THREE.Mesh(sheetGeo, mat);
          group.add(sheet);
          p.parts.push(sheet);
          p.glows.push(mat);
          this.glowObjects.push(sheet);
        }
      } else {
        const mat = this.additive(0xffffff, 0.12);
        const cursor = new THREE.Mesh(new THREE.PlaneGeometry(0.16, 0.46), mat);
        group.add(cursor);
        p.parts.push(cursor);
        p.glows.push(mat);
        this.glowObjects.push(cursor);
      }
      group.position.set(p.x, 0, 10 - (PIECE_LOOP / N_PIECES) * i);
      group.rotation.y = p.facing + 0.2;
      this.scene.add(group);
      this.pieces.push(p);
    }
  }

  private placeTrain(): void {
    for (let c = 0; c < N_CARS; c++) this.cars[c].group.position.set(TRAIN_X, 0, this.ride.head - CAR_LEN * c - CAR_LEN / 2);
  }

  // -------------------------------------------------------------------------
  // Frame

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    this.time = t;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. Source reads, all 0 without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.bassGlow = r.low();
    this.snare = r.mid();
    this.hats = r.high();
    this.kick = Math.max(r.flash("kick"), r.flash("drums"));
    this.snarePan = r.pan("snare");
    this.sourceColour(r, BASS_IDS, 0.7, 0.5, GREEN, this.bassCol);
    this.sourceColour(r, KICK_IDS, 0.5, 0.72, WHITE, this.kickCol);

    // 2. Downbeat flash, from the grid with or without sources.
    this.downbeatFlash *= Math.exp(-dt / 0.5);
    if (r.onDownbeat && r.beatConfidence > 0.4) this.downbeatFlash = 1;

    // 3. Ride cycle; a section change rings the door chime; drops alternate freeze and glitch.
    this.chime *= Math.exp(-dt / 0.5);
    const ev = freezeOrGlitch(this, this.sections, input);
    if (ev.change) this.chime = 1;
    this.phaseT += dt;
    while (this.phaseT >= PHASE_SEC[this.phase]) {
      this.phaseT -= PHASE_SEC[this.phase];
      this.phase = (this.phase + 1) % PHASES.length;
    }
    const ride = rideAt(this.phase, this.phaseT / PHASE_SEC[this.phase], this.ride);
    const motion = ride.motion;

    // 4. Camera: platform pose blended into the seat pose, rocking with the ride.
    this.steerCamera(t, dt, ride);

    // 5–7. Tension and the glyph time scale.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.15 * tension;
    const ts = glyphTimeScale(this.wake, tension);
    this.timeScale = ts;

    // 8–9. Station drift and the kick wave.
    const move = (0.5 + 22 * motion + 1.5 * intensity) * dt;
    this.envMove = move;
    if (r.hasSources) {
      let hit = 0;
      const sources = frame.sources;
      if (sources) for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        if ((s.kind === "kick" || s.kind === "drums") && s.onset && s.amp > 0.03) hit = 1;
      }
      this.lowHit = hit;
    } else this.lowHit = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWaveZ += KICK_WAVE_SPEED * dt;
    if (this.lowHit > 0.85 && this.kickWaveZ > KICK_WAVE_GAP) this.kickWaveZ = 0;

    this.driveSurfaces(dt, ts, move, intensity);
    this.driveStation(dt, ts, move, intensity, motion);
    this.driveTrain(dt, ts, intensity, motion);
    this.driveRiders(input, t, motion);
    this.drivePieces(input, t, dt, ts, move);
    this.tintBackground(render);
  }

  /** A piece's level, flash, time and step, handed to its drive in one record (arguments would be boxed). */
  private readonly pieceNums = { a: 0.5, f: 0.5, t: 0.5, dt: 0.5 };

  private sourceColour(r: SourceReactor, ids: readonly string[], s: number, l: number, fallback: THREE.Color, out: THREE.Color): void {
    let found = false;
    for (let i = 0; i < ids.length; i++) {
      const id = ids[i];
      if (r.amp(id) > 0.001) {
        out.setHSL(r.hue(id), s, l);
        found = true;
        break;
      }
    }
    if (!found) out.copy(fallback);
    out.lerp(GREEN, 0.4);
  }

  /** The kick wave at z. */
  wave(z: number): number {
    const d = z + this.kickWaveZ;
    return Math.exp(-(d * d) / (2 * 14 * 14));
  }

  private steerCamera(t: number, dt: number, ride: RideState): void {
    const b = smooth(0, 1, ride.inside);
    const P = PLATFORM_POSE;
    const S = SEAT_POSE;
    const rock = 0.06 * ride.motion;
    const rise = 0.03 * Math.sin(1.6 * t) + rock * Math.sin(8 * t) + 0.05 * this.pulse;
    const side = rock * Math.sin(6 * t);
    this.target.set(P.pos[0] + (S.pos[0] - P.pos[0]) * b + side, P.pos[1] + (S.pos[1] - P.pos[1]) * b + rise, P.pos[2] + (S.pos[2] - P.pos[2]) * b);
    this.look.set(P.look[0] + (S.look[0] - P.look[0]) * b + side, P.look[1] + (S.look[1] - P.look[1]) * b + rise, P.look[2] + (S.look[2] - P.look[2]) * b);
    const k = 1 - Math.exp(-dt / 0.25);
    this.camPos.lerp(this.target, k);
    this.camLook.lerp(this.look, k);
    this.roll = 0.4 * rock * Math.sin(7 * t) + 0.02 * this.glitch * Math.sin(47 * t);
    const cam = this.camera;
    cam.position.copy(this.camPos);
    cam.up.set(0, 1, 0);
    cam.lookAt(this.camLook);
    cam.rotateZ(this.roll);
  }

  private driveSurfaces(dt: number, ts: number, move: number, intensity: number): void {
    const bg = this.bassGlow;
    this.floor.tex.offset.y += (0.02 * move + 0.004 * dt) * ts;
    this.floor.mat.emissiveIntensity = 0.46 + 0.34 * intensity + 0.3 * this.pulse + 0.6 * this.glitch + 0.5 * bg;
    this.floor.mat.emissive.setRGB(1, 1, 1).lerp(this.bassCol, 0.35 * bg);
    this.ceiling.tex.offset.y -= (0.018 * move + 0.003 * dt) * ts;
    this.track.tex.offset.y += 0.03 * move * ts;
    this.track.mat.emissiveIntensity = 0.3 + 0.2 * this.pulse + 0.8 * bg;
    this.track.mat.emissive.copy(GREEN).lerp(this.bassCol, 0.5 * bg);
    for (const rail of this.rails) {
      rail.tex.offset.y += 0.05 * move * ts;
      rail.mat.emissiveIntensity = 0.4 + 0.2 * this.pulse + 0.9 * bg;
    }
  }

  private driveStation(dt: number, ts: number, move: number, intensity: number, motion: number): void {
    const { glitch, snare, pulse, downbeatFlash: db, hats } = this;
    for (const m of this.panels) {
      m.position.z += move;
      if (m.position.z > 14) m.position.z -= STATION_LOOP;
      const w = this.wave(m.position.z);
      const mat = m.material as THREE.MeshBasicMaterial;
      mat.opacity = 0.4 + 0.22 * intensity + 0.4 * pulse + 0.6 * w + 0.5 * snare + 0.4 * db;
      mat.color.copy(GREEN).lerp(WHITE, Math.min(1, 0.6 * w + 0.5 * glitch + 0.5 * snare));
    }
    for (const b of this.bays) {
      const g = b.group;
      g.position.z += move;
      if (g.position.z > 28) g.position.z -= BAY_LOOP;
      const w = this.wave(g.position.z);
      b.wall.tex.offset.y += 0.03 * ts * dt;
      b.panel.tex.offset.y += 0.05 * ts * dt;
      b.band.mat.emissive.copy(GREEN).lerp(WHITE, Math.min(1, w + 0.6 * glitch + 0.5 * snare));
      b.band.mat.emissiveIntensity =
        0.46 + 0.45 * intensity + 0.4 * pulse + 1.3 * w + 0.5 * glitch + snare * (0.7 - 0.4 * this.snarePan) + 0.5 * db;
    }
    for (const p of this.pillars) {
      p.mesh.position.z += move;
      if (p.mesh.position.z > 16) p.mesh.position.z -= STATION_LOOP;
      p.skin.tex.offset.y += 0.04 * ts * dt;
    }
    const fall = 0.6 + 0.8 * intensity + 2 * motion + 4 * hats;
    for (const c of this.rain) {
      const m = c.mesh;
      m.position.z += move;
      if (m.position.z > 12) {
        m.position.z -= STATION_LOOP;
        m.position.x = rand(3, 9);
      }
      c.tex.offset.y += c.rate * fall * ts * dt;
      const w = this.wave(m.position.z);
      const mat = m.material as THREE.MeshBasicMaterial;
      mat.opacity = 0.18 + 0.2 * intensity + 0.4 * w + 0.2 * motion + 0.3 * glitch + 0.4 * hats;
      mat.color.copy(GREEN).lerp(WHITE, Math.min(1, 0.5 * w + 0.7 * glitch + 0.5 * hats));
    }
    const attr = this.motes.geometry.getAttribute("position") as THREE.BufferAttribute;
    const mp = attr.array as Float32Array;
    for (let i = 0; i < N_MOTES; i++) {
      const k = i * 3;
      mp[k + 1] -= 0.2 * dt;
      mp[k + 2] += 0.7 * move;
      if (mp[k + 2] > 12 || mp[k + 1] < 0) {
        mp[k + 2] = 12 - STATION_LOOP;
        mp[k + 1] = rand(0, CEIL);
      }
    }
    attr.needsUpdate = true;
    (this.motes.material as THREE.PointsMaterial).opacity = 0.4 + 0.25 * intensity + 0.2 * pulse;
  }

  private driveTrain(dt: number, ts: number, intensity: number, motion: number): void {
    this.placeTrain();
    const open = this.ride.doors;
    const { glitch, kick, chime, downbeatFlash: db } = this;
    for (let c = 0; c < this.cars.length; c++) {
      const car = this.cars[c];
      const w = this.wave(car.group.position.z);
      car.body.tex.offset.y += 0.03 * ts * dt;
      car.body.mat.emissive.copy(GREEN).lerp(WHITE, Math.min(1, 0.5 * w + 0.5 * glitch)).lerp(this.kickCol, 0.5 * kick);
      car.body.mat.emissiveIntensity = 0.44 + 0.3 * intensity + 0.3 * this.pulse + 0.9 * w + 0.7 * kick;
      car.windows.offset.y += (0.2 + 3.5 * motion) * ts * dt;
      const narrow = 1 - 0.92 * open;
      for (let j = 0; j < car.leaves.length; j++) car.leaves[j].scale.z = narrow;
      const halo = 0.04 + open * (0.25 + 0.4 * chime + 0.3 * db);
      for (let j = 0; j < car.halos.length; j++) car.halos[j].material.opacity = halo;
      car.doorMat.emissiveIntensity = 0.3 + open * (1.6 + 0.8 * chime + 0.4 * db);
    }
  }

  private driveRiders(input: ModeInput, t: number, motion: number): void {
    const sway = 0.012 + 0.045 * motion;
    const voices = input.frame.voices;
    for (let j = 0; j < this.riders.length; j++) {
      const rd = this.riders[j];
      const f = Math.min(1.4, this.vFlash[rd.voice] + 0.5 * this.glitch);
      const a = voices[rd.voice] ? voices[rd.voice].amp : 0;
      const root = rd.fig.root;
      root.rotation.z = Math.sin(2.2 * t + rd.phase) * sway;
      root.position.x = rd.x + 0.03 * Math.sin(1.8 * t + rd.phase);
      root.position.y = rd.y + (rd.seated ? 0.04 : 0.14) * f;
      const mat = rd.fig.skin.mat;
      palColor(input.render, rd.voice / 16, mat.emissive).lerp(GREEN, 0.55);
      mat.emissiveIntensity = 0.25 + 1.5 * a + 1.9 * f;
    }
  }

  private drivePieces(input: ModeInput, t: number, dt: number, ts: number, move: number): void {
    const voices = input.frame.voices;
    const glitch = this.glitch;
    for (let i = 0; i < N_PIECES; i++) {
      const p = this.pieces[i];
      const g = p.group;
      g.position.z += move;
      if (g.position.z > 14) {
        g.position.z -= PIECE_LOOP;
        p.x = -rand(1.6, 10);
      }
      g.position.x = p.x + (glitch > 0.001 ? 0.7 * glitch * Math.sin(53 * t + 7 * i) : 0);
      const a = voices[i] ? voices[i].amp : 0;
      const f = Math.min(1.4, this.vFlash[i] + 0.4 * this.wave(g.position.z) + 0.5 * glitch);
      const k = palColor(input.render, i / 16, this.pal).lerp(GREEN, 0.55);
      for (let s = 0; s < p.skins.length; s++) p.skins[s].tex.offset.y += p.rates[s] * (1 + 4 * a) * ts * dt;
      const st = this.pieceNums;
      st.a = a;
      st.f = f;
      st.t = t;
      st.dt = dt;
      this.pieceDrive(i, p, k);
    }
  }

  /** The glow `lit` gives, set just before it: a number handed over would be boxed at every call. */
  private litE = 0.5;

  private lit(p: Piece, k: THREE.Color, from = 0, to = p.lit.length): void {
    const e = this.litE;
    for (let m = from; m < to; m++) {
      p.lit[m].emissive.copy(k);
      p.lit[m].emissiveIntensity = e;
    }
  }

  private pieceDrive(i: number, p: Piece, k: THREE.Color): void {
    const st = this.pieceNums;
    const a = st.a;
    const f = st.f;
    const t = st.t;
    const dt = st.dt;
    const fig = p.figure;
    const pale = PALE_C;
    if (fig) {
      const e = 0.2 + 1.2 * a + 1.7 * f;
      this.litE = e;
      this.lit(p, k);
      p.lastE = e;
      if (i === 0) {
        fig.body.position.y = 0.02 * Math.sin(2 * t + i);
        fig.head.rotation.y = 0.3 * Math.sin(0.6 * t + i);
      } else if (i === 1 || i === 2 || i === 5) {
        const swing = Math.sin(5.6 * t + i) * (0.4 + 0.5 * a);
        fig.legL.rotation.x = swing;
        fig.legR.rotation.x = -swing;
        fig.armL.rotation.x = -0.8 * swing;
        fig.armR.rotation.x = 0.8 * swing;
        fig.body.position.y = 0.05 * Math.abs(Math.sin(5.6 * t));
      } else if (i === 3) {
        const phone = p.parts[0] as THREE.Mesh;
        const m = phone.material as THREE.MeshStandardMaterial;
        m.emissive.copy(k).lerp(pale, 0.6);
        m.emissiveIntensity = 0.3 + 2 * a + 2.4 * f;
      } else if (i === 4) {
        fig.head.rotation.x = 0.1 + 0.05 * Math.sin(0.8 * t);
      }
      return;
    }
    switch (i) {
      case 6:
        p.lastE = 0.18 + 0.9 * a + 1.3 * f;
        this.litE = p.lastE;
        this.lit(p, k);
        break;
      case 7: {
        p.lastE = 0.3 + 1.8 * a + 2.4 * f;
        this.col.copy(k).lerp(pale, 0.3);
        this.litE = p.lastE;
        this.lit(p, this.col, 0, 1);
        this.litE = 0.18 + 0.9 * a + 1.3 * f;
        this.lit(p, k, 1);
        break;
      }
      case 8: {
        p.lastE = 0.18 + 0.9 * a + 1.3 * f;
        this.litE = p.lastE;
        this.lit(p, k, 0, 1);
        this.col.copy(k).lerp(pale, 0.4);
        this.litE = 0.3 + 1.8 * a + 2.4 * f;
        this.lit(p, this.col, 1, 2);
        const h = p.glows[0];
        h.color.copy(this.col);
        h.opacity = p.lastO = 0.04 + 0.35 * a + 0.5 * f;
        break;
      }
      case 9:
        p.counter += (3 * a + 4 * f) * dt;
        p.parts[0].rotation.x = p.counter;
        p.lastE = 0.2 + 1.1 * a + 1.6 * f;
        this.litE = p.lastE;
        this.lit(p, k);
        break;
      case 10:
        p.lastE = 0.2 + 1.2 * a + 1.7 * f;
        this.litE = p.lastE;
        this.lit(p, k);
        break;
      case 11:
        p.lastE = 0.3 + 1.6 * a + 2.2 * f;
        this.litE = 0.18 + 0.9 * a + 1.3 * f;
        this.lit(p, k, 0, 1);
        this.col.copy(k).lerp(pale, 0.3);
        this.litE = p.lastE;
        this.lit(p, this.col, 1, 2);
        break;
      case 12: {
        p.lastE = 0.18 + 0.9 * a + 1.3 * f;
        this.litE = p.lastE;
        this.lit(p, k, 0, 1);
        this.col.copy(k).lerp(pale, 0.4);
        this.litE = 0.3 + 1.6 * a + 2.2 * f;
        this.lit(p, this.col, 1, 2);
        const h = p.glows[0];
        h.color.copy(this.col);
        h.opacity = p.lastO = 0.04 + 0.35 * a + 0.5 * f;
        break;
      }
      case 13: {
        const sway = Math.sin(1.2 * t) * (0.04 + 0.08 * a);
        for (const frond of p.parts) frond.rotation.z = sway;
        p.lastE = 0.18 + 0.9 * a + 1.2 * f;
        this.litE = p.lastE;
        this.lit(p, k, 0, 1);
        this.litE = 0.22 + 1.2 * a + 1.6 * f;
        this.lit(p, k, 1, 2);
        break;
      }
      case 14: {
        const o = 0.12 + 0.45 * a + 0.5 * f;
        this.col.copy(k).lerp(GREEN, 0.4);
        const base = (0.8 + 1.6 * a) * t;
        for (let j = 0; j < 5; j++) {
          const angle = base + 1.6 * j;
          const s = p.parts[j];
          s.position.set(Math.cos(angle), 1.4 + 0.7 * Math.sin(1.5 * angle + j), Math.sin(angle));
          s.rotation.set(angle * 1.3 + j, angle * 0.7, angle * 0.9 + 2 * j);
          const m = p.glows[j];
          m.color.copy(this.col);
          m.opacity = o;
        }
        p.lastO = o;
        break;
      }
      default: {
        p.counter = (p.counter + (0.4 + 1.6 * a) * dt) % 1;
        const u = p.counter;
        p.parts[0].position.set(0.5 * Math.sin(3 * Math.PI * u), 7 - 6.5 * u, 0.3 * Math.cos(2 * Math.PI * u));
        const m = p.glows[0];
        m.color.copy(k).lerp(WHITE, 0.5);
        m.opacity = p.lastO = (0.12 + 0.5 * a + 0.6 * f) * (Math.sin(9 * t) <= 0 ? 0.2 : 1);
      }
    }
  }

  private tintBackground(render: RenderParams): void {
    const bg = render.bg;
    this.col.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.bg.setHex(BG).lerp(this.col, 0.06).lerp(GLITCH_C, 0.25 * this.glitch);
    (this.scene.background as THREE.Color).copy(this.bg);
    (this.scene.fog as THREE.FogExp2).color.copy(this.bg);
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    const cam = this.camera.position;
    return {
      ...super.probe(),
      time: this.time,
      phase: PHASES[this.phase],
      phaseT: this.phaseT,
      trainHead: this.ride.head,
      doorsOpen: this.ride.doors,
      inside: this.ride.inside,
      motion: this.ride.motion,
      chime: this.chime,
      downbeatFlash: this.downbeatFlash,
      wake: this.wake,
      glitch: this.glitch,
      dropFlip: this.dropFlip,
      kickWaveZ: this.kickWaveZ,
      timeScale: this.timeScale,
      tension: this.tension,
      envMove: this.envMove,
      bassGlow: this.bassGlow,
      snare: this.snare,
      hats: this.hats,
      kick: this.kick,
      snarePan: this.snarePan,
      lowHit: this.lowHit,
      katakana: this.katakana,
      camera: [cam.x, cam.y, cam.z],
      roll: this.roll,
      background: this.bg.getHex(),
      cars: this.cars.map((c) => c.group.position.z),
      doorLeaf: this.cars[0]?.leaves[0].scale.z ?? null,
      bays: this.bays.map((b) => b.group.position.z),
      rainScroll: this.rain.map((c) => c.tex.offset.y),
      pieces: this.pieces.map((p) => ({ x: p.group.position.x, baseX: p.x, z: p.group.position.z, e: p.lastE, o: p.lastO })),
      riders: this.riders.map((r) => ({ voice: r.voice, e: r.fig.skin.mat.emissiveIntensity, seated: r.seated })),
      counts: {
        motes: this.motes ? drawn(this.motes) : 0,
        rain: this.rain.length,
        panels: this.panels.length,
        bays: this.bays.length,
        pillars: this.pillars.length,
        cars: this.cars.length,
        pieces: this.pieces.length,
        riders: this.riders.length,
      },
    };
  }
}
