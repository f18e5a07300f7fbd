// The scratch a world writes its instance matrices through (Night Drive 3D, Midnight
// Drive, Painted Canyon, Snow Pass, Storm Front, Golden Fields, Starfarer): a position,
// a rotation (as Euler angles and as a quaternion), a scale and the matrix they compose
// to, made once with the world so that posing thousands of instances a frame allocates
// nothing.

import * as THREE from "three";

export class Pose {
  readonly m4 = new THREE.Matrix4();
  readonly q = new THREE.Quaternion();
  readonly e = new THREE.Euler();
  readonly p = new THREE.Vector3();
  readonly s = new THREE.Vector3();

  /**
   * Instance i of `mesh` at the pose the caller left in `p` (position), `e` (rotation)
   * and `s` (scale): the eight numbers a call per instance would take would each be
   * boxed on the heap wherever the compiler does not inline it.
   */
  put(mesh: THREE.InstancedMesh, i: number): void {
    this.q.setFromEuler(this.e);
    this.m4.compose(this.p, this.q, this.s);
    mesh.setMatrixAt(i, this.m4);
  }
}
