// Digital Rain: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

// No point clouds and no instances: the detail budget leaves every count whole.
const COUNTS = { columns: 34, hills: 5, pieces: 16, meshes: 159 };
worldContract({ id: "digital-rain", counts: COUNTS, black: false });

describe("Digital Rain", () => {
  let page;
  worldPage((p) => (page = p));

  const SOURCE_LAYER = ["hats", "snare", "bass", "kickTint"];

  test("silence: the walk goes on at 2.4 units/s, rain falls at 0.6 of its rate, pieces at their base glow; katakana draw as letters", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "digital-rain", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const a = rig.run(120, { renderEvery: 120 }).probe;
      const out = rig.run(600, { renderEvery: 600, track: [...track, "surge", "waveRestarts"] });
      rig.stop();
      return { a, b: out.probe, max: out.max };
    }, SOURCE_LAYER);
    const { a, b } = r;
    assert.equal(b.speed, 2.4);
    assert.ok(Math.abs(b.dist - a.dist - 2.4 * 10) < 1e-6, `walked ${b.dist - a.dist}`);
    assert.equal(b.rainRate, 0.6);
    assert.equal(b.timeScale, 1);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.equal(r.max.surge, 0);
    assert.equal(r.max.waveRestarts, 0, "no kick wave in silence");
    // The house walls sit at their base 0.18, the tree's trunk at 0.18, the dog at 0.2.
    assert.ok(Math.abs(b.pieces[0].glow - 0.18) < 1e-9, `house ${b.pieces[0].glow}`);
    assert.ok(Math.abs(b.pieces[6].glow - 0.2) < 1e-9, `dog ${b.pieces[6].glow}`);
    assert.ok(b.pieces.every((p) => p.flash === 0 && p.amp === 0));
    assert.equal(b.alphabet, 31);
    assert.equal(b.katakana, true, "katakana are drawn as letters, not the missing-glyph box");
    assert.equal(b.counts.meshes, COUNTS.meshes);
  });

  test("kick waves: from voices 0…2 without sources (re-armed after 240), from kick onsets only with sources (after 100); the downbeat surge needs a locked grid", async () => {
    const r = await page.evaluate(async () => {
      const run = async (scenario, seed) => {
        await rig.start({ id: "digital-rain", detail: 0.2, seed, scenario });
        const out = rig.run(900, { renderEvery: 900, track: ["hats", "snare", "bass", "kickTint", "surge"] });
        rig.stop();
        return { p: out.probe, max: out.max };
      };
      return {
        // Voice 0 hits at full strength every frame; confidence 0.40 is not above 0.4.
        voices: await run({ hammer: [0], beatConfidence: 0.4 }, 3),
        // Sources present but none a kick: hammered voices start nothing. No tempo either.
        noKick: await run({ hammer: [0, 1, 2], sources: "groove", sourceIds: ["hats", "snare"], noBeat: true }, 4),
        kick: await run({ sources: "groove" }, 5),
      };
    });
    const { voices, noKick, kick } = r;
    assert.ok(voices.p.waveRestarts >= 2, `restarts ${voices.p.waveRestarts}`);
    assert.ok(voices.p.minWaveGap > 240 && voices.p.minWaveGap < 240 + 150 / 60 + 1e-6, `gap ${voices.p.minWaveGap}`);
    for (const k of ["hats", "snare", "bass", "kickTint"]) assert.equal(voices.max[k], 0, k);
    assert.equal(noKick.p.waveRestarts, 0, "voice flashes start no wave while sources arrive");
    assert.ok(noKick.max.hats > 0.3 && noKick.max.snare > 0.3, JSON.stringify(noKick.max));
    assert.ok(kick.p.waveRestarts >= 2, `restarts ${kick.p.waveRestarts}`);
    assert.ok(kick.p.minWaveGap > 100, `gap ${kick.p.minWaveGap}`);
    assert.ok(kick.p.minWaveGap < 240, "re-armed after 100, not 240");
    assert.equal(kick.max.kickTint, 1);
    assert.ok(kick.max.bass > 0.05, `bass ${kick.max.bass}`);
    assert.equal(voices.max.surge, 0, "confidence 0.40: no surge");
    assert.equal(noKick.max.surge, 0, "no beat lock: no surge");
    assert.equal(kick.max.surge, 1, "a locked grid surges on its downbeats");
  });

  test("a hats source panned hard left flickers the left columns and leaves the right ones at 0", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "digital-rain", detail: 0.2, seed: 6, scenario: { sources: "groove", sourceIds: ["hats"], sourcePan: -1 } });
      const out = rig.run(600, { renderEvery: 600, track: ["hats", "hatsPan", "flickerLeft", "flickerRight"] });
      rig.stop();
      return out;
    });
    assert.ok(r.max.hats > 0.3, `hats ${r.max.hats}`);
    assert.equal(r.min.hatsPan, -1);
    assert.ok(r.max.flickerLeft > 0.2, `left ${r.max.flickerLeft}`);
    assert.equal(r.max.flickerRight, 0);
    assert.ok(r.probe.columns.some((c) => c.side < 0) && r.probe.columns.some((c) => c.side > 0));
  });

  test("drops freeze then glitch; the rabbit crosses in 3.2 s and a change during its run does not restart it", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "digital-rain", detail: 0.2, seed: 8, scenario: {} });
      rig.scriptSections([
        { at: 2, kind: "drop" },
        { at: 3.5, kind: "shift" },
        { at: 8, kind: "drop" },
      ]);
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 600 }).probe;
      const pick = (p) => ({ wake: p.wake, glitch: p.glitch, ts: p.timeScale, flip: p.dropFlip, rabbit: p.rabbit });
      const out = { t2_5: pick(until(2.5)), t3_4: pick(until(3.4)), t3_6: pick(until(3.6)), t4_5: pick(until(4.5)), t5_3: pick(until(5.3)), t8_5: pick(until(8.5)) };
      rig.stop();
      return out;
    });
    // Freeze: 0.04 while wake > 0.55 (about 0.84 s), then racing up to 3×.
    assert.equal(r.t2_5.flip, 1);
    assert.equal(r.t2_5.ts, 0.04);
    assert.equal(r.t2_5.glitch, 0);
    assert.ok(r.t3_4.ts > 1.5 && r.t3_4.ts <= 3, `racing ${r.t3_4.ts}`);
    assert.equal(r.t2_5.rabbit.runs, 1);
    assert.ok(r.t2_5.rabbit.visible);
    assert.ok(Math.abs(Math.abs(r.t2_5.rabbit.x) - 14) <= 28 / 16 * 3 + 1e-9, `near its start ${r.t2_5.rabbit.x}`);
    // The shift at 3.5 s lands mid-run: same run, same progress.
    assert.equal(r.t3_6.rabbit.runs, 1);
    assert.ok(r.t3_6.rabbit.u > 0.45, `progress ${r.t3_6.rabbit.u}`);
    assert.ok(r.t4_5.rabbit.u > 0.7);
    assert.equal(r.t5_3.rabbit.u, -1);
    assert.equal(r.t5_3.rabbit.visible, false);
    assert.equal(r.t8_5.flip, 2);
    assert.ok(r.t8_5.glitch > 0.6, `glitch ${r.t8_5.glitch}`);
    assert.equal(r.t8_5.rabbit.runs, 2, "an idle rabbit runs again");
  });
});
