// Paintbrush: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "paintbrush", counts: { drops: 400 }, black: false });

const STEM_COLORS = [0xffd24d, 0xff5040, 0x4d6bff, 0x4dff88, 0x4dd8ff, 0xc84dff, 0xffffff];
const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;

describe("Paintbrush", () => {
  let page;
  worldPage((p) => (page = p));

  test("a voice held at 0.5 drips 3 drops in 2.1 s and keeps the fraction; then silence: no new drop, all dark 4 s after the last; no sources, no palette shift", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "paintbrush", seed: 2, scenario: { voices: [{ amp: 0.5, pan: 0 }], silenceFrom: 2.1 } });
      const held = rig.run(126, { renderEvery: 200 }).probe;
      const quietStart = rig.run(1, { renderEvery: 200 }).probe;
      // The last drip fell near step 120; 4 s later is step 360.
      const before = rig.run(225, { renderEvery: 400 }).probe;
      const after = rig.run(15, { renderEvery: 400 }).probe;
      rig.stop();
      return { held, quietStart, before, after };
    });
    assert.equal(r.held.painted.drip, 3, JSON.stringify(r.held.painted));
    assert.equal(r.held.total, 3);
    assert.ok(near(r.held.voiceAcc[0], 0.15, 1e-6), `accumulator ${r.held.voiceAcc[0]}`);
    assert.equal(r.held.last.strength, 0.35);
    assert.ok(near(r.held.last.peak, 0.28 + 0.4 * 0.35));
    assert.ok(near(r.held.last.size, 1.4 + 2.4 * 0.35));
    assert.equal(r.after.total, r.held.total, "silence paints nothing");
    assert.ok(r.before.visible > 0, "the last drop still shows before 4 s");
    assert.equal(r.after.visible, 0, "4 s after the last drop every sprite is dark");
    assert.equal(r.after.maxOpacity, 0);
    assert.equal(r.after.paletteHue, 0);
    assert.equal(r.after.painted.kick + r.after.painted.mid + r.after.painted.high, 0);
  });

  test("401 drops within 4 s: the 401st takes the sprite of the first", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "paintbrush", seed: 3, scenario: { music: "silence", panBurst: { at: 0.5, every: 0.005, count: 401, amp: 0.5 } } });
      const first = rig.run(31, { renderEvery: 200 }).probe;
      const all = rig.run(130, { renderEvery: 200 }).probe;
      rig.stop();
      return { first: first.last, all };
    });
    assert.equal(r.first.index, 0);
    assert.equal(r.all.painted.voice, 401);
    assert.equal(r.all.last.index, 0, "the 401st reuses sprite 0");
    assert.equal(r.all.nextDrop, 1);
    assert.ok(near(r.all.last.strength, 0.5));
  });

  test("stems present: stems paint in their colours, voices and pan events paint nothing, source strokes still fall", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "paintbrush", seed: 4, scenario: { sources: "stems" } });
      const p = rig.run(300, { renderEvery: 300 }).probe;
      rig.stop();
      return p;
    });
    assert.equal(p.painted.voice, 0);
    assert.equal(p.painted.drip, 0);
    assert.ok(p.painted.stem > 0, JSON.stringify(p.painted));
    assert.ok(p.stemColorsUsed.length > 0 && p.stemColorsUsed.every((c) => STEM_COLORS.includes(c)), JSON.stringify(p.stemColorsUsed));
    assert.ok(p.painted.kick > 0, "the drums stem strokes");
  });

  for (const [label, scenario, shifts] of [
    ["beat confidence 0.40", { sources: "groove", beatConfidence: 0.4 }, false],
    ["energy 0.01", { sources: "groove", energy: 0.01 }, false],
    ["a confident downbeat", { sources: "groove" }, true],
  ]) {
    test(`with sources and ${label}: the palette ${shifts ? "shifts by 0.13 a downbeat" : "stays"}, source strokes fall`, async () => {
      const p = await page.evaluate(async (scenario) => {
        await rig.start({ id: "paintbrush", seed: 5, scenario });
        const p = rig.run(300, { renderEvery: 300 }).probe;
        rig.stop();
        return p;
      }, scenario);
      // The groove's hats flash at 0.5, not above: no air strokes.
      assert.ok(p.painted.kick > 0 && p.painted.mid > 0, JSON.stringify(p.painted));
      if (shifts) {
        const steps = p.paletteHue / 0.13;
        assert.ok(steps > 0.99 && near(steps, Math.round(steps), 1e-6), `hue ${p.paletteHue}`);
      } else assert.equal(p.paletteHue, 0);
    });
  }

  test("detail 0.2 and low-end change nothing: 400 sprites, the same drops", async () => {
    const r = await page.evaluate(async () => {
      const pick = (p) => ({ painted: p.painted, last: p.last, visible: p.visible, hue: p.paletteHue, counts: p.counts });
      await rig.start({ id: "paintbrush", seed: 6, scenario: { sources: "groove" } });
      const full = pick(rig.run(200, { renderEvery: 100 }).probe);
      await rig.start({ id: "paintbrush", seed: 6, detail: 0.2, lowEnd: true, scenario: { sources: "groove" } });
      const thin = pick(rig.run(200, { renderEvery: 100 }).probe);
      rig.stop();
      return { full, thin };
    });
    assert.deepEqual(r.thin, r.full);
    assert.equal(r.full.counts.drops, 400);
  });
});
