// The layered visual pipeline in headless Chromium on SwiftShader: bound
// effects change the picture on the beat, image and video layers draw, the
// contain fit letterboxes, and WebGL 1 is refused.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDir } from "./rig.mjs";

const WEB = join(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

async function buildPage() {
  const { build } = await import("vite");
  const outDir = mkdtempSync(join(tmpdir(), "tavro-layered-"));
  await build({
    configFile: false,
    logLevel: "warn",
    root: join(WEB, "tests", "browser", "layered"),
    base: "./",
    resolve: { alias: { "@tavro/engine": join(WEB, "packages", "engine", "src", "index.ts") } },
    build: { outDir, emptyOutDir: true, target: "es2022", sourcemap: false, reportCompressedSize: false },
  });
  return { dir: outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}

// In the page: builds a host on a new w × h canvas, draws the given layers for each
// audio frame in turn and returns the mean RGB of every frame and its rows.
const DRAW = async ({ w, h, layers, frames }) => {
  const L = window.layered;
  const canvas = document.createElement("canvas");
  canvas.style.width = `${w}px`;
  canvas.style.height = `${h}px`;
  document.body.appendChild(canvas);
  const host = new L.EngineHost(canvas);
  const spec = {
    layers: layers.map((l) => ({ ...l, source: { ...l.source, ref: l.source.ref === "pattern" ? L.createTestPatternDataUrl(320, 180) : l.source.ref } })),
  };
  const visual = new L.VisualInstance(spec);
  await visual.init(host.gl);
  const gl = host.gl;
  const out = [];
  for (const [i, f] of frames.entries()) {
    const audio = { ...L.emptyAudioFrame(i / 60), ...f };
    visual.update({ audio }, 1 / 60);
    visual.render(host, i / 60);
    const px = new Uint8Array(canvas.width * canvas.height * 4);
    gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const mean = [0, 0, 0];
    const rows = [];
    for (let y = 0; y < canvas.height; y++) {
      let row = 0;
      for (let x = 0; x < canvas.width; x++) {
        const k = (y * canvas.width + x) * 4;
        for (let c = 0; c < 3; c++) mean[c] += px[k + c];
        row += px[k] + px[k + 1] + px[k + 2];
      }
      rows.push(row / canvas.width / 3);
    }
    out.push({ mean: mean.map((v) => v / (canvas.width * canvas.height)), rows });
  }
  visual.dispose();
  host.dispose();
  canvas.remove();
  return out;
};

// In the page: a short red-and-green video recorded from a canvas, as a blob address.
// A short red clip recorded in the page. A loaded machine may hand the recorder too few
// frames for a clip that decodes, so each frame is pushed by hand, the recording lasts at
// least 20 of them, and a clip the page cannot load is recorded again.
const RECORD_VIDEO = async () => {
  // A clip recorded here, `ms` long at the least. A busy machine's encoder can fall behind so
  // far that a short recording holds nothing a video element can load: each try that fails
  // records for twice as long, until a loadable clip comes or the bound for a hang is reached.
  const recordOnce = async (ms) => {
    const c = document.createElement("canvas");
    c.width = 160;
    c.height = 90;
    const g = c.getContext("2d");
    const stream = c.captureStream(0);
    const [track] = stream.getVideoTracks();
    const rec = new MediaRecorder(stream, { mimeType: "video/webm" });
    const chunks = [];
    rec.ondataavailable = (e) => e.data.size > 0 && chunks.push(e.data);
    const done = new Promise((r) => (rec.onstop = r));
    rec.start(100);
    const until = performance.now() + ms;
    for (let n = 0; n < 20 || performance.now() < until; n++) {
      g.fillStyle = "#ff0000";
      g.fillRect(0, 0, 160, 90);
      track.requestFrame();
      await new Promise((r) => setTimeout(r, 33));
    }
    rec.stop();
    await done;
    stream.getTracks().forEach((t) => t.stop());
    const blob = new Blob(chunks, { type: "video/webm" });
    return { url: URL.createObjectURL(blob), bytes: blob.size, chunks: chunks.length };
  };
  const loads = (url) =>
    new Promise((resolve) => {
      const v = document.createElement("video");
      v.muted = true;
      v.onloadeddata = () => resolve("");
      v.onerror = () => resolve(`error ${v.error?.code}: ${v.error?.message}`);
      v.src = url;
    });
  const hang = performance.now() + 120_000;
  const tries = [];
  for (let ms = 800; ; ms *= 2) {
    const clip = await recordOnce(ms);
    const error = await loads(clip.url);
    if (error === "") return clip.url;
    URL.revokeObjectURL(clip.url);
    tries.push(`${ms} ms: ${clip.bytes} bytes in ${clip.chunks} chunks, ${error}`);
    if (performance.now() > hang) throw new Error(`the page recorded no clip it could load in two minutes (${tries.join("; ")})`);
  }
};

const image = { kind: "image", ref: "pattern" };

describe("layered visual pipeline in the browser", () => {
  let built;
  let server;
  let browser;
  let page;
  before(async () => {
    built = await buildPage();
    server = await serveDir(built.dir, { "/favicon.ico": { body: "", type: "image/x-icon" } });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(`${server.url}/index.html`);
    await page.waitForFunction(() => window.layeredReady === true);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    built?.remove();
  });

  test("a strobe bound to the beat turns the picture white on the beat and lets it go after", async () => {
    const [off, on, later] = await page.evaluate(DRAW, {
      w: 96, h: 54,
      layers: [{ source: image, rig: { kind: "static", baseSpeed: 0 }, reactive: [{ input: "beat", curve: "pulse", gain: 1, release: 0.3, target: "strobe" }] }],
      frames: [{}, { beat: true }, {}, {}, {}, {}],
    }).then((r) => [r[0], r[1], r[5]]);
    assert.ok(Math.max(...off.mean) < 230, `the pattern off the beat (${off.mean})`);
    for (const c of on.mean) assert.ok(c > 250, `white on the beat (${on.mean})`);
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(later.mean[c] - off.mean[c]) < 12, `back after the release (${later.mean} vs ${off.mean})`);
  });

  test("an invert bound to the beat turns the picture to its negative on the beat", async () => {
    const [off, on] = await page.evaluate(DRAW, {
      w: 96, h: 54,
      layers: [{ source: image, rig: { kind: "static", baseSpeed: 0 }, reactive: [{ input: "beat", curve: "pulse", gain: 1, target: "invert" }] }],
      frames: [{}, { beat: true }],
    });
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(on.mean[c] - (255 - off.mean[c])) < 4, `negative (${on.mean} vs ${off.mean})`);
  });

  test("fit contain letterboxes a 16:9 image on a square screen", async () => {
    const [f] = await page.evaluate(DRAW, {
      w: 64, h: 64,
      layers: [{ source: { ...image, fit: "contain" }, rig: { kind: "static", baseSpeed: 0 } }],
      frames: [{}],
    });
    const rows = f.rows;
    assert.equal(rows[0], 0, "bar at the bottom");
    assert.equal(rows[rows.length - 1], 0, "bar at the top");
    assert.ok(rows[32] > 40, `picture in the middle (${rows[32]})`);
  });

  test("an image layer and a video layer both draw, in order: the later layer over the earlier", async () => {
    const video = await page.evaluate(RECORD_VIDEO);
    const imageLayer = { source: image, rig: { kind: "travel", baseSpeed: 0.5 } };
    const videoLayer = { source: { kind: "video", ref: video }, rig: { kind: "pan", baseSpeed: 0.2 } };
    const [onlyImage] = await page.evaluate(DRAW, { w: 96, h: 54, layers: [imageLayer], frames: [{}] });
    const onlyVideo = await page.evaluate(DRAW, { w: 96, h: 54, layers: [videoLayer], frames: [{}, {}, {}] });
    const videoOver = await page.evaluate(DRAW, { w: 96, h: 54, layers: [imageLayer, videoLayer], frames: [{}, {}, {}] });
    const imageOver = await page.evaluate(DRAW, { w: 96, h: 54, layers: [videoLayer, imageLayer], frames: [{}, {}, {}] });
    const [r, g, b] = onlyImage.mean;
    assert.ok(b > 150 && g < b && r + g + b > 200, `the pattern's blues and violets (${onlyImage.mean})`);
    const v = onlyVideo[2].mean;
    assert.ok(v[0] > 200 && v[1] < 40 && v[2] < 40, `the video's red (${v})`);
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(videoOver[2].mean[c] - v[c]) < 3, `video on top (${videoOver[2].mean})`);
      assert.ok(Math.abs(imageOver[2].mean[c] - onlyImage.mean[c]) < 3, `image on top (${imageOver[2].mean})`);
    }
  });

  test("a canvas with only WebGL 1 is refused with the engine's message", async () => {
    const message = await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      const real = canvas.getContext.bind(canvas);
      canvas.getContext = (kind, attrs) => (kind === "webgl2" ? null : real(kind, attrs));
      try {
        new window.layered.EngineHost(canvas);
        return "no error";
      } catch (e) {
        return String(e.message);
      }
    });
    assert.equal(message, "WebGL2 is required for the visual engine");
    assert.deepEqual(page.errors, []);
  });
});
