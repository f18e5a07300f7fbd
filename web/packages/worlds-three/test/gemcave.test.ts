// Gem Cave's drop alternation, which the section tracker's 20 s spacing never lets a
// browser run reach mid-flight.
import { describe, expect, it } from "vitest";
import { CaveDrops } from "../src/gemcave";

describe("Gem Cave drops", () => {
  it("alternate resonance and bats; a drop during a flight skips it and still counts", () => {
    const d = new CaveDrops();
    expect(d.drop()).toBe("resonance");
    expect(d.resonance).toBe(1);
    d.update(2.6);
    expect(d.resonance).toBeCloseTo(Math.exp(-1), 12);
    expect(d.drop()).toBe("bats");
    expect(d.batT).toBe(0);
    d.update(1);
    expect(d.drop()).toBe("resonance");
    // The bats' turn comes while the first flight still runs.
    expect(d.drop()).toBe("skipped");
    expect(d.count).toBe(4);
    expect(d.batFlights).toBe(1);
    expect(d.batT).toBeCloseTo(1, 12);
    for (let i = 0; i < 4 * 60; i++) d.update(1 / 60);
    expect(d.batT).toBe(-1);
    expect(d.drop()).toBe("resonance");
    expect(d.drop()).toBe("bats");
    expect(d.batFlights).toBe(2);
  });
});
