// Calibration Grid: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "calibration-grid",
  counts: { grid: 67, detected: 25, stems: 25, ticks: 64 },
  black: false,
  // Small bulbs on black: the lit spots cover little of the picture.
  silenceMin: 0.3,
});

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;

describe("Calibration Grid", () => {
  let page;
  worldPage((p) => (page = p));

  test("a centred voice lights column 10, one at pan −1 column 0; the 65th pan event reuses the oldest tick, a tick hides after 1.4 s", async () => {
    const r = await page.evaluate(async () => {
      const voices = [{ amp: 0.8, pan: 0 }, { amp: 0.8, pan: -1 }, { amp: 0.6, pan: 1 }];
      // 65 events one step apart from 1 s: steps 60 … 124.
      await rig.start({ id: "calibration-grid", seed: 2, scenario: { voices, panBurst: { at: 1, every: 1 / 60, count: 65, voice: 3, pan: 0.5, amp: 0.5 } } });
      const before = rig.run(124, { renderEvery: 200 }).probe;
      const at65 = rig.run(1, { renderEvery: 200 }).probe;
      const justBefore = rig.run(20, { renderEvery: 200 }).probe; // step 144: the tick shown at step 61 is 83 steps old
      const after = rig.run(1, { renderEvery: 200 }).probe; // step 145: 84 steps, 1.4 s
      rig.stop();
      const pick = (p) => ({ next: p.nextTick, shown: p.ticksShown, t0: p.ticks[0], t1: p.ticks[1], t2: p.ticks[2] });
      return { lit: at65.litColumns, before: pick(before), at65: pick(at65), justBefore: pick(justBefore), after: pick(after) };
    });
    assert.equal(r.lit[0], 10, "pan 0 → column 10");
    assert.equal(r.lit[1], 0, "pan −1 → column 0");
    assert.equal(r.lit[2], 20, "pan 1 → column 20");
    assert.deepEqual(r.lit.slice(3), new Array(13).fill(-1), "silent rows stay dark");
    assert.equal(r.before.next, 0);
    assert.equal(r.before.shown, 64, "64 events fill the pool");
    assert.equal(r.at65.next, 1);
    assert.equal(r.at65.shown, 64);
    assert.equal(r.at65.t0.age, 0, "the 65th takes the oldest tick again");
    assert.ok(near(r.at65.t0.x, 7.5), `tick x ${r.at65.t0.x}`);
    assert.ok(near(r.at65.t0.opacity, 0.75), `tick opacity ${r.at65.t0.opacity}`);
    assert.ok(r.justBefore.t1.shown, "83 steps old: still shown");
    assert.ok(r.justBefore.t1.opacity < 0.75 * Math.exp(-1.3 / 0.45), "faded with 0.45 s");
    assert.equal(r.after.t1.shown, false, "1.4 s after it was shown it hides");
    assert.ok(r.after.t2.shown);
  });

  test("silence: every bulb at 0.04 of its colour, no tick, no white", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "calibration-grid", seed: 3, scenario: { music: "silence" } });
      const p = rig.run(120, { renderEvery: 200 }).probe;
      rig.stop();
      return p;
    });
    for (const k of ["gridLevel", "detectedLevel", "stemsLevel"]) assert.ok(p[k].every((v) => near(v, 0.04)), k);
    assert.ok(p.gridWhite.every((v) => v === 0));
    assert.equal(p.ticksShown, 0);
  });

  test("detected present, no stems: the detected lanes light and the stem lanes stay dark; beat lock and low-end change nothing", async () => {
    const r = await page.evaluate(async () => {
      const pick = (p) => ({
        gridLevel: p.gridLevel, gridWhite: p.gridWhite, ticks: p.ticks, detectedLevel: p.detectedLevel,
        stemsLevel: p.stemsLevel, laneFlash: p.laneFlash, counts: p.counts,
      });
      const runOf = async (extra, lowEnd = false) => {
        await rig.start({ id: "calibration-grid", detail: 0.2, seed: 4, lowEnd, scenario: { detected: "groove", ...extra } });
        const out = rig.run(240, { renderEvery: 120, track: [] });
        return pick(out.probe);
      };
      const locked = await runOf({});
      const unlocked = await runOf({ noBeat: true });
      const low = await runOf({}, true);
      rig.stop();
      return { locked, unlocked, low };
    });
    const { locked } = r;
    assert.ok(locked.detectedLevel.some((v) => v > 0.2), "detected lanes light");
    assert.ok(locked.laneFlash.slice(0, 6).some((v) => v > 0), "detected onsets flash");
    assert.ok(locked.stemsLevel.every((v) => near(v, 0.04)), "stem lanes stay dark");
    assert.ok(locked.laneFlash.slice(6).every((v) => v === 0));
    assert.deepEqual(r.unlocked, locked, "no beat lock: identical");
    assert.deepEqual(r.low, locked, "low-end: identical");
    assert.deepEqual(locked.counts, { grid: 67, detected: 25, stems: 25, ticks: 64 });
  });
});
