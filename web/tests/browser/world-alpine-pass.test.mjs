// Alpine Pass: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "alpine-pass",
  counts: { dashes: 7, banks: 16, pines: 22, tops: 22, poles: 5, bands: 5, flakes: 320, avalanche: 14, roadVertices: 160 },
  black: false,
});

const TAU = Math.PI * 2;
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
/** The step of an accumulated phase, unwrapped. */
const stepOf = (a, b, period) => (((b - a) % period) + period) % period;

describe("Alpine Pass", () => {
  let page;
  worldPage((p) => (page = p));

  const SOURCE_LAYER = ["kick", "bassGlow", "air", "surge"];

  test("silence: night at start, day from about 104 s and full by 152 s; a set piece every 75 s from 45 s; no glow, no stars, flakes at 0.15", async () => {
    const r = await page.evaluate(async (layer) => {
      await rig.start({ id: "alpine-pass", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const track = [...layer, "shootingStars"];
      let max = {};
      const at = (sec) => {
        const out = rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 3000, track });
        for (const [k, v] of Object.entries(out.max)) max[k] = Math.max(max[k] ?? -Infinity, v);
        return out.probe;
      };
      const out = { t1: at(1), pre: at(44.9), ava: at(45.25), t103: at(103), t106: at(106), plowPre: at(119.9), plow: at(120.25) };
      out.noon = at(153);
      out.pre3 = at(194.9);
      out.third = at(195.3);
      rig.stop();
      out.max = max;
      return out;
    }, SOURCE_LAYER);
    const { t1, pre, ava, t103, t106, plowPre, plow, noon, pre3, third } = r;
    assert.ok(t1.darkness === 1 && t1.dayPhase < 0.01, `night at start (phase ${t1.dayPhase})`);
    assert.equal(t1.speed, 9);
    assert.deepEqual(t1.propAmp, new Array(16).fill(0));
    assert.deepEqual(t1.propFlash, new Array(16).fill(0));

    assert.equal(pre.dropFlip, 0);
    assert.ok(near(pre.dropOverdue, 74.9, 0.02), `counter ${pre.dropOverdue}`);
    assert.equal(ava.dropFlip, 1);
    assert.equal(ava.avalanches, 1);
    assert.equal(ava.plows, 0);
    assert.ok(ava.avalancheLive);
    // The rumble was set to 1 about 0.25 s ago and decays with 1.8 s.
    assert.ok(ava.avaRumble > Math.exp(-0.3 / 1.8) && ava.avaRumble < Math.exp(-0.2 / 1.8), `rumble ${ava.avaRumble}`);

    assert.equal(t103.daylight, 0);
    assert.ok(t106.daylight > 0, `daylight at 106 s ${t106.daylight}`);
    assert.equal(plowPre.dropFlip, 1);
    assert.equal(plow.dropFlip, 2);
    assert.ok(plow.plowActive && plow.plowVisible);
    // It enters at −442 and drives at speed + 26 = 35.
    assert.ok(plow.plowZ > -442 && plow.plowZ < -442 + 35 * 0.3, `plough at ${plow.plowZ}`);

    assert.equal(noon.daylight, 1);
    assert.equal(noon.propGain, 0.35);
    assert.deepEqual(noon.auroraOpacity, [0, 0, 0]);
    // The weather opens on light snow and settles to none in silence.
    assert.ok(noon.snowfall < 1e-9, `snowfall ${noon.snowfall}`);
    assert.ok(near(noon.flakeOpacity, 0.15, 1e-6), `flakes ${noon.flakeOpacity}`);
    assert.deepEqual(noon.propAmp, new Array(16).fill(0));

    assert.equal(pre3.dropFlip, 2);
    assert.equal(third.dropFlip, 3);
    assert.equal(third.avalanches, 2);
    assert.equal(r.max.shootingStars, 0);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
  });

  test("drops alternate avalanche and plough; a drop while the plough is out only advances the count; the gondola crosses once; phases do not jump on an intensity step", async () => {
    const r = await page.evaluate(async (layer) => {
      const voices = Array.from({ length: 16 }, (_, i) => (i < 11 ? { amp: 0.3, pan: 0 } : { amp: 0.5, pan: 0.5, onsetEvery: 0.25 }));
      await rig.start({ id: "alpine-pass", detail: 0.2, seed: 7, scenario: { voices }, intensity: 0 });
      // Drops are handed to the world through its section tracker, at times of the test's choosing.
      const tracker = rig.world.rig.tracker;
      // Every call of the tracker steps through trackFrom.
      const own = tracker.trackFrom.bind(tracker);
      let pending = false;
      tracker.trackFrom = (step) => {
        const ev = own(step);
        if (!pending) return ev;
        pending = false;
        return { change: true, kind: "drop", magnitude: 1 };
      };
      const drop = () => {
        pending = true;
        return rig.run(1, { renderEvery: 600 }).probe;
      };
      const track = [...layer, "strobeGlow"];
      const out = {};
      out.night = rig.run(600, { renderEvery: 300, track });
      out.first = drop();
      out.mid = rig.run(120, { renderEvery: 600 }).probe;
      out.second = drop();
      out.plowRun = rig.run(180, { renderEvery: 600, track });
      out.third = drop();
      out.after3 = rig.run(60, { renderEvery: 600 }).probe;
      out.fourth = drop();
      rig.run(60, { renderEvery: 600 });
      out.fifth = drop();
      // Intensity steps from 0.2 to 0.25 between two steps.
      rig.setIntensity(0.2);
      out.p0 = rig.run(60, { renderEvery: 600 }).probe;
      rig.setIntensity(0.25);
      out.p1 = rig.run(1, { renderEvery: 600 }).probe;
      out.gone = rig.run(15 * 60, { renderEvery: 900 }).probe;
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    const n = r.night.probe;
    // Night, no snowfall: the high voices' onsets send shooting stars, never more than three at once.
    assert.ok(n.shootingStars > 0, `stars ${n.shootingStars}`);
    assert.ok(n.streaksAlive <= 3);
    assert.equal(n.propGain, 1);
    assert.ok(near(n.propAmp[0], 0.3) && near(n.propAmp[11], 0.5), `prop drive ${n.propAmp}`);
    for (const k of SOURCE_LAYER) assert.equal(r.night.max[k], 0, k);

    const { first, mid, second, third, after3, fourth, fifth } = r;
    assert.equal(first.dropFlip, 1);
    assert.equal(first.avalanches, 1);
    assert.equal(first.avaRumble, 1);
    assert.ok(near(first.dropOverdue, 0));
    assert.ok(first.cabinT > 0 && first.cabinT < 0.01, `gondola cabin ${first.cabinT}`);
    assert.ok(near(mid.gondolaX, -44 + 88 * mid.cabinT, 1e-9));

    assert.equal(second.dropFlip, 2);
    assert.ok(second.plowActive);
    assert.equal(second.plows, 1);
    assert.ok(near(second.plowZ, -442 + 35 / 60, 1e-9), `plough at ${second.plowZ}`);
    // The strobe bar flashes at 2.6 + 2·pulse while the sine is positive, else it idles at 0.2.
    assert.ok(r.plowRun.max.strobeGlow >= 2.6, `strobe ${r.plowRun.max.strobeGlow}`);
    assert.equal(r.plowRun.min.strobeGlow, 0.2);

    // The third drop is the avalanche's turn; the plough drives on.
    assert.equal(third.dropFlip, 3);
    assert.equal(third.avalanches, 2);
    assert.ok(third.plowActive && third.plowZ > r.plowRun.probe.plowZ, "the plough drives on");
    // The second section change came while the cabin crossed: it does not restart.
    assert.ok(third.cabinT > first.cabinT + 0.5, `cabin ${third.cabinT}`);
    assert.ok(after3.cabinT > third.cabinT);

    // The fourth is the plough's turn while it is still out: only the count moves.
    assert.equal(fourth.dropFlip, 4);
    assert.equal(fourth.plows, 1, "no second plough");
    assert.equal(fourth.avalanches, 2, "nothing else happens");
    assert.ok(fourth.plowActive && fourth.plowZ > after3.plowZ, "the same plough drives on");

    assert.equal(fifth.dropFlip, 5);
    assert.equal(fifth.avalanches, 3, "the next set piece is an avalanche");
    assert.equal(fifth.plows, 1);

    const { p0, p1 } = r;
    assert.ok(near(stepOf(p0.strobePhase, p1.strobePhase, TAU), (Math.PI * (8 + 8 * 0.25)) / 60, 1e-9), "strobe phase");
    assert.ok(near(stepOf(p0.chairPhase, p1.chairPhase, 1), (0.022 + 0.02 * 0.25) / 60, 1e-12), "chairlift phase");
    assert.ok(near(stepOf(p0.flagPhase, p1.flagPhase, TAU), (5 + 9 * 0.3) / 60, 1e-9), "flag phase");
    assert.ok(!r.gone.plowActive && !r.gone.plowVisible, "the plough is gone past z 18");
    assert.equal(r.gone.cabinT, -1);
  });

  for (const [confidence, lowEnd] of [
    [0.4, true],
    [0.41, false],
  ]) {
    test(`with sources and beat confidence ${confidence}: the surge ${confidence > 0.4 ? "comes" : "stays 0"}; kick, bass glow and air act${lowEnd ? "; low-end has no shadow maps" : ""}`, async () => {
      const r = await page.evaluate(async ({ confidence, lowEnd, layer }) => {
        await rig.start({ id: "alpine-pass", detail: 0.2, seed: 5, lowEnd, scenario: { sources: "groove", beatConfidence: confidence } });
        const out = rig.run(600, { renderEvery: 300, track: layer });
        rig.stop();
        return out;
      }, { confidence, lowEnd, layer: SOURCE_LAYER });
      assert.equal(r.max.surge, confidence > 0.4 ? 1 : 0);
      assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
      assert.ok(r.max.bassGlow > 0.05 && r.max.bassGlow <= 0.8, `bass glow ${r.max.bassGlow}`);
      assert.ok(r.max.air >= 0.4, `air ${r.max.air}`);
      assert.equal(r.probe.shadows, !lowEnd);
    });
  }
});
