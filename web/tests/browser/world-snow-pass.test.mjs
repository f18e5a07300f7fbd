// Snow Pass: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "snow-pass",
  counts: { road: 7, banks: 14, dashes: 6, pines: 22, caps: 22, mountains: 3, stars: 52, flakes: 180, avalanche: 12, topLights: 16, props: 16 },
  black: false,
});

const SOURCE_LAYER = ["kick", "bassGlow", "air", "surge"];

describe("Snow Pass", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: speed 10, snow at 2.2, the first tunnel by 11.7 s on a straight road, fog in and out, the bend back after the jump; fed drops keep 16 s apart and one hare runs at a time", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "snow-pass", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const w = rig.world;
      const out = {};
      out.start = rig.probe();
      out.t11_5 = rig.run(690, { renderEvery: 690 }).probe;
      out.t11_9 = rig.run(24, { renderEvery: 24 }).probe;
      const toJump = rig.run(1356 - 714, { renderEvery: 600, trace: ["bend", "fogDensity"], track });
      out.inside = toJump.trace.fogDensity[1200 - 714 - 1];
      out.maxBend = Math.max(...toJump.trace.bend.slice(0, 1348 - 714).map(Math.abs));
      out.silentMax = toJump.max;
      out.t22_5 = toJump.probe;
      out.t30 = rig.run(30 * 60 - 1356, { renderEvery: 600 }).probe;
      // Section events fed straight to the world: the tracker's own 20 s refractory never lets two
      // drops come this close. Silence reads as a breakdown to the tracker, so it is kept quiet here.
      w.sections.refractory = 1e9;
      w.onSection("drop");
      out.fed1 = rig.probe();
      out.fed1run = rig.run(60, { renderEvery: 60 }).probe;
      w.onSection("drop");
      out.fed2 = rig.probe();
      rig.run(16 * 60, { renderEvery: 600 });
      w.onSection("shift");
      out.fedShift = rig.probe();
      w.onSection("drop");
      out.fed3 = rig.probe();
      out.flare3s = rig.run(180, { renderEvery: 180 }).probe;
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    const { start, t11_5, t11_9, t22_5, t30 } = r;
    assert.equal(start.tunnelZ, -150);
    assert.equal(start.dropOverdue, 30);
    assert.equal(start.hareT, -1);
    assert.ok(start.kickWaveZ > 1e8, "no kick wave at start");
    assert.equal(t11_5.speed, 10);
    assert.equal(t11_5.snowFall, 2.2);
    assert.ok(Math.abs(t11_5.snowOpacity - 0.45) < 1e-12);
    assert.ok(t11_5.props.every((p) => p.amp === 0), "every voice amp reads 0");
    assert.equal(t11_5.inTunnel, false);
    assert.equal(t11_9.inTunnel, true, `tunnel at ${t11_9.tunnelZ}`);
    assert.equal(r.maxBend, 0, "the road stays straight while the first tunnel is near");
    assert.equal(t11_5.curveAhead, 0);
    assert.ok(Math.abs(r.inside - 0.018) < 1e-5, `fog inside ${r.inside}`);
    assert.ok(t22_5.tunnelZ < -440, `the tunnel jumped back by 520 (${t22_5.tunnelZ})`);
    assert.equal(t22_5.inTunnel, false);
    assert.ok(Math.abs(t30.fogDensity - 0.009) < 1e-5, `fog outside ${t30.fogDensity}`);
    assert.equal(t30.tunnelNear, false);
    assert.ok(t30.bend !== 0 && Math.abs(t30.bend) <= 15, `the bend resumes (${t30.bend})`);
    for (const k of ["kick", "bassGlow", "air", "surge"]) assert.equal(r.silentMax[k], 0, k);
    // The voice lights sit on the tips of pines 0 … 15, which the 0.2 budget keeps.
    t30.topLights.forEach((l, i) => {
      assert.ok(Math.abs(l.y - (-0.25 + 8.6 * l.pineScale * Math.cos(l.pineRoll))) < 1e-9, `light ${i} height`);
      assert.equal(l.z, l.pineZ);
      assert.ok(Math.abs(l.opacity - 0.05) < 1e-9);
    });

    // The first fed drop fires an avalanche and the hare at once; a second drop 1 s later fires
    // nothing and leaves the running hare alone.
    assert.equal(r.fed1.dropFlip, 1);
    assert.equal(r.fed1.lastSetPiece, "avalanche");
    assert.equal(r.fed1.avalancheLive, true);
    assert.equal(r.fed1.dropOverdue, 0);
    assert.equal(r.fed1.hareT, 0);
    assert.equal(r.fed1.hare.visible, true);
    assert.equal(r.fed1run.hare.z, -26);
    assert.ok(r.fed1run.hare.y >= -0.25 && r.fed1run.hare.y <= 0.25 + 1e-9, `hop ${r.fed1run.hare.y}`);
    assert.equal(r.fed2.dropFlip, 1, "a drop within 16 s fires no set piece");
    assert.equal(r.fed2.hareCrossings, r.fed1.hareCrossings);
    assert.ok(Math.abs(r.fed2.hareT - 1) < 1e-9, `the hare keeps running (${r.fed2.hareT})`);
    assert.ok(r.fed2.dropOverdue < 1.1);
    // 17 s later: the crossing of 2.6 s is over, a shift sends a new hare, the drop the flare.
    assert.equal(r.fedShift.hareCrossings, r.fed1.hareCrossings + 1);
    assert.equal(r.fedShift.dropFlip, 1);
    assert.equal(r.fed3.dropFlip, 2);
    assert.equal(r.fed3.lastSetPiece, "aurora");
    assert.equal(r.fed3.flare, 1);
    assert.ok(Math.abs(r.flare3s.flare - Math.exp(-1)) < 1e-6, `flare after 3 s ${r.flare3s.flare}`);
  });

  test("drops from the tracker alternate avalanche, aurora, avalanche, each with a hare; no sources leaves the source layer at 0 and the low voices still start kick waves", async () => {
    const r = await page.evaluate(async (track) => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 50, kind: "drop" },
        { at: 75, kind: "drop" },
      ];
      await rig.start({ id: "snow-pass", detail: 0.2, seed: 6, scenario: { sections } });
      const max = {};
      let minWave = Infinity;
      // Runs in quarter seconds (a run draws its last step) until the drop count reaches n.
      const step = (n) => {
        const out = rig.run(n, { renderEvery: 1200, track: [...track, "kickWaveZ"] });
        for (const k of track) max[k] = Math.max(max[k] ?? 0, out.max[k]);
        minWave = Math.min(minWave, out.min.kickWaveZ);
      };
      const toDrop = (n, from) => {
        step(Math.round((from - rig.time) * 60));
        while (rig.probe().dropFlip < n && rig.time < 100) step(15);
        return { ...rig.probe(), at: rig.time };
      };
      const a = toDrop(1, 24.5);
      const b = toDrop(2, 49.5);
      const c = toDrop(3, 74.5);
      rig.stop();
      return { a, b, c, max, minWave };
    }, SOURCE_LAYER);
    for (const [p, at] of [[r.a, 25], [r.b, 50], [r.c, 75]]) assert.ok(p.at > at && p.at < at + 4, `drop seen at ${p.at}`);
    assert.equal(r.a.dropFlip, 1);
    assert.equal(r.a.lastSetPiece, "avalanche");
    assert.equal(r.a.avalancheLive, true);
    assert.ok(r.a.avalancheAge < 0.3, `avalanche age ${r.a.avalancheAge}`);
    assert.equal(r.a.hareCrossings, 1);
    assert.ok(r.a.hareT >= 0 && r.a.hareT < 0.3);
    assert.equal(r.b.dropFlip, 2);
    assert.equal(r.b.lastSetPiece, "aurora");
    assert.ok(r.b.flare > 0.9, `flare ${r.b.flare}`);
    assert.ok(r.b.veils.every((v) => v.opacity > 0.03 + 0.22 * r.b.flare - 1e-9), "the flare lifts the veils");
    assert.equal(r.c.dropFlip, 3);
    assert.equal(r.c.lastSetPiece, "avalanche");
    assert.equal(r.c.avalancheLive, true);
    assert.equal(r.c.hareCrossings, 3);
    for (const k of ["kick", "bassGlow", "air", "surge"]) assert.equal(r.max[k], 0, k);
    assert.ok(r.minWave < 5, "a kick wave started from the low voices");
  });

  for (const [label, scenario, locked] of [
    ["beat confidence 0.40", { sources: "groove", beatConfidence: 0.4 }, false],
    ["beat confidence 0.41, low-end", { sources: "groove", beatConfidence: 0.41 }, true],
  ]) {
    test(`with sources and ${label}: aurora surge ${locked ? "on the downbeat" : "never"}; kick, bass glow and air act`, async () => {
      const r = await page.evaluate(async ({ scenario, track, lowEnd }) => {
        await rig.start({ id: "snow-pass", detail: 0.2, seed: 5, scenario, lowEnd });
        const out = rig.run(600, { renderEvery: 300, track });
        rig.stop();
        return out;
      }, { scenario, track: SOURCE_LAYER, lowEnd: locked });
      assert.equal(r.max.surge, locked ? 1 : 0);
      assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
      assert.ok(r.max.bassGlow > 0.05 && r.max.bassGlow <= 0.8, `bass glow ${r.max.bassGlow}`);
      assert.ok(r.max.air >= 0.4, `air ${r.max.air}`);
      if (locked) assert.equal(r.probe.shadows, false, "no shadow maps under the low-end switch");
      else assert.equal(r.probe.shadows, true);
    });
  }
});
