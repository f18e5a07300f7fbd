// Volcano Isle: the world contract, then its eruptions, ruptures and source layer read
// through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "volcano-isle", counts: { fountain: 6, bombs: 12, embers: 64, vents: 16 }, black: false });

describe("Volcano Isle", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: no fountain; the first eruption comes 22 s after start and then every 50 s, at 0.4 … 0.7", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "volcano-isle", detail: 0.2, seed: 21, scenario: { music: "silence" } });
      const out = rig.run(125 * 60, { renderEvery: 100000, track: ["volcanoFlash", "kick", "bassGlow", "airEmbers"] });
      rig.stop();
      return out;
    });
    const p = r.probe;
    assert.equal(p.fountainsThrown, 0);
    assert.equal(p.eruptions.length, 3, JSON.stringify(p.eruptions));
    const at = p.eruptions.map((e) => e.t);
    assert.ok(Math.abs(at[0] - 22) < 0.05, `first at ${at[0]}`);
    assert.ok(Math.abs(at[1] - 72) < 0.05 && Math.abs(at[2] - 122) < 0.05, `then ${at}`);
    for (const e of p.eruptions) assert.ok(e.m >= 0.4 && e.m <= 0.7 && !e.drop, JSON.stringify(e));
    for (const k of ["volcanoFlash", "kick", "bassGlow", "airEmbers"]) assert.equal(r.max[k], 0, k);
  });

  test("two drops: the first erupts at once and resets the counter, the second is a rupture through the vents and leaves it running", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 21.5, kind: "drop" },
        { at: 45, kind: "drop" },
      ];
      await rig.start({ id: "volcano-isle", detail: 0.2, seed: 22, scenario: { sections } });
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000 }).probe;
      const pick = (p) => ({ eruptions: p.eruptions, overdue: p.eruptOverdue, dropFlip: p.dropFlip, ruptures: p.ruptures, splitZ: p.splitZ, eruption: p.eruption, smoke: p.smokeRingT, thrown: p.fountainsThrown });
      const out = { t21: pick(until(21)), t24: pick(until(24)), t46: pick(until(46)), t47: pick(until(47.2)), t52: pick(until(52)) };
      rig.stop();
      return out;
    });
    assert.equal(r.t21.eruptions.length, 0);
    assert.equal(r.t24.eruptions.length, 1);
    const first = r.t24.eruptions[0];
    assert.ok(first.drop && first.m >= 0.85 && first.m <= 1.3, JSON.stringify(first));
    assert.ok(first.t < 23, `it came with the drop, not overdue: ${first.t}`);
    assert.ok(r.t24.overdue < 3, "the counter was reset");
    assert.equal(r.t24.dropFlip, 1);
    assert.ok(r.t24.smoke >= 0, "a smoke ring rises");
    assert.equal(r.t46.ruptures, 1);
    assert.equal(r.t46.dropFlip, 2);
    assert.equal(r.t46.eruptions.length, 1, "the second drop does not erupt");
    assert.ok(r.t46.overdue > 20, `the counter keeps running: ${r.t46.overdue}`);
    assert.ok(r.t47.thrown > r.t46.thrown, "the rupture throws fountains as it crosses the vents");
    assert.equal(r.t52.splitZ, null, "the rupture has ended");
  });

  test("with sources and a confident beat the volcano flashes, kick, bass glow and air embers act and hold the eruption's floor", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "volcano-isle", detail: 0.2, seed: 23, scenario: { sources: "groove", beatConfidence: 0.8 } });
      const out = rig.run(12 * 60, { renderEvery: 100000, track: ["volcanoFlash", "kick", "bassGlow", "airEmbers", "eruption"] });
      rig.stop();
      return out;
    });
    assert.equal(r.max.volcanoFlash, 1);
    assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
    assert.ok(r.max.bassGlow > 0.05);
    assert.ok(r.max.airEmbers >= 0.4 && r.max.airEmbers <= 0.6);
    assert.ok(r.max.eruption >= 0.25 * r.max.kick - 1e-9, "the eruption never falls below a quarter of the kick");
    assert.ok(r.probe.fountainsThrown > 5);
  });
});
