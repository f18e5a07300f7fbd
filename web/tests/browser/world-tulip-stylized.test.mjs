// Tulip Hills (stylized): the world contract, then its day, wave, source layer and field
// read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "tulip-stylized",
  counts: { blooms: 2200, stems: 2200, grass: 2600, fireflies: 72, rain: 280, trees: 6, mountains: 3, shafts: 5, skyDome: 1 },
  black: false,
});

describe("Tulip Hills", () => {
  let page;
  worldPage((p) => (page = p));

  test("the 95 s day: night from about 37 s, full from 41 s to 82 s, gone by 87 s; silence settles the field; a lone hit sends one wave that fades out by 5.1 s", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "tulip-stylized", detail: 0.2, seed: 4, scenario: { music: "silence", panBurst: { at: 60, every: 1, count: 1, amp: 1 } } });
      const at = (sec) => rig.run(Math.max(1, Math.round(sec * 60) - Math.round(rig.time * 60)), { renderEvery: 1200 }).probe;
      const n36 = at(36.5);
      const n38 = at(38);
      const n42 = at(42);
      const n59 = at(59.9);
      // The hit: one wave at 60 s, then nothing sends another.
      const w1 = at(61.05);
      const w5 = at(65.0);
      const w52 = at(65.3);
      const n81 = at(81);
      const n88 = at(88);
      const full = rig.probe();
      return { n36, n38, n42, n59, w1, w5, w52, n81, n88, full };
    });
    const { n36, n38, n42, n59, w1, w5, w52, n81, n88 } = r;
    assert.equal(n36.night, 0);
    assert.ok(n38.night > 0 && n38.night < 1, `night begins by 38 s (${n38.night})`);
    assert.equal(n42.night, 1);
    assert.equal(n81.night, 1);
    assert.equal(n88.night, 0);
    // Silence at full night: no band energy, the plain gust, no wave yet; the blooms' night term alone.
    assert.ok(n59.bands.every((e) => e < 1e-6), `bands ${n59.bands}`);
    assert.ok(Math.abs(n59.gust - 0.15) < 1e-9, `gust ${n59.gust}`);
    assert.equal(n59.waveStarts, 0);
    assert.equal(n59.uniforms.night, 1);
    assert.equal(n59.wave.amp, 0);
    // One wave: radius at 75 units/s, amplitude e^(−t/1.1), gone below 0.01 (about 5.07 s).
    assert.equal(w52.waveStarts, 1);
    const since1 = w1.wave.r / 75;
    assert.ok(since1 > 0.9 && since1 < 1.2, `wave radius ${w1.wave.r}`);
    assert.ok(Math.abs(w1.wave.amp - Math.exp(-since1 / 1.1)) < 0.02, `amp ${w1.wave.amp} after ${since1} s`);
    assert.ok(w5.wave.amp > 0.01, `still running at 5 s (${w5.wave.amp})`);
    assert.equal(w52.wave.amp, 0);
    assert.equal(w52.uniforms.waveAmp, 0);
    // The field is placed once: a frame only sets uniforms.
    assert.deepEqual(n88.instanceVersions, n36.instanceVersions);
  });

  test("the source layer: flares on confident downbeats with sources only; no sources leaves it at 0; waves at most one per 0.5 s", async () => {
    const r = await page.evaluate(async () => {
      const watch = async (scenario) => {
        await rig.start({ id: "tulip-stylized", detail: 0.2, seed: 5, scenario });
        const { probe, max } = rig.run(20 * 60, { renderEvery: 600, track: ["kick", "bassGlow", "hats"] });
        return { starts: probe.waveStarts, gap: probe.waveGapMin, flares: probe.flares, maxKick: max.kick, maxBass: max.bassGlow, maxHats: max.hats, bands: probe.bands };
      };
      return {
        sources: await watch({ sources: "groove" }),
        none: await watch({ sources: "empty" }),
        unlocked: await watch({ sources: "groove", beatConfidence: 0.4 }),
      };
    });
    const { sources, none, unlocked } = r;
    assert.ok(sources.flares > 5, `flares with sources: ${sources.flares}`);
    assert.ok(sources.maxKick > 0.55 && sources.maxBass > 0, `kick ${sources.maxKick}, bass ${sources.maxBass}`);
    assert.equal(none.flares, 0);
    assert.deepEqual([none.maxKick, none.maxBass, none.maxHats], [0, 0, 0]);
    assert.ok(none.starts > 3, "the hit pulse alone still sends waves");
    assert.equal(unlocked.flares, 0);
    for (const run of [sources, none]) assert.ok(run.gap >= 0.5 - 1e-6, `${run.starts} waves, the closest ${run.gap} s apart`);
    // The groove's voices light their stripes.
    assert.ok(sources.bands.some((e) => e > 0.05), `bands ${sources.bands}`);
  });

  test("full detail builds 11 000 blooms and stems, 13 000 blades, 360 fireflies and 1400 drops", async () => {
    const counts = await page.evaluate(async () => {
      const p = await rig.start({ id: "tulip-stylized", detail: 1, width: 64, height: 36, seed: 2 });
      rig.stop();
      return p.counts;
    });
    assert.deepEqual(
      { blooms: counts.blooms, stems: counts.stems, grass: counts.grass, fireflies: counts.fireflies, rain: counts.rain },
      { blooms: 11000, stems: 11000, grass: 13000, fireflies: 360, rain: 1400 },
    );
  });
});
