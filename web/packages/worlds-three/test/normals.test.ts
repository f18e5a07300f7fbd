import { describe, expect, test } from "vitest";
import * as THREE from "three";
import { refreshIndexedNormals } from "../src/kits/normals";

// The creek and the flag recompute their normals every frame through this in place of
// computeVertexNormals; their pictures are compared pixel for pixel, so it must give
// three's float32 normals to the bit.
describe("refreshIndexedNormals", () => {
  // A plane of the creek's or the flag's kind, its surface moved as they move it.
  const shaped = (w: number, h: number, sx: number, sy: number, lift: (x: number, y: number, i: number) => number, axis: 1 | 2) => {
    const geo = new THREE.PlaneGeometry(w, h, sx, sy);
    if (axis === 1) geo.rotateX(-Math.PI / 2);
    const a = geo.getAttribute("position").array as Float32Array;
    for (let i = 0; i < a.length; i += 3) a[i + axis] = lift(a[i], a[i + (axis === 1 ? 2 : 1)], i);
    return geo;
  };

  test("gives computeVertexNormals' normals to the bit, stale normals overwritten", () => {
    const cases = [
      shaped(2.6, 560, 4, 60, (x, z) => 0.04 * Math.sin(2.4 * x + 0.7 * (z - 13.7) + 2.2 * 41.3), 1),
      shaped(2.4, 1.4, 12, 4, (x) => Math.sin(3 * (x + 1.2) - 5.1) * 0.12 * 1.3 * (x + 1.2), 2),
      shaped(3, 3, 1, 1, () => 0, 2),
      shaped(10, 10, 9, 9, (_x, _y, i) => ((i * 7919) % 13) / 5, 2),
    ];
    for (const [k, geo] of cases.entries()) {
      const mine = geo.clone();
      // Normals left from an earlier frame.
      (mine.getAttribute("normal").array as Float32Array).fill(0.3);
      geo.computeVertexNormals();
      const normal = mine.getAttribute("normal") as THREE.BufferAttribute;
      const version = normal.version;
      refreshIndexedNormals(mine);
      expect(Array.from(mine.getAttribute("normal").array), `case ${k}`).toEqual(Array.from(geo.getAttribute("normal").array));
      expect(normal.version, "marked for upload").toBeGreaterThan(version);
    }
  });
});
