// Living Painting: the world contract, then its edge cases read through its probe. The
// default image is not shipped, so its two failed loads are the only console lines allowed.
// A test image and depth map are served by the test itself.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { deflateSync, crc32 } from "node:zlib";
import { worldPage } from "./worldPage.mjs";
import { worldContract } from "./worldContract.mjs";

worldContract({
  id: "living-painting",
  counts: { spores: 60, planeSegments: 220 },
  // Shipped, the picture is a black plane with faint spores, which alone tell silence from the groove.
  black: true,
  silenceMin: 0.05,
  allowLoads: ["/scenes/mushroom-forest.webp", "/scenes/mushroom-forest-depth.png"],
});

/** An RGB PNG of w × h whose pixel colours come from `rgb(x, y)`. */
function png(w, h, rgb) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) raw.set(rgb(x, y), y * (w * 3 + 1) + 1 + x * 3);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0)),
  ]);
}

// 96 × 64 (aspect 1.5): red bands in the top and bottom fifths, blue bands in the left and
// right fifths between them, green in the middle. A cover fit on a wide screen shows no red,
// on a narrow one no blue.
const W = 96;
const H = 64;
const bands = png(W, H, (x, y) => {
  if (y < H * 0.2 || y >= H * 0.8) return [230, 20, 20];
  if (x < W * 0.2 || x >= W * 0.8) return [20, 20, 230];
  return [20, 200, 20];
});
const depth = png(8, 8, (x) => [x * 32, x * 32, x * 32]);

describe("Living Painting", () => {
  let page;
  worldPage((p) => (page = p), {
    routes: {
      "/test/bands.webp": { body: bands, type: "image/png" },
      "/test/bands-depth.png": { body: depth, type: "image/png" },
      "/test/flat.PNG": { body: bands, type: "image/png" },
    },
  });

  /** Starts the world with the page address's search set, and waits for both loads to settle. */
  const start = (search, opts) =>
    page.evaluate(
      async ({ search, opts }) => {
        history.replaceState(null, "", `${location.pathname}${search}`);
        await rig.start({ id: "living-painting", ...opts });
        const end = performance.now() + 600_000;
        while (rig.probe().image === "loading" || rig.probe().depth === "loading") {
          if (performance.now() > end) throw new Error("loads never settled");
          await new Promise((r) => setTimeout(r, 10));
        }
        return rig.probe();
      },
      { search, opts },
    );

  test("without the image: ready stays 0 and the relief flat while spores and camera run; low-end changes nothing", async () => {
    const p0 = await start("", { detail: 0.2, seed: 2, scenario: {} });
    assert.equal(p0.image, "failed");
    assert.equal(p0.depth, "failed");
    assert.ok(p0.imageUrl.endsWith("/scenes/mushroom-forest.webp"));
    assert.ok(p0.depthUrl.endsWith("/scenes/mushroom-forest-depth.png"));
    const r = await page.evaluate(() => {
      const a = rig.run(240, { renderEvery: 240, picture: "normal" }).probe;
      rig.stop();
      return a;
    });
    assert.equal(r.uReady, 0);
    assert.equal(r.uHasDepth, 0);
    assert.equal(r.uImageAspect, 1);
    assert.ok(r.pushIn > 0, "the camera breathes in");
    assert.deepEqual(r.counts, { spores: 60, planeSegments: 220 });
    await start("", { detail: 0.2, seed: 2, scenario: {}, lowEnd: true });
    const low = await page.evaluate(() => {
      const p = rig.run(240, { renderEvery: 240, picture: "low" }).probe;
      rig.stop();
      return { p, diff: rig.diff("normal", "low") };
    });
    assert.deepEqual(low.p.counts, r.counts);
    assert.equal(low.diff.max, 0, "low-end draws the same picture");
    // A failed load is the page's own line, never the world's.
    assert.deepEqual(page.errors, []);
  });

  test("a given image is cover-fitted: a wider screen crops top and bottom, a narrower one the sides; depth path by suffix", async () => {
    const shot = async (search, width, height) => {
      const p = await start(search, { width, height, seed: 3, scenario: { music: "silence" } });
      return page.evaluate(
        ({ p }) => {
          rig.run(20, { renderEvery: 20, picture: "fit" });
          const d = rig.pictures.get("fit").data;
          let red = 0;
          let blue = 0;
          let green = 0;
          for (let i = 0; i < d.length; i += 4) {
            const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
            if (r > g + 25 && r > b + 25) red++;
            if (b > r + 25 && b > g + 25) blue++;
            if (g > r + 25 && g > b + 25) green++;
          }
          const probe = rig.probe();
          rig.stop();
          return { p, probe, red, blue, green, n: d.length / 4 };
        },
        { p },
      );
    };
    const wide = await shot("?img=/test/bands.webp", 400, 150);
    assert.equal(wide.p.image, "ready");
    assert.equal(wide.p.depth, "ready");
    assert.ok(wide.p.depthUrl.endsWith("/test/bands-depth.png"));
    assert.equal(wide.probe.uReady, 1);
    assert.equal(wide.probe.uHasDepth, 1);
    assert.equal(wide.probe.uImageAspect, 1.5);
    assert.equal(wide.red, 0, "top and bottom are cropped");
    assert.ok(wide.blue > wide.n * 0.05, `the sides show (${wide.blue})`);
    assert.ok(wide.green > wide.n * 0.3, `the middle shows (${wide.green})`);

    const narrow = await shot("?img=/test/flat.PNG", 180, 320);
    assert.equal(narrow.p.image, "ready");
    assert.equal(narrow.p.depth, "failed", "no depth map: the relief stays flat");
    assert.ok(narrow.p.depthUrl.endsWith("/test/flat-depth.png"));
    assert.equal(narrow.probe.uHasDepth, 0);
    assert.equal(narrow.blue, 0, "the sides are cropped");
    assert.ok(narrow.red > narrow.n * 0.05, `top and bottom show (${narrow.red})`);
    // Rescaled every frame to fill the view at distance 12.
    const h = 2 * Math.tan(((narrow.probe.cameraFov / 2) * Math.PI) / 180) * 12;
    assert.ok(Math.abs(narrow.probe.planeScale[1] - h) < 1e-9);
    assert.ok(Math.abs(narrow.probe.planeScale[0] - h * (180 / 320)) < 1e-9);
    assert.ok(Math.abs(wide.probe.planeScale[0] - h * (400 / 150)) < 1e-9);
    await page.evaluate(() => history.replaceState(null, "", location.pathname));
  });

  const TRACK = ["paletteHue", "paintFlash", "kick", "stroke"];
  for (const [label, scenario, shifts] of [
    ["no sources", {}, false],
    ["sources, beat confidence 0.40", { sources: "groove", beatConfidence: 0.4 }, false],
    ["sources, energy 0.02", { sources: "groove", beatConfidence: 0.9, energy: 0.02 }, false],
    ["sources, beat confidence 0.41", { sources: "groove", beatConfidence: 0.41 }, true],
  ]) {
    test(`${label}: palette shift and paint flash ${shifts ? "act" : "stay still"}`, async () => {
      await start("", { detail: 0.2, seed: 5, scenario });
      const r = await page.evaluate((track) => {
        const out = rig.run(600, { renderEvery: 600, track });
        rig.stop();
        return out;
      }, TRACK);
      if (!shifts) {
        assert.equal(r.max.paletteHue, 0);
        assert.equal(r.max.paintFlash, 0);
        if (!scenario.sources) assert.equal(r.probe.fogColor, 0x0a0c12, "fog colour unchanged");
      } else {
        assert.equal(r.max.paintFlash, 1);
        const steps = r.probe.paletteHue / 0.08;
        assert.ok(steps >= 1 && Math.abs(steps - Math.round(steps)) < 1e-6, `hue ${r.probe.paletteHue}`);
        assert.notEqual(r.probe.fogColor, 0x0a0c12, "fog tinted");
      }
      if (scenario.sources) assert.ok(r.max.kick > 0.4, `kick ${r.max.kick}`);
      else for (const k of ["kick", "stroke"]) assert.equal(r.max[k], 0, k);
    });
  }

  test("the paint flash decays over 0.5 s", async () => {
    await start("", { detail: 0.2, seed: 6, scenario: { sources: "groove", beatConfidence: 0.9 } });
    const r = await page.evaluate(() => {
      // Stepped by hand: a run always draws its last step.
      const step = () => rig.world.update(rig.input(rig.stepIndex++ / 60));
      let at = -1;
      for (let i = 0; i < 600 && at < 0; i++) {
        step();
        if (rig.world.paintFlash === 1) at = i;
      }
      for (let i = 0; i < 15; i++) step();
      const after = rig.world.paintFlash;
      rig.stop();
      return { at, after };
    });
    assert.ok(r.at >= 0, "a downbeat flashed");
    // 15 steps of 1/60 s unless another downbeat came first (a bar lasts longer than 0.25 s).
    assert.ok(Math.abs(r.after - Math.exp(-0.25 / 0.5)) < 1e-6, `after 0.25 s ${r.after}`);
  });
});
