import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDir } from "./rig.mjs";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist");

describe("browser rig", () => {
  let browser;
  let server;
  before(async () => {
    assert.ok(existsSync(join(dist, "index.html")), "build the web workspace first (npm run build)");
    browser = await launchBrowser();
    server = await serveDir(dist, {
      "/gl.html": {
        body: `<!doctype html><canvas id=c width=64 height=32></canvas><script>
          const gl = document.getElementById("c").getContext("webgl2", { preserveDrawingBuffer: true });
          window.result = { version: gl && gl.getParameter(gl.VERSION) };
          if (gl) {
            gl.clearColor(1, 0.5, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT);
            const px = new Uint8Array(4); gl.readPixels(10, 10, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
            window.result.pixel = Array.from(px);
          }
        </script>`,
      },
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("WebGL2 draws on SwiftShader", async () => {
    const page = await browser.newPage();
    await page.goto(`${server.url}/gl.html`);
    const r = await page.evaluate(() => window.result);
    assert.match(r.version, /^WebGL 2\.0/);
    assert.deepEqual(r.pixel, [255, 128, 0, 255]);
  });

  test("the built front end renders the control view without page errors outside the host", async () => {
    const page = await browser.newPage();
    await page.goto(`${server.url}/index.html`);
    // Without a host nobody is signed in: the control window shows its sign-in wall.
    await page.waitForSelector("#root .welcome-gate .welcome-brand");
    assert.equal(await page.title(), "TAVRO Zive");
    assert.equal(await page.textContent("#root .welcome-brand"), "TAVRO Zive");
    assert.deepEqual(page.errors, []);
  });
});
