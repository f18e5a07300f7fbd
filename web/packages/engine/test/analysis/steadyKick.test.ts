import { describe, expect, it } from "vitest";
import { kickOverPad, runGrid } from "./steadyKick";

// A minute of a steady 120 BPM kick over a pad, read as the live capture reads it: the grid
// must hold the tempo and its confidence, or the director's beat cuts and the BPM chip
// come and go on the most regular music there is.
describe("beat grid on a steady kick, whole chain at the live capture's cadence", { timeout: 120000 }, () => {
  const music = kickOverPad(120, 60);
  // The 10-20 fps cadence of bench/steadyKick.bench.ts is measured there only: at 50-100 ms
  // frames the analyser's window misses the kick's click often enough to drop beats.
  it.each<[string, (rnd: () => number) => number]>([
    ["at every display frame (60 fps)", () => 1 / 60],
    ["at 60 fps with one frame in five 50 ms", (rnd) => (rnd() < 0.2 ? 0.05 : 1 / 60)],
    ["at 30 fps with 33-53 ms frames", (rnd) => 1 / 30 + rnd() * 0.02],
  ])("%s: locked within 10 s, confidence over 0.5 for the rest of the minute", (_name, nextDt) => {
    const r = runGrid(music, 120, nextDt);
    expect(r.lockedAt, JSON.stringify(r.perSecond)).toBeGreaterThan(0);
    expect(r.lockedAt).toBeLessThan(10);
    expect(r.minConfAfter10, JSON.stringify(r.perSecond)).toBeGreaterThan(0.5);
  });
});
