// Glyph paintings for the code worlds: grids of random glyphs (skins, floor fields,
// scattered ground glyphs), rain strips with a bright head, and banner rows. Every
// painter draws with its own seeded random numbers, so a world paints the same
// textures each time it is built; each is painted once at build, never per frame.
//
// The katakana come from Noto Sans Mono CJK (fonts-noto-cjk). Without it Chromium and
// WebKit quietly draw the missing-glyph box, so `katakanaDrawn` measures a katakana
// against that box and a world can report it.

import * as THREE from "three";
import { canvas, type Canvas, type Ctx } from "./textures";

export type RGB = readonly [number, number, number];

/** Bold monospace that reaches the CJK monospace face for katakana. */
export const GLYPH_FONT_FAMILY = '"Noto Sans Mono CJK JP", "Noto Sans Mono CJK SC", "DejaVu Sans Mono", monospace';

export function glyphFont(px: number): string {
  return `bold ${px}px ${GLYPH_FONT_FAMILY}`;
}

export const CODE_GREEN = 0x40ff70;
export const PALE_GLYPH = 0xd8ffe4;

const chars = (...codes: number[]) => codes.map((c) => String.fromCharCode(c));
/** Full-width katakana a, i, u, e, o, ka, ki, ku. */
export const FULL_KATAKANA: readonly string[] = chars(0x30a2, 0x30a4, 0x30a6, 0x30a8, 0x30aa, 0x30ab, 0x30ad, 0x30af);
/** Half-width katakana a … o. */
export const HALF_KATAKANA: readonly string[] = chars(0xff71, 0xff72, 0xff73, 0xff74, 0xff75);
/** Half-width katakana ha, hi, ho. */
export const HALF_KATAKANA_H: readonly string[] = chars(0xff8a, 0xff8b, 0xff8e);
export const BRACKETS: readonly string[] = ["<", ">", "{", "}", "[", "]", "=", "+", "*", "#"];
export const SEPARATORS: readonly string[] = [";", ":", "/", "\\", "|"];

/** An alphabet drawn at random: the pair "0" "1" `pairs` times, then the given groups. */
export function glyphAlphabet(pairs: number, ...groups: readonly (readonly string[])[]): readonly string[] {
  const out: string[] = [];
  for (let i = 0; i < pairs; i++) out.push("0", "1");
  for (const g of groups) out.push(...g);
  return out;
}

/** 43 characters: the station and arcade worlds. */
export const CODE_GLYPHS = glyphAlphabet(6, FULL_KATAKANA, HALF_KATAKANA, HALF_KATAKANA_H, BRACKETS, SEPARATORS);
/** 31 characters: the night walk. */
export const RAIN_GLYPHS = glyphAlphabet(4, FULL_KATAKANA, HALF_KATAKANA, BRACKETS);

const pick = (alphabet: readonly string[], rnd: () => number) => alphabet[Math.min(alphabet.length - 1, Math.floor(rnd() * alphabet.length))];
const span = (r: readonly [number, number], u: number) => r[0] + (r[1] - r[0]) * u;

function rgbOf(colour: RGB | readonly [RGB, RGB], rnd: () => number): string {
  if (typeof colour[0] === "number") {
    const c = colour as RGB;
    return `rgb(${c[0]},${c[1]},${c[2]})`;
  }
  const [a, b] = colour as readonly [RGB, RGB];
  const u = rnd();
  return `rgb(${Math.round(a[0] + (b[0] - a[0]) * u)},${Math.round(a[1] + (b[1] - a[1]) * u)},${Math.round(a[2] + (b[2] - a[2]) * u)})`;
}

export function rgb(hex: number): RGB {
  return [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];
}

function glyphAt(ctx: Ctx, ch: string, x: number, y: number, px: number, alpha: number, style: string): void {
  ctx.globalAlpha = alpha;
  ctx.fillStyle = style;
  ctx.font = glyphFont(px);
  ctx.fillText(ch, x, y);
}

function begin(ctx: Ctx, w: number, h: number, background: string | null): void {
  ctx.globalAlpha = 1;
  if (background) {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, w, h);
  } else ctx.clearRect(0, 0, w, h);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
}

export interface GlyphGridOptions {
  width: number;
  height: number;
  /** CSS colour under the glyphs; null leaves the canvas transparent. */
  background: string | null;
  /** Grid lines drawn under the glyphs every `every` pixels (both ways). */
  lines: { every: number; style: string; width?: number } | null;
  fontPx: number;
  /** The grid: one glyph centred in each cell that is filled. */
  cols: number;
  rows: number;
  /** Probability that a cell holds a glyph. */
  fill: number;
  /** When set, this many glyphs at random spots instead of the grid. */
  scatter?: number;
  alpha: readonly [number, number];
  /** One colour, or a pair blended at random per glyph. */
  colour: RGB | readonly [RGB, RGB];
}

/** A surface: 256², black, 20-px glyphs on 17 × 24 cells filled with the density's probability, alpha 0.18 … 0.8. */
export function glyphSkinOptions(density = 0.75, colour: RGB = rgb(CODE_GREEN)): GlyphGridOptions {
  return { width: 256, height: 256, background: "#000", lines: null, fontPx: 20, cols: 17, rows: 24, fill: density, alpha: [0.18, 0.8], colour };
}

/** Floor and ceiling: 256², very dark green, faint grid every 32 px, 15-px glyphs on 14 × 16 cells at 0.62, alpha 0.1 … 0.44. */
export function glyphFieldOptions(colour: RGB = rgb(CODE_GREEN)): GlyphGridOptions {
  return {
    width: 256,
    height: 256,
    background: "rgb(3,16,8)",
    lines: { every: 32, style: "rgba(64,255,112,0.1)" },
    fontPx: 15,
    cols: 14,
    rows: 16,
    fill: 0.62,
    alpha: [0.1, 0.44],
    colour,
  };
}

export function drawGlyphGrid(ctx: Ctx, alphabet: readonly string[], rnd: () => number, o: GlyphGridOptions): void {
  begin(ctx, o.width, o.height, o.background);
  if (o.lines) {
    ctx.strokeStyle = o.lines.style;
    ctx.lineWidth = o.lines.width ?? 1;
    ctx.beginPath();
    for (let p = 0; p < Math.max(o.width, o.height); p += o.lines.every) {
      if (p < o.width) {
        ctx.moveTo(p + 0.5, 0);
        ctx.lineTo(p + 0.5, o.height);
      }
      if (p < o.height) {
        ctx.moveTo(0, p + 0.5);
        ctx.lineTo(o.width, p + 0.5);
      }
    }
    ctx.stroke();
  }
  if (o.scatter !== undefined) {
    for (let i = 0; i < o.scatter; i++) {
      const x = rnd() * o.width;
      const y = rnd() * o.height;
      glyphAt(ctx, pick(alphabet, rnd), x, y, o.fontPx, span(o.alpha, rnd()), rgbOf(o.colour, rnd));
    }
  } else {
    const cw = o.width / o.cols;
    const ch = o.height / o.rows;
    for (let r = 0; r < o.rows; r++) {
      for (let c = 0; c < o.cols; c++) {
        if (rnd() >= o.fill) continue;
        glyphAt(ctx, pick(alphabet, rnd), (c + 0.5) * cw, (r + 0.5) * ch, o.fontPx, span(o.alpha, rnd()), rgbOf(o.colour, rnd));
      }
    }
  }
  ctx.globalAlpha = 1;
}

export function paintGlyphGrid(alphabet: readonly string[], rnd: () => number, o: GlyphGridOptions): Canvas {
  const [c, ctx] = canvas(o.width, o.height);
  drawGlyphGrid(ctx, alphabet, rnd, o);
  return c;
}

export interface GlyphStripOptions {
  width: number;
  height: number;
  rows: number;
  step: number;
  fontPx: number;
  /** Alpha at the top row and at the bottom row; rows between rise linearly. */
  alpha: readonly [number, number];
  colour: RGB;
  /** The bottom row is drawn as the head of the fall, opaque in this colour; null for none. */
  head: RGB | null;
}

/** One rain column: 32 × 512, transparent, 18 glyphs of 24 px every 28 px, alpha 0.12 → 0.9, white head at the bottom. */
export const GLYPH_STRIP: GlyphStripOptions = {
  width: 32,
  height: 512,
  rows: 18,
  step: 28,
  fontPx: 24,
  alpha: [0.12, 0.9],
  colour: rgb(CODE_GREEN),
  head: [255, 255, 255],
};

export function drawGlyphStrip(ctx: Ctx, alphabet: readonly string[], rnd: () => number, o: GlyphStripOptions = GLYPH_STRIP): void {
  begin(ctx, o.width, o.height, null);
  // The rows sit against the bottom edge so that the head is the lowest glyph.
  const top = o.height - o.rows * o.step + o.step / 2;
  for (let r = 0; r < o.rows; r++) {
    const y = top + r * o.step;
    const last = r === o.rows - 1;
    if (last && o.head) glyphAt(ctx, pick(alphabet, rnd), o.width / 2, y, o.fontPx, 1, rgbOf(o.head, rnd));
    else glyphAt(ctx, pick(alphabet, rnd), o.width / 2, y, o.fontPx, span(o.alpha, o.rows > 1 ? r / (o.rows - 1) : 1), rgbOf(o.colour, rnd));
  }
  ctx.globalAlpha = 1;
}

export function paintGlyphStrip(alphabet: readonly string[], rnd: () => number, o: GlyphStripOptions = GLYPH_STRIP): Canvas {
  const [c, ctx] = canvas(o.width, o.height);
  drawGlyphStrip(ctx, alphabet, rnd, o);
  return c;
}

export interface GlyphBannerOptions {
  width: number;
  height: number;
  background: string | null;
  fontPx: number;
  step: number;
  /** Each glyph moves up or down by up to this many pixels. */
  jitter: number;
  alpha: readonly [number, number];
  colour: RGB | readonly [RGB, RGB];
}

/** A sign: 256 × 64, black, 30-px glyphs every 22 px, jittered ±3, pale green to white, alpha 0.45 … 1. */
export const GLYPH_BANNER: GlyphBannerOptions = {
  width: 256,
  height: 64,
  background: "#000",
  fontPx: 30,
  step: 22,
  jitter: 3,
  alpha: [0.45, 1],
  colour: [rgb(0x9cffb8), [255, 255, 255]],
};

export function drawGlyphBanner(ctx: Ctx, alphabet: readonly string[], rnd: () => number, o: GlyphBannerOptions = GLYPH_BANNER): void {
  begin(ctx, o.width, o.height, o.background);
  const n = Math.floor(o.width / o.step);
  const left = (o.width - n * o.step) / 2 + o.step / 2;
  for (let i = 0; i < n; i++) {
    const y = o.height / 2 + (rnd() * 2 - 1) * o.jitter;
    glyphAt(ctx, pick(alphabet, rnd), left + i * o.step, y, o.fontPx, span(o.alpha, rnd()), rgbOf(o.colour, rnd));
  }
  ctx.globalAlpha = 1;
}

export function paintGlyphBanner(alphabet: readonly string[], rnd: () => number, o: GlyphBannerOptions = GLYPH_BANNER): Canvas {
  const [c, ctx] = canvas(o.width, o.height);
  drawGlyphBanner(ctx, alphabet, rnd, o);
  return c;
}

/** An sRGB texture of a painting; "vertical" repeats only in v (a rain strip). The world owns it. */
export function glyphTexture(c: Canvas, repeat: "both" | "vertical" = "both"): THREE.CanvasTexture {
  const t = new THREE.CanvasTexture(c);
  t.colorSpace = THREE.SRGBColorSpace;
  t.wrapS = repeat === "both" ? THREE.RepeatWrapping : THREE.ClampToEdgeWrapping;
  t.wrapT = THREE.RepeatWrapping;
  t.needsUpdate = true;
  return t;
}

/** An unassigned code point: drawn as the missing-glyph box of whichever face is asked. */
const MISSING = "\u0378";
const FALLBACK_ONLY = 'bold 100px "DejaVu Sans Mono", monospace';

/**
 * Whether katakana come out as letters. Missing glyphs all draw as one box, so a
 * full-width katakana is measured against the plain monospace face's box and against
 * a half-width katakana: drawn as letters it is twice as wide as the half-width one.
 */
export function katakanaDrawn(ctx?: Pick<Ctx, "font" | "measureText">): boolean {
  const c = ctx ?? canvas(8, 8)[1];
  c.font = FALLBACK_ONLY;
  const box = c.measureText(MISSING).width;
  c.font = glyphFont(100);
  const full = c.measureText(FULL_KATAKANA[0]).width;
  const half = c.measureText(HALF_KATAKANA[0]).width;
  return half > 0 && Math.abs(full - box) > 0.5 && full > 1.5 * half;
}
