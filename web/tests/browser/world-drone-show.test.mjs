// Drone Show: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "drone-show", counts: { drones: 720, stars: 48, windows: 2, lanterns: 8 }, black: false });

const N = 3600;
const comet = (f, head) => {
  let d = Math.abs(f - head);
  if (d > 0.5) d = 1 - d;
  return 1.8 * Math.exp(-70 * d);
};
const cluster = (id) => [...id].reduce((h, ch) => (31 * h + ch.charCodeAt(0)) & 15, 0);
/** Brightness of drone i in silence: the floor, the three comets and the twinkle at its ungated gain. */
const silentBright = (i, t, phase) => {
  const f = i / N;
  const s = Math.max(0, Math.sin(7 * t + 37.7 * i));
  return 0.2 + comet(f, phase) + comet(f, (phase + 1 / 3) % 1) + comet(f, (phase + 2 / 3) % 1) + s ** 48 * 1.2;
};

describe("Drone Show", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: the first form shows at build, a morph every 5 s, never one of the last four forms, comets at the floor; every glyph rasterises", async () => {
    const r = await page.evaluate(async () => {
      const built = await rig.start({ id: "drone-show", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const first = rig.run(1, { renderEvery: 1 }).probe;
      const before5 = rig.run(Math.round(4.9 * 60) - 1, { renderEvery: 600 }).probe;
      const forms = [first.formIdx];
      let morphs = before5.morphs;
      let last = before5;
      // One morph at most per second of steps: every pick is seen.
      while (rig.time < 75) {
        last = rig.run(60, { renderEvery: 600 }).probe;
        if (last.morphs !== morphs) {
          forms.push(last.formIdx);
          morphs = last.morphs;
        }
      }
      rig.stop();
      return { built, first, before5, forms, last };
    });
    const { built, first, before5, forms, last } = r;
    for (const form of [11, 12, 13, 14, 15, 16, 17, 18, 19]) assert.ok(built.rasters[form] > 50, `form ${form} rasterises to ${built.rasters[form]} points`);
    assert.equal(built.morphs, 0);
    assert.equal(built.morph, 1);
    // Shown at once: the drones sit on the first form's targets around the show centre.
    for (const s of first.sample) {
      assert.deepEqual(s.start, s.target);
      assert.ok(Math.abs(s.pos[1] - 64 - s.target[1]) < 0.26 && Math.abs(s.pos[2] + 110 - s.target[2]) < 0.5, `drone ${s.i} at ${s.pos}`);
    }
    assert.equal(first.morphs, 0);
    assert.equal(before5.morphs, 0, "no morph before 5 s");
    // A morph every 5 s (the timer counts from the last morph's start).
    const times = last.morphTimes;
    assert.ok(times.length >= 8 && last.morphs === forms.length - 1, `morphs ${last.morphs}, forms ${forms.length}`);
    assert.ok(Math.abs(last.morphTimes[0] - (last.morphs - times.length + 1) * 5.0167) < 0.1, `morph times ${times}`);
    for (let k = 1; k < times.length; k++) assert.ok(times[k] - times[k - 1] > 5 && times[k] - times[k - 1] < 5.04, `gap ${times[k] - times[k - 1]}`);
    // The same form never returns within four changes.
    assert.ok(forms.length >= 15, `${forms.length} forms`);
    for (let k = 1; k < forms.length; k++) {
      const recent = forms.slice(Math.max(0, k - 4), k);
      assert.ok(!recent.includes(forms[k]), `form ${forms[k]} after ${recent}`);
    }
    assert.deepEqual(last.recent, forms.slice(-4));
    // Comets keep running at 0.08/s; every drone glows at the floor plus comets and twinkle.
    assert.ok(Math.abs(last.cometPhase - ((0.08 * (last.t + 1 / 60)) % 1)) < 1e-6, `comet phase ${last.cometPhase} at ${last.t}`);
    assert.equal(last.intensity, 0);
    assert.equal(last.rippleRadius > 70, true, "no ripple in silence");
    assert.equal(last.downbeatPulse, 0);
    for (const s of last.sample) {
      const want = silentBright(s.i, last.t, last.cometPhase);
      assert.ok(Math.abs(s.bright - want) < 1e-4, `drone ${s.i}: ${s.bright} vs ${want}`);
    }
  });

  test("a section change when idle morphs at once, one during a morph starts nothing; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      // The tracker sees each drop about 0.4 s late: the first lands in a hold, the second in a morph.
      const sections = [
        { at: 28.5, kind: "drop" },
        { at: 49, kind: "drop" },
      ];
      await rig.start({ id: "drone-show", detail: 0.2, seed: 6, scenario: { sections } });
      const track = ["low", "mid", "high", "bass", "downbeatPulse"];
      const a = rig.run(Math.round(40 * 60), { renderEvery: 1200, track });
      const b = rig.run(Math.round(20 * 60), { renderEvery: 1200, track });
      rig.stop();
      return { a, b };
    });
    const p = r.b.probe;
    assert.equal(p.sectionChanges, 2);
    const [idle, busy] = p.changeLog;
    assert.ok(idle.started && idle.morph === 1, `first change ${JSON.stringify(idle)}`);
    assert.ok(r.a.probe.morphTimes.includes(idle.t), `a morph began at the change (${idle.t}; ${r.a.probe.morphTimes})`);
    assert.ok(!busy.started && busy.morph < 1, `second change ${JSON.stringify(busy)}`);
    assert.equal(p.changesDuringMorph, 1);
    assert.ok(!p.morphTimes.includes(busy.t));
    // The timer runs on from the change's morph, 5 s at a time, untouched by the second change.
    const after = p.morphTimes.filter((t) => t >= idle.t);
    for (let k = 1; k < after.length; k++) assert.ok(Math.abs(after[k] - after[k - 1] - 5.0167) < 0.02, `morphs ${after}`);
    assert.ok(after.length >= 6);

    // No sources: no takeover, no source ripple, no hits; the beat grid still breathes the swarm.
    for (const run of [r.a, r.b]) {
      for (const k of ["low", "mid", "high", "bass"]) assert.equal(run.max[k], 0, k);
      assert.ok(run.probe.clusterHue.every((h) => h === -1));
      assert.ok(run.probe.clusterLevel.every((l) => l === 0));
      assert.equal(run.probe.ripples.source, 0);
    }
    assert.equal(r.a.max.downbeatPulse, 1, "confident downbeats pulse");
    assert.ok(r.a.probe.ripples.downbeat + r.a.probe.ripples.pulse > 0, "the beat sends ripples");
  });

  test("with sources: each takes the cluster its id hashes to, in its own hue and pan; a kick onset ripples; bass reads the low sources", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "drone-show", detail: 0.2, seed: 4, scenario: { sources: "groove" } });
      const run = rig.run(12 * 60, { renderEvery: 1200, track: ["bass", "low", "high"] });
      rig.stop();
      return run;
    });
    const p = r.probe;
    const hues = { kick: 0.02, snare: 0.12, hats: 0.55, harmony: 0.33, bass: 0.75 };
    const want = new Array(16).fill(-1);
    for (const id of ["kick", "snare", "hats", "harmony", "bass"]) want[cluster(id)] = hues[id];
    p.clusterHue.forEach((h, c) => assert.ok(Math.abs(h - want[c]) < 1e-6, `cluster ${c}: ${h} vs ${want[c]}`));
    p.clusterLevel.forEach((l, c) => assert.ok(want[c] === -1 ? l === 0 : l >= 0, `cluster ${c} level ${l}`));
    assert.ok(p.ripples.source > 0, "kick onsets ripple");
    assert.ok(r.max.bass > 0 && r.max.low > 0 && r.max.high > 0, `hits ${JSON.stringify(r.max)}`);
  });
});
