// Spectrum: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "spectrum", counts: { bars: 16, channels: 11 }, black: false });

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;
const half = (level, w, scale) => Math.min(1, (0.25 + 0.9 * level) * Math.max(0.25, 2 * w)) * scale;

describe("Spectrum", () => {
  let page;
  worldPage((p) => (page = p));

  test("a voice hard left: left half at twice the base opacity, right at a quarter; silence drops every bar within 0.5 s", async () => {
    const r = await page.evaluate(async () => {
      const voices = [{ amp: 0.6, pan: -1 }, { amp: 0.3, pan: 1 }, { amp: 0.9, pan: 0 }];
      await rig.start({ id: "spectrum", seed: 2, scenario: { voices, silenceFrom: 3 } });
      const held = rig.run(180, { renderEvery: 200 }).probe;
      const quiet = rig.run(30, { renderEvery: 200 }).probe;
      rig.stop();
      return { held, quiet };
    });
    const [b0, b1, b2] = r.held.bars;
    assert.ok(near(b0.level, 0.6 ** 1.2, 1e-4), `level ${b0.level}`);
    assert.ok(near(b0.left, Math.min(1, 2 * (0.25 + 0.9 * b0.level))), `left ${b0.left}`);
    assert.ok(near(b0.right, 0.25 * (0.25 + 0.9 * b0.level)), `right ${b0.right}`);
    assert.ok(near(b1.right, 2 * (0.25 + 0.9 * b1.level)) && near(b1.left, 0.25 * (0.25 + 0.9 * b1.level)));
    assert.ok(near(b2.left, half(b2.level, 0.5, 1)) && near(b2.left, b2.right), "centred: both halves alike");
    assert.ok(near(r.held.floorOpacity, 0.35 + 0.5 * b2.level));
    for (const b of r.quiet.bars) assert.ok(b.level < 0.01, `level ${b.level}`);
    assert.ok(near(r.quiet.floorOpacity, 0.35, 1e-3), `floor ${r.quiet.floorOpacity}`);
    assert.ok(r.quiet.bars.every((b) => b.tip < 0.05), "tips fade");
  });

  test("sources kick, an unknown one, bass and hats: voice bars hidden, channels bass, kick, hats at −5, 0, 5, scaled by solidity", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "spectrum", seed: 3, scenario: { sources: "groove", sourceIds: ["kick", "cowbell", "bass", "hats"] } });
      const p = rig.run(200, { renderEvery: 200 }).probe;
      rig.stop();
      return p;
    });
    assert.ok(p.bars.every((b) => !b.shown), "voice bars hidden");
    const shown = Object.entries(p.channels).filter(([, c]) => c.shown).map(([id, c]) => [id, c.x]);
    assert.deepEqual(shown, [["bass", -5], ["kick", 0], ["hats", 5]]);
    const solidity = 0.45 + 0.4 * 0.8;
    for (const id of ["bass", "kick", "hats"]) {
      const c = p.channels[id];
      assert.ok(near(c.left, half(c.level, 0.5 - 0.5 * c.pan, solidity)), `${id} left ${c.left}`);
      assert.ok(near(c.right, half(c.level, 0.5 + 0.5 * c.pan, solidity)), `${id} right ${c.right}`);
      assert.ok(near(c.label, 0.35 + 0.6 * c.level), `${id} label`);
    }
    assert.ok(p.channels.kick.level > 0, "the kick channel follows its source");
  });

  test("beat lock, detail 0.2 and low-end change nothing", async () => {
    const r = await page.evaluate(async () => {
      const pick = (p) => ({ bars: p.bars, channels: p.channels, floorOpacity: p.floorOpacity });
      const runOf = async (o) => {
        await rig.start({ id: "spectrum", seed: 4, ...o });
        return pick(rig.run(240, { renderEvery: 120 }).probe);
      };
      const base = await runOf({ scenario: {} });
      const unlocked = await runOf({ scenario: { noBeat: true } });
      const thin = await runOf({ scenario: {}, detail: 0.2, lowEnd: true });
      rig.stop();
      return { base, unlocked, thin };
    });
    assert.ok(r.base.bars.some((b) => b.level > 0.1));
    assert.deepEqual(r.unlocked, r.base);
    assert.deepEqual(r.thin, r.base);
  });
});
