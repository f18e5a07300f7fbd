// Magical Forest: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "magical-forest",
  counts: { trunks: 24, canopies: 24, fairies: 48, spores: 64, props: 16, beams: 7, mist: 12 },
  black: false,
});

const CLEARANCE = [3.2, 3.4, 1.6, 1.4, 2.6, 1.2, 1.6, 2, 2.2, 1.2, 1.2, 2.4, 1.2, 1.4, 1.2, 0.8];
const spreadPan = (pan, i) => (Math.abs(pan) < 0.04 ? (i % 2 === 0 ? -1 : 1) * (0.3 + (i / 15) * 0.65) : Math.sign(pan) * Math.sqrt(Math.abs(pan)));
const SOURCE_LAYER = ["groveFlash", "kickHit", "bassGlow", "airShimmer", "midAccent"];

describe("Magical Forest", () => {
  let page;
  worldPage((p) => (page = p));

  test("opens at midnight with props at full night drive and moonbeams; at intensity 0 day comes at 76 s and is full by 112 s, props at 40 %, beams gone; recycled props stand beside the path on their voice's side", async () => {
    // Voices hold amp 0.5 at pans 0, 0.5, −0.5 and 0.03 in turn (0 and 0.03 spread by index);
    // voice 0 hits at amp 0.8 on every frame, so a kick wave starts whenever the last one is past 280.
    const pans = Array.from({ length: 16 }, (_, k) => [0, 0.5, -0.5, 0.03][k % 4]);
    const r = await page.evaluate(async (pans) => {
      const voices = pans.map((pan) => ({ amp: 0.5, pan }));
      await rig.start({ id: "magical-forest", detail: 0.2, seed: 2, intensity: 0, scenario: { voices, hammer: [0] } });
      let waveMax = 0;
      const until = (sec) => {
        const out = rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 1500, track: ["kickWaveZ"] });
        waveMax = Math.max(waveMax, out.max.kickWaveZ);
        return out.probe;
      };
      const pick = (p) => ({ ...p, fairies: undefined });
      const out = { open: pick(until(0.1)), t75: pick(until(75)), t77: pick(until(77)), t113: pick(until(113)) };
      out.waveMax = waveMax;
      rig.stop();
      return out;
    }, pans);
    const { open, t75, t77, t113 } = r;
    assert.equal(open.speed, 5);
    assert.equal(open.darkness, 1);
    assert.equal(open.nightGlow, 1);
    open.props.forEach((p, k) => assert.ok(Math.abs(p.amp - (k === 0 ? 0.8 : 0.5)) < 1e-12, `prop ${k} at full night drive (${p.amp})`));
    assert.ok(open.beamOpacity > 0.035, `moonbeams ${open.beamOpacity}`);
    assert.equal(t75.daylight, 0, "still night at 75 s");
    assert.ok(t77.daylight > 0, `day begins by 77 s (${t77.daylight})`);
    assert.equal(t113.daylight, 1, "full day by 113 s");
    assert.ok(Math.abs(t113.nightGlow - 0.4) < 1e-12, `night glow ${t113.nightGlow}`);
    t113.props.forEach((p, k) => assert.ok(Math.abs(p.amp - 0.4 * (k === 0 ? 0.8 : 0.5)) < 1e-12, `prop ${k} at 40 % (${p.amp})`));
    // The wave runs 130 units a second and restarts in the step that takes it past 280.
    assert.ok(r.waveMax > 280 - 130 / 60 && r.waveMax <= 280, `kick wave reached ${r.waveMax}`);
    assert.ok(t113.kickWaveZ <= 280);
    assert.equal(t113.beamOpacity, 0);

    // 565 units of walk: every prop came round at least twice.
    t113.props.forEach((p, k) => {
      assert.ok(p.recycled >= 2, `prop ${k} recycled ${p.recycled}`);
      const s = spreadPan(pans[k], k);
      const near = 6 + 0.5 * CLEARANCE[k];
      assert.ok(Math.abs(p.spread - s) < 1e-12, `prop ${k} spread ${p.spread}`);
      assert.equal(Math.sign(p.x), Math.sign(s), `prop ${k} on its voice's side`);
      const ax = Math.abs(p.x);
      assert.ok(ax >= near - 1e-9, `prop ${k} at |x| ${ax} < ${near}`);
      assert.ok(ax >= Math.max(near, 26 * Math.abs(s) + 4) - 1e-9 && ax <= Math.max(near, 26 * Math.abs(s) + 8) + 1e-9, `prop ${k} at |x| ${ax}`);
    });
  });

  test("drops alternate surge with spores, fairy comet (skipped while one runs), surge; the owl crosses on changes while none flies; after a comet the fairies drift on from the spiral; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async (layer) => {
      await rig.start({ id: "magical-forest", detail: 0.2, seed: 6, scenario: {} });
      // Fed straight to the world: the tracker's refractory keeps real changes 20 s apart.
      rig.scriptSections([
        { at: 2, kind: "drop" },
        { at: 4, kind: "drop" },
        { at: 6, kind: "drop" },
        { at: 7.5, kind: "drop" },
        { at: 11, kind: "shift" },
      ]);
      const track = layer;
      const max = {};
      const keep = (out) => {
        for (const k of track) max[k] = Math.max(max[k] ?? -Infinity, out.max[k]);
        return out.probe;
      };
      const pick = (p) => ({ ...p, fairies: undefined });
      const until = (sec) => keep(rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 900, track }));
      const out = { surge: pick(until(2.5)), comet: pick(until(4.5)), surge2: pick(until(6.5)), skipped: pick(until(8.5)) };
      while (rig.probe().cometT < 5.2) keep(rig.run(15, { renderEvery: 900, last: false, track }));
      let last = rig.probe();
      let next = last;
      while (next.cometT >= 0) {
        last = next;
        next = keep(rig.run(1, { track }));
      }
      out.last = last;
      out.next = next;
      out.later = until(rig.time + 1);
      out.owl2 = pick(until(11.5));
      out.max = max;
      rig.stop();
      return out;
    }, SOURCE_LAYER);

    const s = r.surge;
    assert.equal(s.dropFlip, 1);
    assert.equal(s.comets, 0);
    // The owl leaves on the drop's frame and has flown one step by its end, so its clock
    // runs one step ahead of the surge's decay.
    const since = s.owlT - 1 / 60;
    assert.ok(Math.abs(since - 29 / 60) < 1e-9, `owl clock ${s.owlT}`);
    assert.ok(Math.abs(s.bloomSurge - Math.exp(-since / 2.6)) < 1e-9, `surge ${s.bloomSurge}`);
    assert.ok(Math.abs(s.sporeBoost - Math.exp(-since / 3.2)) < 1e-9, `spores ${s.sporeBoost}`);
    assert.equal(s.owls, 1);
    const u = s.owlT / 6;
    assert.ok(s.owl.visible);
    assert.ok(Math.abs(s.owl.x - s.owlDir * (-34 + 68 * u)) < 1e-9 && Math.abs(s.owl.y - (6.5 + 1.4 * Math.sin(2 * Math.PI * u))) < 1e-9 && s.owl.z === -38, JSON.stringify(s.owl));
    s.props.forEach((p, k) => assert.ok(p.flash >= 0.5 * s.bloomSurge * s.nightGlow - 1e-9, `prop ${k} flash ${p.flash}`));

    assert.equal(r.comet.dropFlip, 2);
    assert.equal(r.comet.comets, 1);
    assert.ok(Math.abs(r.comet.cometT - 0.5) < 1e-9, `comet clock ${r.comet.cometT}`);
    assert.ok(r.comet.bloomSurge < 0.5);
    assert.equal(r.comet.owls, 1, "no second owl while the first flies");

    assert.equal(r.surge2.dropFlip, 3);
    assert.ok(r.surge2.bloomSurge > 0.8 && r.surge2.sporeBoost > 0.84, JSON.stringify([r.surge2.bloomSurge, r.surge2.sporeBoost]));
    assert.ok(r.surge2.cometT > 2.4, "the comet still runs");

    assert.equal(r.skipped.dropFlip, 4);
    assert.equal(r.skipped.comets, 1, "a comet drop during a comet is skipped");
    assert.equal(r.skipped.owls, 1);
    assert.equal(r.skipped.owlT, -1, "the 6 s crossing is over");
    assert.equal(r.skipped.owl.visible, false);

    // The comet's last frame and the frame after: every fairy drifts one step from where the spiral left it.
    const a = r.last.fairies;
    const b = r.next.fairies;
    assert.ok(r.last.cometT > 5.4 && r.next.cometT === -1, `${r.last.cometT} → ${r.next.cometT}`);
    assert.equal(a.length, 240 * 3);
    const dz = (0.85 * r.next.speed) / 60;
    for (let i = 0; i < 240; i++) {
      const [x0, y0, z0] = a.slice(i * 3, i * 3 + 3);
      const [x1, y1, z1] = b.slice(i * 3, i * 3 + 3);
      assert.ok(Math.abs(x0) < 6 && y0 > 12 && Math.abs(z0 + 34) < 4, `fairy ${i} in the spiral at ${[x0, y0, z0]}`);
      // Positions are 32-bit floats: a step is exact to about 1e-6 at these heights.
      assert.ok(Math.abs(x1 - x0) <= 0.8 / 60 + 1e-5 && Math.abs(y1 - y0) <= 0.6 / 60 + 1e-5, `fairy ${i} jumped by ${[x1 - x0, y1 - y0]}`);
      assert.ok(Math.abs(z1 - z0 - dz) < 1e-4, `fairy ${i} moved ${z1 - z0} in z`);
    }
    // A second on, they are still up there, drifting with the walk.
    for (let i = 0; i < 240; i++) assert.ok(r.later.fairies[i * 3 + 1] > 11, `fairy ${i} fell back`);

    assert.equal(r.owl2.owls, 2, "the shift sends the owl again");
    assert.ok(r.owl2.owl.visible);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
  });

  for (const [label, confidence, lowEnd] of [
    ["beat confidence 0.40, low-end mode", 0.4, true],
    ["beat confidence 0.41", 0.41, false],
  ]) {
    test(`with sources and ${label}: grove flash ${confidence > 0.4 ? "on" : "off"}, kick, bass, air and mid act; shadow maps ${lowEnd ? "off" : "on"}`, async () => {
      const r = await page.evaluate(async ({ confidence, lowEnd, track }) => {
        await rig.start({ id: "magical-forest", detail: 0.2, seed: 5, lowEnd, scenario: { sources: "groove", beatConfidence: confidence } });
        const out = rig.run(600, { renderEvery: 300, track });
        rig.stop();
        return { max: out.max, shadows: out.probe.shadows };
      }, { confidence, lowEnd, track: SOURCE_LAYER });
      assert.equal(r.max.groveFlash, confidence > 0.4 ? 1 : 0);
      assert.ok(r.max.kickHit > 0.5, `kick ${r.max.kickHit}`);
      assert.ok(r.max.bassGlow > 0.05, `bass ${r.max.bassGlow}`);
      assert.ok(r.max.airShimmer >= 0.4, `air ${r.max.airShimmer}`);
      assert.ok(r.max.midAccent >= 0.4, `mid ${r.max.midAccent}`);
      assert.equal(r.shadows, !lowEnd);
    });
  }
});
