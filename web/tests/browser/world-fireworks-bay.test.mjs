// Fireworks Bay: the world contract, then its launches, shell pool, volleys and finale read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "fireworks-bay",
  counts: { cloud: 244, shells: 26, reflections: 26, lasers: 6, buildings: 38, boats: 3, ships: 2 },
  black: false,
});

/** The stage position of a voice or hashed source index, as the world spreads it. */
const spreadPan = (pan, i) => (Math.abs(pan) < 0.04 ? (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65) : Math.sign(pan) * Math.sqrt(Math.abs(pan)));
const idHash = (id) => [...id].reduce((h, c) => (31 * h + c.charCodeAt(0)) & 15, 0);
const POWER = { kick: 1, drums: 0.95, bass: 0.9, snare: 0.6, vocals: 0.6, harmony: 0.55, guitar: 0.55, piano: 0.55, other: 0.5, band: 0.5, air: 0.42, hats: 0.32 };

describe("Fireworks Bay", () => {
  let page;
  worldPage((p) => (page = p));

  test("at energy 0.02 nothing launches, not on voice onsets, downbeats or a drop; the pool takes the lowest free shell and drops the 27th burst; a shell in flight finishes", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "fireworks-bay", detail: 1, seed: 5, scenario: { energy: 0.02, sources: "empty", sections: [{ at: 25, kind: "drop" }] } });
      const quiet = rig.run(30 * 60, { renderEvery: 100000 }).probe;
      const w = rig.world;
      // 27 instant bursts in one step: 26 shells, lowest first, and one dropped.
      const got = Array.from({ length: 27 }, (_, k) => w.launchAt(0.5, 0.5, k / 27, 0.5, k));
      const full = rig.run(1, { renderEvery: 100000 }).probe;
      const spent = rig.run(104, { renderEvery: 100000 }).probe;
      const first = w.launchAt(0, 0.5, 0.1, 1, 0);
      rig.run(60, { renderEvery: 100000 });
      const second = w.launchAt(0, 0.5, 0.1, 1, 1);
      rig.run(50, { renderEvery: 100000 });
      const third = w.launchAt(0, 0.5, 0.1, 1, 2);
      const reuse = rig.probe();
      rig.run(120, { renderEvery: 100000 });
      // A rising shell launched by hand while the world hears nothing still rises, bursts and ends.
      const render = { hueBase: 200, hueRange: 120, saturation: 80, lightness: 60 };
      const rising = w.launch(3, -0.5, 1, render);
      const up = rig.run(20, { renderEvery: 100000 }).probe;
      const burst = rig.run(20, { renderEvery: 100000 }).probe;
      const done = rig.run(110, { renderEvery: 100000 }).probe;
      rig.stop();
      return { quiet, got, full, spent, first, second, third, reuse, rising, up, burst, done };
    });
    const q = r.quiet;
    assert.equal(q.audible, false);
    assert.equal(q.shadows, false, "no shadows, low-end or not");
    assert.equal(q.section.kind, "drop", "the drop was seen");
    assert.deepEqual(q.launches, { voice: 0, source: 0, volley: 0, finale: 0, dropped: 0 });
    assert.equal(q.finale, 0);
    assert.ok(q.active.every((a) => !a));

    assert.deepEqual(r.got, [...Array.from({ length: 26 }, (_, k) => k), -1]);
    assert.equal(r.full.launches.dropped, 1);
    assert.ok(r.full.bursting.every((b) => b), "instant bursts burst on the next update");
    assert.ok(r.spent.active.every((a) => !a), "every shell is free 1.7 s after its burst");
    assert.deepEqual([r.first, r.second, r.third], [0, 1, 0], "the lowest free shell is used first");
    assert.equal(r.reuse.active[1], true);

    assert.equal(r.rising, 0);
    assert.equal(r.up.bursting[0], false);
    assert.ok(r.up.shellY[0] > 5, `rising head at ${r.up.shellY[0]}`);
    assert.ok(r.up.reflection[0] > 0 && r.up.reflection[0] <= 0.4);
    assert.equal(r.burst.bursting[0], true, "a rising shell bursts after 0.5 s");
    assert.ok(r.burst.reflection[0] < 0.3 && r.burst.reflection[0] > 0.2);
    assert.equal(r.done.active[0], false);
    assert.equal(r.done.launches.voice, 1);
  });

  test("direct bursts: height 15 + 24·power + 10·amp + 0…6, colour HSL(hue mod 1, 0.9, 0.6), pan spread by the seed", async () => {
    const cases = [
      { pan: 0, amp: 0.5, hue: 1.25, power: 1, seed: 0 },
      { pan: 0, amp: 0.2, hue: 0.5, power: 0.32, seed: 1 },
      { pan: -0.81, amp: 1, hue: 0, power: 0.5, seed: 6 },
      { pan: 0, amp: 0.8, hue: 0.3, power: 0.95, seed: idHash("kick") },
    ];
    const r = await page.evaluate(async (cases) => {
      await rig.start({ id: "fireworks-bay", detail: 1, seed: 9, scenario: { music: "silence" } });
      const w = rig.world;
      const shells = cases.map((c) => w.launchAt(c.pan, c.amp, c.hue, c.power, c.seed));
      const p = rig.probe();
      rig.stop();
      return { shells, log: p.log, color: p.shellColor };
    }, cases);
    assert.deepEqual(r.shells, [0, 1, 2, 3]);
    cases.forEach((c, k) => {
      const e = r.log[k];
      const low = 15 + 24 * c.power + 10 * c.amp;
      assert.ok(e.y >= low && e.y <= low + 6, `height ${e.y} for ${JSON.stringify(c)}`);
      assert.ok(Math.abs(e.x - 70 * spreadPan(c.pan, c.seed)) <= 4, `x ${e.x} for ${JSON.stringify(c)}`);
      assert.ok(e.z >= -130 && e.z <= -60);
    });
    // hue 1.25 is hue 0.25 (chartreuse): green highest, blue lowest.
    const [red, green, blue] = r.color[0];
    assert.ok(green > red && red > blue, `colour ${r.color[0]}`);
  });

  test("with sources only source hits burst, in the sky at their kind's height; confident downbeats add 2 + floor(4·energy) bursts", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "fireworks-bay", detail: 0.2, seed: 11, scenario: { sources: "stems" } });
      // Every frame: a reflection shows only under a burst the detail scale draws.
      const stray = [];
      let cut = 0;
      // The first render applies the detail scale.
      rig.run(1, { renderEvery: 1 });
      for (let k = 0; k < 20 * 60; k++) {
        const q = rig.run(1, { renderEvery: 100000, last: false }).probe;
        for (let i = 0; i < q.active.length; i++) {
          if (!q.burstDrawn[i] && q.active[i]) cut++;
          if (q.reflectionShown[i] && !q.burstDrawn[i]) stray.push([k, i]);
        }
      }
      const p = rig.run(1, { renderEvery: 100000 }).probe;
      rig.stop();
      return { ...p, stray, cut };
    });
    assert.ok(r.cut > 0, "some shells fly past the drawn part of the cloud");
    assert.deepEqual(r.stray.slice(0, 5), [], "reflections of undrawn bursts");
    assert.equal(r.launches.voice, 0, "voice onsets launch nothing while sources come");
    assert.ok(r.launches.source > 10, `source bursts ${r.launches.source}`);
    assert.ok(r.volley.count >= 5, `volleys ${r.volley.count}`);
    assert.equal(r.volley.n, 2 + Math.floor(4 * r.volley.energy));
    const sources = r.log.filter((e) => e.why === "source");
    assert.ok(sources.length > 0);
    for (const e of sources) {
      assert.ok(Object.values(POWER).includes(e.power), `power ${e.power}`);
      const low = 15 + 24 * e.power + 10 * e.amp;
      assert.ok(e.y >= low && e.y <= low + 6, `source burst at ${e.y}, power ${e.power}, amp ${e.amp}`);
    }
    for (const e of r.log.filter((x) => x.why === "volley")) assert.equal(e.power, 0.95);
  });

  test("without a tempo no downbeat volley comes; voice onsets launch rising shells", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "fireworks-bay", detail: 0.2, seed: 12, lowEnd: true, scenario: { noBeat: true } });
      const p = rig.run(12 * 60, { renderEvery: 100000 }).probe;
      rig.stop();
      return p;
    });
    assert.equal(r.volley.count, 0);
    assert.equal(r.launches.volley, 0);
    assert.equal(r.launches.source, 0);
    assert.ok(r.launches.voice > 10, `voice launches ${r.launches.voice}`);
    for (const e of r.log.filter((x) => x.why === "voice")) assert.ok(e.y === 0.5 && e.power === 0);
    assert.equal(r.shadows, false, "low-end changes nothing: there are no shadows either way");
    assert.equal(r.ao, false);
  });

  test("a drop while audible fires all sixteen voices at once; the finale decays over 1.6 s; lasers follow amp × tonality", async () => {
    // Eight voices sound steadily without onsets (tonal 0.5), so only the drop launches.
    const voices = Array.from({ length: 8 }, (_, i) => ({ amp: i === 6 ? 0.6 : 0.3, pan: i === 6 ? 0.49 : 0 }));
    const r = await page.evaluate(async (voices) => {
      await rig.start({ id: "fireworks-bay", detail: 1, seed: 13, scenario: { voices, energy: 0.5, sections: [{ at: 25, kind: "drop" }] } });
      const before = rig.run(24 * 60, { renderEvery: 100000 }).probe;
      let fired = rig.probe();
      for (let steps = 0; fired.launches.finale === 0 && steps < 8 * 60; steps++) fired = rig.run(1, { renderEvery: 100000, last: false }).probe;
      const later = rig.run(96, { renderEvery: 100000 }).probe;
      rig.stop();
      return { before, fired, later };
    }, voices);
    const b = r.before;
    assert.equal(b.finale, 0);
    assert.deepEqual(b.launches, { voice: 0, source: 0, volley: 0, finale: 0, dropped: 0 });
    assert.ok(Math.abs(b.laserOpacity[0] - 0.55 * 0.6 * 0.5) < 1e-6, `laser 0 (voice 6) opacity ${b.laserOpacity[0]}`);
    assert.ok(Math.abs(b.laserOpacity[1] - 0.55 * 0.3 * 0.5) < 1e-6, `laser 1 (voice 7) opacity ${b.laserOpacity[1]}`);
    assert.ok(b.laserOpacity.slice(2).every((o) => o === 0), "lasers of missing voices stay dark");
    assert.ok(b.laserPhase[0] > b.laserPhase[1], "a louder sustain sways faster");

    const f = r.fired;
    assert.equal(f.section.kind, "drop");
    assert.equal(f.finale, 1);
    assert.deepEqual(f.launches, { voice: 0, source: 0, volley: 0, finale: 16, dropped: 0 });
    const fin = f.log.filter((e) => e.why === "finale");
    assert.deepEqual(fin.map((e) => e.shell), Array.from({ length: 16 }, (_, i) => i));
    assert.deepEqual(fin.map((e) => e.amp), Array.from({ length: 16 }, (_, i) => (i === 6 ? 0.6 : 0.5)), "amp max(0.5, voice amp), 0.5 when missing");
    assert.ok(Math.abs(fin[6].x - 70 * 0.7) <= 4, `voice 6 at pan 0.49: x ${fin[6].x}`);
    assert.ok(Math.abs(fin[15].x - 70) <= 4, `missing voice 15 takes pan 1: x ${fin[15].x}`);
    assert.ok(Math.abs(fin[8].x - 70 * Math.sqrt(1 / 15)) <= 4, `missing voice 8 takes pan 1/15: x ${fin[8].x}`);
    assert.ok(f.laserOpacity.slice(2).every((o) => Math.abs(o - 0.12) < 1e-6), "the finale lights every laser by 0.12");
    // 96 steps is 1.6 s: the finale is down to 1/e.
    assert.ok(Math.abs(r.later.finale - Math.exp(-1)) < 1e-3, `finale after 1.6 s ${r.later.finale}`);
  });
});
