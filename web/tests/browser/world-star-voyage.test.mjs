// Star Voyage: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "star-voyage", counts: { stars: 280, streaks: 64, dust: 100, planets: 16, nebulae: 6 }, black: false });

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;
const ZERO = ["surge", "sparkle", "cabinFlash", "lean", "nebulaGlow"];

describe("Star Voyage", () => {
  let page;
  worldPage((p) => (page = p));

  test("the launch: ground 1 and streaks 0 at clock 0, ground gone and look level from 4 s; silence cruises at 12; no sources, no source terms; a new instance launches again", async () => {
    const r = await page.evaluate(async (zero) => {
      const at0 = await rig.start({ id: "star-voyage", seed: 2, scenario: { music: "silence" } });
      const launch = rig.run(240, { renderEvery: 240, track: zero });
      const cruise = rig.run(120, { renderEvery: 120, track: [...zero, "warp"] });
      const again = await rig.start({ id: "star-voyage", seed: 2, scenario: { music: "silence" } });
      rig.stop();
      return { at0, launch, cruise, again };
    }, ZERO);
    assert.equal(r.at0.groundOpacity, 1);
    assert.equal(r.at0.streakOpacity, 0);
    assert.equal(r.launch.probe.groundVisible, false, "hidden from 4 s");
    assert.ok(near(r.launch.probe.lookY, 0), `look ${r.launch.probe.lookY}`);
    assert.ok(near(r.cruise.probe.speed, 12), `speed ${r.cruise.probe.speed}`);
    for (const k of ZERO) assert.equal(Math.max(r.launch.max[k], r.cruise.max[k]), 0, k);
    assert.equal(r.cruise.probe.tint, 0xeaf0ff);
    assert.equal(r.cruise.max.warp, 0);
    assert.equal(r.again.groundOpacity, 1);
    assert.equal(r.again.clock, 0);
  });

  test("a drop in the launch without beat lock leaves warp 0", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "star-voyage", seed: 3, scenario: { music: "silence", noBeat: true, sections: [{ at: 3, kind: "drop" }] } });
      // A tracker without its refractory time, so a drop can come inside the launch.
      rig.world.sections.refractory = 0;
      const out = rig.run(235, { renderEvery: 235, track: ["warp"] });
      rig.stop();
      return out;
    });
    assert.ok(p.probe.lastDropAt > 3 && p.probe.lastDropAt < 4, `drop at ${p.probe.lastDropAt}`);
    assert.equal(p.max.warp, 0);
  });

  test("a confident downbeat warps at least 0.7 in the launch; the field of view is 55 + 16·warp every frame", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "star-voyage", seed: 4, scenario: {} });
      const fovs = [];
      let maxWarp = 0;
      for (let i = 0; i < 200; i++) {
        const p = rig.run(1, { renderEvery: 100 }).probe;
        fovs.push([p.fov, p.warp]);
        maxWarp = Math.max(maxWarp, p.warp);
      }
      rig.stop();
      return { fovs, maxWarp };
    });
    assert.ok(r.maxWarp >= 0.7 && r.maxWarp < 1, `warp ${r.maxWarp}`);
    for (const [fov, warp] of r.fovs) assert.ok(near(fov, 55 + 16 * warp, 1e-9), `fov ${fov} warp ${warp}`);
  });

  test("sources in the first 0.8 s are ignored; after it the kick shoves and tints; no beat lock: no downbeat warp, no beat-pulse speed-up", async () => {
    const r = await page.evaluate(async (zero) => {
      await rig.start({ id: "star-voyage", seed: 5, scenario: { sources: "groove", noBeat: true } });
      const early = rig.run(48, { renderEvery: 48, track: [...zero, "warp"] });
      const later = rig.run(300, { renderEvery: 300, track: [...zero, "warp"] });
      rig.stop();
      return { early, later };
    }, ZERO);
    for (const k of [...ZERO, "warp"]) assert.equal(r.early.max[k], 0, k);
    assert.equal(r.early.probe.tint, 0xeaf0ff);
    assert.ok(r.later.max.surge > 0.5, `surge ${r.later.max.surge}`);
    assert.ok(r.later.max.warp > 0 && r.later.max.warp <= 0.5, `kick warp only: ${r.later.max.warp}`);
    assert.ok(r.later.max.sparkle >= 0.4);
  });
});
