// Vertex normals of a surface that moves every frame (a creek, a flag): three's
// `computeVertexNormals` makes eight vectors a call and reads through the attribute
// getters, which box numbers on the frame path. This is the same sum over the
// triangles in the same order with the same float32 stores, so the normals (and the
// picture) are bit for bit those three computes, on plain arrays and without allocating.

import type * as THREE from "three";

/** Recomputes the normals of an indexed, non-normalised float geometry that already has them. */
export function refreshIndexedNormals(geo: THREE.BufferGeometry): void {
  const p = (geo.getAttribute("position") as THREE.BufferAttribute).array as Float32Array;
  const nAttr = geo.getAttribute("normal") as THREE.BufferAttribute;
  const n = nAttr.array as Float32Array;
  const idx = geo.index!.array;
  const count = geo.index!.count;
  n.fill(0);
  for (let i = 0; i < count; i += 3) {
    const a = 3 * idx[i];
    const b = 3 * idx[i + 1];
    const c = 3 * idx[i + 2];
    const bx = p[b];
    const by = p[b + 1];
    const bz = p[b + 2];
    // cb = C − B, ab = A − B, then cb × ab.
    const cbx = p[c] - bx;
    const cby = p[c + 1] - by;
    const cbz = p[c + 2] - bz;
    const abx = p[a] - bx;
    const aby = p[a + 1] - by;
    const abz = p[a + 2] - bz;
    const x = cby * abz - cbz * aby;
    const y = cbz * abx - cbx * abz;
    const z = cbx * aby - cby * abx;
    n[a] += x;
    n[a + 1] += y;
    n[a + 2] += z;
    n[b] += x;
    n[b + 1] += y;
    n[b + 2] += z;
    n[c] += x;
    n[c + 1] += y;
    n[c + 2] += z;
  }
  for (let j = 0; j < n.length; j += 3) {
    const x = n[j];
    const y = n[j + 1];
    const z = n[j + 2];
    const s = 1 / (Math.sqrt(x * x + y * y + z * z) || 1);
    n[j] = x * s;
    n[j + 1] = y * s;
    n[j + 2] = z * s;
  }
  nAttr.needsUpdate = true;
}
