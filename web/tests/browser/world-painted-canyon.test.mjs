// Painted Canyon: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "painted-canyon",
  counts: { dashes: 7, mesas0: 2, mesas1: 2, mesas2: 2, buttes: 2, delineators: 5, dust: 64, rockfall: 10 },
  black: false,
});

// Each formation's lit parts and halos with amp and flash at 0.
const BASE_GLOW = [
  [0.04, 0.02], [0.03, 0.03], [0.02, 0.02], [0.03, 0.03, 0.03, 0.03], [0.03, 0.02], [0.03, 0.03, 0.02, 0.02],
  [0.03, 0.02], [0.03, 0.02], [0.03, 0.03, 0.03, 0.03], [0.03], [0.03, 0.02], [0.03, 0.02], [0.05], [0.03, 0.02],
  [0.03, 0.03, 0.03], [0.04, 0.02],
];
const SOURCE_LAYER = ["layer.kick", "layer.bassGlow", "layer.airSparkle", "layer.beatPump", "layer.driveFlash"];
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

describe("Painted Canyon", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: evening turns to night in about 23 s; base glow; overdue blaze at 38 s, rockfall at 108 s, blaze at 178 s; by day no shooting stars and the lights at their day share", async () => {
    const r = await page.evaluate(async (layer) => {
      await rig.start({
        id: "painted-canyon", detail: 0.2, seed: 2, scenario: { music: "silence", hammer: [11, 12, 13, 14, 15], hammerFrom: 200 },
      });
      const start = rig.run(1, { renderEvery: 1 }).probe;
      const maxima = {};
      const keep = (out) => {
        for (const k of layer) maxima[k] = Math.max(maxima[k] ?? 0, ...out.trace[k].map(Math.abs));
        return out.probe;
      };
      const until = (sec) => keep(rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 3000, trace: layer }));
      // Quarter seconds (a run draws its last step) until the set-piece count reaches n.
      const toFlip = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 300) keep(rig.run(15, { renderEvery: 3000, last: false, trace: layer }));
        return { ...rig.probe(), at: rig.time };
      };
      const out = { start, dusk: until(22.5), night: until(24), quiet: until(30) };
      out.first = toFlip(1);
      out.second = toFlip(2);
      out.third = toFlip(3);
      out.late = until(236);
      out.day = until(275);
      out.maxima = maxima;
      rig.stop();
      return out;
    }, SOURCE_LAYER);

    assert.ok(near(r.start.dayPhase, 0.7, 1e-3), `evening at start (phase ${r.start.dayPhase})`);
    assert.ok(r.start.darkness > 0.3 && r.start.darkness < 0.6, `evening light (darkness ${r.start.darkness})`);
    assert.equal(r.start.shadows, true);
    assert.ok(r.dusk.darkness < 1, `not yet night at 22.5 s (${r.dusk.darkness})`);
    assert.equal(r.night.darkness, 1);

    const q = r.quiet;
    assert.equal(q.dropFlip, 0);
    assert.equal(q.blaze, 0);
    assert.ok(near(q.dropOverdue, 32 + 30, 0.05), `overdue counter ${q.dropOverdue}`);
    assert.equal(q.wind, 3);
    q.formations.forEach((f, i) => f.glow.forEach((v, k) => assert.ok(near(v, BASE_GLOW[i][k]), `formation ${i} part ${k}: ${v}`)));
    // Night levels with everything else at rest.
    q.mesaGlow.forEach((v) => assert.ok(near(v, 0.02)));
    assert.ok(near(q.delineatorGlow, 0.35));
    assert.ok(near(q.signGlow, 0.5));
    assert.ok(near(q.poolOpacity, 0.06));

    assert.ok(r.first.at > 38 && r.first.at < 38.3, `first overdue set piece at ${r.first.at}`);
    assert.ok(r.first.blaze > 0.9 && r.first.rumble === 0, `blaze first (${r.first.blaze})`);
    assert.ok(r.second.at > 108 && r.second.at < 108.3, `second at ${r.second.at}`);
    assert.ok(r.second.rumble > 0.85 && r.second.rockfallLive && r.second.blaze < 0.01, "then a rockfall with a rumble");
    assert.ok(r.third.at > 178 && r.third.at < 178.3, `third at ${r.third.at}`);
    assert.ok(r.third.blaze > 0.9, "then a blaze again");
    for (const k of Object.keys(r.maxima)) assert.equal(r.maxima[k], 0, `${k} without sources`);

    // Shooting stars fired in the night after 200 s, none once darkness fell to 0.6 or below.
    assert.ok(r.late.starsFired > 0, "high voices fire shooting stars at night");
    assert.ok(r.late.darkness <= 0.6);
    assert.equal(r.day.starsFired, r.late.starsFired);
    assert.equal(r.day.streaksAlive, 0);
    assert.equal(r.day.darkness, 0);
    r.day.mesaGlow.forEach((v, L) => assert.ok(near(v, 0.3 * q.mesaGlow[L], 1e-6), `mesa layer ${L} by day ${v}`));
    assert.ok(near(r.day.delineatorGlow, 0.3 * q.delineatorGlow));
    assert.ok(near(r.day.signGlow, 0.3 * q.signGlow));
    assert.ok(near(r.day.poolOpacity, 0.25 * q.poolOpacity));
  });

  test("groove without sources, low-end: drops bring blaze then rockfall, the train crosses at the change, the wingbeat never jumps", async () => {
    const r = await page.evaluate(async (layer) => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
      ];
      await rig.start({ id: "painted-canyon", detail: 0.2, seed: 5, lowEnd: true, scenario: { sections } });
      // The detail budget thins the scene at its first render.
      const start = rig.run(1, { renderEvery: 1 }).probe;
      const maxima = {};
      const keep = (out) => {
        for (const k of layer) maxima[k] = Math.max(maxima[k] ?? 0, ...out.trace[k].map(Math.abs));
        return out;
      };
      const toFlip = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 100) keep(rig.run(15, { renderEvery: 3000, last: false, trace: layer }));
        return { ...rig.probe(), at: rig.time };
      };
      const out = { start, first: toFlip(1) };
      // The crossing, step by step, from the change on.
      const crossing = keep(rig.run(8 * 60, { renderEvery: 3000, trace: [...layer, "freightT", "train.position.x", "trestle.position.x"] }));
      out.freightT = crossing.trace.freightT;
      out.trainX = crossing.trace["train.position.x"].map((x, i) => x - crossing.trace["trestle.position.x"][i]);
      out.second = toFlip(2);
      // An intensity step while the eagle flaps.
      rig.setIntensity(0);
      const flat = rig.run(60, { renderEvery: 3000, trace: ["wingAngle", "wingPhase"] });
      rig.setIntensity(1);
      const fast = rig.run(60, { renderEvery: 3000, trace: ["wingAngle", "wingPhase"] });
      out.wing = [...flat.trace.wingAngle, ...fast.trace.wingAngle];
      out.phase = [...flat.trace.wingPhase, ...fast.trace.wingPhase];
      out.maxima = maxima;
      rig.stop();
      return out;
    }, SOURCE_LAYER);

    assert.equal(r.start.shadows, false, "low-end: no shadow maps");
    assert.deepEqual(r.start.counts.dashes, 7);
    const f = r.first;
    assert.ok(f.at > 25 && f.at < 30, `the drop brings the first set piece (${f.at} s)`);
    assert.ok(f.blaze > 0.9 && f.dropOverdue < 0.3, `a blaze, and the overdue counter restarts (${f.dropOverdue})`);
    assert.ok(f.freightT >= 0 && f.freightT < 0.3, `the train sets out at the change (${f.freightT})`);

    // The crossing: −96 to 96 in 7 s, then idle and hidden.
    const running = r.freightT.map((t, i) => [t, r.trainX[i]]).filter(([t]) => t >= 0);
    assert.ok(running.length > 0);
    for (const [t, x] of running) assert.ok(near(x, -96 + (192 * t) / 7, 1e-6), `train at ${x} after ${t} s`);
    assert.ok(running.at(-1)[0] > 6.9, "runs the whole 7 s");
    assert.equal(r.freightT.at(-1), -1);

    assert.ok(r.second.at > 55 && r.second.at < 60, `second drop at ${r.second.at}`);
    assert.ok(r.second.rumble > 0.85 && r.second.rockfallLive, "the second drop is a rockfall");
    for (const k of Object.keys(r.maxima)) assert.equal(r.maxima[k], 0, `${k} without sources`);

    // Wing rate 1.4 rad/s at intensity 0, 5.4 at 1: the angle moves at most 0.45·5.4/60 a step.
    for (let i = 1; i < r.wing.length; i++) assert.ok(Math.abs(r.wing[i] - r.wing[i - 1]) <= (0.45 * 5.4) / 60 + 1e-9, `wing jump at step ${i}`);
    const step = (a, b) => ((b - a + 2 * Math.PI) % (2 * Math.PI));
    assert.ok(near(step(r.phase[10], r.phase[11]), 1.4 / 60, 1e-9));
    assert.ok(near(step(r.phase[100], r.phase[101]), 5.4 / 60, 1e-9));
  });
  test("with sources and a confident beat the source layer acts: drive flash on downbeats decaying over 0.4 s, kick, bass glow, air and beat pump, and the headlight pool takes kick and bass glow", async () => {
    const r = await page.evaluate(async (layer) => {
      await rig.start({ id: "painted-canyon", detail: 0.2, seed: 9, scenario: { sources: "groove", beatConfidence: 0.8 } });
      const out = rig.run(12 * 60, {
        renderEvery: 100000,
        trace: [...layer, "pulse", "vFlash.0", "vFlash.1", "vFlash.2", "reading.darkness", "poolOpacity"],
      });
      rig.stop();
      return out.trace;
    }, SOURCE_LAYER);
    const max = (k) => Math.max(...r[k]);
    assert.equal(max("layer.driveFlash"), 1, "a confident downbeat sets the drive flash");
    assert.ok(max("layer.kick") > 0.5, `kick ${max("layer.kick")}`);
    assert.ok(max("layer.bassGlow") > 0.05 && max("layer.bassGlow") <= 0.6 + 1e-9, `bass glow ${max("layer.bassGlow")}`);
    assert.ok(max("layer.airSparkle") > 0.3, `air ${max("layer.airSparkle")}`);
    assert.ok(max("layer.beatPump") > 0.4 && max("layer.beatPump") <= 0.8 + 1e-9, `beat pump ${max("layer.beatPump")}`);
    const flash = r["layer.driveFlash"];
    let decays = 0;
    for (let i = 1; i < flash.length; i++) {
      if (flash[i - 1] !== 1 || flash[i] === 1) continue;
      assert.ok(near(flash[i], Math.exp(-1 / 60 / 0.4), 1e-6), `drive flash one step after a downbeat: ${flash[i]}`);
      decays++;
    }
    assert.ok(decays >= 3, `downbeats seen: ${decays}`);
    // The pool lifts with the kick and the bass glow, step by step.
    let lifted = 0;
    for (let i = 0; i < flash.length; i++) {
      const low = Math.max(r["vFlash.0"][i], r["vFlash.1"][i], r["vFlash.2"][i]);
      const kick = r["layer.kick"][i];
      const bass = r["layer.bassGlow"][i];
      const want = (0.06 + 0.06 * r.pulse[i] + 0.1 * low + 0.14 * kick + 0.1 * bass) * (0.25 + 0.75 * r["reading.darkness"][i]);
      assert.ok(near(r.poolOpacity[i], want, 1e-9), `pool at step ${i}: ${r.poolOpacity[i]} against ${want}`);
      if (kick > 0.3 || bass > 0.1) lifted++;
    }
    assert.ok(lifted > 30, `steps with kick or bass glow: ${lifted}`);
  });
});
