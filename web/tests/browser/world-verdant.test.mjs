// Verdant: the world contract, then its day and night, drops, parrot and source layer read
// through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "verdant", counts: { trunks: 30, canopies: 30, fireflies: 52, butterflies: 8, plants: 16, mist: 14 }, black: false });

const spreadPan0 = (i) => (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65);
/** Plants whose main glow is a single base + a·amp + f·flash term, with that base. */
const BASE = { 0: 0.08, 4: 0.06, 5: 0.05, 7: 0.08, 8: 0.08, 9: 0.1, 11: 0.08, 12: 0.08, 14: 0.1 };
const SOURCE_LAYER = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) < eps, `${what}: ${a} vs ${b}`);

describe("Verdant", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence at intensity 0: opens in full night, day breaks at about 139 s and is full by 175 s; plants keep their night-scaled base glow and land by index", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "verdant", detail: 0.2, seed: 11, intensity: 0, scenario: { music: "silence" } });
      const track = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
      const until = (sec) => rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 100000, track });
      const out = { open: until(1 / 60).probe };
      out.dark = until(138).probe;
      out.dawn = until(140).probe;
      const day = until(176);
      out.day = day.probe;
      out.max = day.max;
      rig.stop();
      return out;
    });
    const { open, dark, dawn, day } = r;
    near(open.dayPhase, 0.8, 1e-3, "opening day phase");
    assert.equal(open.darkness, 1);
    assert.equal(open.nightGlow, 1);
    const daylightButterflies = 0.2 + 0.5 * open.richness;
    near(open.butterflyOpacity, 0.25 * daylightButterflies, 1e-9, "butterflies at a quarter of daylight");
    near(open.fireflyOpacity, 0.25 + 0.55 * open.richness, 1e-9, "fireflies at full night");
    for (const [k, base] of Object.entries(BASE)) {
      const p = open.plants[k];
      assert.equal(p.amp, 0);
      assert.equal(p.flash, 0);
      near(p.glow, base, 1e-9, `plant ${k} at night`);
    }

    assert.equal(dark.daylight, 0, "still night at 138 s");
    assert.ok(dawn.daylight > 0 && dawn.daylight < 0.2, `day breaks by 140 s (${dawn.daylight})`);
    assert.equal(day.daylight, 1);
    near(day.nightGlow, 0.35, 1e-9, "night glow by day");
    assert.equal(day.fireflyOpacity, 0, "fireflies show only source flashes");
    near(day.butterflyOpacity, daylightButterflies, 1e-9, "butterflies at daylight opacity");
    for (const [k, base] of Object.entries(BASE)) near(day.plants[k].glow, 0.35 * base, 1e-9, `plant ${k} by day`);

    // 176 s at speed 7 walks the corridor more than three times: every plant has come round.
    assert.equal(day.speed, 7);
    day.plants.forEach((p, k) => {
      assert.ok(p.recycles >= 3, `plant ${k} recycled ${p.recycles}`);
      assert.ok(Math.abs(p.x - spreadPan0(k) * 34) <= 3 + 1e-9, `plant ${k} at x ${p.x}, place ${spreadPan0(k) * 34}`);
      assert.ok(Math.abs(p.x) >= 6, `plant ${k} out of the path`);
      assert.ok(p.y >= 2 && p.y <= 11);
    });
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.equal(day.wavesStarted, 0, "no kick wave in silence");
  });

  test("drops bring falls surge, butterfly storm, falls surge; each change sends the parrot's 5 s crossing; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 50, kind: "drop" },
        { at: 75, kind: "drop" },
      ];
      await rig.start({ id: "verdant", detail: 0.2, seed: 12, scenario: { sections } });
      const track = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
      const max = {};
      const keep = (run) => {
        for (const [k, v] of Object.entries(run.max)) max[k] = Math.max(max[k] ?? -Infinity, v);
        return run.probe;
      };
      const until = (sec) => keep(rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 100000, track }));
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 110) keep(rig.run(15, { renderEvery: 100000, last: false, track }));
        return rig.probe();
      };
      const out = { t20: until(20) };
      out.surge = toDrop(1);
      out.later = until(rig.time + 2);
      out.parrotDone = until(rig.time + 3.5);
      out.storm = toDrop(2);
      out.stormLater = until(rig.time + 2);
      out.third = toDrop(3);
      out.max = max;
      rig.stop();
      return out;
    });
    const dt = 1 / 60;
    assert.equal(r.t20.dropFlip, 0);
    assert.equal(r.t20.parrotT, -1);
    assert.equal(r.t20.parrot.visible, false);

    const s = r.surge;
    assert.equal(s.dropFlip, 1);
    assert.equal(s.parrotFlights, 1);
    assert.ok(s.parrotT > 0 && s.parrotT < 0.27, `parrot clock ${s.parrotT}`);
    near(s.fallsSurge, Math.exp(-(s.parrotT - dt) / 3), 1e-6, "falls surge");
    assert.equal(s.butterStorm, 0);
    near(s.fallsOpacity, 0.5 + 0.3 * s.intensity + 0.15 * s.rain + 0.25 * s.fallsSurge, 1e-6, "falls opacity");

    const l = r.later;
    near(l.fallsSurge, Math.exp(-(l.parrotT - dt) / 3), 1e-6, "falls surge 2 s on");
    const u = l.parrotT / 5;
    assert.ok(l.parrot.visible);
    near(l.parrot.x, l.parrotDir * (-30 + 60 * u), 1e-6, "parrot x");
    near(l.parrot.y, 7 + 2.4 * Math.sin(2.4 * Math.PI * u), 1e-6, "parrot height");
    assert.equal(l.parrot.z, -34);
    assert.equal(r.parrotDone.parrotT, -1, "the crossing ends after 5 s");
    assert.equal(r.parrotDone.parrot.visible, false);

    const st = r.storm;
    assert.equal(st.dropFlip, 2);
    assert.equal(st.parrotFlights, 2);
    near(st.butterStorm, Math.exp(-(st.parrotT - dt) / 4), 1e-6, "butterfly storm");
    assert.ok(st.fallsSurge < 0.01, "no surge on the storm drop");
    const sl = r.stormLater;
    near(sl.butterStorm, Math.exp(-(sl.parrotT - dt) / 4), 1e-6, "butterfly storm 2 s on");
    near(sl.butterflyOpacity, (0.2 + 0.5 * sl.richness) * (0.25 + 0.75 * sl.daylight) + 0.5 * sl.butterStorm, 1e-6, "storm opacity");

    assert.equal(r.third.dropFlip, 3);
    assert.equal(r.third.parrotFlights, 3);
    assert.ok(r.third.fallsSurge > 0.89, `the third drop surges again (${r.third.fallsSurge})`);

    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.ok(r.third.wavesStarted > 0, "the low voices alone send kick waves");
  });

  test("sources: beat confidence 0.40 gives no grove flash, 0.8 does; kick, bass, air and mid read their sources", async () => {
    const r = await page.evaluate(async () => {
      const track = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];
      const out = {};
      for (const c of [0.4, 0.8]) {
        await rig.start({ id: "verdant", detail: 0.2, seed: 13, scenario: { sources: "groove", beatConfidence: c } });
        out[c] = rig.run(8 * 60, { renderEvery: 100000, track }).max;
      }
      rig.stop();
      return out;
    });
    const low = r["0.4"];
    assert.equal(low.groveFlash, 0, "no grove flash without a beat lock");
    assert.ok(low.kickHit > 0.5, `kick ${low.kickHit}`);
    assert.ok(low.bassGlow > 0.05, `bass ${low.bassGlow}`);
    assert.ok(low.airShimmer > 0.3, `air ${low.airShimmer}`);
    assert.ok(low.midAccent > 0.3, `mid ${low.midAccent}`);
    assert.equal(r["0.8"].groveFlash, 1);
  });
});
