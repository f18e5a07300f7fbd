// The 3D world base, its shared textures and model cache, and the world SDK in a
// real WebGL context (Chromium on SwiftShader), through the world rig.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { worldPage } from "./worldPage.mjs";

describe("3D world substrate", () => {
  let rig;
  let page;
  worldPage((p, r) => {
    page = p;
    rig = r;
  });

  test("shared textures: one object per key, all flagged, a clone is the world's own and is freed with it", async () => {
    const r = await page.evaluate(async () => ({ facts: rig.textureFacts(), disposal: await rig.cloneDisposal() }));
    assert.deepEqual(r.facts, { bumpSame: true, bumpOther: true, allShared: true, cloneShared: null, cloneImageSame: true });
    assert.deepEqual(r.disposal, { cloneDisposed: true, sharedDisposed: false });
  });

  test("generated textures have the same pixels on a fresh page; another seed differs", async () => {
    const other = await rig.open();
    const hashes = [];
    for (const p of [page, other]) {
      hashes.push(await p.evaluate(() => [rig.textureHash("nebula", 3), rig.textureHash("nebula", 4), rig.textureHash("bump", 1), rig.textureHash("caustic")]));
    }
    await other.close();
    assert.deepEqual(hashes[0], hashes[1]);
    assert.notEqual(hashes[0][0], hashes[0][1]);
    assert.match(hashes[0][0], /^256x256:/);
  });

  test("a world's start moves on with the steps of its visual host: attach compiles and draws nothing, timers do nothing, steps that never yield bring it in", async (t) => {
    const r = await page.evaluate(async () => {
      // The page's room reflections exist, as they do after its first world.
      await rig.start({ id: "gem-cave", detail: 0.3 });
      return rig.startInHost("gem-cave", 5000);
    });
    assert.deepEqual(r.atAttach, { programs: 0, calls: 0, ready: false });
    assert.deepEqual(r.afterTimers, r.atAttach);
    t.diagnostic(`ready at step ${r.readyAt}, longest step ${r.longestMs.toFixed(0)} ms`);
    assert.ok(r.readyAt > 1, `ready at step ${r.readyAt}: its start is spread over several steps`);
  });

  test("the room reflections are rendered by a page's first world and uploaded by the next, with the same picture", async () => {
    const fresh = await rig.open();
    const r = await fresh.evaluate(async () => {
      const env = () => {
        const t = rig.world.scene.environment;
        return { target: t.isRenderTargetTexture === true, data: t.isDataTexture === true, size: [t.image.width, t.image.height] };
      };
      await rig.start({ id: "gem-cave", detail: 0.3, seed: 4 });
      const first = env();
      rig.run(60, { picture: "first" });
      await rig.start({ id: "gem-cave", detail: 0.3, seed: 4 });
      const second = env();
      rig.run(60, { picture: "second" });
      const diff = rig.diff("first", "second");
      rig.stop();
      return { first, second, diff };
    });
    await fresh.close();
    assert.deepEqual(r.first, { target: true, data: false, size: [768, 1024] });
    assert.deepEqual(r.second, { target: false, data: true, size: [768, 1024] });
    assert.deepEqual(r.diff, { max: 0, mean: 0 });
  });

  test("ambient occlusion only when set at construction and not low-end; the low-end switch reaches only later worlds", async () => {
    const r = await page.evaluate(() => rig.effectSwitches());
    assert.deepEqual(r, {
      early: { ao: true, shadows: true },
      inBuild: { ao: false, shadows: true },
      late: { ao: false, shadows: false },
      earlyAfterSwitch: { ao: true, shadows: true },
    });
  });

  test("loadModel fetches a file once and gives independent clones; a failed load stays failed", async () => {
    page.console.length = 0;
    const r = await page.evaluate(() => rig.models());
    assert.deepEqual(r, {
      fetchesOfModel: 1,
      fetchesOfMissing: 1,
      distinctRoots: true,
      distinctGeometry: true,
      otherUntouched: true,
      failures: ["rejected", "rejected"],
      again: "rejected",
    });
    // The one console line is the browser's own note of the missing file.
    assert.ok(page.console.every((l) => l.includes("404")), page.console.join("\n"));
    page.console.length = 0;
  });

  test("the grade: neutral equals no grade, saturation 0 is grey, the default saturation strengthens colour", async () => {
    const r = await page.evaluate(async () => {
      await rig.grades();
      // (12, 27) lies on the red swatch.
      const px = (n) => rig.pixel(`grade-${n}`, 12, 27);
      return { neutral: rig.diff("grade-none", "grade-neutral"), none: px("none"), grey: px("grey"), vivid: px("vivid"), bg: rig.pixel("grade-none", 48, 2) };
    });
    assert.ok(r.neutral.max <= 2, `neutral grade differs by ${r.neutral.max}`);
    // Tone mapping and the sRGB transform are applied: the dark grey background (0x202830)
    // is not crushed to its linear value (about 4/255).
    assert.ok(r.bg[0] > 12, `background ${r.bg}`);
    assert.equal(r.grey[0], r.grey[1]);
    assert.equal(r.grey[1], r.grey[2]);
    assert.ok(r.none[0] > 150 && r.none[1] < 80, `red swatch ${r.none}`);
    assert.ok(r.vivid[0] >= r.none[0] && r.vivid[1] < r.none[1] && r.vivid[2] < r.none[2], `vivid ${r.vivid} vs ${r.none}`);
  });

  test("the application's detail scale thins its worlds, not a world built on the SDK", async () => {
    const r = await page.evaluate(() => rig.detailReach());
    assert.deepEqual(r, { app: 500, sdk: 1000 });
  });

  test("40 attach and dispose cycles on one page: no context warning, the shared glow intact, no renderer kept by what is shared", async () => {
    page.console.length = 0;
    const r = await page.evaluate(() => rig.cycles(40));
    assert.deepEqual(r, { glowSame: true, glowDisposed: false, glowWidth: 128, cycles: 40, listenersLeft: { glow: 0, spriteQuad: 0 } });
    assert.deepEqual(page.console, []);
    assert.deepEqual(page.errors, []);
  });
});
