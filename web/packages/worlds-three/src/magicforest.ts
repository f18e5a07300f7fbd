// Magical Forest: a night walk down a path through an enchanted forest whose
// trees lean inward and arch over the path. Sixteen glowing fairy-tale props,
// one per voice, stand beside the path with pools of light on the moss;
// fairies and spores float in the air, moonbeams fall through the canopy and
// mist lies low. The journey rig turns night into a dim bluish day and casts
// the trees' shadows. Drops bring in turn a surge of light with rising spores
// or a fairy comet, every fairy gathering into a rising spiral; each section
// change sends a glowing owl across the path. Everything is built once and
// recycled as the walk goes on.

import * as THREE from "three";
import type { ModeInput, RenderParams } from "@tavro/engine";
import { jitterGeometry, palColor, spreadPan, VOICES, type ProbeState } from "./base";
import { flapWings, JourneyRig, makeFlapper, type Flapper, type RigReading } from "./rig";
import { bumpTexture, glowTexture } from "./textures";
import { addMesh, glowMaterial, glowSprite, KickWave, rand } from "./parts";
import { capRing, forestRig, glowCloud, groundPool, propSprite, stepRow, twinkleRow, vividColour, GroveWorld, VoiceProps, type PropStep } from "./kits/walkProps";
import { groveSourceLayer } from "./kits/sourceLayers";
import { travel } from "./kits/travel";
import { aimCamera, rollCamera } from "./aim";

export const DEPTH = 320;
export const N_TREE = 120;
export const N_FAIRY = 240;
export const N_SPORE = 320;
export const N_MIST = 12;
export const N_BEAM = 7;
/** The props' cycle length. */
export const SHROOM_SPAN = 224;
export const COMET_SEC = 5.5;
export const OWL_SEC = 6;
/** Each prop's least clearance from the path, by voice. */
export const CLEARANCE = [3.2, 3.4, 1.6, 1.4, 2.6, 1.2, 1.6, 2, 2.2, 1.2, 1.2, 2.4, 1.2, 1.4, 1.2, 0.8];

const TREE_LIMIT = 14;
const PROP_LIMIT = 16;
const PARTICLE_LIMIT = 12;
const TAU = Math.PI * 2;
const WARM = new THREE.Color(0xffc878);
const WHITE = new THREE.Color(0xffffff);

/** Where a recycled prop stands: beside the path on the side of its voice's stereo place. */
export function propX(pan: number, k: number, r: number): number {
  const p = spreadPan(pan, k);
  const sgn = p !== 0 ? Math.sign(p) : k % 2 === 0 ? -1 : 1;
  return sgn * Math.max(6 + 0.5 * CLEARANCE[k], 26 * Math.abs(p) + 4 + 4 * r);
}

interface Prop {
  group: THREE.Group;
  /** Drives the prop's parts from its amp and flash, in the colour, at the step's time. */
  drive: (p: Prop, c: THREE.Color, s: PropStep) => void;
  amp: number;
  flash: number;
  recycled: number;
  spread: number;
}

export class MagicForestWorld extends GroveWorld {
  dist = 0;
  speed = 5;
  path = 0;
  bloomSurge = 0;
  sporeBoost = 0;
  dropFlip = 0;
  cometT = -1;
  comets = 0;
  owlT = -1;
  owlDir = 1;
  owls = 0;
  nightGlow = 1;
  fairyOpacity = 0;
  sporeOpacity = 0;
  beamOpacity = 0;
  mistOpacity = 0;
  readonly kickWave = new KickWave(280, 130, 11);
  rig!: JourneyRig;
  private reading: RigReading | null = null;

  trunks!: THREE.InstancedMesh;
  canopies!: THREE.InstancedMesh;
  fairies!: THREE.Points;
  spores!: THREE.Points;
  private readonly treeX = new Float32Array(N_TREE);
  private readonly treeZ = new Float32Array(N_TREE);
  private readonly treeScale = new Float32Array(N_TREE);
  private readonly treeLean = new Float32Array(N_TREE);
  private readonly treeSeed = new Float32Array(N_TREE);
  private readonly fairySeed = new Float32Array(N_FAIRY);
  private readonly sporeSeed = new Float32Array(N_SPORE);
  private props: Prop[] = [];
  private readonly voiceProps = new VoiceProps(this.props, {
    limit: PROP_LIMIT,
    span: SHROOM_SPAN,
    cap: 1.2,
    wave: this.kickWave,
    waveGain: 0.4,
    place: (p: Prop, pan: number, k: number) => {
      const g = p.group;
      p.spread = spreadPan(pan, k);
      g.position.x = propX(pan, k, Math.random());
      g.rotation.y = g.position.x < 0 ? 0.5 : -0.5;
      p.recycled++;
    },
    colour: (render: RenderParams, k: number) => vividColour(render, k, this.col, this.hsl),
    drive: (p: Prop, c: THREE.Color, s: PropStep) => p.drive(p, c, s),
  });
  private beams: THREE.Sprite[] = [];
  private mist: THREE.Sprite[] = [];
  private owl!: Flapper;
  private owlHalo!: THREE.Sprite;
  private stone!: THREE.MeshStandardMaterial;
  private bark!: THREE.MeshStandardMaterial;
  private readonly col = new THREE.Color();
  private readonly tmp = new THREE.Color();
  private readonly hsl = { h: 0, s: 0, l: 0 };
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p3 = new THREE.Vector3();
  private readonly s3 = new THREE.Vector3();
  private readonly aim = new THREE.Vector3();
  /** The camera's roll about its view axis, handed over in a record (rotateZ's number would be boxed). */
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };

  constructor() {
    super();
    this.bloomThresholdBase = 0.32;
    this.bloomStrengthBase = 0.6;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    this.rig = new JourneyRig(
      scene,
      forestRig({
        night: 0x0a0c1a,
        day: 0x5a7a9a,
        ambientNightI: 1.7,
        ambientDayI: 2.1,
        dirNightI: 0.8,
        fogNight: 0.011,
        fogDay: 0.0085,
        celestial: {},
      }),
    );

    const bump = bumpTexture().clone();
    bump.repeat.set(24, 40);
    const floor = new THREE.Mesh(
      new THREE.PlaneGeometry(300, 400),
      new THREE.MeshStandardMaterial({ color: 0x0b1410, roughness: 1, bumpMap: bump, bumpScale: 0.5 }),
    );
    floor.rotation.x = -Math.PI / 2;
    floor.position.z = -160;
    floor.receiveShadow = true;
    scene.add(floor);

    // Trees: a trunk and a canopy per tree, two instanced meshes cut by the same prefix.
    this.trunks = new THREE.InstancedMesh(
      jitterGeometry(new THREE.CylinderGeometry(0.4, 0.9, 18, 8, 6), 0.12),
      new THREE.MeshStandardMaterial({ color: 0x1d1828, roughness: 0.95 }),
      N_TREE,
    );
    this.canopies = new THREE.InstancedMesh(
      jitterGeometry(new THREE.ConeGeometry(6.2, 9, 9, 3), 0.45),
      new THREE.MeshStandardMaterial({ color: 0x101a2a, roughness: 0.9 }),
      N_TREE,
    );
    for (const m of [this.trunks, this.canopies]) {
      m.castShadow = true;
      m.frustumCulled = false;
      scene.add(m);
    }
    for (let i = 0; i < N_TREE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      this.treeX[i] = side * rand(7, 37);
      this.treeZ[i] = 10 - (i / N_TREE) * DEPTH;
      this.treeScale[i] = rand(0.8, 2.2);
      this.treeLean[i] = rand(0.05, 0.18);
      this.treeSeed[i] = rand(0, TAU);
    }
    this.writeTrees(0, 0, 0);

    this.stone = new THREE.MeshStandardMaterial({ color: 0x4a4e5a, roughness: 0.9, flatShading: true, emissive: 0x1a1c28, emissiveIntensity: 0.3 });
    this.bark = new THREE.MeshStandardMaterial({ color: 0x2e2226, roughness: 0.95 });
    for (let k = 0; k < VOICES; k++) {
      const prop = this.makeProp(k, glow);
      const side = k % 2 === 0 ? -1 : 1;
      const near = 6 + 0.5 * CLEARANCE[k];
      prop.group.position.set(side * rand(near, near + 10), 0, 10 - (k / VOICES) * SHROOM_SPAN);
      prop.group.rotation.y = side < 0 ? 0.5 : -0.5;
      scene.add(prop.group);
      this.props.push(prop);
    }

    // Fairies and spores: additive glow points over the whole depth.
    const fp = new Float32Array(N_FAIRY * 3);
    for (let i = 0; i < N_FAIRY; i++) {
      fp.set([rand(-28, 28), rand(0.8, 10.8), rand(PARTICLE_LIMIT - DEPTH, PARTICLE_LIMIT)], i * 3);
      this.fairySeed[i] = rand(0, TAU);
    }
    this.fairies = glowCloud(this.scene, fp, 0xffffff, 0.55, glow);
    const sp = new Float32Array(N_SPORE * 3);
    for (let i = 0; i < N_SPORE; i++) {
      sp.set([rand(-25, 25), rand(0, 7), rand(PARTICLE_LIMIT - DEPTH, PARTICLE_LIMIT)], i * 3);
      this.sporeSeed[i] = rand(0, TAU);
    }
    this.spores = glowCloud(this.scene, sp, 0x9fe8c8, 0.3, glow);

    for (let i = 0; i < N_BEAM; i++) {
      const b = glowSprite(3.5, 26, 0xbcd2ff, 0);
      b.position.set(rand(-25, 25), 12, PROP_LIMIT - (i / N_BEAM) * DEPTH - rand(0, DEPTH / N_BEAM));
      this.beams.push(b);
      scene.add(b);
    }
    for (let i = 0; i < N_MIST; i++) {
      const m = glowSprite(rand(42, 70), 7, 0xa9b8d8, 0.05);
      m.position.set(rand(-30, 30), 1.2, PROP_LIMIT - (i / N_MIST) * DEPTH - rand(0, DEPTH / N_MIST));
      this.mist.push(m);
      scene.add(m);
    }

    // The owl: a body, a head, two wings and a halo, hidden until a crossing.
    this.owl = makeFlapper(scene, { wingW: 2.2, wingH: 1, color: 0x4a4270, axis: "x" });
    const owlMat = this.owl.left.material as THREE.MeshStandardMaterial;
    owlMat.emissive.setHex(0xd7c9ff);
    owlMat.emissiveIntensity = 0.35;
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.55, 12, 8), owlMat);
    body.scale.set(0.8, 1, 1.3);
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.4, 10, 8), owlMat);
    head.position.set(0, 0.55, -0.55);
    this.owlHalo = glowSprite(3, 3, 0xd7c9ff, 0);
    this.owl.group.add(body, head, this.owlHalo);
    this.owl.group.visible = false;
  }

  /** A mushroom of `scale` with its halo and pool; props 1 and 7. */
  private mushroom(g: THREE.Group, scale: number, halo: number, poolSize: number, glow: THREE.Texture): Prop["drive"] {
    const body = new THREE.Group();
    body.scale.setScalar(scale);
    g.add(body);
    const stem = glowMaterial(0xd8d0c0);
    const cap = glowMaterial(0x303040);
    addMesh(body, new THREE.CylinderGeometry(0.28, 0.42, 2, 10), stem, 0, 1);
    const capMesh = addMesh(body, new THREE.SphereGeometry(1.3, 16, 8, 0, TAU, 0, Math.PI / 2), cap, 0, 1.9);
    capMesh.scale.set(1, 0.7, 1);
    const h = propSprite(g, halo, 0, 2.2 * scale, 0);
    const p = groundPool(g, poolSize, glow);
    return ({ amp: a, flash: fl }, c) => {
      cap.emissive.copy(c);
      cap.emissiveIntensity = 0.3 + 0.8 * a + 1.1 * fl;
      stem.emissive.copy(c);
      stem.emissiveIntensity = 0.05 + 0.15 * a + 0.35 * fl;
      h.material.color.copy(c);
      h.material.opacity = Math.min(0.5, 0.08 + 0.22 * a + 0.4 * fl);
      p.color.copy(c);
      p.opacity = Math.min(0.4, 0.07 + 0.25 * a + 0.3 * fl);
    };
  }

  private makeProp(k: number, glow: THREE.Texture): Prop {
    const g = new THREE.Group();
    const stone = this.stone;
    const bark = this.bark;
    let drive: Prop["drive"];
    switch (k) {
      case 0: {
        const ring = new THREE.MeshStandardMaterial({ color: 0x4a4e5a, roughness: 0.9, flatShading: true, emissive: 0xffffff, emissiveIntensity: 0.3 });
        addMesh(g, new THREE.TorusGeometry(2.6, 0.45, 6, 18), ring, 0, 2.4);
        for (const s of [-1, 1]) addMesh(g, new THREE.BoxGeometry(1, 0.5, 1.2), stone, s * 2.4, 0.25);
        const portal = propSprite(g, 4.6, 0, 2.4, 0);
        const p = groundPool(g, 9, glow);
        drive = ({ amp: a, flash: fl }, c) => {
          portal.material.color.copy(c);
          portal.material.opacity = Math.min(0.55, 0.04 + 0.4 * a + 0.5 * fl);
          ring.emissive.copy(c).multiplyScalar(0.5);
          ring.emissiveIntensity = 0.3 + 1.2 * a + 1.4 * fl;
          p.color.copy(c);
          p.opacity = Math.min(0.4, 0.04 + 0.24 * a + 0.3 * fl);
        };
        break;
      }
      case 1:
        drive = this.mushroom(g, 1.7, 8, 10, glow);
        break;
      case 2: {
        const mat = glowMaterial(0x6080a0, 0.18, { flatShading: true, roughness: 0.2 });
        const shapes: [number, number, number, number][] = [
          [0, 0, 2.4, 0],
          [0.7, 0.3, 1.6, 0.35],
          [-0.6, 0.4, 1.3, -0.4],
          [0.1, -0.7, 1.1, 0.25],
        ];
        for (const [x, z, h, tilt] of shapes) {
          const c = addMesh(g, new THREE.OctahedronGeometry(0.45), mat, x, h / 2, z);
          c.scale.set(0.7, h / 0.9, 0.7);
          c.rotation.z = tilt;
        }
        const p = groundPool(g, 7, glow);
        drive = ({ amp: a, flash: fl }, c) => {
          mat.emissive.copy(c);
          mat.emissiveIntensity = 0.18 + 1.4 * a + 1.9 * fl;
          p.color.copy(c);
          p.opacity = Math.min(0.4, 0.04 + 0.26 * a + 0.3 * fl);
        };
        break;
      }
      case 3: {
        addMesh(g, jitterGeometry(new THREE.BoxGeometry(1.3, 3.6, 0.7, 2, 4, 1), 0.08), stone, 0, 1.8);
        const runes = glowMaterial(0x101018, 0.05, { side: THREE.DoubleSide });
        for (let r = 0; r < 3; r++) addMesh(g, new THREE.PlaneGeometry(0.34, 0.5), runes, 0, 1 + 0.9 * r, 0.36);
        drive = ({ amp: a, flash: fl }, c) => {
          runes.emissive.copy(c);
          runes.emissiveIntensity = 0.05 + 2 * a + 2.6 * fl;
        };
        break;
      }
      case 4: {
        const ring = capRing(g, { capColour: 0x302830, capGlow: 0.08, radius: 1.6, capRadius: 0.16, stem: bark, run: [1.4, 8, 5], mist: [0.02, 0.16, 0.2] });
        drive = ring;
        break;
      }
      case 5: {
        addMesh(g, new THREE.CylinderGeometry(1.1, 1.2, 1, 12, 1, true), stone, 0, 0.5);
        addMesh(g, new THREE.TorusGeometry(1.12, 0.14, 5, 16).rotateX(Math.PI / 2), stone, 0, 1);
        const wisps = [0, 1, 2].map(() => propSprite(g, 0.9, 0, 1, 0));
        let rise = 0;
        drive = ({ amp: a, flash: fl }, c, { dt }) => {
          rise = (rise + (0.5 + 2.6 * a) * dt) % 4.2;
          for (let j = 0; j < wisps.length; j++) {
            const w = wisps[j];
            const y = (rise + (4.2 / 3) * j) % 4.2;
            const ang = 1.6 * y + 2.1 * j;
            w.position.set(0.4 * Math.cos(ang), 1 + y, 0.4 * Math.sin(ang));
            w.material.color.copy(c);
            w.material.opacity = Math.max(0, 0.3 - 0.06 * y) * (0.3 + 1.6 * a + 1.2 * fl);
          }
        };
        break;
      }
      case 6: {
        addMesh(g, jitterGeometry(new THREE.CylinderGeometry(1.4, 1.7, 2.6, 12, 2), 0.06), bark, 0, 1.3);
        addMesh(g, new THREE.ConeGeometry(1.9, 1.6, 12), new THREE.MeshStandardMaterial({ color: 0x24301e, roughness: 0.95 }), 0, 3.4);
        const door = glowMaterial(0x201408, 0.08, { side: THREE.DoubleSide });
        const windows = glowMaterial(0x201408, 0.08, { side: THREE.DoubleSide });
        addMesh(g, new THREE.CircleGeometry(0.5, 16), door, 0, 0.6, 1.62);
        for (const s of [-1, 1]) addMesh(g, new THREE.CircleGeometry(0.22, 12), windows, s * 0.75, 1.8, 1.5).rotation.y = s * 0.45;
        drive = ({ amp: a, flash: fl }, c) => {
          this.tmp.copy(c).lerp(WARM, 0.55);
          door.emissive.copy(this.tmp);
          door.emissiveIntensity = 0.08 + 1.7 * a + 2 * fl;
          windows.emissive.copy(this.tmp);
          windows.emissiveIntensity = 0.08 + 1.4 * a + 2.4 * fl;
        };
        break;
      }
      case 7:
        drive = this.mushroom(g, 1.1, 5, 7, glow);
        break;
      case 8: {
        const bough = addMesh(g, new THREE.TorusGeometry(2.6, 0.22, 6, 16, Math.PI), bark, 0, 0);
        bough.scale.set(1, 1.5, 1);
        const lanterns = [0, 1, 2, 3].map((i) => {
          const x = -1.5 + i;
          const top = 1.5 * Math.sqrt(Math.max(0, 2.6 * 2.6 - x * x));
          const m = glowMaterial(0x302010, 0.04);
          addMesh(g, new THREE.CylinderGeometry(0.012, 0.012, 0.8, 3), bark, x, top - 0.4);
          addMesh(g, new THREE.BoxGeometry(0.28, 0.4, 0.28), m, x, top - 1);
          return m;
        });
        const row = twinkleRow(lanterns, 0.04, 0.32, 0.18, 5, 1.9, 0.4);
        drive = (pr, c, st) => {
          row(pr, this.tmp.copy(c).lerp(WARM, 0.4), st);
        };
        break;
      }
      case 9: {
        const stemMat = new THREE.MeshStandardMaterial({ color: 0x2a4a2a, roughness: 0.8 });
        const bells = [0, 1, 2].map((i) => {
          const x = (i - 1) * 0.6;
          const h = 1.4 + 0.35 * i;
          addMesh(g, new THREE.CylinderGeometry(0.03, 0.04, h, 5), stemMat, x, h / 2);
          const m = glowMaterial(0x302838, 0.08, { side: THREE.DoubleSide });
          addMesh(g, new THREE.ConeGeometry(0.28, 0.45, 10, 1, true), m, x, h - 0.1);
          return m;
        });
        drive = stepRow(bells, 0.08, 3.4, 0.6, 1.6, 1);
        break;
      }
      case 10: {
        addMesh(g, new THREE.CylinderGeometry(0.35, 0.45, 3, 8), bark, 0, 1.5);
        addMesh(g, new THREE.SphereGeometry(0.6, 10, 8), bark, 0, 3.4);
        for (const s of [-1, 1]) addMesh(g, new THREE.ConeGeometry(0.14, 0.45, 5), bark, s * 0.35, 4, 0).rotation.z = -s * 0.3;
        const eyes = glowMaterial(0x202018, 0.1);
        for (const s of [-1, 1]) addMesh(g, new THREE.SphereGeometry(0.14, 8, 6), eyes, s * 0.22, 3.5, 0.5);
        drive = ({ amp: a, flash: fl }, c) => {
          eyes.emissive.copy(c);
          eyes.emissiveIntensity = 0.1 + 2.2 * a + 2.8 * fl;
        };
        break;
      }
      case 11: {
        addMesh(g, new THREE.CylinderGeometry(0.6, 0.65, 4.2, 10).rotateZ(Math.PI / 2), bark, 0, 0.6);
        const fungi = [0, 1, 2, 3].map((i) => {
          const m = glowMaterial(0x302418, 0.08);
          const f = addMesh(g, new THREE.CylinderGeometry(0.42, 0.42, 0.08, 12, 1, false, 0, Math.PI), m, -1.4 + 0.95 * i, 0.8 + 0.12 * (i % 2), 0.55);
          f.rotation.y = Math.PI / 2;
          return m;
        });
        drive = stepRow(fungi, 0.08, 4.6, 0.5, 1.4, 0.9);
        break;
      }
      case 12: {
        const mat = glowMaterial(0xc8c0b0, 0.16);
        addMesh(g, new THREE.SphereGeometry(0.6, 12, 8), mat, -0.4, 0.5).scale.set(1, 0.8, 1);
        addMesh(g, new THREE.SphereGeometry(0.42, 12, 8), mat, 0.5, 0.35, 0.2).scale.set(1, 0.8, 1);
        const puff = propSprite(g, 0.7, 0, 1, 0);
        let age = -1;
        drive = ({ amp: a, flash: fl }, c, { dt }) => {
          mat.emissive.copy(c);
          mat.emissiveIntensity = 0.16 + 0.9 * a + 1.3 * fl;
          if (age < 0 && fl > 0.8) age = 0;
          if (age >= 0) {
            age += dt;
            if (age >= 1.25) age = -1;
          }
          const u = age < 0 ? 0 : age / 1.25;
          puff.material.color.copy(c);
          puff.position.y = 1 + 1.7 * u;
          puff.scale.setScalar(0.7 + 2.4 * u);
          puff.material.opacity = age < 0 ? 0 : 0.3 * (1 - u);
        };
        break;
      }
      case 13: {
        addMesh(g, jitterGeometry(new THREE.SphereGeometry(1.3, 10, 8), 0.2), new THREE.MeshStandardMaterial({ color: 0x14261c, roughness: 0.95 }), 0, 0.9).scale.set(1.3, 0.8, 1);
        const flies = Array.from({ length: 6 }, (_, i) => {
          const m = glowMaterial(0x202010, 0.03);
          const ang = i * 1.7;
          addMesh(g, new THREE.SphereGeometry(0.07, 6, 4), m, 1.9 * Math.cos(ang), 0.8 + 0.3 * (i % 3), 1.2 * Math.sin(ang) + 0.4);
          return m;
        });
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          for (let i = 0; i < flies.length; i++) {
            const m = flies[i];
            m.emissive.copy(c);
            m.emissiveIntensity = 0.03 + 0.5 * a * Math.max(0, Math.sin(9 * t + 2.3 * i)) + 0.4 * fl;
          }
        };
        break;
      }
      case 14: {
        const windows = glowMaterial(0x201408, 0.08, { side: THREE.DoubleSide });
        const roof = new THREE.MeshStandardMaterial({ color: 0x3a2a2a, roughness: 0.9 });
        [[-1.2, 0, 0.8], [0.3, -0.6, 1], [1.4, 0.5, 0.7]].forEach(([x, z, s]) => {
          addMesh(g, new THREE.BoxGeometry(0.9 * s, 0.8 * s, 0.9 * s), bark, x, 0.4 * s, z);
          addMesh(g, new THREE.ConeGeometry(0.8 * s, 0.6 * s, 4), roof, x, 1.1 * s, z).rotation.y = Math.PI / 4;
          addMesh(g, new THREE.PlaneGeometry(0.22 * s, 0.22 * s), windows, x, 0.45 * s, z + 0.46 * s);
        });
        drive = ({ amp: a, flash: fl }, c, { t }) => {
          windows.emissive.copy(c).lerp(WARM, 0.5);
          windows.emissiveIntensity = 0.08 + a * (1.2 + 0.5 * Math.sin(8 * t)) + 2.4 * fl;
        };
        break;
      }
      default: {
        addMesh(g, new THREE.CylinderGeometry(0.7, 0.4, 0.5, 10), stone, 0, 0.6);
        addMesh(g, new THREE.CylinderGeometry(0.2, 0.3, 0.4, 8), stone, 0, 0.2);
        const sparks = [0, 1, 2, 3].map(() => propSprite(g, 0.35, 0, 0.9, 0));
        let rise = 0;
        drive = ({ amp: a, flash: fl }, c, { dt }) => {
          rise = (rise + (1.2 + 5 * a + 3 * fl) * dt) % 2.4;
          for (let j = 0; j < sparks.length; j++) {
            const sp = sparks[j];
            const y = (rise + 0.6 * j) % 2.4;
            const ang = 2.6 * y + 1.6 * j;
            sp.position.set(0.25 * Math.cos(ang), 0.9 + y, 0.25 * Math.sin(ang));
            sp.material.color.copy(c);
            sp.material.opacity = Math.max(0, 0.4 - 0.15 * y) * (0.2 + 1.6 * a + 1.4 * fl);
          }
        };
        break;
      }
    }
    return { group: g, drive, amp: 0, flash: 0, recycled: 0, spread: 0 };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;

    // 1. The walk, the rig and the camera.
    const move = travel(this, 5, 14, intensity, dt);
    const rd = this.rig.follow(this, input, move);
    this.reading = rd;
    const dist = this.dist;
    this.path = 5 * Math.sin(0.016 * dist);
    const cam = this.camera;
    // Through fields and a scratch vector: numbers handed to a call not inlined are boxed.
    cam.position.x = 0.38 * this.path;
    cam.position.y = 3 + 0.5 * Math.sin(0.028 * dist);
    cam.position.z = 12;
    cam.up.set(0, 1, 0);
    const aim = this.aim;
    aim.x = this.path;
    aim.y = 2.6;
    aim.z = -50;
    aimCamera(cam, aim);
    this.roll.angle = -0.035 * Math.sin(0.016 * dist);
    rollCamera(cam, this.roll);

    // 2. Source layer: exactly zero without sources.
    groveSourceLayer(this, this.reactor, input);
    if (this.bloom) this.bloom.strength += 0.35 * this.groveFlash;

    // 3. Trees lean in and breathe in the wind.
    const sway = 0.8 * rd.wind + 0.6 * this.bassGlow;
    this.writeTrees(move, t, sway);

    // 4. Tension, drops and the owl.
    const tension = Math.min(1, Math.max(0, frame.buildArc));
    this.tension = tension;
    if (this.bloom) this.bloom.strength += 0.18 * tension;
    this.bloomSurge *= Math.exp(-dt / 2.6);
    this.sporeBoost *= Math.exp(-dt / 3.2);
    const sec = rd.section;
    if (sec.change) {
      if (sec.kind === "drop") {
        if (this.dropFlip % 2 === 0) {
          this.bloomSurge = 1;
          this.sporeBoost = 1;
        } else if (this.cometT < 0) {
          this.cometT = 0;
          this.comets++;
        }
        this.dropFlip++;
      }
      if (this.owlT < 0) {
        this.owlT = 0;
        this.owlDir = Math.random() < 0.5 ? 1 : -1;
        this.owls++;
        this.owl.group.visible = true;
      }
    }

    // 5. Kick wave.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, low > 0.85 || this.kickHit > 0.5);

    // 6. Props.
    const darkness = rd.darkness;
    this.nightGlow = 0.4 + 0.6 * darkness;
    const vp = this.voiceProps;
    vp.move = move;
    vp.surge = 0.5 * this.bloomSurge;
    vp.grove = this.groveFlash;
    vp.bassGlow = this.bassGlow;
    vp.glow = this.nightGlow;
    vp.update(input, this.vFlash);

    // 7. Fairies.
    this.moveFairies(render, move, t, dt, tension, darkness);

    // 8. Owl.
    this.moveOwl(dt);

    // 9. Spores.
    this.moveSpores(move, t, dt, intensity);

    // 10. Moonbeams and mist.
    this.beamOpacity = (0.035 + 0.045 * render.richness + 0.04 * this.bassGlow) * darkness;
    for (let i = 0; i < this.beams.length; i++) {
      const b = this.beams[i];
      b.position.z += 0.5 * move;
      if (b.position.z > PROP_LIMIT) {
        b.position.z -= DEPTH;
        b.position.x = rand(-25, 25);
      }
      b.material.opacity = this.beamOpacity;
    }
    this.mistOpacity = 0.05 + 0.05 * rd.rain + 0.04 * this.bassGlow;
    for (let i = 0; i < this.mist.length; i++) {
      const m = this.mist[i];
      m.position.z += 0.6 * move;
      if (m.position.z > PROP_LIMIT) {
        m.position.z -= DEPTH;
        m.position.x = rand(-30, 30);
      }
      m.material.opacity = this.mistOpacity;
    }
  }

  /**
   * Trunks tilt toward the path about their centre; each canopy sits on its
   * trunk's top, leaning a little further as it breathes, so the rows arch over
   * the path.
   */
  private writeTrees(move: number, t: number, sway: number): void {
    const { m4, q, e, p3, s3 } = this;
    for (let i = 0; i < N_TREE; i++) {
      const side = i % 2 === 0 ? -1 : 1;
      let z = this.treeZ[i] + move;
      if (z > TREE_LIMIT) {
        z -= DEPTH;
        this.treeX[i] = side * rand(7, 37);
        this.treeLean[i] = rand(0.05, 0.18);
      }
      this.treeZ[i] = z;
      const x = this.treeX[i];
      const s = this.treeScale[i];
      const lean = this.treeLean[i];
      const seed = this.treeSeed[i];
      // Toward the path is −side; a positive turn about z tips the top toward −x.
      // Fields rather than set calls, whose numbers are boxed wherever they are not inlined.
      s3.x = s;
      s3.y = s;
      s3.z = s;
      e.set(0, 0, side * lean);
      q.setFromEuler(e);
      p3.x = x;
      p3.y = 9 * s;
      p3.z = z;
      this.trunks.setMatrixAt(i, m4.compose(p3, q, s3));
      const breathe = Math.sin(t * (0.7 + 0.1 * seed) + seed) * sway * 0.035;
      e.set(0, 0, side * (lean + breathe));
      q.setFromEuler(e);
      p3.x = x - side * 18 * s * Math.sin(lean);
      p3.y = 21.5 * s * Math.cos(lean);
      p3.z = z;
      this.canopies.setMatrixAt(i, m4.compose(p3, q, s3));
    }
    this.trunks.instanceMatrix.needsUpdate = true;
    this.canopies.instanceMatrix.needsUpdate = true;
  }

  private moveFairies(render: RenderParams, move: number, t: number, dt: number, tension: number, darkness: number): void {
    const attr = this.fairies.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pos = attr.array as Float32Array;
    if (this.cometT >= 0) {
      this.cometT += dt;
      if (this.cometT >= COMET_SEC) this.cometT = -1;
    }
    const comet = this.cometT >= 0;
    if (comet) {
      const c = this.cometT / COMET_SEC;
      const k = Math.min(1, 2.4 * dt);
      const r = 14 - 11 * c;
      for (let i = 0; i < N_FAIRY; i++) {
        const j = i * 3;
        const ang = 7 * c + 0.045 * i;
        pos[j] += (r * Math.cos(ang) - pos[j]) * k;
        pos[j + 1] += (2 + 16 * c + 1.2 * Math.sin(i) - pos[j + 1]) * k;
        pos[j + 2] += (-34 + 0.5 * r * Math.sin(ang) - pos[j + 2]) * k;
      }
    } else {
      const dz = 0.85 * move;
      for (let i = 0; i < N_FAIRY; i++) {
        const j = i * 3;
        const seed = this.fairySeed[i];
        pos[j] += 0.8 * Math.sin(1.1 * t + seed) * dt;
        pos[j + 1] += 0.6 * Math.cos(1.5 * t + 2 * seed) * dt;
        pos[j + 2] += dz;
        if (pos[j + 2] > PARTICLE_LIMIT) pos[j + 2] -= DEPTH;
      }
    }
    attr.needsUpdate = true;
    const mat = this.fairies.material as THREE.PointsMaterial;
    palColor(render, 0.7, mat.color).lerp(WHITE, 0.5);
    this.fairyOpacity =
      (0.2 + 0.6 * render.richness + 0.2 * this.pulse + 0.2 * tension + (comet ? 0.3 : 0)) * (0.35 + 0.65 * darkness) +
      Math.min(0.35, 0.22 * this.midAccent + 0.18 * this.kickHit + 0.18 * this.airShimmer);
    mat.opacity = this.fairyOpacity;
  }

  private moveOwl(dt: number): void {
    if (this.owlT < 0) return;
    this.owlT += dt;
    const u = this.owlT / OWL_SEC;
    if (u >= 1) {
      this.owlT = -1;
      this.owl.group.visible = false;
      this.owlHalo.material.opacity = 0;
      return;
    }
    const g = this.owl.group;
    g.position.set(this.owlDir * (-34 + 68 * u), 6.5 + 1.4 * Math.sin(TAU * u), -38);
    g.rotation.y = this.owlDir > 0 ? -Math.PI / 2 : Math.PI / 2;
    flapWings(this.owl, 0.7 * Math.sin(7 * this.owlT));
    this.owlHalo.material.opacity = 0.3 * Math.sin(Math.PI * u);
  }

  private moveSpores(move: number, t: number, dt: number, intensity: number): void {
    const attr = this.spores.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pos = attr.array as Float32Array;
    const rise = (0.25 + 0.8 * intensity + 3.4 * this.sporeBoost + 2 * this.kickHit) * dt;
    const dz = 0.9 * move;
    for (let i = 0; i < N_SPORE; i++) {
      const j = i * 3;
      pos[j] += 0.3 * Math.sin(0.6 * t + this.sporeSeed[i]) * dt;
      pos[j + 1] += rise;
      if (pos[j + 1] > 9) pos[j + 1] = 0.2;
      pos[j + 2] += dz;
      if (pos[j + 2] > PARTICLE_LIMIT) pos[j + 2] -= DEPTH;
    }
    attr.needsUpdate = true;
    this.sporeOpacity =
      0.12 + 0.25 * intensity + 0.15 * this.pulse + 0.3 * this.sporeBoost + Math.min(0.3, 0.25 * this.airShimmer + 0.2 * this.groveFlash);
    (this.spores.material as THREE.PointsMaterial).opacity = this.sporeOpacity;
  }

  override probe(): ProbeState {
    const rd = this.reading;
    const drawn = (pts: THREE.Points | undefined) => (pts ? Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count) : 0);
    const fp = this.fairies?.geometry.getAttribute("position").array as Float32Array | undefined;
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      path: this.path,
      camera: this.camera.position.toArray(),
      dayPhase: rd?.dayPhase ?? null,
      daylight: rd?.daylight ?? null,
      darkness: rd?.darkness ?? null,
      rain: rd?.rain ?? null,
      nightGlow: this.nightGlow,
      bloomSurge: this.bloomSurge,
      sporeBoost: this.sporeBoost,
      dropFlip: this.dropFlip,
      cometT: this.cometT,
      comets: this.comets,
      owlT: this.owlT,
      owlDir: this.owlDir,
      owls: this.owls,
      owl: this.owl ? { visible: this.owl.group.visible, x: this.owl.group.position.x, y: this.owl.group.position.y, z: this.owl.group.position.z } : null,
      ...this.sourceProbe(),
      fairyOpacity: this.fairyOpacity,
      sporeOpacity: this.sporeOpacity,
      beamOpacity: this.beamOpacity,
      mistOpacity: this.mistOpacity,
      props: this.props.map((p) => ({ x: p.group.position.x, z: p.group.position.z, amp: p.amp, flash: p.flash, recycled: p.recycled, spread: p.spread })),
      fairies: fp ? Array.from(fp) : [],
      counts: {
        trunks: this.trunks?.count,
        canopies: this.canopies?.count,
        fairies: drawn(this.fairies),
        spores: drawn(this.spores),
        props: this.props.length,
        beams: this.beams.length,
        mist: this.mist.length,
      },
    };
  }
}
