// The road of the drive worlds that wind (Alpine Pass, Painted Canyon, Night
// Drive 3D, Midnight Drive): a bend that is zero at the camera and grows with
// the square of the depth, a turn that winds with the distance driven, and the
// road itself as one strip of rows whose two edges follow the bend each frame;
// and, for every drive world (Canyon Drive and Storm Front too), the rows of
// road furniture (dashes, posts) that scroll toward the camera and wrap back; and the
// source reads of the drive worlds that take the drive layer (Night Drive 3D, Midnight
// Drive, Canyon Drive, Painted Canyon).

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { ThreeWorldMode } from "../base";
import { DriveLayer, SourceReactor } from "../sourceReactivity";

/**
 * A drive world with the drive layer: its reactor and layer, and the layer's reads on
 * the world itself, where its probe, its tests and its own step read them.
 */
export abstract class DriveWorld extends ThreeWorldMode {
  readonly reactor = new SourceReactor();
  readonly layer = new DriveLayer();
  get driveFlash(): number {
    return this.layer.driveFlash;
  }
  get kick(): number {
    return this.layer.kick;
  }
  get bassGlow(): number {
    return this.layer.bassGlow;
  }
  get airSparkle(): number {
    return this.layer.airSparkle;
  }
  get beatPump(): number {
    return this.layer.beatPump;
  }

  /** The reactor, then the layer, from this step's frame. */
  protected readSources(input: ModeInput): void {
    this.reactor.updateFrom(input);
    this.layer.update(this.reactor, input.frame, input.dt);
  }
}

/** The bend of a winding road: `turn` follows the distance, `curve` is how sharply it shows ahead. */
export class RoadBend {
  turn = 0;
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p = new THREE.Vector3();

  /** turn = amp × sin(rate × dist) × sin(drift × dist + phase). */
  constructor(
    readonly curve: number,
    readonly amp: number,
    readonly rate: number,
    readonly drift: number,
    readonly phase: number,
  ) {}

  wind(dist: number): void {
    this.turn = this.amp * Math.sin(this.rate * dist) * Math.sin(this.drift * dist + this.phase);
  }

  /** The road's sideways offset at depth z. */
  at(z: number): number {
    return this.turn * z * z * this.curve;
  }

  /** Its slope (dx/dz) at depth z. */
  slope(z: number): number {
    return 2 * this.turn * z * this.curve;
  }

  /**
   * A row of `mesh` along the bend, each turned to run along it: instance i at depth z[i],
   * `y` high, `dxEven` beside the bend for even i and `dxOdd` for odd i. One call a row: a
   * call per item that the compiler does not inline boxes its numbers on the heap.
   */
  layRow(mesh: THREE.InstancedMesh, z: Float32Array, dxEven: number, dxOdd: number, y: number): void {
    const p = this.p;
    const turn = this.turn;
    const curve = this.curve;
    for (let i = 0; i < z.length; i++) {
      const zi = z[i];
      p.x = (i % 2 === 0 ? dxEven : dxOdd) + turn * zi * zi * curve;
      p.y = y;
      p.z = zi;
      this.q.setFromEuler(this.e.set(0, -Math.atan(2 * turn * zi * curve), 0));
      mesh.setMatrixAt(i, this.m4.compose(p, this.q, UNIT));
    }
  }
}

const UNIT = new THREE.Vector3(1, 1, 1);

/** A row of road furniture moves `move` toward the camera; past `limit` a piece goes back by `span`. */
export function scrollRow(z: Float32Array, move: number, limit: number, span: number): void {
  for (let i = 0; i < z.length; i++) {
    z[i] += move;
    if (z[i] > limit) z[i] -= span;
  }
}

/**
 * The road strip: `rows` rows from `near` to `far` (their depths written into `rowZ`), two
 * vertices a row, the texture running once along it; with `up`, every normal points up.
 */
export function roadStrip(rowZ: Float32Array, near: number, far: number, up: boolean): THREE.BufferGeometry {
  const rows = rowZ.length;
  const rp = new Float32Array(rows * 2 * 3);
  const uv = new Float32Array(rows * 2 * 2);
  const normal = up ? new Float32Array(rows * 2 * 3) : null;
  const idx: number[] = [];
  for (let r = 0; r < rows; r++) {
    rowZ[r] = near + ((far - near) * r) / (rows - 1);
    const v = r / (rows - 1);
    uv.set([0, v, 1, v], r * 4);
    normal?.set([0, 1, 0, 0, 1, 0], r * 6);
    if (r < rows - 1) {
      const a = r * 2;
      idx.push(a, a + 1, a + 2, a + 1, a + 3, a + 2);
    }
  }
  const geo = new THREE.BufferGeometry();
  geo.setAttribute("position", new THREE.BufferAttribute(rp, 3));
  if (normal) geo.setAttribute("normal", new THREE.BufferAttribute(normal, 3));
  geo.setAttribute("uv", new THREE.BufferAttribute(uv, 2));
  geo.setIndex(idx);
  return geo;
}

/** Lays the strip's edges, `half` either side of the bend, at the height 0. */
export function writeRoadStrip(geo: THREE.BufferGeometry, rowZ: Float32Array, half: number, bend: RoadBend): void {
  writeRoadRows(geo, rowZ, half, bend.turn, bend.curve);
}

/**
 * Lays the strip's edges `half` either side of a bend of offset turn × z² × curve, at the
 * height 0: straight into the array, as setXYZ's number arguments are boxed wherever the
 * compiler does not inline it.
 */
export function writeRoadRows(geo: THREE.BufferGeometry, rowZ: Float32Array, half: number, turn: number, curve: number): void {
  const pos = geo.getAttribute("position") as THREE.BufferAttribute;
  const a = pos.array as Float32Array;
  for (let r = 0; r < rowZ.length; r++) {
    const z = rowZ[r];
    const b = turn * z * z * curve;
    const k = r * 6;
    a[k] = -half + b;
    a[k + 1] = 0;
    a[k + 2] = z;
    a[k + 3] = half + b;
    a[k + 4] = 0;
    a[k + 5] = z;
  }
  pos.needsUpdate = true;
}
