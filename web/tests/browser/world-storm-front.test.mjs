// Storm Front: the world contract, then its lightning and weather read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({ id: "storm-front", counts: { scrub: 18, dashes: 5, fence: 7, rain: 180 }, black: false });

describe("Storm Front", () => {
  let page;
  worldPage((p) => (page = p));

  const run = (start, seconds) =>
    page.evaluate(
      async ({ start, seconds }) => {
        await rig.start({ id: "storm-front", detail: 0.2, seed: 7, ...start });
        const first = rig.run(90, { renderEvery: 1000 }).probe;
        const last = rig.run(seconds * 60 - 90, { renderEvery: 100000, track: ["approach"] });
        rig.stop();
        return { first, last: last.probe, max: last.max };
      },
      { start, seconds },
    );

  test("silence (density 0): no strike at all; the storm starts wet, its rain fades after the weather's dwell and the funnels thin", async () => {
    const { first, last } = await run({ density: 0, scenario: { music: "silence" } }, 60);
    assert.deepEqual(last.strikes, { voice: 0, source: 0, downbeat: 0, drop: 0, shown: 0 });
    assert.ok(first.rain > 0.6, `rain at first ${first.rain}`);
    assert.equal(last.weatherTarget, 0);
    assert.ok(last.rain < 0.1, `rain after a minute ${last.rain}`);
    assert.ok(first.funnelOpacity > 0.75 && last.funnelOpacity < 0.5, `funnels ${first.funnelOpacity} → ${last.funnelOpacity}`);
    assert.equal(last.speed, 7);
  });

  // The groove's voices have onsets and the grid a confident downbeat; what strikes depends on
  // the intensity, the beat and whether sources come.
  for (const [label, start, want] of [
    ["intensity 0.28", { intensity: 0.28 }, { voice: false, downbeat: false }],
    ["intensity 0.30", { intensity: 0.3 }, { voice: true, downbeat: false }],
    ["intensity 0.5", { intensity: 0.5 }, { voice: true, downbeat: true }],
    ["intensity 0.5 without a tempo", { intensity: 0.5, scenario: { noBeat: true } }, { voice: true, downbeat: false }],
  ]) {
    test(`${label}: voice strikes ${want.voice ? "come from the first seconds" : "never come"}, downbeat strikes ${want.downbeat ? "come" : "never come"}`, async () => {
      const { first, last } = await run(start, 20);
      assert.equal(last.strikes.source, 0);
      if (want.voice) {
        assert.ok(first.strikes.voice > 0, "the storm starts wet: strikes are allowed at once");
        assert.ok(last.strikes.shown > 0);
      } else {
        assert.equal(last.strikes.voice, 0);
      }
      if (want.downbeat) assert.ok(last.strikes.downbeat >= 5, `downbeat strikes ${last.strikes.downbeat}`);
      else assert.equal(last.strikes.downbeat, 0);
      assert.ok(last.strikes.shown <= last.strikes.voice + last.strikes.downbeat);
      assert.ok(last.boltsAlive <= 8);
    });
  }

  test("with sources only percussive ones strike, hats at most every 0.5 s and the others every 1.4 s", async () => {
    const { last } = await run({ intensity: 0.5, scenario: { sources: "groove" } }, 30);
    assert.equal(last.strikes.voice, 0, "voices no longer strike");
    assert.ok(last.strikes.source > 10, `source strikes ${last.strikes.source}`);
    assert.deepEqual(Object.keys(last.sourceCooldown).sort(), ["bass", "harmony", "hats", "kick", "snare"], "every source seen keeps a cooldown");
    assert.ok(last.sourceGap.hats >= 0.5 - 1e-9, `hats ${last.sourceGap.hats}`);
    for (const id of ["kick", "snare"]) assert.ok(last.sourceGap[id] >= 1.4 - 1e-9, `${id} ${last.sourceGap[id]}`);
    assert.equal(last.sourceGap.harmony, undefined, "harmony never strikes");
  });

  test("a drop brings the funnels in with a triple strike, and they ease back out", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "storm-front", detail: 0.2, seed: 8, intensity: 0.2, scenario: { sections: [{ at: 25, kind: "drop" }] } });
      const before = rig.run(24 * 60, { renderEvery: 100000 }).probe;
      const drop = rig.run(4 * 60, { renderEvery: 100000 }).probe;
      const later = rig.run(30 * 60, { renderEvery: 100000 }).probe;
      rig.stop();
      return { before, drop, later };
    });
    assert.equal(r.before.strikes.drop, 0);
    assert.equal(r.drop.strikes.drop, 3);
    assert.equal(r.drop.strikes.voice, 0, "at intensity 0.2 only the drop strikes");
    assert.ok(r.drop.approach > 0.4, `approach ${r.drop.approach}`);
    assert.ok(r.drop.funnelZ[0] > r.before.funnelZ[0] + 5, `funnel ${r.before.funnelZ[0]} → ${r.drop.funnelZ[0]}`);
    assert.ok(r.later.approach < 0.01);
    assert.ok(r.later.funnelZ[0] < r.drop.funnelZ[0]);
  });
});
