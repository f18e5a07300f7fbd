// Abyss: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "abyss", counts: { fish: 18, bubbles: 84, plankton: 104 }, black: false });

describe("Abyss", () => {
  let page;
  worldPage((p) => (page = p));

  test("without section changes the whale passes from 30 s and the submarine from 40 s, each once per pass; silence shows base glows only", async () => {
    const r = await page.evaluate(async () => {
      // Silence with the calibrated features held level, so the section tracker sees no change.
      await rig.start({ id: "abyss", detail: 0.2, seed: 2, scenario: { music: "silence", sections: [] } });
      const track = ["kickWaveZ", "tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const at = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 900, track });
      const out = { t29: at(29.9).probe, t31: at(31).probe, t39: at(39.9).probe, t41: at(41).probe, t45: at(45).probe };
      out.t61 = at(61).probe;
      out.t100 = at(100).probe;
      out.silent = at(101);
      rig.stop();
      return out;
    });
    assert.equal(r.t29.whaleT, -1);
    assert.ok(r.t31.whaleT > 0.9 && r.t31.whaleT < 1.2, `whale clock ${r.t31.whaleT}`);
    assert.equal(r.t39.subT, -1);
    assert.ok(r.t41.subT > 0.9 && r.t41.subT < 1.2, `sub clock ${r.t41.subT}`);
    // The pass is not restarted while it runs, and its start reset the overdue clock.
    assert.equal(r.t45.subStarts, 1);
    // (The pass clock also ran in its first frame, so it is one step ahead.)
    assert.ok(Math.abs(r.t45.subT - r.t45.subOverdue - 1 / 60) < 1e-9 && r.t45.subT > 4.9, JSON.stringify([r.t45.subT, r.t45.subOverdue]));
    assert.equal(r.t61.subT, -1, "the 20 s pass is over");
    assert.equal(r.t61.subStarts, 1);
    assert.equal(r.t61.whaleStarts, 1);
    // Next passes 70 s (submarine) and 80 s (whale) after the last start.
    assert.equal(r.t100.subStarts, 1);
    assert.equal(r.silent.probe.subStarts, 1);
    assert.deepEqual(r.silent.probe.creatureAmp, new Array(16).fill(0));
    assert.deepEqual(r.silent.probe.creatureFlash, new Array(16).fill(0));
    assert.ok(r.silent.probe.creatureGlow.every((g) => g <= 0.15 + 1e-9), `base glows ${r.silent.probe.creatureGlow}`);
    assert.ok(r.silent.min.kickWaveZ > 1e8, "no kick wave");
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) assert.equal(r.silent.max[k], 0, k);
  });

  test("drops alternate shockwave, manta dive, shockwave; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "abyss", detail: 0.2, seed: 6, scenario: { sections } });
      const track = ["tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 120) rig.run(15, { renderEvery: 900, last: false, track });
        return rig.probe();
      };
      const first = toDrop(1);
      const second = toDrop(2);
      const later = rig.run(3 * 60, { renderEvery: 900 }).probe;
      const over = rig.run(3.5 * 60, { renderEvery: 900 }).probe;
      const third = toDrop(3);
      const max = rig.run(60, { renderEvery: 900, track }).max;
      rig.stop();
      return { first, second, later, over, third, max };
    });
    assert.equal(r.first.dropFlip, 1);
    assert.ok(r.first.shock > 0.9 && r.first.mantaDive === -1, JSON.stringify([r.first.shock, r.first.mantaDive]));
    assert.ok(r.first.creatureFlash.every((f) => f > 0.5), "the shockwave lights every creature");
    assert.equal(r.second.dropFlip, 2);
    assert.ok(r.second.mantaDive >= 0 && r.second.mantaDive < 0.05, `dive ${r.second.mantaDive}`);
    assert.ok(r.second.shock < 0.01);
    // Mid-dive the manta is closest to the camera.
    assert.ok(r.later.manta[2] > -35, `manta z ${r.later.manta[2]}`);
    assert.equal(r.over.mantaDive, -1, "the 6 s dive is over");
    assert.equal(r.third.dropFlip, 3);
    assert.ok(r.third.shock > 0.9);
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) assert.equal(r.max[k], 0, k);
  });

  test("a step in intensity changes the school's speed and the wing beat without a jump in position or wing angle", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "abyss", detail: 0.2, seed: 7, intensity: 0, scenario: {} });
      rig.run(300, { renderEvery: 300 });
      const a = rig.run(1, { renderEvery: 1 }).probe;
      const b = rig.run(1, { renderEvery: 1 }).probe;
      rig.setIntensity(1);
      const c = rig.run(1, { renderEvery: 1 }).probe;
      const d = rig.run(1, { renderEvery: 1 }).probe;
      rig.stop();
      return { a, b, c, d };
    });
    const step = (p, q) => Math.hypot(q.fish0[0] - p.fish0[0], q.fish0[1] - p.fish0[1], q.fish0[2] - p.fish0[2]);
    const rateBefore = r.b.schoolPhase - r.a.schoolPhase;
    const rateAfter = r.d.schoolPhase - r.c.schoolPhase;
    assert.ok(Math.abs(rateBefore - 0.35 / 60) < 1e-9 && Math.abs(rateAfter - (0.35 * 2.6) / 60) < 1e-9, JSON.stringify([rateBefore, rateAfter]));
    // Across the step the fish moves by one step at the new rate, not to another place on its path.
    assert.ok(step(r.b, r.c) < 3 * step(r.a, r.b) + 1e-6, `fish moved ${step(r.b, r.c)} against ${step(r.a, r.b)}`);
    const wingBefore = r.b.wingPhase - r.a.wingPhase;
    const wingAfter = r.d.wingPhase - r.c.wingPhase;
    assert.ok(Math.abs(wingBefore - 0.8 / 60) < 1e-9 && Math.abs(wingAfter - 1.6 / 60) < 1e-9, JSON.stringify([wingBefore, wingAfter]));
    assert.ok(Math.abs(r.c.wingAngle - r.b.wingAngle) <= 0.5 * (1.6 / 60) + 1e-9, "wing angle continuous");
  });
});
