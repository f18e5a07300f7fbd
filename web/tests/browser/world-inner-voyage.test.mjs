// Inner Voyage: the world contract, then its beat, source and section layers read through
// its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "inner-voyage", counts: { cells: 18, plasma: 32, rings: 9, pieces: 16 }, black: false });

describe("Inner Voyage", () => {
  let page;
  worldPage((p) => (page = p));

  const TRACK = ["beatPump", "bodyFlash", "kick", "bassGlow", "air", "speed"];
  const run = (start, seconds) =>
    page.evaluate(
      async ({ start, seconds, track }) => {
        await rig.start({ id: "inner-voyage", detail: 0.2, seed: 11, ...start });
        const out = rig.run(seconds * 60, { renderEvery: 100000, track });
        rig.stop();
        return out;
      },
      { start, seconds, track: TRACK },
    );

  test("silence: the flight goes on at 8 units a second, with no surge, no flush and no wave", async () => {
    const r = await run({ scenario: { music: "silence" } }, 20);
    assert.equal(r.min.speed, 8);
    assert.equal(r.max.speed, 8);
    assert.equal(r.max.beatPump, 0);
    assert.equal(r.max.bodyFlash, 0);
    assert.equal(r.probe.waves, 0);
    assert.ok(Math.abs(r.probe.dist - 160) < 1, `distance ${r.probe.dist}`);
  });

  for (const [label, scenario, locked] of [
    ["beat confidence 0.40, with sources", { sources: "groove", beatConfidence: 0.4 }, false],
    ["beat confidence 0.41, with sources", { sources: "groove", beatConfidence: 0.41 }, true],
  ]) {
    test(`${label}: beat pump and body flush are ${locked ? "on" : "off"}; kick, bass glow and air act`, async () => {
      const r = await run({ scenario }, 12);
      if (locked) {
        assert.ok(r.max.beatPump > 0.5, `beat pump ${r.max.beatPump}`);
        assert.equal(r.max.bodyFlash, 1);
      } else {
        assert.equal(r.max.beatPump, 0);
        assert.equal(r.max.bodyFlash, 0);
      }
      assert.ok(r.max.kick > 0.5, `kick ${r.max.kick}`);
      assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
      assert.ok(r.max.air >= 0.4, `air ${r.max.air}`);
      assert.ok(r.probe.waves > 0);
    });
  }

  test("without sources kick, bass glow and air stay 0 and waves come from the low voices alone", async () => {
    const r = await run({ scenario: {} }, 12);
    for (const k of ["kick", "bassGlow", "air"]) assert.equal(r.max[k], 0, k);
    assert.ok(r.probe.waves > 0, "a wave started");
  });

  test("drops alternate adrenaline and the immune swarm; every section change sends the capsule", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 25, kind: "drop" },
        { at: 55, kind: "drop" },
        { at: 85, kind: "drop" },
      ];
      await rig.start({ id: "inner-voyage", detail: 0.2, seed: 12, scenario: { sections } });
      const until = (sec) => rig.run(Math.round(sec * 60 - rig.time * 60), { renderEvery: 100000 }).probe;
      const pick = (p) => ({ drops: p.dropCount, adrenaline: p.adrenaline, swarm: p.swarm, immune: p.immuneVisible, capsule: p.capsule, capsuleVisible: p.capsuleVisible });
      const out = { t24: pick(until(24)), t27: pick(until(27)), t38: pick(until(38)), t57: pick(until(57)), t64: pick(until(64)), t87: pick(until(87)) };
      rig.stop();
      return out;
    });
    assert.deepEqual(r.t24, { drops: 0, adrenaline: 0, swarm: null, immune: 0, capsule: null, capsuleVisible: false });
    assert.equal(r.t27.drops, 1);
    assert.ok(r.t27.adrenaline > 0.3, JSON.stringify(r.t27));
    assert.equal(r.t27.swarm, null);
    assert.ok(r.t27.capsule > 0 && r.t27.capsuleVisible, "the capsule is under way");
    assert.equal(r.t38.capsule, null, "the capsule has passed after 9 s");
    assert.equal(r.t57.drops, 2);
    assert.ok(r.t57.swarm > 0 && r.t57.immune === 5, JSON.stringify(r.t57));
    assert.ok(r.t57.adrenaline < 0.01, "the second drop brings no adrenaline");
    assert.equal(r.t64.swarm, null, "the swarm is over after 6 s");
    assert.equal(r.t64.immune, 0);
    assert.equal(r.t87.drops, 3);
    assert.ok(r.t87.adrenaline > 0.3, "the third drop brings adrenaline again");
  });
});
