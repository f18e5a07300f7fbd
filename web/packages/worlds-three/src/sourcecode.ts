// Source Code: a walk at walking pace down an arcade built of code. Shop
// fronts on both sides with glyph-lit windows and name bands, pillars, ceiling
// panels and a gridded floor, columns of green glyph rain along the walls and
// drifting motes. Sixteen voice-bound figures and props stand on the
// concourse; with identified sources most of them follow one instrument
// family instead of their voice. A sheet of light sweeps down the corridor on
// each new section; drops in turn freeze time for a moment or glitch the
// scene. Every element is a fixed pool recycled by wrapping: nothing is
// created while it runs.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { palColor, setSeenHsl, spreadPan, ThreeWorldMode, VOICES, type ProbeState, type SeenHsl } from "./base";
import { SourceReactor } from "./sourceReactivity";
import { glowSprite, keepOutOfOcclusion, KickWave, rand } from "./parts";
import { glowTexture, lcg } from "./textures";
import {
  CODE_GLYPHS,
  CODE_GREEN as CODE_GREEN_HEX,
  PALE_GLYPH,
  GLYPH_BANNER,
  glyphFieldOptions,
  glyphSkinOptions,
  glyphTexture,
  katakanaDrawn,
  paintGlyphBanner,
  paintGlyphGrid,
  paintGlyphStrip,
  rgb,
} from "./glyphs";
import { codeLook, codeStep, CODE_NIGHT, freezeOrGlitch, type CodeStep, GLITCH_TINT, glyphTimeScale, repeating } from "./kits/code";
import { lightSurface, lightGlow } from "./kits/glow";
import { aimCamera } from "./aim";

export { glyphTimeScale };

export const CORRIDOR_LOOP = 260;
export const PIECE_LOOP = 180;
export const BAY_DEPTH = 16;
export const BAYS_PER_SIDE = 19;
export const BAY_LOOP = BAY_DEPTH * BAYS_PER_SIDE;
export const WALL_X = 11;
export const CEILING = 9;
export const N_RAIN = 30;
export const N_MOTES = 220;
export const N_PANELS = 16;
export const WALK_BASE = 2.2;
export const WALK_GAIN = 4.6;
export const SWEEP_SPEED = 200;
export const SWEEP_END = 300;
export const KICK_GAP = 240;
export const KICK_SPEED = 150;
const CODE_GREEN = CODE_GREEN_HEX;
const PALE = PALE_GLYPH;
const FOG = CODE_NIGHT;
const PANEL_LIMIT = 14;
const BAY_LIMIT = 28;
const RAIN_LIMIT = 12;
const MOTE_LIMIT = 12;
const PIECE_LIMIT = 14;

/** The source ids each concourse piece follows when sources arrive (empty: its voice alone). */
export const FAMILIES: readonly (readonly string[])[] = [
  ["kick", "drums"],
  [],
  [],
  ["harmony", "guitar", "piano", "vocals"],
  ["vocals", "harmony", "piano"],
  ["air", "hats"],
  ["snare", "drums"],
  [],
  ["snare", "drums"],
  ["bass", "kick"],
  ["air", "hats"],
  ["bass", "kick", "drums"],
  [],
  ["harmony", "piano", "other"],
  ["hats", "air"],
  ["hats", "air"],
];

/** The sweep's strength at distance d: it fades in over 20 units and out toward its end. */
export function sweepStrength(d: number): number {
  return Math.min(1, d / 20) * Math.max(0, 1 - d / SWEEP_END);
}

export interface PickedSource {
  id: string;
  flash: number;
  amp: number;
  hue: number;
  pan: number;
  solidity: number;
}

const WHITE = new THREE.Color(0xffffff);
const GREEN = new THREE.Color(CODE_GREEN);
const PALE_C = new THREE.Color(PALE);

/** One glyph-skinned surface: its own texture so that it scrolls at its own rate. */
interface Skin {
  tex: THREE.Texture;
  rate: number;
}

/** Skins are painted white so that the emissive colour (green, white or a piece's colour) is what shows. */
const SKIN_INK = rgb(0xffffff);
/** The arcade's name banners: one level row, pale green to white. */
const BANNER = { ...GLYPH_BANNER, jitter: 0 };
const PAINT_SEED = 153;

interface Figure {
  root: THREE.Group;
  body: THREE.Group;
  hips: THREE.Group;
  neck: THREE.Group;
  armL: THREE.Group;
  armR: THREE.Group;
  legL: THREE.Group;
  legR: THREE.Group;
  mat: THREE.MeshStandardMaterial;
}

interface Piece {
  group: THREE.Group;
  /** Its place across the corridor before the source pan and the glitch jitter. */
  baseX: number;
  facing: number;
  skins: Skin[];
  /** Reads the step from the world's one record: a call through a field is never inlined, so numbers handed to it would be boxed. */
  drive: (d: CodeStep) => void;
  amp: number;
  flash: number;
  source: string | null;
  color: THREE.Color;
}

interface Bay {
  group: THREE.Group;
  skins: Skin[];
  band: THREE.MeshStandardMaterial;
  window: THREE.MeshStandardMaterial;
}

interface RainColumn {
  mesh: THREE.Mesh;
  mat: THREE.MeshBasicMaterial;
  tex: THREE.Texture;
  rate: number;
}

export class SourceCodeWorld extends ThreeWorldMode {
  time = 0;
  dist = 0;
  speed = WALK_BASE;
  intensity = 0;
  tension = 0;
  wake = 0;
  glitch = 0;
  dropFlip = 0;
  sweepD = 1e9;
  sweepsStarted = 0;
  /** The sweep's strength this frame. */
  sweepS = 0;
  timeScale = 1;
  lowHit = 0;
  /** This step's walk distance and time, read by the step's parts (handing them over as arguments would box them). */
  private move = 0.5;
  private dt = 0.5;
  cursorU = 0;
  floorGlow = 0;
  ceilingGlow = 0;
  readonly kickWave = new KickWave(KICK_GAP, KICK_SPEED, 14);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  floor!: THREE.Mesh;
  ceiling!: THREE.Mesh;
  private floorMat!: THREE.MeshStandardMaterial;
  private ceilingMat!: THREE.MeshStandardMaterial;
  private panels: THREE.Mesh[] = [];
  private bays: Bay[] = [];
  private rain: RainColumn[] = [];
  motes!: THREE.Points;
  private moteMat!: THREE.PointsMaterial;
  sweep!: THREE.Mesh;
  private sweepMat!: THREE.MeshBasicMaterial;
  private pieces: Piece[] = [];
  private bannerShared!: THREE.CanvasTexture;
  private readonly bg = new THREE.Color(FOG);
  private readonly fogBase = new THREE.Color(FOG);
  private readonly paletteBg = new THREE.Color();
  private readonly tint = new THREE.Color(GLITCH_TINT);
  private readonly col = new THREE.Color();
  katakana = false;
  /** How many glows the occlusion pass leaves out. */
  aoHidden = 0;
  /** The painters' random numbers: the world paints the same textures every time it is built. */
  private rnd: () => number = lcg(PAINT_SEED);
  private readonly picked: PickedSource = { id: "", flash: 0, amp: 0, hue: 0, pan: 0, solidity: 0 };
  /** A piece's colour from its source: the source's hue at a fixed saturation and lightness. */
  private readonly pieceHsl: SeenHsl = { h: 0.5, s: 0.8, l: 0.55 };
  private readonly pieceStep = codeStep();
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();

  constructor() {
    super();
    codeLook(this, { vignette: 1, lift: 0.006 });
  }

  /**
   * The strongest of `ids` by flash + amp; a tie goes to the earlier id. Below a
   * best score of 0.02 nothing is sounding and the caller keeps its voice. The
   * answer is one reused object, valid until the next call.
   */
  pickSource(ids: readonly string[]): PickedSource | null {
    const r = this.reactor;
    let best = -1;
    let bestId = "";
    for (const id of ids) {
      const score = r.flash(id) + r.amp(id);
      if (score > best) {
        best = score;
        bestId = id;
      }
    }
    if (!(best > 0.02)) return null;
    const p = this.picked;
    p.id = bestId;
    p.flash = r.flash(bestId);
    p.amp = r.amp(bestId);
    p.hue = r.hue(bestId);
    p.pan = r.pan(bestId);
    p.solidity = r.solidity(bestId);
    return p;
  }

  private skinCanvas(density: number) {
    return paintGlyphGrid(CODE_GLYPHS, this.rnd, glyphSkinOptions(density, SKIN_INK));
  }
  private stripCanvas() {
    return paintGlyphStrip(CODE_GLYPHS, this.rnd);
  }
  private bannerCanvas() {
    return paintGlyphBanner(CODE_GLYPHS, this.rnd, BANNER);
  }

  override build(): void {
    const scene = this.scene;
    this.rnd = lcg(PAINT_SEED);
    this.katakana = katakanaDrawn();
    scene.background = this.bg;
    scene.fog = new THREE.FogExp2(FOG, 0.014);
    scene.add(new THREE.AmbientLight(0x1a3a26, 1.2));
    const sun = new THREE.DirectionalLight(CODE_GREEN, 0.45);
    sun.position.set(0, 30, 16);
    scene.add(sun);

    // Floor and ceiling: one long plane each under a grid field of glyphs.
    const fieldTex = () => repeating(glyphTexture(paintGlyphGrid(CODE_GLYPHS, this.rnd, glyphFieldOptions())), 9, 30);
    const floorTex = fieldTex();
    this.floorMat = new THREE.MeshStandardMaterial({ color: 0x050a07, roughness: 0.35, metalness: 0.45, emissive: 0xffffff, emissiveMap: floorTex, emissiveIntensity: 0.22 });
    const fg = new THREE.PlaneGeometry(22, 340);
    fg.rotateX(-Math.PI / 2);
    this.floor = new THREE.Mesh(fg, this.floorMat);
    this.floor.position.z = -150;
    scene.add(this.floor);
    const ceilTex = fieldTex();
    this.ceilingMat = new THREE.MeshStandardMaterial({ color: 0x050a07, roughness: 0.6, emissive: 0xffffff, emissiveMap: ceilTex, emissiveIntensity: 0.14 });
    const cg = new THREE.PlaneGeometry(22, 340);
    cg.rotateX(Math.PI / 2);
    this.ceiling = new THREE.Mesh(cg, this.ceilingMat);
    this.ceiling.position.set(0, CEILING, -150);
    scene.add(this.ceiling);

    // Ceiling panels, alternating sides, one every 16.25 units.
    const pg = new THREE.PlaneGeometry(3.4, 1.2);
    pg.rotateX(Math.PI / 2);
    for (let i = 0; i < N_PANELS; i++) {
      const mat = new THREE.MeshBasicMaterial({ color: CODE_GREEN, transparent: true, opacity: 0.18, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide });
      const m = new THREE.Mesh(pg, mat);
      m.position.set(i % 2 === 0 ? -3.2 : 3.2, CEILING - 0.05, PANEL_LIMIT - 6 - (CORRIDOR_LOOP / N_PANELS) * i);
      scene.add(m);
      this.panels.push(m);
    }

    // The shop bays: one name banner shared by every band.
    this.bannerShared = glyphTexture(this.bannerCanvas()) as THREE.CanvasTexture;
    repeating(this.bannerShared, 2.4, 1);
    const slabGeo = new THREE.BoxGeometry(0.6, CEILING, 15.4);
    const pillarGeo = new THREE.BoxGeometry(0.7, CEILING, 0.7);
    const windowGeo = new THREE.PlaneGeometry(13.4, 4);
    const bandGeo = new THREE.PlaneGeometry(13.8, 1.2);
    for (const side of [-1, 1]) {
      for (let b = 0; b < BAYS_PER_SIDE; b++) this.bays.push(this.makeBay(side, b, slabGeo, pillarGeo, windowGeo, bandGeo));
    }

    // Rain columns close to the walls, sides alternating.
    for (let i = 0; i < N_RAIN; i++) {
      const tex = glyphTexture(this.stripCanvas(), "vertical");
      const h = rand(7, 13);
      const mat = new THREE.MeshBasicMaterial({ map: tex, color: CODE_GREEN, transparent: true, opacity: 0.18, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide });
      const mesh = new THREE.Mesh(new THREE.PlaneGeometry(0.8, h), mat);
      mesh.position.set((i % 2 === 0 ? -1 : 1) * rand(8.7, 10.2), CEILING - h / 2, RAIN_LIMIT - (CORRIDOR_LOOP / N_RAIN) * (i + 0.5));
      scene.add(mesh);
      this.rain.push({ mesh, mat, tex, rate: rand(0.18, 0.48) });
    }

    // Motes across the corridor: the one point cloud, thinned by the detail budget.
    const mp = new Float32Array(N_MOTES * 3);
    for (let i = 0; i < N_MOTES; i++) mp.set([rand(-10, 10), rand(0, CEILING), rand(MOTE_LIMIT - CORRIDOR_LOOP, MOTE_LIMIT)], i * 3);
    const mg = new THREE.BufferGeometry();
    mg.setAttribute("position", new THREE.BufferAttribute(mp, 3));
    this.moteMat = new THREE.PointsMaterial({ color: 0xbfffce, map: glowTexture(), size: 0.16, transparent: true, opacity: 0.4, blending: THREE.AdditiveBlending, depthWrite: false });
    this.motes = new THREE.Points(mg, this.moteMat);
    scene.add(this.motes);

    // The sweep fills the corridor's cross-section; parked out of sight until a section starts it.
    this.sweepMat = new THREE.MeshBasicMaterial({ color: PALE, transparent: true, opacity: 0, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide });
    this.sweep = new THREE.Mesh(new THREE.PlaneGeometry(22, CEILING), this.sweepMat);
    this.sweep.position.set(0, CEILING / 2, -1000);
    this.sweep.visible = false;
    scene.add(this.sweep);

    for (let i = 0; i < VOICES; i++) {
      const p = this.makePiece(i);
      const side = i % 2 === 0 ? -1 : 1;
      p.baseX = side * rand(4.2, 8.6);
      p.group.position.set(p.baseX, 0, 10 - (PIECE_LOOP / VOICES) * i);
      // Turned a little toward the centre of the corridor.
      p.group.rotation.y = p.facing - side * 0.2;
      this.scene.add(p.group);
      this.pieces.push(p);
    }
    // Sprites, strips, panels and the sweep are additive glows.
    const glows: THREE.Object3D[] = [];
    this.scene.traverse((o) => {
      const m = (o as THREE.Mesh).material;
      if ((o as THREE.Sprite).isSprite || (m && !Array.isArray(m) && m.transparent)) glows.push(o);
    });
    this.aoHidden = this.aoPass ? glows.length : 0;
    keepOutOfOcclusion(this.aoPass, glows);
  }

  /** A near-black surface whose own glyph skin glows through it. */
  private skinMaterial(density: number, rx: number, ry: number, rate: number, skins: Skin[], emissive: THREE.ColorRepresentation = 0xffffff, extra: THREE.MeshStandardMaterialParameters = {}): THREE.MeshStandardMaterial {
    const tex = repeating(glyphTexture(this.skinCanvas(density)), rx, ry);
    skins.push({ tex, rate });
    return new THREE.MeshStandardMaterial({ color: 0x040806, roughness: 0.7, emissive, emissiveMap: tex, emissiveIntensity: 0.25, ...extra });
  }

  private makeBay(side: number, b: number, slabGeo: THREE.BufferGeometry, pillarGeo: THREE.BufferGeometry, windowGeo: THREE.BufferGeometry, bandGeo: THREE.BufferGeometry): Bay {
    const group = new THREE.Group();
    const skins: Skin[] = [];
    const slab = new THREE.Mesh(slabGeo, this.skinMaterial(0.7, 2, 3, 0.03, skins, CODE_GREEN));
    slab.position.set(side * WALL_X, CEILING / 2, 0);
    group.add(slab);
    for (const end of [-1, 1]) {
      const pillar = new THREE.Mesh(pillarGeo, this.skinMaterial(0.9, 1, 3, 0.04, skins, CODE_GREEN));
      pillar.position.set(side * (WALL_X - 0.65), CEILING / 2, end * 7.7);
      group.add(pillar);
    }
    // Windows and bands face the corridor.
    const face = side < 0 ? Math.PI / 2 : -Math.PI / 2;
    const windowMat = this.skinMaterial(0.5, 3, 2, 0.06, skins, CODE_GREEN, { color: 0x020403, roughness: 0.2, metalness: 0.6 });
    windowMat.emissiveIntensity = 0.1;
    const win = new THREE.Mesh(windowGeo, windowMat);
    win.position.set(side * (WALL_X - 0.32), 2.5, 0);
    win.rotation.y = face;
    group.add(win);
    const band = new THREE.MeshStandardMaterial({ color: 0x020403, roughness: 0.6, emissive: CODE_GREEN, emissiveMap: this.bannerShared, emissiveIntensity: 0.28 });
    const bandMesh = new THREE.Mesh(bandGeo, band);
    bandMesh.position.set(side * (WALL_X - 0.33), 5.3, 0);
    bandMesh.rotation.y = face;
    group.add(bandMesh);
    group.position.z = BAY_LIMIT - 8 - BAY_DEPTH * b;
    this.scene.add(group);
    return { group, skins, band, window: windowMat };
  }

  /** The jointed capsule mannequin, about 1.75 tall at height factor 1, facing +z. */
  private makeFigure(height: number, mat: THREE.MeshStandardMaterial): Figure {
    const root = new THREE.Group();
    const body = new THREE.Group();
    root.add(body);
    const cap = (r: number, len: number) => new THREE.CapsuleGeometry(r, len, 3, 8);
    const limb = (parent: THREE.Object3D, x: number, y: number, r: number, len: number): THREE.Group => {
      const pivot = new THREE.Group();
      pivot.position.set(x, y, 0);
      const m = new THREE.Mesh(cap(r, len), mat);
      m.position.y = -(len / 2 + r);
      pivot.add(m);
      parent.add(pivot);
      return pivot;
    };
    const hips = new THREE.Group();
    hips.position.y = 0.9;
    body.add(hips);
    const pelvis = new THREE.Mesh(cap(0.15, 0.14), mat);
    pelvis.rotation.z = Math.PI / 2;
    hips.add(pelvis);
    const torso = new THREE.Mesh(cap(0.19, 0.36), mat);
    torso.position.y = 0.34;
    hips.add(torso);
    const neck = new THREE.Group();
    neck.position.y = 0.66;
    hips.add(neck);
    const neckMesh = new THREE.Mesh(cap(0.05, 0.06), mat);
    neckMesh.position.y = 0.04;
    neck.add(neckMesh);
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.12, 12, 10), mat);
    head.scale.set(0.9, 1.15, 1);
    head.position.y = 0.2;
    neck.add(head);
    const armL = limb(hips, -0.26, 0.58, 0.055, 0.5);
    const armR = limb(hips, 0.26, 0.58, 0.055, 0.5);
    const legL = limb(hips, -0.1, -0.05, 0.07, 0.68);
    const legR = limb(hips, 0.1, -0.05, 0.07, 0.68);
    root.scale.setScalar(height);
    return { root, body, hips, neck, armL, armR, legL, legR, mat };
  }

  private emissiveMat(color: THREE.ColorRepresentation = 0x0a100c, extra: THREE.MeshStandardMaterialParameters = {}): THREE.MeshStandardMaterial {
    return new THREE.MeshStandardMaterial({ color, roughness: 0.5, emissive: 0xffffff, emissiveIntensity: 0.2, ...extra });
  }

  private add(group: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    group.add(m);
    return m;
  }

  private makePiece(i: number): Piece {
    const g = new THREE.Group();
    const skins: Skin[] = [];
    let facing = 0;
    let drive: Piece["drive"] = () => {};
    const lit = (fig: Figure, a: number, f: number, k: THREE.Color) => {
      fig.mat.emissive.copy(k);
      fig.mat.emissiveIntensity = 0.2 + 1.2 * a + 1.7 * f;
    };
    const walk = (fig: Figure, swing: number, bob: number) => {
      fig.legL.rotation.x = swing;
      fig.legR.rotation.x = -swing;
      fig.armL.rotation.x = -0.8 * swing;
      fig.armR.rotation.x = 0.8 * swing;
      fig.body.position.y = bob;
    };
    switch (i) {
      case 0: {
        const fig = this.makeFigure(1.05, this.skinMaterial(0.75, 1, 2, 0.07, skins));
        g.add(fig.root);
        facing = 0;
        drive = ({ a, fl: f, c: k, t }) => {
          fig.body.position.y = 0.03 * Math.sin(2 * t) + 0.05 * f;
          fig.neck.rotation.y = 0.3 * Math.sin(0.6 * t);
          lit(fig, a, f, k);
        };
        break;
      }
      case 1:
      case 2: {
        const fig = this.makeFigure(1, this.skinMaterial(0.75, 1, 2, 0.08, skins));
        g.add(fig.root);
        facing = i === 1 ? Math.PI : 0;
        drive =
          i === 1
            ? ({ a, t }) => walk(fig, Math.sin(6 * t) * (0.4 + 0.5 * a), 0.06 * Math.abs(Math.sin(6 * t)))
            : ({ a, t }) => walk(fig, Math.sin(5.4 * t + 1) * (0.4 + 0.5 * a), 0.06 * Math.abs(Math.sin(5.4 * t)));
        break;
      }
      case 3: {
        const fig = this.makeFigure(1, this.skinMaterial(0.75, 1, 2, 0.06, skins));
        g.add(fig.root);
        // Side-on, facing the shop window on its side of the corridor.
        facing = i % 2 === 0 ? -Math.PI / 2 : Math.PI / 2;
        drive = ({ fl: f, t }) => {
          fig.armR.rotation.x = -(0.6 + 0.2 * Math.sin(1.4 * t) + 0.4 * f);
          fig.neck.rotation.z = 0.12 + 0.06 * Math.sin(0.8 * t);
        };
        break;
      }
      case 4: {
        const fig = this.makeFigure(1, this.skinMaterial(0.75, 1, 2, 0, skins));
        g.add(fig.root);
        fig.armL.rotation.set(-1.2, 0, -0.35);
        fig.armR.rotation.set(-1.2, 0, 0.35);
        fig.neck.rotation.x = 0.45;
        const screenMat = this.emissiveMat(0x020403, { side: THREE.DoubleSide });
        const screen = this.add(g, new THREE.PlaneGeometry(0.34, 0.5), screenMat, 0, 1.28, 0.42);
        screen.rotation.x = -0.6;
        const halo = glowSprite(1.4, 1.4, 0xffffff, 0.05);
        halo.position.set(0, 1.3, 0.45);
        g.add(halo);
        facing = 0;
        drive = ({ a, fl: f, c: k }) => {
          screenMat.emissive.copy(k).lerp(PALE_C, 0.5);
          screenMat.emissiveIntensity = 0.3 + 2 * a + 2.4 * f;
          lightGlow(halo, screenMat.emissive, 0.05 + 0.4 * a + 0.5 * f);
        };
        break;
      }
      case 5: {
        const fig = this.makeFigure(0.62, this.skinMaterial(0.75, 1, 2, 0, skins));
        g.add(fig.root);
        fig.armR.rotation.z = 2.4;
        const balloonMat = this.emissiveMat(0x0a100c);
        const balloon = this.add(g, new THREE.SphereGeometry(0.42, 16, 12), balloonMat);
        balloon.scale.set(1, 1.2, 1);
        const sg = new THREE.BufferGeometry();
        const sp = new Float32Array(6);
        sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
        const string = new THREE.Line(sg, new THREE.LineBasicMaterial({ color: 0x9acfa8, transparent: true, opacity: 0.7 }));
        string.frustumCulled = false;
        g.add(string);
        facing = 0;
        drive = ({ a, fl: f, c: k, t }) => {
          const swing = Math.sin(5 * t) * (0.3 + 0.4 * a);
          fig.legL.rotation.x = swing;
          fig.legR.rotation.x = -swing;
          const bx = 0.25 * Math.sin(0.9 * t);
          const by = 2.6 + 0.18 * Math.sin(1.6 * t);
          balloon.position.set(bx, by, 0);
          // From the raised hand.
          sp[0] = 0.3;
          sp[1] = 1.05;
          sp[2] = 0;
          sp[3] = bx;
          sp[4] = by - 0.5;
          sp[5] = 0;
          sg.attributes.position.needsUpdate = true;
          lightSurface(balloonMat, k, 0.25 + 1.4 * a + 1.8 * f);
        };
        break;
      }
      case 6: {
        const postMat = this.emissiveMat();
        this.add(g, new THREE.BoxGeometry(0.5, 3.2, 0.4), postMat, 0, 1.6);
        const screenMat = this.emissiveMat(0x020403);
        this.add(g, new THREE.PlaneGeometry(1, 1.5), screenMat, 0, 2.2, 0.21);
        const halo = glowSprite(2.4, 2.4, 0xffffff, 0.05);
        halo.position.set(0, 2.2, 0.3);
        g.add(halo);
        facing = 0;
        drive = ({ a, fl: f, c: k }) => {
          lightSurface(postMat, k, 0.2 + a + 1.4 * f);
          screenMat.emissive.copy(k).lerp(PALE_C, 0.4);
          screenMat.emissiveIntensity = 0.3 + 1.8 * a + 2.4 * f;
          lightGlow(halo, screenMat.emissive, 0.05 + 0.4 * a + 0.55 * f);
        };
        break;
      }
      case 7: {
        const potMat = this.emissiveMat();
        this.add(g, new THREE.CylinderGeometry(0.55, 0.42, 0.8, 14), potMat, 0, 0.4);
        const frondMat = this.emissiveMat(0x0a140c, { side: THREE.DoubleSide });
        const frondGeo = new THREE.ConeGeometry(0.09, 1.5, 5);
        frondGeo.translate(0, 0.75, 0);
        const fronds: THREE.Group[] = [];
        for (let j = 0; j < 7; j++) {
          const pivot = new THREE.Group();
          pivot.position.y = 0.75;
          pivot.rotation.y = (j / 7) * Math.PI * 2;
          const frond = this.add(pivot, frondGeo, frondMat);
          frond.rotation.x = 0.35 + 0.1 * (j % 3);
          g.add(pivot);
          fronds.push(pivot);
        }
        facing = 0;
        drive = ({ a, fl: f, c: k, t }) => {
          const sway = Math.sin(1.2 * t) * (0.04 + 0.08 * a);
          for (let j = 0; j < fronds.length; j++) fronds[j].rotation.z = sway;
          lightSurface(potMat, k, 0.18 + 0.9 * a + 1.2 * f);
          lightSurface(frondMat, k, 0.22 + 1.2 * a + 1.6 * f);
        };
        break;
      }
      case 8: {
        const tex = repeating(glyphTexture(this.bannerCanvas()), 1, 2.4);
        skins.push({ tex, rate: 0.04 });
        const boardMat = new THREE.MeshStandardMaterial({ color: 0x040806, roughness: 0.6, emissive: 0xffffff, emissiveMap: tex, emissiveIntensity: 0.25, side: THREE.DoubleSide });
        for (const s of [-1, 1]) {
          const board = this.add(g, new THREE.PlaneGeometry(1.2, 1.7), boardMat, 0, 0.8, s * 0.3);
          board.rotation.x = s * 0.34;
        }
        facing = Math.PI / 2;
        drive = ({ a, fl: f, c: k }) => {
          boardMat.emissive.copy(k).lerp(PALE_C, 0.3);
          boardMat.emissiveIntensity = 0.25 + 1.8 * a + 2.4 * f;
        };
        break;
      }
      case 9: {
        const bodyMat = this.emissiveMat();
        this.add(g, new THREE.BoxGeometry(1.1, 2.2, 0.8), bodyMat, 0, 1.1);
        const faceMat = this.emissiveMat(0x020403);
        this.add(g, new THREE.PlaneGeometry(0.7, 0.5), faceMat, 0, 1.6, 0.41);
        this.add(g, new THREE.BoxGeometry(0.5, 0.06, 0.3), faceMat, 0, 1.05, 0.5).rotation.x = 0.3;
        const halo = glowSprite(2.2, 2.2, 0xffffff, 0.04);
        halo.position.set(0, 1.6, 0.5);
        g.add(halo);
        facing = 0;
        drive = ({ a, fl: f, c: k }) => {
          lightSurface(bodyMat, k, 0.18 + 0.9 * a + 1.3 * f);
          faceMat.emissive.copy(k).lerp(PALE_C, 0.5);
          faceMat.emissiveIntensity = 0.3 + 1.8 * a + 2.4 * f;
          lightGlow(halo, faceMat.emissive, 0.04 + 0.35 * a + 0.5 * f);
        };
        break;
      }
      case 10: {
        const tex = glyphTexture(this.stripCanvas(), "vertical");
        const mat = new THREE.MeshBasicMaterial({ map: tex, color: CODE_GREEN, transparent: true, opacity: 0.35, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide });
        // 3 × 6 vertices: the cloth is rewritten every frame.
        const geo = new THREE.PlaneGeometry(2, 4.5, 2, 5);
        const cloth = this.add(g, geo, mat, 0, 6.4);
        cloth.frustumCulled = false;
        const pos = geo.getAttribute("position") as THREE.BufferAttribute;
        const ys = Float32Array.from({ length: pos.count }, (_, v) => pos.getY(v));
        facing = Math.PI / 2;
        drive = ({ a, fl: f, c: k, t, dt, scale }) => {
          tex.offset.y = (tex.offset.y + (0.15 + 0.6 * a) * dt * scale) % 1;
          const amp = 0.15 + 0.3 * a;
          // Straight into the buffer: setZ's number arguments were boxed at every vertex.
          const arr = pos.array as Float32Array;
          for (let v = 0; v < pos.count; v++) arr[3 * v + 2] = Math.sin(1.5 * ys[v] + 3 * t) * amp;
          pos.needsUpdate = true;
          mat.color.copy(k).lerp(GREEN, 0.5);
          mat.opacity = 0.35 + 0.4 * a + 0.3 * f;
        };
        break;
      }
      case 11: {
        const mat = this.emissiveMat();
        this.add(g, new THREE.CylinderGeometry(0.22, 0.26, 1, 14), mat, 0, 0.5);
        this.add(g, new THREE.SphereGeometry(0.22, 14, 8, 0, Math.PI * 2, 0, Math.PI / 2), mat, 0, 1);
        const halo = glowSprite(1.2, 1.2, 0xffffff, 0.03);
        halo.position.y = 1.25;
        g.add(halo);
        drive = ({ a, fl: f, c: k }) => {
          lightSurface(mat, k, 0.2 + 1.3 * a + 1.9 * f);
          lightGlow(halo, k, 0.03 + 0.32 * a + 0.46 * f);
        };
        break;
      }
      case 12: {
        const podMat = this.emissiveMat();
        this.add(g, new THREE.CylinderGeometry(0.6, 0.65, 0.3, 20), podMat, 0, 0.15);
        const fig = this.makeFigure(1, this.skinMaterial(0.75, 1, 2, 0, skins));
        fig.root.position.y = 0.3;
        fig.armL.rotation.set(0.2, 0, -0.3);
        fig.armR.rotation.set(-0.5, 0, 0.15);
        fig.legL.rotation.x = 0.12;
        fig.neck.rotation.y = 0.4;
        g.add(fig.root);
        facing = Math.PI / 2;
        drive = ({ a, fl: f, c: k }) => {
          lit(fig, a, f, k);
          lightSurface(podMat, k, 0.16 + 0.8 * a + 1.1 * f);
        };
        break;
      }
      case 13: {
        const colMat = this.emissiveMat();
        this.add(g, new THREE.CylinderGeometry(0.3, 0.36, 5.2, 14), colMat, 0, 2.6);
        const faceMat = this.emissiveMat(0x020403);
        const faceGeo = new THREE.CircleGeometry(0.45, 24);
        for (let j = 0; j < 4; j++) {
          const pivot = new THREE.Group();
          pivot.position.y = 4.6;
          pivot.rotation.y = (j * Math.PI) / 2;
          this.add(pivot, faceGeo, faceMat, 0, 0, 0.5);
          g.add(pivot);
        }
        this.add(g, new THREE.BoxGeometry(1, 1.1, 1), colMat, 0, 4.6);
        const halo = glowSprite(3, 3, 0xffffff, 0.04);
        halo.position.y = 4.6;
        g.add(halo);
        drive = ({ a, fl: f, c: k }) => {
          lightSurface(colMat, k, 0.18 + 0.9 * a + 1.3 * f);
          faceMat.emissive.copy(k).lerp(PALE_C, 0.4);
          faceMat.emissiveIntensity = 0.3 + 1.6 * a + 2.2 * f;
          lightGlow(halo, faceMat.emissive, 0.04 + 0.35 * a + 0.5 * f);
        };
        break;
      }
      case 14: {
        const mat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.12, depthWrite: false, side: THREE.DoubleSide, blending: THREE.AdditiveBlending });
        const sheetGeo = new THREE.PlaneGeometry(0.3, 0.42);
        const sheets = [0, 1, 2, 3, 4].map(() => this.add(g, sheetGeo, mat));
        // The orbit rate follows the level, so the orbit advances a phase at
        // that rate: rate × clock would jump when the level moves late in a show.
        // Kept in a record: a number in a variable the closure shares is boxed at every store.
        const orbit = { phase: 0.5 };
        orbit.phase = 0;
        const turn = new THREE.Euler();
        drive = ({ a, fl: f, c: k, dt }) => {
          const phase = (orbit.phase = (orbit.phase + (0.8 + 1.6 * a) * dt) % (Math.PI * 40));
          for (let j = 0; j < sheets.length; j++) {
            const angle = phase + 1.6 * j;
            const s = sheets[j];
            s.position.set(1.1 * Math.cos(angle), 1.4 + 0.7 * Math.sin(1.5 * angle + j), 1.1 * Math.sin(angle));
            // The same turn through a kept Euler's fields: rotation.set boxed its three numbers.
            turn.x = angle * 1.3 + j;
            turn.y = angle * 0.7;
            turn.z = angle * 0.9 + 2 * j;
            s.rotation.copy(turn);
          }
          mat.color.copy(k).lerp(WHITE, 0.4);
          mat.opacity = 0.12 + 0.45 * a + 0.5 * f;
        };
        break;
      }
      default: {
        const mat = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.12, depthWrite: false, side: THREE.DoubleSide, blending: THREE.AdditiveBlending });
        const cursor = this.add(g, new THREE.PlaneGeometry(0.18, 0.5), mat);
        drive = ({ a, fl: f, c: k, t, dt }) => {
          this.cursorU = (this.cursorU + (0.4 + 1.6 * a) * dt) % 1;
          const u = this.cursorU;
          cursor.position.set(0.6 * Math.sin(3 * Math.PI * u), 8 - 7.5 * u, 0.3 * Math.cos(2 * Math.PI * u));
          mat.color.copy(k).lerp(WHITE, 0.5);
          mat.opacity = (0.12 + 0.5 * a + 0.6 * f) * (Math.sin(9 * t) <= 0 ? 0.2 : 1);
        };
        break;
      }
    }
    return { group: g, baseX: 0, facing, skins, drive, amp: 0, flash: 0, source: null, color: new THREE.Color() };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const t = input.timeSec;
    this.time = t;
    const intensity = render.intensity;
    this.intensity = intensity;
    const r = this.reactor;
    r.updateFrom(input);

    // 1–2. The walk and its footstep bob.
    this.speed = WALK_BASE + WALK_GAIN * intensity;
    const move = this.speed * dt;
    this.dist += move;
    const d = this.dist;
    this.camera.position.set(0.6 * Math.sin(0.05 * d), 2 + 0.08 * Math.abs(Math.sin(1.5 * d)), 10);
    aimCamera(this.camera, this.look.set(2.5 * Math.sin(0.03 * d), 2.3, -40));

    // 3. The build brightens the glow.
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.15 * this.tension;

    // 4–5. Drops alternate freeze and glitch; every change restarts the sweep.
    const ev = freezeOrGlitch(this, this.sections, input);
    if (ev.change) {
      this.startSweep();
    } else if (r.hasSources && r.onDownbeat && r.beatConfidence > 0.4 && this.sweepD >= SWEEP_END) {
      this.startSweep();
    }
    this.camera.rotateZ(-0.012 * Math.sin(0.05 * d) + 0.02 * this.glitch * Math.sin(47 * t));
    if (this.sweepD < SWEEP_END) this.sweepD = Math.min(SWEEP_END, this.sweepD + SWEEP_SPEED * dt);
    const sweepS = this.sweepD < SWEEP_END ? sweepStrength(this.sweepD) : 0;
    this.sweep.visible = sweepS > 0;
    if (sweepS > 0) {
      this.sweep.position.z = -this.sweepD;
      this.sweepMat.opacity = 0.5 * sweepS;
      this.sweepMat.color.copy(PALE_C).lerp(this.paletteColor(render), 0.2);
    }
    this.sweepS = sweepS;

    // 6. One time scale for every glyph scroll.
    const scale = glyphTimeScale(this.wake, this.tension);
    this.timeScale = scale;

    // 7. The kick wave.
    this.lowHit = r.hasSources ? r.low() : Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, this.lowHit > (r.hasSources ? 0.55 : 0.85));

    // 8. Floor and ceiling.
    const pulse = this.pulse;
    const glitch = this.glitch;
    const fm = this.floorMat.emissiveMap!;
    fm.offset.y = (fm.offset.y + 0.012 * move) % 1;
    const cm = this.ceilingMat.emissiveMap!;
    cm.offset.y = (cm.offset.y - 0.01 * move + 1) % 1;
    this.floorGlow = 0.22 + 0.3 * intensity + 0.2 * pulse + 0.6 * glitch;
    this.ceilingGlow = 0.14 + 0.2 * intensity + 0.12 * pulse;
    this.floorMat.emissiveIntensity = this.floorGlow;
    this.ceilingMat.emissiveIntensity = this.ceilingGlow;

    this.move = move;
    this.dt = dt;
    this.stepPanels();
    this.stepBays();
    this.stepRain();
    this.stepMotes();
    this.stepPieces(input);

    // 14. Background and fog.
    this.bg.copy(this.fogBase).lerp(this.paletteColor(render), 0.12).lerp(this.tint, 0.25 * glitch);
    (this.scene.fog as THREE.FogExp2).color.copy(this.bg);
  }

  /** Ceiling panels. */
  private stepPanels(): void {
    const move = this.move;
    const intensity = this.intensity;
    const pulse = this.pulse;
    const glitch = this.glitch;
    for (let i = 0; i < this.panels.length; i++) {
      const p = this.panels[i];
      p.position.z += move;
      if (p.position.z > PANEL_LIMIT) p.position.z -= CORRIDOR_LOOP;
      const w = this.waveAt(p.position.z);
      const m = p.material as THREE.MeshBasicMaterial;
      m.opacity = Math.min(1, 0.18 + 0.2 * intensity + 0.25 * pulse + 0.5 * w);
      m.color.copy(GREEN).lerp(WHITE, Math.min(1, 0.6 * w + 0.5 * glitch));
    }
  }

  /** Shop bays. */
  private stepBays(): void {
    const move = this.move;
    const dt = this.dt;
    const scale = this.timeScale;
    const intensity = this.intensity;
    const pulse = this.pulse;
    const glitch = this.glitch;
    for (let i = 0; i < this.bays.length; i++) {
      const b = this.bays[i];
      const z = (b.group.position.z += move);
      if (z > BAY_LIMIT) b.group.position.z -= BAY_LOOP;
      const w = this.waveAt(b.group.position.z);
      for (let k = 0; k < b.skins.length; k++) {
        const s = b.skins[k];
        s.tex.offset.y = (s.tex.offset.y + s.rate * scale * dt) % 1;
      }
      b.band.emissive.copy(GREEN).lerp(WHITE, Math.min(1, w + 0.6 * glitch));
      b.band.emissiveIntensity = 0.28 + 0.4 * intensity + 0.3 * pulse + 1.2 * w + 0.5 * glitch;
      b.window.emissiveIntensity = 0.1 + 0.18 * intensity + 0.5 * w;
    }
  }

  /** Rain columns. */
  private stepRain(): void {
    const move = this.move;
    const dt = this.dt;
    const scale = this.timeScale;
    const intensity = this.intensity;
    const glitch = this.glitch;
    const fall = (0.6 + 0.8 * intensity) * scale * dt;
    for (let i = 0; i < this.rain.length; i++) {
      const c = this.rain[i];
      const m = c.mesh;
      m.position.z += move;
      if (m.position.z > RAIN_LIMIT) {
        m.position.z -= CORRIDOR_LOOP;
        m.position.x = (Math.random() < 0.5 ? -1 : 1) * rand(8.7, 10.2);
      }
      c.tex.offset.y = (c.tex.offset.y + c.rate * fall) % 1;
      const w = this.waveAt(m.position.z);
      c.mat.opacity = Math.min(1, 0.18 + 0.2 * intensity + 0.4 * w + 0.3 * glitch);
      c.mat.color.copy(GREEN).lerp(WHITE, Math.min(1, 0.5 * w + 0.7 * glitch));
    }
  }

  /** Motes drift toward the camera and sink. */
  private stepMotes(): void {
    const move = this.move;
    const dt = this.dt;
    const intensity = this.intensity;
    const pulse = this.pulse;
    const mp = this.motes.geometry.getAttribute("position") as THREE.BufferAttribute;
    const ma = mp.array as Float32Array;
    const sink = 0.2 * dt;
    for (let i = 0; i < N_MOTES; i++) {
      const k = i * 3;
      ma[k + 2] += 0.6 * move;
      ma[k + 1] -= sink;
      if (ma[k + 2] > MOTE_LIMIT || ma[k + 1] < 0) {
        ma[k] = rand(-10, 10);
        ma[k + 1] = rand(0, CEILING);
        ma[k + 2] = MOTE_LIMIT - CORRIDOR_LOOP;
      }
    }
    mp.needsUpdate = true;
    this.moteMat.opacity = 0.4 + 0.25 * intensity + 0.2 * pulse;
  }

  /** Concourse pieces. */
  private stepPieces(input: ModeInput): void {
    const move = this.move;
    const dt = this.dt;
    const t = this.time;
    const scale = this.timeScale;
    const glitch = this.glitch;
    const frame = input.frame;
    const render = input.render;
    const r = this.reactor;
    const voices = frame.voices;
    const ps = this.pieceStep;
    ps.t = t;
    ps.dt = dt;
    ps.scale = scale;
    for (let i = 0; i < VOICES; i++) {
      const p = this.pieces[i];
      const g = p.group;
      const v = voices[i];
      g.position.z += move;
      if (g.position.z > PIECE_LIMIT) {
        g.position.z -= PIECE_LOOP;
        const s = spreadPan(v ? v.pan : 0, i);
        const side = s === 0 ? (i % 2 === 0 ? -1 : 1) : Math.sign(s);
        p.baseX = side * Math.min(9, Math.max(3.5, Math.abs(9 * s)));
      }
      const w = this.waveAt(g.position.z);
      // Plain tests rather than `?.` and `??`, which box the numbers they pass on.
      let a = v ? v.amp : 0;
      let f = Math.min(1.4, this.vFlash[i] + 0.4 * w + 0.5 * glitch);
      let shift = 0;
      p.source = null;
      const fam = FAMILIES[i];
      const src = r.hasSources && fam.length > 0 ? this.pickSource(fam) : null;
      if (src) {
        p.source = src.id;
        a = Math.max(a, src.amp);
        f = Math.min(1.6, f + src.flash * (0.9 + 0.8 * src.solidity));
        const hsl = this.pieceHsl;
        hsl.h = src.hue;
        setSeenHsl(p.color, hsl).lerp(GREEN, 0.4);
        shift = 0.8 * src.pan;
      } else {
        palColor(render, i / 16, p.color).lerp(GREEN, 0.55);
      }
      g.position.x = p.baseX + shift + (glitch > 1e-4 ? 0.7 * glitch * Math.sin(53 * t + 7 * i) : 0);
      p.amp = a;
      p.flash = f;
      const skinStep = (1 + 4 * a) * scale * dt;
      for (let k = 0; k < p.skins.length; k++) {
        const s = p.skins[k];
        s.tex.offset.y = (s.tex.offset.y + s.rate * skinStep) % 1;
      }
      ps.a = a;
      ps.fl = f;
      ps.c = p.color;
      p.drive(ps);
    }
  }

  get kickWaveZ(): number {
    return this.kickWave.z;
  }

  /**
   * The kick wave plus the sweep wave at depth z. A method rather than a bound closure: a
   * call through a field is never inlined, so its number argument and result were boxed
   * on the heap at every call.
   */
  private waveAt(z: number): number {
    const s = this.sweepS > 0 ? this.sweepS * Math.exp(-((z + this.sweepD) ** 2) / (2 * 81)) : 0;
    return this.kickWave.weight(z) + s;
  }

  private startSweep(): void {
    this.sweepD = 0;
    this.sweepsStarted++;
  }

  private paletteColor(render: RenderParams): THREE.Color {
    const bg = render.bg;
    return this.paletteBg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
  }

  override probe(): ProbeState {
    const motes = this.motes;
    const drawn = motes ? Math.min(motes.geometry.drawRange.count, motes.geometry.getAttribute("position").count) : 0;
    return {
      ...super.probe(),
      time: this.time,
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      wake: this.wake,
      glitch: this.glitch,
      dropFlip: this.dropFlip,
      timeScale: this.timeScale,
      lowHit: this.lowHit,
      kickWaveZ: this.kickWave.z,
      sweepD: this.sweepD,
      sweepsStarted: this.sweepsStarted,
      sweepVisible: this.sweep?.visible ?? false,
      sweepZ: this.sweep?.position.z ?? null,
      sweepOpacity: this.sweepMat?.opacity ?? 0,
      floorGlow: this.floorGlow,
      ceilingGlow: this.ceilingGlow,
      cursorU: this.cursorU,
      katakana: this.katakana,
      aoHidden: this.aoHidden,
      hasSources: this.reactor.hasSources,
      camera: this.camera.position.toArray(),
      background: this.bg.getHex(),
      pieces: this.pieces.map((p) => ({ x: p.group.position.x, baseX: p.baseX, z: p.group.position.z, amp: p.amp, flash: p.flash, source: p.source, color: p.color.getHex() })),
      counts: {
        motes: drawn,
        rain: this.rain.length,
        panels: this.panels.length,
        bays: this.bays.length,
        pieces: this.pieces.length,
      },
    };
  }
}
