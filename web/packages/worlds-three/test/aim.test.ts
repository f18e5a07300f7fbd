import { describe, expect, test } from "vitest";
import * as THREE from "three";
import { aimCamera, rollCamera } from "../src/aim";

// aimCamera stands in for lookAt on the frame path, so it must turn a camera exactly as
// lookAt does: the pictures of the worlds that use it are compared pixel for pixel.
describe("aimCamera", () => {
  const turn = (eye: [number, number, number], target: [number, number, number], up: [number, number, number], via: "three" | "aim") => {
    const cam = new THREE.PerspectiveCamera();
    cam.position.set(...eye);
    cam.up.set(...up);
    // A turn the camera had before, which neither way may leave behind.
    cam.quaternion.set(0.1, 0.2, 0.3, 0.9).normalize();
    const t = new THREE.Vector3(...target);
    if (via === "three") cam.lookAt(t);
    else aimCamera(cam, t);
    return [cam.quaternion.x, cam.quaternion.y, cam.quaternion.z, cam.quaternion.w, cam.rotation.x, cam.rotation.y, cam.rotation.z];
  };

  test("gives lookAt's quaternion and rotation to the bit, every branch of the matrix-to-quaternion step and the degenerate cases included", () => {
    let s = 12345;
    const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648) * 200 - 100;
    const cases: [[number, number, number], [number, number, number], [number, number, number]][] = [
      [[0, 0, 12], [0, 0, -60], [0, 1, 0]],
      [[1.1, -0.7, 12], [0.22, -0.14, -60], [0, 1, 0]],
      // Looking back, sideways and straight down: the other three branches.
      [[0, 0, -5], [0, 0, 40], [0, 1, 0]],
      [[0, 0, 0], [30, 0, 0], [0, 1, 0]],
      [[0, 50, 0], [0, 0, 0], [0, 1, 0]],
      // Eye on the target; view along up (z up and y up).
      [[3, 4, 5], [3, 4, 5], [0, 1, 0]],
      [[0, 0, 9], [0, 0, 0], [0, 0, 1]],
      [[2, 9, 1], [2, 0, 1], [0, 1, 0]],
    ];
    for (let i = 0; i < 200; i++) cases.push([[rnd(), rnd(), rnd()], [rnd(), rnd(), rnd()], [0, 1, 0]]);
    for (const [eye, target, up] of cases) {
      expect(turn(eye, target, up, "aim"), `${eye} → ${target}`).toEqual(turn(eye, target, up, "three"));
    }
  });

  test("a camera with a parent is turned by lookAt itself", () => {
    const parent = new THREE.Group();
    parent.rotation.set(0.3, -0.4, 0.1);
    parent.position.set(5, 0, 0);
    parent.updateMatrixWorld();
    const a = new THREE.PerspectiveCamera();
    const b = new THREE.PerspectiveCamera();
    parent.add(a);
    parent.add(b);
    a.position.set(1, 2, 3);
    b.position.set(1, 2, 3);
    const t = new THREE.Vector3(-4, 1, -20);
    a.lookAt(t);
    aimCamera(b, t);
    expect(b.quaternion.toArray()).toEqual(a.quaternion.toArray());
  });
});

describe("rollCamera", () => {
  test("rolls a camera exactly as rotateZ does, after any turn", () => {
    const roll = { q: new THREE.Quaternion(), angle: 0 };
    for (const angle of [0, 0.03, -0.05, 1.7, -3.1, 1e-9]) {
      const a = new THREE.PerspectiveCamera();
      const b = new THREE.PerspectiveCamera();
      a.quaternion.set(0.1, -0.2, 0.3, 0.9).normalize();
      b.quaternion.copy(a.quaternion);
      a.rotateZ(angle);
      roll.angle = angle;
      rollCamera(b, roll);
      expect([...b.quaternion.toArray(), b.rotation.x, b.rotation.y, b.rotation.z], `angle ${angle}`).toEqual([
        ...a.quaternion.toArray(), a.rotation.x, a.rotation.y, a.rotation.z,
      ]);
    }
  });
});
