// Digital Rain's pure parts: the rabbit's run, the glyph time scale through a
// freeze, the hats flicker by side, and the ground field's layout. The browser
// test drives the whole world.
import { describe, expect, it } from "vitest";
import { glyphTimeScale, GROUND_FIELD, hatsFlicker, RabbitRun, RABBIT_SEC } from "../src/coderain";
import { drawGlyphGrid, RAIN_GLYPHS } from "../src/glyphs";
import { lcg, type Ctx } from "../src/textures";

describe("white rabbit", () => {
  it("crosses from −14 to +14 in 16 equal jumps over 3.2 s, bouncing, and ignores triggers while it runs", () => {
    const r = new RabbitRun();
    expect(r.trigger(1)).toBe(true);
    const xs = new Set<number>();
    let maxHop = 0;
    let steps = 0;
    while (r.u >= 0) {
      xs.add(r.x);
      maxHop = Math.max(maxHop, r.hop);
      if (steps === 60) expect(r.trigger(-1)).toBe(false);
      r.update(1 / 60);
      steps++;
    }
    expect(steps).toBe(Math.round(RABBIT_SEC * 60));
    expect(r.dir).toBe(1);
    expect(r.runs).toBe(1);
    const sorted = [...xs].sort((a, b) => a - b);
    expect(sorted[0]).toBe(-14);
    expect(sorted.at(-1)).toBe(14);
    expect(sorted).toHaveLength(17);
    for (let i = 1; i < sorted.length; i++) expect(sorted[i] - sorted[i - 1]).toBeCloseTo(28 / 16, 9);
    expect(maxHop).toBeGreaterThan(0.49);
    expect(maxHop).toBeLessThanOrEqual(0.5);
    // Idle again: the next change starts a mirrored run.
    expect(r.trigger(-1)).toBe(true);
    expect(r.x).toBe(14);
  });
});

describe("glyph time scale", () => {
  it.each([
    [1, 0, 0.04],
    [0.56, 1, 0.04],
    [0.55, 0, 1],
    [0.3, 0, 2],
    [0.051, 0.5, 1 + 4 * 0.499 + 0.4],
    [0.05, 0.5, 1.4],
    [0, 1, 1.8],
  ])("wake %f, tension %f → %f", (wake, tension, want) => {
    expect(glyphTimeScale(wake, tension)).toBeCloseTo(want, 9);
  });

  it("a freeze holds 0.04 for about 0.84 s, then races up to 3× and settles back to 1", () => {
    let wake = 1;
    let frozen = 0;
    let peak = 0;
    for (let i = 0; i < 60 * 10; i++) {
      const ts = glyphTimeScale(wake, 0);
      if (ts === 0.04) frozen++;
      peak = Math.max(peak, ts);
      wake *= Math.exp(-1 / 60 / 1.4);
    }
    expect(frozen / 60).toBeGreaterThan(0.8);
    expect(frozen / 60).toBeLessThan(0.87);
    expect(peak).toBeGreaterThan(2.9);
    expect(peak).toBeLessThanOrEqual(3);
    expect(glyphTimeScale(wake, 0)).toBe(1);
  });
});

describe("hats flicker", () => {
  it("a hat panned hard left lights only the left columns; centred, both sides at half", () => {
    for (let k = 0; k < 50; k++) {
      const t = k * 0.013;
      const z = -k * 3;
      expect(hatsFlicker(1, -1, 1, t, z)).toBe(0);
      expect(hatsFlicker(-1, -1, 1, t, z)).toBeGreaterThanOrEqual(0.2 - 1e-12);
      expect(hatsFlicker(-1, 0, 1, t, z)).toBeCloseTo(hatsFlicker(1, 0, 1, t, z), 12);
    }
    expect(hatsFlicker(-1, -1, 0, 1, 1)).toBe(0);
  });
});

describe("ground field", () => {
  it("is very dark green with grid lines every 32 px and 40 scattered 16-px glyphs at alpha 0.08 … 0.28", () => {
    const drawn: { alpha: number; font: string }[] = [];
    const fills: string[] = [];
    let lines = 0;
    let stroke = "";
    const ctx = {
      globalAlpha: 1, fillStyle: "", strokeStyle: "", lineWidth: 1, font: "", textAlign: "start", textBaseline: "alphabetic",
      fillRect() { fills.push(String(this.fillStyle)); },
      clearRect() {},
      beginPath() {},
      moveTo() { lines++; },
      lineTo() {},
      stroke() { stroke = String(this.strokeStyle); },
      fillText() { drawn.push({ alpha: this.globalAlpha, font: this.font }); },
    };
    drawGlyphGrid(ctx as unknown as Ctx, RAIN_GLYPHS, lcg(5), GROUND_FIELD);
    expect(fills).toEqual(["rgb(2,12,6)"]);
    expect(lines).toBe(16);
    expect(stroke).toBe("rgba(64,255,112,0.13)");
    expect(drawn).toHaveLength(40);
    for (const d of drawn) {
      expect(d.font).toMatch(/^bold 16px /);
      expect(d.alpha).toBeGreaterThanOrEqual(0.08);
      expect(d.alpha).toBeLessThanOrEqual(0.28);
    }
  });
});
