// Glows hung on a world's voice-driven pieces: the square halo round a lit part and the
// stretched reflection under a floating one, both additive sprites of the shared glow
// image that rest faint until their voice drives them (Moonlit Lake, Abyss, Coral Reef,
// Caribbean Shore; each world passes its own resting colour and opacity), and the two
// steps by which a voice lights a surface or a glow (those worlds, River Run and the code
// worlds).

import * as THREE from "three";
import { glowSprite } from "../parts";

/** A size × size glow at (x, y, z) under `parent`, at `opacity` until a voice drives it. */
export function glowAt(parent: THREE.Object3D, size: number, color: THREE.ColorRepresentation, opacity: number, x = 0, y = 0, z = 0): THREE.Sprite {
  const s = glowSprite(size, size, color, opacity);
  s.position.set(x, y, z);
  parent.add(s);
  return s;
}

/** A world's halo maker: its resting colour and opacity fixed, the piece, size and height given. */
export function haloOf(color: THREE.ColorRepresentation, opacity: number): (parent: THREE.Object3D, size: number, y?: number) => THREE.Sprite {
  return (parent, size, y = 0) => glowAt(parent, size, color, opacity, 0, y);
}

/** A w × h reflection hanging below `parent`'s origin (its top at the waterline), at `opacity`. */
export function reflectionOf(parent: THREE.Object3D, w: number, h: number, opacity: number): THREE.Sprite {
  const s = glowSprite(w, h, 0xffffff, opacity);
  s.position.y = -h / 2;
  parent.add(s);
  return s;
}

/**
 * What a voice-driven piece's drive reads in one step: one record of the world's,
 * rewritten for each piece, since every piece's drive is a function of its own whose call
 * is never inlined and would box each number handed to it.
 */
export interface PieceStep {
  /** The voice's level. */
  a: number;
  /** Its flash, with whatever the world adds on top. */
  fl: number;
  /** Its colour. */
  c: THREE.Color;
  t: number;
  dt: number;
}

/** A fresh step record (numbers stored from the start, so the fields hold numbers unboxed). */
export function pieceStep(): PieceStep {
  return { a: 0.5, fl: 0.5, c: new THREE.Color(), t: 0.5, dt: 0.5 };
}

/** A voice-lit surface: its emissive colour `c` at `intensity`. */
export function lightSurface(m: THREE.MeshStandardMaterial, c: THREE.Color, intensity: number): void {
  m.emissive.copy(c);
  m.emissiveIntensity = intensity;
}

/** A voice-driven glow (a sprite or a glowing plane): colour `c` at `opacity`. */
export function lightGlow(s: { material: { color: THREE.Color; opacity: number } }, c: THREE.Color, opacity: number): void {
  s.material.color.copy(c);
  s.material.opacity = opacity;
}
