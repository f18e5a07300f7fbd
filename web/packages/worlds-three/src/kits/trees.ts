// The tree stands of the walk worlds (Elderwood, Magical Forest): a trunk and a
// canopy per tree in two instanced meshes that share one layout, so that the
// detail cap, which keeps the first instances of each, keeps whole trees. A
// world scrolls and re-places its trees by its own rules and hands each tree's
// pose here; the two matrices are written with the stand's own temporaries.

import * as THREE from "three";

export class TreeStand {
  private readonly m4 = new THREE.Matrix4();
  private readonly q = new THREE.Quaternion();
  private readonly e = new THREE.Euler();
  private readonly p = new THREE.Vector3();
  private readonly s = new THREE.Vector3();

  constructor(
    readonly trunks: THREE.InstancedMesh,
    readonly canopies: THREE.InstancedMesh,
  ) {}

  /**
   * Tree i at depth z, scaled by `scale` and turned by `yaw`: the trunk stands at (tx, ty)
   * tipped by `tRoll` about z, the canopy at (cx, cy) tipped by `cRoll`.
   */
  place(i: number, z: number, scale: number, yaw: number, tx: number, ty: number, tRoll: number, cx: number, cy: number, cRoll: number): void {
    const { m4, q, e, p, s } = this;
    s.setScalar(scale);
    e.set(0, yaw, tRoll);
    q.setFromEuler(e);
    p.set(tx, ty, z);
    this.trunks.setMatrixAt(i, m4.compose(p, q, s));
    e.set(0, yaw, cRoll);
    q.setFromEuler(e);
    p.set(cx, cy, z);
    this.canopies.setMatrixAt(i, m4.compose(p, q, s));
  }

  /** After every tree is placed: both meshes upload their matrices. */
  commit(): void {
    this.trunks.instanceMatrix.needsUpdate = true;
    this.canopies.instanceMatrix.needsUpdate = true;
  }
}
