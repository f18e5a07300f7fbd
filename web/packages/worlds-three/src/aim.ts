// A camera turned to look at a point, as three's Object3D.lookAt turns it, to the bit.
// lookAt normalises through divideScalar and multiplyScalar, and where the compiler does
// not inline them (a world's step is large) their number is boxed on the heap, twice a
// frame; this is the same arithmetic written out, with no call that takes a number.

import * as THREE from "three";

/** The quaternion's own fields: written here as setFromRotationMatrix writes them. */
interface QuaternionFields {
  _x: number;
  _y: number;
  _z: number;
  _w: number;
  _onChangeCallback(): void;
}

/**
 * `camera.lookAt(target)` for a camera (or light); one with a parent goes through lookAt
 * itself. The world matrices are left to the renderer, which updates them before drawing.
 */
export function aimCamera(camera: THREE.Object3D, target: THREE.Vector3): void {
  if (camera.parent) {
    camera.lookAt(target);
    return;
  }
  // Without a parent the position is the world position.
  const eye = camera.position;
  const up = camera.up;
  // z: from the target to the eye, normalised.
  let zx = eye.x - target.x;
  let zy = eye.y - target.y;
  let zz = eye.z - target.z;
  if (zx * zx + zy * zy + zz * zz === 0) zz = 1;
  let inv = 1 / (Math.sqrt(zx * zx + zy * zy + zz * zz) || 1);
  zx *= inv;
  zy *= inv;
  zz *= inv;
  // x = up × z, normalised.
  let xx = up.y * zz - up.z * zy;
  let xy = up.z * zx - up.x * zz;
  let xz = up.x * zy - up.y * zx;
  if (xx * xx + xy * xy + xz * xz === 0) {
    if (Math.abs(up.z) === 1) zx += 0.0001;
    else zz += 0.0001;
    inv = 1 / (Math.sqrt(zx * zx + zy * zy + zz * zz) || 1);
    zx *= inv;
    zy *= inv;
    zz *= inv;
    xx = up.y * zz - up.z * zy;
    xy = up.z * zx - up.x * zz;
    xz = up.x * zy - up.y * zx;
  }
  inv = 1 / (Math.sqrt(xx * xx + xy * xy + xz * xz) || 1);
  xx *= inv;
  xy *= inv;
  xz *= inv;
  // y = z × x.
  const yx = zy * xz - zz * xy;
  const yy = zz * xx - zx * xz;
  const yz = zx * xy - zy * xx;
  // The rotation matrix's columns are x, y, z; its quaternion as three derives it.
  const m11 = xx, m12 = yx, m13 = zx;
  const m21 = xy, m22 = yy, m23 = zy;
  const m31 = xz, m32 = yz, m33 = zz;
  const q = camera.quaternion as unknown as QuaternionFields;
  const trace = m11 + m22 + m33;
  if (trace > 0) {
    const s = 0.5 / Math.sqrt(trace + 1.0);
    q._w = 0.25 / s;
    q._x = (m32 - m23) * s;
    q._y = (m13 - m31) * s;
    q._z = (m21 - m12) * s;
  } else if (m11 > m22 && m11 > m33) {
    const s = 2.0 * Math.sqrt(1.0 + m11 - m22 - m33);
    q._w = (m32 - m23) / s;
    q._x = 0.25 * s;
    q._y = (m12 + m21) / s;
    q._z = (m13 + m31) / s;
  } else if (m22 > m33) {
    const s = 2.0 * Math.sqrt(1.0 + m22 - m11 - m33);
    q._w = (m13 - m31) / s;
    q._x = (m12 + m21) / s;
    q._y = 0.25 * s;
    q._z = (m23 + m32) / s;
  } else {
    const s = 2.0 * Math.sqrt(1.0 + m33 - m11 - m22);
    q._w = (m21 - m12) / s;
    q._x = (m13 + m31) / s;
    q._y = (m23 + m32) / s;
    q._z = 0.25 * s;
  }
  q._onChangeCallback();
}

/**
 * `camera.rotateZ(roll.angle)`, to the bit: the roll about the view axis through the
 * scratch quaternion `roll.q`, the angle handed over in a record rather than as a number.
 */
export function rollCamera(camera: THREE.Object3D, roll: { q: THREE.Quaternion; angle: number }): void {
  const half = roll.angle / 2;
  const sh = Math.sin(half);
  const q = roll.q as unknown as QuaternionFields;
  q._x = 0 * sh;
  q._y = 0 * sh;
  q._z = 1 * sh;
  q._w = Math.cos(half);
  camera.quaternion.multiply(roll.q);
}
