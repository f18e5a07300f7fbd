// River Run: the world contract, then its day, chop, spray and set pieces read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "river-run", counts: { banks: 12, pines: 16, spray: 5, features: 16, mist: 10, salmon: 5 }, black: false });

const PICTURES = join(fileURLToPath(new URL(".", import.meta.url)), "worlds", "pictures");

// The chop everything on the river rides, at world (x, z) after `dist` travelled.
const waveY = (x, z, t, c, dist) => {
  const zr = z - dist;
  return (0.12 + 0.3 * c) * Math.sin(0.5 * x + 0.3 * zr + 2.4 * t) + (0.08 + 0.22 * c) * Math.sin(0.7 * zr - 3.1 * t);
};
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
const rgb = (hex) => [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];
const dist3 = (a, b) => Math.hypot(...rgb(a).map((v, i) => v - rgb(b)[i]));

describe("River Run", () => {
  let page;
  worldPage((p) => (page = p));

  test("opens at noon with the bloom raised and halved; silence at intensity and density 0 throws no spray, keeps the smallest chop and reaches full night at about 81 s", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "river-run", detail: 0.2, seed: 3, intensity: 0, density: 0, scenario: { music: "silence" } });
      const first = rig.run(1, { renderEvery: 100000 }).probe;
      const track = ["churn", "tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const dusk = rig.run(Math.round(80.9 * 60) - 1, { renderEvery: 100000, track });
      const night = rig.run(Math.round(0.6 * 60), { renderEvery: 100000 }).probe;
      rig.stop();
      return { first, dusk: dusk.probe, max: dusk.max, night };
    });
    const { first, dusk, night } = r;
    assert.equal(first.daylight, 1);
    near(first.bloomThreshold, 1.4, 1e-9, "bloom threshold at noon");
    // The base sets 0.45 (no pulse, intensity 0); the rig halves it by day; nothing adds in silence.
    near(first.bloomStrength, 0.225, 1e-9, "bloom strength at noon");
    near(first.speed, 8, 1e-12, "speed at intensity 0");

    for (const k of ["churn", "tideSurge", "bassSwell", "kickHit", "airShimmer"]) assert.equal(r.max[k], 0, k);
    assert.equal(dusk.chopA, 0.12);
    assert.equal(dusk.chopB, 0.08);
    assert.deepEqual(dusk.sprayBursts, new Array(16).fill(0));
    assert.ok(dusk.darkness < 1, `still some light at ${dusk.time} s: darkness ${dusk.darkness}`);
    assert.equal(night.darkness, 1, `full night at ${night.time} s`);

    // The river's vertices and the floating features all sit on the same chop.
    for (const v of dusk.riverSample) near(v[1], waveY(v[0], v[2], dusk.time, 0, dusk.dist), 1e-4, `river vertex ${v}`);
    dusk.features.forEach((f, k) => near(f.y, waveY(f.x, f.z, dusk.time, 0, dusk.dist), 1e-9, `feature ${k} height`));
    dusk.features.forEach((f, k) => assert.ok(Math.abs(f.x) >= 5 && Math.abs(f.x) <= 10, `feature ${k} at x ${f.x} stays off the channel`));
  });

  test("one voice with an onset on every frame throws one spray burst per 1.1 s; no other voice sprays", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "river-run", detail: 0.2, seed: 4, intensity: 0.4, scenario: { music: "silence", hammer: [3], hammerFrom: 1 } });
      rig.run(60, { renderEvery: 100000 });
      const out = rig.run(6 * 60, { renderEvery: 100000, trace: ["sprayLast.3"] });
      rig.stop();
      return { probe: out.probe, trace: out.trace["sprayLast.3"] };
    });
    const times = [...new Set(r.trace)].filter((x) => x >= 0);
    assert.equal(r.probe.sprayBursts[3], times.length);
    assert.ok(times.length >= 5 && times.length <= 6, `bursts at ${times}`);
    for (let i = 1; i < times.length; i++) {
      const gap = times[i] - times[i - 1];
      assert.ok(gap >= 1.1 - 1e-6 && gap < 1.1 + 2.5 / 60, `gap ${gap} between bursts`);
    }
    near(times[0], 1, 1e-9, "the first onset bursts at once");
    r.probe.sprayBursts.forEach((n, k) => k !== 3 && assert.equal(n, 0, `voice ${k}`));
  });

  test("drops go waterfall, salmon, waterfall, and a salmon drop while a run lasts is skipped; the deer comes on a change when none is shown; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "river-run", detail: 0.2, seed: 5, intensity: 0.5 });
      rig.scriptSections([
        { at: 2, kind: "drop" },
        { at: 4, kind: "shift" },
        { at: 13, kind: "shift" },
        { at: 16, kind: "drop" },
        { at: 17.5, kind: "drop" },
        { at: 19, kind: "drop" },
      ]);
      const track = ["tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const pick = (p) => JSON.parse(JSON.stringify(p));
      const out = {};
      const before = rig.run(120, { renderEvery: 100000, track });
      out.before = pick(before.probe);
      out.max = before.max;
      out.drop = pick(rig.run(1, { renderEvery: 1, picture: "drop" }).probe);
      out.dropPng = rig.png("drop");
      const after = rig.run(90, { renderEvery: 100000, trace: ["speed", "plunge", "fall", "camera.position.y", "bob"] });
      out.after = after.trace;
      out.afterProbe = pick(after.probe);
      out.t4 = pick(rig.run(Math.round(4.5 * 60) - Math.round(rig.time * 60), { renderEvery: 100000 }).probe);
      out.t13 = pick(rig.run(Math.round(13.2 * 60) - Math.round(rig.time * 60), { renderEvery: 100000 }).probe);
      out.t16 = pick(rig.run(Math.round(16.05 * 60) - Math.round(rig.time * 60), { renderEvery: 100000 }).probe);
      out.t19 = pick(rig.run(Math.round(19.5 * 60) - Math.round(rig.time * 60), { renderEvery: 100000 }).probe);
      const rest = rig.run(Math.round(23.2 * 60) - Math.round(rig.time * 60), { renderEvery: 100000, track });
      out.t23 = pick(rest.probe);
      out.max2 = rest.max;
      rig.stop();
      return out;
    });
    if (process.env.TAVRO_UPDATE_PICTURES === "1") {
      mkdirSync(PICTURES, { recursive: true });
      writeFileSync(join(PICTURES, "river-run-drop.png"), Buffer.from(r.dropPng.split(",")[1], "base64"));
    }
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) {
      assert.equal(r.max[k], 0, k);
      assert.equal(r.max2[k], 0, k);
    }
    assert.equal(r.before.fall, 0);
    assert.equal(r.before.deerVisits, 0);
    near(r.before.speed, 18, 1e-12, "speed at intensity 0.5");

    // The waterfall: fall 1, the camera drops 5.6, the ride runs 2.2 times as fast.
    const d = r.drop;
    assert.equal(d.falls, 1);
    assert.equal(d.dropFlip, 1);
    assert.equal(d.fall, 1);
    near(d.plunge, 5.6, 1e-9, "plunge");
    near(d.cameraY, 2.6 + d.bob - 5.6, 1e-9, "camera height");
    near(d.mistOpacity, 0.04 + 0.06 * d.churn + 0.04 * d.rain + 0.25, 1e-9, "mist whites out");
    const a = r.after;
    near(a.speed[0], 18 * 2.2, 1e-9, "speed the step after the drop");
    const back = a.plunge.findIndex((p) => p === 0);
    const since = (back + 1) / 60;
    near(since, 1.8 * Math.log(1 / 0.6), 1 / 60 + 1e-9, "the camera is back once fall is below 0.6");
    assert.ok(a.fall[back] <= 0.6 && a.fall[back - 1] > 0.6);
    a["camera.position.y"].forEach((y, i) => i >= back && near(y, 2.6 + a.bob[i], 1e-6, `camera at step ${i}`));
    // The spray white-out leans sky and fog toward 0xC8D8DC while fall > 0.02, and only then.
    for (const p of [d, r.afterProbe]) {
      assert.ok(p.fall > 0.02);
      assert.equal(p.fogColor, p.sky);
      assert.ok(dist3(p.sky, 0xc8d8dc) < dist3(p.rigSky, 0xc8d8dc) - 4, `sky ${p.sky.toString(16)} leans from ${p.rigSky.toString(16)} at fall ${p.fall}`);
    }
    assert.ok(r.t13.fall < 0.02);
    assert.equal(r.t13.sky, r.t13.rigSky);
    assert.equal(r.t13.fogColor, r.t13.rigSky);

    // The deer came with the drop and stays alone until it leaves.
    assert.equal(d.deerVisits, 1);
    assert.equal(d.deer.visible, true);
    assert.equal(Math.abs(d.deer.x), 13.5);
    assert.equal(d.deer.y, 0.4);
    near(d.deer.ry, d.deerSide > 0 ? Math.PI + 0.5 : -0.5, 1e-12, "the deer faces the water");
    const t4 = r.t4;
    assert.equal(t4.deerVisits, 1, "a change while the deer is shown sends no other");
    near(t4.deerHead, Math.max(0, Math.sin(2 * Math.PI * (t4.deerT / 10) - Math.PI / 2)) * 0.9, 1e-12, "head lowers to drink");
    near(t4.deer.z, -60 + (t4.dist - d.dist) + (d.speed / 60), 1e-6, "the deer drifts with the river");
    // At 18 units/s or more it passes z = 24 before its 10 s are out.
    assert.equal(r.t13.deerVisits, 2, "the deer left before the second change and came again");
    assert.ok(r.t13.deerT >= 0 && r.t13.deerT < 0.3);

    // Salmon on the second drop; a third drop is a waterfall; a fourth while the run lasts is skipped.
    const s = r.t16;
    assert.equal(s.dropFlip, 2);
    assert.equal(s.salmonRuns, 1);
    assert.equal(s.falls, 1);
    assert.ok(s.fall < 0.01, "no plunge on the salmon drop");
    assert.equal(s.deerVisits, 2);
    const t19 = r.t19;
    assert.equal(t19.dropFlip, 4);
    assert.equal(t19.falls, 2);
    assert.equal(t19.salmonRuns, 1);
    near(t19.salmonT, t19.time - 16, 1.5 / 60, "the run was not restarted");
    const u = t19.salmonT / 7;
    let shown = 0;
    t19.salmon.forEach((f, k) => {
      const p = 4 * u + 0.45 * k;
      near(f.leap, Math.abs(Math.sin(Math.PI * p)) * 2.2, 1e-9, `fish ${k} leap`);
      near(f.x, 8 * Math.sin(2.7 * k), 1e-9, `fish ${k} x`);
      near(f.z, -26 - 7 * k + 12 * u, 1e-9, `fish ${k} z`);
      near(f.y, waveY(f.x, f.z, t19.time, t19.churn, t19.dist) + f.leap - 0.4, 1e-9, `fish ${k} height`);
      assert.equal(f.visible, f.leap > 0.12, `fish ${k} shows only above the water`);
      // Nose up while it rises: the pitch has the sign of the leap's slope.
      const slope = Math.sin(Math.PI * p) * Math.cos(Math.PI * p);
      if (Math.abs(slope) > 0.05) assert.equal(Math.sign(f.pitch), Math.sign(slope), `fish ${k} pitch ${f.pitch}`);
      if (f.visible) shown++;
    });
    assert.ok(shown > 0);
    assert.equal(r.t23.salmonT, -1, "the run ends after 7 s");
    assert.ok(r.t23.salmon.every((f) => !f.visible));
  });
});
