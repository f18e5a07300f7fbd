import { describe, expect, it } from "vitest";
import {
  ADHERENCE_PRIOR,
  AdaptiveNorm,
  CORPUS,
  OCTAVE_CENSUS,
  SECTION_HAZARD,
  clamp01,
  mapPercentile,
} from "@tavro/engine";

describe("clamp01 and mapPercentile", () => {
  it.each([
    [-0.5, 0],
    [0, 0],
    [0.25, 0.25],
    [1, 1],
    [7, 1],
  ])("clamp01(%f) = %f", (x, y) => expect(clamp01(x)).toBe(y));

  it.each([
    // v, lo, mid, hi, expected
    [0.15, 0.03, 0.15, 0.45, 0.5],
    [0.03, 0.03, 0.15, 0.45, 0],
    [0.45, 0.03, 0.15, 0.45, 1],
    [0.09, 0.03, 0.15, 0.45, 0.25],
    [0.3, 0.03, 0.15, 0.45, 0.75],
    [-3, 0.03, 0.15, 0.45, 0],
    [9, 0.03, 0.15, 0.45, 1],
    [0.5, 1, 1, 1, 0.5], // hi ≤ lo
    [0.2, 0.5, 0.3, 0.1, 0.5], // inverted anchors
    [2, 1, 1, 3, 0.75], // mid on lo: upper half still linear
  ])("maps %f on %f/%f/%f to %f", (v, lo, mid, hi, want) => {
    expect(mapPercentile(v, lo, mid, hi)).toBeCloseTo(want, 12);
  });
});

describe("AdaptiveNorm", () => {
  it("maps the corpus anchors to 0, 0.5 and 1 before adapting, clamping beyond them", () => {
    const n = new AdaptiveNorm(CORPUS.energy);
    expect([0.03, 0.15, 0.45, 0, 1].map((v) => n.peek(v))).toEqual([0, 0.5, 1, 0, 1]);
    expect(n.halfMinSpread).toBeCloseTo(0.105, 12);
    expect([n.lo, n.mid, n.hi]).toEqual([0.03, 0.15, 0.45]);
  });

  it("widens four times faster than the mid moves and narrows at a quarter of it", () => {
    const n = new AdaptiveNorm(CORPUS.energy);
    const out = n.update(0);
    expect(n.mid).toBeCloseTo(0.15 - 0.15 * 0.02, 15);
    expect(n.lo).toBeCloseTo(0.03 - 0.03 * 0.08, 15);
    expect(n.hi).toBeCloseTo(0.45 - 0.45 * 0.005, 15);
    expect(out).toBe(0); // below the widened lo
    const m = new AdaptiveNorm(CORPUS.energy, 0.1);
    m.update(1);
    expect(m.hi).toBeCloseTo(0.45 + 0.55 * 0.4, 15);
    expect(m.lo).toBeCloseTo(0.03 + 0.97 * 0.025, 15);
  });

  it.each([
    ["energy", 0.3],
    ["tonality", 1.9],
    ["voices", 4],
  ] as const)("never lets the %s anchors collapse onto a constant input", (feature, v) => {
    const a = CORPUS[feature];
    const n = new AdaptiveNorm(a);
    for (let i = 0; i < 20000; i++) n.update(v);
    const half = (a.p95 - a.p5) * 0.25;
    expect(n.mid).toBeCloseTo(v, 9);
    expect(n.lo).toBeCloseTo(v - half, 9);
    expect(n.hi).toBeCloseTo(v + half, 9);
    expect(n.update(v)).toBeCloseTo(0.5, 9);
  });

  it("keeps a minimum spread even for zero-width anchors", () => {
    const n = new AdaptiveNorm({ p5: 1, p50: 1, p95: 1 });
    expect(n.peek(1)).toBe(0.5);
    n.update(1);
    expect(n.hi - n.lo).toBeCloseTo(2e-6, 12);
  });
});

describe("corpus priors", () => {
  it("holds the nine feature anchors", () => {
    expect(CORPUS).toEqual({
      panSpread: { p5: 0.04, p50: 0.09, p95: 0.16 },
      onsetDensity: { p5: 2, p50: 3.2, p95: 4.2 },
      tonality: { p5: 1.54, p50: 1.78, p95: 2.11 },
      dynamics: { p5: 0.22, p50: 0.37, p95: 0.69 },
      brightness: { p5: 0.05, p50: 0.12, p95: 0.18 },
      bass: { p5: 0.09, p50: 0.19, p95: 0.39 },
      voices: { p5: 2.2, p50: 3, p95: 3.8 },
      energy: { p5: 0.03, p50: 0.15, p95: 0.45 },
      width: { p5: 0.05, p50: 0.18, p95: 0.45 },
    });
    expect(Object.isFrozen(CORPUS.energy)).toBe(true);
  });

  it("holds the section hazard by position and the census shares", () => {
    expect(SECTION_HAZARD).toHaveLength(65);
    expect(SECTION_HAZARD.slice(0, 5)).toEqual([0, 0, 0, 0, 0.0499]);
    expect(SECTION_HAZARD[8]).toBe(0.1941);
    expect(SECTION_HAZARD[32]).toBe(0.1039);
    expect(SECTION_HAZARD.slice(-3)).toEqual([0.2857, 0.4667, 1]);
    expect(OCTAVE_CENSUS).toEqual({ inBandPct: 76.3, belowBandPct: 14.2, aboveBandPct: 9.4 });
    expect(ADHERENCE_PRIOR).toEqual({ tightPct: 14.3, steadyPct: 26.7, loosePct: 19.3, rubatoPct: 39.7 });
  });
});
