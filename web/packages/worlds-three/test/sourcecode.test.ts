// Source Code's pure rules: which source a piece follows, the glyph time scale
// through a freeze, and the sweep's strength along the corridor.
import { describe, expect, it } from "vitest";
import type { SourceFrame } from "@tavro/engine";
import { glyphTimeScale, SourceCodeWorld, sweepStrength } from "../src/sourcecode";

const src = (id: string, amp: number, onset = false, strength = 0): SourceFrame => ({
  id, label: id, kind: "perc", provenance: id === "drums" ? "real-stem" : "estimated-band", confidence: 0.5,
  active: amp > 0.05, amp, onset, onsetStrength: strength, pan: id === "kick" ? -0.5 : 0.25, brightness: 0.5, hue: id === "kick" ? 0.1 : 0.6,
});

/** A world whose reactor has taken `frames` steps of these sources (no attach needed). */
function fed(sources: SourceFrame[], frames = 30): SourceCodeWorld {
  const w = new SourceCodeWorld();
  for (let i = 0; i < frames; i++) w.reactor.update({ sources, beat: undefined }, 1 / 60);
  return w;
}

describe("Source Code: pickSource", () => {
  it("takes the highest flash + amp; a tie goes to the earlier id", () => {
    const w = fed([src("kick", 0.4), src("drums", 0.4)]);
    expect(w.pickSource(["kick", "drums"])?.id).toBe("kick");
    expect(w.pickSource(["drums", "kick"])?.id).toBe("drums");
    const louder = fed([src("kick", 0.3), src("drums", 0.31)]);
    expect(louder.pickSource(["kick", "drums"])?.id).toBe("drums");
  });

  it("reports the winner's flash, amp, hue, pan and solidity", () => {
    const w = fed([src("kick", 0.2), src("drums", 0.1, true, 0.9)], 1);
    const p = w.pickSource(["kick", "drums"])!;
    expect(p.id).toBe("drums");
    expect(p.flash).toBeCloseTo(0.9, 9);
    expect(p.amp).toBeCloseTo(w.reactor.amp("drums"), 12);
    expect(p).toMatchObject({ hue: 0.6, pan: 0.25, solidity: 1 });
    const k = fed([src("kick", 0.5)]).pickSource(["kick"])!;
    expect(k.solidity).toBeCloseTo(0.45 + 0.5 * 0.4, 12);
    expect(k.pan).toBe(-0.5);
  });

  it("a best score of 0.02 or less keeps the voice: nothing is returned", () => {
    // The smoothed level settles on the source's amp.
    expect(fed([src("hats", 0.02)], 600).pickSource(["hats", "air"])).toBeNull();
    expect(fed([src("hats", 0.021)], 600).pickSource(["hats", "air"])?.id).toBe("hats");
    expect(fed([src("hats", 0.5)]).pickSource(["air"])).toBeNull();
    expect(fed([]).pickSource(["kick"])).toBeNull();
  });
});

describe("Source Code: glyph time scale and sweep", () => {
  it.each([
    [1, 0, 0.04],
    [0.56, 0.5, 0.04],
    [0.55, 0, 1],
    [0.3, 0, 2],
    [0.3, 0.5, 2.4],
    [0.06, 0, 1 + 4 * 0.49],
    [0.05, 0, 1],
    [0, 1, 1.8],
  ])("wake %f, tension %f: %f", (wake, tension, expected) => {
    expect(glyphTimeScale(wake, tension)).toBeCloseTo(expected, 12);
  });

  it("fades in over 20 units, out toward 300, and is never negative", () => {
    expect(sweepStrength(0)).toBe(0);
    expect(sweepStrength(10)).toBeCloseTo(0.5 * (1 - 10 / 300), 12);
    expect(sweepStrength(20)).toBeCloseTo(1 - 20 / 300, 12);
    expect(sweepStrength(150)).toBeCloseTo(0.5, 12);
    expect(sweepStrength(300)).toBe(0);
    expect(sweepStrength(1e9)).toBe(0);
  });
});
