import { describe, expect, it } from "vitest";
import { kickOverPad } from "../../packages/engine/test/analysis/steadyKick";
import { runLive } from "./livePath.sim";

// The steady kick as the live capture brings it on a busy machine: the loop at about 45 fps,
// a world's start holding the page for a second now and then (no steps, no chunks posted),
// the audio thread late by up to 100 ms every two seconds or so. The jitter buffer then runs
// dry, restarts and jumps ahead, and each break rises in every band at once, three or four
// times as far as a kick: read as a hit it sets the peak the kicks are judged by, and no
// kick counts for the next four seconds.
describe("beat grid on a steady kick through the live capture's road", { timeout: 120000 }, () => {
  const music = kickOverPad(120, 60);
  const stalls: [number, number][] = [[1.5, 1], [5.5, 1], [16, 0.5], [25, 1], [40, 1]];
  // The worklet's notice reaches the page between its tasks: before the next step, or, when a
  // frame comes first, only after it.
  it.each([
    [11, false],
    [12, false],
    [13, false],
    [11, true],
    [14, true],
  ])("seed %i, notices a step late %s: locked within 10 s, confidence over 0.5 for the rest of the minute", (seed, noticesLate) => {
    const r = runLive(music, 120, { frame: 1 / 45, frameJitter: 0.008, stalls, renderHiccupEvery: 2, renderHiccup: 0.1, seed, noticesLate });
    const trace = JSON.stringify(r.perSecond.map((s) => `${s.bpm.toFixed(1)}@${s.conf.toFixed(2)}`));
    expect(r.lockedAt, trace).toBeGreaterThan(0);
    expect(r.lockedAt, trace).toBeLessThan(10);
    expect(r.minConfAfter10, trace).toBeGreaterThan(0.5);
  });
});
