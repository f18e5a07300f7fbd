// Gem Cave: a slow glide through a long crystal cave. A rough rock vault with
// stalactites and stalagmites, a wet floor with a rippling stream, a string of
// work-light bulbs on posts, pale light shafts, dust and falling drips. Sixteen
// gem formations on the walls, one per voice, glow in their voice's colour;
// separated sources light the gem of their instrument in the source's own hue.
// Drops alternate a resonance of the whole cave and a flight of bats. Every
// pool is built once, so nothing is created while it runs.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams } from "@tavro/engine";
import { jitterGeometry, palColor, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { flapWings, makeFlapper, type Flapper } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { bumpTexture, glowTexture } from "./textures";
import { travel } from "./kits/travel";

export const CAVE_DEPTH = 280;
const VAULT_R = 13;
const VAULT_Y = 1.5;
const VAULT_LEN = 340;
const GEM_SPAN = 170;
const BULB_SPAN = 24;
const N_SPANS = 15;
const BULBS_PER_SPAN = 7;
const N_STARS = 260;
const N_FORMATIONS = 90;
const N_DUST = 240;
const N_DRIPS = 10;
const N_BATS = 6;
const N_BEAMS = 10;
const N_SHAFTS = 5;
const BAT_SEC = 4;
const STREAM_X = 5.2;
const STREAM_Y = -4.32;
const FLOOR_Y = -4.4;
const CAVE = 0x0a0810;
const CAVE_FLASH = new THREE.Color(0x342a52);

/** Which gem each kind of separated source lights. */
export const SOURCE_GEM: Readonly<Record<string, number>> = {
  kick: 2,
  drums: 2,
  bass: 0,
  snare: 7,
  harmony: 4,
  vocals: 4,
  guitar: 3,
  piano: 1,
  other: 6,
  hats: 15,
  air: 12,
};

/**
 * The drops' alternation: resonance first, then the bat flight unless one
 * flies; the count advances either way, so a skipped flight is not retried.
 */
export class CaveDrops {
  count = 0;
  resonance = 0;
  /** Seconds into the bat flight, −1 while none flies. */
  batT = -1;
  batFlights = 0;

  drop(): "resonance" | "bats" | "skipped" {
    const even = this.count % 2 === 0;
    this.count++;
    if (even) {
      this.resonance = 1;
      return "resonance";
    }
    if (this.batT >= 0) return "skipped";
    this.batT = 0;
    this.batFlights++;
    return "bats";
  }

  /** Decays the resonance and runs the flight; false once the flight is over. */
  update(dt: number): void {
    this.resonance *= Math.exp(-dt / 2.6);
    if (this.batT < 0) return;
    this.batT += dt;
    if (this.batT >= BAT_SEC) this.batT = -1;
  }
}

interface SourceHit {
  id: string;
  flash: number;
  amp: number;
  hue: number;
  pan: number;
}

interface Gem {
  group: THREE.Group;
  /** Drives the gem's parts: amp, flash, colour, time, step. */
  drive: (a: number, f: number, c: THREE.Color, t: number, dt: number) => void;
  /** The glow of its main part after the last drive. */
  glow: number;
  amp: number;
  flash: number;
  hit: SourceHit | null;
}

interface Drip {
  sprite: THREE.Sprite;
  vy: number;
  alive: boolean;
}

interface Bat {
  flapper: Flapper;
  seed: number;
}

const WHITE = new THREE.Color(0xffffff);
const GLOW_WORM = new THREE.Color(0x8af0c8);
const WARM = new THREE.Color(0xffc878);
const GOLD = new THREE.Color(0xc8a018);
const BULB_REST = new THREE.Color(0xffc878);
const BULB_HOT = new THREE.Color(0xfff2dc);

/** A dark, slightly metallic, flat-shaded crystal lit from within. */
function crystalMaterial(color: THREE.ColorRepresentation = 0x1c1826, extra: THREE.MeshStandardMaterialParameters = {}): THREE.MeshStandardMaterial {
  return glowMaterial(color, 0.05, { roughness: 0.3, metalness: 0.25, flatShading: true, ...extra });
}

export class GemCaveWorld extends ThreeWorldMode {
  dist = 0;
  speed = 5;
  intensity = 0;
  tension = 0;
  caveFlash = 0;
  kick = 0;
  bassGlow = 0;
  bulbOpacity = 0.45;
  shaftOpacity = 0;
  dustOpacity = 0;
  streamEmissive = 0;
  dripsStarted = 0;
  resonance = 0;
  readonly drops = new CaveDrops();
  readonly kickWave = new KickWave(220, 130, 10);
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();
  lastDrop: string | null = null;

  vault!: THREE.Mesh;
  stars!: THREE.Points;
  formations!: THREE.InstancedMesh;
  dust!: THREE.Points;
  stream!: THREE.Mesh;
  private streamX!: Float32Array;
  private streamZ!: Float32Array;
  private bulbString!: THREE.Group;
  private bulbMat!: THREE.SpriteMaterial;
  private shafts: THREE.Sprite[] = [];
  private beams: { sprite: THREE.Sprite; seed: number }[] = [];
  private gems: Gem[] = [];
  private drips: Drip[] = [];
  private bats: Bat[] = [];
  private readonly hits: (SourceHit | null)[] = new Array(VOICES).fill(null);
  private readonly hitPool: SourceHit[] = Array.from({ length: VOICES }, () => ({ id: "", flash: 0, amp: 0, hue: 0, pan: 0 }));
  private sky = new THREE.Color(CAVE);
  private readonly skyBase = new THREE.Color(CAVE);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly look = new THREE.Vector3();
  /** Each gem's colour of the last frame (sRGB hex), for the probe. */
  private readonly gemColors = new Array<number>(VOICES).fill(0);
  private rock!: THREE.MeshStandardMaterial;

  constructor() {
    super();
    this.bloomThresholdBase = 0.35;
    this.bloomStrengthBase = 0.65;
    this.envIntensity = 0.4;
  }

  override build(): void {
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(CAVE, 0.013);
    scene.add(new THREE.AmbientLight(0x4a4060, 1.2));
    const torch = new THREE.DirectionalLight(0x8a78c0, 0.6);
    torch.position.set(10, 30, 30);
    scene.add(torch);

    // The vault: an open cylinder seen from inside, its open strip (1.1 rad) at the bottom.
    const vg = new THREE.CylinderGeometry(VAULT_R, VAULT_R, VAULT_LEN, 24, 24, true, 0.55, Math.PI * 2 - 1.1);
    vg.rotateX(Math.PI / 2);
    jitterGeometry(vg, 0.45);
    // The vault's repeat is its own: the page's bump image stays as it is for other worlds.
    const vaultBump = ownCopy(bumpTexture());
    vaultBump.repeat.set(8, 30);
    this.vault = new THREE.Mesh(
      vg,
      new THREE.MeshStandardMaterial({
        color: 0x352c48,
        emissive: 0x171228,
        emissiveIntensity: 0.5,
        roughness: 0.95,
        bumpMap: vaultBump,
        bumpScale: 0.6,
        side: THREE.BackSide,
      }),
    );
    this.vault.position.set(0, VAULT_Y, 20 - VAULT_LEN / 2);
    scene.add(this.vault);

    const sp = new Float32Array(N_STARS * 3);
    for (let i = 0; i < N_STARS; i++) sp.set([rand(-120, 120), rand(18, 98), rand(-CAVE_DEPTH, 0)], i * 3);
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(
      sg,
      new THREE.PointsMaterial({ color: 0xc8c0e8, size: 0.8, sizeAttenuation: false, transparent: true, opacity: 0.8, depthWrite: false }),
    );
    scene.add(this.stars);

    const fg = new THREE.PlaneGeometry(16, VAULT_LEN);
    fg.rotateX(-Math.PI / 2);
    const floor = new THREE.Mesh(
      fg,
      new THREE.MeshStandardMaterial({ color: 0x0f0c16, roughness: 0.5, metalness: 0.25, bumpMap: bumpTexture(), bumpScale: 0.4 }),
    );
    floor.position.set(0, FLOOR_Y, 20 - VAULT_LEN / 2);
    scene.add(floor);

    // The stream: 6 × 71 vertices whose heights are written every frame.
    const stg = new THREE.PlaneGeometry(3.2, VAULT_LEN, 5, 70);
    stg.rotateX(-Math.PI / 2);
    this.stream = new THREE.Mesh(
      stg,
      new THREE.MeshStandardMaterial({ color: 0x123040, roughness: 0.12, metalness: 0.5, emissive: 0x3a7a9a, emissiveIntensity: 0.1 }),
    );
    this.stream.position.set(STREAM_X, STREAM_Y, 20 - VAULT_LEN / 2);
    const spos = stg.getAttribute("position");
    this.streamX = new Float32Array(spos.count);
    this.streamZ = new Float32Array(spos.count);
    for (let i = 0; i < spos.count; i++) {
      this.streamX[i] = spos.getX(i) + STREAM_X;
      this.streamZ[i] = spos.getZ(i) + this.stream.position.z;
    }
    scene.add(this.stream);

    this.buildBulbString();

    for (let i = 0; i < N_SHAFTS; i++) {
      const s = glowSprite(2.6, 22, 0xd8d0f0, 0.04);
      s.material.rotation = 0.1;
      s.position.set(i % 2 === 0 ? -2.5 : 2.5, 4, -20 - 50 * i);
      this.shafts.push(s);
      scene.add(s);
    }

    this.buildFormations();

    this.rock = new THREE.MeshStandardMaterial({ color: 0x2a2236, roughness: 0.9, side: THREE.DoubleSide });

    for (let i = 0; i < VOICES; i++) {
      const gem = this.makeGem(i);
      const side = i % 2 === 0 ? -1 : 1;
      gem.group.position.set(side * rand(4.5, 7.5), rand(-4.2, -0.7), 10 - (GEM_SPAN * i) / 16);
      gem.group.rotation.y = -side * 0.5;
      scene.add(gem.group);
      this.gems.push(gem);
    }

    const dp = new Float32Array(N_DUST * 3);
    for (let i = 0; i < N_DUST; i++) {
      const r = 11 * Math.sqrt(Math.random());
      const a = Math.random() * Math.PI * 2;
      dp.set([r * Math.cos(a), VAULT_Y + 0.7 * r * Math.sin(a), rand(-CAVE_DEPTH + 14, 14)], i * 3);
    }
    const dg = new THREE.BufferGeometry();
    dg.setAttribute("position", new THREE.BufferAttribute(dp, 3));
    this.dust = new THREE.Points(
      dg,
      new THREE.PointsMaterial({ color: 0xb8a8e0, size: 0.14, transparent: true, opacity: 0.18, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    scene.add(this.dust);

    for (let i = 0; i < N_DRIPS; i++) {
      const sprite = glowSprite(0.5, 0.5, 0xbfe8f0, 0.7);
      sprite.visible = false;
      scene.add(sprite);
      this.drips.push({ sprite, vy: 0, alive: false });
    }

    for (let i = 0; i < N_BATS; i++) {
      const flapper = makeFlapper(scene, { wingW: 0.7, wingH: 0.4, bodyLen: 0.5, color: 0x140e18 });
      flapper.group.visible = false;
      this.bats.push({ flapper, seed: Math.random() * 6.283 });
    }

    for (let i = 0; i < N_BEAMS; i++) {
      const sprite = glowSprite(1.6, 26, 0xffffff, 0);
      sprite.position.set(i % 2 === 0 ? -7 : 7, 2, -20 - (160 * i) / (N_BEAMS - 1));
      scene.add(sprite);
      this.beams.push({ sprite, seed: Math.random() * 6.283 });
    }
  }

  /** Posts every 24 units, a sagging wire and seven bulbs a span; one group moved as a whole. */
  private buildBulbString(): void {
    const g = new THREE.Group();
    const postGeo = new THREE.CylinderGeometry(0.07, 0.09, 6.2, 6);
    const postMat = new THREE.MeshStandardMaterial({ color: 0x3a2c22, roughness: 0.8 });
    const top = FLOOR_Y + 6.2;
    const wire: number[] = [];
    this.bulbMat = new THREE.SpriteMaterial({
      map: glowTexture(),
      color: 0xffaa50,
      transparent: true,
      opacity: 0.45,
      depthWrite: false,
      blending: THREE.AdditiveBlending,
    });
    const wireY = (u: number) => top - 0.15 - 0.9 * 4 * u * (1 - u);
    for (let s = 0; s <= N_SPANS; s++) {
      const z = 14 - BULB_SPAN * s;
      const post = new THREE.Mesh(postGeo, postMat);
      post.position.set(-4.6, FLOOR_Y + 3.1, z);
      g.add(post);
      if (s === N_SPANS) break;
      for (let k = 0; k <= 12; k++) wire.push(-4.6, wireY(k / 12), z - (BULB_SPAN * k) / 12);
      for (let b = 0; b < BULBS_PER_SPAN; b++) {
        const u = (b + 1) / (BULBS_PER_SPAN + 1);
        const bulb = new THREE.Sprite(this.bulbMat);
        bulb.scale.set(0.55, 0.55, 1);
        bulb.position.set(-4.6, wireY(u) - 0.18, z - BULB_SPAN * u);
        g.add(bulb);
      }
    }
    const wg = new THREE.BufferGeometry();
    wg.setAttribute("position", new THREE.BufferAttribute(new Float32Array(wire), 3));
    // One continuous line, not segments: the detail budget leaves it whole.
    g.add(new THREE.Line(wg, new THREE.LineBasicMaterial({ color: 0x1a1418 })));
    this.bulbString = g;
    this.scene.add(g);
  }

  private buildFormations(): void {
    const cone = jitterGeometry(new THREE.ConeGeometry(0.7, 4.2, 7, 3), 0.12);
    this.formations = new THREE.InstancedMesh(
      cone,
      new THREE.MeshStandardMaterial({ color: 0x3a3048, roughness: 0.85, bumpMap: bumpTexture(), bumpScale: 0.5 }),
      N_FORMATIONS,
    );
    const m4 = new THREE.Matrix4();
    const q = new THREE.Quaternion();
    const p = new THREE.Vector3();
    const sc = new THREE.Vector3();
    const e = new THREE.Euler();
    for (let i = 0; i < N_FORMATIONS; i++) {
      const s = rand(0.6, 2.2);
      const z = rand(16 - CAVE_DEPTH, 16);
      if (i % 2 === 1) {
        // Hanging from the vault, tip down.
        const a = (Math.random() < 0.5 ? -1 : 1) * rand(0.55, 1.05);
        const r = VAULT_R - 0.4 - 1.6 * s;
        p.set(r * Math.sin(a), VAULT_Y + r * Math.cos(a), z);
        e.set(0, 0, Math.PI - a);
      } else {
        const a = rand(-0.55, 0.55);
        p.set((a < 0 ? -1 : 1) * (4.5 + 4 * Math.abs(a)), FLOOR_Y + 2.1 * s * 0.9, z);
        e.set(0, 0, -0.15 * a);
      }
      q.setFromEuler(e);
      sc.set(s, s, s);
      m4.compose(p, q, sc);
      this.formations.setMatrixAt(i, m4);
    }
    this.formations.instanceMatrix.needsUpdate = true;
    this.scene.add(this.formations);
  }

  private mesh(group: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    group.add(m);
    return m;
  }

  private halo(group: THREE.Group, size: number, y = 0): THREE.Sprite {
    const s = glowSprite(size, size, 0xffffff, 0.04);
    s.position.y = y;
    group.add(s);
    return s;
  }

  /** A crystal: an octahedron stretched along y. */
  private crystal(group: THREE.Object3D, mat: THREE.Material, w: number, h: number, x = 0, y = 0, z = 0, tilt = 0): THREE.Mesh {
    const m = this.mesh(group, new THREE.OctahedronGeometry(0.5), mat, x, y, z);
    m.scale.set(w, h, w);
    m.rotation.z = tilt;
    return m;
  }

  private makeGem(i: number): Gem {
    const g = new THREE.Group();
    const gem: Gem = { group: g, drive: () => {}, glow: 0, amp: 0, flash: 0, hit: null };
    /** base + a·amp + f·flash on one material, in the gem's colour. */
    const simple = (mats: THREE.MeshStandardMaterial[], base: number, ka: number, kf: number, pull?: THREE.Color, by = 0) => {
      gem.drive = (a, f, c) => {
        const v = base + ka * a + kf * f;
        for (const m of mats) {
          m.emissive.copy(c);
          if (pull) m.emissive.lerp(pull, by);
          m.emissiveIntensity = v;
        }
        gem.glow = v;
      };
    };
    const haloDrive = (halo: THREE.Sprite, c: THREE.Color, a: number, f: number) => {
      halo.material.color.copy(c);
      halo.material.opacity = Math.min(0.6, 0.04 + 0.3 * a + 0.45 * f);
    };
    switch (i) {
      case 0: {
        const shell = this.mesh(g, new THREE.SphereGeometry(1.3, 12, 8, 0, Math.PI * 2, 0, Math.PI / 2), this.rock, 0, 0.2);
        shell.rotation.x = Math.PI / 2;
        const lining = crystalMaterial();
        for (let k = 0; k < 6; k++) {
          const a = (k / 6) * Math.PI * 2;
          this.crystal(g, lining, 0.35, 0.9, 0.7 * Math.cos(a), 0.2 + 0.7 * Math.sin(a), 0.35, a - Math.PI / 2);
        }
        const heart = this.halo(g, 2.2, 0.2);
        gem.drive = (a, f, c) => {
          lining.emissive.copy(c);
          lining.emissiveIntensity = gem.glow = 0.08 + 1.8 * a + 2.4 * f;
          heart.material.color.copy(c);
          heart.material.opacity = Math.min(0.6, 0.04 + 0.4 * a + 0.5 * f);
        };
        break;
      }
      case 1: {
        const pipes = [0, 1, 2, 3, 4].map((k) => {
          const m = crystalMaterial();
          const h = 1 + 0.4 * (2 - Math.abs(k - 2)) + 0.2 * k;
          this.mesh(g, new THREE.CylinderGeometry(0.14, 0.2, h, 6), m, (k - 2) * 0.42, h / 2 - 0.1);
          return m;
        });
        gem.drive = (a, f, c) => {
          for (let k = 0; k < pipes.length; k++) {
            const m = pipes[k];
            const lit = 5.6 * a > k ? 1 : 0;
            m.emissive.copy(c);
            m.emissiveIntensity = 0.06 + lit * (0.7 + 1.6 * a) + f;
          }
          gem.glow = pipes[0].emissiveIntensity;
        };
        break;
      }
      case 2: {
        const big = crystalMaterial();
        const small = crystalMaterial();
        this.crystal(g, big, 0.9, 3.2, 0, 1.5);
        for (let k = 0; k < 3; k++) this.crystal(g, small, 0.35, 1.1, (k - 1) * 0.9, 0.5, 0.5, (k - 1) * 0.5);
        const halo = this.halo(g, 4.5, 1.5);
        gem.drive = (a, f, c) => {
          big.emissive.copy(c);
          big.emissiveIntensity = gem.glow = 0.08 + 1.8 * a + 2.4 * f;
          small.emissive.copy(c);
          small.emissiveIntensity = 0.06 + a + 1.6 * f;
          haloDrive(halo, c, a, f);
        };
        break;
      }
      case 3: {
        for (let k = 0; k < 3; k++) this.mesh(g, new THREE.BoxGeometry(2.2 - 0.4 * k, 0.5, 0.9 - 0.1 * k), this.rock, 0, 0.25 + 0.6 * k);
        const seams = [0, 1, 2].map((k) => {
          const m = crystalMaterial(0x202020, { flatShading: false });
          this.mesh(g, new THREE.BoxGeometry(2.25 - 0.4 * k, 0.07, 0.95 - 0.1 * k), m, 0, 0.55 + 0.6 * k);
          return m;
        });
        gem.drive = (a, f, c) => {
          for (let k = 0; k < seams.length; k++) {
            const m = seams[k];
            const lit = 3.4 * a > k ? 1 : 0;
            m.emissive.copy(c);
            m.emissiveIntensity = 0.06 + lit * (0.6 + 1.4 * a) + f;
          }
          gem.glow = seams[0].emissiveIntensity;
        };
        break;
      }
      case 4: {
        const pool = crystalMaterial(0x102030, { flatShading: false, roughness: 0.1, metalness: 0.6 });
        const disc = this.mesh(g, new THREE.CircleGeometry(1.1, 20), pool, 0, 0.05);
        disc.rotation.x = -Math.PI / 2;
        const rim = crystalMaterial();
        for (let k = 0; k < 6; k++) {
          const a = (k / 6) * Math.PI * 2;
          this.crystal(g, rim, 0.25, 0.7, 1.2 * Math.cos(a), 0.3, 1.2 * Math.sin(a), 0.2 * Math.cos(a));
        }
        gem.drive = (a, f, c, t) => {
          pool.emissive.copy(c);
          pool.emissiveIntensity = gem.glow = 0.1 + a * (1.2 + 0.3 * Math.sin(2.2 * t)) + 1.8 * f;
          rim.emissive.copy(c);
          rim.emissiveIntensity = 0.05 + 0.8 * a + 1.4 * f;
        };
        break;
      }
      case 5: {
        this.mesh(g, new THREE.BoxGeometry(2.6, 0.3, 1), this.rock, 0, 1.8);
        const points: THREE.Sprite[] = [];
        for (let k = 0; k < 4; k++) {
          const x = -0.9 + 0.6 * k;
          const thread = this.mesh(g, new THREE.CylinderGeometry(0.01, 0.01, 1.2, 3), new THREE.MeshBasicMaterial({ color: 0x405048 }), x, 1.05);
          thread.visible = true;
          for (let j = 0; j < 2; j++) {
            const s = glowSprite(0.28, 0.28, 0xffffff, 0.03);
            s.position.set(x, 1.4 - 0.65 * j, 0);
            g.add(s);
            points.push(s);
          }
        }
        gem.drive = (a, f, c, t) => {
          for (let k = 0; k < points.length; k++) {
            const s = points[k];
            s.material.color.copy(c).lerp(GLOW_WORM, 0.5);
            s.material.opacity = 0.03 + a * (0.3 + 0.18 * Math.sin(5 * t + 1.9 * k)) + 0.4 * f;
          }
          gem.glow = 0.03 + 0.4 * f;
        };
        break;
      }
      case 6: {
        const wood = new THREE.MeshStandardMaterial({ color: 0x3a2a1c, roughness: 0.8 });
        const iron = new THREE.MeshStandardMaterial({ color: 0x2a2a30, roughness: 0.5, metalness: 0.7 });
        this.mesh(g, new THREE.BoxGeometry(1.8, 0.8, 1.1), wood, 0, 0.75);
        for (const x of [-0.6, 0.6]) for (const z of [-0.56, 0.56]) this.mesh(g, new THREE.CylinderGeometry(0.22, 0.22, 0.08, 10), iron, x, 0.25, z).rotation.x = Math.PI / 2;
        const ore = crystalMaterial();
        for (let k = 0; k < 5; k++) this.crystal(g, ore, 0.3, 0.6, -0.6 + 0.3 * k, 1.25, 0.2 * Math.sin(k * 2), 0.3 * (k - 2));
        simple([ore], 0.08, 1.8, 2.4);
        break;
      }
      case 7: {
        const mat = crystalMaterial();
        for (let k = 0; k < 7; k++) {
          const a = (k / 7) * Math.PI - Math.PI / 2;
          this.crystal(g, mat, 0.35, 1 + 0.6 * Math.cos(a), 0.6 * Math.sin(a), 0.5, 0.2 * Math.cos(3 * k), a * 0.6);
        }
        const halo = this.halo(g, 3.6, 0.7);
        gem.drive = (a, f, c) => {
          mat.emissive.copy(c).lerp(WHITE, Math.min(1, 0.5 * f));
          mat.emissiveIntensity = gem.glow = 0.07 + 1.6 * a + 2.2 * f;
          haloDrive(halo, c, a, f);
        };
        break;
      }
      case 8: {
        const mat = crystalMaterial();
        for (let k = 0; k < 5; k++) {
          const a = -0.8 + 0.4 * k;
          this.crystal(g, mat, 0.3, 1.5, 0.8 * Math.sin(a), 0.7 + 0.2 * Math.cos(a), 0, -a);
        }
        simple([mat], 0.07, 1.6, 2.2);
        break;
      }
      case 9: {
        this.mesh(g, new THREE.BoxGeometry(1.6, 1.6, 0.4), this.rock, 0, 0.9, -0.4);
        const lamp = new THREE.MeshStandardMaterial({ color: 0x3a3020, roughness: 0.5, metalness: 0.6 });
        this.mesh(g, new THREE.CylinderGeometry(0.16, 0.22, 0.3, 8), lamp, 0, 0.55);
        const flame = crystalMaterial(0x403020, { flatShading: false });
        this.mesh(g, new THREE.ConeGeometry(0.08, 0.25, 6), flame, 0, 0.85);
        const glow = this.halo(g, 1.4, 0.85);
        gem.drive = (a, f, c) => {
          flame.emissive.copy(c).lerp(WARM, 0.6);
          flame.emissiveIntensity = gem.glow = 0.06 + 0.4 * a + 0.5 * f;
          glow.material.color.copy(flame.emissive);
          glow.material.opacity = Math.min(0.6, 0.05 + 0.3 * a + 0.3 * f);
        };
        break;
      }
      case 10: {
        const mat = crystalMaterial();
        for (let k = 0; k < 6; k++) {
          const a = -0.9 + 0.36 * k;
          const m = this.crystal(g, mat, 0.12, 1.8, 0.7 * Math.sin(a), 0.8, 0, -a);
          m.scale.z = 0.5;
        }
        gem.drive = (a, f, c, t) => {
          mat.emissive.copy(c);
          mat.emissiveIntensity = gem.glow = 0.07 + a * (1.4 + 0.4 * Math.sin(6 * t)) + 2.2 * f;
        };
        break;
      }
      case 11: {
        this.mesh(g, new THREE.BoxGeometry(1.4, 2.4, 0.4), this.rock, 0, 1.2, -0.2);
        const veins = [0, 1, 2].map((k) => {
          const m = crystalMaterial(0x202020, { flatShading: false });
          const v = this.mesh(g, new THREE.BoxGeometry(0.08, 0.75, 0.06), m, 0.15 * Math.sin(k * 2.1), 0.45 + 0.75 * k, 0.02);
          v.rotation.z = 0.3 * Math.cos(k * 1.7);
          return m;
        });
        let climb = 0;
        gem.drive = (a, f, c, _t, dt) => {
          // The light climbs three segments and starts again below.
          climb = (climb + (1 + 6 * a) * dt) % 3;
          for (let k = 0; k < veins.length; k++) {
            const m = veins[k];
            const d = Math.abs(climb - k);
            const near = Math.exp(-1.2 * d * d);
            m.emissive.copy(c);
            m.emissiveIntensity = 0.06 + near * (0.7 + 1.6 * a) + f;
          }
          gem.glow = 0.06 + f;
        };
        break;
      }
      case 12: {
        const flames = [0, 1, 2].map((k) => {
          const h = 1 + 0.4 * k;
          const x = (k - 1) * 0.55;
          this.mesh(g, new THREE.ConeGeometry(0.22, h, 7), this.rock, x, h / 2);
          const s = glowSprite(0.5, 0.7, 0xffffff, 0.04);
          s.position.set(x, h + 0.2, 0);
          g.add(s);
          return s;
        });
        gem.drive = (a, f, c, t) => {
          for (let k = 0; k < flames.length; k++) {
            const s = flames[k];
            s.material.color.copy(c);
            s.material.opacity = 0.04 + a * (0.3 + 0.16 * Math.sin(6 * t + 2.1 * k)) + 0.45 * f;
          }
          gem.glow = 0.04 + 0.45 * f;
        };
        break;
      }
      case 13: {
        const pyrite = glowMaterial(0x3a3010, 0.05, { roughness: 0.25, metalness: 0.9, flatShading: true });
        for (let k = 0; k < 5; k++) {
          const s = 0.3 + 0.12 * (k % 3);
          const m = this.mesh(g, new THREE.BoxGeometry(s, s, s), pyrite, -0.6 + 0.3 * k, s / 2 + 0.3 * (k % 2), 0.2 * Math.cos(k));
          m.rotation.set(0.3 * k, 0.7 * k, 0);
        }
        simple([pyrite], 0.05, 1.6, 2.4, GOLD, 0.6);
        break;
      }
      case 14: {
        const pocket = this.mesh(g, new THREE.SphereGeometry(0.9, 10, 8, 0, Math.PI * 2, 0, Math.PI / 2), this.rock, 0, 0.1);
        pocket.rotation.x = Math.PI;
        const motes = [0, 1, 2].map((k) => {
          const s = glowSprite(0.25, 0.25, 0xffffff, 0);
          s.position.set((k - 1) * 0.35, 0.6 * k, 0);
          g.add(s);
          return s;
        });
        gem.drive = (a, f, c, _t, dt) => {
          const rise = (0.8 + 4 * a + 2.5 * f) * dt;
          const level = 0.2 + 1.6 * a + 1.4 * f;
          for (const s of motes) {
            s.position.y = (s.position.y + rise) % 1.8;
            s.material.color.copy(c);
            s.material.opacity = Math.max(0, 0.35 - 0.18 * s.position.y) * level;
          }
          gem.glow = level;
        };
        break;
      }
      default: {
        const mat = crystalMaterial();
        const shard = this.crystal(g, mat, 0.4, 2.4, 0, 1.2);
        const spark = this.halo(g, 1.6, 2.3);
        gem.drive = (a, f, c, t) => {
          shard.rotation.z = 0.05 * (a + f) * Math.sin(18 * t);
          mat.emissive.copy(c).lerp(WHITE, 0.3);
          mat.emissiveIntensity = gem.glow = 0.1 + a * (1.8 + 0.6 * Math.sin(14 * t)) + 2.8 * f;
          spark.material.color.copy(c);
          spark.material.opacity = 0.04 + 0.4 * a + 0.55 * f;
        };
        break;
      }
    }
    return gem;
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const t = input.timeSec;
    this.intensity = intensity;

    // 1. The glide.
    const move = travel(this, 5, 15, intensity, dt);
    const d = this.dist;
    const w = -0.8 + 1.2 * Math.sin(0.018 * d);
    const h = 0.5 * Math.sin(0.027 * d) - 1.2;
    this.camera.position.set(w, h, 12);
    this.camera.lookAt(this.look.set(0.3 * w, 0.5 * h, -50));
    this.camera.rotateZ(-0.04 * Math.sin(0.018 * d));

    // 2. Tension.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;

    // 3. Drops alternate resonance and bats; there is no overdue timer.
    this.drops.update(dt);
    const ev = this.sections.trackFrom(input);
    if (ev.change && ev.kind === "drop") this.lastDrop = this.drops.drop();
    this.resonance = this.drops.resonance;
    this.moveBats(t);

    // 4. Source layer: exactly zero without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.caveFlash *= Math.exp(-dt / 0.4);
    this.hits.fill(null);
    if (r.hasSources) {
      if (r.onDownbeat && r.beatConfidence > 0.4) this.caveFlash = 1;
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      const sources = frame.sources;
      const ns = sources ? sources.length : 0;
      for (let si = 0; si < ns; si++) {
        const s = sources![si];
        // A kind is outside input: only the table's own keys count, never an inherited name.
        const gi = Object.hasOwn(SOURCE_GEM, s.kind) ? SOURCE_GEM[s.kind] : undefined;
        if (gi === undefined) continue;
        const fl = r.flash(s.id);
        const held = this.hits[gi];
        if (held && held.flash >= fl) continue;
        const hit = this.hitPool[gi];
        hit.id = s.id;
        hit.flash = fl;
        hit.amp = r.amp(s.id);
        hit.hue = s.hue;
        hit.pan = s.pan;
        this.hits[gi] = hit;
      }
    } else {
      this.caveFlash = 0;
      this.kick = 0;
      this.bassGlow = 0;
    }
    if (this.bloom) this.bloom.strength += 0.15 * tension + 0.4 * this.caveFlash;

    // 5. Kick wave.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, low > 0.85 || this.kick > 0.5);

    // 6. Bulbs.
    const pulse = this.pulse;
    this.bulbOpacity = 0.45 + 0.2 * intensity + 0.25 * pulse + 0.15 * tension + 0.15 * this.bassGlow;
    this.bulbMat.opacity = this.bulbOpacity;
    this.bulbMat.color.copy(BULB_REST).lerp(BULB_HOT, Math.min(1, 0.5 * pulse));
    this.bulbString.position.z = d % BULB_SPAN;

    // 7. Stream.
    this.writeStream(t, intensity);
    const sm = this.stream.material as THREE.MeshStandardMaterial;
    this.streamEmissive = 0.1 + 0.12 * intensity + 0.1 * pulse + 0.3 * this.resonance + 0.2 * this.bassGlow;
    sm.emissiveIntensity = this.streamEmissive;

    // 8. Light shafts and formations.
    this.shaftOpacity = 0.04 + 0.04 * render.richness + 0.08 * this.resonance;
    for (let i = 0; i < this.shafts.length; i++) {
      const s = this.shafts[i];
      s.position.z += 0.7 * move;
      if (s.position.z > 14) s.position.z -= CAVE_DEPTH;
      s.material.opacity = this.shaftOpacity;
    }
    const ma = this.formations.instanceMatrix.array as Float32Array;
    for (let i = 0; i < N_FORMATIONS; i++) {
      const k = i * 16 + 14;
      ma[k] += move;
      if (ma[k] > 16) ma[k] -= CAVE_DEPTH;
    }
    this.formations.instanceMatrix.needsUpdate = true;

    // 9. Gems.
    this.driveGems(input, move);

    // 10. Drips.
    this.runDrips(frame.voices, move, dt);

    // 11. Dust.
    const dpos = this.dust.geometry.getAttribute("position") as THREE.BufferAttribute;
    const da = dpos.array as Float32Array;
    for (let i = 2; i < da.length; i += 3) {
      da[i] += 0.9 * move;
      if (da[i] > 14) da[i] -= CAVE_DEPTH;
    }
    dpos.needsUpdate = true;
    this.dustOpacity = 0.18 + 0.25 * render.richness + 0.3 * this.resonance + 0.25 * this.bassGlow;
    (this.dust.material as THREE.PointsMaterial).opacity = this.dustOpacity;

    // 12. Resonance beams.
    for (let i = 0; i < this.beams.length; i++) {
      const b = this.beams[i];
      const s = b.sprite;
      s.position.z += 0.7 * move;
      if (s.position.z > 14) s.position.z -= 180;
      s.material.rotation = 0.35 * Math.sin(0.4 * t + b.seed);
      palColor(render, 0.5 + 0.3 * Math.sin(b.seed), s.material.color);
      s.material.opacity = this.resonance * (0.1 + 0.08 * Math.sin(2.2 * t + b.seed));
    }

    // 13. Background and fog.
    this.tintCave(render);
  }

  private moveBats(t: number): void {
    const batT = this.drops.batT;
    const flying = batT >= 0;
    const p = batT / BAT_SEC;
    for (let i = 0; i < N_BATS; i++) {
      const b = this.bats[i];
      const g = b.flapper.group;
      g.visible = flying;
      if (!flying) continue;
      const k = p + 0.06 * i;
      g.position.set(3.5 * Math.sin(b.seed + 9 * k), 1.5 + 2.5 * Math.cos(2 * b.seed + 7 * k), -60 + 90 * k);
      flapWings(b.flapper, 0.7 * Math.sin(16 * t + b.seed));
    }
  }

  private writeStream(t: number, intensity: number): void {
    const geo = this.stream.geometry;
    const pos = geo.getAttribute("position") as THREE.BufferAttribute;
    const nor = geo.getAttribute("normal") as THREE.BufferAttribute;
    const pa = pos.array as Float32Array;
    const na = nor.array as Float32Array;
    const amp = 0.05 + 0.06 * intensity;
    const d = this.dist;
    // The normals come from the ripple's own gradient instead of a pass over the faces.
    for (let i = 0; i < pos.count; i++) {
      const u = 2.2 * this.streamX[i] + 0.8 * (this.streamZ[i] - d) + 2.6 * t;
      pa[i * 3 + 1] = Math.sin(u) * amp;
      const c = Math.cos(u) * amp;
      const gx = 2.2 * c;
      const gz = 0.8 * c;
      const n = 1 / Math.sqrt(gx * gx + 1 + gz * gz);
      na[i * 3] = -gx * n;
      na[i * 3 + 1] = n;
      na[i * 3 + 2] = -gz * n;
    }
    pos.needsUpdate = true;
    nor.needsUpdate = true;
  }

  private driveGems(input: ModeInput, move: number): void {
    const render = input.render;
    const voices = input.frame.voices;
    const withSources = this.reactor.hasSources;
    const t = input.timeSec;
    for (let i = 0; i < VOICES; i++) {
      const gem = this.gems[i];
      const g = gem.group;
      const hit = this.hits[i];
      g.position.z += move;
      if (g.position.z > 16) {
        g.position.z -= GEM_SPAN;
        const pan = hit ? hit.pan : (voices[i] ? voices[i].pan : 0);
        let x = 7.5 * spreadPan(pan, i);
        if (Math.abs(x) < 4.5) x = (x < 0 || (x === 0 && i % 2 === 0) ? -1 : 1) * rand(4.5, 6.5);
        g.position.x = x;
        g.position.y = rand(-4.2, 0.8);
        g.rotation.y = x < 0 ? 0.5 : -0.5;
      }
      let amp = voices[i] ? voices[i].amp : 0;
      let fl = Math.min(1.2, this.vFlash[i] + 0.4 * this.kickWave.weight(g.position.z) + 0.7 * this.resonance);
      palColor(render, i / 16, this.col);
      if (hit) {
        fl = Math.min(1.5, fl + 1.1 * hit.flash + 0.8 * this.caveFlash);
        amp = Math.max(amp, hit.amp);
        this.col.setHSL((((hit.hue % 1) + 1) % 1), 0.85, 0.6, THREE.SRGBColorSpace);
      } else if (withSources) {
        fl = Math.min(1.4, fl + 0.5 * this.caveFlash);
      }
      gem.drive(amp, fl, this.col, t, input.dt);
      gem.amp = amp;
      gem.flash = fl;
      gem.hit = hit;
      this.gemColors[i] = this.col.getHex();
    }
  }

  private runDrips(voices: ModeInput["frame"]["voices"], move: number, dt: number): void {
    for (let k = 0; k < VOICES; k++) {
      const v = voices[k];
      if (!v?.onset || v.amp <= 0.3 || Math.random() >= 0.5) continue;
      let drip: Drip | null = null;
      for (let j = 0; j < this.drips.length && !drip; j++) if (!this.drips[j].alive) drip = this.drips[j];
      if (!drip) break;
      drip.alive = true;
      drip.vy = 0;
      drip.sprite.position.set((Math.random() < 0.5 ? -1 : 1) * rand(3, 7), 8, rand(-50, -10));
      drip.sprite.material.opacity = 0.7;
      drip.sprite.visible = true;
      this.dripsStarted++;
    }
    for (let i = 0; i < this.drips.length; i++) {
      const drip = this.drips[i];
      if (!drip.alive) continue;
      drip.vy -= 22 * dt;
      const p = drip.sprite.position;
      p.y += drip.vy * dt;
      p.z += move;
      if (p.y < -4.2) {
        drip.alive = false;
        drip.sprite.visible = false;
      }
    }
  }

  private tintCave(render: RenderParams): void {
    const bg = render.bg;
    this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.sky.copy(this.skyBase).lerp(this.bg, 0.3);
    if (this.caveFlash > 0.01) this.sky.lerp(CAVE_FLASH, 0.4 * this.caveFlash);
    (this.scene.fog as THREE.FogExp2).color.copy(this.sky);
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points | undefined) => (p ? Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count) : 0);
    const bump = (this.vault?.material as THREE.MeshStandardMaterial | undefined)?.bumpMap ?? null;
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      tension: this.tension,
      dropCount: this.drops.count,
      lastDrop: this.lastDrop,
      resonance: this.drops.resonance,
      batT: this.drops.batT,
      batFlights: this.drops.batFlights,
      batsVisible: this.bats.map((b) => b.flapper.group.visible),
      batZ: this.bats.map((b) => b.flapper.group.position.z),
      caveFlash: this.caveFlash,
      kick: this.kick,
      bassGlow: this.bassGlow,
      kickWaveZ: this.kickWave.z,
      bulbOpacity: this.bulbOpacity,
      bulbStringZ: this.bulbString?.position.z ?? null,
      streamEmissive: this.streamEmissive,
      shaftOpacity: this.shaftOpacity,
      dustOpacity: this.dustOpacity,
      beamOpacity: this.beams.map((b) => b.sprite.material.opacity),
      dripsAlive: this.drips.filter((x) => x.alive).length,
      dripsStarted: this.dripsStarted,
      vaultBump: bump ? { repeat: [bump.repeat.x, bump.repeat.y], shared: bump.userData.__tavroShared === true } : null,
      gems: this.gems.map((g, i) => ({
        x: g.group.position.x,
        y: g.group.position.y,
        z: g.group.position.z,
        amp: g.amp,
        flash: g.flash,
        glow: g.glow,
        color: this.gemColors[i],
        hit: g.hit ? { id: g.hit.id, flash: g.hit.flash, hue: g.hit.hue } : null,
      })),
      sourceFlash: Object.fromEntries(Object.keys(SOURCE_GEM).map((id) => [id, this.reactor.flash(id)])),
      counts: {
        formations: this.formations?.count ?? 0,
        stars: drawn(this.stars),
        dust: drawn(this.dust),
        gems: this.gems.length,
        drips: this.drips.length,
        bats: this.bats.length,
        beams: this.beams.length,
        streamVertices: this.stream?.geometry.getAttribute("position").count ?? 0,
      },
    };
  }
}

