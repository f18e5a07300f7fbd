// Starship: a glide through the inside of a large ship on a 540-unit loop: a
// ribbed corridor, a door, a hangar with parked shuttles, a door, a glass
// observation gallery, a door, a reactor hall with a spinning core, an end
// door, and round again. Sixteen voice-bound wall fittings ride along the
// walls. Drops alternate between a reactor surge and a red alert; a drone
// flies past on each new section; strong onsets puff steam from the walls.
// The fixed rooms form one group moved by a single offset per frame.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { palColor, palColorOf, ThreeWorldMode, type ProbeState } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { StreakPool } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture, nebulaTexture } from "./textures";

export const LOOP = 540;
export const CORRIDOR_R = 7;
const N_DUST = 220;
export const CONSOLE_LOOP = 120;
const N_RIBS = 20;
const N_GANTRY = 12;
const N_STARS = 800;
const N_BLINKERS = 60;
const N_VENTS = 8;
const N_FITTINGS = 16;
const DOOR_Z = [-170, -310, -450, -539.5];
const RED = 0xff2818;
const SURGE_SEC = 2.6;
const ALERT_SEC = 2.8;
const FLASH_SEC = 0.5;
const DRONE_SEC = 6;
const KICK_WAVE_GAP = 180;
const KICK_WAVE_SPEED = 160;
const VENT_SEC = 0.8;
const PUFF_SEC = 1 / 1.1;
const BG = 0x05070d;

const rand = (a: number, b: number) => a + Math.random() * (b - a);

/** 256 × 256 dark blue-grey panels: lines every 64 px across and 32 down, 26 small panels, 30 % lit blue. */
function paintHull(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = 256;
  c.height = 256;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = "#262c38";
  ctx.fillRect(0, 0, 256, 256);
  ctx.fillStyle = "#151922";
  for (let x = 0; x < 256; x += 64) ctx.fillRect(x, 0, 2, 256);
  for (let y = 0; y < 256; y += 32) ctx.fillRect(0, y, 256, 2);
  for (let i = 0; i < 26; i++) {
    const lit = Math.random() < 0.3;
    ctx.fillStyle = lit ? "#4a8cff" : "#1c212b";
    ctx.fillRect(Math.floor(Math.random() * 240), Math.floor(Math.random() * 248), 4 + Math.floor(Math.random() * 12), 3 + Math.floor(Math.random() * 5));
  }
  return c;
}

interface Door {
  z: number;
  left: THREE.Mesh;
  right: THREE.Mesh;
  frame: THREE.MeshStandardMaterial;
  open: number;
}

/** What a fitting's drive is given each frame. */
interface Drive {
  k: THREE.Color;
  a: number;
  f: number;
  t: number;
  dt: number;
}

interface Fitting {
  group: THREE.Group;
  side: number;
  drive: (d: Drive) => void;
  /** Every material the drive lights. */
  lit: (THREE.MeshStandardMaterial | THREE.SpriteMaterial)[];
  lastAmp: number;
  lastFlash: number;
  /** The fitting's colour k of the last frame, as a 24-bit number. */
  /** The colour it was last driven with; its hex is taken only when read. */
  lastColour: THREE.Color;
}

interface Vent {
  sprite: THREE.Sprite;
  age: number;
  side: number;
}

export class StarshipWorld extends ThreeWorldMode {
  shipOffset = 0;
  dist = 0;
  speed = 8;
  surge = 0;
  alert = 0;
  dropFlip = 0;
  kickWaveZ = 1e9;
  shipFlash = 0;
  droneProgress = -1;
  droneRuns = 0;
  kick = 0;
  bassGlow = 0;
  air = 0;
  beatPump = 0;
  engineLeft = 0;
  engineRight = 0;

  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  ship!: THREE.Group;
  ribMesh!: THREE.InstancedMesh;
  gantryMesh!: THREE.InstancedMesh;
  outsideStars!: THREE.Points;
  blinkers!: THREE.Points;
  dust!: THREE.Points;
  hullTextures: THREE.CanvasTexture[] = [];
  private ribMat!: THREE.MeshStandardMaterial;
  private gantryMat!: THREE.MeshStandardMaterial;
  private stripMat!: THREE.MeshStandardMaterial;
  private doors: Door[] = [];
  private engines: { mat: THREE.SpriteMaterial; side: number }[] = [];
  private core!: THREE.Mesh;
  private coreMat!: THREE.MeshStandardMaterial;
  private coreHalo!: THREE.Sprite;
  private arcs!: StreakPool;
  private drone!: THREE.Group;
  private droneThrust!: THREE.SpriteMaterial;
  private vents: Vent[] = [];
  private fittings: Fitting[] = [];
  private blinkerZ = new Float32Array(N_BLINKERS);
  private dustZ = new Float32Array(N_DUST);
  private puff = -1;
  private armPhase = 0;
  private wheel = 0;
  private radar = 0;
  private holo = 0;
  private blink = 0;

  private readonly col = new THREE.Color();
  private readonly fitCol = new THREE.Color();
  /** What each fitting's drive is handed, refilled per fitting so a frame builds none. */
  private readonly driveIn: Drive = { k: this.fitCol, a: 0, f: 0, t: 0, dt: 0 };
  private readonly red = new THREE.Color(RED);
  private readonly white = new THREE.Color(0xffffff);
  private readonly tmp = new THREE.Color();
  private readonly bg = new THREE.Color(BG);
  private readonly palBg = new THREE.Color();
  private readonly deepBlue = new THREE.Color(0x16243c);
  private readonly v = new THREE.Vector3();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };

  constructor() {
    super();
    this.bloomThresholdBase = 0.3;
    this.bloomStrengthBase = 0.6;
  }

  private hull(repeatX: number, repeatY: number): THREE.CanvasTexture {
    // One canvas, one texture object per repeat: a texture carries its own repeat.
    const canvas = this.hullTextures[0]?.image ?? paintHull();
    const t = new THREE.CanvasTexture(canvas as HTMLCanvasElement);
    t.wrapS = THREE.RepeatWrapping;
    t.wrapT = THREE.RepeatWrapping;
    t.repeat.set(repeatX, repeatY);
    t.colorSpace = THREE.SRGBColorSpace;
    this.hullTextures.push(t);
    return t;
  }

  private hullMat(tex: THREE.Texture, emissive = 0.2, side: THREE.Side = THREE.BackSide): THREE.MeshStandardMaterial {
    return new THREE.MeshStandardMaterial({
      map: tex, emissiveMap: tex, emissive: 0xffffff, emissiveIntensity: emissive, roughness: 0.7, metalness: 0.3, side,
    });
  }

  override build(): void {
    const scene = this.scene;
    scene.background = new THREE.Color(BG);
    scene.fog = new THREE.FogExp2(BG, 0.0085);
    scene.add(new THREE.AmbientLight(0x3a4458, 1.6));
    const dir = new THREE.DirectionalLight(0x9fb8e8, 0.5);
    dir.position.set(10, 30, 20);
    scene.add(dir);

    const ship = new THREE.Group();
    this.ship = ship;
    scene.add(ship);
    const glow = glowTexture();
    const metal = new THREE.MeshStandardMaterial({ color: 0x6a7284, metalness: 0.8, roughness: 0.35 });

    // Corridor: an open tube and its ribs.
    const corridor = new THREE.Mesh(new THREE.CylinderGeometry(7.6, 7.6, 176, 32, 1, true), this.hullMat(this.hull(6, 26)));
    corridor.rotation.x = Math.PI / 2;
    corridor.position.z = -80;
    this.place(corridor, 0, 0, -80);
    this.ribMat = new THREE.MeshStandardMaterial({ color: 0x596274, metalness: 0.8, roughness: 0.3, emissive: 0x2040a0, emissiveIntensity: 0.04 });
    this.ribMesh = new THREE.InstancedMesh(new THREE.TorusGeometry(7.25, 0.2, 8, 48), this.ribMat, N_RIBS);
    const m4 = new THREE.Matrix4();
    for (let i = 0; i < N_RIBS; i++) this.ribMesh.setMatrixAt(i, m4.makeTranslation(0, 0, -4 - 8 * i));
    this.ribMesh.frustumCulled = false;
    ship.add(this.ribMesh);

    for (const z of DOOR_Z) this.doors.push(this.makeDoor(z));

    // Hangar.
    const hangar = new THREE.Mesh(new THREE.BoxGeometry(56, 26, 124), this.hullMat(this.hull(6, 8)));
    this.place(hangar, 0, 6.3, -240);
    const seam = new THREE.Mesh(new THREE.PlaneGeometry(30, 0.5), new THREE.MeshBasicMaterial({ color: 0x9fd0ff }));
    this.place(seam, 0, 6.3, -301.8);
    const shuttleHull = new THREE.MeshStandardMaterial({ color: 0xb8bec8, metalness: 0.5, roughness: 0.4 });
    const pairZ = [-198, -222, -246, -270];
    for (let p = 0; p < pairZ.length; p++) {
      for (const side of [-1, 1]) {
        const g = new THREE.Group();
        const body = new THREE.Mesh(new THREE.CapsuleGeometry(1.4, 4.6, 4, 10), shuttleHull);
        body.rotation.x = Math.PI / 2;
        g.add(body);
        for (const fx of [-1, 1]) {
          const fin = new THREE.Mesh(new THREE.BoxGeometry(1.6, 0.12, 1.4), shuttleHull);
          fin.position.set(fx * 1.9, 0, 1.6);
          g.add(fin);
        }
        const engine = new THREE.Sprite(
          new THREE.SpriteMaterial({ map: glow, color: 0x8ab4ff, transparent: true, opacity: 0.05, depthWrite: false, blending: THREE.AdditiveBlending }),
        );
        engine.scale.setScalar(2.6);
        engine.position.z = 3.9;
        g.add(engine);
        g.rotation.y = side * 0.25;
        this.place(g, side * (p % 2 === 0 ? 13 : 21), -4.2, pairZ[p]);
        this.engines.push({ mat: engine.material, side });
      }
    }
    this.gantryMat = new THREE.MeshStandardMaterial({ color: 0x202430, emissive: 0xffffff, emissiveIntensity: 0.18 });
    this.gantryMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(7, 0.25, 0.5), this.gantryMat, N_GANTRY);
    for (let i = 0; i < N_GANTRY; i++) this.gantryMesh.setMatrixAt(i, m4.makeTranslation(i % 2 === 0 ? -11 : 11, 17.5, -190 - 19 * (i >> 1)));
    this.gantryMesh.frustumCulled = false;
    ship.add(this.gantryMesh);

    // Gallery: frames, faint glass and the view outside.
    for (let k = 0; k < 13; k++) this.place(new THREE.Mesh(new THREE.TorusGeometry(9.4, 0.45, 8, 48), metal), 0, 0, -322 - 9.8 * k);
    const glass = new THREE.Mesh(
      new THREE.CylinderGeometry(9.6, 9.6, 122, 32, 1, true),
      new THREE.MeshStandardMaterial({ color: 0x9fc4ff, transparent: true, opacity: 0.05, side: THREE.DoubleSide, depthWrite: false }),
    );
    glass.rotation.x = Math.PI / 2;
    this.place(glass, 0, 0, -380);
    const planet = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xff9a64, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }));
    planet.scale.setScalar(34);
    this.place(planet, 52, 10, -395);
    const neb = new THREE.Sprite(
      new THREE.SpriteMaterial({ map: nebulaTexture(1), color: 0x7a64ff, transparent: true, opacity: 0.4, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    neb.scale.set(90, 60, 1);
    this.place(neb, -70, 16, -410);

    // Reactor hall: an open cylinder, its end cap, the core in three rings.
    const hall = new THREE.Mesh(new THREE.CylinderGeometry(17, 17, 88, 40, 1, true), this.hullMat(this.hull(6, 10)));
    hall.rotation.x = Math.PI / 2;
    this.place(hall, 0, 4, -500);
    const cap = new THREE.Mesh(new THREE.CircleGeometry(17, 40), this.hullMat(this.hull(6, 10), 0.2, THREE.FrontSide));
    this.place(cap, 0, 4, -541);
    this.coreMat = new THREE.MeshStandardMaterial({ color: 0x101418, wireframe: true, emissive: 0xffffff, emissiveIntensity: 0.5 });
    this.core = new THREE.Mesh(new THREE.IcosahedronGeometry(4.2, 1), this.coreMat);
    this.place(this.core, 0, 8.5, -500);
    this.coreHalo = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, transparent: true, opacity: 0.08, depthWrite: false, blending: THREE.AdditiveBlending }));
    this.coreHalo.scale.setScalar(22);
    this.place(this.coreHalo, 0, 8.5, -500);
    [6.5, 8.1, 9.7].forEach((r, k) => {
      const ring = new THREE.Mesh(new THREE.TorusGeometry(r, 0.22, 8, 64), metal);
      ring.rotation.x = [0.4, 0.9, 1.4][k];
      this.place(ring, 0, 8.5, -500);
    });

    // Deck with its centre strip, the whole loop long.
    const deck = new THREE.Mesh(new THREE.PlaneGeometry(7.5, 552), this.hullMat(this.hull(2, 64), 0.14, THREE.DoubleSide));
    deck.rotation.x = -Math.PI / 2;
    this.place(deck, 0, -4.6, -268);
    this.stripMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffffff, emissiveIntensity: 0.15 });
    const strip = new THREE.Mesh(new THREE.PlaneGeometry(0.35, 552), this.stripMat);
    strip.rotation.x = -Math.PI / 2;
    this.place(strip, 0, -4.58, -268);

    // Outside stars: a ring round the axis; they do not move.
    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) {
      const a = Math.random() * Math.PI * 2;
      const r = rand(60, 300);
      sp[i * 3] = Math.cos(a) * r;
      sp[i * 3 + 1] = Math.sin(a) * r;
      sp[i * 3 + 2] = rand(-670, 30);
    }
    const starGeo = new THREE.BufferGeometry();
    starGeo.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.outsideStars = new THREE.Points(
      starGeo, new THREE.PointsMaterial({ color: 0xc8d4ee, size: 0.9, sizeAttenuation: false, transparent: true, opacity: 0.8, depthWrite: false }),
    );
    this.outsideStars.frustumCulled = false;
    scene.add(this.outsideStars);

    for (let i = 0; i < N_FITTINGS; i++) this.fittings.push(this.makeFitting(i, metal));

    this.arcs = new StreakPool(scene, { count: 6, color: 0x9fd0ff, life: 0.5, trail: 0.1 });

    // Drone.
    const drone = new THREE.Group();
    const dbody = new THREE.Mesh(new THREE.SphereGeometry(0.6, 16, 10), new THREE.MeshStandardMaterial({ color: 0x8a93a6, metalness: 0.7, roughness: 0.3 }));
    dbody.scale.set(1, 0.45, 1);
    const eye = new THREE.Mesh(new THREE.SphereGeometry(0.16, 10, 8), new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0x8af0c8, emissiveIntensity: 1.6 }));
    eye.position.set(0, 0, 0.55);
    this.droneThrust = new THREE.SpriteMaterial({ map: glow, color: 0x8ab4ff, transparent: true, opacity: 0.2, depthWrite: false, blending: THREE.AdditiveBlending });
    const thrust = new THREE.Sprite(this.droneThrust);
    thrust.position.z = -0.8;
    thrust.scale.setScalar(1.4);
    drone.add(dbody, eye, thrust);
    drone.visible = false;
    this.drone = drone;
    scene.add(drone);

    // Steam vents.
    for (let i = 0; i < N_VENTS; i++) {
      const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xbfd0e0, transparent: true, opacity: 0, depthWrite: false }));
      sprite.scale.setScalar(2.6);
      sprite.visible = false;
      scene.add(sprite);
      this.vents.push({ sprite, age: -1, side: 1 });
    }

    // Wall blinkers and dust: single buffers rewritten in place.
    const bp = new Float32Array(N_BLINKERS * 3);
    for (let i = 0; i < N_BLINKERS; i++) {
      bp[i * 3] = i % 2 === 0 ? -6.6 : 6.6;
      bp[i * 3 + 1] = 3.4;
      this.blinkerZ[i] = 12 - 9 * i;
      bp[i * 3 + 2] = this.blinkerZ[i];
    }
    const bgeo = new THREE.BufferGeometry();
    bgeo.setAttribute("position", new THREE.BufferAttribute(bp, 3));
    this.blinkers = new THREE.Points(
      bgeo, new THREE.PointsMaterial({ map: glow, size: 0.5, transparent: true, opacity: 0.25, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.blinkers.frustumCulled = false;
    scene.add(this.blinkers);
    const dp = new Float32Array(N_DUST * 3);
    for (let i = 0; i < N_DUST; i++) {
      const a = Math.random() * Math.PI * 2;
      const r = Math.random() * 5.5;
      dp[i * 3] = Math.cos(a) * r;
      dp[i * 3 + 1] = Math.sin(a) * r * 0.7;
      this.dustZ[i] = 13 - Math.random() * LOOP;
      dp[i * 3 + 2] = this.dustZ[i];
    }
    const dgeo = new THREE.BufferGeometry();
    dgeo.setAttribute("position", new THREE.BufferAttribute(dp, 3));
    this.dust = new THREE.Points(
      dgeo, new THREE.PointsMaterial({ map: glow, color: 0xaac4e8, size: 0.16, transparent: true, opacity: 0.2, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.dust.frustumCulled = false;
    scene.add(this.dust);

    for (const m of [this.ribMesh, this.gantryMesh]) m.instanceMatrix.needsUpdate = true;
  }

  /** Puts a fixed fitting into the ship body at local (x, y, z). */
  place(obj: THREE.Object3D, x: number, y: number, z: number): void {
    obj.position.set(x, y, z);
    this.ship.add(obj);
  }

  private makeDoor(z: number): Door {
    const g = new THREE.Group();
    const frame = new THREE.MeshStandardMaterial({ color: 0x1a2030, metalness: 0.6, roughness: 0.4, emissive: 0x3060ff, emissiveIntensity: 0.08, side: THREE.DoubleSide });
    g.add(new THREE.Mesh(new THREE.RingGeometry(6.6, 34, 48), frame));
    const leafMat = new THREE.MeshStandardMaterial({ color: 0x3a4254, metalness: 0.7, roughness: 0.35, side: THREE.DoubleSide });
    const left = new THREE.Mesh(new THREE.CircleGeometry(6.7, 32, Math.PI / 2, Math.PI), leafMat);
    const right = new THREE.Mesh(new THREE.CircleGeometry(6.7, 32, -Math.PI / 2, Math.PI), leafMat);
    g.add(left, right);
    this.place(g, 0, 0, z);
    return { z, left, right, frame, open: 0 };
  }

  private makeFitting(i: number, metal: THREE.MeshStandardMaterial): Fitting {
    const side = i % 2 === 0 ? -1 : 1;
    const group = new THREE.Group();
    const glow = glowTexture();
    const lit: Fitting["lit"] = [];
    const em = (w: number, h: number, d: number, x = 0, y = 0, z = 0): THREE.MeshStandardMaterial => {
      const mat = new THREE.MeshStandardMaterial({ color: 0x0a0c10, emissive: 0xffffff, emissiveIntensity: 0.1 });
      const mesh = new THREE.Mesh(new THREE.BoxGeometry(w, h, d), mat);
      mesh.position.set(x, y, z);
      group.add(mesh);
      lit.push(mat);
      return mat;
    };
    const part = (geo: THREE.BufferGeometry, x = 0, y = 0, z = 0, mat: THREE.Material = metal): THREE.Mesh => {
      const mesh = new THREE.Mesh(geo, mat);
      mesh.position.set(x, y, z);
      group.add(mesh);
      return mesh;
    };
    const light = (scale: number, x = 0, y = 0, z = 0.2, color = 0xffffff): THREE.SpriteMaterial => {
      const mat = new THREE.SpriteMaterial({ map: glow, color, transparent: true, opacity: 0.05, depthWrite: false, blending: THREE.AdditiveBlending });
      const s = new THREE.Sprite(mat);
      s.scale.setScalar(scale);
      s.position.set(x, y, z);
      group.add(s);
      lit.push(mat);
      return mat;
    };
    const pull = (d: Drive, toward: number, by: number) => this.tmp.copy(d.k).lerp(this.col.set(toward), by);
    let drive: (d: Drive) => void = () => {};
    switch (i) {
      case 0: {
        part(new THREE.BoxGeometry(2.4, 0.9, 0.8), 0, -0.6, 0.4);
        const s = [em(1.1, 0.85, 0.05, -0.6, 0.4, 0.1), em(1.1, 0.85, 0.05, 0.6, 0.4, 0.1)];
        drive = (d) => {
          for (let k = 0; k < s.length; k++) {
            const m = s[k];
            m.emissive.copy(d.k);
            m.emissiveIntensity = 0.1 + d.a * (0.6 + 1.2 * (0.5 + 0.5 * Math.sin(2.6 * d.t + k * Math.PI))) + 1.8 * d.f;
          }
        };
        break;
      }
      case 1: {
        part(new THREE.BoxGeometry(1.6, 2.2, 0.2));
        const tubes = [0, 1, 2, 3].map((k) => em(0.22, 1.8, 0.22, -0.54 + 0.36 * k, 0, 0.2));
        drive = (d) => {
          for (let k = 0; k < tubes.length; k++) {
            const m = tubes[k];
            m.emissive.copy(d.k);
            m.emissiveIntensity = 0.06 + (4.6 * d.a > k ? 1 : 0) * (0.6 + 1.5 * d.a) + 0.9 * d.f;
          }
        };
        break;
      }
      case 2: {
        const face = em(1.6, 1.6, 0.1);
        const handMat = new THREE.SpriteMaterial({ map: glow, transparent: true, opacity: 0.2, depthWrite: false, blending: THREE.AdditiveBlending });
        const hand = new THREE.Group();
        const hs = new THREE.Sprite(handMat);
        hs.scale.set(0.7, 0.12, 1);
        hs.position.x = 0.35;
        hand.add(hs);
        hand.position.z = 0.1;
        group.add(hand);
        lit.push(handMat);
        drive = (d) => {
          this.radar += (0.8 + 7 * d.a + 4 * d.f) * d.dt;
          hand.rotation.z = this.radar;
          handMat.color.copy(pull(d, 0xffffff, 0.5));
          handMat.opacity = 0.2 + 0.5 * d.a + 0.3 * d.f;
          face.emissive.copy(d.k);
          face.emissiveIntensity = 0.06 + 0.7 * d.a + 1.2 * d.f;
        };
        break;
      }
      case 3: {
        const arm = new THREE.Group();
        const seg1 = part(new THREE.BoxGeometry(0.25, 1.4, 0.25), 0, 0.7, 0);
        arm.add(seg1);
        const tip = new THREE.Group();
        tip.position.y = 1.4;
        tip.add(new THREE.Mesh(new THREE.BoxGeometry(0.2, 1.1, 0.2), metal).translateY(0.55));
        arm.add(tip);
        arm.position.z = 0.3;
        group.add(arm);
        const tipLight = new THREE.SpriteMaterial({ map: glow, transparent: true, opacity: 0.04, depthWrite: false, blending: THREE.AdditiveBlending });
        const tl = new THREE.Sprite(tipLight);
        tl.position.y = 1.1;
        tl.scale.setScalar(0.6);
        tip.add(tl);
        lit.push(tipLight);
        drive = (d) => {
          this.armPhase += (0.2 + 1.4 * d.a) * d.dt;
          arm.rotation.z = 0.6 + 0.25 * Math.sin(this.armPhase);
          tip.rotation.z = -0.8 + 0.25 * Math.sin(this.armPhase);
          tipLight.color.copy(pull(d, 0xffb030, 0.5));
          tipLight.opacity = 0.04 + d.a * (0.3 + 0.15 * Math.sin(6 * d.t)) + 0.4 * d.f;
        };
        break;
      }
      case 4: {
        part(new THREE.CylinderGeometry(1, 1, 0.2, 24).rotateX(Math.PI / 2));
        const wheel = new THREE.Group();
        for (let k = 0; k < 3; k++) {
          const spoke = new THREE.Mesh(new THREE.BoxGeometry(0.1, 0.8, 0.08), metal);
          spoke.rotation.z = (k * 2 * Math.PI) / 3;
          spoke.position.set(Math.sin(-spoke.rotation.z) * 0.4, Math.cos(spoke.rotation.z) * 0.4, 0);
          wheel.add(spoke);
        }
        wheel.position.z = 0.2;
        group.add(wheel);
        const green = light(0.5, -0.7, 1.1, 0.2, 0x40ff70);
        const right = light(0.5, 0.7, 1.1);
        drive = (d) => {
          this.wheel += (6 * d.f + 1.2 * d.a) * d.dt;
          wheel.rotation.z = this.wheel;
          green.opacity = 0.05 + 0.4 * d.a;
          right.color.copy(d.k);
          right.opacity = 0.04 + 0.6 * d.f;
        };
        break;
      }
      case 5: {
        for (let k = 0; k < 3; k++) part(new THREE.CylinderGeometry(0.12, 0.12, 2.4, 8), -0.4 + 0.4 * k, 0, 0.2);
        part(new THREE.TorusGeometry(0.22, 0.06, 6, 12), -0.4, 0.3, 0.35);
        part(new THREE.TorusGeometry(0.22, 0.06, 6, 12), 0.4, -0.3, 0.35);
        const lamp = light(0.6, 0, 1.4);
        const puffMat = new THREE.SpriteMaterial({ map: glow, color: 0xbfd0e0, transparent: true, opacity: 0, depthWrite: false });
        const puff = new THREE.Sprite(puffMat);
        puff.position.set(0, 0.6, 0.5);
        puff.visible = false;
        group.add(puff);
        drive = (d) => {
          lamp.color.copy(d.k);
          lamp.opacity = 0.05 + 0.5 * d.a + 0.4 * d.f;
          if (d.f > 0.8 && this.puff < 0) this.puff = 0;
          if (this.puff >= 0) {
            this.puff += d.dt / PUFF_SEC;
            const u = Math.min(1, this.puff);
            puff.visible = true;
            puff.position.y = 0.6 + 0.9 * u;
            puff.scale.setScalar(0.5 + 1.6 * u);
            puffMat.opacity = 0.3 * (1 - u);
            if (this.puff >= 1) {
              this.puff = -1;
              puff.visible = false;
            }
          }
        };
        break;
      }
      case 6: {
        part(
          new THREE.CylinderGeometry(0.7, 0.7, 2, 20, 1, true),
          0, 0, 0.5,
          new THREE.MeshStandardMaterial({ color: 0x88aacc, transparent: true, opacity: 0.2, side: THREE.DoubleSide, depthWrite: false }),
        );
        const blobMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffffff, emissiveIntensity: 0.2 });
        const blob = part(new THREE.SphereGeometry(0.35, 14, 10), 0, 0, 0.5, blobMat);
        lit.push(blobMat);
        drive = (d) => {
          blob.position.y = 0.4 * Math.sin(1.6 * d.t);
          blob.scale.setScalar(1 + 0.5 * d.a + 0.4 * d.f);
          blobMat.emissive.copy(d.k);
          blobMat.emissiveIntensity = 0.2 + 1.8 * d.a + 2.4 * d.f;
        };
        break;
      }
      case 7: {
        const screen = em(1.7, 1.1, 0.05);
        const halo = light(2.6, 0, 0, 0.1);
        drive = (d) => {
          screen.emissive.copy(pull(d, 0xffffff, 0.7 * Math.min(1, d.f)));
          screen.emissiveIntensity = 0.12 + 1.5 * d.a + 2 * d.f;
          halo.color.copy(d.k);
          halo.opacity = Math.min(0.45, 0.04 + 0.22 * d.a + 0.4 * d.f);
        };
        break;
      }
      case 8: {
        part(new THREE.CylinderGeometry(0.5, 0.6, 0.5, 16), 0, -0.9, 0.4);
        const holoMat = new THREE.MeshBasicMaterial({ wireframe: true, transparent: true, opacity: 0.08, depthWrite: false, blending: THREE.AdditiveBlending });
        const holo = part(new THREE.OctahedronGeometry(0.6, 0), 0, 0, 0.4, holoMat);
        const under = light(1.2, 0, -0.6, 0.4);
        drive = (d) => {
          this.holo += (0.5 + 4 * d.a) * d.dt;
          holo.rotation.y = this.holo;
          holoMat.color.copy(d.k);
          holoMat.opacity = 0.08 + 0.5 * d.a + 0.4 * d.f;
          under.color.copy(d.k);
          under.opacity = 0.04 + 0.3 * d.a + 0.3 * d.f;
        };
        break;
      }
      case 9: {
        for (const x of [-0.4, 0.4]) part(new THREE.BoxGeometry(0.08, 3, 0.08), x, 0, 0.2);
        for (let k = 0; k < 6; k++) part(new THREE.BoxGeometry(0.8, 0.06, 0.06), 0, -1.25 + 0.5 * k, 0.2);
        const stripes = [em(0.9, 0.12, 0.05, 0, 1.55, 0.2), em(0.9, 0.12, 0.05, 0, -1.55, 0.2)];
        drive = (d) => {
          for (let k = 0; k < stripes.length; k++) {
            const m = stripes[k];
            m.emissive.copy(pull(d, 0xffb030, 0.4));
            m.emissiveIntensity = 0.1 + 1.8 * d.a + 2.4 * d.f;
          }
        };
        break;
      }
      case 10: {
        part(new THREE.TorusGeometry(0.7, 0.12, 8, 24), 0, 0, 0.1);
        const paneMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffffff, emissiveIntensity: 0.06 });
        part(new THREE.CircleGeometry(0.62, 24), 0, 0, 0.08, paneMat);
        lit.push(paneMat);
        const lamp = light(0.7, 0, 1.0, 0.2, 0xffc878);
        drive = (d) => {
          paneMat.emissive.copy(pull(d, 0xffc878, 0.6));
          paneMat.emissiveIntensity = 0.06 + 1.2 * d.a + 1.8 * d.f;
          lamp.opacity = 0.04 + 0.35 * d.a + 0.4 * d.f;
        };
        break;
      }
      case 11: {
        const strips: THREE.MeshStandardMaterial[] = [];
        for (let k = 0; k < 3; k++) {
          part(new THREE.BoxGeometry(1.6, 0.06, 0.5), 0, -0.8 + 0.8 * k, 0.25);
          for (let pl = 0; pl < 3; pl++) {
            part(new THREE.ConeGeometry(0.14, 0.35, 6), -0.5 + 0.5 * pl, -0.6 + 0.8 * k, 0.3, new THREE.MeshStandardMaterial({ color: 0x2e7a3a, roughness: 0.8 }));
          }
          strips.push(em(1.5, 0.05, 0.05, 0, -0.45 + 0.8 * k, 0.45));
        }
        drive = (d) => {
          for (let k = 0; k < strips.length; k++) {
            const m = strips[k];
            m.emissive.copy(pull(d, 0xc88aff, 0.4));
            m.emissiveIntensity = 0.08 + (3.4 * d.a > k ? 1 : 0) * (0.6 + 1.4 * d.a) + d.f;
          }
        };
        break;
      }
      case 12: {
        part(new THREE.BoxGeometry(1.4, 2.4, 0.1), 0, 0, -0.05, new THREE.MeshStandardMaterial({ color: 0x12151c }));
        part(new THREE.BoxGeometry(0.7, 0.9, 0.5), 0, -0.3, 0.3);
        const head = new THREE.Group();
        head.position.set(0, 0.45, 0.3);
        head.add(new THREE.Mesh(new THREE.BoxGeometry(0.5, 0.4, 0.4), metal));
        const eyeMat = new THREE.MeshStandardMaterial({ color: 0x000000, emissive: 0xffffff, emissiveIntensity: 0.12 });
        head.add(new THREE.Mesh(new THREE.BoxGeometry(0.34, 0.08, 0.05), eyeMat).translateZ(0.22));
        group.add(head);
        lit.push(eyeMat);
        const chest = light(0.4, 0, -0.2, 0.6);
        drive = (d) => {
          eyeMat.emissive.copy(d.k);
          eyeMat.emissiveIntensity = 0.12 + 2.2 * d.a + 2.8 * d.f;
          head.rotation.z = 0.1 * Math.sin(2.2 * d.t) + 0.25 * d.f;
          chest.color.copy(d.k);
          chest.opacity = 0.04 + 0.3 * d.a;
        };
        break;
      }
      case 13: {
        part(new THREE.BoxGeometry(0.9, 1.6, 0.4), 0, 0, 0.2, new THREE.MeshStandardMaterial({ color: 0xb01818, roughness: 0.5 }));
        const strobe = light(0.7, 0, 1.1, 0.3);
        drive = (d) => {
          this.blink += (2 + 10 * d.a) * d.dt;
          const on = Math.floor(this.blink) % 2 === 0;
          strobe.color.copy(pull(d, 0xff4030, 0.6));
          strobe.opacity = (on ? 0.25 + 0.4 * d.a : 0.03) + 0.4 * d.f;
        };
        break;
      }
      case 14: {
        part(new THREE.CylinderGeometry(0.06, 0.06, 1.6, 6), 0, -0.4, 0.3);
        const dish = part(new THREE.SphereGeometry(0.7, 16, 8, 0, Math.PI * 2, 0, Math.PI / 3), 0, 0.5, 0.3);
        dish.rotation.x = Math.PI / 2;
        const leds = [0, 1, 2].map((k) => light(0.3, -0.3 + 0.3 * k, -1.1, 0.3));
        drive = (d) => {
          for (let k = 0; k < leds.length; k++) {
            const m = leds[k];
            m.color.copy(d.k);
            m.opacity = 0.03 + 0.5 * d.a * Math.max(0, Math.sin((7 + 2.3 * k) * d.t + 2 * k)) + 0.35 * d.f;
          }
        };
        break;
      }
      default: {
        part(new THREE.CylinderGeometry(0.35, 0.35, 0.7, 8, 1, true), 0, 0, 0.35, new THREE.MeshStandardMaterial({ color: 0x444a55, wireframe: true }));
        const lamp = light(1, 0, 0, 0.35);
        drive = (d) => {
          lamp.color.copy(d.k);
          lamp.opacity = 0.04 + d.a * (0.35 + 0.25 * Math.sin(15 * d.t)) + 0.7 * d.f;
        };
        break;
      }
    }
    group.position.set(side * 6.45, -2.6 + 1.5 * ((i >> 1) % 4), 10 - 7.5 * i);
    group.rotation.y = -side * (Math.PI / 2 - 0.25);
    this.scene.add(group);
    return { group, side, drive, lit, lastAmp: 0, lastFlash: 0, lastColour: new THREE.Color() };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    const cal = frame.cal;

    // 1. Beat layer, sources or not.
    const r = this.reactor;
    r.updateFrom(input);
    const beatOn = r.beatConfidence > 0.4 && frame.energy > 0.02;
    this.beatPump = beatOn ? r.beatPulse() : 0;
    this.shipFlash *= Math.exp(-dt / FLASH_SEC);
    if (beatOn && r.onDownbeat) this.shipFlash = 1;

    // 2. Source layer: zero without sources.
    let kickLeft = 0;
    let kickRight = 0;
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      this.air = r.high();
      const right = r.pan("kick") > 0;
      kickLeft = right ? 0.35 * this.kick : this.kick;
      kickRight = right ? this.kick : 0.35 * this.kick;
    } else {
      this.kick = this.bassGlow = this.air = 0;
    }

    // 4 (envelopes and set pieces before the speed that the surge drives).
    this.surge *= Math.exp(-dt / SURGE_SEC);
    this.alert *= Math.exp(-dt / ALERT_SEC);
    const ev = this.sections.trackFrom(input);
    if (ev.change && ev.kind === "drop") {
      if (this.dropFlip % 2 === 0) this.surge = 1;
      else this.alert = 1;
      this.dropFlip++;
    }
    if (ev.change && this.droneProgress < 0) {
      this.droneProgress = 0;
      this.droneRuns++;
      this.drone.visible = true;
    }
    if (this.bloom) this.bloom.strength += 0.3 * this.shipFlash + 0.15 * tension;

    // 3. Speed and the ship's offset.
    this.speed = (8 + 22 * intensity) * (1 + 0.9 * this.surge) + 4 * this.beatPump + 3 * this.kick;
    const move = this.speed * dt;
    this.dist += move;
    this.shipOffset = (this.shipOffset + move) % LOOP;
    this.ship.position.z = this.shipOffset;
    this.ship.updateMatrixWorld();

    // Drone run.
    if (this.droneProgress >= 0) {
      this.droneProgress += dt / DRONE_SEC;
      const u = Math.min(1, this.droneProgress);
      this.drone.position.set(2.4 * Math.sin(3 * Math.PI * u), 1.6 * Math.sin(2 * Math.PI * u + 1) - 0.5, -90 + 110 * u);
      this.droneThrust.opacity = 0.2 + 0.2 * this.pulse;
      if (this.droneProgress >= 1) {
        this.droneProgress = -1;
        this.drone.visible = false;
      }
    }

    // 5. Camera.
    const wx = 1.2 * Math.sin(0.02 * this.dist);
    const wy = 0.7 * Math.sin(0.031 * this.dist) - 0.6;
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    const cam = this.camera;
    cam.position.x = wx;
    cam.position.y = wy;
    cam.position.z = 12 - 0.4 * this.beatPump;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.3 * wx;
    look.y = 0.4 * wy;
    look.z = -60;
    aimCamera(cam, look);
    this.roll.angle = -0.05 * Math.sin(0.02 * this.dist);
    rollCamera(cam, this.roll);

    // 6. Doors open on approach.
    const alert = this.alert;
    palColor(render, 0.4, this.col);
    const frameGlow = 0.08 + 0.3 * cal.bass + 0.25 * this.pulse + 0.25 * this.bassGlow + 0.3 * this.shipFlash;
    for (let i = 0; i < this.doors.length; i++) {
      const d = this.doors[i];
      const ahead = -(d.z + this.shipOffset) - 12;
      d.open = ahead <= 16 ? 1 : ahead >= 34 ? 0 : (34 - ahead) / 18;
      d.left.position.x = -7.2 * d.open;
      d.right.position.x = 7.2 * d.open;
      d.frame.emissive.copy(this.col);
      d.frame.emissiveIntensity = frameGlow;
    }

    // 7. Ribs and deck strip, pulled toward red by the alert.
    palColor(render, 0.35, this.ribMat.emissive).lerp(this.red, 0.8 * alert);
    this.ribMat.emissiveIntensity = 0.04 + 0.22 * cal.bass + 0.18 * this.pulse + 0.3 * alert + 0.2 * this.bassGlow + 0.25 * this.shipFlash;
    palColor(render, 0.5, this.stripMat.emissive).lerp(this.red, 0.8 * alert);
    this.stripMat.emissiveIntensity =
      0.15 + 0.7 * cal.bass + 0.5 * this.pulse + 0.6 * this.surge + 0.4 * tension + 0.5 * alert +
      Math.min(0.7, 0.4 * this.bassGlow + 0.4 * this.kick) + 0.3 * this.shipFlash;

    // 8. Kick wave.
    this.kickWaveZ += KICK_WAVE_SPEED * dt;
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    if ((low > 0.85 || this.kick > 0.5) && this.kickWaveZ > KICK_WAVE_GAP) this.kickWaveZ = 0;

    // 9. Wall fittings.
    this.driveFittings(input, move, render);

    // 10. Shuttle engines answer the voices on their side.
    let fl = 0;
    let fr = 0;
    const voices = frame.voices;
    for (let i = 0; i < 16; i++) {
      if ((voices[i] ? voices[i].pan : 0) < 0) fl = Math.max(fl, this.vFlash[i]);
      else fr = Math.max(fr, this.vFlash[i]);
    }
    this.engineLeft = Math.min(0.7, 0.05 + 0.6 * fl + 0.25 * this.surge + 0.4 * kickLeft);
    this.engineRight = Math.min(0.7, 0.05 + 0.6 * fr + 0.25 * this.surge + 0.4 * kickRight);
    for (let j = 0; j < this.engines.length; j++) {
      const e = this.engines[j];
      e.mat.opacity = e.side < 0 ? this.engineLeft : this.engineRight;
    }

    // 11. Gantry lights.
    palColor(render, 0.2, this.gantryMat.emissive);
    this.gantryMat.emissiveIntensity = 0.18 + 0.5 * cal.onsetDensity + 0.4 * this.pulse + 0.35 * this.air + 0.2 * this.shipFlash;

    // 12. Core.
    this.core.rotation.x += (0.3 + 1.2 * intensity) * dt;
    this.core.rotation.y += (0.45 + 1.6 * intensity) * dt;
    const cs = this.core.scale;
    cs.x = cs.y = cs.z = 1 + 0.35 * this.pulse + 0.45 * this.surge + 0.15 * this.kick + 0.2 * this.shipFlash;
    palColor(render, 0.75, this.coreMat.emissive).lerp(this.white, Math.min(1, Math.max(0.6 * this.pulse, this.surge)));
    this.coreMat.emissiveIntensity =
      0.5 + 1.2 * intensity + 1.6 * this.pulse + 3 * this.surge + 0.8 * this.bassGlow + 0.6 * this.kick + 0.8 * this.shipFlash;
    this.coreHalo.material.color.copy(this.coreMat.emissive);
    this.coreHalo.material.opacity = Math.min(
      0.6, 0.08 + 0.18 * intensity + 0.3 * this.pulse + 0.4 * this.surge + 0.2 * this.bassGlow + 0.2 * this.shipFlash,
    );

    // 13. Arcs from the core while it is near and surging.
    const coreWorld = this.core.getWorldPosition(this.v);
    if (coreWorld.z > -60 && coreWorld.z < 20 && (this.surge > 0.25 || this.pulse > 0.85)) {
      const a = Math.random() * Math.PI * 2;
      const rr = Math.random();
      this.arcs.fire(coreWorld.x, coreWorld.y, coreWorld.z, 36 * Math.cos(a), 26 * (rr - 0.3), 18 * Math.sin(a));
    }
    this.arcs.update(dt);

    // 14. Steam vents.
    this.updateVents(input);

    // 15. Wall blinkers move with the ship.
    const ba = this.blinkers.geometry.getAttribute("position") as THREE.BufferAttribute;
    const bp = ba.array as Float32Array;
    for (let i = 0; i < N_BLINKERS; i++) {
      let z = this.blinkerZ[i] + move;
      if (z > 16) z -= LOOP;
      this.blinkerZ[i] = z;
      bp[i * 3 + 2] = z;
    }
    ba.needsUpdate = true;
    const bm = this.blinkers.material as THREE.PointsMaterial;
    palColor(render, 0.25, bm.color);
    bm.opacity = 0.25 + 0.4 * cal.onsetDensity + 0.25 * this.pulse + Math.min(0.5, 0.35 * this.air + 0.2 * this.shipFlash);

    // 16. Dust.
    const da = this.dust.geometry.getAttribute("position") as THREE.BufferAttribute;
    const dp = da.array as Float32Array;
    for (let i = 0; i < N_DUST; i++) {
      let z = this.dustZ[i] + 0.9 * move;
      if (z > 13) z -= LOOP;
      this.dustZ[i] = z;
      dp[i * 3 + 2] = z;
    }
    da.needsUpdate = true;
    (this.dust.material as THREE.PointsMaterial).opacity = 0.2 + 0.3 * render.richness + 0.2 * this.bassGlow;

    // 17. Background and fog.
    const bg = render.bg;
    this.palBg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    const sky = this.scene.background as THREE.Color;
    sky.copy(this.bg).lerp(this.palBg, 0.3).lerp(this.deepBlue, 0.4 * this.surge).lerp(this.deepBlue, 0.25 * this.shipFlash);
    (this.scene.fog as THREE.FogExp2).color.copy(sky);
  }

  private driveFittings(input: ModeInput, move: number, render: RenderParams): void {
    const voices = input.frame.voices;
    const wz = this.kickWaveZ;
    const k = this.fitCol;
    this.driveIn.k = k;
    for (let i = 0; i < N_FITTINGS; i++) {
      const ft = this.fittings[i];
      const g = ft.group;
      g.position.z += move;
      if (g.position.z > 16) {
        g.position.z -= CONSOLE_LOOP;
        const pan = voices[i] ? voices[i].pan : 0;
        const side = pan > 0 ? 1 : pan < 0 ? -1 : i % 2 === 0 ? -1 : 1;
        ft.side = side;
        g.position.x = side * 6.45;
        g.position.y = rand(-2.6, 2.0);
        g.rotation.y = -side * (Math.PI / 2 - 0.25);
      }
      const dz = g.position.z + wz;
      const f = Math.min(1.2, this.vFlash[i] + 0.4 * Math.exp(-(dz * dz) / (2 * 9 * 9)));
      const a = Math.min(1.2, (voices[i] ? voices[i].amp : 0) + 0.3 * this.alert);
      palColorOf(render, i, 16, k).lerp(this.red, 0.75 * this.alert);
      const d = this.driveIn;
      d.a = a;
      d.f = f;
      d.t = input.timeSec;
      d.dt = input.dt;
      ft.drive(d);
      ft.lastAmp = a;
      ft.lastFlash = f;
      ft.lastColour.copy(k);
    }
  }

  /** Takes the input rather than its step time: a number handed to a call not inlined is boxed. */
  private updateVents(input: ModeInput): void {
    const dt = input.dt;
    const voices = input.frame.voices;
    for (let i = 0; i < voices.length && i < 16; i++) {
      const v = voices[i];
      if (!v?.onset || v.amp <= 0.25) continue;
      let vent: Vent | null = null;
      for (let j = 0; j < this.vents.length && !vent; j++) if (this.vents[j].age < 0) vent = this.vents[j];
      if (!vent) break;
      const side = v.pan > 0 ? 1 : v.pan < 0 ? -1 : i % 2 === 0 ? -1 : 1;
      vent.side = side;
      vent.age = 0;
      vent.sprite.position.set(side * 5.8, rand(-1, 2), rand(-38, -8));
      vent.sprite.visible = true;
    }
    for (let n = 0; n < this.vents.length; n++) {
      const vent = this.vents[n];
      if (vent.age < 0) continue;
      vent.age += dt;
      const u = vent.age / VENT_SEC;
      if (u >= 1) {
        vent.age = -1;
        vent.sprite.visible = false;
        vent.sprite.material.opacity = 0;
        continue;
      }
      vent.sprite.position.x = vent.side * (5.8 - 1.6 * u);
      vent.sprite.scale.setScalar(2 + 4 * u);
      vent.sprite.material.opacity = 0.4 * (1 - u);
    }
  }

  override probe(): ProbeState {
    const drawn = (o: THREE.Points) => Math.min(o.geometry.drawRange.count, o.geometry.getAttribute("position").count);
    const hex = (c: THREE.Color) => c.getHex();
    return {
      ...super.probe(),
      shipOffset: this.shipOffset,
      dist: this.dist,
      speed: this.speed,
      surge: this.surge,
      alert: this.alert,
      dropFlip: this.dropFlip,
      kickWaveZ: this.kickWaveZ,
      shipFlash: this.shipFlash,
      droneProgress: this.droneProgress,
      droneRuns: this.droneRuns,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      beatPump: this.beatPump,
      engineLeft: this.engineLeft,
      engineRight: this.engineRight,
      doors: this.doors.map((d) => ({ ahead: -(d.z + this.shipOffset) - 12, open: d.open, leaf: d.right.position.x })),
      fittingAmp: this.fittings.map((f) => f.lastAmp),
      fittingColour: this.fittings.map((f) => f.lastColour.getHex()),
      ribColour: this.ribMat ? hex(this.ribMat.emissive) : null,
      stripColour: this.stripMat ? hex(this.stripMat.emissive) : null,
      hullTextures: this.hullTextures.length,
      counts: {
        ribs: this.ribMesh?.count,
        gantry: this.gantryMesh?.count,
        outsideStars: this.outsideStars ? drawn(this.outsideStars) : 0,
        blinkers: this.blinkers ? drawn(this.blinkers) : 0,
        dust: this.dust ? drawn(this.dust) : 0,
      },
    };
  }
}
