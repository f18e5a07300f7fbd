// Dune Sea: a low flight over an endless sea of rolling dunes under a warm,
// hazy sky. The camera comes in high and settles over ten seconds into a glide
// fourteen units above the sand. Sixteen desert monuments, one per voice,
// stand on both sides of the path and light in their voice's colour; a camel
// caravan crosses the middle distance, ruins, scrub and an oasis drift past,
// sand streams toward the viewer, a kick rolls a band of light away over the
// monuments, drops bring a sandstorm or a mirage in turn, and each section
// change sends a falcon across. The world lights and colours its sky itself.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { enableShadow, jitterGeometry, palColor, spreadPan, ThreeWorldMode, type ProbeState } from "./base";
import { flapWings, makeFlapper, type Flapper } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { bumpTexture, glowTexture } from "./textures";

export const GRID_W = 64;
export const GRID_D = 110;
export const TILE = 4.6;
export const N_SAND = 700;
export const N_MONO = 16;
/** The terrain's extent: the spans the monuments and scrub recycle over. */
const WIDTH = 294.4;
const DEPTH = 506;
const NEAR_EDGE = 20;
const N_SCRUB = 40;
const N_CAMELS = 6;
const MONO_LIMIT = 24;
const STAGE = 85;
const FALCON_SEC = 6;
const FALCON_Z = -70;
const WAVE_GAP = 320;
const WAVE_SPEED = 160;
const WAVE_WIDTH = 16;

const SKY_HIGH = new THREE.Color(0xe8c79a);
const SKY_LOW = new THREE.Color(0xc98a4e);
const SAND = new THREE.Color(0xf0c890);
const BRONZE = new THREE.Color(0xc8a018);
const LANTERN = new THREE.Color(0xffc878);
const BLANKETS = [0xb0302a, 0x2a5aa0, 0xd8a030, 0x3a8a5a, 0x8a3a8a, 0xe0e0d0];

/** The dune height at a world position, with the terrain scrolled by `scroll`: h(x, z − scroll). */
export function duneHeight(x: number, z: number): number {
  return 3.4 * Math.sin(0.045 * x + 0.018 * z) + 5.2 * Math.sin(0.013 * x - 0.031 * z + 1.7) + 1.2 * Math.sin(0.085 * x + 0.052 * z + 4.1);
}

/** a mod n, never negative (JavaScript's % keeps the sign of a). */
export const floorMod = (a: number, n: number): number => a - n * Math.floor(a / n);

/** Where camel i walks: x along the 180-unit file, z on its gentle sway. */
export function camelPlace(s: number, i: number): { x: number; z: number } {
  return { x: -90 + floorMod(2.4 * s - 9 * i, 180), z: -118 - 4 * i + 4 * Math.sin(0.02 * (s + 7 * i)) };
}

interface Monument {
  group: THREE.Group;
  /** Drives the monument from its voice: amp, flash, colour, time, step; returns its main glow. */
  drive: (amp: number, fl: number, c: THREE.Color, t: number, dt: number) => number;
  amp: number;
  flash: number;
  glow: number;
  recycles: number;
  lastPan: number | null;
}

interface Camel {
  group: THREE.Group;
  legs: THREE.Object3D[];
}

export class DesertWorld extends ThreeWorldMode {
  /** The camera's aim, set afresh every step (lookAt's numbers would be boxed). */
  private readonly look = new THREE.Vector3();
  phase = 0;
  scroll = 0;
  ease = 0;
  altitude = 144;
  speed = 0;
  intensity = 0;
  tension = 0;
  storm = 0;
  mirage = 0;
  dropFlip = 0;
  sunFlash = 0;
  kickHit = 0;
  bassGlow = 0;
  airSparkle = 0;
  wind = 0;
  falconT = -1;
  falconDir = 1;
  falconStarts = 0;
  caravanS = 0;
  waveStarts = 0;
  /** The least distance the previous wave had run when a new one started. */
  minWaveGap = Infinity;
  sandOpacity = 0.4;
  sunOpacity = 0.42;
  readonly kickWave = new KickWave(WAVE_GAP, WAVE_SPEED, WAVE_WIDTH);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  terrain!: THREE.Mesh;
  private readonly vz = new Float32Array(GRID_D);
  /** Per column: sine and cosine of 0.045x, 0.013x and 0.085x. */
  private readonly colTrig = new Float64Array(GRID_W * 6);
  /** Per row, each frame: sine and cosine of the three waves' z terms. */
  private readonly rowTrig = new Float64Array(GRID_D * 6);
  private monuments: Monument[] = [];
  scrub!: THREE.InstancedMesh;
  private readonly scrubX = new Float32Array(N_SCRUB);
  private readonly scrubZ = new Float32Array(N_SCRUB);
  private readonly scrubS = new Float32Array(N_SCRUB);
  private readonly scrubR = new Float32Array(N_SCRUB);
  sand!: THREE.Points;
  private sun!: THREE.Sprite;
  private falcon!: Flapper;
  private camels: Camel[] = [];
  private ruins!: THREE.Group;
  private oasis!: THREE.Group;
  private stone!: THREE.MeshStandardMaterial;
  private sky = new THREE.Color(SKY_LOW);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly v3 = new THREE.Vector3();
  private readonly s3 = new THREE.Vector3();
  private readonly yAxis = new THREE.Vector3(0, 1, 0);

  constructor() {
    super();
    this.bloomThresholdBase = 0.92;
    this.bloomStrengthBase = 0.25;
    this.useAO = false;
    this.useGrade = false;
  }

  override build(): void {
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(0xc98a4e, 0.0045);
    scene.add(new THREE.AmbientLight(0xffd9b0, 0.7));
    const sunLight = new THREE.DirectionalLight(0xffd2a0, 1.5);
    sunLight.position.set(-60, 30, -80);
    enableShadow(sunLight);
    scene.add(sunLight);

    // Terrain: 64 × 110 vertices over 294.4 × 506, its near edge at z = 20.
    const tg = new THREE.PlaneGeometry(WIDTH, DEPTH, GRID_W - 1, GRID_D - 1);
    tg.rotateX(-Math.PI / 2);
    const bump = ownCopy(bumpTexture());
    bump.repeat.set(26, 40);
    this.terrain = new THREE.Mesh(tg, new THREE.MeshStandardMaterial({ color: 0xd9a86c, roughness: 0.95, bumpMap: bump, bumpScale: 0.5 }));
    this.terrain.position.z = NEAR_EDGE - DEPTH / 2;
    this.terrain.receiveShadow = true;
    const tp = tg.getAttribute("position");
    for (let i = 0; i < GRID_W; i++) {
      const x = tp.getX(i);
      this.colTrig.set([Math.sin(0.045 * x), Math.cos(0.045 * x), Math.sin(0.013 * x), Math.cos(0.013 * x), Math.sin(0.085 * x), Math.cos(0.085 * x)], i * 6);
    }
    for (let j = 0; j < GRID_D; j++) this.vz[j] = tp.getZ(j * GRID_W) + this.terrain.position.z;
    scene.add(this.terrain);

    this.sun = glowSprite(58, 58, 0xffd9a8, 0.42);
    this.sun.material.fog = false;
    this.sun.position.set(-90, 26, -240);
    const moon = glowSprite(14, 14, 0xd8e2ff, 0.5);
    moon.material.fog = false;
    moon.position.set(70, 70, -260);
    scene.add(this.sun, moon);

    this.stone = new THREE.MeshStandardMaterial({ color: 0xb08a5a, roughness: 0.9, flatShading: true, emissive: 0x2a2014, emissiveIntensity: 0.35 });
    for (let k = 0; k < N_MONO; k++) {
      const m = this.makeMonument(k);
      const x = rand(-65, 65);
      m.group.position.set(x, 0, 10 - (k / N_MONO) * DEPTH);
      m.group.rotation.y = x >= 0 ? -0.4 : 0.4;
      m.group.traverse((o) => {
        if ((o as THREE.Mesh).isMesh) o.castShadow = true;
      });
      scene.add(m.group);
      this.monuments.push(m);
    }

    // Scrub: one instanced mesh of jittered low bushes.
    const bush = jitterGeometry(new THREE.SphereGeometry(1.6, 7, 5), 0.3);
    bush.scale(1, 0.55, 1);
    this.scrub = new THREE.InstancedMesh(bush, new THREE.MeshStandardMaterial({ color: 0x5a5a30, roughness: 0.95, flatShading: true }), N_SCRUB);
    for (let i = 0; i < N_SCRUB; i++) {
      this.scrubX[i] = (Math.random() < 0.5 ? -1 : 1) * rand(14, 74);
      this.scrubZ[i] = 10 - (i / N_SCRUB) * DEPTH;
      this.scrubS[i] = rand(0.5, 1.4);
      this.scrubR[i] = rand(0, Math.PI * 2);
    }
    this.scrub.castShadow = true;
    // The bushes travel the whole terrain depth; their first bounds would not follow them.
    this.scrub.frustumCulled = false;
    scene.add(this.scrub);

    // Sand: glow points blown toward the viewer.
    const sp = new Float32Array(N_SAND * 3);
    for (let i = 0; i < N_SAND; i++) sp.set([rand(-45, 45), rand(0, 14), rand(-150, 10)], i * 3);
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.sand = new THREE.Points(
      sg,
      new THREE.PointsMaterial({ map: glowTexture(), color: 0xf0c890, size: 0.3, transparent: true, opacity: 0.4, depthWrite: false }),
    );
    this.sand.frustumCulled = false;
    scene.add(this.sand);

    this.falcon = makeFlapper(scene, { wingW: 2.6, wingH: 0.9, color: 0x5a4030, axis: "x" });
    const fm = this.falcon.left.material as THREE.MeshStandardMaterial;
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.5, 12, 8), fm);
    body.scale.set(0.7, 0.6, 1.7);
    const tail = new THREE.Mesh(new THREE.ConeGeometry(0.35, 1.2, 6), fm);
    tail.rotation.x = -Math.PI / 2;
    tail.position.z = 1.2;
    this.falcon.group.add(body, tail);
    this.falcon.group.visible = false;

    for (let i = 0; i < N_CAMELS; i++) this.camels.push(this.makeCamel(i));
    this.ruins = this.makeRuins();
    this.ruins.position.set(40, 0, -300);
    this.oasis = this.makeOasis();
    this.oasis.position.set(-34, 0, -480);
    scene.add(this.ruins, this.oasis);
  }

  // -------------------------------------------------------------------------
  // Pieces

  private mesh(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    parent.add(m);
    return m;
  }

  private rock(geo: THREE.BufferGeometry): THREE.BufferGeometry {
    return jitterGeometry(geo, 0.08);
  }

  private crystal(): THREE.MeshStandardMaterial {
    return new THREE.MeshStandardMaterial({ color: 0xd8e8f0, roughness: 0.25, metalness: 0.4, flatShading: true, emissive: 0xffffff, emissiveIntensity: 0.06 });
  }

  private mark(): THREE.MeshStandardMaterial {
    return glowMaterial(0x1a140c, 0.06, { roughness: 0.8 });
  }

  private halo(parent: THREE.Object3D, size: number, y: number): THREE.Sprite {
    const s = glowSprite(size, size, 0xffffff, 0.05);
    s.position.y = y;
    parent.add(s);
    return s;
  }

  private makeMonument(k: number): Monument {
    const g = new THREE.Group();
    const stone = this.stone;
    let drive: Monument["drive"];
    const lit = (m: THREE.MeshStandardMaterial, c: THREE.Color, v: number) => {
      m.emissive.copy(c);
      m.emissiveIntensity = v;
      return v;
    };
    switch (k) {
      case 0: {
        this.mesh(g, this.rock(new THREE.CylinderGeometry(0.55, 1, 9, 4)), stone, 0, 4.5).rotation.y = Math.PI / 4;
        const cap = this.crystal();
        this.mesh(g, new THREE.OctahedronGeometry(0.8), cap, 0, 9.5).scale.set(1, 1.4, 1);
        const band = this.mark();
        this.mesh(g, new THREE.CylinderGeometry(0.86, 0.9, 0.4, 4), band, 0, 3).rotation.y = Math.PI / 4;
        const halo = this.halo(g, 7, 9.5);
        drive = (a, fl, c) => {
          lit(band, c, 0.06 + 1.4 * a + 2 * fl);
          halo.material.color.copy(c);
          halo.material.opacity = Math.min(0.7, 0.03 + 0.5 * a + 0.6 * fl);
          return lit(cap, c, 0.08 + 1.8 * a + 2.4 * fl);
        };
        break;
      }
      case 1: {
        this.mesh(g, this.rock(new THREE.BoxGeometry(2.4, 2, 6)), stone, 0, 1, 0.5);
        this.mesh(g, this.rock(new THREE.BoxGeometry(2.2, 2.6, 1.6)), stone, 0, 2.6, -2);
        this.mesh(g, this.rock(new THREE.BoxGeometry(1.6, 1.8, 1.5)), stone, 0, 4.6, -2.3);
        const eyes = this.mark();
        for (const s of [-1, 1]) this.mesh(g, new THREE.BoxGeometry(0.45, 0.12, 0.1), eyes, s * 0.4, 4.9, -3.08);
        drive = (a, fl, c) => lit(eyes, c, 0.08 + 2.4 * a + 3.2 * fl);
        break;
      }
      case 2: {
        const head = this.mesh(g, this.rock(new THREE.SphereGeometry(2.4, 9, 7)), stone, 0, 1.6);
        head.scale.set(1, 1.2, 0.95);
        head.rotation.z = 1.2;
        const crown = this.crystal();
        const ring = this.mesh(g, new THREE.TorusGeometry(1.9, 0.3, 6, 16), crown, -2.2, 2.4);
        ring.rotation.set(0, Math.PI / 2, 1.2);
        const hand = new THREE.Group();
        this.mesh(hand, this.rock(new THREE.BoxGeometry(1.8, 0.7, 1.4)), stone);
        for (let f = 0; f < 4; f++) this.mesh(hand, new THREE.BoxGeometry(1.1, 0.35, 0.3), stone, 1.3, 0.1, -0.5 + 0.33 * f);
        hand.position.set(3, 0.3, 2.5);
        hand.rotation.y = 0.6;
        g.add(hand);
        drive = (a, fl, c) => lit(crown, c, 0.06 + 1.8 * a + 2.4 * fl);
        break;
      }
      case 3: {
        const seams: THREE.MeshStandardMaterial[] = [];
        for (let t = 0; t < 4; t++) {
          const w = 7 - 1.6 * t;
          this.mesh(g, this.rock(new THREE.BoxGeometry(w, 1.4, w)), stone, 0, 0.7 + 1.4 * t);
          const seam = this.mark();
          seams.push(seam);
          this.mesh(g, new THREE.BoxGeometry(w + 0.06, 0.16, w + 0.06), seam, 0, 1.35 + 1.4 * t);
        }
        drive = (a, fl, c) => {
          let first = 0;
          for (let s = 0; s < seams.length; s++) {
            const m = seams[s];
            const v = lit(m, c, 0.05 + (4.6 * a > s ? 1 : 0) * (0.6 + 1.5 * a) + fl);
            if (s === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 4: {
        const ringMat = new THREE.MeshStandardMaterial({ color: 0xb08a5a, roughness: 0.9, flatShading: true, emissive: 0x000000 });
        this.mesh(g, this.rock(new THREE.TorusGeometry(3.2, 0.65, 7, 20)), ringMat, 0, 3.9);
        this.mesh(g, this.rock(new THREE.BoxGeometry(3, 0.8, 1.6)), stone, 0, 0.4);
        const halo = this.halo(g, 6, 3.9);
        drive = (a, fl, c) => {
          ringMat.emissive.copy(c).multiplyScalar(0.4);
          ringMat.emissiveIntensity = 0.3 + a + 1.2 * fl;
          halo.material.color.copy(c);
          halo.material.opacity = Math.min(0.65, 0.03 + 0.45 * a + 0.55 * fl);
          return ringMat.emissiveIntensity;
        };
        break;
      }
      case 5: {
        const rows: THREE.MeshStandardMaterial[] = [];
        for (let s = 0; s < 2; s++) {
          const x = (s - 0.5) * 3.2;
          this.mesh(g, this.rock(new THREE.BoxGeometry(1.8, 6, 0.6)), stone, x, 3, 0).rotation.z = (s - 0.5) * 0.12;
          const glyph = this.mark();
          rows.push(glyph);
          for (let r = 0; r < 3; r++) this.mesh(g, new THREE.BoxGeometry(1.3, 0.35, 0.08), glyph, x, 4.6 - 1.2 * r, 0.32);
        }
        drive = (a, fl, c, t) => {
          let first = 0;
          for (let s = 0; s < rows.length; s++) {
            const m = rows[s];
            const sk = 0.5 + 0.5 * Math.sin(2.8 * t + s * Math.PI);
            const v = lit(m, c, 0.05 + a * (0.5 + 1.4 * sk) + 2 * fl);
            if (s === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 6: {
        this.mesh(g, this.rock(new THREE.CylinderGeometry(3, 3.3, 0.8, 16)), stone, 0, 0.4);
        const glow = this.mark();
        const ring = this.mesh(g, new THREE.TorusGeometry(2.5, 0.08, 4, 24), glow, 0, 0.82);
        ring.rotation.x = Math.PI / 2;
        const pointer = new THREE.Group();
        pointer.position.y = 0.8;
        const shape = new THREE.Shape([new THREE.Vector2(0, 0), new THREE.Vector2(2.4, 0), new THREE.Vector2(0, 2)]);
        this.mesh(pointer, new THREE.ExtrudeGeometry(shape, { depth: 0.15, bevelEnabled: false }), glow);
        g.add(pointer);
        let angle = 0;
        drive = (a, fl, c, _t, dt) => {
          angle += (0.3 + 3 * a + 2 * fl) * dt;
          pointer.rotation.y = angle;
          return lit(glow, c, 0.08 + 1.8 * a + 2.4 * fl);
        };
        break;
      }
      case 7: {
        this.mesh(g, this.rock(new THREE.CylinderGeometry(1.4, 1.8, 1, 6)), stone, 0, 0.5);
        const cr = this.crystal();
        const spire = this.mesh(g, new THREE.OctahedronGeometry(1.3), cr, 0, 5.2);
        spire.scale.set(1, 3.4, 1);
        const halo = this.halo(g, 12, 5.2);
        drive = (a, fl, c, _t, dt) => {
          spire.rotation.y += 0.2 * dt;
          halo.material.color.copy(c);
          halo.material.opacity = Math.min(0.75, 0.03 + 0.55 * a + 0.65 * fl);
          return lit(cr, c, 0.06 + 1.6 * a + 2 * fl);
        };
        break;
      }
      case 8: {
        const robe = new THREE.MeshStandardMaterial({ color: 0x6a5040, roughness: 0.95, flatShading: true });
        this.mesh(g, new THREE.ConeGeometry(1.2, 4.2, 8), robe, 0, 2.1);
        this.mesh(g, new THREE.SphereGeometry(0.5, 8, 6), robe, 0, 4.5);
        const staff = this.mesh(g, new THREE.CylinderGeometry(0.07, 0.07, 5.6, 5), new THREE.MeshStandardMaterial({ color: 0x3a2a1a }), 1.1, 2.8);
        staff.rotation.z = -0.08;
        const orbMat = this.mark();
        this.mesh(g, new THREE.SphereGeometry(0.3, 10, 8), orbMat, 1.35, 5.8);
        const orb = this.halo(g, 2.4, 5.8);
        orb.position.x = 1.35;
        drive = (a, fl, c) => {
          lit(orbMat, c, 0.3 + 1.2 * a + 1.5 * fl);
          orb.material.color.copy(c);
          orb.material.opacity = 0.05 + 0.5 * a + 0.6 * fl;
          return orb.material.opacity;
        };
        break;
      }
      case 9: {
        const bronze = new THREE.MeshStandardMaterial({
          color: 0x8a6a30,
          roughness: 0.4,
          metalness: 0.7,
          emissive: 0xffffff,
          emissiveIntensity: 0.2,
          side: THREE.DoubleSide,
        });
        const bell = new THREE.Group();
        const pts = [0, 0.6, 1.2, 1.8, 2.4, 3].map((y) => new THREE.Vector2(1.1 + 1.3 * Math.pow(1 - y / 3, 2) + (y === 3 ? -1.1 : 0), y));
        this.mesh(bell, new THREE.LatheGeometry(pts, 16), bronze);
        bell.position.y = -0.6;
        g.add(bell);
        const rim = this.halo(g, 6, 0.4);
        drive = (a, fl, c) => {
          bell.rotation.z = 0.5 + 0.08 * fl;
          bronze.emissive.copy(c).lerp(BRONZE, 0.5);
          bronze.emissiveIntensity = 0.2 + 1.2 * a + 2 * fl;
          rim.material.color.copy(c);
          rim.material.opacity = 0.03 + 0.3 * a + 0.45 * fl;
          return bronze.emissiveIntensity;
        };
        break;
      }
      case 10: {
        this.mesh(g, this.rock(new THREE.TorusGeometry(4, 0.7, 6, 18, Math.PI)), stone, 0, 0);
        const glyphs = this.mark();
        for (let i = 0; i < 5; i++) {
          const a = ((i + 0.5) / 5) * Math.PI;
          const m = this.mesh(g, new THREE.BoxGeometry(0.5, 0.5, 0.1), glyphs, 4 * Math.cos(a), 4 * Math.sin(a), 0.72);
          m.rotation.z = a;
        }
        drive = (a, fl, c) => lit(glyphs, c, 0.06 + 1.8 * a + 2.6 * fl);
        break;
      }
      case 11: {
        const urns: THREE.MeshStandardMaterial[] = [];
        const pts = [0, 0.5, 1, 1.5, 2, 2.4].map((y) => new THREE.Vector2(0.35 + 0.55 * Math.sin((y / 2.4) * Math.PI) + (y > 2.2 ? 0.15 : 0), y));
        const urnGeo = new THREE.LatheGeometry(pts, 12);
        for (let u = 0; u < 4; u++) {
          const m = glowMaterial(0x9a5a30, 0.05, { roughness: 0.8 });
          urns.push(m);
          const a = (u / 4) * Math.PI * 2;
          this.mesh(g, urnGeo, m, 2 * Math.cos(a), 0, 2 * Math.sin(a));
        }
        let light = 0;
        drive = (a, fl, c, _t, dt) => {
          light = floorMod(light + (1 + 7 * a) * dt, 4);
          let first = 0;
          for (let u = 0; u < urns.length; u++) {
            const m = urns[u];
            const raw = Math.abs(u - light);
            const d = Math.min(raw, 4 - raw);
            const v = lit(m, c, 0.05 + Math.exp(-0.9 * d * d) * (0.6 + 1.6 * a) + fl);
            if (u === 0) first = v;
          }
          return first;
        };
        break;
      }
      case 12: {
        const cr = this.crystal();
        for (const [x, h, tilt] of [
          [0, 5, 0.1],
          [1.2, 3.4, -0.35],
          [-1.1, 2.8, 0.4],
        ]) {
          const s = this.mesh(g, new THREE.OctahedronGeometry(0.8), cr, x, h / 2, 0);
          s.scale.set(0.8, h / 1.6, 0.8);
          s.rotation.z = tilt;
        }
        drive = (a, fl, c) => lit(cr, c, 0.06 + 1.6 * a + 2.2 * fl);
        break;
      }
      case 13: {
        this.mesh(g, this.rock(new THREE.DodecahedronGeometry(2.6)), stone, 0, 1.8).scale.set(1.2, 0.8, 1);
        const beetle = this.mark();
        const sc = new THREE.Group();
        this.mesh(sc, new THREE.SphereGeometry(0.6, 10, 8), beetle).scale.set(0.8, 0.4, 1.1);
        for (let l = 0; l < 6; l++) {
          const side = l % 2 === 0 ? -1 : 1;
          const leg = this.mesh(sc, new THREE.BoxGeometry(0.7, 0.06, 0.08), beetle, side * 0.65, -0.05, -0.4 + 0.4 * Math.floor(l / 2));
          leg.rotation.y = side * (Math.floor(l / 2) - 1) * 0.5;
        }
        sc.position.set(0, 3.55, 0.6);
        sc.rotation.x = -0.5;
        g.add(sc);
        drive = (a, fl, c) => lit(beetle, c, 0.06 + 2 * a + 2.8 * fl);
        break;
      }
      case 14: {
        const wood = new THREE.MeshStandardMaterial({ color: 0x4a3420, roughness: 0.9 });
        this.mesh(g, new THREE.CylinderGeometry(0.12, 0.16, 8, 6), wood, 0, 4);
        const swing = new THREE.Group();
        swing.position.y = 7.6;
        const cloth = new THREE.MeshStandardMaterial({ color: 0xa03020, roughness: 0.9, side: THREE.DoubleSide, emissive: 0xffffff, emissiveIntensity: 0.05 });
        this.mesh(swing, new THREE.PlaneGeometry(2.2, 3.2), cloth, 1.15, -1.6);
        g.add(swing);
        const lantern = this.halo(g, 2.2, 5);
        lantern.position.x = -0.5;
        this.mesh(g, new THREE.BoxGeometry(0.35, 0.5, 0.35), this.mark(), -0.5, 5);
        drive = (a, fl, c, t) => {
          swing.rotation.y = Math.sin(3.2 * t) * (0.3 + 0.5 * a);
          cloth.emissive.copy(c);
          lantern.material.color.copy(c).lerp(LANTERN, 0.5);
          lantern.material.opacity = 0.05 + 0.4 * a + 0.5 * fl;
          return lantern.material.opacity;
        };
        break;
      }
      default: {
        this.mesh(g, this.rock(new THREE.CylinderGeometry(1.3, 1.5, 0.9, 8)), stone, 0, 0.45);
        const moteCol = new THREE.Color();
        const motes = [0, 1, 2, 3, 4].map((i) => {
          const s = glowSprite(0.9, 0.9, 0xffffff, 0.05);
          g.add(s);
          return { s, y: i * 0.9 };
        });
        drive = (a, fl, c, t, dt) => {
          const climb = 1.4 + 6 * a + 4 * fl;
          moteCol.copy(c).lerp(SAND, 0.4);
          let first = 0;
          for (let i = 0; i < motes.length; i++) {
            const m = motes[i];
            m.y += climb * dt;
            if (m.y >= 4.5) m.y -= 4.5;
            const r = 0.7 - 0.1 * m.y;
            const ang = 5 * t + 2.4 * m.y;
            m.s.position.set(r * Math.cos(ang), 0.9 + m.y, r * Math.sin(ang));
            m.s.material.color.copy(moteCol);
            m.s.material.opacity = Math.max(0, 0.4 - 0.08 * m.y) * (0.2 + 1.6 * a + 1.4 * fl);
            if (i === 0) first = m.s.material.opacity;
          }
          return first;
        };
        break;
      }
    }
    return { group: g, drive, amp: 0, flash: 0, glow: 0, recycles: 0, lastPan: null };
  }

  private makeCamel(i: number): Camel {
    const g = new THREE.Group();
    const hide = new THREE.MeshStandardMaterial({ color: 0xb88a58, roughness: 0.9, flatShading: true });
    const body = this.mesh(g, new THREE.SphereGeometry(1, 10, 8), hide, 0, 2.9);
    body.scale.set(1.6, 0.75, 0.7);
    this.mesh(g, new THREE.SphereGeometry(0.6, 8, 6), hide, -0.1, 3.6).scale.set(1, 0.9, 0.8);
    const blanket = new THREE.MeshStandardMaterial({ color: BLANKETS[i], roughness: 0.9 });
    this.mesh(g, new THREE.BoxGeometry(1.4, 0.12, 1.5), blanket, -0.1, 3.62);
    const neck = this.mesh(g, new THREE.CylinderGeometry(0.22, 0.3, 1.6, 6), hide, 1.75, 3.4);
    neck.rotation.z = -0.7;
    this.mesh(g, new THREE.BoxGeometry(0.8, 0.35, 0.35), hide, 2.45, 4.05);
    const legs: THREE.Object3D[] = [];
    for (let l = 0; l < 4; l++) {
      const pivot = new THREE.Group();
      pivot.position.set(l < 2 ? 1 : -1, 2.4, l % 2 === 0 ? 0.35 : -0.35);
      this.mesh(pivot, new THREE.CylinderGeometry(0.11, 0.09, 2.4, 5), hide, 0, -1.2);
      g.add(pivot);
      legs.push(pivot);
    }
    if (i % 2 === 0) {
      const robe = new THREE.MeshStandardMaterial({ color: i === 0 ? 0x2a2a60 : 0xe8e0d0, roughness: 0.9 });
      this.mesh(g, new THREE.ConeGeometry(0.4, 1.3, 7), robe, -0.1, 4.3);
      this.mesh(g, new THREE.SphereGeometry(0.24, 8, 6), robe, -0.1, 5.1);
      if (i === 0) {
        this.mesh(g, new THREE.CylinderGeometry(0.04, 0.04, 3.4, 4), new THREE.MeshStandardMaterial({ color: 0x3a2a1a }), 0.3, 5, 0.35);
        this.mesh(g, new THREE.PlaneGeometry(0.9, 0.55), new THREE.MeshStandardMaterial({ color: 0xd02a20, side: THREE.DoubleSide }), 0.75, 6.4, 0.35);
      }
    }
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) o.castShadow = true;
    });
    this.scene.add(g);
    return { group: g, legs };
  }

  private makeRuins(): THREE.Group {
    const g = new THREE.Group();
    const col = this.rock(new THREE.CylinderGeometry(0.9, 1, 9, 10));
    for (const x of [-5, 5]) this.mesh(g, col, this.stone, x, 4.5);
    this.mesh(g, this.rock(new THREE.BoxGeometry(12, 1.2, 1.8)), this.stone, 0, 9.6);
    const stump = this.mesh(g, this.rock(new THREE.CylinderGeometry(0.9, 1, 4.5, 10)), this.stone, 9, 2.1, 2);
    stump.rotation.z = 0.22;
    const fallen = this.mesh(g, this.rock(new THREE.CylinderGeometry(0.9, 0.9, 8, 10)), this.stone, -2, 0.8, 5);
    fallen.rotation.set(0, 0.5, Math.PI / 2);
    g.traverse((o) => {
      if ((o as THREE.Mesh).isMesh) o.castShadow = true;
    });
    return g;
  }

  private makeOasis(): THREE.Group {
    const g = new THREE.Group();
    const pool = new THREE.CircleGeometry(9, 32);
    pool.rotateX(-Math.PI / 2);
    this.mesh(g, pool, new THREE.MeshStandardMaterial({ color: 0x2a6a78, roughness: 0.2, metalness: 0.5 }), 0, 0.15);
    const bark = new THREE.MeshStandardMaterial({ color: 0x6a5030, roughness: 0.9 });
    const leaf = new THREE.MeshStandardMaterial({ color: 0x4a6a2a, roughness: 0.8, side: THREE.DoubleSide });
    const trunk = new THREE.CylinderGeometry(0.22, 0.38, 8, 6);
    trunk.translate(0, 4, 0);
    const frond = new THREE.PlaneGeometry(4.2, 0.9);
    frond.translate(2.1, 0, 0);
    frond.rotateX(-Math.PI / 2);
    for (let p = 0; p < 5; p++) {
      const a = (p / 5) * Math.PI * 2 + 0.3;
      const palm = new THREE.Group();
      palm.position.set(10.5 * Math.cos(a), 0, 10.5 * Math.sin(a));
      palm.rotation.z = 0.12 * Math.cos(a * 3);
      this.mesh(palm, trunk, bark);
      for (let f = 0; f < 5; f++) {
        const fr = this.mesh(palm, frond, leaf, 0, 8);
        fr.rotation.set(0, (f / 5) * Math.PI * 2, -0.45);
      }
      palm.traverse((o) => {
        if ((o as THREE.Mesh).isMesh) o.castShadow = true;
      });
      g.add(palm);
    }
    return g;
  }

  // -------------------------------------------------------------------------
  // Frame

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    this.intensity = intensity;
    const t = input.timeSec;

    // 1. Flight: in from high above, settling over ten seconds.
    this.phase += dt;
    const land = Math.min(1, this.phase / 10);
    const ease = land * land * (3 - 2 * land);
    this.ease = ease;
    this.altitude = 14 + 130 * (1 - ease);
    this.speed = (6 + 18 * intensity) * (0.5 + 0.5 * ease);
    const move = this.speed * dt;
    this.scroll += move;
    const scroll = this.scroll;
    const weave = 6 * Math.sin(0.01 * scroll);
    this.camera.position.set(0.3 * weave, this.altitude + 0.8 * Math.sin(0.05 * scroll), 16);
    this.camera.lookAt(this.look.set(weave, 4 - 10 * (1 - ease), -140));
    this.camera.rotateZ(-0.03 * Math.sin(0.01 * scroll));

    // 2. Terrain.
    this.writeTerrain();

    // 3. Sections: drops alternate sandstorm and mirage; any change sends the falcon.
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    this.storm *= Math.exp(-dt / 3.4);
    this.mirage *= Math.exp(-dt / 2.6);
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropFlip % 2 === 0) this.storm = 1;
        else this.mirage = 1;
        this.dropFlip++;
      }
      if (this.falconT < 0) {
        this.falconT = 0;
        this.falconDir = Math.random() < 0.5 ? 1 : -1;
        this.falconStarts++;
        this.falcon.group.visible = true;
      }
    }

    // 4. Source layer: exactly zero without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.sunFlash *= Math.exp(-dt / 0.5);
    if (r.hasSources) {
      if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) this.sunFlash = 1;
      this.kickHit = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = Math.min(0.8, r.amp("bass") + 0.5 * r.flash("bass"));
      this.airSparkle = r.high();
    } else {
      this.sunFlash = this.kickHit = this.bassGlow = this.airSparkle = 0;
    }
    if (this.bloom) this.bloom.strength += 0.12 * this.tension + 0.25 * this.sunFlash;

    // 5. Kick wave.
    const lowHit = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    const before = this.kickWave.z;
    this.kickWave.update(dt, lowHit > 0.85 || this.kickHit > 0.5);
    if (this.kickWave.z === 0) {
      this.waveStarts++;
      if (before < 1e8) this.minWaveGap = Math.min(this.minWaveGap, before + WAVE_SPEED * dt);
    }

    // 6. Monuments.
    const voices = frame.voices;
    for (let k = 0; k < N_MONO; k++) {
      const m = this.monuments[k];
      const g = m.group;
      const v = voices[k];
      g.position.z += move;
      if (g.position.z > MONO_LIMIT) {
        g.position.z -= DEPTH;
        const pan = v ? v.pan : rand(-0.5, 0.5);
        m.lastPan = pan;
        m.recycles++;
        let x = spreadPan(pan, k) * STAGE + rand(-5, 5);
        if (Math.abs(x) < 12) x = (x < 0 ? -1 : 1) * rand(12, 18);
        g.position.x = x;
        g.rotation.y = x >= 0 ? -0.4 : 0.4;
      }
      g.position.y = duneHeight(g.position.x, g.position.z - scroll) - 0.3;
      const amp = v ? v.amp : 0;
      const fl = Math.min(1.2, this.vFlash[k] + 0.4 * this.kickWave.weight(g.position.z) + 0.6 * this.mirage + 0.4 * this.sunFlash);
      palColor(render, k / 16, this.col);
      m.amp = amp;
      m.flash = fl;
      m.glow = m.drive(amp, fl, this.col, t, dt);
    }

    // 7. Falcon.
    this.moveFalcon(dt, t);

    // 8. Caravan.
    this.caravanS += dt * (1.2 + 2.2 * intensity);
    for (let i = 0; i < N_CAMELS; i++) {
      const c = this.camels[i];
      const s = this.caravanS + 7 * i;
      const p = camelPlace(this.caravanS, i);
      c.group.position.set(p.x, duneHeight(p.x, p.z - scroll), p.z);
      c.group.rotation.x = 0.03 * Math.sin(1.6 * s + i);
      for (let l = 0; l < c.legs.length; l++) {
        const leg = c.legs[l];
        leg.rotation.z = 0.4 * Math.sin(1.6 * s + i + (l % 2 === 1 ? Math.PI : 0));
      }
    }

    // 9. Scenery.
    const ru = this.ruins.position;
    ru.z += move;
    if (ru.z > 60) {
      ru.z -= 700;
      ru.x = (Math.random() < 0.5 ? -1 : 1) * rand(24, 46);
    }
    ru.y = 0.5 * duneHeight(ru.x, ru.z - scroll) - 0.6;
    const oa = this.oasis.position;
    oa.z += move;
    if (oa.z > 60) {
      oa.z -= 560;
      oa.x = (Math.random() < 0.5 ? -1 : 1) * rand(28, 46);
    }
    oa.y = 0.4 * duneHeight(oa.x, oa.z - scroll);
    this.writeScrub(move, scroll);

    // 10. Wind and sand.
    this.wind = 2 + 6 * intensity + 8 * this.pulse + 6 * this.tension + 18 * this.storm + 10 * this.kickHit + 6 * this.bassGlow;
    this.moveSand(dt);
    this.sandOpacity = Math.min(0.95, 0.4 + 0.4 * this.storm + 0.3 * this.airSparkle);
    (this.sand.material as THREE.PointsMaterial).opacity = this.sandOpacity;

    // 11. Sky and sun.
    this.tintSky(render, ease);
    this.sunOpacity = Math.min(1, 0.42 + 0.18 * this.pulse + 0.35 * this.mirage + 0.3 * this.sunFlash + 0.15 * this.bassGlow);
    this.sun.material.opacity = this.sunOpacity;
  }

  /**
   * Heights of the scrolled dune field. Each of its three waves is a sine of
   * a·x + b·z + c, so by the angle sum it needs a sine and cosine per column
   * (fixed, made at build) and per row (per frame) instead of per vertex; the
   * normals come from the same terms, the field's exact gradient.
   */
  private writeTerrain(): void {
    const geo = this.terrain.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const nor = geo.getAttribute("normal") as THREE.BufferAttribute;
    const pa = pos.array as Float32Array;
    const na = nor.array as Float32Array;
    const { colTrig: X, rowTrig: Z, vz, scroll } = this;
    for (let j = 0; j < GRID_D; j++) {
      const z = vz[j] - scroll;
      const a = 0.018 * z;
      const b = -0.031 * z + 1.7;
      const c = 0.052 * z + 4.1;
      const o = j * 6;
      Z[o] = Math.sin(a);
      Z[o + 1] = Math.cos(a);
      Z[o + 2] = Math.sin(b);
      Z[o + 3] = Math.cos(b);
      Z[o + 4] = Math.sin(c);
      Z[o + 5] = Math.cos(c);
    }
    for (let j = 0; j < GRID_D; j++) {
      const o = j * 6;
      const sza = Z[o], cza = Z[o + 1], szb = Z[o + 2], czb = Z[o + 3], szc = Z[o + 4], czc = Z[o + 5];
      for (let i = 0; i < GRID_W; i++) {
        const q = i * 6;
        const sxa = X[q], cxa = X[q + 1], sxb = X[q + 2], cxb = X[q + 3], sxc = X[q + 4], cxc = X[q + 5];
        const sa = sxa * cza + cxa * sza;
        const sb = sxb * czb + cxb * szb;
        const sc = sxc * czc + cxc * szc;
        const ca = 3.4 * (cxa * cza - sxa * sza);
        const cb = 5.2 * (cxb * czb - sxb * szb);
        const cc = 1.2 * (cxc * czc - sxc * szc);
        const k = (j * GRID_W + i) * 3;
        pa[k + 1] = 3.4 * sa + 5.2 * sb + 1.2 * sc;
        const gx = 0.045 * ca + 0.013 * cb + 0.085 * cc;
        const gz = 0.018 * ca - 0.031 * cb + 0.052 * cc;
        const n = 1 / Math.sqrt(gx * gx + 1 + gz * gz);
        na[k] = -gx * n;
        na[k + 1] = n;
        na[k + 2] = -gz * n;
      }
    }
    pos.needsUpdate = true;
    nor.needsUpdate = true;
  }

  private writeScrub(move: number, scroll: number): void {
    for (let i = 0; i < N_SCRUB; i++) {
      this.scrubZ[i] += move;
      if (this.scrubZ[i] > 20) this.scrubZ[i] -= DEPTH;
      const s = this.scrubS[i];
      const x = this.scrubX[i];
      const z = this.scrubZ[i];
      this.v3.set(x, duneHeight(x, z - scroll) + 0.3 * s, z);
      this.q.setFromAxisAngle(this.yAxis, this.scrubR[i]);
      this.s3.set(s, s, s);
      this.m4.compose(this.v3, this.q, this.s3);
      this.scrub.setMatrixAt(i, this.m4);
    }
    this.scrub.instanceMatrix.needsUpdate = true;
  }

  /**
   * Every point moves, drawn or not. The drift toward the viewer is the
   * flight's speed plus a share of the wind, each a speed in units per second,
   * so the sand moves alike at any frame rate.
   */
  private moveSand(dt: number): void {
    const pos = this.sand.geometry.getAttribute("position") as THREE.BufferAttribute;
    const p = pos.array as Float32Array;
    const dx = 0.4 * this.wind * dt;
    const dz = 8 * (this.speed / 60 + 0.2 * this.wind) * dt;
    for (let i = 0; i < N_SAND; i++) {
      const k = i * 3;
      p[k] += dx;
      p[k + 2] += dz;
      if (p[k + 2] > 18 || p[k] > 50) {
        p[k] = rand(-45, -5);
        p[k + 1] = rand(0, 14);
        p[k + 2] = rand(-150, 10);
      }
    }
    pos.needsUpdate = true;
  }

  private moveFalcon(dt: number, t: number): void {
    if (this.falconT < 0) return;
    this.falconT += dt / FALCON_SEC;
    const u = this.falconT;
    if (u >= 1) {
      this.falconT = -1;
      this.falcon.group.visible = false;
      return;
    }
    const g = this.falcon.group;
    g.position.set(this.falconDir * (-80 + 160 * u), 14 + 5 * Math.sin(2 * Math.PI * u), FALCON_Z);
    g.rotation.y = this.falconDir > 0 ? -Math.PI / 2 : Math.PI / 2;
    flapWings(this.falcon, 0.5 * Math.sin(6 * t));
  }

  private tintSky(render: RenderParams, ease: number): void {
    const bg = render.bg;
    this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.sky.copy(SKY_HIGH).lerp(SKY_LOW, ease).lerp(this.bg, 0.18);
    (this.scene.fog as THREE.FogExp2).color.copy(this.sky);
  }

  override probe(): ProbeState {
    const sandPos = this.sand?.geometry.getAttribute("position");
    const sand = this.sand ? Math.min(this.sand.geometry.drawRange.count, sandPos!.count) : 0;
    const pos = this.terrain?.geometry.getAttribute("position");
    const vertex = (i: number) => (pos ? [pos.getX(i), pos.getY(i), pos.getZ(i) + this.terrain.position.z] : null);
    return {
      ...super.probe(),
      phase: this.phase,
      scroll: this.scroll,
      ease: this.ease,
      altitude: this.altitude,
      cameraY: this.camera.position.y,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      storm: this.storm,
      mirage: this.mirage,
      dropFlip: this.dropFlip,
      sunFlash: this.sunFlash,
      kickHit: this.kickHit,
      bassGlow: this.bassGlow,
      airSparkle: this.airSparkle,
      kickWaveZ: this.kickWave.z,
      waveStarts: this.waveStarts,
      minWaveGap: Number.isFinite(this.minWaveGap) ? this.minWaveGap : null,
      wind: this.wind,
      sandOpacity: this.sandOpacity,
      sunOpacity: this.sunOpacity,
      falconT: this.falconT,
      falconDir: this.falconDir,
      falconStarts: this.falconStarts,
      falcon: this.falcon ? { x: this.falcon.group.position.x, y: this.falcon.group.position.y, z: this.falcon.group.position.z, visible: this.falcon.group.visible } : null,
      caravanS: this.caravanS,
      camels: this.camels.map((c) => ({ x: c.group.position.x, y: c.group.position.y, z: c.group.position.z })),
      monuments: this.monuments.map((m) => ({
        x: m.group.position.x,
        y: m.group.position.y,
        z: m.group.position.z,
        amp: m.amp,
        flash: m.flash,
        glow: m.glow,
        recycles: m.recycles,
        lastPan: m.lastPan,
      })),
      ruins: this.ruins ? [this.ruins.position.x, this.ruins.position.y, this.ruins.position.z] : null,
      oasis: this.oasis ? [this.oasis.position.x, this.oasis.position.y, this.oasis.position.z] : null,
      sandLast: sandPos ? [sandPos.getX(N_SAND - 1), sandPos.getY(N_SAND - 1), sandPos.getZ(N_SAND - 1)] : null,
      terrainSample: [vertex(0), vertex(Math.floor((GRID_W * GRID_D) / 2) + 5), vertex(GRID_W * GRID_D - 1)],
      counts: {
        scrub: this.scrub?.count,
        sand,
        monuments: this.monuments.length,
        camels: this.camels.length,
        terrainVertices: pos?.count ?? 0,
      },
    };
  }
}

