import { describe, expect, it } from "vitest";
import { kickOverPad, runGrid } from "./steadyKick";

// A minute of a steady 120 BPM kick over a pad, read as the live capture reads it: the grid
// must hold the tempo and its confidence, or the director's beat cuts and the BPM chip
// come and go on the most regular music there is.
describe("beat grid on a steady kick, whole chain at the live capture's cadence", { timeout: 120000 }, () => {
  const music = kickOverPad(120, 60);
  // Irregular frame cadences (a loaded machine) are measured by bench/steadyKick.bench.ts.
  it("at every display frame (60 fps): locked within 10 s, confidence over 0.5 for the rest of the minute", () => {
    const r = runGrid(music, 120, () => 1 / 60);
    expect(r.lockedAt, JSON.stringify(r.perSecond)).toBeGreaterThan(0);
    expect(r.lockedAt).toBeLessThan(10);
    expect(r.minConfAfter10, JSON.stringify(r.perSecond)).toBeGreaterThan(0.5);
  });
});
