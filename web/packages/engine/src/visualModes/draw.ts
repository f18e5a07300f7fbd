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
