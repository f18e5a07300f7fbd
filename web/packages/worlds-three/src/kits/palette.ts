// The palette colour of element i of n, for loops over a world's voices and fittings.

import type * as THREE from "three";
import type { RenderParams } from "@tavro/engine";
import { setSeenHsl, type SeenHsl } from "../base";

const HSL: SeenHsl = { h: 0.5, s: 0.5, l: 0.5 };

/**
 * `palColor(render, i / n, target)`, the same to the bit. A fraction worked out per item
 * and handed to a call the compiler does not inline is boxed on the heap, every item,
 * every frame; the whole numbers i and n are not.
 */
export function palColorOf(render: RenderParams, i: number, n: number, target: THREE.Color): THREE.Color {
  const t = i / n;
  const h = (((render.hueBase + (t - 0.5) * render.hueRange) % 360) + 360) % 360;
  HSL.h = h / 360;
  HSL.s = render.saturation / 100;
  HSL.l = render.lightness / 100;
  return setSeenHsl(target, HSL);
}
