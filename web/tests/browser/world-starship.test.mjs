// Starship: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "starship",
  counts: { ribs: 4, gantry: 2, outsideStars: 160, blinkers: 12, dust: 44 },
  black: false,
});

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;
/** Linear sRGB channel distance of two 24-bit colours to red 0xFF2818. */
const redDistance = (hex) => Math.hypot(((hex >> 16) & 255) - 255, ((hex >> 8) & 255) - 0x28, (hex & 255) - 0x18);

describe("Starship", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: 8 units/s, the 540-unit loop in 67.5 s; doors close from 58 ahead and open fully from 40 ahead", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "starship", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const samples = [];
      let wrappedAt = -1;
      let last = 0;
      for (let k = 0; k < 70; k++) {
        const p = rig.run(60, { renderEvery: 6000 }).probe;
        if (wrappedAt < 0 && p.shipOffset < last) wrappedAt = rig.time;
        last = p.shipOffset;
        samples.push({ speed: p.speed, doors: p.doors });
      }
      rig.stop();
      return { samples, wrappedAt };
    });
    assert.ok(r.samples.every((s) => s.speed === 8), "glides at 8 units/s");
    assert.ok(r.wrappedAt > 67 && r.wrappedAt <= 68.5, `the loop starts over at ${r.wrappedAt} s`);
    let partly = 0;
    for (const s of r.samples) {
      for (const d of s.doors) {
        const ahead = d.ahead + 24; // distance ahead of the camera at z 12
        const want = ahead >= 58 ? 0 : ahead <= 40 ? 1 : (58 - ahead) / 18;
        assert.ok(near(d.open, want), `door ${ahead} ahead: open ${d.open}, want ${want}`);
        assert.ok(near(d.leaf, 7.2 * d.open));
        if (d.open > 0 && d.open < 1) partly++;
      }
    }
    assert.ok(partly > 0, "a door was seen half open");
  });

  test("drops alternate surge then red alert; the alert pulls fittings, ribs and strip to red and lifts the fittings' amp; each section change flies the drone", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "starship", detail: 0.2, seed: 6, scenario: { music: "silence", sections: [{ at: 25, kind: "drop" }, { at: 55, kind: "drop" }] } });
      const before = rig.run(20 * 60, { renderEvery: 6000 }).probe;
      const a = rig.run(15 * 60, { renderEvery: 6000, track: ["surge", "alert", "droneProgress"] });
      // Find the alert's peak, then read it a second later.
      const step = () => rig.world.update(rig.input(rig.stepIndex++ / 60));
      let guard = 0;
      while (rig.world.alert < 0.999 && guard++ < 30 * 60) step();
      const peak = rig.probe();
      for (let i = 0; i < 60; i++) step();
      const later = rig.probe();
      rig.stop();
      return { before, a, peak, later };
    });
    assert.equal(r.a.max.surge > 0.99, true, "the first drop surges");
    assert.equal(r.a.max.alert, 0, "no alert on the first drop");
    assert.equal(r.peak.dropFlip, 2);
    assert.ok(r.peak.surge < 0.01, "the second drop alerts");
    assert.ok(near(r.later.alert, r.peak.alert * Math.exp(-1 / 2.8), 1e-3), `alert decays over 2.8 s (${r.later.alert})`);
    // Silence: voice amps are 0, so each fitting's amp is 0.3·alert.
    for (const amp of r.peak.fittingAmp) assert.ok(near(amp, 0.3 * r.peak.alert, 1e-3), `fitting amp ${amp}`);
    for (const amp of r.before.fittingAmp) assert.equal(amp, 0);
    for (const [i, c] of r.peak.fittingColour.entries()) {
      assert.ok(redDistance(c) < redDistance(r.before.fittingColour[i]) || redDistance(c) < 60, `fitting ${i} toward red`);
    }
    assert.ok(redDistance(r.peak.ribColour) < redDistance(r.before.ribColour), "ribs toward red");
    assert.ok(redDistance(r.peak.stripColour) < redDistance(r.before.stripColour), "strip toward red");
    assert.equal(r.peak.droneRuns, 2, "one drone run per section change");
    assert.ok(r.a.max.droneProgress > 0.5);
  });

  const LAYERS = ["kick", "bassGlow", "air", "beatPump", "shipFlash", "engineLeft", "engineRight"];
  for (const [label, scenario, beat, sourced] of [
    ["no sources, steady beat", { beatConfidence: 0.9 }, true, false],
    ["sources, no beat lock", { sources: "groove", noBeat: true }, false, true],
  ]) {
    test(`${label}: the source layer is ${sourced ? "on" : "0"}, beat pump and ship flash ${beat ? "act" : "stay 0"}`, async () => {
      const r = await page.evaluate(async ({ scenario, track }) => {
        await rig.start({ id: "starship", detail: 0.2, seed: 4, scenario });
        const out = rig.run(600, { renderEvery: 600, track });
        rig.stop();
        return out;
      }, { scenario, track: LAYERS });
      if (beat) {
        assert.equal(r.max.shipFlash, 1);
        assert.ok(r.max.beatPump > 0.5, `beat pump ${r.max.beatPump}`);
      } else {
        assert.equal(r.max.shipFlash, 0);
        assert.equal(r.max.beatPump, 0);
      }
      if (sourced) {
        assert.ok(r.max.kick > 0.4, `kick ${r.max.kick}`);
        assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
        assert.ok(r.max.air >= 0.4, `air ${r.max.air}`);
      } else {
        for (const k of ["kick", "bassGlow", "air"]) assert.equal(r.max[k], 0, k);
        // The engines answer the voices' flashes alone.
        assert.ok(Math.max(r.max.engineLeft, r.max.engineRight) > 0.2, "engines flare with the voices");
      }
    });
  }

  test("one hull canvas, four texture objects (one per repeat), all freed on dispose", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "starship", detail: 0.2, seed: 1, scenario: {} });
      const w = rig.world;
      const hull = w.hullTextures;
      const repeats = [...new Set(hull.map((t) => `${t.repeat.x}x${t.repeat.y}`))];
      const canvases = new Set(hull.map((t) => t.image)).size;
      // Each is both colour and glow map, so each is freed twice: count textures.
      const freed = new Set();
      for (const t of hull) t.addEventListener("dispose", () => freed.add(t));
      rig.stop();
      return { n: hull.length, repeats, canvases, freed: freed.size };
    });
    assert.deepEqual(r.repeats.sort(), ["2x64", "6x10", "6x26", "6x8"]);
    assert.equal(r.canvases, 1);
    assert.equal(r.freed, r.n);
  });
});
