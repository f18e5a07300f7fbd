// Earth from Orbit: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "earth-orbit",
  counts: { stars: 220, features: 16, auroras: 12, hurricanes: 3, meteors: 4 },
  black: false,
});

const near = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;
const spreadPan = (pan, i) => (Math.abs(pan) < 0.04 ? (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65) : Math.sign(pan) * Math.sqrt(Math.abs(pan)));

describe("Earth from Orbit", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: spin 0.004 rad/s, no orbit flash; a feature past the limb returns at 0.85·spreadPan with a new latitude and drift", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "earth-orbit", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const run = rig.run(300, { renderEvery: 300, track: ["spinRate", "orbitFlash", "beatPump"] });
      // Put every feature just short of the limb, alternately east and west, and step once.
      const w = rig.world;
      for (const f of w.features) {
        f.lon = (f.i % 2 === 0 ? -1 : 1) * 1.14995;
        f.drift = (f.i % 2 === 0 ? -1 : 1) * 0.005;
        f.lat = 0.7;
      }
      const back = rig.run(6, { renderEvery: 6 }).probe.features;
      rig.stop();
      return { run, back };
    });
    assert.ok(near(r.run.min.spinRate, 0.004) && near(r.run.max.spinRate, 0.004), `spin ${r.run.max.spinRate}`);
    assert.equal(r.run.max.orbitFlash, 0);
    assert.equal(r.run.max.beatPump, 0);
    for (const [i, f] of r.back.entries()) {
      // Returned at 0.85·spreadPan(0, i), then a few steps of drift and spin.
      assert.ok(Math.abs(f.lon - 0.85 * spreadPan(0, i)) < 1e-3, `feature ${i} at ${f.lon}`);
      assert.ok(f.lat >= -0.55 && f.lat <= 0.6, `latitude ${f.lat}`);
      assert.equal(Math.abs(f.drift), 0.005);
    }
  });

  for (const [label, scenario, beat, sourced] of [
    ["no sources, steady beat", { beatConfidence: 0.9 }, true, false],
    ["sources, no beat lock", { sources: "groove", noBeat: true }, false, true],
  ]) {
    test(`${label}: orbit flash, beat pump and faster spin ${beat ? "act" : "stay off"}; bass glow, kick and air ${sourced ? "act" : "stay 0"}`, async () => {
      const r = await page.evaluate(async (scenario) => {
        await rig.start({ id: "earth-orbit", detail: 0.2, seed: 4, scenario, intensity: 0 });
        const out = rig.run(600, { renderEvery: 600, track: ["spinRate", "orbitFlash", "beatPump", "kick", "bassGlow", "air"] });
        rig.stop();
        return out;
      }, scenario);
      if (beat) {
        assert.equal(r.max.orbitFlash, 1);
        assert.ok(r.max.beatPump > 0.5);
        assert.ok(r.max.spinRate > 0.004 + 0.004 * 0.5, `spin ${r.max.spinRate}`);
      } else {
        assert.equal(r.max.orbitFlash, 0);
        assert.equal(r.max.beatPump, 0);
        assert.ok(near(r.max.spinRate, 0.004));
      }
      if (sourced) {
        assert.ok(r.max.kick > 0.4 && r.max.bassGlow > 0.05 && r.max.air >= 0.4, JSON.stringify(r.max));
      } else for (const k of ["kick", "bassGlow", "air"]) assert.equal(r.max[k], 0, k);
    });
  }

  test("in full daylight city lights, towns, ships and the pad go dark and storm flashes drop to 45 %; a drop raises the sun", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "earth-orbit", detail: 0.2, seed: 5, scenario: { music: "silence", sections: [{ at: 25, kind: "drop" }] } });
      rig.run(2, { renderEvery: 2 });
      const w = rig.world;
      const render = rig.input(rig.time).render;
      const lit = (d) => {
        // dt 0: the running flicker and lanes stay where they are between the two readings.
        for (let i = 0; i < 16; i++) w.driveFeature(i, 0.5, 0.5, d, 1, 0, render);
        return rig.probe().features.map((f) => f.parts);
      };
      const night = lit(0);
      const day = lit(1);
      const step = () => w.update(rig.input(rig.stepIndex++ / 60));
      while (w.rise < 0.999 && rig.time < 40) step();
      const risen = rig.probe();
      for (let i = 0; i < 60; i++) step();
      const later = rig.probe();
      let freed = 0;
      for (const t of w.textures) t.addEventListener("dispose", () => freed++);
      const painted = w.textures.map((t) => [t.image.width, t.image.height]);
      rig.stop();
      return { night, day, risen, later, freed, painted };
    });
    const dark = [[1, "core"], [1, "sprawl"], [8, "core"], [8, "pier"], [9, "town0"], [9, "town3"], [11, "ship0"], [11, "ship1"], [12, "pad"]];
    for (const [i, part] of dark) {
      assert.equal(r.day[i][part], 0, `${i} ${part} by day`);
      assert.ok(r.night[i][part] > 0, `${i} ${part} by night`);
    }
    for (const [i, part] of [[0, "lightning"], [7, "lightning"], [4, "link0"], [6, "flash"]]) {
      assert.ok(near(r.day[i][part], 0.45 * r.night[i][part], 1e-6), `${i} ${part}: ${r.day[i][part]} vs ${r.night[i][part]}`);
    }
    assert.ok(r.risen.rise > 0.999 && r.risen.rise <= 1);
    assert.ok(near(r.later.rise, r.risen.rise * Math.exp(-1 / 4.5), 1e-6), "sunrise decays over 4.5 s");
    for (const p of [r.risen, r.later]) {
      assert.ok(near(p.sunLight, 1.45 + 1.6 * p.rise, 1e-9));
      const want = 130 * (0.97 + 0.16 * p.rise);
      const pos = p.sunPosition.map((x, k) => x - p.centre[k]);
      for (let k = 0; k < 3; k++) assert.ok(Math.abs(pos[k] - p.sunDir[k] * want) < 1e-3, `sun at ${pos}`);
    }
    assert.deepEqual(r.painted, [[2048, 1024], [2048, 1024], [1024, 512]]);
    assert.equal(r.freed, 3, "the painted maps are freed on dispose");
  });
});
