// The embedded display face: text drawn in Changa differs from the fallback face.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDir } from "./rig.mjs";

const FONTS = join(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "public", "fonts");
const PAGE = `<!doctype html><html><head><style>
@font-face { font-family: "Changa"; src: url("/fonts/Changa-Variable.ttf") format("truetype"); font-weight: 200 800; }
</style></head><body></body></html>`;

test("the shipped Changa draws differently from the fallback face, at its bold weight, with its licence beside it", async () => {
  assert.match(readFileSync(join(FONTS, "Changa-OFL.txt"), "utf8"), /SIL Open Font License/);
  const server = await serveDir(FONTS, { "/index.html": { body: PAGE }, "/fonts/Changa-Variable.ttf": { body: readFileSync(join(FONTS, "Changa-Variable.ttf")), type: "font/ttf" } });
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${server.url}/index.html`);
    const r = await page.evaluate(async () => {
      const faces = await document.fonts.load("700 40px Changa");
      const draw = (font) => {
        const c = document.createElement("canvas");
        c.width = 320;
        c.height = 60;
        const ctx = c.getContext("2d");
        ctx.fillStyle = "#fff";
        ctx.font = font;
        ctx.fillText("TAVRO ZIVE 128 BPM", 4, 46);
        return { width: ctx.measureText("TAVRO ZIVE 128 BPM").width, data: Array.from(ctx.getImageData(0, 0, 320, 60).data) };
      };
      const changa = draw("700 40px Changa, sans-serif");
      const fallback = draw("700 40px sans-serif");
      const light = draw("200 40px Changa, sans-serif");
      let diff = 0;
      let weight = 0;
      for (let i = 0; i < changa.data.length; i += 4) {
        diff += Math.abs(changa.data[i] - fallback.data[i]);
        weight += changa.data[i] - light.data[i];
      }
      return { loaded: faces.length, diff, ink: weight, widths: [changa.width, fallback.width] };
    });
    assert.equal(r.loaded, 1);
    assert.ok(r.diff > 50000, `pictures differ by ${r.diff}`);
    assert.notEqual(Math.round(r.widths[0]), Math.round(r.widths[1]));
    assert.ok(r.ink > 0, "weight 700 lays down more ink than weight 200 (a variable face)");
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    await server.close();
  }
});
