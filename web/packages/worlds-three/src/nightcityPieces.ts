// Midnight Drive's sixteen voice-bound roadside pieces and its set pieces:
// billboards, steam vents, the elevated train on its bridge, emergency
// vehicles, the hydrant geyser, a helicopter with a searchlight and
// pedestrians. Built once by the world's build and driven inside its frame.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { palColor, palColorOf, spreadPan } from "./base";
import { BurstPool, type RigReading } from "./rig";
import type { Canvas } from "./textures";
import { paintTrainWindows, paintWordSign, SIGN_FONT } from "./nightcityTextures";
import { carBodyGeometry, CITY, LOOP, ROAD_HALF, type NightCityWorld } from "./nightcity";

const N_PIECE = 16;
const N_BOARD = 4;
const N_VENT = 3;
const VENT_PUFFS = 4;
const N_WALKER = 10;
const BOARD_REFRACTORY = 2.5;
const TRAIN_FIRST = 20;
const TRAIN_OVERDUE = 55;
const TRAIN_SEC = 4.2;
const TRAIN_X = 92;
const EMERGENCY_FIRST = 40;
const EMERGENCY_OVERDUE = 70;
const EMERGENCY_AHEAD = 442;
const TAU = Math.PI * 2;
const SIGN_FACE = `700 46px ${SIGN_FONT}`;

/** The product's own words: its name, variants of it and its other product names. */
export const BOARD_TEXTS = ["TAVRO ZIVE", "ZIVE", "TAVRO", "ZIVE LIVE", "TAVRO FM", "ZIVE NIGHTS"] as const;
export const VEHICLES = ["police", "ambulance", "fire"] as const;

const rand = (a: number, b: number) => a + Math.random() * (b - a);
const additive = (color: THREE.ColorRepresentation, map: THREE.Texture | null, extra: THREE.SpriteMaterialParameters = {}) =>
  new THREE.SpriteMaterial({ map, color, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0, ...extra });

interface Piece {
  group: THREE.Group;
  c: number;
  x: number;
  side: number;
  /** Drives the piece from the step's record: numbers passed to a closure are boxed on the heap. */
  drive: (d: PieceDrive) => void;
  /** The main glowing part's drive value of the last frame (probe). */
  glow: number;
}

/** What a roadside piece is driven by this step: its gated level and flash, its colour, the clock. */
interface PieceDrive {
  a: number;
  f: number;
  k: THREE.Color;
  t: number;
  dt: number;
}

interface Vehicle {
  group: THREE.Group;
  halves: [THREE.MeshStandardMaterial, THREE.MeshStandardMaterial];
  streak: THREE.MeshBasicMaterial;
  active: boolean;
}

interface Walker {
  group: THREE.Group;
  body: THREE.Object3D;
  side: number;
  x: number;
  dir: number;
  pace: number;
  seed: number;
  biome: number;
}

export class NightCityPieces {
  // Set-piece state (the probe reads it).
  readonly boardOffset = new Float32Array(N_BOARD);
  readonly boardTimer = new Float32Array(N_BOARD);
  readonly boardText = new Int8Array(N_BOARD);
  readonly boardSwitches = new Uint32Array(N_BOARD);
  trainProgress = -1;
  trainCounter = TRAIN_FIRST;
  trainRuns = 0;
  lastTrainAt = -1;
  emergencyCounter = EMERGENCY_FIRST;
  sent = 0;
  sentKinds: string[] = [];
  lastSentAt = -1;
  nextVehicle = 0;
  lightPhase = 0;
  geyser = 0;
  geyserBursts = 0;
  lastBurstZ = 0;
  lock = 0;
  gate = 1;
  chase = 0;
  blink = 0;
  hands = 0;
  puffAge = -1;
  readonly pieceAmp = new Float32Array(N_PIECE);
  readonly pieceFlash = new Float32Array(N_PIECE);

  private clock = 0;
  private pieces: Piece[] = [];
  private words = new Map<string, { canvas: Canvas; texture: THREE.CanvasTexture }>();
  private disposed = false;
  private readonly metal: THREE.MeshStandardMaterial;
  private readonly brick: THREE.MeshStandardMaterial;
  private readonly concrete: THREE.MeshStandardMaterial;
  private boards: { group: THREE.Group; mat: THREE.MeshStandardMaterial; x: number }[] = [];
  private vents: { x: number; z: number; seed: number; sprites: THREE.Sprite[] }[] = [];
  private bridge!: THREE.Group;
  private train!: THREE.Group;
  private trainMat!: THREE.MeshStandardMaterial;
  private vehicles: Vehicle[] = [];
  private hydrant!: THREE.Group;
  private hydrantX = 8.8;
  private spray!: BurstPool;
  private heli!: THREE.Group;
  private rotor!: THREE.Mesh;
  private heliStrobe!: THREE.SpriteMaterial;
  private cone!: THREE.Mesh;
  private coneMat!: THREE.MeshBasicMaterial;
  private searchPool!: THREE.Mesh;
  private walkers: Walker[] = [];
  private readonly col = new THREE.Color();
  private readonly drive: PieceDrive = { a: 0.5, f: 0.5, k: this.col, t: 0.5, dt: 0.5 };
  private readonly white = new THREE.Color(1, 1, 1);

  constructor(
    readonly world: NightCityWorld,
    readonly scene: THREE.Scene,
    readonly glow: THREE.Texture,
  ) {
    const faint = (hex: number, e: number, o: THREE.MeshStandardMaterialParameters) =>
      new THREE.MeshStandardMaterial({ color: hex, emissive: hex, emissiveIntensity: e, ...o });
    this.metal = faint(0x2a2e36, 0.45, { roughness: 0.55, metalness: 0.6 });
    this.brick = faint(0x4a3026, 0.5, { roughness: 0.92 });
    this.concrete = faint(0x3c4048, 0.48, { roughness: 0.85 });
    for (let i = 0; i < N_PIECE; i++) this.pieces.push(this.makePiece(i));
    this.buildBoards();
    this.buildVents();
    this.buildBridge();
    this.buildVehicles();
    this.buildHydrant();
    this.buildHeli();
    this.buildWalkers();
    this.watchFont();
  }

  // -------------------------------------------------------------------------
  // Word signs

  private word(text: string): THREE.CanvasTexture {
    let w = this.words.get(text);
    if (!w) {
      const canvas = paintWordSign(text);
      const texture = new THREE.CanvasTexture(canvas);
      texture.colorSpace = THREE.SRGBColorSpace;
      w = { canvas, texture };
      this.words.set(text, w);
    }
    return w.texture;
  }

  /** The painted canvas of a word sign (tests compare it with other faces). */
  wordCanvas(text: string): Canvas | null {
    return this.words.get(text)?.canvas ?? null;
  }

  /**
   * Signs are lettered in the display face; until it has loaded the canvas
   * would measure and draw a fallback face, so they are painted again once it
   * has.
   */
  private watchFont(): void {
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    if (!fonts || fonts.check(SIGN_FACE)) return;
    fonts.load(SIGN_FACE).then(
      (faces) => {
        if (this.disposed || faces.length === 0) return;
        for (const [text, w] of this.words) {
          paintWordSign(text, undefined, w.canvas);
          w.texture.needsUpdate = true;
        }
      },
      () => {
        // Without the face the signs keep the fallback lettering.
      },
    );
  }

  /** A sign face: metal housing and a dark face glowing through a word sign. */
  private signFace(w: number, h: number, text: string, twoSided = false): { group: THREE.Group; mat: THREE.MeshStandardMaterial } {
    const group = new THREE.Group();
    const housing = new THREE.Mesh(new THREE.BoxGeometry(w + 0.24, h + 0.24, 0.22), this.metal);
    const mat = new THREE.MeshStandardMaterial({ color: 0x171a20, roughness: 0.4, emissive: 0xffffff, emissiveMap: this.word(text), emissiveIntensity: 0.4 });
    const face = new THREE.Mesh(new THREE.PlaneGeometry(w, h), mat);
    face.position.z = 0.115;
    group.add(housing, face);
    if (twoSided) {
      const back = new THREE.Mesh(face.geometry, mat);
      back.position.z = -0.115;
      back.rotation.y = Math.PI;
      group.add(back);
    }
    return { group, mat };
  }

  private pool(radius: number, color: THREE.ColorRepresentation): THREE.Mesh {
    const m = new THREE.Mesh(
      new THREE.CircleGeometry(radius, 24),
      new THREE.MeshBasicMaterial({ map: this.glow, color, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0 }),
    );
    m.rotation.x = -Math.PI / 2;
    m.position.y = 0.03;
    return m;
  }

  private glowMat(hex: number): THREE.MeshStandardMaterial {
    return new THREE.MeshStandardMaterial({ color: 0x050505, emissive: hex, emissiveIntensity: 0 });
  }

  private sprite(group: THREE.Object3D, color: number, scale: number, x: number, y: number, z = 0): THREE.SpriteMaterial {
    const mat = additive(color, this.glow);
    const s = new THREE.Sprite(mat);
    s.scale.setScalar(scale);
    s.position.set(x, y, z);
    group.add(s);
    return mat;
  }

  private box(group: THREE.Object3D, mat: THREE.Material, w: number, h: number, d: number, x: number, y: number, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(new THREE.BoxGeometry(w, h, d), mat);
    m.position.set(x, y, z);
    group.add(m);
    return m;
  }

  private pole(group: THREE.Object3D, h: number, x = 0, z = 0, r = 0.1): void {
    const m = new THREE.Mesh(new THREE.CylinderGeometry(r, r * 1.3, h, 8), this.metal);
    m.position.set(x, h / 2, z);
    group.add(m);
  }

  // -------------------------------------------------------------------------
  // Roadside pieces

  private makePiece(i: number): Piece {
    const g = new THREE.Group();
    const CLEAR = [10, 9, 8, 7, 7, 8, 6, 6, 4, 7, 3, 4, 3, 2.5, 3, 2.5];
    const c = CLEAR[i];
    const warm = (hex: number) => new THREE.Color(hex);
    const pulled = (k: THREE.Color, toward: THREE.Color, by: number, out: THREE.Color) => out.copy(k).lerp(toward, by);
    const tmp = new THREE.Color();
    let drive: Piece["drive"];
    const piece: Piece = { group: g, c, x: 0, side: 0, drive: () => {}, glow: 0 };

    switch (i) {
      case 0: {
        const lattice = new THREE.Mesh(
          new THREE.CylinderGeometry(0.35, 1.8, 26, 4, 6, true),
          new THREE.MeshStandardMaterial({ color: 0x2a2e36, emissive: 0x2a2e36, emissiveIntensity: 0.45, wireframe: true }),
        );
        lattice.position.y = 13;
        g.add(lattice);
        for (let r = 0; r < 5; r++) {
          const ring = new THREE.Mesh(new THREE.TorusGeometry(1.6 - r * 0.28, 0.05, 4, 4), this.metal);
          ring.rotation.set(Math.PI / 2, 0, Math.PI / 4);
          ring.position.y = 3 + r * 5;
          g.add(ring);
        }
        const red = warm(0xff3022);
        const lights = [8, 14, 20, 26].map((y, j) => this.sprite(g, 0xff3022, j === 3 ? 2.2 : 1.3, 0, y));
        drive = ({ a, f, k }) => {
          pulled(k, red, 0.65, tmp);
          for (let j = 0; j < lights.length; j++) {
            const m = lights[j];
            const lit = 4.6 * a > j ? 1 : 0;
            m.color.copy(tmp);
            m.opacity = 0.04 + lit * (0.28 + 0.4 * a) + f * (j === 3 ? 0.55 : 0.18);
          }
          piece.glow = lights[0].opacity;
        };
        break;
      }
      case 1: {
        this.box(g, this.brick, 9, 4.2, 6, 0, 2.1);
        for (let r = 0; r < 3; r++) {
          const saw = new THREE.Mesh(new THREE.CylinderGeometry(1.2, 1.2, 6, 3), this.brick);
          saw.rotation.set(Math.PI / 2, 0, 0);
          saw.position.set(-3 + r * 3, 4.8, 0);
          g.add(saw);
        }
        const chimney = new THREE.Mesh(new THREE.CylinderGeometry(0.5, 0.7, 13, 10), this.brick);
        chimney.position.set(3.4, 6.5, -1.8);
        g.add(chimney);
        const tip = this.sprite(g, 0xff9040, 1.4, 3.4, 13.1, -1.8);
        const win = this.glowMat(0xffb87a);
        for (const y of [1.3, 2.8]) {
          const m = new THREE.Mesh(new THREE.PlaneGeometry(8.2, 0.9), win);
          m.position.set(0, y, 3.01);
          g.add(m);
        }
        const puffs = [0, 1, 2].map(() => {
          const mat = additive(0x9a9ca4, this.glow, { blending: THREE.NormalBlending });
          const s = new THREE.Sprite(mat);
          g.add(s);
          return { s, mat, rise: 0 };
        });
        for (let j = 0; j < puffs.length; j++) {
          const p = puffs[j];
          p.rise = j * 2;
        }
        const toward = warm(0xffb87a);
        drive = ({ a, f, k, dt }) => {
          win.emissive.copy(pulled(k, toward, 0.55, tmp));
          win.emissiveIntensity = 0.12 + 1.7 * a + 1.8 * f;
          tip.opacity = 0.08 + 0.35 * a + 0.5 * f;
          for (const p of puffs) {
            p.rise += (0.5 + 3.4 * a) * dt;
            if (p.rise > 6) p.rise -= 6;
            p.s.position.set(3.4 + 0.2 * p.rise, 13.2 + p.rise, -1.8);
            p.s.scale.setScalar(0.8 + 0.55 * p.rise);
            p.mat.opacity = Math.max(0, 0.15 - 0.022 * p.rise) * (0.25 + 0.75 * a);
          }
          piece.glow = win.emissiveIntensity;
        };
        break;
      }
      case 2: {
        for (let l = 0; l < 4; l++) {
          const leg = new THREE.Mesh(new THREE.CylinderGeometry(0.12, 0.12, 8.7, 6), this.metal);
          const a = (l / 4) * TAU + Math.PI / 4;
          leg.position.set(Math.cos(a) * 1.9, 4.25, Math.sin(a) * 1.9);
          leg.rotation.set(Math.sin(a) * 0.1, 0, -Math.cos(a) * 0.1);
          g.add(leg);
        }
        const tank = new THREE.Mesh(new THREE.CylinderGeometry(2.3, 2.3, 3.6, 18), this.metal);
        tank.position.y = 10.3;
        const roof = new THREE.Mesh(new THREE.ConeGeometry(2.5, 1.4, 18), this.metal);
        roof.position.y = 12.8;
        const band = this.glowMat(0xffffff);
        const bandM = new THREE.Mesh(new THREE.CylinderGeometry(2.33, 2.33, 0.35, 18, 1, true), band);
        bandM.position.y = 10.3;
        g.add(tank, roof, bandM);
        const top = this.sprite(g, 0xff3022, 1.1, 0, 13.7);
        drive = ({ a, f, k }) => {
          band.emissive.copy(k);
          band.emissiveIntensity = 0.08 + 2 * a + 2.2 * f;
          top.opacity = 0.06 + 0.3 * a + 0.55 * f;
          piece.glow = band.emissiveIntensity;
        };
        break;
      }
      case 3: {
        this.box(g, this.brick, 2.8, 13, 2.8, 0, 6.5);
        const cap = new THREE.Mesh(new THREE.ConeGeometry(2.2, 2.4, 4), this.brick);
        cap.position.y = 14.2;
        cap.rotation.y = Math.PI / 4;
        const face = this.glowMat(0xffe8b0);
        const faceM = new THREE.Mesh(new THREE.CircleGeometry(1, 24), face);
        faceM.position.set(0, 11.4, 1.42);
        const handMat = new THREE.MeshBasicMaterial({ color: 0x101010 });
        const minute = new THREE.Mesh(new THREE.PlaneGeometry(0.08, 0.85), handMat);
        minute.geometry.translate(0, 0.42, 0);
        const hour = new THREE.Mesh(new THREE.PlaneGeometry(0.12, 0.55), handMat);
        hour.geometry.translate(0, 0.27, 0);
        minute.position.set(0, 11.4, 1.44);
        hour.position.set(0, 11.4, 1.45);
        g.add(cap, faceM, minute, hour);
        const toward = warm(0xffe8b0);
        drive = ({ a, f, k, dt }) => {
          face.emissive.copy(pulled(k, toward, 0.55, tmp));
          face.emissiveIntensity = 0.14 + 1.9 * a + 2.4 * f;
          // The minute hand's angle; twelve turns of it are one turn of the hour hand.
          this.hands = (this.hands + (0.15 + 2.2 * a + 2.5 * f) * dt) % (12 * TAU);
          minute.rotation.z = -this.hands;
          hour.rotation.z = -this.hands / 12;
          piece.glow = face.emissiveIntensity;
        };
        break;
      }
      case 4: {
        this.box(g, this.concrete, 10, 2.7, 4.4, 0, 1.35);
        const rooms = [0, 1, 2, 3, 4, 5].map((j) => {
          const m = this.glowMat(0xffc890);
          const w = new THREE.Mesh(new THREE.PlaneGeometry(0.9, 0.8), m);
          w.position.set(-4.1 + j * 1.64, 1.5, 2.21);
          g.add(w);
          return m;
        });
        this.pole(g, 7, 4.6, 1.6);
        const { group: sg, mat } = this.signFace(2.6, 1.3, "MOTEL");
        sg.position.set(4.6, 7.4, 1.6);
        const vac = this.glowMat(0xff2020);
        this.box(g, vac, 2.2, 0.3, 0.1, 4.6, 6.4, 1.65).material = vac;
        g.add(sg);
        drive = ({ a, f, k }) => {
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.15 + 2.2 * a + 2.6 * f;
          vac.emissiveIntensity = 0.12 + 3 * f;
          for (let j = 0; j < rooms.length; j++) {
            const m = rooms[j];
            m.emissiveIntensity = 0.1 + (6.8 * a > j ? 1.6 * a : 0) + 0.5 * f;
          }
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 5: {
        this.box(g, this.metal, 7.5, 0.4, 5.2, 0, 4.6);
        for (const [x, z] of [[-3.4, -2.2], [3.4, -2.2], [-3.4, 2.2], [3.4, 2.2]]) this.pole(g, 4.4, x, z, 0.12);
        const under = this.glowMat(0xeaf0ff);
        const u = new THREE.Mesh(new THREE.PlaneGeometry(7.2, 4.9), under);
        u.rotation.x = Math.PI / 2;
        u.position.y = 4.39;
        g.add(u);
        this.box(g, this.concrete, 0.7, 1.5, 0.5, -1.4, 0.75);
        this.box(g, this.concrete, 0.7, 1.5, 0.5, 1.4, 0.75);
        this.pole(g, 5.6, 5, 2.4);
        const { group: sg, mat } = this.signFace(2.4, 1.2, BOARD_TEXTS[4]);
        sg.position.set(5, 5.9, 2.4);
        g.add(sg);
        const pool = this.pool(4.4, 0xdfeaff);
        g.add(pool);
        const pm = pool.material as THREE.MeshBasicMaterial;
        drive = ({ a, f, k }) => {
          under.emissiveIntensity = 0.18 + 1.9 * a + 1.6 * f;
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.16 + 2.2 * a + 2.6 * f;
          pm.opacity = 0.04 + 0.22 * a + 0.18 * f;
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 6: {
        const chrome = new THREE.MeshStandardMaterial({ color: 0x9aa0a8, metalness: 0.9, roughness: 0.25, emissive: 0x3a3e44, emissiveIntensity: 0.45 });
        this.box(g, chrome, 7, 2.6, 4, 0, 1.3);
        const strip = this.glowMat(0xffc888);
        const s = new THREE.Mesh(new THREE.PlaneGeometry(6.4, 1.2), strip);
        s.position.set(0, 1.5, 2.01);
        g.add(s);
        const { group: sg, mat } = this.signFace(3, 1.1, "DINER");
        sg.position.set(0, 3.3, 0.8);
        g.add(sg);
        const door = this.sprite(g, 0xffd8a0, 1.6, 2.9, 1.1, 2.1);
        drive = ({ a, f, k }) => {
          strip.emissiveIntensity = 0.16 + 1.6 * a + 1.6 * f;
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.16 + 2.4 * a + 2.8 * f;
          door.opacity = 0.06 + 0.3 * a + 0.3 * f;
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 7: {
        this.box(g, this.concrete, 6, 5, 3, 0, 2.5);
        const { group: sg, mat } = this.signFace(4.6, 1.3, BOARD_TEXTS[1]);
        sg.position.set(0, 3.6, 1.6);
        g.add(sg);
        const bulbs = Array.from({ length: 10 }, (_, j) => this.sprite(g, 0xffe0a0, 0.45, -2.25 + j * 0.5, 2.8, 1.75));
        const lobby = this.sprite(g, 0xffd090, 3, 0, 1.3, 1.6);
        drive = ({ a, f, k, dt }) => {
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.18 + 2.2 * a + 2.6 * f;
          this.chase = (this.chase + (1.5 + 14 * a) * dt) % 3;
          const lit = Math.floor(this.chase);
          for (let j = 0; j < bulbs.length; j++) {
            const b = bulbs[j];
            b.opacity = (j % 3 === lit ? 0.3 + 0.5 * a : 0.05) + 0.25 * f;
          }
          lobby.opacity = 0.08 + 0.25 * a + 0.2 * f;
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 8: {
        this.pole(g, 5.2, 0, 0, 0.18);
        const { group: sg, mat } = this.signFace(4.2, 2.1, BOARD_TEXTS[0]);
        sg.position.set(0, 6.2, 0);
        g.add(sg);
        const pool = this.pool(3, 0xffffff);
        g.add(pool);
        const pm = pool.material as THREE.MeshBasicMaterial;
        drive = ({ a, f, k }) => {
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.17 + 2.6 * a + 3 * f;
          pm.color.copy(k);
          pm.opacity = 0.03 + 0.28 * a + 0.26 * f;
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 9: {
        for (const [kind, x] of [["sedan", -2.2], ["hatch", 2.2]] as const) {
          const car = new THREE.Mesh(carBodyGeometry(kind), new THREE.MeshStandardMaterial({ color: 0x4a5060, metalness: 0.7, roughness: 0.35 }));
          car.position.set(x, 0, 0);
          car.rotation.y = 0.3;
          g.add(car);
        }
        this.pole(g, 4, -4.5, 2.5, 0.06);
        this.pole(g, 4, 4.5, 2.5, 0.06);
        const pennants = Array.from({ length: 9 }, (_, j) => {
          const m = this.glowMat(0xffffff);
          m.side = THREE.DoubleSide;
          const tri = new THREE.Mesh(new THREE.CircleGeometry(0.35, 3), m);
          tri.rotation.z = -Math.PI / 2;
          tri.position.set(-4 + j, 3.7 - 0.25 * Math.sin((j / 8) * Math.PI), 2.5);
          g.add(tri);
          return m;
        });
        this.pole(g, 5.5, 0, -2.5);
        const { group: sg, mat } = this.signFace(2.6, 1.2, BOARD_TEXTS[2], true);
        sg.position.set(0, 6.1, -2.5);
        g.add(sg);
        drive = ({ a, f, k, t, dt }) => {
          sg.rotation.y = (sg.rotation.y + (0.25 + 3.4 * a + 2.4 * f) * dt) % TAU;
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.16 + 2.2 * a + 2.6 * f;
          for (let j = 0; j < pennants.length; j++) {
            const m = pennants[j];
            m.emissive.copy(k);
            m.emissiveIntensity = 0.08 + a * (0.7 + 0.5 * Math.sin(5 * t + 1.7 * j)) + 1.2 * f;
          }
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 10: {
        for (const [x, z] of [[-1.6, -0.6], [1.6, -0.6], [-1.6, 0.6], [1.6, 0.6]]) this.pole(g, 2.5, x, z, 0.05);
        this.box(g, this.metal, 3.6, 0.12, 1.6, 0, 2.55);
        this.box(g, this.metal, 2.6, 0.1, 0.45, 0, 0.55, -0.3);
        const { group: sg, mat } = this.signFace(1.3, 1.9, BOARD_TEXTS[3]);
        sg.position.set(1.75, 1.3, 0);
        sg.rotation.y = Math.PI / 2;
        g.add(sg);
        const inner = this.sprite(g, 0xcfdcff, 2.6, 0, 1.4);
        const toward = warm(0xcfdcff);
        drive = ({ a, f, k }) => {
          mat.emissive.copy(k);
          mat.emissiveIntensity = 0.18 + 2.4 * a + 2.8 * f;
          inner.color.copy(pulled(k, toward, 0.5, tmp));
          inner.opacity = 0.04 + 0.3 * a + 0.3 * f;
          piece.glow = mat.emissiveIntensity;
        };
        break;
      }
      case 11: {
        const van = new THREE.Mesh(carBodyGeometry("van"), new THREE.MeshStandardMaterial({ color: 0xd8d0b8, roughness: 0.6, emissive: 0x3a3628, emissiveIntensity: 0.45 }));
        van.rotation.y = Math.PI / 2;
        g.add(van);
        const hatch = this.glowMat(0xffc070);
        const h = new THREE.Mesh(new THREE.PlaneGeometry(2.4, 0.9), hatch);
        h.position.set(0, 1.35, 0.97);
        g.add(h);
        this.box(g, new THREE.MeshStandardMaterial({ color: 0xa33030, roughness: 0.8 }), 2.8, 0.06, 0.8, 0, 1.95, 1.3);
        const bulbs = Array.from({ length: 5 }, (_, j) => this.sprite(g, 0xffd890, 0.5, -1.2 + j * 0.6, 2.05, 1.65));
        const puffMat = additive(0xb8bcc4, this.glow, { blending: THREE.NormalBlending });
        const puff = new THREE.Sprite(puffMat);
        puff.position.set(0.8, 2.2, 0.4);
        g.add(puff);
        const toward = warm(0xffd890);
        drive = ({ a, f, k, t, dt }) => {
          hatch.emissiveIntensity = 0.18 + 1.7 * a + 1.8 * f;
          pulled(k, toward, 0.6, tmp);
          for (let j = 0; j < bulbs.length; j++) {
            const b = bulbs[j];
            b.color.copy(tmp);
            b.opacity = 0.06 + a * (0.4 + 0.25 * Math.sin(6 * t + 2.1 * j)) + 0.3 * f;
          }
          if (f > 0.85 && this.puffAge < 0) this.puffAge = 0;
          if (this.puffAge >= 0) {
            const u = this.puffAge * 0.7;
            if (u >= 1) {
              this.puffAge = -1;
              puffMat.opacity = 0;
            } else {
              puff.position.y = 2.2 + 1.6 * u;
              puff.scale.setScalar(0.5 + 1.4 * u);
              puffMat.opacity = 0.22 * (1 - u);
              this.puffAge += dt;
            }
          }
          piece.glow = hatch.emissiveIntensity;
        };
        break;
      }
      case 12: {
        const hut = new THREE.Mesh(new THREE.CylinderGeometry(1.2, 1.2, 2.6, 6), this.concrete);
        hut.position.y = 1.3;
        const cap = new THREE.Mesh(new THREE.ConeGeometry(1.5, 0.8, 6), this.metal);
        cap.position.y = 3;
        const band = this.glowMat(0xffffff);
        const b = new THREE.Mesh(new THREE.CylinderGeometry(1.23, 1.23, 0.3, 6, 1, true), band);
        b.position.y = 2.35;
        const win = new THREE.Mesh(new THREE.PlaneGeometry(1, 0.7), new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffd8a0, emissiveIntensity: 0.8 }));
        win.position.set(0, 1.4, 1.05);
        g.add(hut, cap, b, win);
        drive = ({ a, f, k }) => {
          band.emissive.copy(k);
          band.emissiveIntensity = 0.1 + 2.2 * a + 2.6 * f;
          piece.glow = band.emissiveIntensity;
        };
        break;
      }
      case 13: {
        this.box(g, this.metal, 2.4, 0.15, 1.4, 0, 0.6);
        for (const x of [-0.8, 0.8]) {
          const w = new THREE.Mesh(new THREE.CylinderGeometry(0.3, 0.3, 0.2, 10), this.metal);
          w.rotation.x = Math.PI / 2;
          w.position.set(x, 0.3, 0.75);
          g.add(w);
        }
        this.box(g, new THREE.MeshStandardMaterial({ color: 0x101010, roughness: 0.7 }), 2, 1.3, 0.1, 0, 1.9);
        const chevrons = [-0.8, -0.4, 0, 0.4, 0.8].map((x, j) => this.sprite(g, 0xffb030, 0.55, x, 1.9 + (j % 2 === 0 ? -0.25 : 0.25), 0.08));
        const coneMat = new THREE.MeshStandardMaterial({ color: 0xff6a10, roughness: 0.6, emissive: 0xff6a10, emissiveIntensity: 0.4 });
        for (const x of [-2.2, -1.4, 1.6]) {
          const cone = new THREE.Mesh(new THREE.ConeGeometry(0.22, 0.7, 10), coneMat);
          cone.position.set(x, 0.35, 1.4);
          g.add(cone);
        }
        const toward = warm(0xffb030);
        drive = ({ a, f, k, dt }) => {
          this.blink = (this.blink + (2 + 9 * a) * dt) % 2;
          const on = Math.floor(this.blink) === 0;
          pulled(k, toward, 0.6, tmp);
          for (const m of chevrons) {
            m.color.copy(tmp);
            m.opacity = (on ? 0.3 + 0.5 * a : 0.05) + 0.3 * f;
          }
          coneMat.emissiveIntensity = 0.4 + 2.2 * f + 0.8 * a;
          piece.glow = chevrons[0].opacity;
        };
        break;
      }
      case 14: {
        this.pole(g, 3.1, -3, 0, 0.05);
        this.pole(g, 3.1, 3, 0, 0.05);
        const bulbs = Array.from({ length: 8 }, (_, j) => {
          const u = (j + 0.5) / 8;
          return this.sprite(g, 0xffd890, 0.5, -3 + 6 * u, 3.05 - 0.55 * 4 * u * (1 - u));
        });
        for (const x of [-1.2, 1.3]) {
          this.box(g, this.metal, 0.9, 0.05, 0.9, x, 0.75, 1);
          this.pole(g, 0.75, x, 1, 0.04);
        }
        const toward = warm(0xffd890);
        drive = ({ a, f, k, t }) => {
          pulled(k, toward, 0.5, tmp);
          for (let j = 0; j < bulbs.length; j++) {
            const b = bulbs[j];
            b.color.copy(tmp);
            b.opacity = 0.05 + a * (0.45 + 0.3 * Math.sin(9 * t + 2.4 * j)) + 0.35 * f;
          }
          piece.glow = bulbs[0].opacity;
        };
        break;
      }
      default: {
        this.box(g, this.metal, 1.2, 1.6, 0.6, 0, 0.8);
        this.pole(g, 7.5, 0.9, 0, 0.08);
        for (let j = 0; j < 3; j++) this.box(g, this.metal, 1.4 - j * 0.3, 0.06, 0.06, 0.9, 5.4 + j * 0.8);
        const strobe = this.sprite(g, 0xffffff, 1.2, 0.9, 7.6);
        const status = this.sprite(g, 0x30ff60, 0.35, 0.3, 1.2, 0.32);
        drive = ({ a, f, k, t }) => {
          strobe.color.copy(k);
          strobe.opacity = 0.04 + a * (0.3 + 0.18 * Math.sin(13 * t)) + 0.7 * f;
          status.opacity = 0.04 + 0.35 * a;
          piece.glow = strobe.opacity;
        };
      }
    }
    piece.drive = drive;
    piece.side = i % 2 === 0 ? -1 : 1;
    piece.x = piece.side * (ROAD_HALF + c + 2.5 + rand(0, 6));
    g.position.set(piece.x, 0, -8 - 32.5 * i);
    g.rotation.y = -piece.side * 0.4;
    this.scene.add(g);
    return piece;
  }

  /** Roadside pieces: scroll, re-place by their voice's pan, drive with the gated voice. */
  roadside(input: ModeInput, rd: RigReading): void {
    const w = this.world;
    const move = w.move;
    const voices = input.frame.voices;
    const t = input.timeSec;
    const dt = input.dt;
    this.gate = 0.4 + 0.6 * rd.darkness;
    const d = this.drive;
    d.t = t;
    d.dt = dt;
    for (let i = 0; i < N_PIECE; i++) {
      const p = this.pieces[i];
      const g = p.group;
      g.position.z += move;
      if (g.position.z > 14) {
        g.position.z -= LOOP;
        const v = voices[i];
        const s = spreadPan(v ? v.pan : 0, i);
        p.side = s > 0 ? 1 : s < 0 ? -1 : i % 2 === 0 ? -1 : 1;
        p.x = p.side * (ROAD_HALF + p.c + 2.2 + 9 * Math.abs(s) + rand(0, 4));
        g.rotation.y = -p.side * 0.4;
      }
      g.position.x = p.x + w.bend(g.position.z);
      const a = (voices[i] ? voices[i].amp : 0) * this.gate;
      const f = w.vFlash[i] * this.gate;
      this.pieceAmp[i] = a;
      this.pieceFlash[i] = f;
      palColorOf(input.render, i, 16, this.col);
      d.a = a;
      d.f = f;
      p.drive(d);
    }
  }

  // -------------------------------------------------------------------------
  // Set pieces

  private buildBoards(): void {
    for (let b = 0; b < N_BOARD; b++) {
      const side = b % 2 === 0 ? -1 : 1;
      const h = rand(12.5, 17.5);
      const g = new THREE.Group();
      this.pole(g, h, 0, 0, 0.35);
      this.box(g, this.metal, 10.6, 5.6, 0.5, 0, h + 2.8);
      this.boardOffset[b] = Math.random();
      this.boardText[b] = b;
      const mat = new THREE.MeshStandardMaterial({ color: 0x0c0d10, roughness: 0.5, emissive: 0xffffff, emissiveMap: this.word(BOARD_TEXTS[b]), emissiveIntensity: 1 });
      for (const face of [1, -1]) {
        const screen = new THREE.Mesh(new THREE.PlaneGeometry(10, 5), mat);
        screen.position.x = 0;
        screen.position.y = h + 2.8;
        screen.position.z = face * 0.26;
        if (face < 0) screen.rotation.y = Math.PI;
        g.add(screen);
      }
      const x = side * rand(16.2, 23.2);
      g.position.x = x;
      g.position.y = 0;
      g.position.z = -40 - 130 * b;
      g.rotation.y = -side * 0.55;
      this.scene.add(g);
      this.boards.push({ group: g, mat, x });
    }
    // Every text of the pool is painted at build, so a switch paints nothing.
    for (const text of BOARD_TEXTS) this.word(text);
  }

  private buildVents(): void {
    for (let v = 0; v < N_VENT; v++) {
      const sprites: THREE.Sprite[] = [];
      for (let p = 0; p < VENT_PUFFS; p++) {
        const s = new THREE.Sprite(additive(0x8a8f9c, this.glow, { blending: THREE.NormalBlending }));
        this.scene.add(s);
        sprites.push(s);
      }
      this.vents.push({ x: (Math.random() < 0.5 ? -1 : 1) * rand(1.5, 5), z: -40 - 150 * v, seed: Math.random() * 10, sprites });
    }
  }

  private buildBridge(): void {
    const g = new THREE.Group();
    this.box(g, this.concrete, 120, 1.6, 5.2, 0, 11.2);
    const band = new THREE.MeshStandardMaterial({ color: 0x101010, emissive: 0xffb060, emissiveIntensity: 1.2 });
    for (const s of [-1, 1]) {
      const x = s * (ROAD_HALF + 1.4);
      this.box(g, this.concrete, 1.6, 11, 4.4, x, 5.5);
      this.box(g, band, 1.64, 0.3, 4.44, x, 8.5);
    }
    this.box(g, this.metal, 120, 0.5, 0.08, 0, 12.5, 2.5);
    for (let j = 0; j < 9; j++) this.sprite(g, 0xffc880, 1.2, -40 + j * 10, 12.8, 2.6).opacity = 0.7;
    g.position.z = -260;
    this.scene.add(g);
    this.bridge = g;

    const train = new THREE.Group();
    this.box(train, this.metal, 34, 2.6, 2.6, 0, 0);
    const tex = new THREE.CanvasTexture(paintTrainWindows());
    tex.colorSpace = THREE.SRGBColorSpace;
    this.trainMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffffff, emissiveMap: tex, emissiveIntensity: 1.1 });
    for (const s of [1, -1]) {
      const band2 = new THREE.Mesh(new THREE.PlaneGeometry(33, 1.1), this.trainMat);
      band2.position.x = 0;
      band2.position.y = 0.3;
      band2.position.z = s * 1.31;
      if (s < 0) band2.rotation.y = Math.PI;
      train.add(band2);
    }
    train.position.x = -200;
    train.position.y = 13.4;
    train.position.z = 0;
    train.visible = false;
    g.add(train);
    this.train = train;
  }

  private buildVehicles(): void {
    const darkPaint = (hex: number) => new THREE.MeshStandardMaterial({ color: hex, metalness: 0.6, roughness: 0.35, emissive: hex, emissiveIntensity: 0.1 });
    const colours: [number, number][] = [[0xff2020, 0x2050ff], [0xff2020, 0xffffff], [0xff2020, 0xffffff]];
    for (let v = 0; v < 3; v++) {
      const g = new THREE.Group();
      let len = 4.4;
      let top = 1.5;
      if (v === 0) {
        g.add(new THREE.Mesh(carBodyGeometry("sedan"), darkPaint(0x1a1e2a)));
        this.box(g, darkPaint(0xe8e8e8), 1.76, 0.25, 3.2, 0, 0.75);
      } else if (v === 1) {
        g.add(new THREE.Mesh(carBodyGeometry("van"), darkPaint(0xe8e8e8)));
        this.box(g, darkPaint(0xc01818), 1.86, 0.25, 4.2, 0, 1.0);
        len = 4.7;
        top = 2.1;
      } else {
        len = 8.6;
        top = 3.0;
        const red = darkPaint(0xb01010);
        this.box(g, red, 2.3, 2.4, 2.4, 0, 1.5, -len / 2 + 1.2);
        this.box(g, red, 2.3, 1.8, 6, 0, 1.3, 1.3);
        this.box(g, this.metal, 0.5, 0.3, 6.5, 0, 2.5, 1.3);
      }
      const halves: Vehicle["halves"] = [
        new THREE.MeshStandardMaterial({ color: 0x100000, emissive: colours[v][0], emissiveIntensity: 0.12 }),
        new THREE.MeshStandardMaterial({ color: 0x000010, emissive: colours[v][1], emissiveIntensity: 0.12 }),
      ];
      this.box(g, halves[0], 0.6, 0.16, 0.3, -0.32, top, -len / 4);
      this.box(g, halves[1], 0.6, 0.16, 0.3, 0.32, top, -len / 4);
      for (const x of [-0.6, 0.6]) this.sprite(g, 0xfff4e0, 1.8, x, 0.75, -len / 2 - 0.2).opacity = 0.9;
      const streak = new THREE.MeshBasicMaterial({ map: this.glow, color: 0xff2020, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, opacity: 0 });
      const sm = new THREE.Mesh(new THREE.PlaneGeometry(7, 18), streak);
      sm.rotation.x = -Math.PI / 2;
      sm.position.x = 0;
      sm.position.y = 0.05;
      sm.position.z = -6;
      g.add(sm);
      g.visible = false;
      this.scene.add(g);
      this.vehicles.push({ group: g, halves, streak, active: false });
    }
  }

  private buildHydrant(): void {
    const g = new THREE.Group();
    const red = new THREE.MeshStandardMaterial({ color: 0xc01a14, roughness: 0.5, emissive: 0x400808, emissiveIntensity: 0.5 });
    const body = new THREE.Mesh(new THREE.CylinderGeometry(0.18, 0.22, 0.8, 10), red);
    body.position.y = 0.4;
    const cap = new THREE.Mesh(new THREE.SphereGeometry(0.2, 10, 6, 0, TAU, 0, Math.PI / 2), red);
    cap.position.y = 0.8;
    for (const s of [-1, 1]) {
      const n = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.07, 0.2, 8), red);
      n.rotation.z = Math.PI / 2;
      n.position.x = s * 0.25;
      n.position.y = 0.55;
      n.position.z = 0;
      g.add(n);
    }
    g.add(body, cap);
    this.hydrantX = (Math.random() < 0.5 ? -1 : 1) * 8.8;
    g.position.x = this.hydrantX;
    g.position.y = 0;
    g.position.z = -90;
    this.scene.add(g);
    this.hydrant = g;
    this.spray = new BurstPool(this.scene, this.glow, 1, 44, { size: 0.42, life: 1.5, gravity: 17 });
  }

  private buildHeli(): void {
    const g = new THREE.Group();
    const body = new THREE.MeshStandardMaterial({ color: 0x22262e, metalness: 0.5, roughness: 0.5, emissive: 0x22262e, emissiveIntensity: 0.45 });
    const hull = new THREE.Mesh(new THREE.SphereGeometry(1.2, 12, 8), body);
    hull.scale.x = 1;
    hull.scale.y = 0.9;
    hull.scale.z = 1.8;
    this.box(g, body, 0.3, 0.3, 4.2, 0, 0.3, 3.6);
    this.box(g, body, 0.1, 1.1, 0.7, 0, 0.8, 5.6);
    for (const x of [-0.8, 0.8]) this.box(g, body, 0.08, 0.08, 3, x, -1.2, 0);
    this.rotor = new THREE.Mesh(
      new THREE.CircleGeometry(2.7, 24),
      new THREE.MeshBasicMaterial({ color: 0x8890a0, transparent: true, opacity: 0.18, depthWrite: false, side: THREE.DoubleSide }),
    );
    this.rotor.rotation.x = -Math.PI / 2;
    this.rotor.position.y = 1.25;
    g.add(hull, this.rotor);
    this.heliStrobe = this.sprite(g, 0xff2020, 1.2, 0, 1.3, 5.9);
    this.coneMat = new THREE.MeshBasicMaterial({
      color: 0xe8f0ff, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending, side: THREE.DoubleSide, opacity: 0,
    });
    const coneGeo = new THREE.ConeGeometry(3.6, 1, 24, 1, true);
    coneGeo.translate(0, -0.5, 0); // apex at the helicopter, base one unit below
    this.cone = new THREE.Mesh(coneGeo, this.coneMat);
    g.add(this.cone);
    g.scale.setScalar(0.85);
    this.scene.add(g);
    this.heli = g;
    this.searchPool = this.pool(3.8, 0xe8f0ff);
    this.scene.add(this.searchPool);
  }

  private buildWalkers(): void {
    const UMBRELLAS = [0x1a1c24, 0x2a1a1e, 0x1c2a24, 0x262020, 0x1e2230];
    const coat = new THREE.MeshStandardMaterial({ color: 0x2a2c32, roughness: 0.8, emissive: 0x1a1c20, emissiveIntensity: 0.45 });
    const bodyGeo = new THREE.CapsuleGeometry(0.22, 0.9, 4, 8);
    const headGeo = new THREE.SphereGeometry(0.15, 10, 8);
    for (let i = 0; i < N_WALKER; i++) {
      const g = new THREE.Group();
      const body = new THREE.Group();
      const torso = new THREE.Mesh(bodyGeo, coat);
      torso.position.y = 0.7;
      const head = new THREE.Mesh(headGeo, coat);
      head.position.y = 1.5;
      body.add(torso, head);
      if (i % 4 !== 3) {
        const u = new THREE.Mesh(
          new THREE.ConeGeometry(0.6, 0.3, 10, 1, true),
          new THREE.MeshStandardMaterial({ color: UMBRELLAS[i % 5], roughness: 0.6, side: THREE.DoubleSide }),
        );
        u.position.y = 2.05;
        body.add(u);
      }
      g.add(body);
      const side = i % 2 === 0 ? -1 : 1;
      const x = side * rand(9, 11.8);
      g.position.x = x;
      g.position.y = 0;
      g.position.z = -8 - 52 * i;
      this.scene.add(g);
      this.walkers.push({ group: g, body, side, x, dir: Math.random() < 0.5 ? -1 : 1, pace: rand(0.7, 1.3), seed: Math.random() * 10, biome: CITY });
    }
  }

  /** Billboards, steam, the train, emergency vehicles, the geyser, the helicopter and pedestrians. */
  setPieces(input: ModeInput, rd: RigReading): void {
    this.clock += input.dt;
    // One step per piece, each reading the step's numbers from fields: a call the compiler
    // does not inline boxes the numbers it is handed, and one long step inlines little.
    this.move = this.world.move;
    this.dark = rd.darkness;
    this.drop = this.world.drop;
    this.driveBoards(input);
    this.driveVents(input, rd);
    this.driveTrain(input, rd);
    this.driveVehicles(input);
    this.driveHydrant(input);
    this.driveHeli(input);
    this.driveWalkers(input);
  }

  // The step's numbers for the set pieces' own steps.
  private move = 0.5;
  private dark = 0.5;
  private drop = false;

  /** 2. Billboards switch their text on their voice's strong flashes, at most every 2.5 s. */
  private driveBoards(input: ModeInput): void {
    const w = this.world;
    const dt = input.dt;
    const move = this.move;
    const intensity = input.render.intensity;
    const pulse = w.pulse;
    const boardE = (0.7 + 0.6 * intensity + 0.9 * pulse + 0.7 * w.tension) * (0.55 + 0.45 * this.dark);
    for (let b = 0; b < N_BOARD; b++) {
      const bd = this.boards[b];
      const g = bd.group;
      g.position.z += move;
      if (g.position.z > 16) g.position.z -= LOOP;
      g.position.x = bd.x + w.bend(g.position.z);
      this.boardTimer[b] = Math.max(0, this.boardTimer[b] - dt);
      if (w.vFlash[4 + 3 * b] > 0.92 && this.boardTimer[b] <= 0) {
        this.boardTimer[b] = BOARD_REFRACTORY;
        this.boardOffset[b] = (this.boardOffset[b] + 0.31) % 1;
        this.boardText[b] = Math.min(BOARD_TEXTS.length - 1, Math.floor(BOARD_TEXTS.length * this.boardOffset[b]));
        this.boardSwitches[b]++;
        bd.mat.emissiveMap = this.word(BOARD_TEXTS[this.boardText[b]]);
      }
      palColor(input.render, (this.boardOffset[b] + 0.1 * intensity) % 1, bd.mat.emissive);
      bd.mat.emissive.lerp(this.white, 0.25 + 0.3 * pulse);
      bd.mat.emissiveIntensity = boardE;
    }
  }

  /** 3. Steam vents. */
  private driveVents(input: ModeInput, rd: RigReading): void {
    const w = this.world;
    const t = input.timeSec;
    const move = this.move;
    const steam = (0.05 + 0.03 * rd.rain + 0.07 * w.lowHit) * (0.4 + 0.6 * this.dark);
    for (let n = 0; n < this.vents.length; n++) {
      const v = this.vents[n];
      v.z += move;
      if (v.z > 12) {
        v.z -= LOOP;
        v.x = (Math.random() < 0.5 ? -1 : 1) * rand(1.5, 5);
      }
      const bx = w.bend(v.z);
      for (let p = 0; p < VENT_PUFFS; p++) {
        const ph = (((0.4 * t + v.seed + 0.27 * p) % 1) + 1) % 1;
        const s = v.sprites[p];
        const at = s.position;
        at.x = v.x + bx + 1.2 * ph + 0.4 * Math.sin(0.8 * t + v.seed + p);
        at.y = 0.3 + 3.6 * ph;
        at.z = v.z;
        const size = 0.8 + 2.6 * ph;
        s.scale.x = size;
        s.scale.y = size;
        s.scale.z = size;
        s.material.opacity = (1 - ph) * steam;
      }
    }
  }

  /** 4–5. The bridge and its train. */
  private driveTrain(input: ModeInput, rd: RigReading): void {
    const w = this.world;
    const dt = input.dt;
    const br = this.bridge;
    br.position.z += this.move;
    if (br.position.z > 30) br.position.z -= 610;
    br.position.x = w.bend(br.position.z);
    this.trainCounter += dt;
    if (this.trainProgress < 0 && (input.frame && rd.section.change || this.trainCounter > TRAIN_OVERDUE)) {
      this.trainProgress = 0;
      this.trainCounter = 0;
      this.trainRuns++;
      this.lastTrainAt = this.clock;
    }
    if (this.trainProgress >= 0) {
      this.train.visible = true;
      this.train.position.x = -TRAIN_X + 2 * TRAIN_X * this.trainProgress;
      this.trainProgress += dt / TRAIN_SEC;
      if (this.trainProgress > 1) {
        this.trainProgress = -1;
        this.train.visible = false;
        this.train.position.x = -200;
      }
    }
    this.trainMat.emissiveIntensity = (1 + 0.4 * w.pulse) * (0.3 + 0.7 * this.dark);
  }

  /** 6. Emergency vehicles, in turn, on drops or when overdue. */
  private driveVehicles(input: ModeInput): void {
    const w = this.world;
    const dt = input.dt;
    const pulse = w.pulse;
    this.emergencyCounter += dt;
    if (this.drop || this.emergencyCounter > EMERGENCY_OVERDUE) {
      const v = this.vehicles[this.nextVehicle];
      if (!v.active) {
        v.active = true;
        v.group.visible = true;
        v.group.position.z = -EMERGENCY_AHEAD;
        this.sent++;
        this.sentKinds.push(VEHICLES[this.nextVehicle]);
        if (this.sentKinds.length > 12) this.sentKinds.shift();
        this.lastSentAt = this.clock;
        this.nextVehicle = (this.nextVehicle + 1) % VEHICLES.length;
      }
      this.emergencyCounter = 0;
    }
    // The light bar's phase accumulates, so a rate that follows the music never jumps.
    const rate = 7 + 8 * input.render.intensity + 5 * pulse;
    this.lightPhase = (this.lightPhase + Math.PI * rate * dt) % TAU;
    const firstLit = Math.sin(this.lightPhase) >= 0;
    const litE = 2.6 + 2.4 * pulse;
    const streakO = (0.1 + 0.1 * pulse) * (0.3 + 0.7 * this.dark);
    for (let n = 0; n < this.vehicles.length; n++) {
      const v = this.vehicles[n];
      if (!v.active) continue;
      const g = v.group;
      g.position.z += (w.speed + 34) * dt;
      if (g.position.z > 18) {
        v.active = false;
        g.visible = false;
        continue;
      }
      g.position.x = -3.5 + w.bend(g.position.z);
      g.rotation.y = -Math.atan(w.bendSlope(g.position.z)) + Math.PI;
      v.halves[0].emissiveIntensity = firstLit ? litE : 0.12;
      v.halves[1].emissiveIntensity = firstLit ? 0.12 : litE;
      v.streak.color.copy(v.halves[firstLit ? 0 : 1].emissive);
      v.streak.opacity = streakO;
    }
  }

  /** 7. The hydrant geyser, on every drop that leaves an odd count of vehicles sent. */
  private driveHydrant(input: ModeInput): void {
    const dt = input.dt;
    const move = this.move;
    this.geyser *= Math.exp(-dt / 2.2);
    if (this.drop && this.sent % 2 === 1) this.geyser = 1;
    const hy = this.hydrant;
    hy.position.z += move;
    if (hy.position.z > 14) {
      hy.position.z -= LOOP;
      this.hydrantX = (Math.random() < 0.5 ? -1 : 1) * 8.8;
    }
    const hz = hy.position.z;
    hy.position.x = this.hydrantX + this.world.bend(hz);
    if (this.geyser > 0.25 && this.spray.idle(0) && hz > -208 && hz < 8) {
      const o = this.geyserBurst;
      o.up = 11 + 7 * this.geyser;
      this.spray.burst(0, hy.position.x, 1, hz, o);
      this.geyserBursts++;
      this.lastBurstZ = hz;
    }
    this.spray.update(dt, move);
  }

  /** The geyser's burst, made once: only its height changes from one burst to the next. */
  private readonly geyserBurst = {
    color: new THREE.Color(0.78, 0.86, 0.96), glow: [1.3, 1.3, 1.3] as [number, number, number], lateral: 1.6, up: 11.5, upJitter: 4,
  };

  /** 8. The helicopter and its searchlight. */
  private driveHeli(input: ModeInput): void {
    const w = this.world;
    const dt = input.dt;
    const t = input.timeSec;
    const dark = this.dark;
    this.lock *= Math.exp(-dt / 3);
    if (this.drop) this.lock = 1;
    const hzH = -85 - 70 * Math.abs(Math.cos(0.07 * t));
    const hx = 26 * Math.sin(0.11 * t) + w.bend(hzH);
    const hh = 39 + 4 * Math.sin(0.21 * t);
    const he = this.heli;
    he.position.x = hx;
    he.position.y = hh;
    he.position.z = hzH;
    he.rotation.set(0, 0.5 * Math.cos(0.11 * t), 0.06 * Math.sin(0.13 * t));
    this.rotor.rotation.z = (this.rotor.rotation.z + 38 * dt) % TAU;
    this.heliStrobe.opacity = (Math.sin(9 * t) > 0.6 ? 0.7 : 0.05) * (0.2 + 0.8 * dark);
    // The cone hangs to the ground, inside the helicopter's own scale.
    this.cone.scale.y = hh / 0.85;
    const heat = 0.5 + 0.5 * input.render.intensity + 1.4 * this.lock + 0.6 * w.tension;
    this.coneMat.opacity = (0.025 + 0.03 * heat) * (0.25 + 0.75 * dark);
    const sp = this.searchPool.position;
    sp.x = hx + 3 * Math.sin(0.6 * t);
    sp.y = 0.03;
    sp.z = hzH + 3 * Math.cos(0.5 * t);
    (this.searchPool.material as THREE.MeshBasicMaterial).opacity = (0.14 + 0.2 * heat + 0.08 * w.pulse) * (0.25 + 0.75 * dark);
  }

  /** 9. Pedestrians. */
  private driveWalkers(input: ModeInput): void {
    const w = this.world;
    const dt = input.dt;
    const t = input.timeSec;
    const move = this.move;
    const bob = 0.035 + 0.09 * w.pulse;
    for (let n = 0; n < this.walkers.length; n++) {
      const p = this.walkers[n];
      const g = p.group;
      g.position.z += move + p.dir * p.pace * dt;
      const wrapped = g.position.z > 14 || g.position.z < -510;
      if (wrapped) {
        g.position.z += g.position.z > 14 ? -LOOP : LOOP;
        p.biome = w.biomeTarget;
        p.x = p.side * rand(9, 11.8);
      }
      g.visible = p.biome === CITY;
      g.position.x = p.x + w.bend(g.position.z);
      g.rotation.y = p.dir > 0 ? 0 : Math.PI;
      const step = Math.sin(4.4 * t + p.seed);
      p.body.position.y = Math.abs(step) * bob;
      p.body.rotation.z = 0.02 * step;
    }
  }

  probe(): Record<string, unknown> {
    return {
      gate: this.gate,
      pieceAmp: Array.from(this.pieceAmp),
      pieceFlash: Array.from(this.pieceFlash),
      pieceGlow: this.pieces.map((p) => p.glow),
      boardOffset: Array.from(this.boardOffset),
      boardTimer: Array.from(this.boardTimer),
      boardText: Array.from(this.boardText),
      boardSwitches: Array.from(this.boardSwitches),
      trainProgress: this.trainProgress,
      trainCounter: this.trainCounter,
      trainRuns: this.trainRuns,
      lastTrainAt: this.lastTrainAt,
      trainX: this.train.position.x,
      emergencyCounter: this.emergencyCounter,
      vehiclesSent: this.sent,
      sentKinds: [...this.sentKinds],
      lastSentAt: this.lastSentAt,
      vehicleActive: this.vehicles.map((v) => v.active),
      vehicleZ: this.vehicles.map((v) => v.group.position.z),
      lightPhase: this.lightPhase,
      geyser: this.geyser,
      geyserBursts: this.geyserBursts,
      lastBurstZ: this.lastBurstZ,
      hydrantZ: this.hydrant.position.z,
      lock: this.lock,
      chase: this.chase,
      blink: this.blink,
      hands: this.hands,
      puffAge: this.puffAge,
      walkersShown: this.walkers.filter((p) => p.group.visible).length,
    };
  }

  counts(): Record<string, number> {
    return { geyser: this.spray.perEmitter };
  }

  dispose(): void {
    this.disposed = true;
    // Word textures not on a material at the moment are freed here.
    for (const w of this.words.values()) w.texture.dispose();
  }
}
