// Starfarer: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "starfarer",
  counts: { asteroids: 11, farStars: 180, streaks: 44, planets: 16 },
  black: false,
});

describe("Starfarer", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence: speed 16; hyperspace at 49 s, nova at 124 s, hyperspace again at 199 s", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "starfarer", detail: 0.2, seed: 2, scenario: { music: "silence" } });
      const early = rig.run(120, { renderEvery: 120 }).probe;
      const later = rig.run(200 * 60 - 120, { renderEvery: 3000, track: ["speed"] });
      rig.stop();
      return { early, later };
    });
    assert.equal(r.early.speed, 16);
    assert.ok(Math.abs(r.early.dropOverdue - 28) < 1e-6, "the overdue counter starts at 26 s");
    const fired = r.later.probe.fired;
    assert.deepEqual(fired.map((f) => f.kind), ["hyperspace", "nova", "hyperspace"]);
    for (const [f, at] of [[fired[0], 49], [fired[1], 124], [fired[2], 199]]) assert.ok(Math.abs(f.at - at) < 0.05, `${f.kind} at ${f.at}`);
    assert.ok(r.later.max.speed > 16 * 3.5, `hyperspace speeds up (${r.later.max.speed})`);
    assert.equal(r.later.min.speed, 16);
  });

  test("a drop 10 s after an overdue set piece fires the next one at once, and a comet crosses", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "starfarer", detail: 0.2, seed: 3, scenario: { music: "silence", sections: [{ at: 59, kind: "drop" }] } });
      const out = rig.run(64 * 60, { renderEvery: 3000, track: ["cometProgress", "novaProgress"] });
      rig.stop();
      return out;
    });
    const fired = r.probe.fired;
    assert.deepEqual(fired.map((f) => f.kind), ["hyperspace", "nova"]);
    assert.ok(Math.abs(fired[0].at - 49) < 0.05);
    assert.ok(fired[1].at >= 59 && fired[1].at < 63, `nova at ${fired[1].at}`);
    assert.ok(r.max.cometProgress > 0, "a comet flew");
    assert.ok(r.max.novaProgress > 0, "the nova played");
    assert.ok(r.probe.dropOverdue < 5, "the drop reset the counter");
  });

  const LAYERS = ["kick", "bassGlow", "air", "mid", "beatPump", "starFlash"];
  for (const [label, scenario, beat, sourced] of [
    ["no sources, steady beat", { beatConfidence: 0.9 }, true, false],
    ["sources, no beat lock", { sources: "groove", noBeat: true }, false, true],
  ]) {
    test(`${label}: the source layer is ${sourced ? "on" : "0"}, beat pump and star flash ${beat ? "act" : "stay 0"}`, async () => {
      const r = await page.evaluate(async ({ scenario, track }) => {
        await rig.start({ id: "starfarer", detail: 0.2, seed: 4, scenario });
        const out = rig.run(600, { renderEvery: 600, track });
        rig.stop();
        return out;
      }, { scenario, track: LAYERS });
      if (beat) {
        assert.equal(r.max.starFlash, 1);
        assert.ok(r.max.beatPump > 0.5, `beat pump ${r.max.beatPump}`);
      } else {
        assert.equal(r.max.starFlash, 0);
        assert.equal(r.max.beatPump, 0);
      }
      if (sourced) {
        assert.ok(r.max.kick > 0.4, `kick ${r.max.kick}`);
        assert.ok(r.max.bassGlow > 0.05, `bass glow ${r.max.bassGlow}`);
        assert.ok(r.max.air >= 0.4 && r.max.mid >= 0.4, `air ${r.max.air} mid ${r.max.mid}`);
      } else for (const k of ["kick", "bassGlow", "air", "mid"]) assert.equal(r.max[k], 0, k);
    });
  }

  test("planet painter: two builds give the same pixels; 3, 8 and 13 are lava and ringed; painted textures are freed, shared ones kept", async () => {
    const r = await page.evaluate(async () => {
      const one = await rig.start({ id: "starfarer", detail: 0.2, seed: 1, scenario: {} });
      rig.stop();
      const two = await rig.start({ id: "starfarer", detail: 0.2, seed: 7, scenario: {} });
      rig.run(2, { renderEvery: 2 });
      const w = rig.world;
      const own = new Set();
      const shared = new Set();
      w.scene.traverse((o) => {
        const m = o.material;
        for (const t of [m?.map, m?.emissiveMap]) {
          if (!t) continue;
          (t.userData.__tavroShared ? shared : own).add(t);
        }
      });
      const planets = new Set(w.planets.map((p) => p.texture));
      const planetsSeen = [...planets].filter((t) => own.has(t)).length;
      // A lava planet's picture is both its colour and its glow map, so it is freed twice: count textures.
      const freed = new Set();
      for (const t of [...own, ...shared]) t.addEventListener("dispose", () => freed.add(t));
      rig.stop();
      const names = [...own].filter((t) => !planets.has(t)).map((t) => t.constructor.name);
      const ownFreed = [...own].filter((t) => freed.has(t)).length;
      const sharedFreed = [...shared].filter((t) => freed.has(t)).length;
      const planetsFreed = [...planets].filter((t) => freed.has(t)).length;
      return { one, two, own: own.size, shared: shared.size, ownFreed, sharedFreed, planetsSeen, planetsFreed, names };
    });
    assert.equal(r.one.textureHashes.length, 16);
    assert.ok(r.one.textureHashes.every((h) => h !== ""), "every planet is painted");
    assert.deepEqual(r.two.textureHashes, r.one.textureHashes);
    assert.equal(new Set(r.one.textureHashes).size, 16, "each planet has its own picture");
    assert.deepEqual(r.one.ringed, [3, 8, 13]);
    assert.deepEqual([3, 8, 13].map((i) => r.one.planetKinds[i]), ["lava", "lava", "lava"]);
    assert.equal(r.planetsSeen, 16, JSON.stringify(r.names));
    assert.equal(r.planetsFreed, 16);
    assert.equal(r.ownFreed, r.own, "every texture of the world's own is freed");
    assert.ok(r.shared >= 2, "the glow and the nebula images");
    assert.equal(r.sharedFreed, 0);
  });
});
