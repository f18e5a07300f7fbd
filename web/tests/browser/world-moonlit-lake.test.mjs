// Moonlit Lake: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "moonlit-lake", counts: { pines: 11, stars: 100, rings: 48, objects: 16 }, black: false });

// The swell both the water and the objects ride, in the water's own coordinates.
const waveY = (x, z, t, e) => {
  const a = 0.18 + 0.5 * e;
  return a * Math.sin(0.11 * x + 0.9 * t) + 0.8 * a * Math.sin(0.13 * z - 0.7 * t + 1.3);
};
const spreadPan0 = (i) => (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65);

describe("Moonlit Lake", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: no ring starts and objects ease to the pan-0 stage; three bursts fill the 48 rings, a fourth reuses them in turn", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "moonlit-lake", detail: 0.2, seed: 2, scenario: { music: "silence", voiceBursts: [130, 130.4, 130.8, 131.2] } });
      const quiet = rig.run(120 * 60, { renderEvery: 1200 }).probe;
      const three = rig.run(Math.round((131.0 - rig.time) * 60), { renderEvery: 600 }).probe;
      const four = rig.run(Math.round((131.3 - rig.time) * 60), { renderEvery: 600 }).probe;
      rig.stop();
      return { quiet, three, four };
    });
    const { quiet, three, four } = r;
    assert.equal(quiet.ripplesStarted, 0);
    assert.ok(quiet.rings.every((g) => !g.alive));
    assert.equal(quiet.intensity, 0);
    quiet.objects.forEach((o, k) => {
      // Speed 2.5 at intensity 0; a recycled object lands within ±4 of its place and eases in with 8 s.
      const since = (o.z + 142) / 2.5;
      const bound = Math.max(4 * Math.exp(-since / 8), 1e-3) + 1e-6;
      assert.ok(Math.abs(o.x - spreadPan0(k) * 75) <= bound, `object ${k} at x ${o.x}, place ${spreadPan0(k) * 75}`);
    });

    assert.equal(three.ripplesStarted, 48);
    assert.equal(three.nextRipple, 0);
    assert.ok(three.rings.every((g) => g.alive), "all 48 rings show");
    for (let v = 0; v < 16; v++) assert.equal(three.rings.filter((g) => g.voice === v).length, 3, `voice ${v} holds three rings`);
    // Amp 0.5: each ring lives 1.6 + 1.2·0.5 s, so the first is still visible when the fourth burst comes.
    assert.ok(three.rings.every((g) => Math.abs(g.life - 2.2) < 1e-9));
    assert.equal(four.ripplesStarted, 64);
    assert.equal(four.nextRipple, 16);
    assert.ok(four.rings[0].age < 0.2 && four.rings[16].age > 0.4, `ring 0 restarted (${four.rings[0].age}), ring 16 kept (${four.rings[16].age})`);
  });

  test("drops alternate surge, lanterns, surge; each change sends the heron; no sources leaves the source layer at 0; objects ride the water's swell", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "moonlit-lake", detail: 0.2, seed: 6, scenario: { sections } });
      const track = ["tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const until = (sec) => rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 600, track });
      // Runs in quarter seconds (a run draws its last step) until the drop count reaches n.
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 120) rig.run(15, { renderEvery: 600, last: false });
        return rig.probe();
      };
      const out = { first: until(20).max, t20: rig.probe() };
      out.surge = toDrop(1);
      out.surgeLater = until(rig.time + 1.2).probe;
      out.heronDone = until(rig.time + 6.5).probe;
      const mid = until(50);
      out.max = mid.max;
      out.beforeLanterns = mid.probe;
      toDrop(2);
      out.lanterns = rig.run(5 * 60, { renderEvery: 600 }).probe;
      out.after = until(rig.time + 5.5).probe;
      out.third = toDrop(3);
      rig.stop();
      return out;
    });
    assert.equal(r.t20.dropFlip, 0);
    const s = r.surge;
    assert.equal(s.dropFlip, 1);
    // The heron leaves at the change, so its clock is the time since the drop (the surge is set
    // after that frame's decay, so it is one step younger).
    const since = s.heronT;
    assert.ok(since >= 0 && since < 0.26, `heron clock ${since}`);
    assert.ok(Math.abs(s.dropSurge - Math.exp(-(since - 1 / 60) / 2.4)) < 1e-3, `surge ${s.dropSurge}`);
    const centre = s.rings.filter((g) => g.voice === -1);
    assert.equal(centre.length, 4);
    centre.forEach((g) => {
      assert.equal(g.life, 3.4);
      assert.equal(g.x, 0);
      assert.equal(g.z, -55);
    });
    const delays = centre.map((g) => -g.age).sort((a, b) => a - b);
    // Started 0, 0.3, 0.6 and 0.9 s apart (a ring that has begun has a positive age).
    const ages = centre.map((g) => g.age).sort((a, b) => b - a);
    ages.forEach((a, i) => assert.ok(Math.abs(a - (since - 0.3 * i)) < 0.02, `ring ${i} age ${a}`));
    // 2.4 s decay.
    const later = r.surgeLater.heronT;
    assert.ok(Math.abs(r.surgeLater.dropSurge - Math.exp(-(later - 1 / 60) / 2.4)) < 1e-3, `surge after ${later} s ${r.surgeLater.dropSurge}`);
    assert.ok(Math.abs(Math.abs(r.surgeLater.heronX) - 70 + 140 * (r.surgeLater.heronT / 7)) < 0.5, `heron at ${r.surgeLater.heronX}`);
    assert.equal(r.heronDone.heronT, -1, "the crossing ends after 7 s");
    assert.ok(s.lanterns.every((l) => l.age === -1));

    // No sources: the source layer is 0 and the swell follows intensity alone.
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) {
      assert.equal(r.max[k], 0, k);
      assert.equal(r.first[k], 0, k);
    }
    const p = r.beforeLanterns;
    assert.ok(Math.abs(p.swellAmp - (0.18 + 0.5 * p.intensity)) < 1e-12, `swell ${p.swellAmp} at intensity ${p.intensity}`);
    // Objects ride the same swell the water vertices show.
    p.objects.forEach((o, k) => {
      const w = waveY(o.x, o.z + 90, p.time, p.waveEnergy);
      assert.ok(Math.abs(o.y - 0.35 - o.bob - w) < 1e-4, `object ${k}: ${o.y - 0.35 - o.bob} vs ${w}`);
    });
    for (const v of p.waterSample) assert.ok(Math.abs(v[1] - waveY(v[0], v[2], p.time, p.waveEnergy)) < 1e-4, `water vertex ${v}`);

    // The second drop releases the lanterns, which rise 30 units over 10 s.
    assert.equal(r.lanterns.dropFlip, 2);
    assert.ok(r.lanterns.dropSurge < 0.01, "no surge on the lantern drop");
    for (const l of r.lanterns.lanterns) {
      assert.ok(l.visible);
      assert.ok(Math.abs(l.y - (0.5 + 30 * (l.age / 10))) < 1e-6 && l.age > 4.8, `lantern at ${l.y}, age ${l.age}`);
    }
    assert.ok(r.after.lanterns.every((l) => !l.visible && l.age === -1), "lanterns gone after 10 s");
    assert.equal(r.third.dropFlip, 3);
    assert.ok(r.third.dropSurge > 0.89, `the third drop surges again (${r.third.dropSurge})`);
    assert.equal(r.third.rings.filter((g) => g.voice === -1 && g.alive).length, 4);
  });
});
