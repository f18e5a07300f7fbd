// Cosmic Eye: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "cosmic-eye", counts: { stars: 140, dust: 30, dustMax: 30, rings: 10, pieces: 16 }, black: false });

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;

describe("Cosmic Eye", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: 9 units/s and pupil 1; drops alternate slam (flight ×2.1, pupil +0.9, 2.4 s) and nova (ring 1 + 50·(1 − nova), 3 s)", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "cosmic-eye", seed: 2, scenario: { music: "silence", sections: [{ at: 25, kind: "drop" }, { at: 55, kind: "drop" }] } });
      const quiet = rig.run(600, { renderEvery: 600 }).probe;
      const slam = rig.run(1000, { renderEvery: 1000, track: ["slam", "nova"] });
      const nova = rig.run(1800, { renderEvery: 1800, track: ["slam", "nova"] });
      const later = rig.run(900, { renderEvery: 900 }).probe;
      rig.stop();
      return { quiet, slam, nova, later };
    });
    const { quiet, slam, nova, later } = r;
    assert.equal(quiet.speed, 9);
    assert.ok(near(quiet.pupilScale, 1), `pupil ${quiet.pupilScale}`);
    assert.equal(quiet.waveZ > 1e8, true, "no kick wave at attach");
    assert.equal(slam.probe.drops, 1);
    assert.equal(slam.max.slam, 1);
    assert.equal(slam.max.nova, 0);
    const k = Math.round((slam.probe.clock - slam.probe.lastDropAt) * 60);
    assert.ok(near(slam.probe.slam, Math.exp(-k / 60 / 2.4), 1e-9), `slam ${slam.probe.slam} after ${k} steps`);
    // The flight of a step uses the slam before that step's decay.
    assert.ok(near(slam.probe.speed, 9 * (1 + 1.1 * slam.probe.slam * Math.exp(1 / 60 / 2.4)), 1e-9), `speed ${slam.probe.speed}`);
    assert.ok(slam.probe.pupilScale >= 1 + 0.9 * slam.probe.slam - 1e-9);
    assert.equal(nova.probe.drops, 2);
    assert.equal(nova.max.nova, 1);
    const kn = Math.round((nova.probe.clock - nova.probe.lastDropAt) * 60);
    assert.ok(near(nova.probe.nova, Math.exp(-kn / 60 / 3), 1e-9), `nova ${nova.probe.nova}`);
    assert.ok(nova.probe.novaRing.shown && near(nova.probe.novaRing.scale, 1 + 50 * (1 - nova.probe.nova), 1e-9));
    assert.equal(later.novaRing.shown, false, "the ring hides once nova is at most 0.02");
    assert.ok(later.nova <= 0.02);
  });

  test("a section change starts a 0.9 s blink; changes during it do not restart it", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "cosmic-eye", detail: 0.2, seed: 3, scenario: { music: "silence" } });
      rig.run(60, { renderEvery: 60 });
      // A tracker that reports a change every frame.
      rig.world.sections.refractory = 0;
      rig.world.sections.shiftThreshold = -1;
      const first = rig.run(1, { renderEvery: 10 }).probe;
      const during = rig.run(50, { renderEvery: 100, track: ["blinks"] });
      const again = rig.run(10, { renderEvery: 100 }).probe;
      rig.stop();
      return { first, during, again };
    });
    assert.equal(r.first.blinks, 1);
    assert.ok(near(r.first.blink, 1 / 60 / 0.9));
    assert.equal(r.during.max.blinks, 1, "not restarted");
    assert.ok(near(r.during.probe.blink, 51 / 60 / 0.9, 1e-9), `progress ${r.during.probe.blink}`);
    assert.equal(r.again.blinks, 2, "the next change after it ends blinks again");
  });

  for (const [label, scenario, locked] of [
    ["a beat lock", {}, true],
    ["beat confidence 0.40", { beatConfidence: 0.4 }, false],
  ]) {
    test(`no sources, ${label}: no gaze, iris at the palette hue, source terms 0, downbeat term ${locked ? "on" : "off"}; the swirl turns its sprite`, async () => {
      const r = await page.evaluate(async (scenario) => {
        await rig.start({ id: "cosmic-eye", detail: 0.2, seed: 4, scenario });
        const out = rig.run(300, { renderEvery: 300, track: ["downbeat", "gaze", "low", "high", "snare", "bass"] });
        rig.stop();
        return out;
      }, scenario);
      for (const k of ["gaze", "low", "high", "snare", "bass"]) assert.equal(r.max[k], 0, k);
      assert.equal(r.probe.irisHue, r.probe.paletteHue);
      assert.equal(r.probe.tonalHue, null);
      if (locked) assert.ok(r.max.downbeat > 0.9, `downbeat ${r.max.downbeat}`);
      else assert.equal(r.max.downbeat, 0);
      assert.ok(r.probe.swirl.rotation > 0 && r.probe.swirl.textureRotation === 0 && r.probe.swirl.shared);
    });
  }

  test("with sources the eye glances toward the loudest and the iris leans toward the tonal source", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "cosmic-eye", detail: 0.2, seed: 5, scenario: { sources: "groove" } });
      const p = rig.run(300, { renderEvery: 300 }).probe;
      rig.stop();
      return p;
    });
    assert.notEqual(p.tonalHue, null);
    assert.notEqual(p.irisHue, p.paletteHue);
  });
});
