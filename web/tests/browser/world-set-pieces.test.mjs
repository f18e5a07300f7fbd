// What each world is about reaches the screen: at the moment the world promises it (the drop,
// the breakdown, the pass, the night sky), drawing the same frame with the set piece hidden
// changes the picture clearly within the piece's screen box. Also: the grade works on display
// values (a neutral grade draws what no grade draws, and a dark world keeps its darks), and
// below full detail the scenery stays spread over the whole path.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";

const W = 320;
const H = 180;

// `pick` is a function body over (w, o): true for the objects that make the set piece, found
// by walking the world's scene. `setup` runs after start (w the world). `at` is the second the
// frame is drawn. `mean` is the least mean channel difference inside the piece's screen box
// when it is hidden, `changed` (when given) the least share of its pixels that change by more
// than 8; `full` compares the whole frame (for particles spread over it). The bounds sit at
// about half of what hiding the piece changes in the picture drawn now.
const PIECES = [
  { name: "Source Code: walls, pillars and floor of the arcade at 5 s of the groove", id: "source-code", seed: 3, at: 5,
    pick: `return o === w.floor || (o.isMesh && o.geometry.type === "BoxGeometry" && ((o.geometry.parameters.width === 0.6 && o.geometry.parameters.depth === 15.4) || (o.geometry.parameters.width === 0.7 && o.geometry.parameters.depth === 0.7)));`,
    mean: 1.5, changed: 0.1 },
  { name: "Verdant: the cliff and its waterfall at the first drop", id: "verdant", seed: 2, at: 6,
    setup: `rig.scriptSections([{ at: 4, kind: "drop" }]);`,
    pick: `return o === w.falls || (o.isMesh && o.geometry.type === "BoxGeometry" && o.geometry.parameters.width === 40 && o.geometry.parameters.height === 36);`,
    mean: 10, changed: 0.3 },
  { name: "Abyss: the whale's pass after a breakdown", id: "abyss", seed: 2, at: 12,
    setup: `rig.scriptSections([{ at: 1, kind: "breakdown" }]);`,
    pick: `return o === w.whale;`, mean: 2, changed: 0.08 },
  { name: "Abyss: the submarine's pass after a shift", id: "abyss", seed: 2, at: 12,
    setup: `rig.scriptSections([{ at: 1, kind: "shift" }]);`,
    pick: `return o === w.sub;`, mean: 8, changed: 0.22 },
  { name: "Lost Valley: the smoking volcano on the horizon", id: "lost-valley", seed: 2, at: 3,
    pick: `return o.isMesh && o.geometry.type === "ConeGeometry" && o.geometry.parameters.radius === 46;`, mean: 6, changed: 0.08 },
  // Dark puffs at 0.18 to 0.3 opacity through the soft glow image: faint over most of their quads.
  { name: "Lost Valley: the smoke over the volcano's crater", id: "lost-valley", seed: 2, at: 3,
    pick: `return w.smoke.includes(o);`, mean: 0.4, changed: 0.025 },
  { name: "Lost Valley: the sun low in the evening sky", id: "lost-valley", seed: 2, at: 3,
    pick: `return o === w.rig.celestial.sun;`, mean: 0.25, changed: 0.015 },
  { name: "Storm Front: the three tornado funnels", id: "storm-front", seed: 2, at: 4,
    pick: `return w.funnels.some((f) => f.mesh === o);`, mean: 4, changed: 0.06 },
  { name: "Storm Front: the low clouds", id: "storm-front", seed: 2, at: 4,
    pick: `return w.clouds.includes(o);`, mean: 1.5, changed: 0.05 },
  { name: "Storm Front: the moon and stars of the journey sky at night", id: "storm-front", seed: 2, at: 4,
    pick: `return o === w.rig.celestial.moon || o === w.rig.celestial.stars;`, mean: 0.5, changed: 0.006, full: true },
  { name: "Snow Pass: the avalanche of a drop", id: "snow-pass", seed: 2, at: 0.8, detail: 1,
    setup: `w.onSection("drop");`, pick: `return o === w.avalanche.points;`, mean: 7, changed: 0.08 },
  { name: "Alpine Pass: the avalanche", id: "alpine-pass", seed: 2, at: 0.8, detail: 1,
    setup: `w.startAvalanche();`, pick: `return o === w.avalanche.points;`, mean: 7, changed: 0.08 },
  { name: "Volcano Isle: the lava veins on the flanks", id: "volcano-isle", seed: 2, at: 3,
    pick: `return w.veins.some((v) => v.sprite === o);`, mean: 0.3, changed: 0.011 },
  { name: "Moonlit Lake: the moon's long reflection", id: "moonlit-lake", seed: 2, at: 3,
    pick: `return o.isSprite && o.parent === w.scene && o.scale.y === 60;`, mean: 0.4, changed: 0.015 },
  // Faint by design (opacity 0.04 to 0.4), and wholly below the surface: drawn at all or not.
  { name: "Moonlit Lake: the floating objects' reflections", id: "moonlit-lake", seed: 2, at: 20,
    pick: `return o.isSprite && o.parent !== w.scene && o.parent?.type === "Group" && o.position.y < 0;`, mean: 0.08, changed: 0.004 },
];

describe("set pieces reach the screen", () => {
  let page;
  worldPage((p) => (page = p));

  for (const row of PIECES) {
    test(row.name, async () => {
      const r = await page.evaluate(async ({ row, W, H }) => {
        await rig.start({ id: row.id, seed: row.seed, width: W, height: H, detail: row.detail ?? 0.4, scenario: {} });
        const w = rig.world;
        if (row.setup) new Function("w", "rig", row.setup)(w, rig);
        const steps = Math.round(row.at * 60);
        rig.run(steps, { renderEvery: steps });
        const pick = new Function("w", "o", row.pick);
        const objects = [];
        w.scene.traverse((o) => {
          if (pick(w, o)) objects.push(o);
        });
        rig.snap("with");
        const was = objects.map((o) => o.visible);
        for (const o of objects) o.visible = false;
        rig.snap("without");
        objects.forEach((o, i) => (o.visible = was[i]));
        const box = row.full ? [0, 0, W, H] : rig.screenBox(objects);
        const d = box ? rig.diffIn("with", "without", box) : null;
        const out = { found: objects.length, box, d, black: rig.blackShare("with"), png: rig.png("with") };
        rig.stop();
        return out;
      }, { row, W, H });
      if (process.env.TAVRO_SET_PIECE_SHOTS) {
        const { writeFileSync } = await import("node:fs");
        writeFileSync(`${process.env.TAVRO_SET_PIECE_SHOTS}/${row.name.replace(/[^a-z0-9]+/gi, "-")}.png`, Buffer.from(r.png.split(",")[1], "base64"));
      }
      console.log(row.name, JSON.stringify({ found: r.found, box: r.box, d: r.d, black: r.black }));
      assert.ok(r.found > 0, "the set piece exists");
      assert.ok(r.box, "the set piece is on screen");
      const how = `hiding it changes its screen box by ${r.d.mean.toFixed(2)} on average, ${r.d.changed.toFixed(3)} of its pixels by more than 8`;
      assert.ok(r.d.mean > row.mean, how);
      if (row.changed) assert.ok(r.d.changed > row.changed, how);
      assert.deepEqual(page.errors, []);
    });
  }
});

describe("the grade, the detail budget, Sacred Geometry and Tulip Hills", () => {
  let page;
  worldPage((p) => (page = p));

  test("a neutral grade draws what no grade draws, dark patches included", async () => {
    const r = await page.evaluate(() => rig.neutralGrade());
    assert.ok(r.max <= 2, `largest channel difference ${r.max}`);
    assert.ok(r.meanLuma > 5, `the patches are drawn (mean luma ${r.meanLuma})`);
    assert.deepEqual(page.errors, []);
  });

  test("Source Code at 5 s of the groove is not a black picture", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "source-code", seed: 3, scenario: {} });
      rig.run(300, { renderEvery: 60, picture: "groove" });
      const out = { black: rig.blackShare("groove"), luma: rig.luma("groove") };
      rig.stop();
      return out;
    });
    console.log("source-code groove", JSON.stringify(r));
    assert.ok(r.black < 0.3, `pure black share ${r.black}`);
    assert.ok(r.luma.mean > 3, `mean luma ${r.luma.mean}`);
  });

  // Scenery laid out along the path in index order: at detail s, the drawn instances of each
  // such instanced mesh leave no gap along the path wider than 2/(s·full) of its length.
  const JOURNEYS = [
    "verdant", "lost-valley", "magical-forest", "caribbean-shore", "river-run", "golden-fields", "snow-pass", "alpine-pass",
    "canyon-drive", "painted-canyon", "elderwood", "volcano-isle", "storm-front", "night-drive-3d", "dune-sea", "moonlit-lake",
  ];
  // Midnight Drive pairs windows, beacons, shops, roofs and tops with its buildings by index:
  // its buildings are checked on their own, next to its test that nothing stands on an empty lot.
  const cases = [0.6, 0.4].flatMap((detail) => [
    { detail, ids: JOURNEYS, name: `detail ${detail}: every journey world's path scenery stays spread along the whole path` },
    { detail, ids: ["midnight-drive"], name: `detail ${detail}: Midnight Drive's path scenery stays spread along the whole path` },
  ]);
  for (const { detail, ids: worldIds, name } of cases) {
    test(name, async () => {
      const r = await page.evaluate(async ({ ids, detail }) => {
        const out = [];
        for (const id of ids) {
          await rig.start({ id, seed: 1, detail, width: 64, height: 36, scenario: { music: "silence" } });
          // The budget thins the scene at its first draw.
          rig.run(1);
          const meshes = [];
          rig.world.scene.traverse((o) => {
            const full = o.userData.tavroFullCount;
            // A mesh the world draws in order on purpose (a prefix, such as the first of two
            // crossings) is not scenery along the path.
            if (o.isInstancedMesh && typeof full === "number" && full >= 10 && !o.userData.tavroDetailInOrder) meshes.push(o);
          });
          // What the draw itself reads: the instances the mesh holds while it is rendered.
          const drawnZ = new Map();
          for (const m of meshes) {
            m.onBeforeRender = () => {
              const a = m.instanceMatrix.array;
              drawnZ.set(m, Array.from({ length: m.count }, (_, j) => a[j * 16 + 14]));
            };
          }
          rig.run(1);
          for (const m of meshes) {
            const full = m.userData.tavroFullCount;
            const a = m.instanceMatrix.array;
            const allZ = Array.from({ length: full }, (_, i) => a[i * 16 + 14]);
            // Along the path: z runs one way with the index (jitter aside).
            let down = 0;
            for (let i = 1; i < full; i++) if (allZ[i] <= allZ[i - 1] + 1) down++;
            const lo = Math.min(...allZ);
            const hi = Math.max(...allZ);
            if (down < 0.9 * (full - 1) || hi - lo < 60) continue;
            const span = ((hi - lo) * full) / (full - 1);
            const z = (drawnZ.get(m) ?? []).slice().sort((p, q) => p - q);
            let gap = span - (z[z.length - 1] - z[0]);
            for (let k = 1; k < z.length; k++) gap = Math.max(gap, z[k] - z[k - 1]);
            // Each layout jitters its items along the path: the full set's own widest gap is allowed on top.
            let fullGap = 0;
            const sorted = allZ.slice().sort((p, q) => p - q);
            for (let k = 1; k < full; k++) fullGap = Math.max(fullGap, sorted[k] - sorted[k - 1]);
            const spacing = span / full;
            out.push({ id, mesh: m.name || m.geometry.type, full, drawn: m.count, gap: gap / span, bound: (2 / (detail * full)) + Math.max(0, fullGap - spacing) / span });
          }
          rig.stop();
        }
        return out;
      }, { ids: worldIds, detail });
      const bad = r.filter((x) => x.gap > x.bound);
      console.log(JSON.stringify(r.map((x) => [x.id, x.mesh, x.full, x.drawn, +x.gap.toFixed(3), +x.bound.toFixed(3)])));
      assert.ok(r.length >= (worldIds.length > 1 ? 10 : 4), `path scenery found in ${r.length} meshes`);
      assert.deepEqual(bad, []);
      assert.deepEqual(page.errors, []);
    });
  }

  test("Sacred Geometry: over the ride the lattice shows the whole rainbow, and a shape met again draws the tube it had before", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "sacred-geometry", seed: 2, width: 320, height: 180, scenario: {} });
      const w = rig.world;
      const first = w.tube.mesh.geometry;
      // The faces' hue walks the colour circle once every 120 rings of the tube, about 13 s
      // of the ride: the lattice seen over that stretch shows every hue of it.
      const sectors = new Set();
      for (let k = 0; k < 10; k++) {
        rig.run(90, { renderEvery: 90, picture: "lattice" });
        for (const s of rig.hueSectors("lattice")) sectors.add(s);
      }
      // Morphs come every 30 s and on section changes; each shape keeps the one tube made
      // for it at build, so the ride never meets more tubes than there are shapes.
      const bySides = new Map([[w.tube.sides, first]]);
      let reused = true;
      for (let k = 0; k < 5; k++) {
        rig.run(1860, { renderEvery: 1860, last: false });
        const held = bySides.get(w.tube.sides);
        if (held && held !== w.tube.mesh.geometry) reused = false;
        bySides.set(w.tube.sides, w.tube.mesh.geometry);
      }
      const out = { sectors: [...sectors].sort((a, b) => a - b), morphs: w.morphs, shapes: bySides.size, reused };
      rig.stop();
      return out;
    });
    console.log("sacred-geometry", JSON.stringify(r));
    assert.ok(r.sectors.length >= 11, `hue sectors ${r.sectors} of 12`);
    assert.ok(r.morphs >= 5, `${r.morphs} morphs in 155 s`);
    assert.ok(r.shapes >= 2, `${r.shapes} shapes met`);
    assert.equal(r.reused, true, "a shape met again draws the tube it had before");
  });

  test("Tulip Hills: nothing casts or receives shadows", async () => {
    const r = await page.evaluate(async () => {
      await rig.start({ id: "tulip-stylized", seed: 1, detail: 0.2, width: 64, height: 36 });
      const casting = [];
      rig.world.scene.traverse((o) => {
        if (o.castShadow || o.receiveShadow) casting.push(o.type + (o.name ? ` ${o.name}` : ""));
      });
      rig.stop();
      return casting;
    });
    assert.deepEqual(r, []);
  });
});
