// Drawing helpers shared by the 2D modes.

import type { SpectralVoice } from "../analysis/frame";

/** A CSS colour from hue in degrees, saturation and lightness in percent; numbers unrounded. */
export function hsla(h: number, s: number, l: number, a: number): string {
  return `hsla(${h}, ${s}%, ${l}%, ${a})`;
}

/** Widens small pans: sign(pan) · min(1, |pan|)^e. */
export function expandPan(pan: number, exponent = 0.5): number {
  return Math.sign(pan) * Math.pow(Math.min(1, Math.abs(pan)), exponent);
}

/** Amplitude-weighted pan of the voices; 0 when they are all but silent. */
export function overallPan(voices: readonly Pick<SpectralVoice, "pan" | "amp">[]): number {
  let sum = 0;
  let weight = 0;
  for (const v of voices) {
    sum += v.pan * v.amp;
    weight += v.amp;
  }
  return weight > 0.001 ? sum / weight : 0;
}

/** Hue of a note in degrees: the world's base hue spread across its range by register. */
export function noteHue(render: { hueBase: number; hueRange: number }, freq: number): number {
  return render.hueBase + (freq - 0.5) * render.hueRange;
}

type Fillable = Pick<CanvasRenderingContext2D, "fillStyle" | "fillRect">;

/** Paints the background colour over everything at `alpha`; what was there shows as trails. */
export function fillBackground(ctx: Fillable, bg: { r: number; g: number; b: number }, alpha: number, w: number, h: number): void {
  ctx.fillStyle = `rgba(${Math.trunc(bg.r)}, ${Math.trunc(bg.g)}, ${Math.trunc(bg.b)}, ${alpha})`;
  ctx.fillRect(0, 0, w, h);
}

/** Keeps the items `keep` accepts, in order, in place; returns the array. */
export function compactInPlace<T>(items: T[], keep: (item: T) => boolean): T[] {
  let n = 0;
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (keep(it)) items[n++] = it;
  }
  items.length = n;
  return items;
}
