// Gem Cave: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "gem-cave", counts: { formations: 18, stars: 52, dust: 48 }, black: false });

/** sRGB hex of an HSL colour. */
function hslHex(h, s, l) {
  const k = (n) => (n + h * 12) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return (Math.round(f(0) * 255) << 16) | (Math.round(f(8) * 255) << 8) | Math.round(f(4) * 255);
}

const BASE_GLOW = [0.08, 0.06, 0.08, 0.06, 0.1, 0.03, 0.08, 0.07, 0.07, 0.06, 0.07, 0.06, 0.04, 0.05, 0.2, 0.1];

describe("Gem Cave", () => {
  let page;
  worldPage((p) => (page = p));
  /** Each gem's colour with no sources (voice colours), from the first test. */
  let voiceColors = null;

  test("no set piece without a drop, no source layer without sources; silence: bulbs at 0.45, no drips, base glows", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "gem-cave", detail: 0.2, seed: 2, scenario: { sections: [] } });
      const track = ["caveFlash", "kick", "bassGlow", "resonance"];
      const groove = rig.run(45 * 60, { renderEvery: 1200, track });
      await rig.start({ id: "gem-cave", detail: 0.2, seed: 2, intensity: 0, scenario: { music: "silence" } });
      const silent = rig.run(10 * 60, { renderEvery: 1200, track: ["bulbOpacity"] });
      rig.stop();
      return { groove, silent };
    });
    const g = r.groove;
    assert.equal(g.probe.dropCount, 0);
    assert.equal(g.probe.batT, -1);
    assert.equal(g.max.resonance, 0, "no resonance before a drop");
    assert.ok(g.probe.batsVisible.every((v) => v === false));
    for (const k of ["caveFlash", "kick", "bassGlow"]) assert.equal(g.max[k], 0, k);
    assert.ok(g.probe.gems.every((x) => x.hit === null), "no source hits");
    voiceColors = g.probe.gems.map((x) => x.color);
    assert.ok(g.probe.dripsStarted > 0, "the groove's onsets start drips");
    // The vault's bump repeat is its own copy, freed with the world.
    assert.deepEqual(g.probe.vaultBump, { repeat: [8, 30], shared: false });

    const s = r.silent;
    assert.equal(s.min.bulbOpacity, 0.45);
    assert.equal(s.max.bulbOpacity, 0.45);
    assert.equal(s.probe.dripsStarted, 0);
    assert.ok(s.probe.kickWaveZ > 1e8, "no kick wave");
    s.probe.gems.forEach((gem, i) => {
      assert.equal(gem.amp, 0, `gem ${i} amp`);
      assert.equal(gem.flash, 0, `gem ${i} flash`);
      assert.ok(Math.abs(gem.glow - BASE_GLOW[i]) < 1e-9, `gem ${i} glow ${gem.glow}`);
    });
  });

  test("without sources every gem takes its voice colour; sources light their own gems in their hue", async () => {
    const r = await page.evaluate(async () => {
      const shots = {};
      for (const [name, scenario] of Object.entries({
        groove: { sources: "groove", beatConfidence: 0.9 },
        shared: { sources: "groove", sourceIds: ["vocals", "harmony"] },
      })) {
        await rig.start({ id: "gem-cave", detail: 0.2, seed: 4, scenario });
        shots[name] = rig.run(8 * 60, { renderEvery: 1200, track: ["caveFlash", "kick", "bassGlow"] });
      }
      rig.stop();
      return shots;
    });
    assert.ok(voiceColors, "the first test read the voice colours");
    const groove = r.groove.probe.gems;
    const lit = { 2: ["kick", 0.02], 0: ["bass", 0.75], 7: ["snare", 0.12], 4: ["harmony", 0.33], 15: ["hats", 0.55] };
    groove.forEach((g, i) => {
      if (lit[i]) {
        assert.equal(g.hit?.id, lit[i][0], `gem ${i}`);
        assert.equal(g.color, hslHex(lit[i][1], 0.85, 0.6), `gem ${i} colour`);
      } else {
        assert.equal(g.hit, null, `gem ${i}`);
        assert.equal(g.color, voiceColors[i], `gem ${i} keeps its voice colour`);
      }
    });
    assert.ok(r.groove.max.caveFlash > 0.9, "locked downbeats flash the cave");
    assert.ok(r.groove.max.kick > 0.4 && r.groove.max.bassGlow > 0, JSON.stringify(r.groove.max));

    // Two sources on one gem: the stronger flash holds it.
    const sh = r.shared.probe;
    const want = sh.sourceFlash.harmony > sh.sourceFlash.vocals ? "harmony" : "vocals";
    assert.ok(sh.sourceFlash.harmony > sh.sourceFlash.vocals, JSON.stringify(sh.sourceFlash));
    assert.equal(sh.gems[4].hit.id, want);
    assert.equal(sh.gems[4].color, hslHex(0.33, 0.85, 0.6));
  });

  test("beat lock at confidence 0.4: no cave flash even with sources; kinds outside the table drive no gem", async () => {
    const r = await page.evaluate(async () => {
      const scenario = { sources: "groove", sourceIds: ["cowbell", "kick", "theremin"], beatConfidence: 0.4 };
      await rig.start({ id: "gem-cave", detail: 0.2, seed: 5, scenario });
      const out = rig.run(12 * 60, { renderEvery: 1200, track: ["caveFlash", "kick"] });
      rig.stop();
      return out;
    });
    assert.equal(r.max.caveFlash, 0);
    assert.ok(r.max.kick > 0.4, "the sources still sound");
    assert.ok(voiceColors, "the first test read the voice colours");
    r.probe.gems.forEach((g, i) => {
      if (i === 2) return assert.equal(g.hit?.id, "kick");
      assert.equal(g.hit, null, `gem ${i}: cowbell and theremin drive no gem`);
      assert.equal(g.color, voiceColors[i], `gem ${i} keeps its voice colour`);
    });
  });

  test("drops alternate resonance and the bat flight toward the camera", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "gem-cave", detail: 0.2, seed: 6, scenario: { sections } });
      const toDrop = (n) => {
        while (rig.probe().dropCount < n && rig.time < 120) rig.run(15, { renderEvery: 900, last: false });
        return rig.probe();
      };
      const first = toDrop(1);
      const decayed = rig.run(Math.round(2.6 * 60), { renderEvery: 900 }).probe;
      const second = toDrop(2);
      const early = rig.run(30, { renderEvery: 900 }).probe;
      const late = rig.run(180, { renderEvery: 900 }).probe;
      const over = rig.run(60, { renderEvery: 900 }).probe;
      const third = toDrop(3);
      rig.stop();
      return { first, decayed, second, early, late, over, third };
    });
    assert.equal(r.first.lastDrop, "resonance");
    assert.ok(r.first.resonance > 0.9 && r.first.batT === -1, JSON.stringify([r.first.resonance, r.first.batT]));
    assert.ok(r.first.gems.every((g) => g.flash >= 0.6), "the resonance lights every gem");
    assert.ok(r.first.beamOpacity.every((o) => o > 0.01));
    assert.ok(Math.abs(r.decayed.resonance / r.first.resonance - Math.exp(-1)) < 0.02, `resonance ${r.decayed.resonance}`);
    assert.equal(r.second.lastDrop, "bats");
    assert.ok(r.second.batT >= 0 && r.second.batT < 0.3, `bats ${r.second.batT}`);
    assert.ok(r.early.batsVisible.every(Boolean));
    assert.ok(r.late.batZ[0] > r.early.batZ[0] + 30, `bats fly toward the camera ${r.early.batZ[0]} → ${r.late.batZ[0]}`);
    assert.equal(r.over.batT, -1, "the 4 s flight is over");
    assert.ok(r.over.batsVisible.every((v) => !v));
    assert.equal(r.third.lastDrop, "resonance");
    assert.ok(r.third.resonance > 0.9);
  });
});
