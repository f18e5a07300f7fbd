// The "#spike" page of a development build in the real application: the control window
// draws the test pattern at 1920x1080 and streams every frame to the host's posted-frame
// path, which counts, reports and dumps them.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startApp, waitFor } from "./lib.mjs";

// Reloads the control window onto "#spike" (the page reads its fragment once, as it loads),
// then reports the host's output statistics once, and again each time the host has counted
// more posted frames: it asks once per frame the page draws.
const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  if (location.hash !== "#spike") { location.hash = "#spike"; location.reload(); return; }
  const report = (obj) => host.invoke("output_diag", { text: "tick: e2e spike " + JSON.stringify(obj) });
  let reported = -1;
  for (;;) {
    try {
      const stats = await host.invoke("output_stats");
      if (stats.total_frames !== reported) {
        reported = stats.total_frames;
        await report({ stats, heading: document.querySelector("h2")?.textContent });
      }
    } catch (e) {
      if (reported !== String(e)) await report({ error: (reported = String(e)) });
    }
    await new Promise((r) => requestAnimationFrame(r));
  }
})();
`;

/** A binary P6 image: {width, height, rgb}. */
function readPpm(path) {
  const b = readFileSync(path);
  const head = /^P6\n(\d+) (\d+)\n255\n/.exec(b.subarray(0, 32).toString("latin1"));
  assert.ok(head, "a P6 header");
  return { width: Number(head[1]), height: Number(head[2]), rgb: b.subarray(head[0].length) };
}

describe("frame streamer page", () => {
  const display = suiteDisplay();

  test("streams the test pattern to the host: counted, reported and dumped the right way up", { timeout: 360000 }, async () => {
    const work = mkdtempSync(join(tmpdir(), "tavro-spike-"));
    const dump = join(work, "frame.ppm");
    const app = startApp(display.display, { scenario: SCENARIO, env: { TAVRO_DUMP_FRAME: dump } });
    try {
      await app.waitDiag("tick: e2e spike");
      const stats = () =>
        app.diagLines().filter((l) => l.includes("tick: e2e spike ")).map((l) => JSON.parse(l.slice(l.indexOf("{"))));
      const first = await waitFor("posted frames in the statistics", () => stats().find((s) => s.stats?.total_frames > 0), 90000, 250);
      assert.equal(first.heading, "Output spike \u2014 1920\u00d71080");
      assert.equal(first.stats.transport, "ipc");
      assert.equal(first.stats.width, 1920);
      assert.equal(first.stats.height, 1080);
      const later = await waitFor(
        "the frame count going on",
        () => stats().find((s) => s.stats?.total_frames > first.stats.total_frames + 5),
        60000,
        250,
      );
      assert.ok(later.stats.rx_fps > 0);
      // Posted frames feed the statistics only: no sender takes them.
      assert.equal(later.stats.spout_active, false);
      assert.equal(later.stats.ndi_active, false);
      assert.match(app.stdout, /\[output\/ipc\] 1920x1080 rx \d+\.\d fps \d+ MB\/s \| e2e /);
      assert.ok(app.diagLines().some((l) => /tick: cap=\d+ sent=\d+ stallDrops=\d+ sendDrops=\d+ inflight=\d+ sending=\d+ head=/.test(l)));

      // The 30th frame is dumped; its counter cells, along the bottom of the picture, show
      // its sequence number.
      // Without a GPU the page reads back about one frame a second: the 30th takes a while.
      const line = await waitFor("the dump line", () => /\[output\] dumped frame (\d+) to (.*)\n/.exec(app.stdout), 240000, 500);
      assert.equal(line[2], dump);
      const seq = Number(line[1]);
      const img = readPpm(dump);
      assert.equal(img.width, 1920);
      assert.equal(img.height, 1080);
      const px = (x, y) => [...img.rgb.subarray((y * img.width + x) * 3, (y * img.width + x) * 3 + 3)];
      for (let k = 0; k < 16; k++) {
        const [r, g, b] = px(k * 120 + 60, 1079);
        const on = (seq >> k) & 1;
        if (on) assert.ok(r > 240 && g > 100 && g < 130 && b < 40, `cell ${k} of ${seq}: ${[r, g, b]}`);
        else assert.ok(r < 20 && g < 20 && b < 20, `cell ${k} of ${seq}: ${[r, g, b]}`);
      }
      // The top of the picture is the pattern's bright edge, above the counter its dark one.
      const bright = (y) => {
        let s = 0;
        for (let x = 0; x < 1920; x += 40) s += Math.max(...px(x, y));
        return s / 48;
      };
      assert.ok(bright(2) > bright(1030) + 40, `top ${bright(2)} bottom ${bright(1030)}`);
    } finally {
      await app.stop();
      await app.cleanup();
      rmSync(work, { recursive: true, force: true });
    }
  });
});
