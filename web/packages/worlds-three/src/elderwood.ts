// Elderwood: a slow walk down a dark path through an old enchanted forest over
// a day-and-night cycle. Bark-textured trees with lumpy canopies, a rippling
// creek beside the path, lanterns on posts, standing stones, gnomes with
// lamps, fireflies, canopy lights, ground mist and a giant elder tree with
// glowing veins. Sixteen fungal and plant props, one per voice, glow in
// their voice's colour; six fairies fly to whichever prop flashes hardest.
// Drops alternate between the elder tree awakening and a rising fairy storm,
// and a set piece comes at least every 70 s; a stag crosses at each section
// change. Everything is built once and recycled as the walk goes on.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { palColor, spreadPan, VOICES, type ProbeState } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { BurstPool, JourneyRig, StreakPool, type RigReading } from "./rig";
import { bumpTexture, canvas, glowTexture, lcg } from "./textures";
import { addMesh, glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { capRing, forestRig, glowCloud, groundPool, propSprite, stepRow, twinkleRow, vividColour, GroveWorld, VoiceProps, type PropStep } from "./kits/walkProps";
import { groveSourceLayer } from "./kits/sourceLayers";
import { refreshIndexedNormals } from "./kits/normals";

export const TRACK = 480;
export const PROP_SPAN = 300;
export const N_TREE = 70;
export const N_FLY = 260;
export const N_SWARM = 90;
export const N_CANOPY = 240;
export const N_LANTERN = 22;
export const N_STONE = 6;
export const N_GNOME = 5;
export const N_MIST = 14;
export const N_FAIRY = 6;
export const N_VEIN = 7;
export const STORM_PARTICLES = 60;
/** The overdue counter's value at start, and the longest wait between set pieces. */
export const OVERDUE_START = 30;
export const OVERDUE_EVERY = 70;
export const STAG_SEC = 7;
/** Each prop's least clearance beside the path and the height fairies circle it at. */
export const MIN_CLEAR = [3, 3.2, 2.4, 1.6, 3, 1.4, 1.5, 1.8, 1.6, 1.8, 0.9, 1.3, 1.6, 1, 1, 1];
export const HOVER = [3.4, 2.4, 4.4, 5.2, 2.2, 3.6, 2.6, 3.8, 2.2, 2.4, 4.2, 2.2, 2.4, 3, 2, 1.6];

const TREE_LIMIT = 14;
const PROP_LIMIT = 16;
const LANTERN_LIMIT = 12;
const FLY_LIMIT = 12;
const ELDER_LIMIT = 60;
const ELDER_SPAN = 700;
const TAU = Math.PI * 2;
const WHITE = new THREE.Color(0xffffff);
const SWARM_PHASE = [1, 3.1];
const GNOME_COATS = [0x8a2a2a, 0x2a5a8a, 0x3a7a3a, 0x8a6a2a, 0x6a3a8a];

/** Where a recycled prop stands: on its voice's side, never closer to the path than its clearance. */
export function propX(pan: number, k: number, r: number): number {
  const s = spreadPan(pan, k);
  return Math.sign(s) * Math.max(4.5 + MIN_CLEAR[k], 22 * Math.abs(s) + 4 + 4 * r);
}

/** The fairy's pick among drawn props: the strongest flash, the first drawn on a tie. */
export function pickTarget(drawn: readonly number[], flash: (k: number) => number): number {
  let best = drawn[0];
  for (let j = 1; j < drawn.length; j++) if (flash(drawn[j]) > flash(best)) best = drawn[j];
  return best;
}

/** Dark purple-brown bark: vertical fibre strips and dark cracks, wrapping horizontally. */
function barkTexture(): THREE.CanvasTexture {
  const [c, ctx] = canvas(128, 256);
  const r = lcg(7);
  ctx.fillStyle = "#2a1e26";
  ctx.fillRect(0, 0, 128, 256);
  for (let x = 0; x < 128; x += 2 + Math.floor(r() * 3)) {
    const l = 14 + Math.floor(r() * 14);
    ctx.fillStyle = `rgb(${l + 18},${l + 6},${l + 14})`;
    ctx.fillRect(x, 0, 1 + Math.floor(r() * 2), 256);
  }
  ctx.strokeStyle = "rgba(8,4,8,0.85)";
  for (let i = 0; i < 300; i++) {
    const x = r() * 128;
    const y = r() * 256;
    const len = 6 + r() * 22;
    ctx.lineWidth = 0.6 + r() * 1.4;
    ctx.beginPath();
    ctx.moveTo(x, y);
    ctx.lineTo(x + (r() - 0.5) * 4, y + len);
    ctx.stroke();
    // Cracks that leave one edge go on at the other, so the bark wraps.
    if (x > 124) {
      ctx.beginPath();
      ctx.moveTo(x - 128, y);
      ctx.lineTo(x - 128 + (r() - 0.5) * 4, y + len);
      ctx.stroke();
    }
  }
  const t = new THREE.CanvasTexture(c as HTMLCanvasElement);
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  t.colorSpace = THREE.SRGBColorSpace;
  return t;
}

/** The trunk's radius at height fraction u: a root flare of 1.5 narrowing to 0.18 at the top. */
export const trunkRadius = (u: number): number => 0.18 + 0.5 * (1 - u) + 0.82 * Math.exp(-u * 9);

/** The trunk lathe: 18 high, nine sides. */
function trunkGeometry(): THREE.LatheGeometry {
  const pts: THREE.Vector2[] = [];
  for (let i = 0; i <= 12; i++) pts.push(new THREE.Vector2(trunkRadius(i / 12), (i / 12) * 18));
  return new THREE.LatheGeometry(pts, 9);
}

/** A lumpy canopy: a sphere of radius 4.6 with a sine-displaced surface. */
function canopyGeometry(): THREE.BufferGeometry {
  const g = new THREE.SphereGeometry(4.6, 12, 9);
  const p = g.getAttribute("position") as THREE.BufferAttribute;
  const v = new THREE.Vector3();
  for (let i = 0; i < p.count; i++) {
    v.fromBufferAttribute(p, i);
    const k = 1 + 0.14 * Math.sin(2.3 * v.x + 1.1) * Math.sin(1.9 * v.y) + 0.1 * Math.sin(2.7 * v.z + 0.6);
    v.multiplyScalar(k);
    p.setXYZ(i, v.x, v.y * 0.8, v.z);
  }
  return g.toNonIndexed();
}

/** Bulbous foot, skirt ring at 1.7, cap rim of radius 1.62 curling up at 2.95, crown at 3.8; eleven sides. */
function mushroomGeometry(): THREE.LatheGeometry {
  const pts = [
    [0, 0], [0.42, 0.02], [0.5, 0.3], [0.36, 0.8], [0.26, 1.5], [0.5, 1.68], [0.24, 1.74], [0.22, 2.6],
    [1.5, 2.85], [1.62, 2.95], [1.4, 3.3], [0.9, 3.65], [0, 3.8],
  ].map(([x, y]) => new THREE.Vector2(x, y));
  return new THREE.LatheGeometry(pts, 11);
}

interface Prop {
  group: THREE.Group;
  drive: (p: Prop, c: THREE.Color, s: PropStep) => void;
  amp: number;
  flash: number;
  /** The prop's main glowing value this frame. */
  glow: number;
  recycled: number;
  spread: number;
  colour: THREE.Color;
}

interface Fairy {
  group: THREE.Group;
  left: THREE.Mesh;
  right: THREE.Mesh;
  halo: THREE.Sprite;
  target: number;
  timer: number;
  orbit: number;
  seed: number;
  draws: number[];
  retargets: number;
}

export class ElderwoodWorld extends GroveWorld {
  dist = 0;
  speed = 4.5;
  wander = 0;
  /** The camera's height over its rest, 2.6: the footstep bob and the kick. */
  bob = 0;
  dropOverdue = OVERDUE_START;
  setPieces = 0;
  awakenings = 0;
  storms = 0;
  awaken = 0;
  nightGlow = 1;
  stagT = -1;
  stags = 0;
  elderZ = -260;
  elderX = -16;
  lanternOpacity = 0;
  lampOpacity = 0;
  mistOpacity = 0;
  fireflyOpacity = 0;
  swarmOpacity = [0, 0];
  canopyOpacity = 0;
  creekEmissive = 0;
  wispsFired = 0;
  readonly veinOpacity = new Float32Array(N_VEIN);
  readonly kickWave = new KickWave(320, 130, 11);
  rig!: JourneyRig;
  private reading: RigReading | null = null;

  trunks!: THREE.InstancedMesh;
  canopies!: THREE.InstancedMesh;
  fireflies!: THREE.Points;
  swarms: THREE.Points[] = [];
  canopyLights!: THREE.Points;
  storm!: BurstPool;
  wisps!: StreakPool;
  private creek!: THREE.Mesh;
  private creekMat!: THREE.MeshStandardMaterial;
  private readonly treeX = new Float32Array(N_TREE);
  private readonly treeZ = new Float32Array(N_TREE);
  private readonly treeScale = new Float32Array(N_TREE);
  private readonly treeYaw = new Float32Array(N_TREE);
  private readonly treeSeed = new Float32Array(N_TREE);
  private readonly flySeed = new Float32Array(N_FLY);
  private props: Prop[] = [];
  private readonly voiceProps = new VoiceProps(this.props, {
    limit: PROP_LIMIT,
    span: PROP_SPAN,
    cap: 1.2,
    wave: null,
    waveGain: 0,
    place: (p: Prop, pan: number, k: number) => {
      p.spread = spreadPan(pan, k);
      p.group.position.x = propX(pan, k, Math.random());
      p.recycled++;
    },
    colour: (render: RenderParams, k: number, p: Prop) => vividColour(render, k, p.colour, this.hsl),
    drive: (p: Prop, c: THREE.Color, s: PropStep) => p.drive(p, c, s),
  });
  private fairies: Fairy[] = [];
  private lanterns: { group: THREE.Group; flame: THREE.Sprite }[] = [];
  private stones: THREE.Mesh[] = [];
  private gnomes: { group: THREE.Group; lamp: THREE.Sprite }[] = [];
  private mist: THREE.Sprite[] = [];
  private elder!: THREE.Group;
  private veins: THREE.Sprite[] = [];
  private stag!: THREE.Group;
  private puffs = [-1, -1, -1];
  private readonly hsl = { h: 0, s: 0, l: 0 };
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p3 = new THREE.Vector3();
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly s3 = new THREE.Vector3();
  private readonly v3 = new THREE.Vector3();
  private readonly stormColour = new THREE.Color().setRGB(0.85, 0.78, 1);

  constructor() {
    super();
    this.bloomThresholdBase = 0.34;
    this.bloomStrengthBase = 0.6;
    this.envIntensity = 0.3;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(
      scene,
      forestRig({
        night: 0x0a0c1c,
        day: 0x547294,
        dayLengthSec: 300,
        ambientNightI: 1.5,
        ambientDayI: 2,
        dirNightI: 0.75,
        fogNight: 0.012,
        fogDay: 0.009,
        celestial: { stars: 400 },
      }),
    );

    const bump = ownCopy(bumpTexture());
    bump.wrapS = bump.wrapT = THREE.RepeatWrapping;
    bump.repeat.set(24, 40);
    const floor = new THREE.Mesh(
      new THREE.PlaneGeometry(300, 560),
      new THREE.MeshStandardMaterial({ color: 0x0c1612, roughness: 1, bumpMap: bump, bumpScale: 0.5 }),
    );
    floor.rotation.x = -Math.PI / 2;
    floor.position.z = -260;
    floor.receiveShadow = true;
    scene.add(floor);
    const path = new THREE.Mesh(new THREE.PlaneGeometry(4.6, 560), new THREE.MeshStandardMaterial({ color: 0x1c1822, roughness: 1 }));
    path.rotation.x = -Math.PI / 2;
    path.position.set(0, 0.02, -260);
    path.receiveShadow = true;
    scene.add(path);

    // Trees: a trunk and a canopy per tree, two instanced meshes cut by the same prefix.
    const bark = barkTexture();
    bark.repeat.set(3, 2);
    const trunkGeo = trunkGeometry();
    const barkMat = new THREE.MeshStandardMaterial({ color: 0xffffff, map: bark, roughness: 0.95 });
    this.trunks = new THREE.InstancedMesh(trunkGeo, barkMat, N_TREE);
    this.trunks.castShadow = true;
    const canopyGeo = canopyGeometry();
    const leafMat = new THREE.MeshStandardMaterial({ color: 0x14241e, roughness: 0.9, flatShading: true });
    this.canopies = new THREE.InstancedMesh(canopyGeo, leafMat, N_TREE);
    for (const m of [this.trunks, this.canopies]) {
      m.frustumCulled = false;
      scene.add(m);
    }
    for (let i = 0; i < N_TREE; i++) {
      this.treeX[i] = (i % 2 === 0 ? -1 : 1) * rand(6.5, 32.5);
      this.treeZ[i] = TREE_LIMIT - (i / N_TREE) * TRACK;
      this.treeScale[i] = rand(0.8, 2.1);
      this.treeYaw[i] = rand(0, TAU);
      this.treeSeed[i] = rand(0, TAU);
    }
    this.st.move = 0;
    this.st.t = 0;
    this.writeTrees({ wind: 0 });

    // Path props.
    for (let k = 0; k < VOICES; k++) {
      const prop = this.makeProp(k, glow);
      const side = k % 2 === 0 ? -1 : 1;
      prop.group.position.set(side * (4.5 + MIN_CLEAR[k] + rand(0, 9)), 0, -(PROP_SPAN * k) / VOICES);
      prop.group.traverse((o) => {
        const m = o as THREE.Mesh;
        if (!m.isMesh) return;
        m.castShadow = true;
        // Two-sided parts cast from their back faces like the rest, so the shadow pass needs
        // no program of its own that would first compile when such a prop nears the light.
        const mat = m.material as THREE.Material;
        if (mat.side === THREE.DoubleSide) mat.shadowSide = THREE.BackSide;
      });
      scene.add(prop.group);
      this.props.push(prop);
    }

    // Lanterns: pairs every 480/11 units.
    const metal = new THREE.MeshStandardMaterial({ color: 0x2a2a30, roughness: 0.5, metalness: 0.7 });
    const postGeo = new THREE.CylinderGeometry(0.07, 0.09, 2.4, 6);
    const cageGeo = new THREE.CylinderGeometry(0.22, 0.18, 0.45, 6, 1, true);
    for (let i = 0; i < N_LANTERN; i++) {
      const g = new THREE.Group();
      const post = new THREE.Mesh(postGeo, metal);
      post.position.y = 1.2;
      const cage = new THREE.Mesh(cageGeo, metal);
      cage.position.y = 2.55;
      const flame = glowSprite(0.9, 1.1, 0xffc878, 0);
      flame.position.y = 2.55;
      post.castShadow = true;
      g.add(post, cage, flame);
      g.position.set((i % 2 === 0 ? -1 : 1) * rand(3.4, 4.1), 0, LANTERN_LIMIT - 6 - Math.floor(i / 2) * (TRACK / 11));
      scene.add(g);
      this.lanterns.push({ group: g, flame });
    }

    // Standing stones.
    const stoneMat = new THREE.MeshStandardMaterial({ color: 0x4a4e58, roughness: 0.9, flatShading: true });
    for (let i = 0; i < N_STONE; i++) {
      const h = rand(2.6, 4.4);
      const geo = new THREE.BoxGeometry(1.1, h, 0.7, 2, 3, 1).toNonIndexed();
      const p = geo.getAttribute("position") as THREE.BufferAttribute;
      for (let j = 0; j < p.count; j++) p.setXYZ(j, p.getX(j) * (1 + 0.15 * Math.sin(5 * p.getY(j))), p.getY(j) + h / 2, p.getZ(j) * (1 + 0.2 * Math.cos(3 * p.getY(j))));
      geo.computeVertexNormals();
      const s = new THREE.Mesh(geo, stoneMat);
      s.castShadow = true;
      this.placeStone(s);
      s.position.z = PROP_LIMIT - 30 - (i / N_STONE) * TRACK;
      scene.add(s);
      this.stones.push(s);
    }

    // The creek: its surface is rewritten each frame; the plane itself never moves.
    const creekGeo = new THREE.PlaneGeometry(2.6, 560, 4, 60);
    creekGeo.rotateX(-Math.PI / 2);
    this.creekMat = new THREE.MeshStandardMaterial({ color: 0x122430, roughness: 0.1, metalness: 0.5, emissive: 0x2a4a5a, emissiveIntensity: 0.08 });
    this.creek = new THREE.Mesh(creekGeo, this.creekMat);
    this.creek.position.set(7.8, 0.04, -260);
    this.creek.receiveShadow = true;
    scene.add(this.creek);

    // Fireflies, two swarms and the canopy lights: additive points.
    const fp = new Float32Array(N_FLY * 3);
    for (let i = 0; i < N_FLY; i++) {
      fp.set([rand(-28, 28), rand(0.8, 9.8), rand(-470, 10)], i * 3);
      this.flySeed[i] = rand(0, TAU);
    }
    this.fireflies = glowCloud(this.scene, fp, 0xffffff, 0.55, glow);
    for (const [s, colour] of [0xf0e8a8, 0xc9f2b8].entries()) {
      const sp = new Float32Array(N_SWARM * 3);
      const cx = (s === 0 ? -1 : 1) * rand(6, 12);
      const cz = -40 - 90 * s;
      for (let i = 0; i < N_SWARM; i++) sp.set([cx + rand(-4, 4), rand(0.8, 4.5), cz + rand(-5, 5)], i * 3);
      this.swarms.push(glowCloud(this.scene, sp, colour, 0.5, glow));
    }
    const cp = new Float32Array(N_CANOPY * 3);
    for (let i = 0; i < N_CANOPY; i++) cp.set([rand(-30, 30), rand(12, 21), rand(FLY_LIMIT - TRACK, FLY_LIMIT)], i * 3);
    this.canopyLights = glowCloud(this.scene, cp, 0xbfe8d8, 0.34, glow);

    // Gnomes.
    const skin = new THREE.MeshStandardMaterial({ color: 0xd8a888, roughness: 0.8 });
    const beard = new THREE.MeshStandardMaterial({ color: 0xe8e4dc, roughness: 1 });
    for (let i = 0; i < N_GNOME; i++) {
      const g = new THREE.Group();
      const coatMat = new THREE.MeshStandardMaterial({ color: GNOME_COATS[i], roughness: 0.8 });
      const coat = new THREE.Mesh(new THREE.ConeGeometry(0.32, 0.7, 8), coatMat);
      coat.position.y = 0.35;
      const head = new THREE.Mesh(new THREE.SphereGeometry(0.16, 8, 6), skin);
      head.position.y = 0.82;
      const bd = new THREE.Mesh(new THREE.ConeGeometry(0.14, 0.3, 6), beard);
      bd.position.set(0, 0.66, 0.1);
      bd.rotation.x = Math.PI;
      const hat = new THREE.Mesh(new THREE.ConeGeometry(0.17, 0.5, 8), coatMat);
      hat.position.y = 1.15;
      const lamp = glowSprite(0.7, 0.7, 0xffc878, 0);
      lamp.position.set(0.35, 0.6, 0.1);
      for (const m of [coat, head, hat]) m.castShadow = true;
      g.add(coat, head, bd, hat, lamp);
      this.placeGnome(g);
      g.position.z = -25 - 96 * i;
      scene.add(g);
      this.gnomes.push({ group: g, lamp });
    }

    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(rand(42, 70), 7, 0xa9b8d8, 0);
      m.position.set(rand(-30, 30), 1.2, PROP_LIMIT - (i / N_MIST) * TRACK - rand(0, TRACK / N_MIST));
      this.mist.push(m);
      scene.add(m);
    }

    // The elder tree: trunk and canopy at 3.2 and 3.4 times, veins up the trunk.
    this.elder = new THREE.Group();
    const et = new THREE.Mesh(trunkGeo, barkMat);
    et.scale.setScalar(3.2);
    et.castShadow = true;
    const ec = new THREE.Mesh(canopyGeo, leafMat);
    ec.scale.setScalar(3.4);
    ec.position.y = 52;
    this.elder.add(et, ec);
    for (let v = 0; v < N_VEIN; v++) {
      const s = glowSprite(1.4, 3.2, 0xffffff, 0);
      const ang = 0.5 + 0.45 * v;
      const h = 4 + 4.6 * v;
      // Low on the trunk the flare is wider than the veins' radius: they sit on the bark there.
      const rad = Math.max(1.9, 3.2 * trunkRadius(h / 57.6) + 0.15);
      s.position.set(rad * Math.sin(ang) * (v % 2 === 0 ? 1 : -1), h, rad * Math.cos(ang));
      this.veins.push(s);
      this.elder.add(s);
    }
    this.elder.position.set(this.elderX, 0, this.elderZ);
    scene.add(this.elder);

    // The storm and the wisps.
    this.storm = new BurstPool(scene, glow, 1, STORM_PARTICLES, { size: 0.5, life: 2.4, gravity: -1.5 });
    this.wisps = new StreakPool(scene, { color: 0xbfe8ff, life: 1.3, trail: 0.3, count: 4 });

    this.makeFairies(glow);
    this.makeStag();
  }

  private placeStone(s: THREE.Mesh): void {
    const side = Math.random() < 0.5 ? -1 : 1;
    s.position.x = side * rand(6, 14);
    s.rotation.set(rand(-0.08, 0.08), rand(0, TAU), rand(-0.1, 0.1));
  }

  private placeGnome(g: THREE.Group): void {
    const side = Math.random() < 0.5 ? -1 : 1;
    g.position.x = side * rand(4.2, 9.2);
    g.rotation.y = rand(0, TAU);
  }

  private makeFairies(glow: THREE.Texture): void {
    const body = new THREE.MeshStandardMaterial({ color: 0xeae0ff, emissive: 0xd8c8ff, emissiveIntensity: 0.6 });
    const wingMat = new THREE.MeshBasicMaterial({ color: 0xd8f0ff, transparent: true, opacity: 0.55, side: THREE.DoubleSide, depthWrite: false });
    const bodyGeo = new THREE.CapsuleGeometry(0.06, 0.18, 3, 6);
    const wingGeo = new THREE.PlaneGeometry(0.3, 0.2);
    for (let i = 0; i < N_FAIRY; i++) {
      const g = new THREE.Group();
      const b = new THREE.Mesh(bodyGeo, body);
      const left = new THREE.Mesh(wingGeo, wingMat);
      const right = new THREE.Mesh(wingGeo, wingMat);
      left.position.x = -0.16;
      right.position.x = 0.16;
      const halo = new THREE.Sprite(new THREE.SpriteMaterial({ map: glow, color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending }));
      halo.scale.set(1.6, 1.6, 1);
      g.add(b, left, right, halo);
      const target = 2 * i;
      const p = this.props[target].group.position;
      g.position.set(p.x + 2.2, HOVER[target] + 0.6, p.z);
      this.scene.add(g);
      this.fairies.push({ group: g, left, right, halo, target, timer: rand(3, 7), orbit: rand(0, TAU), seed: rand(0, TAU), draws: [], retargets: 0 });
    }
  }

  private makeStag(): void {
    const hide = new THREE.MeshStandardMaterial({ color: 0x6a4a32, roughness: 0.85 });
    const horn = new THREE.MeshStandardMaterial({ color: 0xd8ccb0, roughness: 0.7 });
    const g = new THREE.Group();
    const body = new THREE.Mesh(new THREE.CapsuleGeometry(0.55, 1.6, 4, 8), hide);
    body.rotation.z = Math.PI / 2;
    body.position.y = 1.7;
    const neck = new THREE.Mesh(new THREE.CylinderGeometry(0.2, 0.3, 0.9, 6), hide);
    neck.position.set(1.1, 2.3, 0);
    neck.rotation.z = -0.6;
    const head = new THREE.Mesh(new THREE.ConeGeometry(0.22, 0.7, 6), hide);
    head.position.set(1.5, 2.75, 0);
    head.rotation.z = -Math.PI / 2;
    g.add(body, neck, head);
    for (const s of [-1, 1]) {
      const beam = new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.05, 0.9, 4), horn);
      beam.position.set(1.35, 3.3, 0.15 * s);
      beam.rotation.x = -0.4 * s;
      g.add(beam);
      for (let k = 0; k < 3; k++) {
        const tine = new THREE.Mesh(new THREE.CylinderGeometry(0.02, 0.035, 0.35, 4), horn);
        tine.position.set(1.35 + 0.08 * k, 3.05 + 0.22 * k, (0.25 + 0.08 * k) * s);
        tine.rotation.set(-0.7 * s, 0, 0.4);
        g.add(tine);
      }
    }
    for (const [x, z] of [[-0.7, -0.25], [-0.7, 0.25], [0.7, -0.25], [0.7, 0.25]]) {
      const leg = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.05, 1.3, 5), hide);
      leg.position.set(x, 0.65, z);
      g.add(leg);
    }
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) o.castShadow = true;
    });
    g.visible = false;
    g.position.set(-40, 0, -64);
    this.stag = g;
    this.scene.add(g);
  }

  private lit(m: THREE.MeshStandardMaterial, c: THREE.Color, v: number): number {
    m.emissive.copy(c);
    m.emissiveIntensity = v;
    return v;
  }

  /** A lathe mushroom of `scale`, foot to crown in one glowing material. */
  private lathe(g: THREE.Group, scale: number, x: number, z: number, cap: THREE.MeshStandardMaterial): THREE.Mesh {
    const m = addMesh(g, mushroomGeometry(), cap, x, 0, z);
    m.scale.setScalar(scale);
    return m;
  }

  private makeProp(k: number, glow: THREE.Texture): Prop {
    const g = new THREE.Group();
    const wood = new THREE.MeshStandardMaterial({ color: 0x3a2a26, roughness: 0.95 });
    const stem = new THREE.MeshStandardMaterial({ color: 0xd8d0c0, roughness: 0.8 });
    const prop: Prop = { group: g, drive: () => undefined, amp: 0, flash: 0, glow: 0, recycled: 0, spread: 0, colour: new THREE.Color() };
    const set = (d: Prop["drive"]) => (prop.drive = d);
    /** A drive whose value is the prop's main glow. */
    const glowing = (d: (p: Prop, c: THREE.Color, s: PropStep) => number) => set((pr, c, st) => (prop.glow = d(pr, c, st)));
    switch (k) {
      case 0: {
        addMesh(g, new THREE.CylinderGeometry(1.1, 1.3, 1, 12), wood, 0, 0.5);
        const rings = [0, 1, 2].map((r) => {
          const m = glowMaterial(0x302420, 0.05);
          const ring = addMesh(g, new THREE.TorusGeometry(0.3 + 0.3 * r, 0.04, 4, 20), m, 0, 1.01);
          ring.rotation.x = -Math.PI / 2;
          return m;
        });
        const pool = groundPool(g, 6, glow);
        const row = stepRow(rings, 0.05, 3.4, 0.5, 1.4, 1);
        set((pr, c) => {
          const { amp: a, flash: f } = pr;
          prop.glow = row(pr, c);
          pool.color.copy(c);
          pool.opacity = Math.min(0.4, 0.04 + 0.22 * a + 0.3 * f);
        });
        break;
      }
      case 1: {
        glowing(capRing(g, { capColour: 0x302830, capGlow: 0.1, radius: 1.5, capRadius: 0.17, stem, run: [1.2, 9, 5], mist: [0.03, 0.16, 0.22] }));
        break;
      }
      case 2:
      case 7: {
        // Spotted toadstool (2) and the tall mushroom (7): caps, gills and a pool.
        const big = k === 2;
        const cap = glowMaterial(big ? 0x8a2020 : 0x6a5a70, big ? 0.18 : 0.22);
        const gill = new THREE.MeshBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0, blending: THREE.AdditiveBlending, depthWrite: false, side: THREE.DoubleSide });
        const scale = big ? 1.15 : 1.25;
        const m = this.lathe(g, scale, 0, 0, cap);
        m.scale.y = big ? 0.95 : 1.4;
        const gills = new THREE.RingGeometry(0.3 * scale, 1.5 * scale, 16);
        gills.rotateX(Math.PI / 2);
        addMesh(g, gills, gill, 0, 2.8 * scale * (big ? 0.95 : 1.4), 0);
        const spotMat = glowMaterial(0xffffff, 0.08);
        if (big) for (let s = 0; s < 9; s++) addMesh(g, new THREE.SphereGeometry(0.13, 6, 4), spotMat, 1.2 * Math.cos(s * 2.4) * (0.4 + 0.07 * s), 3.5 - 0.04 * s, 1.2 * Math.sin(s * 2.4) * (0.4 + 0.07 * s));
        const pool = groundPool(g, 6, glow);
        set(({ amp: a, flash: f }, c) => {
          prop.glow = this.lit(cap, c, (big ? 0.18 : 0.22) + 0.9 * a + 1.2 * f);
          if (big) spotMat.emissiveIntensity = 0.08 + 0.4 * a + 2.6 * f;
          gill.color.copy(c);
          gill.opacity = big ? Math.min(0.6, 0.05 + 0.3 * a + 0.45 * f) : Math.min(0.6, 0.06 + 0.3 * a + 0.45 * f);
          pool.color.copy(c);
          pool.opacity = big ? Math.min(0.4, 0.04 + 0.24 * a + 0.3 * f) : Math.min(0.4, 0.05 + 0.24 * a + 0.3 * f);
        });
        break;
      }
      case 3: {
        const snag = addMesh(g, new THREE.CylinderGeometry(0.25, 0.5, 6, 7), wood, 0, 3);
        snag.rotation.z = 0.08;
        const shelves = Array.from({ length: 5 }, (_, i) => {
          const m = glowMaterial(0x4a3a30, 0.1);
          const s = addMesh(g, new THREE.CylinderGeometry(0.55 - 0.05 * i, 0.5 - 0.05 * i, 0.1, 10, 1, false, 0, Math.PI), m, 0, 0.9 + 1 * i, 0);
          s.rotation.y = i * 1.3;
          return m;
        });
        glowing(stepRow(shelves, 0.1, 5.6, 0.5, 1.4, 0.8));
        break;
      }
      case 4: {
        const log = addMesh(g, new THREE.CylinderGeometry(0.9, 1, 4.5, 12, 1, true), wood, 0, 0.9);
        log.rotation.z = Math.PI / 2;
        (log.material as THREE.MeshStandardMaterial).side = THREE.DoubleSide;
        const mouth = glowMaterial(0x100808, 0.05, { side: THREE.DoubleSide });
        const disc = addMesh(g, new THREE.CircleGeometry(0.8, 12), mouth, 2.2, 0.9, 0);
        disc.rotation.y = Math.PI / 2;
        const pool = groundPool(g, 5, glow);
        set(({ amp: a, flash: f }, c) => {
          prop.glow = this.lit(mouth, c, 0.05 + 2.2 * a + 2.8 * f);
          pool.color.copy(c);
          pool.opacity = Math.min(0.35, 0.03 + 0.2 * a + 0.28 * f);
        });
        break;
      }
      case 5: {
        const cap = glowMaterial(0x5a4a38, 0.18, { flatShading: true });
        addMesh(g, new THREE.CylinderGeometry(0.3, 0.4, 1.2, 8), stem, 0, 0.6);
        const head = addMesh(g, new THREE.IcosahedronGeometry(0.7, 1), cap, 0, 1.9);
        head.scale.set(0.8, 1.5, 0.8);
        const pool = groundPool(g, 4, glow);
        set(({ amp: a, flash: f }, c) => {
          prop.glow = this.lit(cap, c, 0.18 + 1.1 * a + 1.5 * f);
          pool.color.copy(c);
          pool.opacity = Math.min(0.35, 0.03 + 0.2 * a + 0.26 * f);
        });
        break;
      }
      case 6: {
        const funnels = [0, 1, 2].map((i) => {
          const m = glowMaterial(0x403050, 0.16, { side: THREE.DoubleSide });
          const h = 1.2 + 0.5 * i;
          addMesh(g, new THREE.CylinderGeometry(0.45, 0.06, h, 10, 1, true), m, -0.6 + 0.6 * i, h / 2, 0.3 * (i % 2));
          return m;
        });
        glowing(twinkleRow(funnels, 0.16, 0.9, 0.3, 4.5, 2.1, 1.4));
        break;
      }
      case 8: {
        const balls = [0, 1, 2].map((i) => {
          const m = glowMaterial(0xc8c0b0, 0.16);
          const r = 0.35 + 0.12 * i;
          addMesh(g, new THREE.SphereGeometry(r, 10, 8), m, -0.6 + 0.6 * i, r * 0.8, 0.2 * (i % 2)).scale.y = 0.8;
          return m;
        });
        const puffs = [0, 1, 2].map((i) => propSprite(g, 0.6, -0.6 + 0.6 * i, 1, 0.2 * (i % 2)));
        set(({ amp: a, flash: f }, c, { dt }) => {
          for (let i = 0; i < balls.length; i++) this.lit(balls[i], c, 0.16 + 0.9 * a + 1.2 * f);
          prop.glow = balls[0].emissiveIntensity;
          for (let i = 0; i < 3; i++) {
            if (this.puffs[i] < 0 && f > 0.8) this.puffs[i] = 0;
            else if (this.puffs[i] >= 0) {
              this.puffs[i] += 0.9 * dt;
              if (this.puffs[i] >= 1) this.puffs[i] = -1;
            }
            const p = Math.max(0, this.puffs[i]);
            const s = puffs[i];
            s.material.color.copy(c);
            s.position.y = 1 + 1.8 * p;
            s.scale.setScalar(0.6 + 2.6 * p);
            s.material.opacity = this.puffs[i] < 0 ? 0 : 0.3 * (1 - p);
          }
        });
        break;
      }
      case 9: {
        const frond = new THREE.MeshStandardMaterial({ color: 0x1e3a24, roughness: 0.8, side: THREE.DoubleSide, emissive: 0xffffff, emissiveIntensity: 0 });
        const tips = Array.from({ length: 6 }, (_, i) => {
          const ang = (i / 6) * TAU;
          const f = addMesh(g, new THREE.PlaneGeometry(0.5, 2.4), frond, 0.9 * Math.cos(ang), 1, 0.9 * Math.sin(ang));
          f.rotation.set(0.7 * Math.sin(ang), -ang, 0.7 * Math.cos(ang));
          const m = glowMaterial(0x203020, 0.03);
          addMesh(g, new THREE.SphereGeometry(0.1, 6, 4), m, 1.7 * Math.cos(ang), 1.9, 1.7 * Math.sin(ang));
          return m;
        });
        const row = twinkleRow(tips, 0.03, 0.28, 0.16, 6, 1.9, 0.35);
        set((pr, c, st) => {
          const { amp: a, flash: f } = pr;
          prop.glow = row(pr, c, st);
          frond.emissive.copy(c).multiplyScalar(0.3);
          frond.emissiveIntensity = 0.4 + 1.2 * a + f;
        });
        break;
      }
      case 10: {
        addMesh(g, new THREE.CylinderGeometry(0.05, 0.08, 4.4, 5), wood, 0, 2.2);
        const bells = Array.from({ length: 8 }, (_, i) => {
          const m = glowMaterial(0x40304a, 0.1, { side: THREE.DoubleSide });
          addMesh(g, new THREE.ConeGeometry(0.2, 0.3, 8, 1, true), m, (i % 2 === 0 ? 0.25 : -0.25), 0.8 + 0.45 * i, 0);
          return m;
        });
        glowing(stepRow(bells, 0.1, 8.8, 0.5, 1.5, 0.9));
        break;
      }
      case 11: {
        const body = glowMaterial(0xc8a880, 0.16, { flatShading: true });
        const tips = Array.from({ length: 7 }, (_, i) => {
          const ang = (i / 7) * TAU;
          const arm = addMesh(g, new THREE.CylinderGeometry(0.06, 0.12, 1.3, 5), body, 0.35 * Math.cos(ang), 0.8, 0.35 * Math.sin(ang));
          arm.rotation.set(0.5 * Math.sin(ang), 0, -0.5 * Math.cos(ang));
          const m = glowMaterial(0xffffff, 0.03);
          addMesh(g, new THREE.SphereGeometry(0.09, 6, 4), m, 0.68 * Math.cos(ang), 1.42, 0.68 * Math.sin(ang));
          return m;
        });
        const row = twinkleRow(tips, 0.03, 0.3, 0.18, 8, 2.3, 0.4);
        set((pr, c, st) => {
          const { amp: a, flash: f } = pr;
          prop.glow = this.lit(body, c, 0.16 + a + 1.4 * f);
          row(pr, c, st);
        });
        break;
      }
      case 12: {
        addMesh(g, new THREE.IcosahedronGeometry(1.1, 1), new THREE.MeshStandardMaterial({ color: 0x1a3020, roughness: 0.9, flatShading: true }), 0, 0.9).scale.set(1.2, 0.85, 1);
        const berries = Array.from({ length: 8 }, (_, i) => {
          const m = glowMaterial(0x401020, 0.04);
          const ang = i * 2.4;
          addMesh(g, new THREE.SphereGeometry(0.11, 6, 4), m, 1.25 * Math.cos(ang), 0.6 + 0.12 * (i % 4), 1 * Math.sin(ang));
          return m;
        });
        glowing(twinkleRow(berries, 0.04, 0.3, 0.2, 7, 2.7, 0.4));
        break;
      }
      case 13: {
        const cap = glowMaterial(0x302838, 0.18);
        for (let i = 0; i < 3; i++) {
          const s = 0.45 + 0.12 * i;
          addMesh(g, new THREE.CylinderGeometry(0.06, 0.08, 2 * s, 6), stem, -0.5 + 0.5 * i, s, 0.2 * (i % 2));
          addMesh(g, new THREE.ConeGeometry(0.32 * s + 0.15, 1.2 * s, 10, 1, true), cap, -0.5 + 0.5 * i, 2 * s + 0.3, 0.2 * (i % 2));
        }
        const pool = groundPool(g, 4, glow);
        set(({ amp: a, flash: f }, c) => {
          prop.glow = this.lit(cap, c, 0.18 + 1.3 * a + 1.9 * f);
          pool.color.copy(c);
          pool.opacity = Math.min(0.3, 0.03 + 0.18 * a + 0.26 * f);
        });
        break;
      }
      case 14: {
        const petalMat = new THREE.MeshStandardMaterial({ color: 0xe0d0f0, roughness: 0.6, side: THREE.DoubleSide });
        const heart = glowMaterial(0xffe070, 0.04);
        const petals: THREE.Object3D[] = [];
        for (let i = 0; i < 3; i++) {
          const x = -0.6 + 0.6 * i;
          const h = 0.8 + 0.3 * i;
          addMesh(g, new THREE.CylinderGeometry(0.03, 0.04, h, 4), new THREE.MeshStandardMaterial({ color: 0x2a5a2a }), x, h / 2, 0);
          addMesh(g, new THREE.SphereGeometry(0.08, 6, 4), heart, x, h, 0);
          for (let p = 0; p < 5; p++) {
            const hinge = new THREE.Group();
            hinge.position.set(x, h, 0);
            hinge.rotation.y = (p / 5) * TAU;
            const petal = addMesh(hinge, new THREE.PlaneGeometry(0.16, 0.34), petalMat, 0, 0.17, 0);
            petal.castShadow = true;
            g.add(hinge);
            petals.push(hinge);
          }
        }
        set(({ amp: a, flash: f }, c) => {
          const open = -1.35 + 1.2 * Math.min(1, 2.2 * a + 0.8 * f);
          for (let j = 0; j < petals.length; j++) {
            const h = petals[j];
            h.rotation.x = open;
          }
          prop.glow = this.lit(heart, c, 0.04 + 0.4 * a + 0.45 * f);
        });
        break;
      }
      default: {
        addMesh(g, new THREE.SphereGeometry(1.2, 12, 8, 0, TAU, 0, Math.PI / 2), new THREE.MeshStandardMaterial({ color: 0x1e3a22, roughness: 1 }), 0, 0).scale.y = 0.55;
        const shrooms = Array.from({ length: 6 }, (_, i) => {
          const m = glowMaterial(0x302830, 0.14);
          const ang = i * 1.05;
          const r = 0.3 + 0.1 * i;
          const x = r * Math.cos(ang);
          const z = r * Math.sin(ang);
          const y = 0.55 * Math.sqrt(Math.max(0, 1 - (r / 1.2) ** 2)) * 1.2;
          addMesh(g, new THREE.CylinderGeometry(0.02, 0.03, 0.18, 4), stem, x, y + 0.09, z);
          addMesh(g, new THREE.SphereGeometry(0.08, 6, 4, 0, TAU, 0, Math.PI / 2), m, x, y + 0.18, z);
          return m;
        });
        glowing(twinkleRow(shrooms, 0.14, 1, 0.6, 12, 2.2, 2.2));
        break;
      }
    }
    return prop;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. The walk and the camera's footstep bob.
    this.speed = 4.5 + 12 * intensity;
    const move = this.speed * dt;
    this.dist += move;
    const dist = this.dist;

    // 2. The rig; 3. the source layer, exactly zero without sources.
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    groveSourceLayer(this, this.reactor, input);
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.18 * tension + 0.35 * this.groveFlash;

    this.wander = 1.4 * Math.sin(0.02 * dist);
    const cam = this.camera;
    this.bob = 0.05 * Math.abs(Math.sin(1.4 * dist)) + 0.1 * this.kickHit;
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    cam.position.x = this.wander;
    cam.position.y = 2.6 + this.bob;
    cam.position.z = 11;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.6 * this.wander;
    look.y = 2.3;
    look.z = -45;
    aimCamera(cam, look);
    this.roll.angle = -0.02 * Math.sin(0.02 * dist);
    rollCamera(cam, this.roll);

    // 4. Trees.
    const st = this.st;
    st.move = move;
    st.t = t;
    st.dt = dt;
    this.writeTrees(rd);

    // 5. Set pieces: on a drop, or when none came for 70 s.
    this.awaken *= Math.exp(-dt / 3);
    this.dropOverdue += dt;
    const sec = rd.section;
    if ((sec.change && sec.kind === "drop") || this.dropOverdue > OVERDUE_EVERY) this.setPiece();
    this.storm.update(dt, 0.6 * move);

    // 13. The stag crosses on any section change while none walks.
    if (sec.change && this.stagT < 0) {
      this.stagT = 0;
      this.stags++;
      this.stag.visible = true;
    }
    this.moveStag();

    // 7. The kick wave.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, low > 0.85 || this.kickHit > 0.5);

    // 6. Props.
    const darkness = rd.darkness;
    this.nightGlow = 0.4 + 0.6 * darkness;
    const vp = this.voiceProps;
    vp.move = move;
    vp.surge = 0.35 * this.awaken;
    vp.grove = this.groveFlash;
    vp.bassGlow = this.bassGlow;
    vp.glow = this.nightGlow;
    vp.update(input, this.vFlash);

    // 7–8. Lanterns, stones, gnomes.
    const dayFloor = 0.25 + 0.75 * darkness;
    this.lanternOpacity = (0.3 + 0.1 * this.pulse + 0.15 * this.kickHit) * dayFloor;
    for (let i = 0; i < this.lanterns.length; i++) {
      const l = this.lanterns[i];
      const g = l.group;
      g.position.z += move;
      if (g.position.z > LANTERN_LIMIT) {
        g.position.z -= TRACK;
        g.position.x = Math.sign(g.position.x) * rand(3.4, 4.1);
      }
      l.flame.material.opacity = (0.3 + 0.6 * this.kickWave.weight(g.position.z) + 0.1 * this.pulse + 0.15 * this.kickHit) * dayFloor;
    }
    for (let j = 0; j < this.stones.length; j++) {
      const s = this.stones[j];
      s.position.z += move;
      if (s.position.z > PROP_LIMIT) {
        s.position.z -= TRACK;
        this.placeStone(s);
      }
    }
    this.lampOpacity = (0.35 + 0.2 * this.pulse) * dayFloor;
    for (let k = 0; k < this.gnomes.length; k++) {
      const gn = this.gnomes[k];
      gn.group.position.z += move;
      if (gn.group.position.z > TREE_LIMIT) {
        gn.group.position.z -= TRACK;
        this.placeGnome(gn.group);
      }
      gn.lamp.material.opacity = this.lampOpacity;
    }

    // 9. The creek: the ripple travels with the walk, the plane stays.
    this.writeCreek(t);
    this.creekEmissive = 0.08 + 0.1 * intensity + 0.08 * this.pulse + 0.06 * frame.cal.bass + 0.12 * this.bassGlow;
    this.creekMat.emissiveIntensity = this.creekEmissive;

    // 10. Mist.
    const dark3 = 0.3 + 0.7 * darkness;
    this.mistOpacity = (0.03 + 0.07 * frame.cal.bass + 0.05 * tension + 0.04 * rd.rain + 0.06 * this.bassGlow) * dark3;
    for (let n = 0; n < this.mist.length; n++) {
      const m = this.mist[n];
      m.position.z += 0.6 * move;
      if (m.position.z > PROP_LIMIT) {
        m.position.z -= TRACK;
        m.position.x = rand(-30, 30);
      }
      m.material.opacity = this.mistOpacity;
    }

    // 11. Fireflies, swarms, canopy lights.
    st.dark3 = dark3;
    this.moveLights(render, frame.cal, rd);

    // 12. The elder tree.
    this.moveElder(render);

    // 14. Fairies; 15. wisps.
    this.moveFairies(render, input);
    this.fireWisps(input);
    this.wisps.update(dt);
  }

  private setPiece(): void {
    this.dropOverdue = 0;
    if (this.setPieces % 2 === 0) {
      this.awaken = 1;
      this.awakenings++;
    } else {
      this.storm.burst(0, this.wander, 2.5, -30, { color: this.stormColour, glow: [1.5, 1.3, 1.8], lateral: 5, up: 2.2, upJitter: 2.5 });
      this.storms++;
    }
    this.setPieces++;
  }

  private writeTrees(rd: { readonly wind: number }): void {
    const { m4, q, e, p3, s3 } = this;
    const move = this.st.move;
    const t = this.st.t;
    const wind = rd.wind;
    const k = 0.02 * (1 + 0.5 * wind + 0.6 * this.bassGlow);
    for (let i = 0; i < N_TREE; i++) {
      let z = this.treeZ[i] + move;
      if (z > TREE_LIMIT) {
        z -= TRACK;
        this.treeX[i] = (i % 2 === 0 ? -1 : 1) * rand(6.5, 32.5);
      }
      this.treeZ[i] = z;
      const x = this.treeX[i];
      const s = this.treeScale[i];
      const seed = this.treeSeed[i];
      s3.setScalar(s);
      e.set(0, this.treeYaw[i], 0);
      q.setFromEuler(e);
      p3.set(x, 0, z);
      this.trunks.setMatrixAt(i, m4.compose(p3, q, s3));
      const lean = k * Math.sin(t * (0.6 + 0.08 * seed) + seed);
      e.set(0, this.treeYaw[i], lean);
      q.setFromEuler(e);
      p3.set(x + 8 * lean * s, 16.5 * s, z);
      this.canopies.setMatrixAt(i, m4.compose(p3, q, s3));
    }
    this.trunks.instanceMatrix.needsUpdate = true;
    this.canopies.instanceMatrix.needsUpdate = true;
  }

  private writeCreek(t: number): void {
    const attr = this.creek.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = attr.array as Float32Array;
    const ox = this.creek.position.x;
    const oz = this.creek.position.z;
    for (let i = 0; i < attr.count; i++) {
      const j = i * 3;
      a[j + 1] = 0.04 * Math.sin(2.4 * (a[j] + ox) + 0.7 * (a[j + 2] + oz - this.dist) + 2.2 * t);
    }
    attr.needsUpdate = true;
    refreshIndexedNormals(this.creek.geometry);
  }

  private moveLights(render: RenderParams, cal: { readonly energy: number; readonly brightness: number }, rd: { readonly darkness: number }): void {
    const move = this.st.move;
    const energy = cal.energy;
    const brightness = cal.brightness;
    const dark3 = this.st.dark3;
    const darkness = rd.darkness;
    const t = this.st.t;
    this.scroll(this.fireflies, 0.85 * move, true);
    const fm = this.fireflies.material as THREE.PointsMaterial;
    palColor(render, 0.7, fm.color).lerp(WHITE, 0.5);
    this.fireflyOpacity = (0.12 + 0.5 * energy + 0.15 * this.pulse + 0.3 * this.midAccent) * dark3;
    fm.opacity = this.fireflyOpacity;
    for (let i = 0; i < this.swarms.length; i++) {
      const s = this.swarms[i];
      this.scroll(s, 0.85 * move, true);
      const g = Math.max(0, Math.sin(1.7 * t + SWARM_PHASE[i]));
      this.swarmOpacity[i] = (0.06 + 0.35 * g * (0.3 + 0.7 * energy)) * dark3;
      (s.material as THREE.PointsMaterial).opacity = this.swarmOpacity[i];
    }
    this.scroll(this.canopyLights, 0.9 * move, false);
    this.canopyOpacity = (0.06 + 0.35 * brightness + 0.25 * this.airShimmer) * (0.2 + 0.8 * darkness);
    (this.canopyLights.material as THREE.PointsMaterial).opacity = this.canopyOpacity;
  }

  /** Every point moves, drawn or not, so a detail change shows them where they would be. */
  private scroll(pts: THREE.Points, dz: number, wander: boolean): void {
    const t = this.st.t;
    const dt = this.st.dt;
    const attr = pts.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pos = attr.array as Float32Array;
    for (let i = 0; i < attr.count; i++) {
      const j = i * 3;
      if (wander) {
        const seed = this.flySeed[i % N_FLY];
        pos[j] += 0.8 * Math.sin(1.1 * t + seed) * dt;
        pos[j + 1] += 0.6 * Math.cos(1.5 * t + 2 * seed) * dt;
      }
      pos[j + 2] += dz;
      if (pos[j + 2] > FLY_LIMIT) pos[j + 2] -= TRACK;
    }
    attr.needsUpdate = true;
  }

  private moveElder(render: RenderParams): void {
    const move = this.st.move;
    const t = this.st.t;
    const tension = this.tension;
    const dark3 = this.st.dark3;
    this.elderZ += move;
    if (this.elderZ > ELDER_LIMIT) {
      this.elderZ -= ELDER_SPAN;
      this.elderX = (Math.random() < 0.5 ? -1 : 1) * rand(14, 22);
    }
    this.elder.position.set(this.elderX, 0, this.elderZ);
    for (let v = 0; v < N_VEIN; v++) {
      const s = this.veins[v];
      palColor(render, 0.55 + 0.05 * v, s.material.color);
      this.veinOpacity[v] = (0.025 + 0.4 * this.awaken * (0.6 + 0.4 * Math.sin(3 * t + v)) + 0.04 * tension + 0.25 * this.groveFlash) * dark3;
      s.material.opacity = this.veinOpacity[v];
    }
  }

  private moveStag(): void {
    if (this.stagT < 0) return;
    const dt = this.st.dt;
    this.stagT += dt;
    const k = this.stagT / STAG_SEC;
    if (k >= 1) {
      this.stagT = -1;
      this.stag.visible = false;
      return;
    }
    this.stag.position.set(-40 + 80 * k, Math.abs(Math.sin(26 * k)) * 0.4, -64);
  }

  /** This step's numbers for the step's parts (handed over as arguments they would be boxed). */
  private readonly st = { move: 0.5, t: 0.5, dt: 0.5, dark3: 0.5 };

  private readonly flashOf = (k: number): number => this.props[k].flash;

  private moveFairies(render: RenderParams, input: ModeInput): void {
    const intensity = input.render.intensity;
    const t = this.st.t;
    const dt = this.st.dt;
    const dark3 = this.st.dark3;
    const rate = Math.min(1, 1.6 * dt);
    for (let i = 0; i < this.fairies.length; i++) {
      const f = this.fairies[i];
      f.timer -= dt;
      if (f.timer <= 0) {
        f.draws.length = 0;
        for (let j = 0; j < 5; j++) f.draws.push(Math.floor(Math.random() * VOICES));
        f.target = pickTarget(f.draws, this.flashOf);
        f.timer = rand(3, 7);
        f.retargets++;
      }
      const prop = this.props[f.target];
      f.orbit += (1.6 + 1.6 * intensity) * dt;
      const p = prop.group.position;
      const v = this.v3.set(
        p.x + 2.2 * Math.cos(f.orbit),
        HOVER[f.target] + 0.6 + 0.5 * Math.sin(1.7 * t + f.seed),
        p.z + 2.2 * Math.sin(f.orbit),
      );
      const g = f.group;
      g.position.lerp(v, rate);
      const flap = 0.9 * Math.sin(26 * t + f.seed);
      f.left.rotation.y = flap;
      f.right.rotation.y = -flap;
      palColor(render, f.target / 16, f.halo.material.color);
      f.halo.material.opacity = (0.25 + 0.45 * prop.flash) * dark3;
    }
  }

  private fireWisps(input: ModeInput): void {
    const voices = input.frame.voices;
    for (let k = 11; k < VOICES; k++) {
      const v = voices[k];
      if (!v || !v.onset || !(v.amp > 0.3) || Math.random() >= 0.3) continue;
      const s = spreadPan(v.pan, k);
      if (this.wisps.fire(26 * s, rand(1.5, 6.5), rand(-60, -20), -14 * s, rand(2, 6), -rand(10, 18))) this.wispsFired++;
    }
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (pts: THREE.Points | undefined) => (pts ? Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count) : 0);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      wander: this.wander,
      camera: this.camera.position.toArray(),
      bob: this.bob,
      dayPhase: rd?.dayPhase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      nightGlow: this.nightGlow,
      dropOverdue: this.dropOverdue,
      setPieces: this.setPieces,
      awakenings: this.awakenings,
      storms: this.storms,
      awaken: this.awaken,
      stormAge: this.storm ? this.storm.ageOf(0) : null,
      stormLive: this.storm ? !this.storm.idle(0) : false,
      ...this.sourceProbe(),
      stagT: this.stagT,
      stags: this.stags,
      stag: this.stag ? { visible: this.stag.visible, x: this.stag.position.x, y: this.stag.position.y, z: this.stag.position.z } : null,
      elderX: this.elderX,
      elderZ: this.elderZ,
      lanternOpacity: this.lanternOpacity,
      lampOpacity: this.lampOpacity,
      mistOpacity: this.mistOpacity,
      fireflyOpacity: this.fireflyOpacity,
      swarmOpacity: [...this.swarmOpacity],
      canopyOpacity: this.canopyOpacity,
      creekEmissive: this.creekEmissive,
      veinOpacity: Array.from(this.veinOpacity),
      puffs: [...this.puffs],
      wispsFired: this.wispsFired,
      props: this.props.map((p) => ({ x: p.group.position.x, z: p.group.position.z, amp: p.amp, flash: p.flash, glow: p.glow, recycled: p.recycled, spread: p.spread })),
      fairies: this.fairies.map((f) => ({ target: f.target, timer: f.timer, draws: [...f.draws], retargets: f.retargets, x: f.group.position.x, y: f.group.position.y, z: f.group.position.z, halo: f.halo.material.opacity })),
      counts: {
        trunks: this.trunks?.count,
        canopies: this.canopies?.count,
        fireflies: drawn(this.fireflies),
        swarmWarm: drawn(this.swarms[0]),
        swarmCool: drawn(this.swarms[1]),
        canopyLights: drawn(this.canopyLights),
        storm: this.storm?.perEmitter,
        props: this.props.length,
        lanterns: this.lanterns.length,
        stones: this.stones.length,
        gnomes: this.gnomes.length,
        mist: this.mist.length,
        fairies: this.fairies.length,
        veins: this.veins.length,
        wisps: this.wisps?.streaks.length,
      },
    };
  }
}
