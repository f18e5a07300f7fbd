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

// Background fills by colour and trail opacity: a world keeps one, so each string is made once.
const backgrounds = new Map<number, string>();

/** Paints the background colour over everything at `alpha`; what was there shows as trails. */
export function fillBackground(ctx: Fillable, bg: { r: number; g: number; b: number }, alpha: number, w: number, h: number): void {
  const r = Math.trunc(bg.r);
  const g = Math.trunc(bg.g);
  const b = Math.trunc(bg.b);
  // Trail opacities are constants of a few digits.
  const key = ((r * 256 + g) * 256 + b) * 100001 + Math.round(alpha * 100000);
  let style = backgrounds.get(key);
  if (style === undefined) {
    if (backgrounds.size >= 256) backgrounds.clear();
    style = `rgba(${r}, ${g}, ${b}, ${alpha})`;
    backgrounds.set(key, style);
  }
  ctx.fillStyle = style;
  ctx.fillRect(0, 0, w, h);
}

type GlowContext = Pick<CanvasRenderingContext2D, "createRadialGradient">;

/** Keys a colour kept to half a degree of hue and half a percent of saturation and lightness. */
function colourKey(h: number, s: number, l: number): number {
  const hq = Math.round((((h % 360) + 360) % 360) * 2) % 720;
  const sq = Math.max(0, Math.min(200, Math.round(s * 2)));
  const lq = Math.max(0, Math.min(200, Math.round(l * 2)));
  return (hq * 256 + sq) * 256 + lq;
}

const keyHue = (key: number) => Math.floor(key / 65536) / 2;
const keySat = (key: number) => (Math.floor(key / 256) % 256) / 2;
const keyLight = (key: number) => (key % 256) / 2;

/** Degrees of hue between the glows a cache makes: a soft glow shows no step this small. */
export const GLOW_HUE_STEP = 10;
/** Percent of saturation between the glows a cache makes. */
export const GLOW_SAT_STEP = 10;

/** Takes out the oldest entry of a full map (insertion order), so it takes one more. */
function makeRoom<K, V>(m: Map<K, V>, cap: number): void {
  if (m.size < cap) return;
  const oldest = m.keys().next();
  if (!oldest.done) m.delete(oldest.value);
}

/**
 * Colours and glows by colour, made on first use and reused every frame, so
 * the painting makes no strings or gradients per particle. Colours are opaque:
 * a mark's opacity goes on the context's `globalAlpha`, which paints the same.
 * Glows are kept to a fixed set of hues and saturations (`GLOW_HUE_STEP`,
 * `GLOW_SAT_STEP`): sparks of jittered hues would otherwise each make their own
 * gradient, and under a few hundred onsets a second the cache would fill and
 * rebuild every frame. A full cache drops its oldest entry, never all of them.
 */
export class PaintCache {
  private readonly colours = new Map<number, string>();
  private readonly glows = new Map<number, CanvasGradient>();

  constructor(private readonly cap = 1024) {}

  /** The colour as an opaque CSS `hsla`. */
  colour(h: number, s: number, l: number): string {
    const key = colourKey(h, s, l);
    let c = this.colours.get(key);
    if (c === undefined) {
      makeRoom(this.colours, this.cap);
      c = hsla(keyHue(key), keySat(key), keyLight(key), 1);
      this.colours.set(key, c);
    }
    return c;
  }

  /**
   * A glow of radius 1 around the origin: the colour (hue and saturation to the
   * glow steps), opaque, at the centre,
   * fading to clear at the edge with its lightness moved by `edgeLight`; a
   * `mid` stop at `midAt` keeps `midAlpha` of the centre's opacity.
   */
  glow(ctx: GlowContext, hue: number, sat: number, l: number, edgeLight = 0, midAt = -1, midAlpha = 0): CanvasGradient {
    const h = Math.round(hue / GLOW_HUE_STEP) * GLOW_HUE_STEP;
    const s = Math.round(sat / GLOW_SAT_STEP) * GLOW_SAT_STEP;
    const at = midAt < 0 ? 0 : 1 + Math.round(Math.min(1, midAt) * 40);
    const mid = midAt < 0 ? 0 : Math.round(midAlpha * 20);
    const key = ((colourKey(h, s, l) * 64 + Math.round(edgeLight) + 32) * 64 + at) * 32 + mid;
    let g = this.glows.get(key);
    if (g === undefined) {
      makeRoom(this.glows, this.cap);
      const c = colourKey(h, s, l);
      const hq = keyHue(c);
      const sq = keySat(c);
      const lq = keyLight(c);
      g = ctx.createRadialGradient(0, 0, 0, 0, 0, 1);
      g.addColorStop(0, hsla(hq, sq, lq, 1));
      if (at > 0) g.addColorStop((at - 1) / 40, hsla(hq, sq, lq, mid / 20));
      g.addColorStop(1, hsla(hq, sq, lq + Math.round(edgeLight), 0));
      this.glows.set(key, g);
    }
    return g;
  }
}

type GlowPainter = Pick<CanvasRenderingContext2D, "fillStyle" | "globalAlpha" | "setTransform" | "fillRect">;

/**
 * Paints a glow made by `PaintCache.glow` as a disc of radius `r` at (x, y)
 * and opacity `alpha`. Leaves the transform and `globalAlpha` set: the caller
 * puts them back with `endGlows` once its marks are painted.
 */
export function paintGlow(ctx: GlowPainter, glow: CanvasGradient, x: number, y: number, r: number, alpha: number): void {
  ctx.globalAlpha = alpha;
  ctx.fillStyle = glow;
  // Outside the unit disc the glow is clear, so the square paints just the disc.
  ctx.setTransform(r, 0, 0, r, x, y);
  ctx.fillRect(-1, -1, 2, 2);
}

/** Puts back the identity transform and full opacity after `paintGlow` or marks drawn with `globalAlpha`. */
export function endGlows(ctx: Pick<CanvasRenderingContext2D, "globalAlpha" | "setTransform">): void {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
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
