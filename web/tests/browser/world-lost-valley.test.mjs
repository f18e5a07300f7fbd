// Lost Valley: the world contract, then its day, thump, drops, swoop and source layer read
// through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "lost-valley", counts: { fireflies: 40, props: 16, giants: 4, pterosaurs: 5, mist: 12, smoke: 4 }, black: false });

const SOURCE_LAYER = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a}, want ${b} ± ${eps}`);
const maxStep = (xs) => xs.slice(1).reduce((m, x, i) => Math.max(m, Math.abs(x - xs[i])), 0);

describe("Lost Valley", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence at intensity 0: dusk at 0.72, night after about 13 s, full day with props at 40 %; giants walk; a 0.9 low hit lifts the camera 0.63 for under half a second", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "lost-valley", detail: 0.2, seed: 31, scenario: { music: "silence", hits: [{ at: 30, voice: 1, strength: 0.9 }] } });
      const until = (sec, o = {}) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000, ...o });
      const first = until(1 / 60).probe;
      const t5 = until(5).probe;
      const t125 = until(12.5).probe;
      const t135 = until(13.5).probe;
      const quiet = until(25, { track });
      const hit = until(31, { trace: ["camera.position.y"] });
      const day = until(222).probe;
      rig.stop();
      return { first, t5, t125, t135, t25: quiet.probe, max: quiet.max, hit: hit.trace, day };
    }, SOURCE_LAYER);
    near(r.first.dayPhase, 0.72, 1e-4, "day phase");
    near(r.first.daylight, 0.36, 0.01, "daylight");
    near(r.first.amberGlow, 0.78, 0.01, "amber glow");
    assert.ok(r.t125.darkness < 1, `still dusk at 12.5 s: ${r.t125.darkness}`);
    assert.equal(r.t135.darkness, 1);
    assert.equal(r.t135.amberGlow, 1);
    assert.equal(r.day.daylight, 1);
    near(r.day.amberGlow, 0.4, 1e-12, "amber glow by day");
    // The giants walk on at 0.5 stride units per second.
    r.t25.strides.forEach((s, i) => near(s - r.t5.strides[i], 10, 1e-6, `giant ${i} stride`));
    assert.ok(r.t25.giants.some((g, i) => g.z !== r.t5.giants[i].z));
    for (const p of r.t25.props) assert.ok(p.amp === 0 && p.flash === 0, JSON.stringify(p));
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    // The thump.
    const ys = r.hit["camera.position.y"];
    const top = ys.indexOf(Math.max(...ys));
    near(ys[top] - 7, 0.63, 1e-6, "lift");
    assert.ok(ys[top + 30] - 7 < 0.06, `lift after 0.5 s: ${ys[top + 30] - 7}`);
  });

  test("drops: roar with its ring, swoop, roar, a swoop turn during the swoop skipped; one meteor at a time; accumulated phases across an intensity step", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "lost-valley", detail: 0.2, seed: 32, intensity: 0, scenario: {} });
      rig.scriptSections([
        { at: 1, kind: "drop" },
        { at: 2, kind: "shift" },
        { at: 10, kind: "drop" },
        { at: 12, kind: "drop" },
        { at: 14, kind: "drop" },
        { at: 20, kind: "shift" },
      ]);
      const until = (sec, o = {}) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000, track, ...o });
      const pick = (p) => ({ roar: p.roar, roars: p.roars, ring: p.ring, thero: p.thero, meteorT: p.meteorT, meteors: p.meteors, diveT: p.diveT, swoops: p.swoops, dropFlip: p.dropFlip });
      const out = { max: {} };
      const keep = (x) => {
        for (const k of track) out.max[k] = Math.max(out.max[k] ?? 0, x.max[k]);
        return pick(x.probe);
      };
      out.t1 = keep(until(1 + 1 / 60));
      out.t25 = keep(until(2.5));
      out.t42 = keep(until(4.2));
      // Intensity steps from 0 to 1 at 5 s.
      const a = until(5, { trace: ["stalk", "wingPhase"] });
      keep(a);
      rig.setIntensity(1);
      const b = until(5.5, { trace: ["stalk", "wingPhase"] });
      keep(b);
      out.stalk = [...a.trace.stalk, ...b.trace.stalk];
      out.wing = [...a.trace.wingPhase, ...b.trace.wingPhase];
      out.t79 = keep(until(7.9));
      out.t83 = keep(until(8.3));
      const fields = [];
      for (let i = 0; i < 5; i++) fields.push(`flierW.${i}`, `pteros.${i}.f.group.position.y`, `pteros.${i}.f.group.position.z`);
      const sw = until(16.5, { trace: fields });
      out.t165 = keep(sw);
      out.swoop = sw.trace;
      out.t21 = keep(until(21));
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    // Roar and its ring at the predator.
    assert.equal(r.t1.roars, 1);
    assert.ok(r.t1.roar > 0.99 && r.t1.ring.visible, JSON.stringify(r.t1));
    assert.equal(r.t1.ring.x, r.t1.thero.x);
    assert.ok(Math.abs(r.t1.ring.z - r.t1.thero.z) < 0.5 && r.t1.ring.y === 0.3, JSON.stringify(r.t1));
    assert.ok(r.t79.ring.visible && r.t79.ring.scale > 55, JSON.stringify(r.t79.ring));
    assert.ok(!r.t83.ring.visible, "the ring hides once the roar falls below 0.04");
    // One meteor at a time: the shift at 2 s came while the first flew.
    assert.equal(r.t25.meteors, 1);
    near(r.t25.meteorT, 1.5, 0.02, "meteor time");
    assert.equal(r.t42.meteorT, -1);
    // The swoop from 10 s; the drop at 14 s is the swoop's turn while it runs, so it is skipped but counts.
    assert.equal(r.t165.swoops, 1);
    assert.equal(r.t165.roars, 2);
    assert.equal(r.t165.dropFlip, 4);
    assert.equal(r.t165.diveT, -1);
    assert.equal(r.t165.meteors, 3);
    assert.equal(r.t21.meteors, 4);
    for (let i = 0; i < 5; i++) {
      const w = r.swoop[`flierW.${i}`];
      assert.ok(Math.max(...w) > 0.99, `flier ${i} dives fully`);
      assert.ok(maxStep(w) < 0.013, `flier ${i}'s dive moves smoothly (${maxStep(w)})`);
      assert.equal(w[w.length - 1], 0);
      assert.ok(maxStep(r.swoop[`pteros.${i}.f.group.position.z`]) < 1.2, `flier ${i} never jumps closer`);
      assert.ok(maxStep(r.swoop[`pteros.${i}.f.group.position.y`]) < 0.6, `flier ${i} never jumps lower`);
    }
    // Accumulated phases: the step at 5 s changes their rate, never their value.
    assert.ok(maxStep(r.stalk) <= 1.7 / 60 + 1e-9, `stalk step ${maxStep(r.stalk)}`);
    near(r.stalk[1] - r.stalk[0], 0.9 / 60, 1e-9, "stalk rate at intensity 0");
    near(r.stalk.at(-1) - r.stalk.at(-2), 1.7 / 60, 1e-9, "stalk rate at intensity 1");
    assert.ok(maxStep(r.wing) <= 7 / 60 + 1e-9, `wing step ${maxStep(r.wing)}`);
    near(r.wing[1] - r.wing[0], 2 / 60, 1e-9, "wing rate at intensity 0");
    // No sources: the source layer stays 0 through the drops.
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
  });

  test("with sources and beat confidence 0.41: the grove flash, kick, bass glow, air shimmer and mid accent act", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "lost-valley", detail: 0.2, seed: 33, scenario: { sources: "groove", beatConfidence: 0.41 } });
      const out = rig.run(10 * 60, { renderEvery: 100000, track: [...track, "thump"] });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    assert.equal(r.max.groveFlash, 1);
    assert.ok(r.max.kickHit > 0.5, `kick ${r.max.kickHit}`);
    assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
    assert.ok(r.max.airShimmer >= 0.4, `air shimmer ${r.max.airShimmer}`);
    assert.ok(r.max.midAccent >= 0.4, `mid accent ${r.max.midAccent}`);
    assert.ok(r.max.thump >= r.max.kickHit - 1e-9, "a kick thumps the ground");
  });
});
