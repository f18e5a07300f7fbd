import { describe, expect, it } from "vitest";
import { PerfGovernor, type PerfGovernorOptions } from "@tavro/engine";

/** Feeds `seconds` of frames at a steady rate; returns the quality after each closed half-second window. */
function feed(g: PerfGovernor, fps: number, seconds: number): number[] {
  const out: number[] = [];
  let last = g.quality;
  const n = Math.round(fps * seconds);
  for (let i = 0; i < n; i++) {
    const q = g.tick(1 / fps);
    if (Math.abs(q - last) > 1e-9) out.push(q);
    last = q;
  }
  return out;
}

describe("PerfGovernor", () => {
  it.each<[string, PerfGovernorOptions, number, number[]]>([
    ["40 fps steps down by 0.08 to the floor", {}, 40, [0.92, 0.84, 0.76, 0.68, 0.6]],
    ["60 fps steps up by 0.04 to 1", { start: 0.8 }, 60, [0.84, 0.88, 0.92, 0.96, 1]],
    ["53 fps sits in the band and holds", { start: 0.8 }, 53, []],
    ["30 fps target: a steady 27 holds", { lowFps: 25, highFps: 28.5, start: 0.8 }, 27, []],
    ["30 fps target: 20 steps down", { lowFps: 25, highFps: 28.5, floor: 0.7 }, 20, [0.92, 0.84, 0.76, 0.7]],
    ["a start below the floor is raised to it", { floor: 0.9, start: 0.2 }, 60, [0.94, 0.98, 1]],
  ])("%s", (_, opts, fps, expected) => {
    const g = new PerfGovernor(opts);
    const steps = feed(g, fps, 20);
    expect(steps.length).toBe(expected.length);
    steps.forEach((q, i) => expect(q).toBeCloseTo(expected[i], 9));
  });

  it("makes no step during the 2.5 s warm-up, then one per half-second window", () => {
    // 32 fps: every step is an exact binary fraction, so windows close on exact half seconds.
    const g = new PerfGovernor();
    const times: number[] = [];
    let last = g.quality;
    for (let i = 1; i <= 32 * 5; i++) {
      const q = g.tick(1 / 32);
      if (q !== last) times.push(i / 32);
      last = q;
    }
    expect(times).toEqual([3, 3.5, 4, 4.5, 5]);
    expect(g.fps).toBe(32);
  });

  it("reports 0 fps until the first window closes", () => {
    const g = new PerfGovernor();
    g.tick(0.25);
    expect(g.fps).toBe(0);
    g.tick(0.25);
    expect(g.fps).toBe(4);
  });

  it("ignores zero, negative and non-finite steps", () => {
    const a = new PerfGovernor();
    const b = new PerfGovernor();
    for (let i = 0; i < 400; i++) {
      a.tick(1 / 40);
      b.tick(1 / 40);
      for (const bad of [0, -0.1, NaN, Infinity, -Infinity]) b.tick(bad);
    }
    expect(b.quality).toBe(a.quality);
    expect(b.fps).toBe(a.fps);
  });

  it("clamps its options", () => {
    expect(new PerfGovernor({ floor: 0, start: 0 }).quality).toBe(0.1);
    expect(new PerfGovernor({ start: 3 }).quality).toBe(1);
    // highFps is raised to lowFps + 1: 51.5 fps with lowFps 51 is inside the band.
    expect(feed(new PerfGovernor({ lowFps: 51, highFps: 20, start: 0.8 }), 51.5, 10)).toEqual([]);
    // A 0.05 s floor on the window: with a tiny interval, 20 fps still needs a whole 0.05 s window.
    const g = new PerfGovernor({ intervalSec: 0, warmupSec: 0 });
    g.tick(0.02);
    expect(g.fps).toBe(0);
    g.tick(0.04);
    expect(g.fps).toBeCloseTo(2 / 0.06, 9);
  });
});
