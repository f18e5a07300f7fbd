// Pictures of the renderers in headless Chromium on SwiftShader, through the
// picture rig: small sizes, virtual time, no frame rates.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { pictureRig } from "./rig.mjs";

const SCENES = ["tunnel", "silk", "cityride", "symphony", "willow", "spires", "burners", "mandala", "kaleido"];

const sceneWorld = (id) => ({
  id: `scene-${id}`, name: id, archetype: "mellow", mode: "shader", shaderId: id,
  palette: { hueBase: 200, hueRange: 140, saturation: 80, lightness: 60, bg: { r: 4, g: 6, b: 12 } },
  motion: { travelBase: 1, travelEnergy: 2, scatter: 1, starDensity: 1 },
});

const maxDiff = (a, b) => {
  let m = 0;
  for (let i = 0; i < a.length; i++) m = Math.max(m, Math.abs(a[i] - b[i]));
  return m;
};
const meanDiff = (a, b) => a.reduce((s, v, i) => s + Math.abs(v - b[i]), 0) / a.length;

describe("renderers in the browser", () => {
  let rig;
  before(async () => {
    rig = await pictureRig();
  });
  after(async () => {
    await rig?.close();
  });

  for (const webgl1 of [false, true]) {
    test(`all nine scenes compile and draw on ${webgl1 ? "WebGL1" : "WebGL2"} without a console error or a context leak`, async () => {
      const page = await rig.open();
      const results = await page.evaluate(
        ({ scenes, webgl1, worlds }) =>
          scenes.map((id, i) => {
            rig.mount({ width: 96, height: 54, webgl1 });
            const s = rig.run({ frames: 3, world: worlds[i], music: "hits" });
            return { id, mean: s.mean, errors: rig.errors, context: rig.contexts.get(`shader:${id}`) };
          }),
        { scenes: SCENES, webgl1, worlds: SCENES.map(sceneWorld) },
      );
      for (const r of results) {
        assert.deepEqual(r.errors, [], r.id);
        assert.equal(r.context, webgl1 ? "webgl" : "webgl2", r.id);
        assert.ok(r.mean > 2, `${r.id} draws something (mean ${r.mean})`);
      }
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.console, []);
      await page.close();
    });
  }

  test("a world's scene parameters reach its shader: eight wedges differ from the default six", async () => {
    const page = await rig.open();
    const [eight, six] = await page.evaluate((w) => {
      rig.mount({ width: 96, height: 54 });
      const a = rig.run({ frames: 2, world: { ...w, shaderParams: { segments: 8 } }, music: "silence" });
      rig.mount({ width: 96, height: 54 });
      const b = rig.run({ frames: 2, world: w, music: "silence" });
      return [a.sample, b.sample];
    }, sceneWorld("kaleido"));
    assert.ok(meanDiff(eight, six) > 1, `pictures differ (${meanDiff(eight, six)})`);
    await page.close();
  });

  test("post effects at 1 × 1 and with a resize every frame", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => {
      rig.mount({ width: 1, height: 1 });
      const tiny = rig.run({ frames: 5, world: "hyperdrive", music: "demo" });
      const tinyTargets = rig.postfx.targetSize;
      rig.mount();
      const sizes = [];
      const last = rig.run({
        frames: 24, world: "neon-pulse", music: "demo",
        size: (i) => [40 + ((i * 7) % 33), 20 + ((i * 5) % 17)],
      });
      sizes.push(rig.postfx.targetSize);
      return { tiny, tinyTargets, last, sizes, errors: rig.errors };
    });
    assert.deepEqual([r.tiny.width, r.tiny.height], [1, 1]);
    assert.deepEqual(r.tinyTargets, [1, 1]);
    const [w, h] = [40 + ((23 * 7) % 33), 20 + ((23 * 5) % 17)];
    assert.deepEqual([r.last.width, r.last.height], [w, h]);
    assert.deepEqual(r.sizes[0], [Math.floor(w / 4), Math.floor(h / 4)]);
    assert.ok(r.last.mean > 1, "the resized picture is drawn");
    assert.deepEqual(r.errors, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("post effects that cannot start are reported and skipped: frames reach the output unchanged", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => {
      rig.mount({ postfx: "fail" });
      const s = rig.run({ frames: 30, world: "neon-pulse", music: "demo" });
      return { s, errors: rig.errors };
    });
    assert.deepEqual(r.errors, [["postfx", "PostFX: WebGL unavailable"]]);
    assert.ok(r.s.mean > 1, `the starfield reaches the output (mean ${r.s.mean})`);
    await page.close();
  });

  test("post effects that fail after taking the canvas's WebGL context still leave a picture", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => {
      rig.mount({ width: 96, height: 54, postfx: "fail-after-gl" });
      const s = rig.run({ frames: 30, world: "neon-pulse", music: "demo" });
      return { mean: s.mean, errors: rig.errors };
    });
    assert.deepEqual(r.errors, [["postfx", "PostFX composite: compile failed"]]);
    assert.ok(r.mean > 1, `the starfield reaches the output (mean ${r.mean})`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the output's own WebGL context is lost and comes back: said once, the picture returns with the context", async () => {
    const page = await rig.open();
    const before = await page.evaluate(() => {
      rig.mount({ width: 96, height: 54, postfx: "real" });
      const s = rig.run({ frames: 20, world: "hyperdrive", music: "demo" });
      return { mean: s.mean, lost: rig.loseOutput() };
    });
    assert.equal(before.lost, true);
    assert.ok(before.mean > 2, `a picture before the loss (mean ${before.mean})`);
    await page.evaluate(() => {
      rig.run({ frames: 5, world: "hyperdrive", music: "demo" });
      rig.restoreOutput();
    });
    // The browser gives the context back in a task of its own, later on a loaded machine: the
    // bound only catches a context that never returns.
    await page.waitForFunction(() => rig.outputRestored > 0);
    const r = await page.evaluate(() => {
      const s = rig.run({ frames: 20, world: "hyperdrive", music: "demo" });
      return { mean: s.mean, errors: rig.errors };
    });
    assert.deepEqual(r.errors, [["postfx", "output WebGL context lost"]]);
    assert.ok(r.mean > before.mean * 0.5, `the picture is back (mean ${r.mean}, before ${before.mean})`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a fade between two equal pictures stays within 2/255 of either", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => {
      const at = (blend, next) => {
        rig.mount({ width: 96, height: 54 });
        return rig.run({ frames: 20, world: "twin-a", next, blend, music: "demo" }).sample;
      };
      return { alone: at(0, null), half: at(0.5, "twin-b"), most: at(0.8, "twin-b"), errors: rig.errors };
    });
    assert.deepEqual(r.errors, []);
    assert.ok(r.alone.some((v) => v > 20), "the picture is not black");
    assert.ok(maxDiff(r.alone, r.half) <= 2, `mid-fade differs by ${maxDiff(r.alone, r.half)}`);
    assert.ok(maxDiff(r.alone, r.most) <= 2, `late fade differs by ${maxDiff(r.alone, r.most)}`);
    await page.close();
  });

  test("silence and the demo groove give different pictures, and scripted sections switch between them", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => {
      const run = (music, world) => {
        rig.mount({ width: 96, height: 54 });
        return rig.run({ frames: 90, world, music }).sample;
      };
      return {
        burners: [run("silence", "bass-citadel"), run("demo", "bass-citadel")],
        stars: [run("silence", "neon-pulse"), run("demo", "neon-pulse")],
        sections: run([{ from: 0, music: "demo" }, { from: 1, music: "silence" }], "bass-citadel"),
      };
    });
    for (const [name, [quiet, groove]] of Object.entries({ burners: r.burners, stars: r.stars })) {
      assert.ok(meanDiff(quiet, groove) > 2, `${name}: ${meanDiff(quiet, groove)}`);
    }
    // The run ends in its silent section, half a second in: on its way to the silent picture.
    assert.ok(meanDiff(r.sections, r.burners[1]) > 1);
    await page.close();
  });

  test("glows from the paint cache paint what a gradient and a path made for each glow paint", async () => {
    const page = await rig.open();
    const r = await page.evaluate(() => rig.glowPair());
    assert.ok(r.direct.some((v) => v > 80), "the glows show");
    // Lightness is kept to half a percent, mid stops to 1/40; a faint mark's
    // colour is rounded to 8 bits before or after its opacity, and up to a few marks overlap.
    assert.ok(maxDiff(r.direct, r.cached) <= 8, `differs by up to ${maxDiff(r.direct, r.cached)}`);
    assert.ok(meanDiff(r.direct, r.cached) < 0.4, `differs by ${meanDiff(r.direct, r.cached)} on average`);
    // 40 marks painted twice: one gradient for each different glow.
    assert.equal(r.made, r.distinct);
    await page.close();
  });

  test("a lost WebGL context builds the renderer again on a fresh canvas, says nothing, and the picture goes on", async () => {
    const page = await rig.open();
    const before = await page.evaluate(() => {
      rig.mount({ width: 96, height: 54 });
      rig.run({ frames: 10, world: "hyperdrive", music: "demo" });
      window.__lostCanvas = rig.canvases.get("shader:tunnel");
      return rig.loseContext("shader:tunnel");
    });
    assert.equal(before, true);
    // The loss is announced as an event of its own; wait until it has reached the renderer.
    await page.waitForFunction(() => rig.contextsLost > 0);
    const r = await page.evaluate(() => {
      const a = rig.run({ frames: 20, world: "hyperdrive", music: "demo" });
      const b = rig.run({ frames: 20, world: "hyperdrive", music: "demo" });
      return {
        a: a.sample,
        b: b.sample,
        mean: b.mean,
        errors: rig.errors,
        context: rig.contexts.get("shader:tunnel"),
        fresh: rig.canvases.get("shader:tunnel") !== window.__lostCanvas,
      };
    });
    assert.deepEqual(r.errors, []);
    // The world's own shader again, on a canvas of its own with a new WebGL context.
    assert.equal(r.fresh, true);
    assert.equal(r.context, "webgl2");
    assert.ok(r.mean > 1, "the rebuilt renderer draws");
    assert.ok(meanDiff(r.a, r.b) > 0.5, "the picture keeps moving");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
