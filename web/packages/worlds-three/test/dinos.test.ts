// Lost Valley's pterosaur swoop: each flier dives within its own share of the 6 s, so none
// starts or ends mid-dive.
import { describe, expect, it } from "vitest";
import { swoopWeight } from "../src/dinos";

describe("Lost Valley swoop", () => {
  it("every flier starts and ends at 0, peaks at 1 and moves little per 60 fps step", () => {
    const steps = 6 * 60;
    for (let i = 0; i < 5; i++) {
      let prev = 0;
      let peak = 0;
      let maxStep = 0;
      for (let s = 0; s <= steps; s++) {
        const w = swoopWeight(s / steps, i);
        maxStep = Math.max(maxStep, Math.abs(w - prev));
        peak = Math.max(peak, w);
        prev = w;
      }
      expect(swoopWeight(0, i)).toBe(0);
      expect(swoopWeight(1, i)).toBe(0);
      expect(peak).toBeGreaterThan(0.999);
      // The fastest change is π / (0.72 · 360) per step, about 0.012.
      expect(maxStep).toBeLessThan(0.013);
    }
  });

  it("higher indices lead by 0.07 of the swoop", () => {
    expect(swoopWeight(0.36, 4)).toBeCloseTo(1, 12);
    expect(swoopWeight(0.36 + 0.07, 3)).toBeCloseTo(1, 12);
    expect(swoopWeight(0.64, 0)).toBeCloseTo(1, 12);
    expect(swoopWeight(0.2, 0)).toBe(0);
    expect(swoopWeight(0.8, 4)).toBe(0);
  });
});
