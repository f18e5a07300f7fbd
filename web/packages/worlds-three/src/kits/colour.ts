// The colour a walk world's voice props glow in by night (Elderwood, Magical Forest): the
// voice's palette colour made 25 % more saturated and kept no lighter than 0.6, so that
// a pale palette still reads as colour against the dark wood. Worked in the sRGB HSL space
// the palette colour lives in.

import * as THREE from "three";
import type { RenderParams } from "@tavro/engine";
import { palColor } from "../base";

/** Voice k's prop colour, written into `out`; `hsl` is the caller's scratch. */
export function propColour(render: RenderParams, k: number, out: THREE.Color, hsl: { h: number; s: number; l: number }): THREE.Color {
  const c = palColor(render, k / 16, out);
  c.getHSL(hsl, THREE.SRGBColorSpace);
  return c.setHSL(hsl.h, Math.min(1, hsl.s * 1.25), Math.min(0.6, hsl.l), THREE.SRGBColorSpace);
}
