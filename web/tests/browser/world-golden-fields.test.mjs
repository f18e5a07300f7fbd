// Golden Fields: the world contract, then its late-afternoon opening, the still mill in
// silence, the gust, the alternating drops, the duster and the drifting sky things, read
// through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "golden-fields",
  counts: { wheat: 120, corn: 32, fireflies: 36, starlings: 48, chaffPerBurst: 12, buildings: 10, skyThings: 6, bales: 7, cows: 4 },
  black: false,
});

const SOURCE_LAYER = ["horizonFlash", "bassGlow", "kickHit", "airShimmer"];
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a}, want ${b} ± ${eps}`);
const maxStep = (xs) => xs.slice(1).reduce((m, x, i) => Math.max(m, Math.abs(x - xs[i])), 0);

describe("Golden Fields", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence at intensity 0: opens at day phase 0.7 with glows at 62 %, full night glow after about 20 s; sails and fan stand still, the wheat sways; one gust per 240 units from the low voices alone", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({
        id: "golden-fields", detail: 0.2, seed: 41, intensity: 0,
        scenario: { music: "silence", hits: [{ at: 25, voice: 1, strength: 0.9 }, { at: 26, voice: 0, strength: 0.9 }, { at: 27.8, voice: 2, strength: 0.9 }] },
      });
      const until = (sec, o = {}) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000, track, ...o });
      const first = until(1 / 60).probe;
      const a = until(10).probe;
      const b = until(10.5).probe;
      const t195 = until(19.5).probe;
      const quiet = until(20.6);
      const g1 = until(25.1).probe;
      const g2 = until(26.1).probe;
      const g3 = until(27.9);
      rig.stop();
      return { first, a, b, t195, t206: quiet.probe, g1, g2, g3: g3.probe, max: g3.max, maxQuiet: quiet.max };
    }, SOURCE_LAYER);
    near(r.first.dayPhase, 0.7, 1e-4, "day phase");
    near(r.first.daylight, 0.54, 0.01, "daylight");
    near(r.first.lg, 0.62, 0.005, "night factor");
    // Silent glows are the constant terms times the night factor.
    near(r.first.buildings[4].glow, 0.1 * r.first.lg, 1e-9, "farmhouse windows");
    near(r.first.buildings[3].glow, 0.08 * r.first.lg, 1e-9, "water tower band");
    assert.ok(r.t195.lg < 1, `still dusk at 19.5 s: ${r.t195.lg}`);
    assert.equal(r.t206.lg, 1);
    near(r.t206.buildings[4].glow, 0.1, 1e-9, "farmhouse windows at night");
    // The mill and the pump stand still; the lantern hangs.
    assert.equal(r.t206.sailAngle, 0);
    assert.equal(r.t206.fanAngle, 0);
    assert.equal(r.t206.lantern.angle, 0);
    // The rig's base wind still moves the wheat.
    near(r.a.rigWind, 0.35, 1e-9, "rig wind");
    assert.ok(r.a.wind >= 0.85 * 0.35 - 1e-9, `wind ${r.a.wind}`);
    assert.notDeepEqual(r.a.wheat0.matrix, r.b.wheat0.matrix);
    const tilt = (m) => Math.hypot(m[4], m[6]) / Math.hypot(m[4], m[5], m[6]);
    assert.ok(tilt(r.a.wheat0.matrix) > 0.001 || tilt(r.b.wheat0.matrix) > 0.001, "stalk 0 leans");
    // The walk.
    near(r.a.speed, 6, 1e-12, "speed at intensity 0");
    near(r.a.camera.z, 14, 1e-12, "camera depth");
    near(r.a.camera.x, 1.4 * Math.sin(0.012 * r.a.dist), 1e-9, "weave");
    // No gust before the hits; the hit at 26 s comes 150 units after the first and is ignored.
    assert.ok(r.t206.kickWaveZ > 1e8, `no gust yet: ${r.t206.kickWaveZ}`);
    assert.equal(r.g1.gusts, 1);
    assert.ok(r.g1.kickWaveZ < 25, `gust starts at the camera: ${r.g1.kickWaveZ}`);
    assert.equal(r.g2.gusts, 1);
    assert.equal(r.g3.gusts, 2);
    for (const k of SOURCE_LAYER) {
      assert.equal(r.max[k], 0, k);
      assert.equal(r.maxQuiet[k], 0, k);
    }
  });

  test("drops: murmuration, chaff from both emitters, murmuration; the flock parks about 22.5 s after; one duster pass at a time", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "golden-fields", detail: 0.2, seed: 42, intensity: 0, scenario: { music: "silence" } });
      rig.scriptSections([
        { at: 1, kind: "drop" },
        { at: 3, kind: "drop" },
        { at: 6, kind: "shift" },
        { at: 11, kind: "shift" },
        { at: 25, kind: "drop" },
      ]);
      const until = (sec, o = {}) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000, track, ...o });
      const out = { max: {} };
      const keep = (x) => {
        for (const k of track) out.max[k] = Math.max(out.max[k] ?? 0, x.max[k]);
        return x.probe;
      };
      out.t1 = keep(until(1.5));
      out.t3 = keep(until(3 + 2 / 60));
      out.t53 = keep(until(5.3));
      out.t55 = keep(until(5.5));
      out.mid = keep(until(6.5));
      out.t101 = keep(until(10.1));
      out.t115 = keep(until(11.5));
      out.t233 = keep(until(23.3));
      out.t238 = keep(until(23.8));
      out.t252 = keep(until(25.2));
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    // First drop: the murmuration, and the duster sets off.
    assert.equal(r.t1.dropFlip, 1);
    near(r.t1.murmur, Math.exp(-0.5 / 7), 0.005, "murmur");
    assert.equal(r.t1.birdsFlying, 48);
    near(r.t1.flockOpacity, 0.9, 1e-9, "flock opacity");
    assert.equal(r.t1.dusterPasses, 1);
    // Second drop: both chaff emitters burst, the flock flies on; the duster is still on its pass.
    assert.equal(r.t3.dropFlip, 2);
    assert.equal(r.t3.chaffBursts, 1);
    assert.deepEqual(r.t3.chaffIdle, [false, false]);
    assert.deepEqual(r.t53.chaffIdle, [false, false]);
    assert.deepEqual(r.t55.chaffIdle, [true, true], "chaff lives 2.4 s");
    assert.equal(r.t3.birdsFlying, 48);
    // The shift at 6 s came while the duster flew: still one pass. Mid-pass it follows its arc.
    assert.equal(r.mid.dusterPasses, 1);
    const u = r.mid.dusterT / 9;
    near(r.mid.duster.x, r.mid.dusterDir * (-130 + 260 * u), 1e-6, "duster x");
    near(r.mid.duster.y, 26 + 3 * Math.sin(2.2 * Math.PI * u), 1e-6, "duster height");
    near(r.mid.duster.z, -110, 1e-12, "duster depth");
    near(r.mid.duster.mist[0], 0.13 * Math.sin(Math.PI * u), 1e-6, "mist 0");
    near(r.mid.duster.mist[4], (0.13 - 0.072) * Math.sin(Math.PI * u), 1e-6, "mist 4");
    assert.equal(r.t101.dusterT, -1);
    assert.equal(r.t101.duster.visible, false);
    assert.equal(r.t115.dusterPasses, 2);
    // The flock leaves once murmur is below 0.04: 7·ln 25 ≈ 22.5 s after the drop at 1 s.
    assert.ok(r.t233.murmur > 0.04 && r.t233.birdsFlying === 48, JSON.stringify({ m: r.t233.murmur, f: r.t233.birdsFlying }));
    assert.ok(r.t238.murmur < 0.04, `murmur ${r.t238.murmur}`);
    assert.equal(r.t238.birdsParked, 48);
    assert.equal(r.t238.flockOpacity, 0);
    // Third drop: the murmuration again, no new chaff.
    assert.equal(r.t252.dropFlip, 3);
    assert.ok(r.t252.murmur > 0.95);
    assert.equal(r.t252.chaffBursts, 1);
    assert.equal(r.t252.birdsFlying, 48);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
  });

  test("fixed voices: a sky thing eases toward its voice's new place instead of jumping; mill, pump and lamps follow the amplitude; a wrapped building keeps clear of the lane", async () => {
    const r = await page.evaluate(async () => {
      const voices = Array.from({ length: 16 }, (_, i) => ({ amp: 0.3, pan: i === 15 ? -0.05 : 0 }));
      await rig.start({ id: "golden-fields", detail: 0.2, seed: 43, intensity: 0, scenario: { voices } });
      const first = rig.run(1, { renderEvery: 100000, trace: ["sky.5.home"] });
      const ease = rig.run(6 * 60, { renderEvery: 100000, trace: ["sky.5.home"] });
      const late = rig.run(6 * 60, { renderEvery: 100000 });
      rig.stop();
      return { first: first.probe, trace: [...first.trace["sky.5.home"], ...ease.trace["sky.5.home"]], mid: ease.probe, late: late.probe };
    });
    const from = 0.95 * 90;
    const to = -Math.sqrt(0.05) * 90;
    const k = 1 - Math.exp(-1 / 60 / 1.5);
    near(r.trace[0], from + (to - from) * k, 1e-6, "first step");
    assert.ok(maxStep(r.trace) <= (from - to) * k + 1e-6, `largest step ${maxStep(r.trace)}`);
    near(r.trace[89], from + (to - from) * (1 - Math.exp(-1.5 / 1.5)), 1e-3, "after one time constant");
    near(r.late.sky[5].home, to, 0.05, "settled");
    // The other sky things sit at their centred places.
    near(r.late.sky[0].home, -(0.3 + (10 / 15) * 0.65) * 90, 1e-9, "voice 10 centred");
    near(r.late.sky[0].amp, 0.3, 1e-9, "sky amp");
    // The mill turns at 7.5·amp, the pump at 13·amp; two lamps of the elevator are lit.
    const secs = 721 / 60;
    near(r.late.sailAngle, 7.5 * 0.3 * secs, 1e-6, "sail angle");
    near(r.late.fanAngle, 13 * 0.3 * secs, 1e-6, "fan angle");
    near(r.late.buildings[0].glow, (0.08 + 0.5 + 1.3 * 0.3) * r.late.lg, 1e-9, "elevator lamp 0");
    // Building 1 wrapped at pan 0: pushed out to 11 … 15 on its side.
    assert.ok(r.late.buildings[1].x >= 11 && r.late.buildings[1].x <= 15, `barn x ${r.late.buildings[1].x}`);
    assert.ok(r.late.buildings[0].x <= -8.999 && r.late.buildings[0].x >= -13.001, `elevator x ${r.late.buildings[0].x}`);
  });

  test("with sources and beat confidence 0.41: horizon flash, kick, bass glow (at most 0.8) and air shimmer act", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "golden-fields", detail: 0.2, seed: 44, scenario: { sources: "groove", beatConfidence: 0.41 } });
      const out = rig.run(10 * 60, { renderEvery: 100000, track: [...track, "gusts"] });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    assert.equal(r.max.horizonFlash, 1);
    assert.ok(r.max.kickHit > 0.5, `kick ${r.max.kickHit}`);
    assert.ok(r.max.bassGlow > 0.05 && r.max.bassGlow <= 0.8, `bass glow ${r.max.bassGlow}`);
    assert.ok(r.max.airShimmer > 0.2, `air shimmer ${r.max.airShimmer}`);
    assert.ok(r.max.gusts >= 1, "the kick sends a gust");
  });
});
