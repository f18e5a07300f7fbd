// Midnight Drive: the world contract, then its edge cases read through its probe.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { pictureRig } from "./rig.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "midnight-drive",
  counts: {
    glass: 3, brick: 3, office: 3, shopFronts: 6, roofBoxes: 6, towerTops: 3, dashes: 7, curbs: 35, slabs: 35, crossingBars: 5, pines: 14, rain: 280,
  },
  black: false,
});

const ID = "midnight-drive";
const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

describe("Midnight Drive", () => {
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

  test("silence at intensity 0: no window lights, speed 12, signals cycle, traffic moves; day from about 97 s, full by 142 s", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const colours = [];
      const phases = [];
      let carZ0 = null;
      let carMoved = false;
      // One sample a second through the first 30 s: each signal's colour and phase.
      for (let s = 0; s < 30; s++) {
        const p = rig.run(60, { renderEvery: 600 }).probe;
        colours.push(p.signalColour);
        phases.push(p.signalPhase);
        if (carZ0 === null) carZ0 = p.carZ;
        else if (p.carZ.some((z, i) => z !== carZ0[i])) carMoved = true;
      }
      const early = rig.probe();
      const before = rig.run(95 * 60 - 30 * 60, { renderEvery: 1200 }).probe;
      const after = rig.run(5 * 60, { renderEvery: 300 }).probe;
      const full = rig.run(143 * 60 - 100 * 60, { renderEvery: 1200 }).probe;
      rig.stop();
      return { colours, phases, carMoved, early, before, after, full };
    });
    const { early, before, after, full } = r;
    assert.equal(early.speed, 12);
    assert.deepEqual(early.aptEnv, new Array(16).fill(0));
    assert.ok(r.carMoved, "traffic moves");
    assert.ok(early.dist > 300, `dist ${early.dist}`);
    assert.equal(early.biomeTarget, 0);
    // Green 6 s, amber 1.5 s, red 6 s from each signal's own phase.
    for (let s = 0; s < r.colours.length; s++) {
      for (let c = 0; c < 2; c++) {
        const ph = r.phases[s][c];
        assert.equal(r.colours[s][c], ph < 6 ? 0 : ph < 7.5 ? 1 : 2);
      }
    }
    for (let c = 0; c < 2; c++) assert.deepEqual([...new Set(r.colours.map((x) => x[c]))].sort(), [0, 1, 2], `signal ${c} runs its cycle`);
    assert.equal(before.daylight, 0, "still night at 95 s");
    assert.ok(after.daylight > 0 && after.daylight < 0.5, `dawn by 100 s (${after.daylight})`);
    assert.ok(near(full.daylight, 1), `full day at 143 s (${full.daylight})`);
    for (const g of full.windowGlow) assert.ok(near(g, 0.68 * 0.18), `window glow ${g}`);
    assert.equal(full.lampCone, 0);
    assert.equal(full.lampPool, 0);
    assert.ok(before.windowGlow[0] > 0.6);
  });

  test("without sources the source layer is 0 and kick waves come from voices 0 to 2, at most one per 320 units", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 4, scenario: {} });
      const out = rig.run(1200, { renderEvery: 600, track: [...track, "kickWaveZ"] });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    for (const k of SOURCE_LAYER) assert.equal(r.max[k], 0, k);
    assert.ok(r.probe.kickWaves >= 2, `waves ${r.probe.kickWaves}`);
    // 20 s at 170 units/s: a wave at most every 320 units.
    assert.ok(r.probe.kickWaves <= Math.floor((20 * 170) / 320) + 1, `waves ${r.probe.kickWaves}`);
  });

  test("with sources and bpm 0: drive flash and beat pump stay 0, kick, bass glow and air sparkle act", async () => {
    const r = await page.evaluate(async (track) => {
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 5, scenario: { sources: "groove", noBeat: true } });
      const out = rig.run(600, { renderEvery: 300, track });
      rig.stop();
      return out;
    }, SOURCE_LAYER);
    assert.equal(r.max.driveFlash, 0);
    assert.equal(r.max.beatPump, 0);
    assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
    assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
    assert.ok(r.max.airSparkle >= 0.4, `air sparkle ${r.max.airSparkle}`);
  });

  test("a drop rearranges the windows and turns every signal green; the outskirts wait 40 s, then buildings wrap in collapsed", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 50, kind: "drop" },
      ];
      await rig.start({ id: "midnight-drive", detail: 0.2, seed: 6, scenario: { sections } });
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 1200 }).probe;
      const pre = until(24);
      // Step a frame at a time across the first drop.
      let first = null;
      for (let i = 0; i < 8 * 60 && !first; i++) {
        const p = rig.run(1, { renderEvery: 1200 }).probe;
        if (p.facadeVariant !== pre.facadeVariant) first = p;
      }
      const t40 = until(40);
      let flip = null;
      let next = null;
      for (let i = 0; i < 20 * 60 && !flip; i++) {
        const p = rig.run(1, { renderEvery: 1200 }).probe;
        if (p.biomeTarget === 1) {
          flip = p;
          next = rig.run(1, { renderEvery: 1200 }).probe;
        }
      }
      const later = until(80);
      rig.stop();
      return { pre, first, t40, flip, next, later };
    });
    assert.equal(r.pre.facadeVariant, 0);
    assert.ok(r.first, "the drop came");
    assert.equal(r.first.facadeVariant, 1);
    assert.deepEqual(r.first.windowMapIndex, [1, 1, 1]);
    assert.deepEqual(r.first.signalPhase, [0, 0]);
    assert.deepEqual(r.first.signalColour, [0, 0]);
    assert.equal(r.first.biomeTarget, 0, "no outskirts in the first 40 s");
    assert.equal(r.t40.biomeTarget, 0);
    assert.ok(r.flip, "the second drop flips the biome");
    assert.equal(r.flip.facadeVariant, 2);
    const step = Math.min(1, (1.6 * (r.next.speed / 60)) / 520);
    assert.ok(near(r.next.biomeMix, r.flip.biomeMix + (1 - r.flip.biomeMix) * step, 1e-9), `mix ${r.flip.biomeMix} → ${r.next.biomeMix}`);
    // By 80 s buildings have wrapped in as outskirts and stand collapsed.
    let collapsed = 0;
    r.later.buildingBiomes.forEach((list, k) =>
      list.forEach((b, i) => {
        if (b === 1) {
          collapsed++;
          assert.ok(near(r.later.buildingCollapse[k][i], 0.001, 1e-6), `kind ${k} building ${i} scale ${r.later.buildingCollapse[k][i]}`);
        }
      }),
    );
    assert.ok(collapsed > 0, "some buildings wrapped in as outskirts");
    assert.ok(r.later.pinesShown > 0);
  });

  for (const detail of [0.2, 0.5]) {
    test(`detail ${detail}: nothing stands where no building is drawn`, async () => {
      const r = await page.evaluate(async (detail) => {
        await rig.start({ id: "midnight-drive", detail, seed: 7, scenario: {} });
        const seen = new Set();
        let shown = 0;
        for (let s = 0; s < 6; s++) {
          const p = rig.run(300, { renderEvery: 300 }).probe;
          for (const f of p.floating) seen.add(f);
          shown += p.aptShown;
        }
        rig.stop();
        return { floating: [...seen], shown };
      }, detail);
      assert.deepEqual(r.floating, []);
    });
  }
});
