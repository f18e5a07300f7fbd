// The drifting particles of the drive worlds (Alpine Pass's snowfall, Storm
// Front's rain, Volcano Isle's embers, Night Drive 3D's snow): a point cloud of
// the shared glow image scattered at random through a box, never culled (every
// point moves each frame and the box stays around the camera).

import * as THREE from "three";
import { rand } from "../parts";

/**
 * `n` points at random in x0..x1, y0..y1, z0..z1 (drawn x, y, z point by point) under one
 * points material of `mat`, which never writes depth.
 */
export function boxCloud(n: number, x0: number, x1: number, y0: number, y1: number, z0: number, z1: number, mat: THREE.PointsMaterialParameters): THREE.Points {
  const pos = new Float32Array(n * 3);
  for (let i = 0; i < n; i++) {
    pos[i * 3] = rand(x0, x1);
    pos[i * 3 + 1] = rand(y0, y1);
    pos[i * 3 + 2] = rand(z0, z1);
  }
  const geo = new THREE.BufferGeometry();
  geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
  const pts = new THREE.Points(geo, new THREE.PointsMaterial({ transparent: true, depthWrite: false, ...mat }));
  pts.frustumCulled = false;
  return pts;
}
