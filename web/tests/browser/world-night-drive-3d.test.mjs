// Night Drive 3D: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "night-drive-3d",
  counts: { buildings: 14, rooftops: 6, dashes: 8, trees: 24, leaves: 22, snow: 180, rain: 240 },
  black: false,
});

describe("Night Drive 3D", () => {
  let page;
  worldPage((p) => (page = p));

  const SOURCE_LAYER = ["driveFlash", "kick", "bassGlow", "airSparkle", "beatPump"];

  test("silence: signs at their base glow, speed 14, day and rain go on; at noon the signs dim but stay lit", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "night-drive-3d", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const early = rig.run(300, { renderEvery: 100 }).probe;
      // Intensity 0: the 200 s day turns at 0.7, so noon is near 143 s.
      const noon = rig.run(143 * 60 - 300, { renderEvery: 600 }).probe;
      rig.stop();
      return { early, noon };
    });
    const { early, noon } = r;
    assert.equal(early.speed, 14);
    assert.deepEqual(early.signAmp, new Array(16).fill(0));
    assert.equal(early.signOpacity[0], 0.25);
    assert.ok(early.rain > 0.3, `rain ${early.rain}`);
    assert.ok(noon.dist > early.dist);
    assert.ok(Math.abs(noon.nightBoost - 0.45) < 1e-9, `night boost ${noon.nightBoost}`);
    assert.ok(Math.abs(noon.lampOpacity - 0.05) < 1e-9, `lamps ${noon.lampOpacity}`);
    assert.ok(noon.signOpacity.every((o) => o >= 0.1), "every sign still shows");
    assert.ok(early.nightBoost > 0.99);
  });

  test("without sources the source layer stays 0 and kick waves still come from the low voices", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "night-drive-3d", detail: 0.2, seed: 4, scenario: {} });
      const out = rig.run(600, { renderEvery: 200, track: [...track, "kickWaveZ"] });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.ok(r.min.kickWaveZ < 5, "a wave started");
  });

  for (const [label, scenario, locked] of [
    ["no beat lock (bpm 0)", { sources: "groove", noBeat: true }, false],
    ["beat confidence 0.40", { sources: "groove", beatConfidence: 0.4 }, false],
    ["beat confidence 0.41", { sources: "groove", beatConfidence: 0.41 }, true],
  ]) {
    test(`with sources and ${label}: the beat layer is ${locked ? "on" : "off"}, kick, bass glow and air sparkle act`, async () => {
      const r = await page.evaluate(async ({ scenario, track }) => {
        await rig.start({ id: "night-drive-3d", detail: 0.2, seed: 5, scenario });
        const out = rig.run(600, { renderEvery: 200, track });
        rig.stop();
        return out;
      }, { scenario, track: SOURCE_LAYER });
      if (locked) {
        assert.equal(r.max.driveFlash, 1);
        assert.ok(r.max.beatPump > 0.3, `beat pump ${r.max.beatPump}`);
      } else {
        assert.equal(r.max.driveFlash, 0);
        assert.equal(r.max.beatPump, 0);
      }
      assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
      assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
      assert.ok(r.max.airSparkle >= 0.4, `air sparkle ${r.max.airSparkle}`);
    });
  }

  test("drops alternate sign surge, billboard blitz, sign surge; the biome waits 35 s between changes", async () => {
    const r = await page.evaluate(async () => {
      // The section tracker lets its first change through only a refractory (20 s) after it
      // starts, and the next ones 20 s apart.
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
        { at: 110, kind: "breakdown" },
      ];
      await rig.start({ id: "night-drive-3d", detail: 0.2, seed: 6, scenario: { sections } });
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 600 }).probe;
      const pick = (p) => ({ dropFlip: p.dropFlip, surge: p.signSurge, blitz: p.billboardBlitz, biome: p.biomeTarget, changed: p.lastBiomeChange });
      const out = { t28: pick(until(28)), t35: pick(until(35)), t58: pick(until(58)), t88: pick(until(88)), t115: pick(until(115)) };
      rig.stop();
      return out;
    });
    assert.equal(r.t28.dropFlip, 1);
    assert.ok(r.t28.surge > 0.2 && r.t28.blitz === 0, JSON.stringify(r.t28));
    assert.equal(r.t35.biome, 0, "no biome change in the first 35 s");
    assert.equal(r.t58.dropFlip, 2);
    assert.ok(r.t58.blitz > 0.2, JSON.stringify(r.t58));
    assert.equal(r.t58.biome, 1);
    assert.equal(r.t88.dropFlip, 3);
    assert.ok(r.t88.surge > 0.2, JSON.stringify(r.t88));
    assert.equal(r.t88.biome, 1, "the third drop comes within 35 s of the last change");
    assert.equal(r.t115.biome, 0, "the breakdown flips it back");
    assert.ok(r.t115.changed > 110);
  });
});
