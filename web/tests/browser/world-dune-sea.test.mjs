// Dune Sea: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "dune-sea", counts: { scrub: 8, sand: 140, monuments: 16, camels: 6, terrainVertices: 7040 }, black: false });

const spreadPan = (pan, i) => (Math.abs(pan) < 0.04 ? (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65) : Math.sign(pan) * Math.sqrt(Math.abs(pan)));
const dune = (x, z) => 3.4 * Math.sin(0.045 * x + 0.018 * z) + 5.2 * Math.sin(0.013 * x - 0.031 * z + 1.7) + 1.2 * Math.sin(0.085 * x + 0.052 * z + 4.1);
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
// Each monument's main glow at amp 0 and flash 0 (the urns and the motes move with their light).
const BASE_GLOW = [0.08, 0.08, 0.06, 0.05, 0.3, 0.05, 0.08, 0.06, 0.05, 0.2, 0.06, null, 0.06, 0.06, 0.05, null];
const SOURCE_LAYER = ["sunFlash", "kickHit", "bassGlow", "airSparkle"];

describe("Dune Sea", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: the descent from 144 to 14 at half to full speed, then a glide at 14 ± 0.8; base glows, no kick wave, random recycle pans off the path; every sand point moves", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "dune-sea", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const first = rig.run(1, { renderEvery: 1 }).probe;
      const mid = rig.run(299, { renderEvery: 1200 }).probe;
      const landed = rig.run(301, { renderEvery: 1200 }).probe;
      const glide = rig.run(30 * 60, { renderEvery: 1200, trace: ["camera.position.y"] });
      const ys = glide.trace["camera.position.y"];
      rig.setIntensity(1);
      const fast = rig.run(35 * 60, { renderEvery: 1200 }).probe;
      const later = rig.run(2, { renderEvery: 1200 }).probe;
      rig.stop();
      return { first, mid, landed, glideMin: Math.min(...ys), glideMax: Math.max(...ys), glide: glide.probe, fast, later };
    });
    const { first, mid, landed, glide, fast, later } = r;
    near(first.altitude, 144, 0.01, "altitude at the first step");
    near(first.speed, 3, 0.01, "half speed at the first step");
    near(mid.altitude, 79, 0.2, "half way down at 5 s");
    near(mid.speed, 4.5, 0.01, "speed at 5 s");
    assert.equal(landed.altitude, 14);
    assert.equal(landed.speed, 6, "full speed at intensity 0");
    assert.ok(r.glideMin >= 14 - 0.8 - 1e-9 && r.glideMax <= 14 + 0.8 + 1e-9, `glide ${r.glideMin} … ${r.glideMax}`);
    assert.ok(r.glideMax - r.glideMin > 0.5, "the glide rises and falls with the dunes' rhythm");
    for (const p of [first, fast]) {
      for (const [x, y, z] of p.terrainSample) near(y, dune(x, z - p.scroll), 1e-4, `terrain at (${x}, ${z})`);
    }

    for (const p of [glide, fast]) {
      assert.equal(p.waveStarts, 0, "no kick wave in silence");
      assert.ok(p.kickWaveZ > 1e8);
      p.monuments.forEach((m, k) => {
        assert.equal(m.amp, 0, `monument ${k} amp`);
        assert.equal(m.flash, 0, `monument ${k} flash`);
        if (BASE_GLOW[k] !== null) near(m.glow, BASE_GLOW[k], 1e-9, `monument ${k} base glow`);
      });
    }
    // Speed 24 for 35 s: every monument has gone back at least once.
    fast.monuments.forEach((m, k) => {
      assert.ok(m.recycles >= 1, `monument ${k} recycled`);
      assert.ok(Math.abs(m.lastPan) <= 0.5, `monument ${k} pan ${m.lastPan}`);
      assert.ok(Math.abs(m.x) >= 12, `monument ${k} at x ${m.x} keeps off the path`);
      const home = spreadPan(m.lastPan, k) * 85;
      assert.ok(Math.abs(m.x - home) <= 5 + 1e-9 || Math.abs(m.x) <= 18, `monument ${k} at ${m.x}, home ${home}`);
    });
    assert.ok(new Set(fast.monuments.map((m) => m.lastPan)).size === 16, "recycle pans are random");
    // The caravan walks within its 180-unit file; the sand outside the drawn prefix moves too.
    for (const p of [first, fast]) for (const c of p.camels) assert.ok(c.x >= -90 && c.x < 90, `camel at ${c.x}`);
    assert.equal(fast.counts.sand, 140);
    assert.notDeepEqual(fast.sandLast, later.sandLast, "the last sand point moves at detail 0.2");
  });

  test("voices centred (pan 0): recycled monuments are spread by index and glow by their amp", async () => {
    const r = await page.evaluate(async () => {
      const voices = Array.from({ length: 16 }, () => ({ amp: 0.3, pan: 0 }));
      await rig.start({ id: "dune-sea", detail: 0.2, seed: 3, intensity: 1, scenario: { voices } });
      const p = rig.run(40 * 60, { renderEvery: 1200 }).probe;
      rig.stop();
      return p;
    });
    r.monuments.forEach((m, k) => {
      assert.ok(m.recycles >= 1, `monument ${k} recycled`);
      assert.equal(m.lastPan, 0);
      assert.ok(Math.abs(m.x - spreadPan(0, k) * 85) <= 5 + 1e-9, `monument ${k} at ${m.x}`);
      assert.equal(m.amp, 0.3);
    });
    near(r.monuments[0].glow, 0.08 + 1.8 * 0.3, 1e-9, "obelisk cap");
    near(r.monuments[1].glow, 0.08 + 2.4 * 0.3, 1e-9, "sphinx eyes");
    // 4.6 × 0.3 lights seams 0 and 1 of the ziggurat.
    near(r.monuments[3].glow, 0.05 + 0.6 + 1.5 * 0.3, 1e-9, "ziggurat seam 0");
  });

  test("drops bring sandstorm, mirage, sandstorm; each change with no falcon flying sends its 6 s crossing at z −70; no sources: the source layer is 0 and waves follow the low voices", async () => {
    const r = await page.evaluate(async (track) => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "dune-sea", detail: 0.2, seed: 6, scenario: { sections } });
      const max = {};
      const run = (n) => {
        const o = rig.run(n, { renderEvery: 1200, track });
        for (const k of track) max[k] = Math.max(max[k] ?? -Infinity, o.max[k]);
        return o.probe;
      };
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 120) run(15);
        return rig.probe();
      };
      const out = { t20: run(20 * 60) };
      out.storm = toDrop(1);
      out.stormLater = run(90);
      out.falconDone = run(6 * 60);
      out.mirage = toDrop(2);
      out.third = toDrop(3);
      // Straight section events: a change while the falcon flies leaves it alone; a drop after it lands sends it again.
      const now = rig.time;
      rig.scriptSections([
        { at: now + 1, kind: "shift" },
        { at: now + 8, kind: "drop" },
      ]);
      out.shift = run(90);
      out.fourth = run(7 * 60);
      out.max = max;
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    const dt = 1 / 60;
    assert.equal(r.t20.dropFlip, 0);
    assert.equal(r.t20.falconStarts, 0);
    assert.equal(r.t20.falconT, -1);

    const s = r.storm;
    assert.equal(s.dropFlip, 1);
    assert.equal(s.falconStarts, 1);
    // The falcon left on the change, so its clock tells the time since the drop.
    const since = 6 * s.falconT - dt;
    assert.ok(since >= 0 && since < 0.26, `falcon clock ${since}`);
    near(s.storm, Math.exp(-since / 3.4), 1e-6, "storm");
    assert.equal(s.mirage, 0);
    assert.ok(s.falcon.visible);
    assert.equal(s.falcon.z, -70);
    near(s.falcon.x, s.falconDir * (-80 + 160 * s.falconT), 1e-9, "falcon x");
    const later = r.stormLater;
    near(later.storm, Math.exp(-(6 * later.falconT - dt) / 3.4), 1e-6, "storm decays with 3.4 s");
    near(later.falcon.y, 14 + 5 * Math.sin(2 * Math.PI * later.falconT), 1e-9, "falcon height");
    assert.equal(r.falconDone.falconT, -1, "the crossing ends after 6 s");
    assert.equal(r.falconDone.falcon.visible, false);

    const m = r.mirage;
    assert.equal(m.dropFlip, 2);
    near(m.mirage, Math.exp(-(6 * m.falconT - dt) / 2.6), 1e-6, "mirage decays with 2.6 s");
    assert.ok(m.storm < 1e-3, `no storm on the mirage drop (${m.storm})`);
    assert.equal(m.falconStarts, 2);
    assert.equal(r.third.dropFlip, 3);
    assert.ok(r.third.storm > 0.9 && r.third.mirage < 1e-3, `the third drop is a sandstorm (${r.third.storm}, ${r.third.mirage})`);
    assert.equal(r.third.falconStarts, 3);

    assert.equal(r.shift.falconStarts, 3, "a change while the falcon flies leaves it to finish");
    assert.equal(r.shift.dropFlip, 3);
    assert.equal(r.fourth.dropFlip, 4);
    assert.equal(r.fourth.falconStarts, 4);
    assert.ok(r.fourth.mirage > 0.5, "the fourth drop is a mirage");

    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.ok(r.fourth.waveStarts > 0, "the low voices start kick waves");
    assert.ok(r.fourth.minWaveGap >= 320, `waves start at least 320 apart (${r.fourth.minWaveGap})`);
  });

  for (const [confidence, locked] of [
    [0.4, false],
    [0.41, true],
  ]) {
    test(`with sources and beat confidence ${confidence}: ${locked ? "the sun surges on every downbeat" : "no sun surge"}; kick, bass glow and air sparkle act`, async () => {
      const r = await page.evaluate(async ({ confidence, track }) => {
        await rig.start({ id: "dune-sea", detail: 0.2, seed: 5, scenario: { sources: "groove", beatConfidence: confidence } });
        const o = rig.run(600, { renderEvery: 300, track, trace: ["reactor.onDownbeat", "sunFlash"] });
        rig.stop();
        const down = o.trace["reactor.onDownbeat"];
        const flash = o.trace.sunFlash;
        return { max: o.max, downbeats: down.filter((d) => d === 1).length, mismatch: down.filter((d, i) => (d === 1) !== (flash[i] === 1)).length };
      }, { confidence, track: SOURCE_LAYER });
      assert.ok(r.downbeats >= 2, `downbeats ${r.downbeats}`);
      if (locked) {
        assert.equal(r.max.sunFlash, 1);
        assert.equal(r.mismatch, 0, "sunFlash is 1 exactly on the downbeats");
      } else assert.equal(r.max.sunFlash, 0);
      assert.ok(r.max.kickHit > 0.5, `kick ${r.max.kickHit}`);
      assert.ok(r.max.bassGlow > 0.05 && r.max.bassGlow <= 0.8, `bass glow ${r.max.bassGlow}`);
      assert.ok(r.max.airSparkle >= 0.4, `air sparkle ${r.max.airSparkle}`);
    });
  }
});
