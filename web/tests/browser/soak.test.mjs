// A soak of every application world on one page, the way a show runs them: the visual host
// fed by a world rotation over the application's world list (in order, 6 s holds, 3 s
// cross-fades, the next world built ahead), the demo groove, 600 virtual seconds (two laps)
// at 320 × 180 and detail 0.2. Then the development worlds, which the rotation never names,
// each start by id on the same page and draw.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import util from "node:util";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { pictureRig } from "./rig.mjs";
import { fishGlb } from "../../scripts/make-fish.mjs";

const DEV_WORLDS = ["tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"];
const W = 320;
const H = 180;
const TOTAL_STEPS = 600 * 60;
const types = { hdr: "image/vnd.radiance", jpg: "image/jpeg" };

describe("soak of every world", () => {
  let rig;
  let page;
  let envDir;
  const served = new Set();
  before(async () => {
    // The files the build embeds for the worlds: the sky maps, the field photo, the fish.
    envDir = mkdtempSync(join(tmpdir(), "tavro-soak-env-"));
    execFileSync(process.execPath, [fileURLToPath(new URL("../../../scripts/make-env-images.mjs", import.meta.url)), envDir]);
    const routes = { "/models/fish.glb": { body: fishGlb(), type: "model/gltf-binary" } };
    for (const name of readdirSync(envDir)) routes[`/env/${name}`] = { body: readFileSync(join(envDir, name)), type: types[name.split(".").pop()] };
    for (const path of Object.keys(routes)) served.add(path);
    rig = await pictureRig("worlds", { routes });
    page = await rig.open();
    page.setDefaultTimeout(0);
  });
  after(async () => {
    await page?.close();
    await rig?.close();
    if (envDir) rmSync(envDir, { recursive: true, force: true });
  });

  // A world may ask for a file no build ships (it then draws without it); the browser's own
  // failed-request line for it is all the page may say.
  const unexpectedConsole = () =>
    page.consoleAt
      .filter((m) => {
        const path = m.url ? new URL(m.url).pathname : "";
        return !(/Failed to load resource/.test(m.line) && path !== "" && !served.has(path));
      })
      .map((m) => m.line);

  const heap = async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    await cdp.detach();
    return usedSize;
  };

  test("two laps of the rotation: no error, contexts within the slots, steady memory and heap; the development worlds by id after", async (t) => {
    const start = await page.evaluate(
      (o) => soak.start(o),
      { width: W, height: H, detail: 0.2, holdSec: 6, fadeSec: 3, renderEvery: 30, yieldEvery: 12, memoryAt: 300 },
    );
    assert.equal(start.pool.length, 47, "46 catalogue rows and the field world");
    assert.equal(start.threeCount, 36);

    // A lap is one pass of the rotation over the list (47 worlds at a hold of 6 s is about
    // 283 virtual seconds); each ends as the cross-fade back into the first world begins, so the
    // heap is read twice in the same state of the show. The rest of the 600 s follows.
    let began = Date.now();
    const lap1 = await page.evaluate(() => soak.lap());
    const heap1 = await heap();
    t.diagnostic(`lap 1: ${lap1.steps} steps in ${((Date.now() - began) / 1000).toFixed(0)} s`);
    began = Date.now();
    const lap2 = await page.evaluate(() => soak.lap());
    const heap2 = await heap();
    t.diagnostic(`lap 2: ${lap2.steps} steps in ${((Date.now() - began) / 1000).toFixed(0)} s`);
    // Each hold ends on the first step past 6 s, so a world's turn is 360 or 361 steps.
    assert.ok(Math.abs(lap2.steps - lap1.steps) <= start.pool.length, `the laps are alike: ${lap1.steps} and ${lap2.steps} steps`);
    if (lap2.step < TOTAL_STEPS) await page.evaluate((n) => soak.run(n), TOTAL_STEPS - lap2.step);
    const r = await page.evaluate(() => soak.report());
    const liveAfter = await page.evaluate(() => soak.stop());

    assert.deepEqual(page.errors, []);
    assert.deepEqual(unexpectedConsole(), []);
    assert.deepEqual(r.errors, [], "no renderer failed");
    assert.deepEqual(r.overContexts, [], `live WebGL contexts stay within the slots in play and the output's chain (most ${r.maxLive} for ${r.maxSlots} slots)`);
    assert.ok(liveAfter <= 1, `the disposed host leaves at most the output canvas's own context (${liveAfter} live)`);

    for (const id of start.pool) assert.ok(r.named.includes(id), `${id} was shown`);
    for (const id of DEV_WORLDS) assert.ok(!r.named.includes(id), `${id} is never named`);

    const threeIds = Object.keys(r.visits);
    assert.equal(threeIds.length, start.threeCount, "every 3D world's memory was read");
    // Every world's readings are gathered first, so one run names every world that differs.
    // A world whose build draws its own make-up may hold more or fewer geometries in its scene
    // on another visit; what the renderer holds beyond its scene may not differ.
    const beyond = (v) => ({ geometries: v.geometries - v.sceneGeometries, textures: v.textures });
    const differs = [];
    for (const [id, visits] of Object.entries(r.visits)) {
      assert.ok(visits.length >= 2, `${id} was visited twice`);
      assert.ok(visits[0].geometries > 0, `${id} holds geometry`);
      const same = visits.every((v) => {
        if (v.sceneGeometries === visits[0].sceneGeometries) return util.isDeepStrictEqual(v, visits[0]);
        return util.isDeepStrictEqual(beyond(v), beyond(visits[0]));
      });
      if (!same) differs.push({ id, visits });
    }
    assert.deepEqual(differs, [], "each 3D world's memory on a later visit equals its first");
    assert.ok(Math.abs(heap2 - heap1) <= 0.05 * heap1, `JS heap after lap 2 ${heap2} within 5 % of lap 1 ${heap1}`);

    for (const id of DEV_WORLDS) {
      const luma = await page.evaluate(async (id) => {
        await rig.start({ id, width: 320, height: 180, detail: 0.2, seed: 2 });
        rig.run(120, { renderEvery: 60, picture: id });
        rig.stop();
        return rig.luma(id);
      }, id);
      assert.ok(luma.std > 2, `${id} draws a picture that is not flat (luma std ${luma.std.toFixed(2)})`);
    }
    assert.deepEqual(page.errors, []);
    assert.deepEqual(unexpectedConsole(), []);
  });
});
