// Caribbean Shore: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

// Fronds are drawn five per trunk drawn: 7 palms at 0.2 carry 35, not the budget's 36.
worldContract({ id: "caribbean-shore", counts: { trunks: 7, fronds: 35, sparks: 8, embers: 10, props: 16, lanterns: 6, dolphins: 3 }, black: false });

const CLEAR = [3, 2.2, 1.8, 2.4, 1.4, 2, 2.2, 1, 2, 1.4, 2, 1.2, 1.4, 0.8, 0.9, 0.7];
const spreadPan0 = (i) => (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65);
const dolphinPose = (k, u) => {
  const phase = 3.2 * Math.PI * u;
  return { x: -14 - 4 * k - 3 * Math.sin(2.1 * k), y: 2.4 * Math.sin(phase) - 0.6, z: -86 + 62 * u, pitch: 0.7 * Math.cos(phase) };
};
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
/** How far a foam line went shoreward between two readings, undoing a re-entry 54 farther out. */
const foamStep = (x0, x1) => (((x1 - x0) % 54) + 54) % 54;

describe("Caribbean Shore", () => {
  let page;
  worldPage((p) => (page = p));

  test("the analyser's silent frame: mid swell (foam 2.1 units/s), a walk at 6, props on their pan-0 places, no kick wave; a hammered low voice sends waves no closer than 200 apart", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "caribbean-shore", detail: 0.2, seed: 3, scenario: { music: "silence", analyserSilence: true, hammer: [0, 5], hammerFrom: 31 } });
      const out = {};
      out.quiet = rig.run(30 * 60, { renderEvery: 900, track: ["tideSurge", "bassSwell", "kickHit", "airShimmer"] });
      out.later = rig.run(60, { renderEvery: 60 }).probe;
      out.hammer = rig.run(6 * 60, { renderEvery: 600, trace: ["kickWave.z"] });
      rig.stop();
      return out;
    });
    const q = r.quiet.probe;
    assert.equal(q.swell, 0.5);
    assert.equal(q.speed, 6);
    near(q.dist, 6 * 30, 1e-6, "distance walked");
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) assert.equal(r.quiet.max[k], 0, k);
    assert.ok(q.kickWaveZ > 1e8, "no kick wave in silence");
    // Surf: shoreward at 0.9 + 2.4·0.5, inside the band it rolls over, opacity and sea at mid swell.
    q.foam.forEach((f, i) => {
      near(foamStep(f.x, r.later.foam[i].x), 2.1, 1e-3, `foam ${i} over one second`);
      assert.ok(f.x <= -7 && f.x > -61, `foam ${i} at ${f.x}`);
      near(f.opacity, 0.18 + 0.35 * 0.5, 1e-9, `foam ${i} opacity`);
    });
    const t = 30 * 60 - 1;
    near(q.seaY, -0.15 + 0.05 * Math.sin(0.5 * (t / 60)) + 0.08 * 0.5, 1e-9, "sea height");
    near(q.seaEmissive, 0.35 + 0.5 * 0.5, 1e-9, "sea emissive");
    near(q.sunPath, 0.32, 1e-9, "sun path at intensity 0");
    near(q.flame, 0.9, 1e-9, "bonfire at rest");
    assert.equal(q.dropFlip, 0);
    // Every prop has come round once (140 at 6 units/s) onto its pan-0 place, on its parity's side.
    q.props.forEach((p, k) => {
      const s = spreadPan0(k);
      near(p.x, Math.sign(s) * (2.6 + 0.4 * CLEAR[k] + 4 * Math.abs(s)), 1e-9, `prop ${k} x`);
      assert.ok(p.z <= 16 && p.z > 16 - 140, `prop ${k} z ${p.z}`);
      assert.equal(p.amp, 0);
      assert.equal(p.flash, 0);
    });
    near(q.props[0].glow, 0.08, 1e-12, "lighthouse halo at rest");
    assert.equal(q.swing.angle, 0);
    q.palms.forEach((p, i) => assert.ok(p.x >= 7 && p.x <= 33 && p.z <= 16 && p.z > 16 - 380, `palm ${i} at ${p.x}, ${p.z}`));

    // Hammered voice 0: a wave starts whenever the last has run past 200, at 140 units/s.
    const z = r.hammer.trace["kickWave.z"];
    const starts = [];
    for (let i = 1; i < z.length; i++) if (z[i] < z[i - 1]) starts.push(i);
    assert.ok(starts.length >= 3, `waves ${starts.length}`);
    // The step before a restart is the last the wave spent within 200.
    for (const i of starts) assert.ok(z[i - 1] > 200 - 140 / 60 - 1e-9 && z[i - 1] <= 200 + 1e-9, `restart after ${z[i - 1]}`);
    const h = r.hammer.probe;
    for (let k = 6; k < 16; k++) {
      const p = h.props[k];
      near(p.flash, 0.45 * Math.exp(-((p.z + h.kickWaveZ) ** 2) / 200), 1e-9, `prop ${k} lit by the wave`);
    }
    assert.ok(h.swing.angle > 0.15 && h.swing.angle < 0.5, `the swing kicked by its flash swings out (${h.swing.angle})`);
  });

  test("drops alternate fire surge with embers, lanterns, fire surge; changes send the dolphins, who finish their arc; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "caribbean-shore", detail: 0.2, seed: 7, scenario: { sections } });
      const w = rig.world;
      const track = ["tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const toDrop = (n) => {
        while (rig.probe().dropFlip < n && rig.time < 120) rig.run(15, { renderEvery: 600, last: false, track });
        return rig.probe();
      };
      const out = { first: rig.run(20 * 60, { renderEvery: 600, track }) };
      out.surge = toDrop(1);
      out.leap = rig.run(3 * 60, { renderEvery: 600 }).probe;
      // In quarter seconds until the sequence has ended, then until dolphin 0 has dived.
      while (rig.probe().dolphinT >= 0 && rig.time < 50) rig.run(15, { renderEvery: 600, last: false });
      out.ended = rig.probe();
      let dived = null;
      while (rig.time < 50) {
        const p = rig.run(15, { renderEvery: 600 }).probe;
        if (!p.dolphins[0].visible) {
          dived = p;
          break;
        }
      }
      out.dived = dived;
      const mid = rig.run(Math.round((52 - rig.time) * 60), { renderEvery: 600, track });
      out.max = mid.max;
      toDrop(2);
      out.lanterns = rig.run(5 * 60, { renderEvery: 600 }).probe;
      out.lanternsGone = rig.run(7 * 60, { renderEvery: 600 }).probe;
      out.third = toDrop(3);
      // Section events fed straight to the world (the tracker's refractory outlasts the leaps).
      w.sections.refractory = 1e9;
      w.onSection("shift");
      out.fedShift = rig.probe();
      w.onSection("drop");
      out.fedDrop = rig.probe();
      rig.stop();
      return out;
    });
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) {
      assert.equal(r.first.max[k], 0, k);
      assert.equal(r.max[k], 0, k);
    }
    assert.equal(r.first.probe.dropFlip, 0);
    assert.equal(r.first.probe.dolphinT, -1);

    // First drop: the fire surges (2.2 s decay) and ten embers leave the fire; the dolphins set off.
    const s = r.surge;
    assert.equal(s.dropFlip, 1);
    assert.equal(s.dolphinRuns, 1);
    assert.equal(s.embers.perEmitter, 10);
    assert.equal(s.embers.idle, false);
    const since = s.dolphinT * 7;
    assert.ok(since > 0 && since < 0.26, `leaps ${since} s old`);
    near(s.embers.age, since, 1e-6, "the burst is as old as the leaps");
    // The surge is set after that frame's decay, so it is one step younger.
    near(s.fireSurge, Math.exp(-(since - 1 / 60) / 2.2), 1e-6, "fire surge");
    near(s.flame, 0.9 + 1.4 * s.intensity + 1.6 * s.pulse + 0.8 * s.tension + 2.6 * s.fireSurge, 1e-9, "flame emissive");
    assert.ok(s.lanterns.every((l) => !l.visible && l.age === -1));

    // Mid-leap: every dolphin on its arc, one behind the other.
    const L = r.leap;
    L.dolphins.forEach((d, k) => {
      const p = dolphinPose(k, L.dolphinT - 0.09 * k);
      assert.ok(d.visible, `dolphin ${k} shows`);
      for (const c of ["x", "y", "z", "pitch"]) near(d[c], p[c], 1e-5, `dolphin ${k} ${c}`);
    });
    near(L.fireSurge, Math.exp(-(L.dolphinT * 7 - 1 / 60) / 2.2), 1e-5, "fire surge 3 s on");

    // The sequence ends after 9.1 s; dolphin 0, still in the air, dives before it hides.
    const e = r.ended;
    assert.equal(e.dolphinT, -1);
    assert.equal(e.dolphins[0].visible, true);
    assert.equal(e.dolphins[0].tail, true);
    assert.ok(e.dolphins[0].y > e.seaY, `dolphin 0 above the water at the end (${e.dolphins[0].y})`);
    assert.ok(!e.dolphins[1].visible && !e.dolphins[2].visible, "the others are under water and hidden");
    assert.ok(r.dived, "dolphin 0 dives");
    assert.ok(r.dived.dolphins[0].y < r.dived.seaY - 0.4, `hidden once under water (${r.dived.dolphins[0].y})`);
    assert.equal(r.dived.dolphinT, -1);

    // Second drop: six lanterns, no surge; they rise 34 over 11 s, drifting inland, then go.
    const l = r.lanterns;
    assert.equal(l.dropFlip, 2);
    assert.ok(l.fireSurge < 0.01);
    assert.equal(l.dolphinRuns, 2, "the second change sends the dolphins again");
    for (const x of l.lanterns) {
      assert.ok(x.visible);
      near(x.y, 1.5 + 34 * (x.age / 11), 1e-6, "lantern height");
      assert.ok(x.age > 4.9 && x.age < 5.3, `lantern age ${x.age}`);
      assert.ok(x.x >= 4 + 0.6 * x.age - 1e-6 && x.x <= 18 + 1.8 * x.age + 1e-6, `lantern x ${x.x}`);
      assert.ok(x.z >= -60 && x.z <= -20, `lantern z ${x.z}`);
      near(x.lamp, Math.sin((Math.PI * x.age) / 11) * (0.3 + 0.2 * l.pulse), 1e-6, "lamp opacity");
    }
    assert.ok(r.lanternsGone.lanterns.every((x) => !x.visible && x.age === -1), "lanterns gone after 11 s");

    // Third drop surges again; fed changes while the dolphins leap do not restart them.
    const th = r.third;
    assert.equal(th.dropFlip, 3);
    assert.ok(th.fireSurge > 0.89, `third drop surges (${th.fireSurge})`);
    assert.equal(th.embers.idle, false);
    assert.equal(th.dolphinRuns, 3);
    assert.ok(th.dolphinT >= 0);
    assert.equal(r.fedShift.dolphinRuns, 3);
    assert.equal(r.fedShift.dolphinT, th.dolphinT);
    assert.equal(r.fedShift.dropFlip, 3, "a shift is no drop");
    assert.equal(r.fedDrop.dropFlip, 4);
    assert.ok(r.fedDrop.lanterns.every((x) => x.visible && x.age === 0), "the fourth drop releases the lanterns");
    assert.equal(r.fedDrop.dolphinRuns, 3);
  });
});
