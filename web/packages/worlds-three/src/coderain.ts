// Digital Rain: a slow night walk through a neighbourhood drawn in code. A
// dark gridded ground, low glyph-covered hills on both sides, tall columns of
// green glyph rain standing in the fields, and sixteen glyph-skinned things of
// a quiet street, one per voice. A white rabbit hops across the path on each
// new section; drops in turn freeze the rain (then let it race) or glitch the
// scene. With identified sources the instruments play the rain directly: hats
// flicker the columns on their side, snare lights the street, bass speeds the
// fall and a kick sends a tinted wave. Nothing is loaded and nothing is
// created per frame: every texture is painted once at build.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams, type SourceFrame } from "@tavro/engine";
import { palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { glowSprite, rand } from "./parts";
import { lcg, type Canvas } from "./textures";
import { CODE_GREEN, PALE_GLYPH, glyphSkinOptions, katakanaDrawn, paintGlyphGrid, paintGlyphStrip, RAIN_GLYPHS, rgb, type GlyphGridOptions } from "./glyphs";
import { codeLook, CODE_NIGHT, freezeOrGlitch, GLITCH_TINT, glyphTimeScale, repeating } from "./kits/code";
import { lightSurface, lightGlow, pieceStep, type PieceStep } from "./kits/glow";
import { travel } from "./kits/travel";

export { glyphTimeScale };

export const LOOP = 240;
export const PIECE_LOOP = 170;
export const N_COLUMNS = 34;
export const N_HILLS = 5;
/** Hills wrap by five spacings of 48. */
export const HILL_LOOP = 240;
export const RABBIT_SEC = 3.2;
const GREEN = CODE_GREEN;
const PALE = PALE_GLYPH;
const FOG = CODE_NIGHT;
const RAIN_WRAP_Z = 12;
const PIECE_WRAP_Z = 14;
const HILL_WRAP_Z = 60;
const WAVE_SPEED = 150;
const WAVE_GAP_SOURCES = 100;
const WAVE_GAP_VOICES = 240;
const FAR = 1e9;

const C_GREEN = new THREE.Color(GREEN);
const C_PALE = new THREE.Color(PALE);
const C_WHITE = new THREE.Color(0xffffff);

/**
 * The white rabbit's run: starts only while idle, lasts 3.2 s, crosses from
 * x −14 to +14 (mirrored for direction −1) in 16 equal jumps of position,
 * bouncing 0.5·|sin(10πu)|.
 */
export class RabbitRun {
  /** Progress 0..1, −1 while idle. */
  u = -1;
  dir = 1;
  runs = 0;

  /** Returns whether a run started. */
  trigger(dir: number): boolean {
    if (this.u >= 0) return false;
    this.u = 0;
    this.dir = dir < 0 ? -1 : 1;
    this.runs++;
    return true;
  }

  update(dt: number): void {
    if (this.u < 0) return;
    this.u += dt / RABBIT_SEC;
    if (this.u >= 1) this.u = -1;
  }

  get x(): number {
    const u = Math.max(0, this.u);
    return this.dir * (-14 + (28 * Math.round(16 * u)) / 16);
  }

  get hop(): number {
    return 0.5 * Math.abs(Math.sin(10 * Math.PI * Math.max(0, this.u)));
  }
}

/** A hats flicker on a column at depth z of side ±1. */
export function hatsFlicker(side: number, pan: number, hats: number, t: number, z: number): number {
  return (0.5 + 0.5 * side * pan) * hats * (0.6 + 0.4 * Math.sin(80 * t + 0.5 * z));
}

interface Skin {
  mat: THREE.MeshStandardMaterial;
  tex: THREE.Texture;
  rate: number;
}

interface Column {
  mesh: THREE.Mesh;
  mat: THREE.MeshBasicMaterial;
  tex: THREE.Texture;
  rate: number;
  side: number;
  flicker: number;
  wave: number;
}

interface Hill {
  mesh: THREE.Mesh;
  tex: THREE.Texture;
}

type Drive = (d: PieceStep) => void;

interface Piece {
  group: THREE.Group;
  baseX: number;
  skins: Skin[];
  drive: Drive;
  amp: number;
  flash: number;
  /** A per-piece counter (the phone's ring, the bicycle's wheels, the leaf's fall). */
  counter: number;
}

/** A near-black skin lit from within by its own glyph texture. */
function skinMaterial(tex: THREE.Texture): THREE.MeshStandardMaterial {
  return new THREE.MeshStandardMaterial({ color: 0x030603, roughness: 0.7, emissive: 0xffffff, emissiveMap: tex, emissiveIntensity: 0.25 });
}

/** The walk's ground: very dark green, grid lines every 32 px, 40 scattered 16-px glyphs. */
export const GROUND_FIELD: GlyphGridOptions = {
  width: 256,
  height: 256,
  background: "rgb(2,12,6)",
  lines: { every: 32, style: "rgba(64,255,112,0.13)" },
  fontPx: 16,
  cols: 1,
  rows: 1,
  fill: 1,
  scatter: 40,
  alpha: [0.08, 0.28],
  colour: rgb(CODE_GREEN),
};

function ownTexture(c: Canvas, rx = 1, ry = 1): THREE.CanvasTexture {
  const t = new THREE.CanvasTexture(c as HTMLCanvasElement);
  t.colorSpace = THREE.SRGBColorSpace;
  return repeating(t, rx, ry);
}

/** Two glow sprites side by side at (x, y, ±z): headlights, eyes. */
function glowPair(parent: THREE.Object3D, size: number, x: number, y: number, z: number): THREE.Sprite[] {
  const pair = [glowSprite(size, size, 0xffffff, 0.05), glowSprite(size, size, 0xffffff, 0.05)];
  pair[0].position.set(x, y, z);
  pair[1].position.set(x, y, -z);
  parent.add(...pair);
  return pair;
}

function lightPair(pair: THREE.Sprite[], colour: THREE.Color, opacity: number): void {
  for (const s of pair) {
    lightGlow(s, colour, opacity);
  }
}

/** The fractional part, so scroll offsets stay small over hours. */
const frac = (x: number) => x - Math.floor(x);

export class CodeRainWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  private readonly pieceStep = pieceStep();
  dist = 0;
  speed = 2.4;
  intensity = 0;
  tension = 0;
  wake = 0;
  glitch = 0;
  dropFlip = 0;
  timeScale = 1;
  /** Glyph fall factor 0.6 + 0.8·intensity + 1.4·bass (before the time scale). */
  rainRate = 0.6;
  kickWaveZ = FAR;
  waveRestarts = 0;
  /** How far the previous wave had run at the latest restart. */
  lastWaveGap = FAR;
  /** The shortest such run over the world's life. */
  minWaveGap = FAR;
  hats = 0;
  hatsPan = 0;
  snare = 0;
  bass = 0;
  kickTint = 0;
  surge = 0;
  hasSources = 0;
  groundGlow = 0.2;
  /** The strongest hats flicker this frame on the left and on the right columns. */
  flickerLeft = 0;
  flickerRight = 0;
  rabbitU = -1;
  readonly kickColor = new THREE.Color(GREEN);
  readonly rabbit = new RabbitRun();
  readonly sections = new SectionTracker();

  private columns: Column[] = [];
  private hills: Hill[] = [];
  private pieces: Piece[] = [];
  private rabbitGroup!: THREE.Group;
  private ground!: THREE.Mesh;
  private groundTex!: THREE.Texture;
  private groundMat!: THREE.MeshStandardMaterial;
  private readonly bgColor = new THREE.Color(FOG);
  private readonly bgBase = new THREE.Color(FOG);
  private readonly bgPal = new THREE.Color();
  private readonly glitchTint = new THREE.Color(GLITCH_TINT);
  private readonly col = new THREE.Color();
  /** Each painting draws from its own seed, so the world paints the same glyphs every build. */
  private paintSeed = 1;
  katakana = false;

  constructor() {
    super();
    codeLook(this);
  }

  private skinCanvas(density: number): Canvas {
    return paintGlyphGrid(RAIN_GLYPHS, lcg(this.paintSeed++ * 7919), glyphSkinOptions(density));
  }

  private stripCanvas(): Canvas {
    return paintGlyphStrip(RAIN_GLYPHS, lcg(this.paintSeed++ * 7919));
  }

  override build(): void {
    const scene = this.scene;
    this.paintSeed = 1;
    this.katakana = katakanaDrawn();
    scene.background = this.bgColor;
    scene.fog = new THREE.FogExp2(FOG, 0.012);
    scene.add(new THREE.AmbientLight(0x1a3a26, 1.2));
    const sun = new THREE.DirectionalLight(GREEN, 0.5);
    sun.position.set(0, 40, 20);
    scene.add(sun);

    // Ground: 160 × 320 under the walk, its field repeated 12 × 36.
    this.groundTex = ownTexture(paintGlyphGrid(RAIN_GLYPHS, lcg(424242), GROUND_FIELD), 12, 36);
    this.groundMat = new THREE.MeshStandardMaterial({
      color: 0x020a05, roughness: 0.45, metalness: 0.3, emissive: 0xffffff, emissiveMap: this.groundTex, emissiveIntensity: 0.2,
    });
    const gg = new THREE.PlaneGeometry(160, 320);
    gg.rotateX(-Math.PI / 2);
    this.ground = new THREE.Mesh(gg, this.groundMat);
    this.ground.position.set(0, 0, -140);
    scene.add(this.ground);

    // Hills: flattened upper half-spheres, sides alternating, 48 apart.
    for (let i = 0; i < N_HILLS; i++) {
      const r = rand(34, 52);
      const tex = ownTexture(this.skinCanvas(0.35), 8, 3);
      const mat = skinMaterial(tex);
      mat.emissiveIntensity = 0.16;
      const mesh = new THREE.Mesh(new THREE.SphereGeometry(r, 32, 12, 0, Math.PI * 2, 0, Math.PI / 2), mat);
      mesh.scale.y = 0.4;
      mesh.position.set((i % 2 === 0 ? -1 : 1) * rand(44, 74), 0, 10 - 48 * i);
      scene.add(mesh);
      this.hills.push({ mesh, tex });
    }

    // Rain columns: additive planes, each with its own strip.
    for (let i = 0; i < N_COLUMNS; i++) {
      const h = rand(12, 26);
      const tex = ownTexture(this.stripCanvas(), 1, h / 14.4);
      const mat = new THREE.MeshBasicMaterial({
        map: tex, color: GREEN, transparent: true, opacity: 0.2, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide,
      });
      const geo = new THREE.PlaneGeometry(0.9, h);
      geo.translate(0, h / 2, 0);
      const mesh = new THREE.Mesh(geo, mat);
      const side = i % 2 === 0 ? -1 : 1;
      mesh.position.set(side * rand(10, 36), rand(0, 4), 10 - 7.06 * i);
      scene.add(mesh);
      this.columns.push({ mesh, mat, tex, rate: rand(0.18, 0.48), side, flicker: 0, wave: 0 });
    }

    for (let i = 0; i < VOICES; i++) this.pieces.push(this.buildPiece(i));
    for (const p of this.pieces) scene.add(p.group);

    this.rabbitGroup = this.buildRabbit();
    scene.add(this.rabbitGroup);
    this.camera.position.set(0, 1.9, 12);
    this.camera.lookAt(0, 2.2, -40);
  }

  private buildRabbit(): THREE.Group {
    const mat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.85 });
    const g = new THREE.Group();
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.45, 14, 10), mat);
    body.scale.set(1.3, 0.9, 0.85);
    body.position.set(0, 0.45, 0);
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.28, 12, 10), mat);
    head.position.set(0.55, 0.8, 0);
    const earGeo = new THREE.CapsuleGeometry(0.06, 0.5, 3, 6);
    for (const z of [-0.1, 0.1]) {
      const ear = new THREE.Mesh(earGeo, mat);
      ear.position.set(0.5, 1.25, z);
      ear.rotation.z = 0.25;
      g.add(ear);
    }
    const tail = new THREE.Mesh(new THREE.SphereGeometry(0.14, 8, 6), mat);
    tail.position.set(-0.6, 0.55, 0);
    g.add(body, head, tail);
    g.position.set(-14, 0, -18);
    g.visible = false;
    return g;
  }

  private buildPiece(i: number): Piece {
    const group = new THREE.Group();
    const side = i % 2 === 0 ? -1 : 1;
    const baseX = side * rand(4.5, 18.5);
    group.position.set(baseX, 0, 10 - 10.625 * i);
    group.rotation.y = -side * 0.45;
    const canvas = this.skinCanvas(0.75);
    const skins: Skin[] = [];
    const skin = (rate = rand(0.04, 0.08), rx = 1, ry = 1): THREE.MeshStandardMaterial => {
      const tex = ownTexture(canvas, rx, ry);
      tex.offset.set(Math.random(), Math.random());
      const mat = skinMaterial(tex);
      skins.push({ mat, tex, rate });
      return mat;
    };
    const accent = () => new THREE.MeshStandardMaterial({ color: 0x050505, roughness: 0.5, emissive: 0xffffff, emissiveIntensity: 0.1 });
    const halo = (s: number, y: number) => {
      const sp = glowSprite(s, s, 0xffffff, 0.05);
      sp.position.y = y;
      group.add(sp);
      return sp;
    };
    const add = (geo: THREE.BufferGeometry, mat: THREE.Material, x: number, y: number, z: number, parent: THREE.Object3D = group) => {
      const m = new THREE.Mesh(geo, mat);
      m.position.set(x, y, z);
      parent.add(m);
      return m;
    };
    const pale = (k: THREE.Color, amount: number, target: THREE.Color) => target.copy(k).lerp(C_PALE, amount);
    const c1 = new THREE.Color();
    let drive: Drive;

    switch (i) {
      case 0: {
        // House: walls, a gable roof, four windows and a door.
        const walls = skin(0.05);
        const roof = skin(0.03);
        const lit = accent();
        add(new THREE.BoxGeometry(7, 4.4, 5.4), walls, 0, 2.2, 0);
        // A triangular prism with its ridge along the walls' length, flattened.
        const roofGeo = new THREE.CylinderGeometry(3.3, 3.3, 7.4, 3, 1);
        roofGeo.rotateZ(Math.PI / 2);
        roofGeo.rotateX(-Math.PI / 2);
        add(roofGeo, roof, 0, 4.4 + 0.825, 0).scale.y = 0.5;
        const winGeo = new THREE.PlaneGeometry(1.1, 0.9);
        for (const [x, y] of [[-2.3, 3.1], [2.3, 3.1], [-2.3, 1.5], [2.3, 1.5]]) add(winGeo, lit, x, y, 2.71);
        add(new THREE.PlaneGeometry(1.1, 2.2), lit, 0, 1.1, 2.71);
        drive = ({ a, fl: f, c: k }) => {
          walls.emissiveIntensity = 0.18 + 0.9 * a + 1.2 * f;
          roof.emissiveIntensity = walls.emissiveIntensity;
          lit.emissive.copy(pale(k, 0.5, c1));
          lit.emissiveIntensity = 0.1 + 2 * a + 2.6 * f;
        };
        break;
      }
      case 1: {
        // Tree: a trunk and a canopy of three glyph spheres that sways.
        const trunk = skin();
        const leaves = skin(undefined, 2, 2);
        add(new THREE.CylinderGeometry(0.25, 0.38, 4.6, 10), trunk, 0, 2.3, 0);
        const canopy = new THREE.Group();
        canopy.position.y = 4.6;
        group.add(canopy);
        add(new THREE.SphereGeometry(1.8, 16, 12), leaves, 0, 0.9, 0, canopy);
        add(new THREE.SphereGeometry(1.3, 14, 10), leaves, -1.2, 0.3, 0.4, canopy);
        add(new THREE.SphereGeometry(1.2, 14, 10), leaves, 1.1, 0.5, -0.3, canopy);
        drive = ({ a, fl: f, t }) => {
          canopy.rotation.z = Math.sin(0.9 * t) * (0.02 + 0.05 * a);
          trunk.emissiveIntensity = 0.18 + 0.8 * a + 1.1 * f;
          leaves.emissiveIntensity = 0.2 + 1.1 * a + 1.5 * f;
        };
        break;
      }
      case 2: {
        // Car: body, cabin, four wheels and two headlight halos; it jumps on hits.
        const body = skin();
        const car = new THREE.Group();
        group.add(car);
        add(new THREE.BoxGeometry(4.4, 1.1, 1.9), body, 0, 0.95, 0, car);
        add(new THREE.BoxGeometry(2.3, 0.85, 1.7), body, -0.2, 1.92, 0, car);
        const wheelGeo = new THREE.CylinderGeometry(0.42, 0.42, 0.3, 14);
        wheelGeo.rotateX(Math.PI / 2);
        for (const [x, z] of [[-1.4, 0.95], [1.4, 0.95], [-1.4, -0.95], [1.4, -0.95]]) add(wheelGeo, body, x, 0.42, z, car);
        const lights = glowPair(car, 0.9, 2.25, 1.0, 0.6);
        drive = ({ a, fl: f, c: k }) => {
          car.position.y = 0.12 * f;
          body.emissiveIntensity = 0.18 + a + 1.4 * f;
          lightPair(lights, pale(k, 0.6, c1), 0.04 + 0.4 * a + 0.5 * f);
        };
        break;
      }
      case 3: {
        // Street lamp: post with an arm, a lamp halo and a pool of light on the ground.
        const post = skin();
        add(new THREE.CylinderGeometry(0.12, 0.16, 5.4, 8), post, 0, 2.7, 0);
        add(new THREE.BoxGeometry(1.4, 0.12, 0.12), post, 0.65, 5.3, 0);
        const lamp = glowSprite(1.6, 1.6, 0xffffff, 0.06);
        lamp.position.set(1.3, 5.1, 0);
        group.add(lamp);
        const poolMat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.03, blending: THREE.AdditiveBlending, depthWrite: false });
        const poolGeo = new THREE.CircleGeometry(2.4, 28);
        poolGeo.rotateX(-Math.PI / 2);
        add(poolGeo, poolMat, 1.3, 0.03, 0);
        drive = ({ a, fl: f, c: k }) => {
          post.emissiveIntensity = 0.18 + 0.9 * a + 1.2 * f;
          pale(k, 0.5, c1);
          lightGlow(lamp, c1, 0.06 + 0.4 * a + 0.5 * f);
          poolMat.color.copy(c1);
          poolMat.opacity = 0.03 + 0.22 * a + 0.26 * f;
        };
        break;
      }
      case 4: {
        // Fountain: an open basin and three crossed jets of rising glyphs.
        const basin = skin();
        add(new THREE.CylinderGeometry(2.4, 2.2, 0.7, 28, 1, true), basin, 0, 0.35, 0);
        const jetTex = ownTexture(this.stripCanvas(), 1, 0.4);
        const jetMat = new THREE.MeshBasicMaterial({
          map: jetTex, color: GREEN, transparent: true, opacity: 0.2, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide,
        });
        const jets = new THREE.Group();
        jets.position.y = 0.4;
        group.add(jets);
        const jetGeo = new THREE.PlaneGeometry(0.7, 4.4);
        jetGeo.translate(0, 2.2, 0);
        for (let j = 0; j < 3; j++) add(jetGeo, jetMat, 0, 0, 0, jets).rotation.y = (j * Math.PI) / 3;
        drive = ({ a, fl: f, c: k, dt }) => {
          // Glyphs rise: the strip's offset runs against the fall.
          jetTex.offset.y = frac(jetTex.offset.y - (0.3 + a) * dt * this.timeScale);
          jets.scale.y = 0.5 + 0.7 * a + 0.4 * f;
          jetMat.color.copy(k).lerp(C_GREEN, 0.4);
          jetMat.opacity = 0.2 + 0.5 * a + 0.4 * f;
          basin.emissiveIntensity = 0.18 + 0.9 * a + 1.3 * f;
        };
        break;
      }
      case 5: {
        // Bench with a seated man whose head nods.
        const man = skin(0.08);
        const bench = skin(0.03);
        add(new THREE.BoxGeometry(2.6, 0.14, 0.7), bench, 0, 0.8, 0);
        add(new THREE.BoxGeometry(2.6, 0.7, 0.1), bench, 0, 1.25, -0.33);
        for (const x of [-1.1, 1.1]) add(new THREE.BoxGeometry(0.12, 0.8, 0.6), bench, x, 0.4, 0);
        add(new THREE.BoxGeometry(0.6, 0.95, 0.4), man, 0, 1.35, -0.1);
        add(new THREE.BoxGeometry(0.5, 0.2, 0.8), man, 0, 0.95, 0.3);
        add(new THREE.BoxGeometry(0.5, 0.8, 0.2), man, 0, 0.45, 0.65);
        const head = add(new THREE.SphereGeometry(0.26, 12, 10), man, 0, 2.05, -0.05);
        drive = ({ a, fl: f, t }) => {
          head.rotation.x = Math.sin(4.4 * t) * Math.min(0.3, 0.5 * a + 0.2 * f);
          man.emissiveIntensity = 0.2 + 1.1 * a + 1.6 * f;
          bench.emissiveIntensity = 0.16 + 0.7 * a + f;
        };
        break;
      }
      case 6: {
        // Dog with a wagging tail.
        const dog = skin();
        add(new THREE.BoxGeometry(1.3, 0.55, 0.5), dog, 0, 0.75, 0);
        add(new THREE.BoxGeometry(0.5, 0.45, 0.45), dog, 0.8, 1.1, 0);
        add(new THREE.BoxGeometry(0.3, 0.18, 0.3), dog, 1.15, 1.0, 0);
        for (const [x, z] of [[-0.5, 0.18], [-0.5, -0.18], [0.5, 0.18], [0.5, -0.18]]) add(new THREE.BoxGeometry(0.14, 0.5, 0.14), dog, x, 0.25, z);
        const tail = new THREE.Group();
        tail.position.set(-0.65, 0.95, 0);
        group.add(tail);
        add(new THREE.CylinderGeometry(0.05, 0.07, 0.6, 6), dog, -0.15, 0.22, 0, tail).rotation.z = 0.6;
        drive = ({ a, fl: f, t }) => {
          tail.rotation.y = Math.sin(10 * t) * Math.min(0.9, 1.6 * a + 0.8 * f);
          dog.emissiveIntensity = 0.2 + 1.2 * a + 1.8 * f;
        };
        break;
      }
      case 7: {
        // Fir of three tiers with a star halo on top.
        const fir = skin(undefined, 2, 2);
        add(new THREE.CylinderGeometry(0.2, 0.25, 1.2, 8), fir, 0, 0.6, 0);
        add(new THREE.ConeGeometry(1.9, 2.4, 14), fir, 0, 2.1, 0);
        add(new THREE.ConeGeometry(1.5, 2.1, 14), fir, 0, 3.4, 0);
        add(new THREE.ConeGeometry(1.0, 1.8, 14), fir, 0, 4.6, 0);
        const star = halo(1.4, 5.7);
        drive = ({ a, fl: f, c: k }) => {
          fir.emissiveIntensity = 0.2 + 1.1 * a + 1.5 * f;
          lightGlow(star, k, 0.03 + 0.3 * a + 0.45 * f);
        };
        break;
      }
      case 8: {
        // Phone box with a door and a ring halo on top: it rings on hits.
        const box = skin();
        const door = accent();
        add(new THREE.BoxGeometry(1.7, 3.4, 1.7), box, 0, 1.7, 0);
        add(new THREE.PlaneGeometry(1.2, 2.6), door, 0, 1.45, 0.86);
        const ring = halo(1.6, 3.9);
        drive = ({ a, fl: f, c: k, dt }) => {
          piece.counter += (2 + 26 * f) * dt;
          box.emissiveIntensity = 0.18 + a + 1.4 * f;
          door.emissive.copy(pale(k, 0.5, c1));
          door.emissiveIntensity = 0.08 + 1.6 * a + 2.2 * f;
          ring.material.color.copy(k).lerp(C_WHITE, 0.4);
          ring.material.opacity = f * (0.3 + 0.2 * Math.sin(6 * piece.counter)) + 0.05 * a;
        };
        break;
      }
      case 9: {
        // Bicycle, tilted on its stand; the wheels turn with the voice.
        const bike = skin();
        const frame = new THREE.Group();
        frame.rotation.x = 0.08;
        group.add(frame);
        const wheels: THREE.Mesh[] = [];
        const wheelGeo = new THREE.TorusGeometry(0.55, 0.05, 6, 24);
        for (const x of [-0.85, 0.85]) wheels.push(add(wheelGeo, bike, x, 0.6, 0, frame));
        const bar = (x: number, y: number, len: number, rz: number) => {
          add(new THREE.CylinderGeometry(0.04, 0.04, len, 6), bike, x, y, 0, frame).rotation.z = rz;
        };
        bar(0, 0.95, 1.6, Math.PI / 2);
        bar(-0.45, 0.8, 0.75, 0.9);
        bar(0.45, 0.8, 0.75, -0.9);
        bar(0.8, 1.15, 0.5, 0.2);
        bar(-0.15, 1.25, 0.4, 0);
        drive = ({ a, fl: f, dt }) => {
          piece.counter += (6 * a + 4 * f) * dt;
          for (const w of wheels) w.rotation.z = -piece.counter;
          bike.emissiveIntensity = 0.2 + 1.2 * a + 1.7 * f;
        };
        break;
      }
      case 10: {
        // Flower bed: five flowers with five-petal heads that breathe.
        const bed = skin();
        const petals = accent();
        add(new THREE.BoxGeometry(3.2, 0.3, 1.4), bed, 0, 0.15, 0);
        const heads: THREE.Group[] = [];
        const petalGeo = new THREE.SphereGeometry(0.13, 8, 6);
        for (let k = 0; k < 5; k++) {
          const x = -1.2 + 0.6 * k;
          add(new THREE.CylinderGeometry(0.03, 0.03, 0.9, 5), bed, x, 0.75, (k % 2) * 0.3 - 0.15);
          const head = new THREE.Group();
          head.position.set(x, 1.2, (k % 2) * 0.3 - 0.15);
          for (let j = 0; j < 5; j++) {
            const ang = (j / 5) * Math.PI * 2;
            add(petalGeo, petals, 0.17 * Math.cos(ang), 0.17 * Math.sin(ang), 0, head);
          }
          group.add(head);
          heads.push(head);
        }
        drive = ({ a, fl: f, c: k, t }) => {
          for (let j = 0; j < 5; j++) heads[j].scale.setScalar(0.7 + a * (0.5 + 0.2 * Math.sin(5 * t + 2.1 * j)) + 0.3 * f);
          lightSurface(petals, k, 0.12 + 1.6 * a + 2.2 * f);
          bed.emissiveIntensity = 0.12 + 1.6 * a + 2.2 * f;
        };
        break;
      }
      case 11: {
        // Bird on a 1.8 post: it lifts and flaps on hits.
        const mat = skin();
        add(new THREE.CylinderGeometry(0.07, 0.09, 1.8, 8), mat, 0, 0.9, 0);
        const bird = new THREE.Group();
        bird.position.y = 1.95;
        group.add(bird);
        add(new THREE.SphereGeometry(0.22, 10, 8), mat, 0, 0, 0, bird).scale.set(1.5, 1, 1);
        add(new THREE.SphereGeometry(0.13, 8, 6), mat, 0.3, 0.12, 0, bird);
        const wings: THREE.Group[] = [];
        for (const s of [-1, 1]) {
          const w = new THREE.Group();
          w.position.z = 0.15 * s;
          add(new THREE.BoxGeometry(0.35, 0.03, 0.5), mat, 0, 0, 0.25 * s, w);
          bird.add(w);
          wings.push(w);
        }
        drive = ({ a, fl: f, t }) => {
          bird.position.y = 1.95 + 0.35 * f;
          const flap = Math.min(1, 2 * f) * 0.8 * Math.sin(22 * t);
          wings[0].rotation.x = -flap;
          wings[1].rotation.x = flap;
          mat.emissiveIntensity = 0.22 + 1.3 * a + 1.9 * f;
        };
        break;
      }
      case 12: {
        // Cat with a curled tail and two glowing eyes.
        const cat = skin();
        add(new THREE.SphereGeometry(0.4, 12, 10), cat, 0, 0.45, 0).scale.set(1.5, 0.9, 0.8);
        add(new THREE.SphereGeometry(0.26, 12, 10), cat, 0.55, 0.85, 0);
        for (const z of [-0.12, 0.12]) add(new THREE.ConeGeometry(0.08, 0.18, 6), cat, 0.58, 1.12, z);
        const tail = new THREE.Group();
        tail.position.set(-0.55, 0.45, 0);
        group.add(tail);
        add(new THREE.TorusGeometry(0.3, 0.05, 6, 14, Math.PI * 1.4), cat, -0.1, 0.3, 0, tail);
        const eyes = glowPair(group, 0.22, 0.79, 0.9, 0.09);
        drive = ({ a, fl: f, c: k, t }) => {
          tail.rotation.y = Math.sin(2.6 * t) * (0.2 + 0.4 * a);
          cat.emissiveIntensity = 0.2 + 1.1 * a + 1.6 * f;
          lightPair(eyes, c1.copy(k).lerp(C_WHITE, 0.6), 0.15 + 0.5 * a + 0.7 * f);
        };
        break;
      }
      case 13: {
        // Fire hydrant with a halo on top.
        const mat = skin();
        add(new THREE.CylinderGeometry(0.3, 0.36, 1.0, 12), mat, 0, 0.5, 0);
        add(new THREE.SphereGeometry(0.3, 12, 8, 0, Math.PI * 2, 0, Math.PI / 2), mat, 0, 1.0, 0);
        const nozzle = new THREE.CylinderGeometry(0.09, 0.09, 0.9, 8);
        nozzle.rotateZ(Math.PI / 2);
        add(nozzle, mat, 0, 0.7, 0);
        const top = halo(1.2, 1.55);
        drive = ({ a, fl: f, c: k }) => {
          mat.emissiveIntensity = 0.2 + 1.3 * a + 1.9 * f;
          lightGlow(top, k, 0.03 + 0.35 * a + 0.5 * f);
        };
        break;
      }
      case 14: {
        // Bush with three butterflies circling it.
        const bush = skin(undefined, 2, 2);
        add(new THREE.SphereGeometry(1.0, 14, 10), bush, 0, 0.8, 0).scale.set(1.3, 0.85, 1);
        add(new THREE.SphereGeometry(0.7, 12, 8), bush, 0.9, 0.55, 0.2);
        const wingMat = new THREE.MeshBasicMaterial({
          color: 0xffffff, transparent: true, opacity: 0.12, side: THREE.DoubleSide, blending: THREE.AdditiveBlending, depthWrite: false,
        });
        const wingGeo = new THREE.PlaneGeometry(0.26, 0.2);
        wingGeo.translate(0.13, 0, 0);
        const flies: { g: THREE.Group; l: THREE.Mesh; r: THREE.Mesh }[] = [];
        for (let k = 0; k < 3; k++) {
          const g = new THREE.Group();
          const l = add(wingGeo, wingMat, 0, 0, 0, g);
          const r = add(wingGeo, wingMat, 0, 0, 0, g);
          group.add(g);
          flies.push({ g, l, r });
        }
        // The circling rate follows the level, so it advances a phase at that
        // rate: rate × clock would jump when the level moves late in a show.
        let phase = 0;
        drive = ({ a, fl: f, c: k, t, dt }) => {
          phase = (phase + (0.7 + 1.4 * a) * dt) % (Math.PI * 40);
          for (let j = 0; j < 3; j++) {
            const ang = phase + 2.1 * j;
            const b = flies[j];
            b.g.position.set(1.2 * Math.cos(ang), 1.5 + 0.5 * Math.sin(1.7 * ang), 1.2 * Math.sin(ang));
            b.g.rotation.y = -ang;
            const flap = 0.9 * Math.sin(18 * t + 2 * j);
            b.l.rotation.x = Math.PI / 2 + flap;
            b.r.rotation.x = Math.PI / 2 - flap;
            b.r.rotation.y = Math.PI;
          }
          wingMat.color.copy(k);
          wingMat.opacity = 0.12 + 0.45 * a + 0.45 * f;
          bush.emissiveIntensity = 0.16 + 0.8 * a + 1.2 * f;
        };
        break;
      }
      default: {
        // A falling leaf that tumbles and starts again at the top.
        const leafTex = ownTexture(canvas, 0.3, 0.3);
        const leafMat = new THREE.MeshBasicMaterial({
          color: 0xffffff, map: leafTex, transparent: true, opacity: 0.15, side: THREE.DoubleSide, blending: THREE.AdditiveBlending, depthWrite: false,
        });
        const shape = new THREE.Shape();
        shape.moveTo(0, -0.35);
        shape.quadraticCurveTo(0.3, 0, 0, 0.35);
        shape.quadraticCurveTo(-0.3, 0, 0, -0.35);
        const leaf = add(new THREE.ShapeGeometry(shape, 6), leafMat, 0, 4.2, 0);
        drive = ({ a, fl: f, c: k, dt }) => {
          piece.counter = frac(piece.counter + (0.4 + 1.6 * a) * dt);
          const u = piece.counter;
          leaf.position.set(0.8 * Math.sin(4 * Math.PI * u), 4.2 - 4 * u, 0.4 * Math.cos(3 * Math.PI * u));
          leaf.rotation.set(6 * Math.PI * u, 4 * Math.PI * u, 0.6 * Math.sin(2 * Math.PI * u));
          leafMat.color.copy(k);
          leafMat.opacity = 0.15 + 0.5 * a + 0.6 * f;
        };
        break;
      }
    }
    const piece: Piece = { group, baseX, skins, drive, amp: 0, flash: 0, counter: 0 };
    return piece;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const t = input.timeSec;
    const intensity = render.intensity;
    this.intensity = intensity;

    // 1–2. The walk and the camera.
    const move = travel(this, 2.4, 5, intensity, dt);
    const d = this.dist;
    this.camera.position.set(0.8 * Math.sin(0.05 * d), 1.9 + 0.1 * Math.abs(Math.sin(1.4 * d)), 12);
    this.camera.lookAt(this.look.set(4 * Math.sin(0.03 * d), 2.2, -40));
    this.camera.rotateZ(-0.015 * Math.sin(0.05 * d) + 0.02 * this.glitch * Math.sin(47 * t));

    // 3. Tension.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.15 * tension;

    // 4–5. Drops alternate freeze and glitch; every change sends the rabbit when it is idle.
    const ev = freezeOrGlitch(this, this.sections, input);
    if (ev.change) this.rabbit.trigger(Math.random() < 0.5 ? -1 : 1);
    this.moveRabbit(dt);

    // 6. Time scale of every glyph scroll.
    const ts = glyphTimeScale(this.wake, tension);
    this.timeScale = ts;

    // 7. Ground.
    this.groundTex.offset.y = frac(this.groundTex.offset.y - 0.012 * move);
    this.groundGlow = 0.2 + 0.3 * intensity + 0.2 * this.pulse + 0.6 * this.glitch;
    this.groundMat.emissiveIntensity = this.groundGlow;

    // 8–10. Source envelopes, the downbeat surge and the kick wave.
    this.readSources(frame.sources, dt);
    const beat = frame.beat;
    this.surge *= Math.exp(-dt / 0.5);
    if (beat?.onDownbeat && beat.confidence > 0.4 && frame.energy > 0.02) this.surge = 1;
    this.kickWaveZ += WAVE_SPEED * dt;

    // 11. Rain columns.
    this.rainRate = 0.6 + 0.8 * intensity + 1.4 * this.bass;
    const wz = this.kickWaveZ;
    this.flickerLeft = 0;
    this.flickerRight = 0;
    for (let i = 0; i < this.columns.length; i++) {
      const c = this.columns[i];
      const m = c.mesh;
      m.position.z += move;
      if (m.position.z > RAIN_WRAP_Z) {
        m.position.z -= LOOP;
        c.side = Math.random() < 0.5 ? -1 : 1;
        m.position.x = c.side * rand(10, 36);
      }
      const z = m.position.z;
      c.tex.offset.y = frac(c.tex.offset.y + c.rate * this.rainRate * ts * dt);
      const dz = z + wz;
      const wave = Math.exp(-(dz * dz) / (2 * 14 * 14));
      c.wave = wave;
      c.flicker = hatsFlicker(c.side, this.hatsPan, this.hats, t, z);
      if (c.side < 0) this.flickerLeft = Math.max(this.flickerLeft, c.flicker);
      else this.flickerRight = Math.max(this.flickerRight, c.flicker);
      const extra = Math.min(0.7, 0.55 * c.flicker + 0.3 * this.surge);
      c.mat.opacity = 0.2 + 0.22 * intensity + 0.4 * wave + 0.3 * this.glitch + 0.6 * extra;
      c.mat.color.copy(C_GREEN).lerp(C_WHITE, Math.min(1, 0.5 * wave + 0.7 * this.glitch + extra));
      if (this.kickTint > 0.01) c.mat.color.lerp(this.kickColor, 0.4 * wave * this.kickTint);
    }

    // 12. Hills drift slower than the walk.
    for (let i = 0; i < this.hills.length; i++) {
      const h = this.hills[i];
      h.mesh.position.z += 0.55 * move;
      if (h.mesh.position.z > HILL_WRAP_Z) h.mesh.position.z -= HILL_LOOP;
      h.tex.offset.y = frac(h.tex.offset.y + 0.008 * ts * dt);
    }

    // 13. Street pieces.
    const voices = frame.voices;
    const ps = this.pieceStep;
    ps.c = this.col;
    ps.t = t;
    ps.dt = dt;
    for (let i = 0; i < VOICES; i++) {
      const p = this.pieces[i];
      const g = p.group;
      const v = voices[i];
      g.position.z += move;
      if (g.position.z > PIECE_WRAP_Z) {
        g.position.z -= PIECE_LOOP;
        let x = 22 * spreadPan(v ? v.pan : 0, i);
        const side = x < 0 ? -1 : x > 0 ? 1 : i % 2 === 0 ? -1 : 1;
        if (Math.abs(x) < 4.5) x = side * rand(4.5, 7.5);
        p.baseX = x;
        g.rotation.y = -side * 0.45;
      }
      g.position.x = p.baseX + (this.glitch > 0.001 ? 0.7 * this.glitch * Math.sin(53 * t + 7 * i) : 0);
      const a = v ? v.amp : 0;
      const dz = g.position.z + wz;
      const w = Math.exp(-(dz * dz) / (2 * 12 * 12));
      const f = Math.min(1.3, this.vFlash[i] + 0.4 * w + 0.5 * this.glitch + 0.5 * this.snare + 0.4 * this.surge);
      p.amp = a;
      p.flash = f;
      palColor(render, i / 16, this.col).lerp(C_GREEN, 0.55);
      ps.a = a;
      ps.fl = f;
      p.drive(ps);
      const scroll = (1 + 4 * a) * ts * dt;
      for (let i = 0; i < p.skins.length; i++) {
        const s = p.skins[i];
        s.tex.offset.y = frac(s.tex.offset.y + s.rate * scroll);
      }
    }

    // 14. Background and fog.
    this.tintSky(render);
  }

  private readSources(sources: readonly SourceFrame[] | undefined, dt: number): void {
    this.hats *= Math.exp(-dt / 0.09);
    this.snare *= Math.exp(-dt / 0.16);
    this.kickTint *= Math.exp(-dt / 0.6);
    if (sources && sources.length > 0) {
      this.hasSources = 1;
      let bassAmp = 0;
      let kick = false;
      for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        if (s.kind === "bass" && s.amp > bassAmp) bassAmp = s.amp;
        if (!s.onset || !(s.amp >= 0.03)) continue;
        const strength = Math.max(0.4, s.onsetStrength);
        if (s.kind === "kick" || s.kind === "drums") {
          kick = true;
          this.kickColor.setHSL(s.hue, 0.85, 0.6);
          this.kickTint = 1;
        } else if (s.kind === "hats" || s.kind === "air") {
          this.hats = Math.max(this.hats, strength);
          this.hatsPan = s.pan;
        } else if (s.kind === "snare") {
          this.snare = Math.max(this.snare, strength);
        }
      }
      this.bass += (bassAmp - this.bass) * Math.min(1, dt / 0.12);
      if (kick) this.restartWave(WAVE_GAP_SOURCES);
    } else {
      this.hasSources = 0;
      this.hats = 0;
      this.snare = 0;
      this.bass = 0;
      this.kickTint = 0;
      if (Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]) > 0.85) this.restartWave(WAVE_GAP_VOICES);
    }
  }

  private restartWave(gap: number): void {
    if (this.kickWaveZ <= gap) return;
    this.lastWaveGap = this.kickWaveZ;
    this.minWaveGap = Math.min(this.minWaveGap, this.kickWaveZ);
    this.kickWaveZ = 0;
    this.waveRestarts++;
  }

  private moveRabbit(dt: number): void {
    const r = this.rabbit;
    r.update(dt);
    this.rabbitU = r.u;
    const g = this.rabbitGroup;
    g.visible = r.u >= 0;
    if (!g.visible) return;
    g.position.set(r.x, r.hop, -18);
    g.rotation.y = r.dir > 0 ? 0 : Math.PI;
  }

  private tintSky(render: RenderParams): void {
    const bg = render.bg;
    this.bgPal.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.bgColor.copy(this.bgBase).lerp(this.bgPal, 0.12).lerp(this.glitchTint, 0.25 * this.glitch);
    (this.scene.fog as THREE.FogExp2).color.copy(this.bgColor);
  }

  override probe(): ProbeState {
    let meshes = 0;
    this.scene.traverse((o) => {
      if ((o as THREE.Mesh).isMesh || (o as THREE.Sprite).isSprite) meshes++;
    });
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      wake: this.wake,
      glitch: this.glitch,
      dropFlip: this.dropFlip,
      timeScale: this.timeScale,
      rainRate: this.rainRate,
      kickWaveZ: this.kickWaveZ,
      waveRestarts: this.waveRestarts,
      lastWaveGap: this.lastWaveGap,
      minWaveGap: this.minWaveGap,
      hats: this.hats,
      hatsPan: this.hatsPan,
      snare: this.snare,
      bass: this.bass,
      kickTint: this.kickTint,
      kickColor: this.kickColor.getHex(),
      surge: this.surge,
      hasSources: this.hasSources,
      groundGlow: this.groundGlow,
      flickerLeft: this.flickerLeft,
      flickerRight: this.flickerRight,
      rabbit: { u: this.rabbit.u, dir: this.rabbit.dir, runs: this.rabbit.runs, x: this.rabbitGroup?.position.x ?? null, visible: this.rabbitGroup?.visible ?? false },
      camera: this.camera.position.toArray(),
      columns: this.columns.map((c) => ({ side: c.side, x: c.mesh.position.x, z: c.mesh.position.z, flicker: c.flicker, wave: c.wave, opacity: c.mat.opacity })),
      hills: this.hills.map((h) => ({ x: h.mesh.position.x, z: h.mesh.position.z })),
      pieces: this.pieces.map((p) => ({ x: p.group.position.x, z: p.group.position.z, amp: p.amp, flash: p.flash, skins: p.skins.length, glow: p.skins[0]?.mat.emissiveIntensity ?? null })),
      alphabet: RAIN_GLYPHS.length,
      katakana: this.katakana,
      counts: { columns: this.columns.length, hills: this.hills.length, pieces: this.pieces.length, meshes },
    };
  }
}
