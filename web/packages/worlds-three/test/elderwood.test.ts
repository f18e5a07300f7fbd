// Elderwood's pure parts: the fairies' pick among drawn props and where a
// recycled prop stands. The browser test drives the whole world.
import { describe, expect, it } from "vitest";
import { MIN_CLEAR, pickTarget, propX } from "../src/elderwood";
import { spreadPan } from "../src/base";

describe("fairy target pick", () => {
  const flashes = [0, 0.9, 0.3, 0.9, 1.2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
  it.each([
    ["the strongest flash wins", [0, 2, 4, 1, 3], 4],
    ["a tie goes to the first drawn", [2, 3, 1, 0, 5], 3],
    ["a tie goes to the first drawn, in the other order", [1, 3, 2, 0, 5], 1],
    ["all dark: the first drawn", [9, 5, 6, 7, 8], 9],
    ["the same prop drawn twice", [2, 2, 0, 5, 6], 2],
  ])("%s", (_label, drawn, want) => {
    expect(pickTarget(drawn, (k) => flashes[k])).toBe(want);
  });
});

describe("recycled prop place", () => {
  it("stands on its voice's side, never nearer the path than its clearance, at most 4 past the spread place", () => {
    for (const pan of [-1, -0.5, -0.05, -0.03, 0, 0.03, 0.04, 0.2, 1]) {
      for (let k = 0; k < 16; k++) {
        const s = spreadPan(pan, k);
        for (const r of [0, 0.5, 0.999]) {
          const x = propX(pan, k, r);
          expect(Math.sign(x)).toBe(Math.sign(s));
          expect(Math.abs(x)).toBeGreaterThanOrEqual(4.5 + MIN_CLEAR[k]);
          expect(Math.abs(x)).toBeLessThanOrEqual(Math.max(4.5 + MIN_CLEAR[k], 22 * Math.abs(s) + 8));
          expect(Math.abs(x)).toBeCloseTo(Math.max(4.5 + MIN_CLEAR[k], 22 * Math.abs(s) + 4 + 4 * r), 12);
        }
      }
    }
  });
});
