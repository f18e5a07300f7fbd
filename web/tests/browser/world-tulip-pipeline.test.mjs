// Tulip Hills (Pipeline): the world contract, then its sky files: the Radiance sky map and,
// for the hybrid variant beside it, the field photo, each shown once it loads and the plain
// pale blue when the file is missing.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { pictureRig } from "./rig.mjs";
import { worldContract } from "./worldContract.mjs";
import { envRoutes } from "./envFiles.mjs";

const HDR = "/env/farm_field_puresky_1k.hdr";
const PHOTO = "/env/wildflower_field.jpg";

worldContract({
  id: "tulip-pipeline",
  counts: { blooms: 2200, stems: 2200, grass: 2600, fireflies: 72, rain: 280, trees: 6, mountains: 0, shafts: 0, skyDome: 0 },
  black: false,
  // The picture shows the sky file the world is made for.
  routes: () => envRoutes(),
  settle: "skyLoaded",
  allowLoads: [HDR],
});

describe("Tulip Hills sky files", () => {
  let rig;
  let page;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tavro-env-"));
    execFileSync(process.execPath, [fileURLToPath(new URL("../../../scripts/make-env-images.mjs", import.meta.url)), dir]);
    const file = (name, type) => ({ body: readFileSync(join(dir, name)), type });
    rig = await pictureRig("worlds", {
      routes: {
        [`/files${HDR}`]: file("farm_field_puresky_1k.hdr", "image/vnd.radiance"),
        [`/files${PHOTO}`]: file("wildflower_field.jpg", "image/jpeg"),
      },
    });
    page = await rig.open();
  });
  after(async () => {
    await page?.close();
    await rig?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("with its file each variant shows its sky; without it the pale blue stays and nothing but the failed request is logged", async () => {
    const r = await page.evaluate(async () => {
      const settle = async () => {
        const end = performance.now() + 600_000;
        while (rig.probe().skyLoaded === "loading" && performance.now() < end) await new Promise((res) => setTimeout(res, 20));
      };
      const shot = async (id, assetBase, name) => {
        await rig.start({ id, seed: 3, assetBase, detail: 0.2 });
        await settle();
        rig.run(120, { renderEvery: 60, picture: name });
        const p = rig.probe();
        return { skyLoaded: p.skyLoaded, background: p.background, envIntensity: p.envIntensity, grade: p.grade };
      };
      const out = {
        pipeline: await shot("tulip-pipeline", "/files", "pipeline"),
        pipelineMissing: await shot("tulip-pipeline", "", "pipeline-missing"),
        hybrid: await shot("tulip-hybrid", "/files", "hybrid"),
        hybridMissing: await shot("tulip-hybrid", "", "hybrid-missing"),
        splat: await shot("tulip-splat", "/files", "splat"),
      };
      rig.stop();
      return {
        ...out,
        pipelineDiff: rig.diff("pipeline", "pipeline-missing").mean,
        hybridDiff: rig.diff("hybrid", "hybrid-missing").mean,
        splatSame: rig.diff("pipeline", "splat").max,
      };
    });
    assert.deepEqual(
      [r.pipeline.skyLoaded, r.pipeline.background, r.pipeline.envIntensity, r.pipeline.grade],
      ["hdr", "texture", 1, true],
    );
    assert.deepEqual([r.hybrid.skyLoaded, r.hybrid.background, r.hybrid.envIntensity, r.hybrid.grade], ["photo", "texture", 0.7, true]);
    for (const missing of [r.pipelineMissing, r.hybridMissing]) {
      assert.equal(missing.skyLoaded, "failed");
      assert.equal(missing.background, 0x9ec6e8);
    }
    assert.ok(r.pipelineDiff > 1, `the sky map changes the picture (${r.pipelineDiff})`);
    assert.ok(r.hybridDiff > 1, `the photo changes the picture (${r.hybridDiff})`);
    // The splat variant is the pipeline one under its own id.
    assert.equal(r.splatSame, 0);
    const lines = page.consoleAt.filter((m) => ![HDR, PHOTO].includes(new URL(m.url || "x:", "http://x").pathname)).map((m) => m.line);
    assert.deepEqual(lines, []);
    assert.deepEqual(page.errors, []);
  });
});
