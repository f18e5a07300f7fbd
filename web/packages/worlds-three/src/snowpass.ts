// Snow Pass: a night drive over a snowy mountain pass. The camera rides a dark
// road between snow banks, snow-capped pines and far mountains, under stars, a
// moon and four aurora veils, through falling snow. Sixteen roadside props,
// one per voice, glow in their voice's colour; a rock tunnel with ceiling lamps
// comes every 520 units, and the road bends between tunnels but runs straight
// through them. Drops bring in turn an avalanche down a far slope and an aurora
// flare; each section change sends a hare across the road. Everything is built
// once; repeated scenery is instanced and rewritten each frame.

import * as THREE from "three";
import { SectionTracker, type ModeInput, type RenderParams, type SectionKind } from "@tavro/engine";
import { enableShadow, jitterGeometry, palColor, palColorOf, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { BurstPool } from "./rig";
import { SourceReactor } from "./sourceReactivity";
import { bumpTexture, glowTexture } from "./textures";
import { glowMaterial, glowSprite, KickWave, ownCopy, rand } from "./parts";
import { surgeSourceLayer } from "./kits/sourceLayers";
import { Pose } from "./kits/pose";
import type { PieceStep } from "./kits/glow";
import { travel } from "./kits/travel";

export const TRACK = 420;
export const PROP_SPAN = 150;
export const TUNNEL_LEN = 90;
export const TUNNEL_PERIOD = 520;
export const SEG = 13;
const N_SEG = 34;
const N_DASH = 30;
const N_PINE = 110;
const N_MTN = 14;
const N_STAR = 260;
const N_FLAKE = 900;
const N_AVALANCHE = 60;
const N_LAMP = 15;
const HARE_SEC = 2.6;
const HARE_Z = -26;
const CAM_Z = 12;
const GROUND_Y = -0.25;
const SKY = 0x0b1020;
const FOG_OUT = 0.009;
const FOG_IN = 0.018;
const DROP_GAP_SEC = 16;
const FIRST_TUNNEL_Z = -150;

/** Clearance of each voice's prop from the road edge. */
export const MIN_CLEAR = [1.4, 2.6, 1.2, 1.4, 1.4, 2.2, 1.2, 0.8, 1.0, 1.5, 0.9, 0.9, 0.7, 1.4, 1.0, 0.7];

/** Sideways offset of the road at depth z for a bend: zero at the camera, quadratic ahead. */
export function curveAt(bend: number, z: number): number {
  const d = Math.min(230, Math.max(0, CAM_Z - z));
  const k = d / 140;
  return bend * k * k;
}

/** What a prop's drive reads in one step, and the main glow it writes back. */
interface PropStep extends PieceStep {
  glow: number;
}

interface Prop {
  group: THREE.Group;
  baseX: number;
  /** Drives the prop from the step record and writes the main glow it set into its `glow`. */
  drive: (st: PropStep) => void;
  amp: number;
  flash: number;
  glow: number;
}

const WHITE = new THREE.Color(0xffffff);
const WARM = new THREE.Color(0xffc878);
const AMBER = new THREE.Color(0xffb030);
const LAMP_WARM = new THREE.Color(0xffd9a0);
const AURORA = new THREE.Color(0xbfffd8);

export class SnowPassWorld extends ThreeWorldMode {
  dist = 0;
  speed = 10;
  intensity = 0;
  bend = 0;
  bendTarget = 0;
  bendTimer = 4;
  tunnelZ = FIRST_TUNNEL_Z;
  inTunnel = false;
  tunnelNear = true;
  fogDensity = FOG_OUT;
  dropOverdue = 30;
  dropFlip = 0;
  lastSetPiece = "none";
  flare = 0;
  surge = 0;
  kick = 0;
  bassGlow = 0;
  air = 0;
  tension = 0;
  hareT = -1;
  hareDir = 1;
  hareCrossings = 0;
  snowFall = 2.2;
  snowOpacity = 0.45;
  readonly kickWave = new KickWave(220, 150, 11);
  get kickWaveZ(): number {
    return this.kickWave.z;
  }
  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  roadMesh!: THREE.InstancedMesh;
  bankMesh!: THREE.InstancedMesh;
  dashMesh!: THREE.InstancedMesh;
  pineMesh!: THREE.InstancedMesh;
  capMesh!: THREE.InstancedMesh;
  mtnMesh!: THREE.InstancedMesh;
  stars!: THREE.Points;
  flakes!: THREE.Points;
  avalanche!: BurstPool;
  private readonly dashZ = new Float32Array(N_DASH);
  private readonly pineX = new Float32Array(N_PINE);
  private readonly pineZ = new Float32Array(N_PINE);
  private readonly pineS = new Float32Array(N_PINE);
  private readonly pineRoll = new Float32Array(N_PINE);
  private readonly mtnX = new Float32Array(N_MTN);
  private readonly mtnZ = new Float32Array(N_MTN);
  private readonly mtnS = new Float32Array(N_MTN);
  private readonly flakeSeed = new Float32Array(N_FLAKE);
  private scenery: THREE.InstancedMesh[] = [];
  private topLights: THREE.Sprite[] = [];
  private veils: { sprite: THREE.Sprite; width: number }[] = [];
  private props: Prop[] = [];
  private tunnel!: THREE.Group;
  private lamps: THREE.MeshStandardMaterial[] = [];
  private hare!: THREE.Group;
  private sky = new THREE.Color(SKY);
  private readonly skyBase = new THREE.Color(SKY);
  private readonly bg = new THREE.Color();
  private readonly col = new THREE.Color();
  private readonly pose = new Pose();
  private readonly propStep: PropStep = { a: 0.5, fl: 0.5, c: new THREE.Color(), t: 0.5, dt: 0.5, glow: 0.5 };

  constructor() {
    super();
    this.bloomThresholdBase = 0.55;
    this.bloomStrengthBase = 0.45;
  }

  curveX(z: number): number {
    return curveAt(this.bend, z);
  }

  override build(): void {
    const scene = this.scene;
    scene.background = this.sky;
    scene.fog = new THREE.FogExp2(SKY, FOG_OUT);
    scene.add(new THREE.AmbientLight(0x8e9cc0, 1.4));
    const moonLight = new THREE.DirectionalLight(0xcfe0ff, 0.9);
    moonLight.position.set(-30, 70, -50);
    enableShadow(moonLight, 80);
    scene.add(moonLight, moonLight.target);

    const bump = ownCopy(bumpTexture());
    bump.repeat.set(40, 60);
    const ground = new THREE.Mesh(
      new THREE.PlaneGeometry(400, 540),
      new THREE.MeshStandardMaterial({ color: 0xb9c6dd, roughness: 0.95, bumpMap: bump, bumpScale: 0.4 }),
    );
    ground.rotation.x = -Math.PI / 2;
    ground.position.set(0, GROUND_Y, -210);
    ground.receiveShadow = true;
    scene.add(ground);

    const snowMat = new THREE.MeshStandardMaterial({ color: 0xdfe6f2, roughness: 0.9 });
    this.roadMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(9, 0.06, 14.4), new THREE.MeshStandardMaterial({ color: 0x14161c, roughness: 0.7 }), N_SEG);
    this.roadMesh.receiveShadow = true;
    this.bankMesh = new THREE.InstancedMesh(new THREE.BoxGeometry(1.6, 1.1, 14.6), snowMat, 2 * N_SEG);
    this.bankMesh.receiveShadow = true;
    this.dashMesh = new THREE.InstancedMesh(
      new THREE.BoxGeometry(0.16, 0.02, 2.4),
      new THREE.MeshStandardMaterial({ color: 0xf4ecd0, emissive: 0xf4ecd0, emissiveIntensity: 0.25 }),
      N_DASH,
    );
    for (let i = 0; i < N_DASH; i++) this.dashZ[i] = 14 - (i + 0.5) * (TRACK / N_DASH);
    for (const m of [this.roadMesh, this.bankMesh, this.dashMesh]) m.frustumCulled = false;
    scene.add(this.roadMesh, this.bankMesh, this.dashMesh);

    // Pines and their snow caps, both with their base at the origin so that the sway tilts from the ground.
    const pineGeo = jitterGeometry(new THREE.ConeGeometry(1.4, 8.5, 7, 3), 0.12).translate(0, 4.25, 0);
    const capGeo = jitterGeometry(new THREE.ConeGeometry(0.95, 2.8, 7, 1), 0.06).translate(0, 1.4, 0);
    this.pineMesh = new THREE.InstancedMesh(pineGeo, new THREE.MeshStandardMaterial({ color: 0x0e2418, roughness: 0.95 }), N_PINE);
    this.capMesh = new THREE.InstancedMesh(capGeo, new THREE.MeshStandardMaterial({ color: 0xeef3fb, roughness: 0.85 }), N_PINE);
    for (const m of [this.pineMesh, this.capMesh]) {
      m.castShadow = true;
      m.frustumCulled = false;
      scene.add(m);
    }
    for (let i = 0; i < N_PINE; i++) {
      this.pineX[i] = (i % 2 === 0 ? -1 : 1) * rand(9, 35);
      this.pineZ[i] = 14 - (i + 0.5) * (TRACK / N_PINE);
      this.pineS[i] = rand(0.7, 2.0);
    }
    for (let i = 0; i < VOICES; i++) {
      const s = glowSprite(1.2, 1.2, 0xffffff, 0.05);
      this.topLights.push(s);
      scene.add(s);
    }

    // Far mountains: flat-shaded jittered five-sided cones.
    const mtnGeo = jitterGeometry(new THREE.ConeGeometry(34, 60, 5, 4), 2.4).translate(0, 30, 0);
    this.mtnMesh = new THREE.InstancedMesh(mtnGeo, new THREE.MeshStandardMaterial({ color: 0x6c7894, roughness: 1, flatShading: true, fog: false }), N_MTN);
    this.mtnMesh.frustumCulled = false;
    for (let i = 0; i < N_MTN; i++) {
      this.mtnX[i] = (i % 2 === 0 ? -1 : 1) * rand(75, 165);
      this.mtnZ[i] = 30 - (i + 0.5) * (TRACK / N_MTN);
      this.mtnS[i] = rand(0.75, 1.3);
    }
    scene.add(this.mtnMesh);

    const sp = new Float32Array(N_STAR * 3);
    for (let i = 0; i < N_STAR; i++) sp.set([rand(-250, 250), rand(25, 135), rand(-380, -120)], i * 3);
    const sg = new THREE.BufferGeometry();
    sg.setAttribute("position", new THREE.BufferAttribute(sp, 3));
    this.stars = new THREE.Points(
      sg,
      new THREE.PointsMaterial({ color: 0xdfe6ff, size: 0.8, sizeAttenuation: false, transparent: true, opacity: 0.8, depthWrite: false, fog: false }),
    );
    scene.add(this.stars);

    for (let i = 0; i < 4; i++) {
      const width = rand(90, 160);
      const sprite = glowSprite(width, rand(30, 48), 0xbfffd8, 0.03);
      sprite.material.rotation = rand(-0.25, 0.25);
      sprite.material.fog = false;
      sprite.position.set(-120 + 80 * i, rand(70, 100), -320);
      this.veils.push({ sprite, width });
      scene.add(sprite);
    }
    const moon = glowSprite(56, 56, 0xeef2ff, 0.9);
    moon.material.fog = false;
    moon.position.set(-90, 95, -330);
    scene.add(moon);

    for (let i = 0; i < VOICES; i++) {
      const prop = this.makeProp(i);
      const side = i % 2 === 0 ? -1 : 1;
      prop.baseX = side * (4.9 + 0.5 * MIN_CLEAR[i]);
      prop.group.position.set(prop.baseX, GROUND_Y, 10 - (PROP_SPAN * i) / 16);
      prop.group.rotation.y = -side * 0.45;
      scene.add(prop.group);
      this.props.push(prop);
    }

    this.avalanche = new BurstPool(scene, glowTexture(), 1, N_AVALANCHE, { size: 1.5, life: 2.8, gravity: 8, floorY: 0.2 });
    // The avalanche runs down the far slopes, where the fog is thickest: it must still be seen.
    (this.avalanche.points.material as THREE.PointsMaterial).fog = false;

    this.hare = new THREE.Group();
    const fur = new THREE.MeshStandardMaterial({ color: 0xd8d4cc, roughness: 0.9 });
    const body = new THREE.Mesh(new THREE.SphereGeometry(0.32, 10, 8), fur);
    body.scale.set(1.5, 0.9, 0.9);
    body.position.y = 0.3;
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.17, 8, 6), fur);
    head.position.set(0.48, 0.52, 0);
    this.hare.add(body, head);
    for (const z of [-0.07, 0.07]) {
      const ear = new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.05, 0.38, 5), fur);
      ear.position.set(0.46, 0.8, z);
      ear.rotation.z = 0.25;
      this.hare.add(ear);
    }
    this.hare.visible = false;
    scene.add(this.hare);

    for (let i = 0; i < N_FLAKE; i++) this.flakeSeed[i] = rand(0, Math.PI * 2);
    const fp = new Float32Array(N_FLAKE * 3);
    for (let i = 0; i < N_FLAKE; i++) fp.set([rand(-35, 35), rand(0, 24), rand(-116, 14)], i * 3);
    const fg = new THREE.BufferGeometry();
    fg.setAttribute("position", new THREE.BufferAttribute(fp, 3));
    this.flakes = new THREE.Points(
      fg,
      new THREE.PointsMaterial({ map: glowTexture(), color: 0xffffff, size: 0.32, transparent: true, opacity: 0.85, depthWrite: false }),
    );
    this.flakes.frustumCulled = false;
    scene.add(this.flakes);

    this.buildTunnel();
    this.scenery = [this.roadMesh, this.bankMesh, this.dashMesh, this.pineMesh, this.capMesh, this.mtnMesh];
    this.layScenery(0, 0);
  }

  private buildTunnel(): void {
    const g = new THREE.Group();
    const rock = new THREE.MeshStandardMaterial({ color: 0x3a3c44, roughness: 1, flatShading: true });
    const tubeGeo = new THREE.CylinderGeometry(6, 6, TUNNEL_LEN, 18, 6, true);
    tubeGeo.rotateX(Math.PI / 2);
    tubeGeo.translate(0, 2.2, 0);
    const tube = new THREE.Mesh(tubeGeo, new THREE.MeshStandardMaterial({ color: 0x4a4a52, roughness: 0.95, side: THREE.DoubleSide }));
    tube.receiveShadow = true;
    // The rock sits on the tube, so that both mouths stay open to the road.
    const hill = new THREE.Mesh(jitterGeometry(new THREE.ConeGeometry(42, 64, 9, 4, true), 2), rock);
    hill.position.y = 8 + 32;
    g.add(tube, hill);
    const ringGeo = new THREE.RingGeometry(6.1, 17, 18, 1);
    const torusGeo = new THREE.TorusGeometry(6, 0.6, 8, 24);
    for (const end of [-1, 1]) {
      const ring = new THREE.Mesh(ringGeo, new THREE.MeshStandardMaterial({ color: 0x3a3c44, roughness: 1, side: THREE.DoubleSide }));
      ring.position.set(0, 2.2, (end * TUNNEL_LEN) / 2);
      const portal = new THREE.Mesh(torusGeo, rock);
      portal.position.copy(ring.position);
      g.add(ring, portal);
    }
    const lampGeo = new THREE.BoxGeometry(0.7, 0.12, 1.6);
    for (let k = 0; k < N_LAMP; k++) {
      const mat = new THREE.MeshStandardMaterial({ color: 0x202020, emissive: 0xffd9a0, emissiveIntensity: 0.7 });
      const lamp = new THREE.Mesh(lampGeo, mat);
      lamp.position.set(0, 7.6, -TUNNEL_LEN / 2 + ((k + 0.5) * TUNNEL_LEN) / N_LAMP);
      g.add(lamp);
      this.lamps.push(mat);
    }
    g.position.z = this.tunnelZ;
    this.tunnel = g;
    this.scene.add(g);
  }

  private part(group: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
    const m = new THREE.Mesh(geo, mat);
    m.position.set(x, y, z);
    group.add(m);
    return m;
  }

  private halo(group: THREE.Object3D, size: number, y: number): THREE.Sprite {
    const s = glowSprite(size, size, 0xffffff, 0.04);
    s.position.y = y;
    group.add(s);
    return s;
  }

  private makeProp(i: number): Prop {
    const g = new THREE.Group();
    const wood = new THREE.MeshStandardMaterial({ color: 0x4a3424, roughness: 0.9 });
    const metal = new THREE.MeshStandardMaterial({ color: 0x6a6e78, roughness: 0.5, metalness: 0.5 });
    const snow = new THREE.MeshStandardMaterial({ color: 0xeef3fb, roughness: 0.85 });
    const stone = new THREE.MeshStandardMaterial({ color: 0x6a6a70, roughness: 0.95, flatShading: true });
    const ice = (): THREE.MeshStandardMaterial => glowMaterial(0xbfe4ff, 0.1, { roughness: 0.15, flatShading: true });
    const glowOf = (base: number, a: number, f: number, amp: number, fl: number) => base + a * amp + f * fl;
    let drive: Prop["drive"];
    switch (i) {
      case 0: {
        this.part(g, new THREE.CylinderGeometry(0.06, 0.06, 2.4, 6), metal, 0, 1.2);
        this.part(g, new THREE.BoxGeometry(0.9, 0.9, 0.05), new THREE.MeshStandardMaterial({ color: 0xd8a020, roughness: 0.6 }), 0, 2.1, 0.05).rotation.z = Math.PI / 4;
        const flashers = [-0.45, 0.45].map((x) => {
          const m = glowMaterial(0x302010);
          this.part(g, new THREE.SphereGeometry(0.12, 8, 6), m, x, 2.75, 0.06);
          return m;
        });
        let phase = 0;
        drive = (st) => {
          const { a, fl, c, dt } = st;
          phase = (phase + (1.6 + 7 * a) * dt) % 2;
          const lit = phase < 1 ? 0 : 1;
          let main = 0;
          for (let k = 0; k < flashers.length; k++) {
            const m = flashers[k];
            m.emissive.copy(c).lerp(AMBER, 0.6);
            m.emissiveIntensity = (k === lit ? 0.3 + 0.5 * a : 0.04) + 0.3 * fl;
            if (k === lit) main = m.emissiveIntensity;
          }
          st.glow = main;
        };
        break;
      }
      case 1: {
        this.part(g, new THREE.BoxGeometry(2.4, 1.6, 2), stone, 0, 0.8);
        this.part(g, new THREE.ConeGeometry(2, 1, 4), snow, 0, 2.1).rotation.y = Math.PI / 4;
        this.part(g, new THREE.BoxGeometry(0.3, 0.8, 0.3), stone, 0.6, 2.4);
        const win = glowMaterial(0x201810);
        this.part(g, new THREE.PlaneGeometry(0.6, 0.5), win, 0, 0.9, 1.01);
        const smoke = glowSprite(1.2, 2.2, 0xc8ccd8, 0.04);
        smoke.position.set(0.6, 3.6, 0);
        g.add(smoke);
        drive = (st) => {
          const { a, fl, c } = st;
          win.emissive.copy(c).lerp(WARM, 0.65);
          win.emissiveIntensity = glowOf(0.1, 1.8, 2.2, a, fl);
          smoke.material.opacity = 0.04 + 0.14 * a;
          st.glow = win.emissiveIntensity;
        };
        break;
      }
      case 2: {
        for (const [r, y] of [[0.55, 0.5], [0.42, 1.28], [0.3, 1.9]]) this.part(g, new THREE.SphereGeometry(r, 12, 10), snow, 0, y);
        const coal = glowMaterial(0x101014);
        const bit = new THREE.SphereGeometry(0.045, 6, 4);
        for (const x of [-0.1, 0.1]) this.part(g, bit, coal, x, 1.98, 0.27);
        for (const y of [1.15, 1.3, 1.45]) this.part(g, bit, coal, 0, y, 0.41);
        drive = (st) => {
          const { a, fl, c } = st;
          coal.emissive.copy(c);
          coal.emissiveIntensity = glowOf(0.1, 2.4, 3.2, a, fl);
          st.glow = coal.emissiveIntensity;
        };
        break;
      }
      case 3:
      case 6: {
        if (i === 3) {
          for (let k = 0; k < 6; k++) {
            const log = this.part(g, new THREE.CylinderGeometry(0.18, 0.18, 1.6, 8), wood, -0.4 + (k % 3) * 0.38 + (k > 2 ? 0.19 : 0), 0.2 + (k > 2 ? 0.33 : 0), 0);
            log.rotation.x = Math.PI / 2;
          }
          this.part(g, new THREE.CylinderGeometry(0.05, 0.05, 2, 6), wood, 0.9, 1);
        } else {
          this.part(g, new THREE.CylinderGeometry(0.07, 0.07, 2.2, 6), wood, 0, 1.1);
          const sled = new THREE.Group();
          this.part(sled, new THREE.BoxGeometry(0.5, 0.06, 1.4), wood);
          for (const x of [-0.22, 0.22]) this.part(sled, new THREE.BoxGeometry(0.04, 0.12, 1.5), metal, x, -0.1);
          sled.position.set(0, 1.2, 0.12);
          sled.rotation.x = Math.PI / 2;
          g.add(sled);
        }
        const lanternX = i === 3 ? 0.9 : 0;
        const lantern = glowMaterial(0x302418);
        this.part(g, new THREE.BoxGeometry(0.18, 0.24, 0.18), lantern, lanternX, i === 3 ? 2.1 : 2.3);
        const h = this.halo(g, 1.4, i === 3 ? 2.1 : 2.3);
        h.position.x = lanternX;
        drive = (st) => {
          const { a, fl, c } = st;
          h.material.color.copy(c).lerp(WARM, 0.5);
          h.material.opacity = glowOf(0.05, 0.4, 0.5, a, fl);
          lantern.emissive.copy(h.material.color);
          lantern.emissiveIntensity = 0.5 + 2 * a + 2 * fl;
          st.glow = h.material.opacity;
        };
        break;
      }
      case 4: {
        this.part(g, new THREE.BoxGeometry(1.6, 0.08, 0.1), wood, 0, 1.5);
        for (const x of [-0.8, 0.8]) this.part(g, new THREE.BoxGeometry(0.08, 1.6, 0.08), wood, x, 0.8);
        const stripe = glowMaterial(0x202028);
        for (let k = 0; k < 4; k++) {
          const x = -0.54 + 0.36 * k;
          this.part(g, new THREE.BoxGeometry(0.1, 1.8, 0.03), new THREE.MeshStandardMaterial({ color: 0x20242c, roughness: 0.4 }), x, 0.95, 0.08);
          this.part(g, new THREE.BoxGeometry(0.1, 0.2, 0.035), stripe, x, 1.2, 0.09);
        }
        drive = (st) => {
          const { a, fl, c } = st;
          stripe.emissive.copy(c);
          stripe.emissiveIntensity = glowOf(0.12, 2, 2.6, a, fl);
          st.glow = stripe.emissiveIntensity;
        };
        break;
      }
      case 5: {
        this.part(g, new THREE.SphereGeometry(1.2, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2), snow);
        const door = glowMaterial(0x201810);
        this.part(g, new THREE.CylinderGeometry(0.42, 0.42, 0.5, 12, 1, false, 0, Math.PI), door, 0, 0, 1.15).rotation.set(Math.PI / 2, 0, Math.PI / 2);
        drive = (st) => {
          const { a, fl, c } = st;
          door.emissive.copy(c).lerp(WARM, 0.5);
          door.emissiveIntensity = glowOf(0.08, 2, 2.6, a, fl);
          st.glow = door.emissiveIntensity;
        };
        break;
      }
      case 7: {
        const pole = new THREE.MeshStandardMaterial({ color: 0xd03020, roughness: 0.6 });
        this.part(g, new THREE.CylinderGeometry(0.05, 0.05, 2.6, 6), pole, 0, 1.3);
        const beacon = glowMaterial(0x201010);
        this.part(g, new THREE.SphereGeometry(0.14, 10, 8), beacon, 0, 2.7);
        const poolGeo = new THREE.CircleGeometry(1.8, 20);
        poolGeo.rotateX(-Math.PI / 2);
        const poolMat = new THREE.MeshBasicMaterial({ map: glowTexture(), color: 0xffffff, transparent: true, opacity: 0, depthWrite: false, blending: THREE.AdditiveBlending });
        this.part(g, poolGeo, poolMat, 0, 0.05);
        drive = (st) => {
          const { a, fl, c } = st;
          beacon.emissive.copy(c).lerp(WHITE, Math.min(1, 0.6 * fl));
          beacon.emissiveIntensity = glowOf(0.25, 1.6, 2.6, a, fl);
          poolMat.color.copy(beacon.emissive);
          poolMat.opacity = Math.min(0.5, 0.4 * a + 0.45 * fl);
          st.glow = beacon.emissiveIntensity;
        };
        break;
      }
      case 8: {
        this.part(g, new THREE.BoxGeometry(0.6, 1.1, 0.6), stone, 0, 0.55);
        const star = ice();
        const body = this.part(g, new THREE.OctahedronGeometry(0.45), star, 0, 1.6);
        body.scale.set(1, 1, 0.35);
        this.part(g, new THREE.OctahedronGeometry(0.3), star, 0, 1.6).rotation.z = Math.PI / 4;
        drive = (st) => {
          const { a, fl, c } = st;
          star.emissive.copy(c);
          star.emissiveIntensity = glowOf(0.08, 1.8, 2.4, a, fl);
          st.glow = star.emissiveIntensity;
        };
        break;
      }
      case 9: {
        this.part(g, new THREE.CylinderGeometry(0.9, 0.7, 0.4, 14), stone, 0, 0.2);
        const spire = ice();
        for (let k = 0; k < 3; k++) this.part(g, new THREE.ConeGeometry(0.16, 1.2 + 0.4 * k, 5), spire, Math.cos(k * 2.1) * 0.35, 0.9 + 0.2 * k, Math.sin(k * 2.1) * 0.35);
        const inner = this.halo(g, 1.8, 0.9);
        drive = (st) => {
          const { a, fl, c } = st;
          spire.emissive.copy(c);
          spire.emissiveIntensity = glowOf(0.06, 1.4, 1.9, a, fl);
          inner.material.color.copy(c);
          inner.material.opacity = 0.04 + 0.3 * a + 0.4 * fl;
          st.glow = spire.emissiveIntensity;
        };
        break;
      }
      case 10: {
        this.part(g, new THREE.CylinderGeometry(0.3, 0.5, 2.2, 10), snow, 0, 1.1);
        const band = glowMaterial(0x201810);
        this.part(g, new THREE.CylinderGeometry(0.32, 0.32, 0.3, 10), band, 0, 2.35);
        this.part(g, new THREE.ConeGeometry(0.4, 0.5, 10), new THREE.MeshStandardMaterial({ color: 0x8a2a20, roughness: 0.6 }), 0, 2.75);
        drive = (st) => {
          const { a, fl, c } = st;
          band.emissive.copy(c).lerp(WARM, 0.45);
          band.emissiveIntensity = glowOf(0.12, 2, 2.4, a, fl);
          st.glow = band.emissiveIntensity;
        };
        break;
      }
      case 11: {
        this.part(g, new THREE.CylinderGeometry(0.06, 0.06, 2.2, 6), wood, 0, 1.1);
        const holes = [-1, 1].map((s) => {
          this.part(g, new THREE.BoxGeometry(0.4, 0.45, 0.4), wood, s * 0.3, 2.1 - (s > 0 ? 0.5 : 0));
          this.part(g, new THREE.ConeGeometry(0.34, 0.25, 4), snow, s * 0.3, 2.45 - (s > 0 ? 0.5 : 0)).rotation.y = Math.PI / 4;
          const m = glowMaterial(0x100c08);
          this.part(g, new THREE.CircleGeometry(0.08, 10), m, s * 0.3, 2.12 - (s > 0 ? 0.5 : 0), 0.21);
          return m;
        });
        drive = (st) => {
          const { a, fl, c, t } = st;
          for (let k = 0; k < holes.length; k++) {
            const m = holes[k];
            const s = 0.5 + 0.5 * Math.sin(3.4 * t + k * Math.PI);
            m.emissive.copy(c);
            m.emissiveIntensity = 0.08 + (0.6 + 1.4 * s) * a + 2 * fl;
          }
          st.glow = holes[0].emissiveIntensity;
        };
        break;
      }
      case 12: {
        this.part(g, jitterGeometry(new THREE.BoxGeometry(0.7, 1.2, 0.4, 2, 2, 1), 0.04), stone, 0, 0.6);
        const plaque = glowMaterial(0x201c18);
        this.part(g, new THREE.PlaneGeometry(0.44, 0.3), plaque, 0, 0.8, 0.215);
        drive = (st) => {
          const { a, fl, c } = st;
          plaque.emissive.copy(c);
          plaque.emissiveIntensity = glowOf(0.1, 1.8, 2.4, a, fl);
          st.glow = plaque.emissiveIntensity;
        };
        break;
      }
      case 13: {
        for (const x of [-0.9, 0.9]) this.part(g, new THREE.BoxGeometry(0.1, 1.2, 0.1), wood, x, 0.6);
        this.part(g, new THREE.BoxGeometry(2, 0.1, 0.12), wood, 0, 1.2);
        const icicle = ice();
        for (let k = 0; k < 5; k++) {
          const len = 0.3 + 0.12 * ((k * 3) % 5);
          this.part(g, new THREE.ConeGeometry(0.05, len, 5), icicle, -0.7 + 0.35 * k, 1.15 - len / 2).rotation.x = Math.PI;
        }
        drive = (st) => {
          const { a, fl, c, t } = st;
          icicle.emissive.copy(c);
          icicle.emissiveIntensity = 0.06 + (1 + 0.5 * Math.sin(9 * t)) * a + 2 * fl;
          st.glow = icicle.emissiveIntensity;
        };
        break;
      }
      case 14: {
        this.part(g, new THREE.ConeGeometry(0.6, 1.8, 8), new THREE.MeshStandardMaterial({ color: 0x143020, roughness: 0.9 }), 0, 0.9);
        const lights = [0, 1, 2, 3, 4].map((k) => {
          const m = glowMaterial(0x201c10);
          const y = 0.4 + 0.25 * k;
          const r = 0.55 * (1 - (y - 0.0) / 1.8) + 0.04;
          this.part(g, new THREE.SphereGeometry(0.05, 6, 4), m, Math.cos(k * 2.3) * r, y, Math.sin(k * 2.3) * r);
          return m;
        });
        drive = (st) => {
          const { a, fl, c, t } = st;
          for (let k = 0; k < lights.length; k++) {
            const m = lights[k];
            m.emissive.copy(c);
            m.emissiveIntensity = 0.03 + a * (0.32 + 0.2 * Math.sin(8 * t + 2.1 * k)) + 0.4 * fl;
          }
          st.glow = lights[0].emissiveIntensity;
        };
        break;
      }
      default: {
        this.part(g, new THREE.CylinderGeometry(0.05, 0.05, 1.8, 6), metal, 0, 0.9);
        const crystal = ice();
        const shard = this.part(g, new THREE.OctahedronGeometry(0.3), crystal, 0, 2.15);
        shard.scale.set(0.7, 1.4, 0.7);
        const spark = this.halo(g, 1.3, 2.15);
        let spin = 0;
        drive = (st) => {
          const { a, fl, c, dt } = st;
          spin = (spin + (0.6 + 10 * a + 6 * fl) * dt) % (Math.PI * 2);
          shard.rotation.y = spin;
          crystal.emissive.copy(c);
          crystal.emissiveIntensity = glowOf(0.1, 2, 2.8, a, fl);
          spark.material.color.copy(c);
          spark.material.opacity = 0.04 + 0.35 * a + 0.5 * fl;
          st.glow = crystal.emissiveIntensity;
        };
        break;
      }
    }
    return { group: g, baseX: 0, drive, amp: 0, flash: 0, glow: 0 };
  }

  /** One step of the section script: a drop fires a set piece once the last one is 16 s old; any change sends the hare. */
  onSection(kind: SectionKind): void {
    if (kind === "none") return;
    if (kind === "drop" && this.dropOverdue > DROP_GAP_SEC) {
      this.dropOverdue = 0;
      if (this.dropFlip % 2 === 0) {
        const side = Math.random() < 0.5 ? -1 : 1;
        this.avalanche.burst(0, side * rand(60, 100), 26, rand(-240, -160), { color: 0xffffff, up: 2, upJitter: 3, lateral: 11, glow: [1.1, 1.2, 1.4] });
        this.lastSetPiece = "avalanche";
      } else {
        this.flare = 1;
        this.lastSetPiece = "aurora";
      }
      this.dropFlip++;
    }
    if (this.hareT < 0) {
      this.hareT = 0;
      this.hareDir = Math.random() < 0.5 ? 1 : -1;
      this.hare.visible = true;
      this.hareCrossings++;
    }
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const t = input.timeSec;
    this.intensity = intensity;

    // 1. Speed and distance.
    const move = travel(this, 10, 24, intensity, dt);

    // 2. Bend: a new target now and then, eased to straight while a tunnel is near.
    this.bendTimer -= dt;
    if (this.bendTimer <= 0) {
      this.bendTarget = rand(-15, 15);
      this.bendTimer = rand(10, 19);
    }
    this.tunnelNear = this.tunnelZ > -210 && this.tunnelZ < 90;
    if (this.tunnelNear) this.bend += (0 - this.bend) * Math.min(1, 0.5 * dt);
    else this.bend += (this.bendTarget - this.bend) * Math.min(1, 0.12 * dt);

    // 3. Camera.
    const w = 1.4 * Math.sin(0.012 * this.dist);
    this.camera.position.set(w, 2.1 + 0.12 * Math.sin(0.05 * this.dist), CAM_Z);
    this.camera.lookAt(0.2 * w + 0.65 * this.curveX(-60), 1.9, -60);
    this.camera.rotateZ(-0.03 * Math.sin(0.012 * this.dist) - 0.0035 * this.curveX(-40));

    // 7–8. Tension and the source layer (exactly zero without sources).
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    surgeSourceLayer(this, this.reactor, input);
    if (this.bloom) this.bloom.strength += 0.15 * this.tension + 0.3 * this.surge;

    // 9–10. Drops and the hare.
    this.dropOverdue += dt;
    this.flare *= Math.exp(-dt / 3);
    const ev = this.sections.trackFrom(input);
    if (ev.change) this.onSection(ev.kind);
    this.avalanche.update(dt, 0.55 * move);
    this.moveHare(dt);

    // 11. Kick wave from the low voices or the source kick.
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    this.kickWave.update(dt, low > 0.85 || this.kick > 0.5);

    // 4–6. Scenery.
    this.layScenery(move, t);
    this.driveProps(input, move);

    this.moveSky(render, t, dt);
    this.moveSnow(t, dt, move);
    this.moveTunnel(render, move, dt);

    // 15. Sky and fog lean a quarter toward the palette background.
    this.bg.setRGB(render.bg.r / 255, render.bg.g / 255, render.bg.b / 255, THREE.SRGBColorSpace);
    this.sky.copy(this.skyBase).lerp(this.bg, 0.25);
    const fog = this.scene.fog as THREE.FogExp2;
    fog.color.copy(this.sky);
    fog.density = this.fogDensity;
  }

  /** Road, banks and dashes laid on the curve; pines and mountains scroll and sway. */
  private layScenery(move: number, t: number): void {
    const pose = this.pose;
    const half = SEG / 2;
    for (let i = 0; i < N_SEG; i++) {
      const z = 14 - (i + 0.5) * SEG;
      const x = this.curveX(z);
      const yaw = -Math.atan2(this.curveX(z - half) - this.curveX(z + half), SEG);
      pose.p.set(x, GROUND_Y + 0.04, z);
      pose.e.set(0, yaw, 0);
      pose.s.set(1, 1, 1);
      pose.put(this.roadMesh, i);
      const c = Math.cos(yaw);
      const s = Math.sin(yaw);
      pose.p.set(x - 5.6 * c, GROUND_Y + 0.3, z + 5.6 * s);
      pose.e.set(0, yaw, 0);
      pose.s.set(1, 1, 1);
      pose.put(this.bankMesh, 2 * i);
      pose.p.set(x + 5.6 * c, GROUND_Y + 0.3, z - 5.6 * s);
      pose.e.set(0, yaw, 0);
      pose.s.set(1, 1, 1);
      pose.put(this.bankMesh, 2 * i + 1);
    }
    for (let i = 0; i < N_DASH; i++) {
      let z = this.dashZ[i] + move;
      if (z > 14) z -= TRACK;
      this.dashZ[i] = z;
      const yaw = -Math.atan2(this.curveX(z - 1.2) - this.curveX(z + 1.2), 2.4);
      pose.p.set(this.curveX(z), GROUND_Y + 0.08, z);
      pose.e.set(0, yaw, 0);
      pose.s.set(1, 1, 1);
      pose.put(this.dashMesh, i);
    }
    const sway = 0.015 + 0.05 * this.intensity + 0.09 * this.pulse;
    for (let i = 0; i < N_PINE; i++) {
      let z = this.pineZ[i] + move;
      if (z > 14) {
        z -= TRACK;
        this.pineX[i] = (i % 2 === 0 ? -1 : 1) * rand(9, 35);
      }
      this.pineZ[i] = z;
      const sc = this.pineS[i];
      const roll = Math.sin(t * (1.1 + 0.13 * (i % 5)) + i) * sway;
      this.pineRoll[i] = roll;
      const x = this.pineX[i] + this.curveX(z);
      pose.p.set(x, GROUND_Y, z);
      pose.e.set(0, 0, roll);
      pose.s.set(sc, sc, sc);
      pose.put(this.pineMesh, i);
      pose.p.set(x - 6 * roll * sc, GROUND_Y + 6.1 * sc, z);
      pose.e.set(0, 0, 1.4 * roll);
      pose.s.set(sc, sc, sc);
      pose.put(this.capMesh, i);
    }
    for (let i = 0; i < N_MTN; i++) {
      let z = this.mtnZ[i] + 0.55 * move;
      if (z > 30) {
        z -= TRACK;
        this.mtnX[i] = (i % 2 === 0 ? -1 : 1) * rand(55, 125);
      }
      this.mtnZ[i] = z;
      const sc = this.mtnS[i];
      pose.p.set(this.mtnX[i] + 0.5 * this.curveX(z), GROUND_Y - 1, z);
      pose.e.set(0, i * 0.7, 0);
      pose.s.set(sc, sc * (0.8 + 0.1 * (i % 4)), sc);
      pose.put(this.mtnMesh, i);
    }
    for (const m of this.scenery) m.instanceMatrix.needsUpdate = true;
  }

  private driveProps(input: ModeInput, move: number): void {
    const voices = input.frame.voices;
    // One record for every prop's drive: see `PieceStep`.
    const st = this.propStep;
    st.t = input.timeSec;
    st.dt = input.dt;
    st.c = this.col;
    for (let i = 0; i < VOICES; i++) {
      const prop = this.props[i];
      const g = prop.group;
      const v = voices[i];
      g.position.z += move;
      if (g.position.z > 14) {
        g.position.z -= PROP_SPAN;
        const s = spreadPan(v ? v.pan : 0, i);
        prop.baseX = Math.sign(s) * (4.9 + 0.5 * MIN_CLEAR[i] + 5 * Math.abs(s));
        g.rotation.y = -Math.sign(s) * 0.45;
      }
      g.position.x = prop.baseX + this.curveX(g.position.z);
      const amp = v ? v.amp : 0;
      const fl = Math.min(1.2, this.vFlash[i] + 0.4 * this.kickWave.weight(g.position.z));
      palColorOf(input.render, i, 16, this.col);
      st.a = amp;
      st.fl = fl;
      prop.drive(st);
      prop.glow = st.glow;
      prop.amp = amp;
      prop.flash = fl;

      // 6. The voice's light on the tip of pine i.
      const light = this.topLights[i];
      const sc = this.pineS[i];
      const roll = this.pineRoll[i];
      const h = 8.6 * sc;
      light.position.set(this.pineX[i] + this.curveX(this.pineZ[i]) - h * Math.sin(roll), GROUND_Y + h * Math.cos(roll), this.pineZ[i]);
      const vf = this.vFlash[i];
      light.material.color.copy(this.col).lerp(WHITE, Math.min(1, 0.5 * vf));
      light.material.opacity = Math.min(0.8, 0.05 + 0.5 * amp + 0.55 * vf);
      light.scale.setScalar(1.2 + 1.2 * amp + 1.2 * vf);
    }
  }

  private moveHare(dt: number): void {
    if (this.hareT < 0) return;
    this.hareT += dt;
    const u = this.hareT / HARE_SEC;
    if (u >= 1) {
      this.hareT = -1;
      this.hare.visible = false;
      return;
    }
    this.hare.position.set(this.hareDir * (-9 + 18 * u) + this.curveX(HARE_Z), GROUND_Y + Math.abs(Math.sin(5 * Math.PI * u)) * 0.5, HARE_Z);
    this.hare.rotation.y = this.hareDir > 0 ? 0 : Math.PI;
  }

  /** 12. Aurora veils. */
  private moveSky(render: RenderParams, t: number, dt: number): void {
    const opacity =
      0.03 + 0.1 * render.richness + 0.06 * this.pulse + 0.05 * this.tension + 0.22 * this.flare + 0.08 * this.bassGlow + 0.12 * this.surge;
    const lift = 1 + 0.25 * this.intensity + 0.2 * this.pulse + 0.5 * this.flare + 0.3 * this.bassGlow + 0.4 * this.surge;
    this.veils.forEach((v, i) => {
      const m = v.sprite.material;
      palColor(render, 0.3 + 0.18 * i, m.color).lerp(AURORA, 0.4);
      m.opacity = opacity;
      v.sprite.position.x += 4 * Math.sin(0.12 * t + 2 * i) * dt;
      v.sprite.scale.set(v.width, (30 + 5 * i) * lift, 1);
    });
  }

  /** 13. The snow falls, drifts with the wind and the kick, and rides the drive. */
  private moveSnow(t: number, dt: number, move: number): void {
    this.snowFall = (2.2 + 3.5 * this.intensity) * (1 + 1.4 * this.pulse);
    const fall = this.snowFall * dt;
    const attr = this.flakes.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = attr.array as Float32Array;
    const kick = 1.5 * this.kick;
    for (let i = 0; i < N_FLAKE; i++) {
      const k = i * 3;
      // The kick pushes one way only; the box wraps sideways too, or a long show blows the snow away.
      let x = a[k] + (0.5 * Math.sin(1.2 * t + this.flakeSeed[i]) + kick) * dt;
      if (x > 35) x -= 70;
      else if (x < -35) x += 70;
      a[k] = x;
      let y = a[k + 1] - fall;
      if (y < 0) y += 24;
      a[k + 1] = y;
      let z = a[k + 2] + move;
      if (z > 14) z -= 130;
      a[k + 2] = z;
    }
    attr.needsUpdate = true;
    this.snowOpacity = Math.min(0.98, 0.45 + 0.4 * this.intensity + 0.25 * this.air);
    (this.flakes.material as THREE.PointsMaterial).opacity = this.snowOpacity;
  }

  /** 14. The tunnel comes round every 520 units; inside it the fog thickens. */
  private moveTunnel(render: RenderParams, move: number, dt: number): void {
    this.tunnelZ += move;
    if (this.tunnelZ - TUNNEL_LEN / 2 > 30) this.tunnelZ -= TUNNEL_PERIOD;
    this.tunnel.position.set(this.curveX(this.tunnelZ), 0, this.tunnelZ);
    this.inTunnel = Math.abs(this.tunnelZ - CAM_Z) < TUNNEL_LEN / 2;
    const target = this.inTunnel ? FOG_IN : FOG_OUT;
    this.fogDensity += (target - this.fogDensity) * Math.min(1, 2.5 * dt);
    const glow = 0.7 + 1.2 * this.intensity + 1.4 * this.pulse;
    for (let i = 0; i < this.lamps.length; i++) {
      const m = this.lamps[i];
      palColorOf(render, i % 8, 8, m.emissive).lerp(LAMP_WARM, 0.5);
      m.emissiveIntensity = glow;
    }
  }

  override probe(): ProbeState {
    const drawn = (p: THREE.Points) => Math.min(p.geometry.drawRange.count, p.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      intensity: this.intensity,
      bend: this.bend,
      bendTarget: this.bendTarget,
      bendTimer: this.bendTimer,
      curveAhead: this.curveX(-60),
      tunnelZ: this.tunnelZ,
      tunnelNear: this.tunnelNear,
      inTunnel: this.inTunnel,
      fogDensity: this.fogDensity,
      dropOverdue: this.dropOverdue,
      dropFlip: this.dropFlip,
      lastSetPiece: this.lastSetPiece,
      avalancheLive: this.avalanche ? !this.avalanche.idle(0) : false,
      avalancheAge: this.avalanche?.ageOf(0) ?? 0,
      flare: this.flare,
      surge: this.surge,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      tension: this.tension,
      hareT: this.hareT,
      hareDir: this.hareDir,
      hareCrossings: this.hareCrossings,
      hare: this.hare ? { x: this.hare.position.x, y: this.hare.position.y, z: this.hare.position.z, visible: this.hare.visible } : null,
      kickWaveZ: this.kickWave.z,
      snowFall: this.snowFall,
      snowOpacity: this.snowOpacity,
      props: this.props.map((p) => ({ x: p.group.position.x, z: p.group.position.z, amp: p.amp, flash: p.flash, glow: p.glow })),
      topLights: this.topLights.map((s, i) => ({
        x: s.position.x,
        y: s.position.y,
        z: s.position.z,
        opacity: s.material.opacity,
        pineScale: this.pineS[i],
        pineZ: this.pineZ[i],
        pineRoll: this.pineRoll[i],
      })),
      veils: this.veils.map((v) => ({ opacity: v.sprite.material.opacity, height: v.sprite.scale.y })),
      counts: {
        road: this.roadMesh?.count,
        banks: this.bankMesh?.count,
        dashes: this.dashMesh?.count,
        pines: this.pineMesh?.count,
        caps: this.capMesh?.count,
        mountains: this.mtnMesh?.count,
        stars: this.stars ? drawn(this.stars) : 0,
        flakes: this.flakes ? drawn(this.flakes) : 0,
        avalanche: this.avalanche?.perEmitter ?? 0,
        topLights: this.topLights.length,
        props: this.props.length,
      },
    };
  }
}
