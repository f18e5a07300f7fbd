// Small building blocks the water and cave worlds share: glow sprites, an
// emissive material whose colour and strength a voice drives, a seeded-free
// random range, and the kick wave that runs away from the viewer.

import * as THREE from "three";
import { glowTexture } from "./textures";

export const rand = (a: number, b: number): number => a + Math.random() * (b - a);

/** An additive sprite of the shared glow image that never writes depth. */
export function glowSprite(sx: number, sy: number, color: THREE.ColorRepresentation, opacity: number): THREE.Sprite {
  const s = new THREE.Sprite(
    new THREE.SpriteMaterial({ map: glowTexture(), color, transparent: true, opacity, depthWrite: false, blending: THREE.AdditiveBlending }),
  );
  s.scale.set(sx, sy, 1);
  return s;
}

/** A surface lit from within: white emissive at `intensity` until a voice drives it. */
export function glowMaterial(color: THREE.ColorRepresentation = 0x202020, intensity = 0.1, extra: THREE.MeshStandardMaterialParameters = {}): THREE.MeshStandardMaterial {
  return new THREE.MeshStandardMaterial({ color, roughness: 0.5, emissive: 0xffffff, emissiveIntensity: intensity, ...extra });
}

/** A copy of a page texture with a repeat or offset of its own, freed with its world. */
export function ownCopy(shared: THREE.Texture): THREE.Texture {
  const t = shared.clone();
  delete t.userData.__tavroShared;
  t.needsUpdate = true;
  return t;
}

/**
 * The kick wave: starts at the viewer on a strong low hit once the last one
 * has run past `gap`, then runs away at `speed`. Its weight at depth z is a
 * Gaussian of `width` (12 unless given) around −distance.
 */
export class KickWave {
  z = 1e9;
  constructor(
    readonly gap: number,
    readonly speed: number,
    readonly width = 12,
  ) {}

  update(dt: number, trigger: boolean): void {
    this.z += this.speed * dt;
    if (trigger && this.z > this.gap) this.z = 0;
  }

  /** One step, triggered by a strong low voice (0, 1 or 2 flashing above 0.85) or a source kick above 0.5. */
  step(dt: number, vFlash: ArrayLike<number>, kickHit: number): void {
    const low = Math.max(vFlash[0], vFlash[1], vFlash[2]);
    this.update(dt, low > 0.85 || kickHit > 0.5);
  }

  weight(z: number): number {
    const d = z + this.z;
    return Math.exp(-(d * d) / (2 * this.width * this.width));
  }
}

/**
 * Hides `glows` while the occlusion pass draws its depth and normals (the pass restores
 * every object's visibility afterwards): additive glows drawn there come out as black quads
 * over what stands behind them.
 */
export function keepOutOfOcclusion(ao: { overrideVisibility: () => void } | null, glows: readonly THREE.Object3D[]): void {
  if (!ao || typeof ao.overrideVisibility !== "function") return;
  const own = ao.overrideVisibility.bind(ao);
  ao.overrideVisibility = () => {
    own();
    for (const o of glows) o.visible = false;
  };
}

/** A mesh of `geo` and `mat` placed at (x, y, z) under `parent`. */
export function addMesh(parent: THREE.Object3D, geo: THREE.BufferGeometry, mat: THREE.Material, x = 0, y = 0, z = 0): THREE.Mesh {
  const m = new THREE.Mesh(geo, mat);
  m.position.set(x, y, z);
  parent.add(m);
  return m;
}

/** A flat additive glow lying on the ground (or water): the shared glow image on a w × d plane. */
export function flatGlow(w: number, d: number, color: THREE.ColorRepresentation, opacity: number): THREE.Mesh<THREE.PlaneGeometry, THREE.MeshBasicMaterial> {
  const geo = new THREE.PlaneGeometry(w, d);
  geo.rotateX(-Math.PI / 2);
  const mat = new THREE.MeshBasicMaterial({ map: glowTexture(), color, transparent: true, opacity, depthWrite: false, blending: THREE.AdditiveBlending });
  return new THREE.Mesh(geo, mat);
}
