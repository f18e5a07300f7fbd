// The world contract: one row per 3D world id, run in the world rig (Chromium on
// SwiftShader, virtual time, seeded randomness, synthetic scenarios). Each world
// issue adds its row. Then the edge cases of Night Drive 3D, read through its probe.
//
// TAVRO_UPDATE_PICTURES=1 writes each world's picture at 5 s of the demo groove to
// tests/browser/worlds/pictures/<id>.png (committed, for reviewers).
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { pictureRig } from "./rig.mjs";

const PICTURES = join(fileURLToPath(new URL(".", import.meta.url)), "worlds", "pictures");
const PICTURE_STEPS = 300; // 5 s of virtual time

/**
 * One row per world id. `counts`: what the probe's `counts` must read at detail 0.2.
 * `black`: the world may legitimately show a flat black picture.
 */
const CONTRACT = [
  {
    id: "night-drive-3d",
    counts: { buildings: 14, rooftops: 6, dashes: 8, trees: 24, leaves: 22, snow: 180, rain: 240 },
    black: false,
  },
];

describe("world contract", () => {
  let rig;
  before(async () => {
    rig = await pictureRig("worlds");
  });
  after(async () => {
    await rig?.close();
  });

  for (const row of CONTRACT) {
    test(`${row.id}: clean attach and 1000 steps at detail 0.2, its counts, no NaN, steady GPU memory`, async () => {
      const page = await rig.open();
      const r = await page.evaluate(async (id) => {
        await rig.start({ id, detail: 0.2, seed: 1, scenario: { sources: "groove" } });
        const at100 = rig.run(100, { renderEvery: 25 });
        const mem100 = rig.memory();
        rig.run(200, { renderEvery: 25 });
        const bad300 = rig.finiteCheck();
        const at1000 = rig.run(700, { renderEvery: 50 });
        return { counts: at100.probe.counts, mem100, mem1000: rig.memory(), bad300, bad1000: rig.finiteCheck(), ready: at1000.probe.compiling === false };
      }, row.id);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.console, []);
      assert.deepEqual(r.bad300, []);
      assert.deepEqual(r.bad1000, []);
      for (const [k, v] of Object.entries(row.counts)) assert.equal(r.counts[k], v, `${k} at detail 0.2`);
      assert.ok(r.mem100.geometries > 0);
      assert.deepEqual(r.mem1000, r.mem100);
      await page.close();
    });

    test(`${row.id}: silence differs from the groove, absent sources equal no sources, the picture is not flat`, async () => {
      const page = await rig.open();
      const r = await page.evaluate(
        async ({ id, steps }) => {
          const shot = async (name, scenario) => {
            await rig.start({ id, seed: 3, scenario });
            rig.run(steps, { renderEvery: 60, picture: name });
          };
          await shot("groove", {});
          const png = rig.png("groove");
          await shot("empty", { sources: "empty" });
          await shot("silence", { music: "silence" });
          rig.stop();
          return { png, luma: rig.luma("groove"), same: rig.diff("groove", "empty"), silence: rig.diff("groove", "silence") };
        },
        { id: row.id, steps: PICTURE_STEPS },
      );
      if (process.env.TAVRO_UPDATE_PICTURES === "1") {
        mkdirSync(PICTURES, { recursive: true });
        writeFileSync(join(PICTURES, `${row.id}.png`), Buffer.from(r.png.split(",")[1], "base64"));
      }
      assert.equal(r.same.max, 0, "sources absent and sources [] draw the same pixels");
      assert.ok(r.silence.mean > 1, `silence and groove differ (mean ${r.silence.mean})`);
      if (!row.black) assert.ok(r.luma.std > 2, `luma deviation ${r.luma.std}`);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

describe("Night Drive 3D", () => {
  let rig;
  let page;
  before(async () => {
    rig = await pictureRig("worlds");
    page = await rig.open();
  });
  after(async () => {
    await page?.close();
    await rig?.close();
  });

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
