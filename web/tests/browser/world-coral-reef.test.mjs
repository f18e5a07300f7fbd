// Coral Reef: the world contract, then its edge cases read through its probe. The hero fish
// come from the front end build's generated model, handed out here by the test server.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";
import { fishGlb } from "../../scripts/make-fish.mjs";

const GLB = "model/gltf-binary";
const fish = { body: fishGlb(), type: GLB };

worldContract({
  id: "coral-reef",
  counts: { corals: 16, schoolMin: 14, schoolMax: 14, bubbles: 32, plumeMin: 6, plumeMax: 6 },
  black: false,
  routes: { "/models/fish.glb": fish },
});

describe("Coral Reef", () => {
  let rig;
  let page;
  const fishRequests = [];
  // The route's body is read at each request, so a later page can be given a broken file.
  const route = { body: fish.body, type: GLB };
  worldPage(
    (p, r) => {
      page = p;
      rig = r;
      page.on("request", (q) => {
        if (new URL(q.url()).pathname === "/models/fish.glb") fishRequests.push(q.url());
      });
    },
    { routes: { "/models/fish.glb": route } },
  );

  test("six hero fish from one load; a shark at 50 s without changes and every 50 s after, drops alternate shark, bloom, shark; a drop during a pass queues nothing; another section change starts the bait ball; no sources leaves the source layer at 0", async () => {
    const r = await page.evaluate(async () => {
      const sections = [
        { at: 52, kind: "drop" },
        { at: 82, kind: "drop" },
        { at: 112, kind: "drop" },
        { at: 140, kind: "breakdown" },
      ];
      const start = await rig.start({ id: "coral-reef", detail: 0.2, seed: 4, scenario: { sections } });
      // The model arrives while the programs compile; wait for it (the rig's clock stands still).
      const end = performance.now() + 600_000;
      while (rig.probe().heroModel === "pending" && performance.now() < end) await new Promise((ok) => setTimeout(ok, 20));
      const track = ["tideSurge", "bassSwell", "kickHit", "airShimmer"];
      const max = {};
      const until = (sec) => {
        const out = rig.run(Math.max(1, Math.round(sec * 60 - rig.time * 60)), { renderEvery: 900, track });
        for (const k of track) max[k] = Math.max(max[k] ?? 0, out.max[k]);
        return out.probe;
      };
      const step = (ok, limit) => {
        while (!ok(rig.probe()) && rig.time < limit) rig.run(15, { renderEvery: 900, last: false, track });
        return { ...rig.probe(), at: rig.time };
      };
      const out = { start };
      out.before50 = until(49.9);
      out.at50 = until(50.1);
      out.drop1 = step((p) => p.dropFlip >= 1, 58);
      out.passOver = until(57.2);
      out.drop2 = step((p) => p.dropFlip >= 2, 95);
      out.bloomLater = until(out.drop2.at + 3.4);
      out.before100 = until(99.9);
      out.at100 = until(100.1);
      out.drop3 = step((p) => p.dropFlip >= 3, 120);
      out.shift = step((p) => p.baitBalls >= 1, 150);
      out.ball = until(out.shift.at + 4);
      out.ballOver = until(out.shift.at + 8.1);
      out.max = max;
      rig.stop();
      return out;
    });
    assert.equal(fishRequests.length, 1, "one fetch of the model");
    const a = r.before50;
    assert.equal(a.heroModel, "loaded");
    assert.equal(a.heroLoads, 1);
    assert.equal(a.heroClones, 5);
    assert.equal(a.heroFish, 6);
    assert.ok(Math.abs(a.heroLength - 3.9) < 0.2, `hero fish ${a.heroLength} long along z`);
    assert.ok(a.gradeLast, "the grade pass is last");

    // No change for 50 s: the overdue shark comes at 50 s.
    assert.equal(a.dropFlip, 0);
    assert.equal(a.sharkPasses, 0);
    assert.equal(a.sharkT, -1);
    assert.equal(r.at50.sharkPasses, 1);
    assert.ok(r.at50.sharkT >= 0 && r.at50.sharkT < 0.2, `pass clock ${r.at50.sharkT}`);
    assert.ok(r.at50.shark.visible && r.at50.shark.x < -58, `shark enters at x ${r.at50.shark.x}`);

    // The first drop falls in that pass: it takes the shark's turn and queues nothing.
    const d1 = r.drop1;
    assert.equal(d1.dropFlip, 1);
    assert.ok(d1.sharkT > 0, `the pass still runs at the drop (${d1.sharkT})`);
    assert.equal(d1.sharkPasses, 1);
    assert.equal(r.passOver.sharkT, -1, "a pass lasts 7 s");
    assert.equal(r.passOver.sharkPasses, 1);
    assert.equal(r.passOver.shark.visible, false);

    // The second drop is the plankton bloom, decaying with 3.4 s.
    const d2 = r.drop2;
    assert.equal(d2.dropFlip, 2);
    assert.equal(d2.blooms, 1);
    assert.equal(d2.sharkPasses, 1);
    assert.ok(d2.bloomEnv > 0.9, `bloom ${d2.bloomEnv}`);
    const ratio = r.bloomLater.bloomEnv / d2.bloomEnv;
    assert.ok(Math.abs(ratio - Math.exp(-1)) < 0.01, `bloom decay over 3.4 s: ${ratio}`);

    // Every 50 s from the last pass.
    assert.equal(r.before100.sharkPasses, 1);
    assert.equal(r.at100.sharkPasses, 2);
    assert.ok(r.at100.sharkT >= 0 && r.at100.sharkT < 0.2, `pass clock ${r.at100.sharkT}`);

    // The third drop sends the shark again, and that pass resets the counter.
    const d3 = r.drop3;
    assert.equal(d3.dropFlip, 3);
    assert.equal(d3.sharkPasses, 3);
    assert.ok(d3.sharkT >= 0 && d3.sharkT < 0.3);
    assert.ok(d3.sharkOverdue < 0.3, `a pass resets the counter (${d3.sharkOverdue})`);

    // A breakdown starts the 8 s bait ball, which draws the school centres toward (0, −60).
    assert.equal(r.shift.baitBalls, 1);
    assert.ok(r.shift.baitT >= 0 && r.shift.baitT < 0.3);
    const spread = (p) => Math.max(...p.schoolCentres.map((c) => Math.hypot(c.x, c.z + 60)));
    assert.ok(spread(r.ball) < Math.min(10, 0.5 * spread(r.shift)), `school centres within ${spread(r.ball)} of the ball (${spread(r.shift)} at the shift)`);
    assert.equal(r.ballOver.baitT, -1);
    assert.equal(r.ballOver.baitBalls, 1);
    assert.equal(r.ballOver.sharkPasses, 3);

    // No sources: the source layer is exactly 0 throughout.
    for (const k of ["tideSurge", "bassSwell", "kickHit", "airShimmer"]) assert.equal(r.max[k], 0, k);
    assert.deepEqual(page.errors, []);
  });

  test("the model fails to load: the reef is whole without hero fish and nothing is reported", async () => {
    route.body = Buffer.from("not a model");
    const broken = await rig.open();
    try {
      const r = await broken.evaluate(async () => {
        await rig.start({ id: "coral-reef", detail: 0.2, seed: 5 });
        const end = performance.now() + 600_000;
        while (rig.probe().heroModel === "pending" && performance.now() < end) await new Promise((ok) => setTimeout(ok, 20));
        const p = rig.run(600, { renderEvery: 300, picture: "broken" }).probe;
        const out = { p, luma: rig.luma("broken"), bad: rig.finiteCheck() };
        rig.stop();
        return out;
      });
      assert.equal(r.p.heroModel, "failed");
      assert.equal(r.p.heroFish, 0);
      assert.deepEqual(r.p.counts, { corals: 16, schoolMin: 14, schoolMax: 14, bubbles: 32, plumeMin: 6, plumeMax: 6 });
      assert.ok(r.p.dist > 0 && r.p.gradeLast);
      assert.deepEqual(r.bad, []);
      assert.ok(r.luma.std > 2, `the reef is drawn (luma deviation ${r.luma.std})`);
      assert.deepEqual(broken.errors, []);
      assert.deepEqual(broken.console, []);
    } finally {
      route.body = fish.body;
      await broken.close();
    }
  });
});
