// Sacred Geometry: the world contract, then its edge cases read through its probe.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "sacred-geometry",
  counts: { stars: 600, tubes: 1, lights: 5 },
  black: false,
  // Without sources the music reaches the picture through the track lights racing far down
  // the tube and the downbeat glow, which at 5 s of the groove has died away.
  silenceMin: 0.02,
});

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;
const PICTURES = join(fileURLToPath(new URL(".", import.meta.url)), "worlds", "pictures");

describe("Sacred Geometry", () => {
  let page;
  worldPage((p) => (page = p));

  test("silence, no beat lock: lights at 0.5 and range 20, laps at base speed, shapes 3 → 4 → 5 → 6 → 8 → 3 every 30 s; a morph frees the old tube", async () => {
    const r = await page.evaluate(async () => {
      // Silence whose calibrated features hold still, so the section tracker sees no change.
      await rig.start({ id: "sacred-geometry", detail: 0.2, seed: 2, scenario: { music: "silence", sections: [] } });
      const first = rig.run(60, { renderEvery: 60 }).probe;
      const before = rig.run(1740, { renderEvery: 1740 });
      const memBefore = rig.memory();
      const shapes = [before.probe.shape];
      const morphing = rig.run(11, { renderEvery: 1 }).probe; // step 1811: the morph began at 30 s
      const memDuring = rig.memory();
      const faded = rig.run(72, { renderEvery: 72 }).probe;
      const memAfter = rig.run(1, { renderEvery: 1 }) && rig.memory();
      shapes.push(faded.shape);
      for (let k = 0; k < 4; k++) shapes.push(rig.run(1800, { renderEvery: 1800 }).probe.shape);
      const end = rig.probe();
      rig.stop();
      return { first, morphing, faded, memBefore, memDuring, memAfter, shapes, end };
    });
    const { first, morphing, faded } = r;
    assert.ok(first.lights.every((l) => l.intensity === 0.5 && l.range === 20), JSON.stringify(first.lights));
    assert.ok(near(first.camPos, 0.009, 1e-9) && near(first.lightPos, 0.06, 1e-9), `${first.camPos} ${first.lightPos}`);
    assert.equal(first.headlight, 1);
    assert.ok(near(first.ambient, 1.7));
    assert.equal(morphing.tubes, 2, "two tubes during the cross-fade");
    assert.ok(morphing.fade > 0 && morphing.fade < 1);
    assert.equal(memDuringOk(r), true, `geometries ${r.memBefore.geometries} → ${r.memDuring.geometries} → ${r.memAfter.geometries}`);
    assert.equal(faded.tubes, 1, "one tube 1.2 s later");
    assert.equal(faded.fade, null);
    assert.deepEqual(r.shapes, [3, 4, 5, 6, 8, 3]);
    assert.equal(r.end.morphs, 5);
    assert.equal(r.end.lastSectionAt, null, "no section change: the timer alone morphs");
    assert.ok(r.end.lights.every((l) => l.intensity === 0.5 && l.range === 20));
  });

  test("a section change during a cross-fade is ignored and the timer keeps counting", async () => {
    const r = await page.evaluate(async () => {
      // The timed morph starts at 30 s; the drop lands while it fades.
      await rig.start({ id: "sacred-geometry", detail: 0.2, seed: 3, scenario: { music: "silence", sections: [{ at: 30.2, kind: "drop" }] } });
      const faded = rig.run(1900, { renderEvery: 1900 }).probe;
      const next = rig.run(1702, { renderEvery: 1702 }).probe; // the timed morph came at step 1800, the next at 3601
      rig.stop();
      return { faded, next };
    });
    assert.ok(r.faded.lastSectionAt > 30 && r.faded.lastSectionAt < 31.2, `section at ${r.faded.lastSectionAt}`);
    assert.equal(r.faded.ignoredChanges, 1);
    assert.equal(r.faded.morphs, 1);
    assert.equal(r.faded.shape, 4);
    assert.ok(near(r.faded.sinceMorph, 1900 / 60 - 1801 / 60, 1e-6), `timer ${r.faded.sinceMorph}`);
    assert.equal(r.next.morphs, 2, "the timer morphs again 30 s after the last morph");
    assert.equal(r.next.shape, 5);
  });

  test("the track's points are (x, z, y); the tube is non-indexed, 1000 × n × 2 triangles, hues 1, 2 … 360, 359 …; voices alone light the track", async () => {
    const p = await page.evaluate(async () => {
      await rig.start({ id: "sacred-geometry", seed: 4, scenario: {} });
      const p = rig.run(120, { renderEvery: 120 }).probe;
      rig.stop();
      return p;
    });
    assert.equal(p.trackPointCount, 33);
    assert.deepEqual(p.trackPoints, [[389, 0, 246], [410, 20, 255], [413, 7, 268]]);
    assert.equal(p.tube.indexed, false);
    assert.equal(p.tube.triangles, 1000 * 3 * 2);
    assert.equal(p.tube.wireframe, true);
    const want = [1, 2, 359, 0, 359, 1, 0, 1, 2]; // hue 360 is 0 again
    p.tube.hues.forEach((h, k) => assert.ok(near(h % 360, want[k], 0.01), `triangle hue ${k}: ${h}`));
    for (const k of ["kick", "snare", "hats", "bassGlow"]) assert.equal(p[k], 0, k);
    assert.ok(p.lights.some((l) => l.intensity > 0.5), "voices light the track");
    assert.equal(p.counts.stars, 3000);
  });

  test("each picture of the lattice shows its faces' own hues, several at once: the lit wireframe's hue shares are those of the same frame drawn in the faces' flat colours", async () => {
    const shots = await page.evaluate(async () => {
      await rig.start({ id: "sacred-geometry", seed: 3, width: 640, height: 360, scenario: {} });
      // The hue climbs 1° a triangle to 360 and falls back: with three sides that is once
      // round the colour circle every 120 rings, and what the rider sees ahead spans a good
      // part of it. (At 5 s the view holds rings 45 to 70, whose hues run 270 → 360 → 300:
      // violet to red only, which is why these moments are later ones.)
      const out = [];
      let step = 0;
      for (const at of [600, 900, 1200, 2400]) {
        rig.run(at - step, { renderEvery: 60, picture: "lit" });
        step = at;
        rig.flatColours("flat");
        out.push({ at, lit: rig.hueShares("lit"), flat: rig.hueShares("flat"), png: at === 600 ? rig.png("lit") : null });
      }
      rig.stop();
      return out;
    });
    // TAVRO_UPDATE_PICTURES=1 keeps the 10 s picture for reviewers beside the contract's 5 s one.
    if (process.env.TAVRO_UPDATE_PICTURES === "1") {
      mkdirSync(PICTURES, { recursive: true });
      writeFileSync(join(PICTURES, "sacred-geometry-lattice.png"), Buffer.from(shots[0].png.split(",")[1], "base64"));
    }
    for (const { at, lit, flat } of shots) {
      const shown = lit.filter((s) => s >= 0.03).length;
      const apart = lit.reduce((a, s, k) => a + Math.abs(s - flat[k]), 0) / 2;
      const row = `step ${at}: lit ${lit.map((s) => s.toFixed(2))} flat ${flat.map((s) => s.toFixed(2))}`;
      assert.ok(shown >= 4, `${shown} hue sectors of 12 hold 3 % of the coloured pixels; ${row}`);
      assert.ok(apart <= 0.15, `the lit hues are ${apart.toFixed(3)} of the pixels away from the faces' own; ${row}`);
    }
  });
});

function memDuringOk(r) {
  return r.memDuring.geometries === r.memBefore.geometries + 1 && r.memAfter.geometries === r.memBefore.geometries;
}
