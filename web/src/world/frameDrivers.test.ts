// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { FrameSchedule, type LoopDrivers } from "./frameDrivers";

/** Drivers whose frames and deferred tasks the test runs by hand, in the order it chooses. */
function page() {
  const p = {
    now: 0,
    frames: [] as (() => void)[],
    tasks: [] as (() => void)[],
    steps: 0,
  };
  const drivers: LoopDrivers = {
    now: () => p.now,
    requestFrame: (cb) => p.frames.push(cb),
    cancelFrame: () => {
      p.frames.length = 0;
    },
    startTicker: () => () => {},
    afterTasks: (fn) => void p.tasks.push(fn),
    createHost: () => {
      throw new Error("not drawn here");
    },
  };
  return { p, drivers };
}

describe("FrameSchedule", () => {
  it("asks for the next frame only after the tasks waiting on the page, so a slow frame cannot starve them", () => {
    const { p, drivers } = page();
    const order: string[] = [];
    const schedule = new FrameSchedule(drivers, () => p.steps++, 0);
    expect(p.frames).toHaveLength(1);
    p.frames.shift()!();
    expect(p.steps).toBe(1);
    // No frame is due until the hop behind the page's other tasks has run.
    expect(p.frames).toHaveLength(0);
    p.tasks.unshift(() => order.push("reply"));
    for (const t of p.tasks.splice(0)) {
      t();
      order.push(p.frames.length > 0 ? "frame asked" : "waiting");
    }
    expect(order).toEqual(["reply", "waiting", "frame asked"]);
    // Stopped while the hop waits: no frame is asked for after the stop.
    p.frames.shift()!();
    schedule.stop();
    for (const t of p.tasks.splice(0)) t();
    expect(p.frames).toHaveLength(0);
  });
});
