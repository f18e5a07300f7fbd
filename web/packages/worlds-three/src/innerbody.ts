// Inner Voyage: a flight down a blood vessel. A glistening red tube with
// muscular rings, blood cells tumbling past, plasma motes, and an ensemble of
// sixteen small organic forms, one per voice. The vessel squeezes with every
// hit, rings light up as a beat wave runs down the tube, the body flushes on
// confident downbeats, drops alternate between an adrenaline rush and a swarm
// of immune cells, and every section change sends a capsule tumbling past.
// Everything is built once; the flight only moves, shows and hides it.

import * as THREE from "three";
import { SectionTracker, type ModeInput } from "@tavro/engine";
import { palColorOf, spreadPan, ThreeWorldMode, VOICES, type ProbeState } from "./base";
import { aimCamera, rollCamera } from "./aim";
import { SourceReactor } from "./sourceReactivity";
import { bumpTexture, glowTexture, lcg } from "./textures";

const DEPTH = 300;
const RADIUS = 10;
export const N_CELL = 90;
const N_PLASMA = 160;
const SPAN = 180;
export const N_RING = 9;
const N_IMMUNE = 5;
const SWARM_SEC = 6;
const CAPSULE_SEC = 9;
const WAVE_GAP = 240;
const WAVE_SPEED = 160;
const FOG = 0x0e0206;
const ADRENALINE_SKY = new THREE.Color(0x4a0a14);
const FLUSH_SKY = new THREE.Color(0x5a1220);
const RING_HOT = new THREE.Color(0xffd0d8);
const RING_GLOW = new THREE.Color(0xff5a6a);
/** Distance of each ensemble piece from the vessel's axis. */
const PIECE_R = [5, 8.4, 0, 4.5, 7.8, 8.2, 4.5, 4, 7.5, 8.8, 8.2, 9.1, 8.6, 8, 4.2, 4];

const rand = (a: number, b: number) => a + Math.random() * (b - a);

/** 256² dark red with 130 soft darker spots; its own texture, freed with the world. */
function blotchTexture(): THREE.CanvasTexture {
  const c = document.createElement("canvas");
  c.width = 256;
  c.height = 256;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = "#3a0a14";
  ctx.fillRect(0, 0, 256, 256);
  const rnd = lcg(91);
  for (let i = 0; i < 130; i++) {
    const x = rnd() * 256;
    const y = rnd() * 256;
    const r = 4 + rnd() * 18;
    const g = ctx.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, `rgba(${60 + Math.floor(rnd() * 50)},4,12,0.8)`);
    g.addColorStop(1, "rgba(40,0,8,0)");
    ctx.fillStyle = g;
    ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
  }
  const t = new THREE.CanvasTexture(c);
  t.colorSpace = THREE.SRGBColorSpace;
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  t.repeat.set(4, 12);
  return t;
}

/** What a piece's motion reads: its amp and flash, the time and the step. */
interface PieceMotion {
  amp: number;
  fl: number;
  t: number;
  dt: number;
}

interface Piece {
  group: THREE.Group;
  r: number;
  angle: number;
  /** Materials coloured with the piece's voice colour and lit by its glow. */
  mats: THREE.MeshStandardMaterial[];
  /** Moving parts, by piece. */
  parts: THREE.Object3D[];
  /** Piece-owned materials with a stated glow of their own. */
  own: THREE.MeshStandardMaterial[];
  spark?: THREE.Sprite;
  base: number;
}

export class InnerBodyWorld extends ThreeWorldMode {
  dist = 0;
  speed = 8;
  adrenaline = 0;
  bodyFlash = 0;
  beatOn = false;
  beatPump = 0;
  kick = 0;
  bassGlow = 0;
  air = 0;
  dropCount = 0;
  /** Progress 0..1 while running, null when idle. */
  swarm: number | null = null;
  capsule: number | null = null;
  waveDist = 1e9;
  waves = 0;
  squeeze = 1;
  tension = 0;
  /** Position of the neuron's pulse along its axon, null while idle. */
  neuronPulse: number | null = null;
  private blink = 0;

  readonly reactor = new SourceReactor();
  readonly sections = new SectionTracker();

  private vessel!: THREE.Mesh;
  private vesselMat!: THREE.MeshStandardMaterial;
  private blotch!: THREE.CanvasTexture;
  private bump!: THREE.CanvasTexture;
  private rings: { mesh: THREE.Mesh; mat: THREE.MeshStandardMaterial }[] = [];
  cellMesh!: THREE.InstancedMesh;
  private cellMat!: THREE.MeshStandardMaterial;
  private readonly cells = new Float32Array(N_CELL * 5); // angle radius z scale spin
  plasma!: THREE.Points;
  private pieces: Piece[] = [];
  private immune: THREE.Mesh[] = [];
  private immuneMat!: THREE.MeshStandardMaterial;
  private capsuleGroup!: THREE.Group;

  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p = new THREE.Vector3();
  private readonly s = new THREE.Vector3();
  private readonly col = new THREE.Color();
  /**
   * Refilled per piece and handed to pieceMotion, which is too large to inline: four
   * numbers handed over as arguments would be boxed on the heap, sixteen times a frame.
   */
  private readonly motion: PieceMotion = { amp: 0.5, fl: 0.5, t: 0.5, dt: 0.5 };
  private readonly look = new THREE.Vector3();
  private readonly roll = { q: new THREE.Quaternion(), angle: 0 };
  private readonly bg = new THREE.Color();

  constructor() {
    super();
    this.bloomThresholdBase = 0.4;
    this.bloomStrengthBase = 0.6;
    this.envIntensity = 0.15;
  }

  override build(): void {
    const scene = this.scene;
    const glow = glowTexture();
    scene.background = new THREE.Color(FOG);
    scene.fog = new THREE.FogExp2(FOG, 0.022);

    // The vessel, seen from inside.
    this.blotch = blotchTexture();
    this.bump = bumpTexture().clone();
    this.bump.repeat.set(6, 18);
    this.vesselMat = new THREE.MeshStandardMaterial({
      color: 0x8a444e, roughness: 0.55, emissive: 0xff4a5a, emissiveIntensity: 0.14, map: this.blotch, emissiveMap: this.blotch,
      bumpMap: this.bump, bumpScale: 0.6, side: THREE.BackSide,
    });
    this.vessel = new THREE.Mesh(new THREE.CylinderGeometry(RADIUS, RADIUS, 380, 28, 1, true), this.vesselMat);
    this.vessel.rotation.x = Math.PI / 2;
    this.vessel.position.z = -150;
    scene.add(this.vessel);

    const ringGeo = new THREE.TorusGeometry(9.6, 0.65, 10, 48);
    for (let i = 0; i < N_RING; i++) {
      const mat = new THREE.MeshStandardMaterial({ color: 0x5a1420, emissive: 0xff5a6a, emissiveIntensity: 0.08, roughness: 0.6 });
      const mesh = new THREE.Mesh(i === 0 ? ringGeo : ringGeo.clone(), mat);
      mesh.position.z = 8 - (i * DEPTH) / N_RING;
      scene.add(mesh);
      this.rings.push({ mesh, mat });
    }

    // Blood cells: flattened spheres, one instanced mesh.
    const cellGeo = new THREE.SphereGeometry(0.55, 14, 10);
    cellGeo.scale(1, 0.42 / 0.55, 1);
    this.cellMat = new THREE.MeshStandardMaterial({ color: 0xc82838, emissive: 0x6a0a14, emissiveIntensity: 0.5, roughness: 0.4 });
    this.cellMesh = new THREE.InstancedMesh(cellGeo, this.cellMat, N_CELL);
    this.cellMesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    this.cellMesh.frustumCulled = false;
    for (let i = 0; i < N_CELL; i++) {
      const k = i * 5;
      this.cells[k] = Math.random() * Math.PI * 2;
      this.cells[k + 1] = rand(2, 8);
      this.cells[k + 2] = rand(-290, 10);
      this.cells[k + 3] = rand(0.7, 1.4);
      this.cells[k + 4] = Math.random() * Math.PI * 2;
    }
    scene.add(this.cellMesh);

    const pp = new Float32Array(N_PLASMA * 3);
    for (let i = 0; i < N_PLASMA; i++) {
      const a = Math.random() * Math.PI * 2;
      const r = 8 * Math.sqrt(Math.random());
      pp[i * 3] = Math.cos(a) * r;
      pp[i * 3 + 1] = Math.sin(a) * r;
      pp[i * 3 + 2] = rand(-290, 10);
    }
    const plasmaGeo = new THREE.BufferGeometry();
    plasmaGeo.setAttribute("position", new THREE.BufferAttribute(pp, 3));
    this.plasma = new THREE.Points(
      plasmaGeo,
      new THREE.PointsMaterial({ map: glow, color: 0xffb0a0, size: 0.2, transparent: true, opacity: 0.3, depthWrite: false, blending: THREE.AdditiveBlending }),
    );
    this.plasma.frustumCulled = false;
    scene.add(this.plasma);

    for (let i = 0; i < VOICES; i++) this.pieces.push(this.makePiece(i, glow));

    // Immune cells and the capsule wait hidden.
    this.immuneMat = new THREE.MeshStandardMaterial({ color: 0xf2eee8, emissive: 0xe8f0ff, emissiveIntensity: 0.5, roughness: 0.7 });
    for (let k = 0; k < N_IMMUNE; k++) {
      const m = new THREE.Mesh(new THREE.IcosahedronGeometry(rand(0.9, 1.4), 2), this.immuneMat);
      m.visible = false;
      scene.add(m);
      this.immune.push(m);
    }
    this.capsuleGroup = new THREE.Group();
    const halfGeo = new THREE.CapsuleGeometry(0.55, 0.7, 6, 12);
    const red = new THREE.Mesh(halfGeo, new THREE.MeshStandardMaterial({ color: 0xd0303a, emissive: 0x801018, emissiveIntensity: 0.6, roughness: 0.3 }));
    const pale = new THREE.Mesh(halfGeo.clone(), new THREE.MeshStandardMaterial({ color: 0xf4ece0, emissive: 0x7a7066, emissiveIntensity: 0.5, roughness: 0.3 }));
    red.position.y = 0.6;
    pale.position.y = -0.6;
    this.capsuleGroup.add(red, pale);
    this.capsuleGroup.visible = false;
    scene.add(this.capsuleGroup);

    scene.add(new THREE.AmbientLight(0x6a2a38, 0.55));
    const key = new THREE.PointLight(0xff6a7a, 1.6, 90, 1.6);
    key.position.set(0, 0, -26);
    const near = new THREE.PointLight(0xc84a5a, 0.8, 50, 1.8);
    near.position.set(0, 2, 8);
    scene.add(key, near);
    this.writeCells(0);
  }

  private makePiece(i: number, glow: THREE.Texture): Piece {
    const group = new THREE.Group();
    const mats: THREE.MeshStandardMaterial[] = [];
    const own: THREE.MeshStandardMaterial[] = [];
    const parts: THREE.Object3D[] = [];
    const mat = (o: THREE.MeshStandardMaterialParameters = {}) => {
      const m = new THREE.MeshStandardMaterial({ color: 0xb04050, emissive: 0xffffff, emissiveIntensity: 0.3, roughness: 0.45, ...o });
      mats.push(m);
      return m;
    };
    const mesh = (geo: THREE.BufferGeometry, m: THREE.Material, parent: THREE.Object3D = group) => {
      const x = new THREE.Mesh(geo, m);
      parent.add(x);
      return x;
    };
    const spark = (size: number) => {
      const s = new THREE.Sprite(
        new THREE.SpriteMaterial({ map: glow, color: 0xffe8d0, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
      );
      s.scale.setScalar(size);
      group.add(s);
      return s;
    };
    let sp: THREE.Sprite | undefined;
    switch (i) {
      case 0: {
        const m = mat();
        mesh(new THREE.SphereGeometry(2.2, 20, 14), m);
        for (let k = 0; k < 5; k++) {
          const a = (k / 5) * Math.PI * 2;
          mesh(new THREE.SphereGeometry(0.6, 10, 8), m).position.set(Math.cos(a) * 2.1, Math.sin(a) * 2.1, 0.6 * Math.sin(3 * a));
        }
        break;
      }
      case 1: {
        const m = mat();
        mesh(new THREE.SphereGeometry(0.9, 14, 10), m);
        for (let k = 0; k < 6; k++) {
          const d = mesh(new THREE.CylinderGeometry(0.06, 0.14, 1.8, 5), m);
          const a = (k / 6) * Math.PI * 2;
          d.position.set(Math.cos(a) * 1.2, Math.sin(a) * 1.2, 0);
          d.rotation.z = a - Math.PI / 2;
        }
        for (let k = 0; k < 4; k++) {
          const seg = mat();
          own.push(seg);
          const s = mesh(new THREE.CylinderGeometry(0.12, 0.12, 1.1, 6), seg);
          s.rotation.x = Math.PI / 2;
          s.position.z = -1.2 - 1.15 * k;
          parts.push(s);
        }
        break;
      }
      case 2: {
        const m = mat();
        mesh(new THREE.TorusGeometry(2.4, 0.25, 8, 32), m);
        for (let k = 0; k < 3; k++) {
          const hinge = new THREE.Group();
          hinge.rotation.z = (k / 3) * Math.PI * 2;
          group.add(hinge);
          const pivot = new THREE.Group();
          pivot.position.y = 2.3;
          hinge.add(pivot);
          const leaf = mesh(new THREE.CircleGeometry(1.3, 3, Math.PI + Math.PI / 6, (2 * Math.PI) / 3), mat({ side: THREE.DoubleSide }), pivot);
          leaf.position.y = -0.1;
          parts.push(pivot);
        }
        break;
      }
      case 3: {
        const m = mat();
        const helix = new THREE.Group();
        group.add(helix);
        for (let k = 0; k < 12; k++) {
          const a = k * 0.55;
          const y = -2.4 + 0.42 * k;
          const b1 = mesh(new THREE.SphereGeometry(0.22, 8, 6), m, helix);
          b1.position.set(Math.cos(a) * 0.8, y, Math.sin(a) * 0.8);
          const b2 = mesh(new THREE.SphereGeometry(0.22, 8, 6), m, helix);
          b2.position.set(-Math.cos(a) * 0.8, y, -Math.sin(a) * 0.8);
          const rung = mesh(new THREE.CylinderGeometry(0.05, 0.05, 1.6, 4), m, helix);
          rung.position.y = y;
          rung.rotation.set(0, -a, Math.PI / 2);
        }
        parts.push(helix);
        break;
      }
      case 4: {
        const m = mat();
        mesh(new THREE.SphereGeometry(1, 14, 10), m);
        for (let k = 0; k < 4; k++) {
          const arm = new THREE.Group();
          arm.rotation.z = (k / 4) * Math.PI * 2;
          group.add(arm);
          const cone = mesh(new THREE.ConeGeometry(0.3, 2, 8), m, arm);
          cone.position.y = 1;
          parts.push(arm);
        }
        break;
      }
      case 5: {
        const m = mat();
        for (let k = 0; k < 7; k++) {
          const a = (k / 6) * Math.PI * 2;
          const r = k === 0 ? 0 : 1;
          mesh(new THREE.SphereGeometry(k === 0 ? 0.8 : 0.6, 12, 8), m).position.set(Math.cos(a) * r, Math.sin(a) * r, 0.2 * (k % 2));
        }
        break;
      }
      case 6: {
        const m = mat();
        for (let k = 0; k < 6; k++) {
          const d = mesh(new THREE.CylinderGeometry(0.45, 0.45, 0.12, 16), m);
          d.position.set(((k % 3) - 1) * 1.1, k < 3 ? 0.6 : -0.6, 0);
          d.rotation.x = Math.PI / 2;
        }
        break;
      }
      case 7: {
        // A biconcave disc: thick rim, thin dimpled middle.
        const profile: THREE.Vector2[] = [];
        for (let k = 0; k <= 16; k++) {
          const u = k / 16;
          const x = 1.6 * u;
          const h = 0.25 + 0.45 * Math.sin(Math.PI * u) ** 2 * u;
          profile.push(new THREE.Vector2(x, h));
        }
        for (let k = 16; k >= 0; k--) profile.push(new THREE.Vector2(profile[k].x, -profile[k].y));
        const cell = mesh(new THREE.LatheGeometry(profile, 24), mat({ color: 0xc82838 }));
        parts.push(cell);
        break;
      }
      case 8: {
        const m = mat();
        const y = new THREE.Group();
        group.add(y);
        mesh(new THREE.CylinderGeometry(0.18, 0.18, 1.6, 6), m, y).position.y = -0.8;
        for (const s of [-1, 1]) {
          const arm = mesh(new THREE.CylinderGeometry(0.16, 0.16, 1.4, 6), m, y);
          arm.position.set(s * 0.5, 0.55, 0);
          arm.rotation.z = -s * 0.7;
        }
        parts.push(y);
        break;
      }
      case 9: {
        const m = mat();
        mesh(new THREE.SphereGeometry(0.5, 10, 8), m);
        for (let k = 0; k < 8; k++) {
          const base = new THREE.Group();
          base.position.x = -1.75 + 0.5 * k;
          group.add(base);
          mesh(new THREE.CylinderGeometry(0.05, 0.08, 1.6, 5), m, base).position.y = 0.8;
          parts.push(base);
        }
        break;
      }
      case 10: {
        const m = mat();
        mesh(new THREE.SphereGeometry(0.55, 12, 8), m).position.x = -1.1;
        mesh(new THREE.SphereGeometry(0.55, 12, 8), m).position.x = 1.1;
        sp = spark(1.2);
        break;
      }
      case 11: {
        mesh(new THREE.TorusGeometry(1.4, 0.35, 10, 28), mat());
        const throat = new THREE.MeshStandardMaterial({ color: 0x300810, emissive: 0xffffff, emissiveIntensity: 0.1, side: THREE.DoubleSide });
        own.push(throat);
        mesh(new THREE.CircleGeometry(1.15, 24), throat);
        break;
      }
      case 12: {
        mesh(new THREE.SphereGeometry(0.7, 12, 8), mat());
        sp = spark(2.4);
        break;
      }
      case 13: {
        const m = mat();
        mesh(new THREE.CylinderGeometry(0.7, 0.7, 0.4, 16), m).rotation.x = Math.PI / 2;
        const teeth = new THREE.Group();
        group.add(teeth);
        for (let k = 0; k < 8; k++) {
          const a = (k / 8) * Math.PI * 2;
          const t = mesh(new THREE.BoxGeometry(0.35, 0.6, 0.3), m, teeth);
          t.position.set(Math.cos(a) * 1, Math.sin(a) * 1, 0);
          t.rotation.z = a - Math.PI / 2;
        }
        parts.push(teeth);
        break;
      }
      case 14: {
        const core = mesh(new THREE.SphereGeometry(0.9, 14, 10), mat());
        core.scale.set(1, 0.5, 1);
        const orbit = new THREE.Group();
        group.add(orbit);
        for (let k = 0; k < 5; k++) {
          const s = new THREE.Sprite(
            new THREE.SpriteMaterial({ map: glow, color: 0xffd8c0, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }),
          );
          const a = (k / 5) * Math.PI * 2;
          s.position.set(Math.cos(a) * 1.7, 0, Math.sin(a) * 1.7);
          s.scale.setScalar(0.5);
          orbit.add(s);
        }
        parts.push(orbit);
        break;
      }
      default: {
        const mote = mesh(new THREE.OctahedronGeometry(0.6), mat());
        parts.push(mote);
        sp = spark(0.9);
        break;
      }
    }
    const r = PIECE_R[i];
    const angle = Math.random() * Math.PI * 2;
    group.position.set(Math.cos(angle) * r, Math.sin(angle) * r, 10 - (i / 16) * SPAN);
    this.scene.add(group);
    return { group, r, angle, mats, own, parts, spark: sp, base: 0 };
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const render = input.render;
    const intensity = render.intensity;
    const r = this.reactor;
    r.updateFrom(input);

    // 1. Beat layer: the beat grid alone.
    this.beatOn = r.beatConfidence > 0.4 && frame.energy > 0.02;
    this.beatPump = this.beatOn ? r.beatPulse() : 0;
    this.bodyFlash *= Math.exp(-dt / 0.5);
    if (this.beatOn && r.onDownbeat) this.bodyFlash = 1;
    if (this.bloom) this.bloom.strength += 0.3 * this.bodyFlash;

    // 2. Source layer: exactly zero without sources.
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
      this.air = r.high();
    } else {
      this.kick = 0;
      this.bassGlow = 0;
      this.air = 0;
    }

    // 3–4. Flight and camera.
    this.speed = (8 + 18 * intensity) * (1 + 0.9 * this.adrenaline) + 3 * this.beatPump + 2 * this.kick;
    const move = this.speed * dt;
    this.dist += move;
    const d = this.dist;
    const wx = 1.6 * Math.sin(0.012 * d);
    const wy = 1.4 * Math.cos(0.015 * d);
    // Written out, as set, lookAt and rotateZ would do it: a number handed to a call this
    // large step does not inline is boxed on the heap.
    const cam = this.camera;
    cam.position.x = wx;
    cam.position.y = wy;
    cam.position.z = 12 - 0.4 * this.beatPump;
    cam.up.set(0, 1, 0);
    const look = this.look;
    look.x = 0.2 * wx;
    look.y = 0.2 * wy;
    look.z = -50;
    aimCamera(cam, look);
    this.roll.angle = 0.06 * Math.sin(0.01 * d);
    rollCamera(cam, this.roll);

    // 5. Tension.
    this.tension = Math.min(1, Math.max(0, frame.buildArc));
    if (this.bloom) this.bloom.strength += 0.15 * this.tension;

    // 6. Sections.
    this.adrenaline *= Math.exp(-dt / 3);
    const ev = this.sections.trackFrom(input);
    if (ev.change) {
      if (ev.kind === "drop") {
        if (this.dropCount % 2 === 0) this.adrenaline = 1;
        else if (this.swarm === null) this.swarm = 0;
        this.dropCount++;
      }
      if (this.capsule === null) this.capsule = 0;
    }

    // 7. Beat wave.
    this.waveDist += WAVE_SPEED * dt;
    const low = Math.max(this.vFlash[0], this.vFlash[1], this.vFlash[2]);
    if ((low > 0.85 || this.kick > 0.5) && this.waveDist > WAVE_GAP) {
      this.waveDist = 0;
      this.waves++;
    }

    // 8. Vessel.
    this.squeeze = 1 - 0.05 * this.pulse - 0.03 * low - 0.03 * this.kick - 0.02 * this.bodyFlash;
    this.vessel.scale.set(this.squeeze, 1, this.squeeze);
    const scroll = 0.004 * move;
    this.blotch.offset.y += scroll;
    this.bump.offset.y += scroll;
    this.vesselMat.emissiveIntensity =
      0.14 + 0.2 * frame.cal.bass + 0.15 * this.pulse + 0.5 * this.adrenaline + 0.25 * this.bassGlow + 0.2 * this.kick + 0.3 * this.bodyFlash;

    // 9. Rings.
    for (const ring of this.rings) {
      const m = ring.mesh;
      m.position.z += move;
      if (m.position.z > 14) m.position.z -= DEPTH;
      const w = this.wave(m.position.z);
      m.scale.setScalar(1 - 0.06 * w - 0.02 * this.pulse);
      ring.mat.emissiveIntensity = 0.08 + 1.8 * w + 0.6 * this.adrenaline + 0.3 * this.bassGlow + 0.4 * this.bodyFlash;
      ring.mat.emissive.copy(RING_GLOW).lerp(RING_HOT, 0.5 * w);
    }

    // 10. Blood cells.
    const C = this.cells;
    const spin = (0.8 + this.pulse + 1.5 * this.beatPump) * dt;
    for (let i = 0; i < N_CELL; i++) {
      const k = i * 5;
      C[k + 2] += move * (0.55 + 0.06 * (i % 5));
      C[k + 4] += spin;
      if (C[k + 2] > 14) {
        C[k + 2] -= DEPTH;
        C[k] = Math.random() * Math.PI * 2;
        C[k + 1] = rand(2, 8);
      }
    }
    this.writeCells(t);
    this.cellMat.emissiveIntensity = 0.4 + 0.4 * this.pulse + 0.8 * this.adrenaline + 0.4 * this.bassGlow + 0.4 * this.bodyFlash;

    // 11. Plasma.
    const attr = this.plasma.geometry.getAttribute("position") as THREE.BufferAttribute;
    const pp = attr.array as Float32Array;
    const pm = 0.8 * move;
    for (let i = 0; i < N_PLASMA; i++) {
      pp[i * 3 + 2] += pm;
      if (pp[i * 3 + 2] > 12) pp[i * 3 + 2] -= DEPTH;
    }
    attr.needsUpdate = true;
    (this.plasma.material as THREE.PointsMaterial).opacity =
      0.2 + 0.2 * render.richness + 0.15 * this.tension + Math.min(0.4, 0.3 * this.air + 0.15 * this.bodyFlash);

    // 12. The ensemble.
    this.driveEnsemble(input, move);

    // 13. Immune swarm.
    if (this.swarm !== null) {
      this.swarm += dt / SWARM_SEC;
      const done = this.swarm >= 1;
      for (let k = 0; k < N_IMMUNE; k++) {
        const m = this.immune[k];
        m.visible = !done;
        const u = this.swarm + 0.08 * k;
        const a = 2.1 * k + 2 * u;
        m.position.set(Math.cos(a) * 4.5, Math.sin(a) * 4.5, -120 + 150 * u);
        m.scale.setScalar(1 + 0.1 * Math.sin(6 * u + k));
      }
      this.immuneMat.emissiveIntensity = 0.5 + 0.5 * this.pulse;
      if (done) this.swarm = null;
    }

    // 14. Capsule.
    if (this.capsule !== null) {
      this.capsule += dt / CAPSULE_SEC;
      const g = this.capsuleGroup;
      if (this.capsule >= 1) {
        g.visible = false;
        this.capsule = null;
      } else {
        const u = this.capsule;
        g.visible = true;
        g.position.set(3 * Math.sin(7 * u), 3 * Math.cos(5 * u), -130 + 160 * u);
        g.rotation.x += 1.4 * dt;
        g.rotation.z += 0.9 * dt;
      }
    }

    // 15. Background and fog.
    const bg = render.bg;
    this.col.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
    this.bg.setHex(FOG).lerp(this.col, 0.15).lerp(ADRENALINE_SKY, 0.5 * this.adrenaline).lerp(FLUSH_SKY, 0.25 * this.bodyFlash);
    if (this.scene.background instanceof THREE.Color) this.scene.background.copy(this.bg);
    (this.scene.fog as THREE.FogExp2).color.copy(this.bg);
  }

  /** The beat wave's strength at depth z. */
  private wave(z: number): number {
    const k = z + this.waveDist;
    return Math.exp(-(k * k) / (2 * 11 * 11));
  }

  private driveEnsemble(input: ModeInput, move: number): void {
    const t = input.timeSec;
    const dt = input.dt;
    const voices = input.frame.voices;
    const motion = this.motion;
    motion.t = t;
    motion.dt = dt;
    for (let i = 0; i < VOICES; i++) {
      const pc = this.pieces[i];
      const g = pc.group;
      g.position.z += pc.r < 5 ? 0.6 * move : move;
      if (g.position.z > 14) {
        g.position.z -= SPAN;
        pc.angle = spreadPan(voices[i] ? voices[i].pan : 0, i) * 0.9 * Math.PI + rand(-0.25, 0.25);
      }
      const z = g.position.z;
      // The wave's strength (`wave`) written out: a number handed to and returned from a
      // call that is not inlined is boxed, per piece.
      const wk = z + this.waveDist;
      const w = Math.exp(-(wk * wk) / (2 * 11 * 11));
      const amp = Math.min(1.2, (voices[i] ? voices[i].amp : 0) + 0.12 * this.bassGlow);
      const fl = Math.min(1.3, this.vFlash[i] + 0.4 * w + 0.4 * this.adrenaline + 0.4 * this.bodyFlash);
      g.position.x = Math.cos(pc.angle) * pc.r;
      g.position.y = Math.sin(pc.angle) * pc.r;
      if (pc.r > 7) {
        g.up.set(0, 0, 1);
        g.lookAt(0, 0, z);
      }
      palColorOf(input.render, i, 16, this.col);
      const glow = 0.25 + 0.9 * amp + 0.8 * fl;
      for (const m of pc.mats) {
        m.color.copy(this.col);
        m.emissive.copy(this.col);
        m.emissiveIntensity = glow;
      }
      motion.amp = amp;
      motion.fl = fl;
      this.pieceMotion(i, pc, motion);
    }
  }

  /** Piece i's own motion; its numbers come in a record (see `motion`). */
  private pieceMotion(i: number, pc: Piece, motion: PieceMotion): void {
    const { amp, fl, t, dt } = motion;
    const g = pc.group;
    const parts = pc.parts;
    switch (i) {
      case 0: g.scale.setScalar(1 + 0.04 * Math.sin(0.9 * t) + 0.1 * amp + 0.06 * fl); break;
      case 1: {
        // The piece's own flash (the voice's with the wave, rush and flush on
        // top) fires it, like every other piece's motion.
        if (this.neuronPulse === null && fl > 0.85) this.neuronPulse = 0;
        if (this.neuronPulse !== null) {
          this.neuronPulse += 9 * dt;
          if (this.neuronPulse > parts.length + 2) this.neuronPulse = null;
        }
        for (let k = 0; k < pc.own.length; k++) {
          const x = this.neuronPulse === null ? 1e9 : k - this.neuronPulse;
          pc.own[k].emissiveIntensity = 0.25 + 0.9 * amp + 2.4 * Math.exp(-1.4 * x * x);
        }
        break;
      }
      case 2: {
        const open = Math.min(1.1, 1.5 * amp + 0.7 * fl);
        for (const pivot of parts) pivot.rotation.x = open;
        break;
      }
      case 3: parts[0].rotation.y += (0.4 + 3 * amp + 2 * fl) * dt; break;
      case 4: {
        const grow = 0.5 + 0.6 * amp + 0.9 * fl;
        for (const arm of parts) arm.scale.set(1, grow, 1);
        break;
      }
      case 5: g.scale.setScalar(1 + 0.06 * Math.sin(1.4 * t) + 0.1 * amp); break;
      case 7: parts[0].rotation.x += (0.5 + 2.4 * amp) * dt; break;
      case 8: parts[0].rotation.z += (0.6 + 4 * amp + 3 * fl) * dt; break;
      case 9:
        for (let k = 0; k < parts.length; k++) parts[k].rotation.z = Math.sin(3 * t + 0.7 * k) * (0.3 + 0.5 * amp + 0.4 * fl);
        break;
      case 10: {
        const s = pc.spark!;
        s.position.set(0, Math.sin(30 * t) * 0.5 * Math.min(1, 2 * fl), 0);
        s.material.opacity = 0.75 * fl + 0.06 * amp;
        break;
      }
      case 11: pc.own[0].emissiveIntensity = 0.1 + 1.8 * amp + 2.6 * fl; pc.own[0].emissive.copy(this.col); break;
      case 12: {
        this.blink += dt * (1.4 + 7 * amp);
        pc.spark!.visible = Math.floor(this.blink) % 2 === 0;
        break;
      }
      case 13: parts[0].rotation.z += (0.5 + 5 * amp + 3 * fl) * dt; break;
      case 14: parts[0].rotation.y += (0.8 + 2 * amp) * dt; break;
      case 15: {
        parts[0].rotation.y += (2 + 14 * amp) * dt;
        const flicker = 0.7 + 0.3 * Math.sin(15 * t);
        for (const m of pc.mats) m.emissiveIntensity *= flicker;
        pc.spark!.material.opacity = 0.5 * flicker * (0.4 + amp + fl);
        break;
      }
      default: break;
    }
  }

  private writeCells(t: number): void {
    const { m4, q, e, p, s } = this;
    const C = this.cells;
    for (let i = 0; i < N_CELL; i++) {
      const k = i * 5;
      const a = C[k];
      const r = C[k + 1];
      p.set(Math.cos(a) * r, Math.sin(a) * r, C[k + 2]);
      const sp = C[k + 4];
      q.setFromEuler(e.set(sp, 0.7 * sp + i, 0.3 * t));
      const sc = C[k + 3];
      this.cellMesh.setMatrixAt(i, m4.compose(p, q, s.set(sc, sc, sc)));
    }
    this.cellMesh.instanceMatrix.needsUpdate = true;
  }

  override probe(): ProbeState {
    const drawn = (pts: THREE.Points) => Math.min(pts.geometry.drawRange.count, pts.geometry.getAttribute("position").count);
    return {
      ...super.probe(),
      dist: this.dist,
      speed: this.speed,
      adrenaline: this.adrenaline,
      bodyFlash: this.bodyFlash,
      beatOn: this.beatOn,
      beatPump: this.beatPump,
      kick: this.kick,
      bassGlow: this.bassGlow,
      air: this.air,
      dropCount: this.dropCount,
      swarm: this.swarm,
      capsule: this.capsule,
      waveDist: this.waveDist,
      waves: this.waves,
      squeeze: this.squeeze,
      neuronPulse: this.neuronPulse,
      immuneVisible: this.immune.filter((m) => m.visible).length,
      capsuleVisible: this.capsuleGroup?.visible ?? false,
      counts: {
        cells: this.cellMesh?.count,
        plasma: this.plasma ? drawn(this.plasma) : 0,
        rings: this.rings.length,
        pieces: this.pieces.length,
      },
    };
  }
}
