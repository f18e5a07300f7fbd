// Canyon Drive: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "canyon-drive", counts: { dashes: 5, mesas: 5, dust: 52, landmarks: 16, weeds: 6, cacti: 9, climbers: 3 }, black: false });

// Each landmark's main glowing part at amp 0 and flash 0 (the dust devil's lowest mote: 0.32 · 0.15).
const BASE_GLOW = [0.04, 0.04, 0.05, 0.06, 0.06, 0.05, 0.05, 0.04, 0.5, 0.04, 0.06, 0.08, 0.06, 0.08, 0.05, 0.048];
const SOURCE_LAYER = ["driveFlash", "kick", "bassGlow", "air", "beatPump"];
const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

describe("Canyon Drive", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence on a low-end machine: base glow, sun at 0.55, weeds roll at wind 3, no drop set piece in 100 s, no shadow maps", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "canyon-drive", detail: 0.2, seed: 2, lowEnd: true, scenario: { music: "silence" } });
      const early = rig.run(600, { renderEvery: 600 }).probe;
      const next = rig.run(1, { renderEvery: 1 }).probe;
      const late = rig.run(100 * 60 - 601, { renderEvery: 3000, track: ["blaze", "coyoteT", "dropCount"] });
      rig.stop();
      return { early, next, late: late.probe, max: late.max };
    });
    const { early, next, late, max } = r;
    assert.equal(early.speed, 9);
    early.landmarks.forEach((l, i) => {
      assert.equal(l.amp, 0, `landmark ${i} amp`);
      assert.equal(l.flash, 0, `landmark ${i} flash`);
      assert.ok(close(l.glow, BASE_GLOW[i]), `landmark ${i} glow ${l.glow}`);
    });
    assert.ok(close(early.sunGlow, 0.55) && close(late.sunGlow, 0.55), `sun ${early.sunGlow} ${late.sunGlow}`);
    assert.equal(early.wind, 3);
    early.weeds.forEach((w, k) => {
      const n = next.weeds[k];
      const restarted = n.x >= -70 && n.x <= -40 && n.z >= -160 && n.z <= -20;
      assert.ok(restarted || close(n.x - w.x, (3 * (0.7 + 0.4 * w.size)) / 60), `weed ${k} from ${w.x} to ${n.x}`);
      assert.ok(n.y >= 0.75 * w.size - 1e-9 && n.y <= 1.2 * w.size + 1e-9, `weed ${k} bounce ${n.y}`);
    });
    assert.ok(late.dist > 890, `travelled ${late.dist}`);
    assert.equal(max.dropCount, 0);
    assert.equal(max.blaze, 0);
    assert.equal(max.coyoteT, -1);
    for (const k of SOURCE_LAYER) assert.equal(late[k], 0, k);
    assert.ok(close(late.dustOpacity, 0.2));
    assert.equal(late.shadows, false);
    assert.equal(late.sunShadow, false);
  });

  test("drops alternate blaze, coyote, blaze; a drop while the coyote is out only counts; any change sends the roadrunner when none runs", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "canyon-drive", detail: 0.2, seed: 6, intensity: 0, scenario: {} });
      rig.scriptSections([
        { at: 1, kind: "drop" },
        { at: 3, kind: "drop" },
        { at: 5, kind: "drop" },
        { at: 6, kind: "drop" },
        { at: 8, kind: "shift" },
        { at: 14, kind: "drop" },
        { at: 16, kind: "drop" },
      ]);
      const trace = ["dropCount", "blaze", "coyoteT", "coyoteZ", "coyote.position.x", "coyoteHead.rotation.x", "moonGlow.material.opacity", "pulse",
        "roadrunnerT", "roadrunnerX", "roadrunner.position.z"];
      const a = rig.run(15 * 60, { renderEvery: 450, track, trace });
      const mid = a.probe;
      rig.setIntensity(1);
      const b = rig.run(6 * 60, { renderEvery: 360, track, trace });
      rig.stop();
      const joined = {};
      for (const k of trace) joined[k] = [...a.trace[k], ...b.trace[k]];
      const max = {};
      for (const k of track) max[k] = Math.max(a.max[k], b.max[k]);
      return { tr: joined, max, mid, end: b.probe };
    }, SOURCE_LAYER);
    const { tr, max, mid, end } = r;
    const at = (sec) => Math.round(sec * 60);
    const count = tr.dropCount;
    const rr = tr.roadrunnerT;
    const coy = tr.coyoteT;

    // The first drop: a blaze that decays with 2.8 s; the roadrunner starts.
    assert.equal(count[at(1) - 1], 0);
    assert.equal(count[at(1)], 1);
    assert.equal(tr.blaze[at(1)], 1);
    assert.ok(close(tr.blaze[at(2)], Math.exp(-1 / 2.8), 1e-6), `blaze after 1 s ${tr.blaze[at(2)]}`);
    assert.equal(coy[at(1)], -1);
    assert.ok(close(rr[at(1)], 1 / 60));
    // It runs 1.8 s at z −24 from x −12 to +12, mirrored by its direction.
    let last = at(1);
    while (rr[last + 1] >= 0) last++;
    assert.ok(Math.abs(last - at(1) - 107) <= 1, `roadrunner ran ${last - at(1)} steps`);
    const dir = Math.sign(tr.roadrunnerX[last]);
    assert.ok(close(tr.roadrunnerX[at(1)], dir * (-12 + 24 / 60 / 1.8)), `starts at ${tr.roadrunnerX[at(1)]}`);
    assert.ok(Math.abs(tr.roadrunnerX[last]) > 11.5 && Math.abs(tr.roadrunnerX[last]) <= 12);
    for (let i = at(1); i <= last; i++) assert.equal(tr["roadrunner.position.z"][i], -24);

    // The second: the coyote on its perch at z −90, x ±(18 … 26), scrolling at speed 9.
    assert.equal(count[at(3)], 2);
    assert.ok(close(coy[at(3)], 1 / 60));
    assert.ok(close(tr.coyoteZ[at(3)], -90 + 9 / 60), `coyote z ${tr.coyoteZ[at(3)]}`);
    const cx = Math.abs(tr["coyote.position.x"][at(3)]);
    assert.ok(cx >= 18 && cx <= 26, `coyote x ${cx}`);
    assert.ok(close(rr[at(3)], 1 / 60), "the roadrunner runs again");
    // It nods and its moon glow swells over its 9 s.
    const k = at(5.5);
    const u = coy[k] / 9;
    assert.ok(close(tr["coyoteHead.rotation.x"][k], -(0.9 + 0.25 * Math.sin(2 * Math.PI * u)), 1e-6));
    assert.ok(close(tr["moonGlow.material.opacity"][k], Math.sin(Math.PI * u) * (0.18 + 0.1 * tr.pulse[k]), 1e-6));

    // The third is a blaze again while the coyote stays out; the fourth only counts.
    assert.equal(count[at(5)], 3);
    assert.equal(tr.blaze[at(5)], 1);
    assert.ok(coy[at(5)] > 1.9);
    assert.equal(count[at(6)], 4);
    assert.ok(close(coy[at(6)], coy[at(6) - 1] + 1 / 60), "the coyote is not restarted");
    assert.ok(close(rr[at(6)], rr[at(6) - 1] + 1 / 60), "the running roadrunner is not restarted");

    // A shift sends the roadrunner and leaves the drops alone.
    assert.equal(count[at(8)], 4);
    assert.ok(close(rr[at(8)], 1 / 60));

    // At speed 9 the coyote leaves after its 9 s, short of z 20.
    let gone = at(3);
    while (coy[gone] >= 0) gone++;
    assert.ok(coy[gone - 1] > 8.95 && tr.coyoteZ[gone - 1] < 20, `left at ${coy[gone - 1]} s, z ${tr.coyoteZ[gone - 1]}`);

    // Drop five is a blaze; landmarks flare with it.
    assert.equal(count[at(14)], 5);
    assert.equal(tr.blaze[at(14)], 1);
    mid.landmarks.forEach((l, i) => {
      const d = l.z + mid.kickWaveZ;
      const wave = 0.4 * Math.exp(-(d * d) / (2 * 13 * 13));
      assert.ok(close(l.flash, Math.min(1.3, mid.vFlash[i] + wave + 0.45 * mid.blaze), 1e-9), `landmark ${i} flash ${l.flash}`);
    });

    // Drop six at intensity 1 (speed 31): the coyote leaves once past z 20, before its 9 s.
    assert.equal(count[at(16)], 6);
    gone = at(16);
    while (coy[gone] >= 0) gone++;
    assert.ok(gone < tr.coyoteT.length, "the second coyote left");
    assert.ok(coy[gone - 1] < 4 && tr.coyoteZ[gone] > 20 && tr.coyoteZ[gone - 1] <= 20, `left at ${coy[gone - 1]} s, z ${tr.coyoteZ[gone]}`);

    // No sources all along: the source layer is 0; shadows come from the sun.
    for (const key of SOURCE_LAYER) assert.equal(max[key], 0, key);
    assert.equal(end.shadows, true);
    assert.equal(end.sunShadow, true);
  });

  for (const [conf, flashes] of [
    [0.4, false],
    [0.41, true],
  ]) {
    test(`with sources and beat confidence ${conf}: the drive flash ${flashes ? "fires on the downbeat and decays with 0.4 s" : "stays 0"}; bloom follows its sum`, async () => {
      const r = await page.evaluate(async ({ conf, track }) => {
        await rig.start({ id: "canyon-drive", detail: 0.2, seed: 5, scenario: { sources: "groove", beatConfidence: conf } });
        const out = rig.run(480, { renderEvery: 240, track, trace: ["driveFlash"] });
        rig.stop();
        return out;
      }, { conf, track: SOURCE_LAYER });
      const p = r.probe;
      if (flashes) {
        assert.equal(r.max.driveFlash, 1);
        const df = r.trace.driveFlash;
        const i = df.indexOf(1);
        assert.ok(i >= 0 && df[i + 1] < 1);
        assert.ok(close(df[i + 1], Math.exp(-1 / 60 / 0.4), 1e-9), `decay ${df[i + 1]}`);
        assert.ok(r.max.beatPump > 0.3, `beat pump ${r.max.beatPump}`);
      } else {
        assert.equal(r.max.driveFlash, 0);
        assert.equal(r.max.beatPump, 0);
      }
      assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
      assert.ok(r.max.bassGlow > 0.05 && r.max.bassGlow <= 0.6, `bass glow ${r.max.bassGlow}`);
      const bloom = 0.45 + 0.45 * p.pulse + 0.25 * p.intensity + 0.25 * p.driveFlash + 0.12 * p.tension;
      assert.ok(close(p.bloomStrength, bloom, 1e-6), `bloom ${p.bloomStrength} vs ${bloom}`);
      assert.equal(p.bloomThreshold, 0.8);
      const sun = 0.55 + 0.45 * p.blaze + 0.08 * p.pulse + 0.1 * p.tension + 0.25 * p.driveFlash;
      assert.ok(close(p.sunGlow, sun, 1e-9));
    });
  }
});
