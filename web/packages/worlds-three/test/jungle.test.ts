// Verdant's placement of a recycled plant and the spiral vine's climbing light, where the
// browser runs only ever see centred voices.
import { describe, expect, it } from "vitest";
import { plantX, ringDistance } from "../src/jungle";
import { spreadPan } from "../src/base";

describe("Verdant plants", () => {
  it("land by their voice's pan ± the jitter and are pushed out of the path inside |x| < 6", () => {
    const cases: [pan: number, k: number, jitter: number, push: number, x: number][] = [
      [0, 0, 0, 7, spreadPan(0, 0) * 34],
      [0, 3, -3, 7, spreadPan(0, 3) * 34 - 3],
      [1, 4, 2, 8, 36],
      [-0.25, 2, 0, 8, -17],
      // A pan of 0.04 lands at 6.8, a jitter of −2 brings it to 4.8: pushed out on its own side.
      [0.04, 5, -2, 6.5, 6.5],
      [-0.04, 6, 1.5, 9, -9],
      // Landing exactly on the path takes the side of the voice's index.
      [1, 4, -34, 8, -8],
      [1, 5, -34, 8, 8],
    ];
    for (const [pan, k, jitter, push, x] of cases) {
      const got = plantX(pan, k, jitter, push);
      expect(got).toBeCloseTo(x, 9);
      expect(Math.abs(got)).toBeGreaterThanOrEqual(6);
    }
  });

  it("measure the climbing light's distance round the ring of five", () => {
    expect(ringDistance(0, 4.5, 5)).toBeCloseTo(0.5, 12);
    expect(ringDistance(4, 0.2, 5)).toBeCloseTo(1.2, 12);
    expect(ringDistance(2, 2, 5)).toBe(0);
    expect(ringDistance(1, 3.5, 5)).toBeCloseTo(2.5, 12);
  });
});
