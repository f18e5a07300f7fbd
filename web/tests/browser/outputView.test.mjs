// The output window's page, built as shipped, in headless Chromium on SwiftShader: the host
// bridge is replaced by a page-side stand-in that serves a recorded sequence of world
// states as the control window pushes them, and records every command the page sends.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDir } from "./rig.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "..", "dist");
const WIRES = JSON.parse(readFileSync(join(here, "fixtures", "wires.json"), "utf8"));

/** Runs in the page before any of its scripts: the stand-in host and the test's switches. */
function installHost({ wires, perf, postfx, slowMs, slowLater }) {
  window.__TAVRO_INTERNALS__ = { label: "output" };
  const bus = { wires: [], i: 0, calls: [], diag: [] };
  window.__bus = bus;
  // The control window pushes a new state every 32 ms or so.
  bus.feed = (seq) => {
    bus.wires = seq;
    bus.i = 0;
  };
  setInterval(() => {
    if (bus.wires.length) bus.i = (bus.i + 1) % bus.wires.length;
  }, 32);
  bus.feed(wires);
  const answer = (cmd, args) => {
    switch (cmd) {
      case "world_state_latest":
        return bus.wires.length ? bus.wires[bus.i] : null;
      case "store_get_setting":
        return args.key === "perf.v1" && perf ? JSON.stringify(perf) : null;
      case "output_is_open":
        return false;
      case "output_diag":
        bus.diag.push(args.text);
        return null;
      default:
        return null;
    }
  };
  window.webkit = {
    messageHandlers: {
      tavro: {
        postMessage: async (json) => {
          const { cmd, args } = JSON.parse(json);
          bus.calls.push({ cmd, args, at: performance.now() });
          return { ok: true, value: answer(cmd, args) };
        },
      },
    },
  };
  if (!postfx) {
    // No WebGL for the page's own canvas, as on a machine where the effects cannot start.
    const real = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, attrs) {
      if (this.classList.contains("output-canvas") && kind !== "2d") return null;
      return real.call(this, kind, attrs);
    };
  }
  if (slowMs) {
    // Each frame is held back by `bus.slowMs`, which a test may change while the page runs.
    bus.slowMs = slowLater ? 0 : slowMs;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        const end = performance.now() + bus.slowMs;
        while (performance.now() < end);
        cb(t);
      });
  }
}

/** Mean colour and brightest channel of what the page shows, from a screenshot. */
async function picture(page) {
  const b64 = (await page.screenshot()).toString("base64");
  return page.evaluate(async (png) => {
    const bmp = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const ctx = c.getContext("2d");
    ctx.drawImage(bmp, 0, 0);
    const d = ctx.getImageData(0, 0, bmp.width, bmp.height).data;
    let r = 0, g = 0, b = 0, max = 0;
    for (let i = 0; i < d.length; i += 4) {
      r += d[i]; g += d[i + 1]; b += d[i + 2];
      max = Math.max(max, d[i], d[i + 1], d[i + 2]);
    }
    const n = d.length / 4;
    return { r: r / n, g: g / n, b: b / n, max };
  }, b64);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The page's picture once `good` holds for it, or the last one after `ms`: a software
 * renderer on a busy machine takes its time to build and draw a world. */
async function pictureWhen(page, good, ms = 120_000) {
  const end = Date.now() + ms;
  for (;;) {
    const p = await picture(page);
    if (good(p) || Date.now() > end) return p;
    await sleep(250);
  }
}

/** Waits until the page has asked for the latest state `n` more times: `n` render steps on. */
async function stepsOn(page, n) {
  const count = () => page.evaluate(() => window.__bus.calls.filter((c) => c.cmd === "world_state_latest").length);
  const from = await count();
  await page.waitForFunction(
    ({ from, n }) => window.__bus.calls.filter((c) => c.cmd === "world_state_latest").length >= from + n,
    { from, n },
    { polling: 50 },
  );
}
const renamed = (seq, worldId) => seq.map((w) => ({ ...w, worldId }));
const blacked = (seq) => seq.map((w) => ({ ...w, blackout: true }));

describe("output view", () => {
  let browser;
  let server;
  before(async () => {
    assert.ok(existsSync(join(dist, "index.html")), "build the web workspace first (npm run build)");
    browser = await launchBrowser();
    server = await serveDir(dist, { "/favicon.ico": { body: "", type: "image/x-icon" } });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function open({ wires = WIRES["aurora-drift"], perf = null, postfx = true, slowMs = 0, slowLater = false } = {}) {
    const page = await browser.newPage();
    // A small window keeps software rendering light when the suites share the machine.
    await page.setViewportSize({ width: 320, height: 180 });
    await page.addInitScript(installHost, { wires, perf, postfx, slowMs, slowLater });
    await page.goto(`${server.url}/index.html`);
    await page.waitForSelector("canvas.output-canvas");
    return page;
  }

  test("renders the world each recorded state names, and keeps the picture for an unknown id", { timeout: 900_000 }, async () => {
    const page = await open();
    const aurora = await pictureWhen(page, (p) => p.max > 60 && p.g > p.r);
    assert.ok(aurora.max > 60, `aurora draws (${JSON.stringify(aurora)})`);
    assert.ok(aurora.g > aurora.r, `aurora is green (${JSON.stringify(aurora)})`);

    await page.evaluate((seq) => window.__bus.feed(seq), WIRES["deep-bass"]);
    const bass = await pictureWhen(page, (p) => p.r > p.g);
    assert.ok(bass.r > bass.g, `deep bass is magenta (${JSON.stringify(bass)})`);

    const heardBefore = await page.evaluate(() => window.__bus.diag.length);
    await page.evaluate((seq) => window.__bus.feed(seq), renamed(WIRES["aurora-drift"], "no-such-world"));
    // Thirty steps on the unknown id: a picture it dropped would be gone by then.
    await stepsOn(page, 30);
    const kept = await picture(page);
    // The kept state is drawn again and again: its onsets were spent on their first frame, so
    // the rings settle dimmer the more steps a machine runs; the picture is still deep bass.
    assert.ok(kept.max > 12 && kept.r > kept.g, `the last good picture stays (${JSON.stringify(kept)})`);
    // The canvas keeps its last frame even when nothing draws, so the picture alone cannot
    // tell a kept state from a dropped one: a dropped state draws nothing and says no
    // heartbeat, the kept one goes on drawing.
    await page.waitForFunction(
      (from) => window.__bus.diag.slice(from).some((l) => /^tick: output window [1-9]\d* fps/.test(l)),
      heardBefore,
    );
    const errors = await page.evaluate(() => window.__bus.diag.filter((l) => l.startsWith("err:")));
    assert.deepEqual(errors, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  for (const postfx of [true, false]) {
    test(`blackout goes black with post effects ${postfx ? "on" : "off"}`, { timeout: 900_000 }, async () => {
      const page = await open({ postfx });
      assert.ok((await pictureWhen(page, (p) => p.max > 60)).max > 60, "draws before the blackout");
      const kind = await page.evaluate(() => {
        const c = document.querySelector("canvas.output-canvas");
        return HTMLCanvasElement.prototype.getContext.call(c, "2d") ? "2d" : "webgl";
      });
      assert.equal(kind, postfx ? "webgl" : "2d");
      await page.evaluate((seq) => window.__bus.feed(seq), blacked(WIRES["aurora-drift"]));
      const dark = await pictureWhen(page, (p) => p.max === 0);
      assert.equal(dark.max, 0, `black (${JSON.stringify(dark)})`);
      const errors = await page.evaluate(() => window.__bus.diag.filter((l) => l.startsWith("err: output view")));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test("a world forced slow among one that runs freely is reported, again only after a further ten seconds", { timeout: 900_000 }, async () => {
    // A high floor gets the governor there within a few seconds; a loaded machine may take
    // much longer to reach the ten slow seconds at the floor, so the wait is generous.
    // Deep Bass runs first at whatever this machine manages, so the watchdog knows what the
    // machine reaches for another world; then Aurora Drift comes on, held to about 10 fps.
    const page = await open({ wires: WIRES["deep-bass"], perf: { qualityFloor: 0.9, qualityCeiling: 1 }, slowMs: 90, slowLater: true });
    const beats = () => page.evaluate(() => window.__bus.diag.filter((l) => /^tick: output window [1-9]\d* fps/.test(l)).length);
    const warm = Date.now() + 120_000;
    while (Date.now() < warm && (await beats()) < 3) await sleep(250);
    assert.ok((await beats()) >= 3, "the free-running world drew for three heartbeats");
    await page.evaluate((wires) => {
      window.__bus.feed(wires);
      window.__bus.slowMs = 90;
    }, WIRES["aurora-drift"]);
    const reports = () =>
      page.evaluate(() => window.__bus.calls.filter((c) => c.cmd === "notify_quarantine").map((c) => ({ id: c.args.worldId, at: c.at })));
    const end = Date.now() + 150_000;
    while (Date.now() < end && (await reports()).length === 0) await sleep(250);
    assert.deepEqual((await reports()).map((r) => r.id).slice(0, 1), ["aurora-drift"]);
    // The slow world goes on drawing (here nobody benches it): three more heartbeats. It is
    // reported again only after a further ten seconds of stress, which a loaded machine's
    // heartbeats may span; page time is the meter's own clock.
    const heard = await beats();
    await page.waitForFunction(
      (from) => window.__bus.diag.filter((l) => /^tick: output window [1-9]\d* fps/.test(l)).length >= from + 3,
      heard,
    );
    // The reports and the diagnostic lines are read in one turn of the page: the meter may trip
    // again between two reads, and each trip writes its line and sends its report together.
    const { all, lines } = await page.evaluate(() => ({
      all: window.__bus.calls.filter((c) => c.cmd === "notify_quarantine").map((c) => ({ id: c.args.worldId, at: c.at })),
      lines: window.__bus.diag.filter((l) => l.includes("WATCHDOG")),
    }));
    assert.deepEqual(all.map((r) => r.id), all.map(() => "aurora-drift"));
    // (The calls are stamped when sent, a frame's work after the step that tripped.)
    for (let i = 1; i < all.length; i++) {
      assert.ok(all[i].at - all[i - 1].at >= 9_000, `a repeat trip after a further 10 s: ${all.map((r) => Math.round(r.at))}`);
    }
    assert.deepEqual(lines, all.map(() => "tick: WATCHDOG (output) quarantined 'Aurora Drift' — below 60fps at floor quality for 10s"));
    await page.close();
  });
});
