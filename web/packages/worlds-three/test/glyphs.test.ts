// The glyph painters' layouts, read off a recording 2D context: which glyph went where,
// at what alpha and colour. The browser tests check the real font draws katakana.
import { describe, expect, it } from "vitest";
import {
  CODE_GLYPHS,
  drawGlyphBanner,
  drawGlyphGrid,
  drawGlyphStrip,
  GLYPH_BANNER,
  GLYPH_STRIP,
  glyphFieldOptions,
  glyphSkinOptions,
  katakanaDrawn,
  RAIN_GLYPHS,
} from "../src/glyphs";
import { lcg, type Ctx } from "../src/textures";

interface Drawn {
  ch: string;
  x: number;
  y: number;
  alpha: number;
  style: string;
  font: string;
}

function recorder() {
  const drawn: Drawn[] = [];
  const fills: string[] = [];
  let lines = 0;
  const ctx = {
    globalAlpha: 1,
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 1,
    font: "",
    textAlign: "start",
    textBaseline: "alphabetic",
    fillRect() {
      fills.push(String(this.fillStyle));
    },
    clearRect() {},
    beginPath() {},
    moveTo() {
      lines++;
    },
    lineTo() {},
    stroke() {},
    fillText(ch: string, x: number, y: number) {
      drawn.push({ ch, x, y, alpha: this.globalAlpha, style: String(this.fillStyle), font: this.font });
    },
  };
  return { ctx: ctx as unknown as Ctx, drawn, fills, lines: () => lines };
}

const channels = (style: string) => style.match(/\d+/g)!.map(Number);

describe("glyph alphabets", () => {
  it.each([
    ["code", CODE_GLYPHS, 43, 6],
    ["rain", RAIN_GLYPHS, 31, 4],
  ])("the %s alphabet has %i single characters with the pair 0 1 %i times", (_, alphabet, size, pairs) => {
    expect(alphabet).toHaveLength(size);
    expect(alphabet.filter((c) => c === "0")).toHaveLength(pairs);
    expect(alphabet.filter((c) => c === "1")).toHaveLength(pairs);
    expect(alphabet.every((c) => c.length === 1)).toBe(true);
    expect(alphabet).toContain("\u30a2");
    expect(alphabet).toContain("\uff71");
  });
});

describe("glyph grid", () => {
  it("a skin fills about its density of the 17 × 24 cells, each centred, bold monospace, alpha in range", () => {
    const r = recorder();
    drawGlyphGrid(r.ctx, CODE_GLYPHS, lcg(3), glyphSkinOptions(0.4));
    expect(r.fills).toEqual(["#000"]);
    expect(r.drawn.length / (17 * 24)).toBeGreaterThan(0.32);
    expect(r.drawn.length / (17 * 24)).toBeLessThan(0.48);
    for (const d of r.drawn) {
      expect(d.font).toMatch(/^bold 20px "Noto Sans Mono CJK JP"/);
      expect(d.alpha).toBeGreaterThanOrEqual(0.18);
      expect(d.alpha).toBeLessThanOrEqual(0.8);
      const cx = d.x / (256 / 17) - 0.5;
      const cy = d.y / (256 / 24) - 0.5;
      expect(cx - Math.round(cx)).toBeCloseTo(0, 6);
      expect(cy - Math.round(cy)).toBeCloseTo(0, 6);
      expect(CODE_GLYPHS).toContain(d.ch);
    }
  });

  it.each([0, 1])("density %i fills no cell or every cell", (density) => {
    const r = recorder();
    drawGlyphGrid(r.ctx, CODE_GLYPHS, lcg(5), glyphSkinOptions(density));
    expect(r.drawn).toHaveLength(density * 17 * 24);
  });

  it("a field has a dark ground, grid lines every 32 px and 15-px glyphs at 0.1 … 0.44; scatter places a count", () => {
    const r = recorder();
    drawGlyphGrid(r.ctx, CODE_GLYPHS, lcg(9), glyphFieldOptions());
    expect(r.lines()).toBe(16);
    expect(r.drawn.every((d) => d.alpha >= 0.1 && d.alpha <= 0.44 && d.font.startsWith("bold 15px"))).toBe(true);
    const s = recorder();
    drawGlyphGrid(s.ctx, RAIN_GLYPHS, lcg(9), { ...glyphFieldOptions(), fontPx: 16, scatter: 40, alpha: [0.08, 0.28] });
    expect(s.drawn).toHaveLength(40);
  });

  it("the same seed paints the same picture", () => {
    const a = recorder();
    const b = recorder();
    drawGlyphGrid(a.ctx, CODE_GLYPHS, lcg(11), glyphSkinOptions());
    drawGlyphGrid(b.ctx, CODE_GLYPHS, lcg(11), glyphSkinOptions());
    expect(a.drawn).toEqual(b.drawn);
  });
});

describe("glyph strip and banner", () => {
  it("a strip has 18 rows 28 px apart, alpha rising from 0.12, the lowest an opaque white head", () => {
    const r = recorder();
    drawGlyphStrip(r.ctx, CODE_GLYPHS, lcg(2), GLYPH_STRIP);
    expect(r.drawn).toHaveLength(18);
    expect(r.drawn[0].alpha).toBeCloseTo(0.12, 9);
    for (let i = 1; i < 18; i++) {
      expect(r.drawn[i].y - r.drawn[i - 1].y).toBe(28);
      if (i < 17) expect(r.drawn[i].alpha).toBeGreaterThan(r.drawn[i - 1].alpha);
    }
    expect(r.drawn[16].alpha).toBeLessThan(0.9);
    expect(r.drawn[17]).toMatchObject({ alpha: 1, style: "rgb(255,255,255)", x: 16 });
    expect(r.drawn[17].y + 12).toBeLessThanOrEqual(512);
    expect(r.drawn[17].y + 14).toBeGreaterThan(500);
  });

  it("a banner row steps 22 px, jitters at most 3 px and blends pale green to white", () => {
    const r = recorder();
    drawGlyphBanner(r.ctx, CODE_GLYPHS, lcg(4), GLYPH_BANNER);
    expect(r.drawn).toHaveLength(11);
    for (let i = 1; i < r.drawn.length; i++) expect(r.drawn[i].x - r.drawn[i - 1].x).toBe(22);
    for (const d of r.drawn) {
      expect(Math.abs(d.y - 32)).toBeLessThanOrEqual(3);
      expect(d.alpha).toBeGreaterThanOrEqual(0.45);
      const [red, green, blue] = channels(d.style);
      expect(green).toBe(255);
      expect(red).toBeGreaterThanOrEqual(0x9c);
      expect(blue).toBeGreaterThanOrEqual(0xb8);
    }
  });
});

describe("katakana check", () => {
  const fake = (widths: Record<string, number>, box: number) => ({
    font: "",
    measureText(this: { font: string }, t: string) {
      return { width: this.font.includes("Noto") ? (widths[t] ?? box) : box } as TextMetrics;
    },
  });
  it.each([
    ["the CJK face draws full and half width", { "\u30a2": 100, "\uff71": 50 }, 60, true],
    ["every katakana is the box", {}, 60, false],
    ["a face whose box is as wide as a half-width katakana", { "\u30a2": 60, "\uff71": 60 }, 60, false],
  ])("%s", (_, widths, box, want) => {
    expect(katakanaDrawn(fake(widths, box) as never)).toBe(want);
  });
});
