// Elderwood: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "elderwood",
  counts: {
    trunks: 14, canopies: 14, fireflies: 52, swarmWarm: 18, swarmCool: 18, canopyLights: 48, storm: 12,
    props: 16, lanterns: 22, stones: 6, gnomes: 5, mist: 14, fairies: 6, veins: 7, wisps: 4,
  },
  black: false,
});

// Each prop's main glow with no amplitude and no flash.
const BASE_GLOW = [0.05, 0.03, 0.18, 0.1, 0.05, 0.18, 0.16, 0.22, 0.16, 0.03, 0.1, 0.16, 0.04, 0.18, 0.04, 0.14];
const SOURCE_LAYER = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

describe("Elderwood", () => {
  let page;
  worldPage((p) => (page = p));

  test("with no drops set pieces come when overdue (awakening at 40 s, storm at 110 s, awakening at 180 s); fairies start on the even props and, all flashes equal, take the first drawn every 3 to 7 s; props at their base glow, at 40 % by day", async () => {
    // Even voices hold amp 0.5, odd ones are silent; no voice has an onset, so no prop flashes.
    const voices = Array.from({ length: 16 }, (_, k) => ({ amp: k % 2 === 0 ? 0.5 : 0, pan: 0 }));
    const r = await page.evaluate(async (voices) => {
      await rig.start({ id: "elderwood", detail: 0.2, seed: 3, intensity: 0, scenario: { voices } });
      const samples = [];
      const until = (sec) => {
        const out = rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 2400 });
        const p = out.probe;
        samples.push({ t: rig.time, fairies: p.fairies, props: p.props.map((q) => q.flash) });
        return p;
      };
      const out = {};
      for (const [name, sec] of [["open", 0.1], ["t20", 20], ["t39", 39.9], ["t40", 40.2], ["t102", 102], ["t106", 106], ["t109", 109.9], ["t110", 110.2], ["t154", 154], ["t179", 179.9], ["t180", 180.2]]) {
        out[name] = until(sec);
      }
      out.samples = samples;
      rig.stop();
      return out;
    }, voices);

    const { open, t20 } = r;
    assert.equal(open.speed, 4.5);
    assert.equal(open.darkness, 1);
    assert.deepEqual(open.fairies.map((f) => f.target), [0, 2, 4, 6, 8, 10]);
    open.fairies.forEach((f) => assert.ok(f.retargets === 0 && f.timer > 2.8 && f.timer <= 7, JSON.stringify(f)));
    assert.ok(near(open.dropOverdue, 30 + 6 / 60, 1e-6), `overdue ${open.dropOverdue}`);

    // Silence in the props: odd ones at their base glow, even ones at amp 0.5 by night.
    t20.props.forEach((p, k) => {
      assert.equal(p.flash, 0, `prop ${k} flash`);
      if (k % 2 === 1) assert.ok(near(p.glow, BASE_GLOW[k], 1e-12), `prop ${k} glow ${p.glow}`);
      else assert.ok(near(p.amp, 0.5, 1e-12) && p.glow > BASE_GLOW[k] + 0.04, `prop ${k} amp ${p.amp} glow ${p.glow}`);
    });
    assert.deepEqual(t20.puffs, [-1, -1, -1]);

    // The footstep bob has no kick term without sources.
    for (const p of [open, t20, r.t110]) {
      assert.ok(near(p.camera[1], 2.6 + 0.05 * Math.abs(Math.sin(1.4 * p.dist)), 1e-9), `camera ${p.camera[1]}`);
      for (const k of SOURCE_LAYER) assert.equal(p[k], 0, k);
    }

    // Overdue set pieces, alternating awakening first.
    assert.equal(r.t39.setPieces, 0);
    assert.equal(r.t40.setPieces, 1);
    assert.equal(r.t40.awakenings, 1);
    assert.ok(r.t40.awaken > Math.exp(-0.25 / 3) && r.t40.awaken < 1, `awaken ${r.t40.awaken}`);
    assert.ok(r.t40.dropOverdue < 0.25, `overdue after ${r.t40.dropOverdue}`);
    // The awakening lights every prop alike: 0.35·awaken on the flash, the veins up the elder tree.
    r.t40.props.forEach((p, k) => assert.ok(near(p.flash, 0.35 * r.t40.awaken, 1e-9), `prop ${k} flash ${p.flash}`));
    assert.ok(r.t40.veinOpacity.every((v) => v > 0.09), JSON.stringify(r.t40.veinOpacity));
    assert.equal(r.t109.setPieces, 1);
    assert.equal(r.t110.setPieces, 2);
    assert.equal(r.t110.storms, 1);
    assert.equal(r.t110.stormLive, true);
    assert.ok(r.t110.stormAge > 0 && r.t110.stormAge < 0.25, `storm age ${r.t110.stormAge}`);
    assert.equal(r.t179.setPieces, 2);
    assert.equal(r.t180.setPieces, 3);
    assert.equal(r.t180.awakenings, 2);

    // The day: begins at about 104 s, full at about 152 s; props, veins and lamps fall to their day floors.
    assert.equal(r.t102.daylight, 0);
    assert.ok(r.t106.daylight > 0, `daylight at 106 s ${r.t106.daylight}`);
    const day = r.t154;
    assert.equal(day.daylight, 1);
    assert.ok(near(day.nightGlow, 0.4, 1e-12));
    day.props.forEach((p, k) => assert.ok(near(p.amp, k % 2 === 0 ? 0.2 : 0, 1e-12), `prop ${k} at 40 % (${p.amp})`));
    day.veinOpacity.forEach((v, i) => assert.ok(Math.abs(v - 0.3 * (0.025 + 0.04 * day.tension)) < 1e-6, `vein ${i} ${v}`));
    assert.ok(day.lampOpacity >= 0.35 * 0.25 - 1e-12 && day.lampOpacity <= 0.55 * 0.25 + 1e-12, `lamps ${day.lampOpacity}`);
    assert.ok(day.mistOpacity < 0.3 * 0.3, `mist ${day.mistOpacity}`);
    assert.ok(day.canopyOpacity <= 0.2 * (0.06 + 0.35) + 1e-12, `canopy lights ${day.canopyOpacity}`);

    // Every fairy retargeted several times, each time to its first drawn prop (all flashes equal),
    // and circles its target at its hover height.
    for (const s of r.samples) {
      for (const f of s.fairies) {
        if (f.retargets > 0) {
          assert.equal(f.draws.length, 5);
          assert.equal(f.target, f.draws[0], `at ${s.t}: drew ${f.draws}, took ${f.target}`);
        }
        assert.ok(f.timer > -1e-9 && f.timer <= 7, `timer ${f.timer}`);
      }
      assert.ok(s.props.every((x) => x === s.props[0]), `flashes differ at ${s.t}`);
    }
    r.t180.fairies.forEach((f, i) => assert.ok(f.retargets >= 180 / 7 - 1 && f.retargets <= 180 / 3 + 1, `fairy ${i} retargeted ${f.retargets} times`));
    // By night with nothing flashing each halo glows at its floor.
    t20.fairies.forEach((f, i) => assert.ok(near(f.halo, 0.25, 1e-12), `halo ${i} ${f.halo}`));
  });

  test("drops alternate awakening and fairy storm and reset the overdue counter; the stag crosses on changes while none walks; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "elderwood", detail: 0.2, seed: 6, scenario: {} });
      // Fed straight to the world: the tracker's refractory keeps real changes 20 s apart.
      rig.scriptSections([
        { at: 2, kind: "drop" },
        { at: 4, kind: "shift" },
        { at: 12, kind: "drop" },
        { at: 14, kind: "breakdown" },
      ]);
      const max = {};
      const until = (sec) => {
        const out = rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 1200, track });
        for (const k of track) max[k] = Math.max(max[k] ?? -Infinity, out.max[k]);
        const p = out.probe;
        return { ...p, fairies: undefined };
      };
      const out = { pre: until(1.9), drop: until(2.5), shift: until(4.5), done: until(9.5), storm: until(12.5), stag2: until(14.5), later: until(90) };
      out.max = max;
      rig.stop();
      return out;
    }, SOURCE_LAYER);

    assert.equal(r.pre.setPieces, 0);
    assert.ok(r.pre.dropOverdue > 31.8, `overdue ${r.pre.dropOverdue}`);
    const d = r.drop;
    assert.equal(d.setPieces, 1);
    assert.equal(d.awakenings, 1);
    assert.ok(near(d.awaken, Math.exp(-d.dropOverdue / 3), 1e-9), `awaken ${d.awaken} after ${d.dropOverdue}`);
    assert.ok(d.dropOverdue > 0.45 && d.dropOverdue < 0.55);
    assert.equal(d.stags, 1);
    assert.ok(d.stag.visible);
    const k = d.stagT / 7;
    assert.ok(near(d.stag.x, -40 + 80 * k) && near(d.stag.y, 0.4 * Math.abs(Math.sin(26 * k))) && d.stag.z === -64, JSON.stringify(d.stag));

    assert.equal(r.shift.setPieces, 1, "a shift is no drop");
    assert.equal(r.shift.stags, 1, "no second stag while one walks");
    assert.equal(r.done.stagT, -1);
    assert.equal(r.done.stag.visible, false);

    assert.equal(r.storm.setPieces, 2);
    assert.equal(r.storm.storms, 1);
    assert.equal(r.storm.awakenings, 1);
    assert.equal(r.storm.stormLive, true);
    // The burst ages in the step that starts it, the counter from the next.
    assert.ok(near(r.storm.stormAge, r.storm.dropOverdue + 1 / 60, 1e-6), `storm ${r.storm.stormAge} / ${r.storm.dropOverdue}`);
    assert.equal(r.stag2.stags, 2, "the breakdown sends the stag again");
    assert.equal(r.stag2.stormLive, false, "the 2.4 s storm is over by 14.5 s");

    // 78 s after the last drop the counter has fired once more, 70 s after it.
    assert.equal(r.later.setPieces, 3);
    assert.equal(r.later.awakenings, 2);
    assert.ok(near(r.later.dropOverdue, 90 - 12 - 70, 0.05), `overdue ${r.later.dropOverdue}`);
    assert.equal(r.later.stormLive, false, "the 2.4 s storm is over");

    for (const name of SOURCE_LAYER) assert.equal(r.max[name], 0, name);
  });

  test("with sources and beat confidence 0.41 in low-end mode: grove flash, kick, bass, air and mid act, the bob carries the kick; no shadow maps", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "elderwood", detail: 0.2, seed: 5, lowEnd: true, scenario: { sources: "groove", beatConfidence: 0.41 } });
      const out = rig.run(600, { renderEvery: 300, track: [...track, "bob"] });
      rig.stop();
      return { max: out.max, shadows: out.probe.shadows };
    }, SOURCE_LAYER);
    assert.equal(r.max.groveFlash, 1);
    assert.ok(r.max.kickHit > 0.5, `kick ${r.max.kickHit}`);
    assert.ok(r.max.bassGlow > 0.05, `bass ${r.max.bassGlow}`);
    assert.ok(r.max.airShimmer >= 0.4, `air ${r.max.airShimmer}`);
    assert.ok(r.max.midAccent >= 0.4, `mid ${r.max.midAccent}`);
    // Without the kick the bob stays within 0.05.
    assert.ok(r.max.bob > 0.05, `bob ${r.max.bob}`);
    assert.equal(r.shadows, false);
  });
});
