// Window capture of the real application under Xvfb: the output window's picture reaches
// the local share (and the stand-in NDI runtime) as 1920x1080 BGRA.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startDisplay, startApp, waitFor, root, HANG_MS } from "./lib.mjs";

// Each run publishes under its own name (a test-build setting), so parallel runs of the
// application never read each other's frames.
const SENDER_NAME = `TAVRO Zive e2e ${process.pid}`;
const SHARE = `/dev/shm/${SENDER_NAME}`;
const NDI_DIR = join(root, "build-test", "tests", "ndi-runtime");

// Runs in the output window: paints a known picture that follows the window's size, ticks a
// 4x4 corner 10 times a second (the window's real frame rate), and runs the host commands
// the test hands it as numbered files, reporting each result as one diagnostics line.
const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const appData = await host.invoke("plugin:path|resolve_directory", { directory: "AppData" });
  const dir = appData + "/tavro-media/e2e";
  const c = document.createElement("canvas");
  c.style.cssText = "position:fixed;left:0;top:0;z-index:2147483647;margin:0;padding:0;";
  document.documentElement.style.overflow = "hidden";
  document.documentElement.appendChild(c);
  const paint = () => {
    const w = window.innerWidth, h = window.innerHeight;
    c.width = w; c.height = h; c.style.width = w + "px"; c.style.height = h + "px";
    const g = c.getContext("2d");
    const img = g.createImageData(w, h);
    const d = img.data;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        let rgb;
        if (x >= w - 40) rgb = [255, 255, 0];
        else if (y >= h * 0.75 - 10 && y < h * 0.75 + 10 && x >= 100 && x < 300) rgb = x % 2 ? [255, 255, 255] : [0, 0, 0];
        else if (y < h / 2) rgb = x < w / 2 ? [255, 0, 0] : [0, 255, 0];
        else rgb = x < w / 2 ? [0, 0, 255] : [255, 255, 255];
        const i = (y * w + x) * 4;
        d[i] = rgb[0]; d[i + 1] = rgb[1]; d[i + 2] = rgb[2]; d[i + 3] = 255;
      }
    }
    g.putImageData(img, 0, 0);
  };
  window.addEventListener("resize", paint);
  paint();
  let on = false;
  setInterval(() => {
    const g = c.getContext("2d");
    g.fillStyle = on ? "#000" : "#fff";
    on = !on;
    g.fillRect(0, 0, 4, 4);
  }, 100);

  const run = async (spec) => {
    try { return { ok: true, value: await host.invoke(spec.cmd, spec.args ?? {}) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  for (let n = 0; ; n++) {
    const file = dir + "/cmd-" + n + ".json";
    while (!(await host.invoke("plugin:fs|exists", { path: file }))) await sleep(25);
    const specs = JSON.parse(await host.invoke("plugin:fs|read_text_file", { path: file }));
    // Several commands in one file are issued together.
    const t0 = performance.now();
    const results = await Promise.all(specs.map(async (s) => {
      const r = await run(s);
      const after = performance.now() - t0;
      // A placed window is answered once the page has its new size and has drawn a frame
      // of it, which a busy machine may take long to do.
      if (s.cmd === "test_window_place" && r.ok) {
        const placed = () => window.innerWidth === s.args.width && window.innerHeight === s.args.height;
        for (const end = Date.now() + 60000; !placed() && Date.now() < end; ) await sleep(25);
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        if (!placed()) return { ok: false, error: "the page is " + window.innerWidth + "x" + window.innerHeight, after };
      }
      return { ...r, after };
    }));
    await host.invoke("output_diag", { text: "tick: e2e wincap " + JSON.stringify({ n, results }) });
  }
})();
`;

/** The newest whole frame of the local share, or null. */
function readShare() {
  if (!existsSync(SHARE)) return null;
  for (let i = 0; i < 50; i++) {
    const buf = readFileSync(SHARE);
    if (buf.length < 64) return null;
    const u32 = (o) => buf.readUInt32LE(o);
    const seq = buf.readBigUInt64LE(32);
    const again = Buffer.alloc(64);
    const fd = openSync(SHARE, "r");
    readSync(fd, again, 0, 64, 0);
    closeSync(fd);
    if (seq % 2n === 1n || again.readBigUInt64LE(32) !== seq) continue;
    const width = u32(16), height = u32(20);
    return {
      format: u32(12),
      width,
      height,
      state: u32(28),
      frames: Number(buf.readBigUInt64LE(40)),
      // B, G, R, A
      px(x, y) {
        const o = 64 + (y * width + x) * 4;
        return [buf[o], buf[o + 1], buf[o + 2], buf[o + 3]];
      },
    };
  }
  return null;
}

function near(px, bgra, tol = 12) {
  return px.every((v, i) => Math.abs(v - bgra[i]) <= tol);
}

const RED = [0, 0, 255, 255];
const GREEN = [0, 255, 0, 255];
const BLUE = [255, 0, 0, 255];
const WHITE = [255, 255, 255, 255];
const YELLOW = [0, 255, 255, 255];

function checkPicture(f, what) {
  const probes = [
    [480, 270, RED, "top left"],
    [1400, 270, GREEN, "top right"],
    [480, 810, BLUE, "bottom left"],
    [1400, 810, WHITE, "bottom right"],
    [1905, 100, YELLOW, "right edge, top"],
    [1905, 1000, YELLOW, "right edge, bottom"],
  ];
  for (const [x, y, want, where] of probes) {
    const got = f.px(x, y);
    assert.ok(near(got, want), `${what}: ${where} (${x},${y}) is ${got}, expected about ${want}`);
  }
  let opaque = true;
  for (let y = 0; y < f.height; y += 37) for (let x = 0; x < f.width; x += 41) if (f.px(x, y)[3] !== 255) opaque = false;
  assert.ok(opaque, `${what}: every pixel has alpha 255`);
}

function sessionWith(env = {}) {
  let display, app, next = 0;
  const s = {
    get app() { return app; },
    async start() {
      rmSync(SHARE, { force: true });
      // No window manager: the window lands exactly where it is placed, partly off-screen.
      display = await startDisplay({ wm: false });
      app = startApp(display.display, {
        scenario: SCENARIO,
        scenarioWindow: "output",
        env: { NDI_RUNTIME_DIR_V6: NDI_DIR, TAVRO_TEST_SENDER_NAME: SENDER_NAME, ...env },
      });
      mkdirSync(join(app.dataHome, "app.tavro.zive", "tavro-media", "e2e"), { recursive: true });
    },
    /** Hands the scenario commands to issue together; resolves with their results. */
    async call(specs, timeoutMs = 90000) {
      const n = next++;
      const file = join(app.dataHome, "app.tavro.zive", "tavro-media", "e2e", `cmd-${n}.json`);
      writeFileSync(file + ".tmp", JSON.stringify(specs));
      // Renamed into place so the scenario never reads half a file.
      renameSync(file + ".tmp", file);
      const line = await app
        .waitDiag((l) => l.includes("tick: e2e wincap ") && l.includes(`"n":${n},`), timeoutMs)
        .catch((e) => {
          throw new Error(
            `${e.message}\n--- stdout\n${app.stdout.slice(-2000)}\n--- stderr\n${app.stderr.slice(-2000)}\n--- diagnostics\n${app.diagLines().slice(-20).join("\n")}`,
          );
        });
      return JSON.parse(line.slice(line.indexOf("{"))).results;
    },
    async one(cmd, args, timeoutMs) {
      return (await s.call([{ cmd, args }], timeoutMs))[0];
    },
    async stop() {
      await app?.stop();
      await app?.cleanup();
      display?.stop();
    },
  };
  return s;
}

// Every capture start of this application takes 600 ms longer than it would, so that two
// starts run one after the other show in their answer times.
const START_DELAY_MS = 600;

describe("window capture of the output window", { timeout: 600000 }, () => {
  const s = sessionWith({ TAVRO_TEST_WINCAP_START_DELAY_MS: String(START_DELAY_MS) });
  before(() => s.start());
  after(() => s.stop());

  test("a parked 1280x720 window reaches the senders as 1920x1080 BGRA, whole", async () => {
    // 8 pixels on the 1920-wide screen, the rest beyond its right edge.
    const placed = await s.one("test_window_place", { label: "output", x: 1912, y: 180, width: 1280, height: 720 });
    assert.equal(placed.ok, true, placed.error);
    const started = await s.one("wincap_start", { label: "output" });
    assert.deepEqual({ ok: started.ok, value: started.value, error: started.error }, { ok: true, value: null, error: undefined });
    // The capture thread says so right after it has answered the start.
    await waitFor("the capturing line", () => s.app.stdout.includes("[wincap] capturing window"), 30000).catch(() => {});
    assert.match(s.app.stdout, /\[wincap\] capturing window 0x[0-9a-f]+ \u2192 NDI\/Spout \(CPU scale to 1920x1080\)/);

    const f = await waitFor("a 1920x1080 frame", () => {
      const f = readShare();
      return f && f.width === 1920 && f.frames > 2 ? f : null;
    });
    assert.equal(f.format, 87, "B,G,R,A");
    assert.equal(f.height, 1080);
    checkPicture(f, "scaled 1280x720");
  });

  test("the statistics line reports the window's own frame rate", async () => {
    // The page changes 10 times a second; an idle capture would report nothing, a fixed-rate
    // one would report its own rate.
    const line = await waitFor("two report lines", () => {
      const lines = s.app.stdout.split("\n").filter((l) => /^\[wincap\] 1920x1080 [0-9.]+ fps/.test(l));
      return lines.length >= 2 ? lines[lines.length - 1] : null;
    });
    const m = /^\[wincap\] 1920x1080 ([0-9.]+) fps \| ndi ([0-9.]+)ms \((-?\d+) conn\) \| spout ([0-9.]+)ms$/.exec(line);
    assert.ok(m, line);
    const fps = Number(m[1]);
    assert.ok(fps >= 6 && fps <= 14, `reported ${fps} fps for a window drawn 10 times a second`);
    assert.match(s.app.stdout, /\[ndi\] runtime .*libndi\.so\.6/);
  });

  test("a 1920x1080 window bypasses the scaler: single-pixel columns arrive exact", async () => {
    await s.one("test_window_place", { label: "output", x: 0, y: 0, width: 1920, height: 1080 });
    const f = await waitFor("a frame of the new size", () => {
      const f = readShare();
      // The band of alternating columns sits at 3/4 of the height, from x 100 to 300.
      return f && f.px(101, 810)[0] > 200 && f.px(100, 810)[0] < 50 ? f : null;
    });
    checkPicture(f, "unscaled 1920x1080");
    for (let x = 100; x < 300; x++) {
      const want = x % 2 ? WHITE : [0, 0, 0, 255];
      assert.deepEqual(f.px(x, 810), want, `column ${x}`);
    }
  });

  test("after wincap_stop returns no frame reaches the senders", async () => {
    assert.deepEqual((await s.one("wincap_stop")).ok, true);
    const a = readShare().frames;
    // Once the capture has ended nothing can send: had a frame passed the stop, it is in the
    // share by then.
    await waitFor("the stopped line", () => s.app.stdout.includes("[wincap] stopped"));
    assert.equal(readShare().frames, a);
  });

  test("an unknown label answers \"no window 'x'\"", async () => {
    const r = await s.one("wincap_start", { label: "x" });
    assert.deepEqual({ ok: r.ok, error: r.error }, { ok: false, error: "no window 'x'" });
  });

  test("two starts issued together run one after the other", async () => {
    const before = s.app.stdout.length;
    const [a, b] = await s.call([
      { cmd: "wincap_start", args: { label: "output" } },
      { cmd: "wincap_start", args: { label: "output" } },
    ]);
    assert.equal(a.ok && b.ok, true, JSON.stringify([a, b]));
    // The second start waits for the first's answer before it starts its own capture, so
    // it answers a whole start later; side by side both would answer at once.
    const [first, second] = [a.after, b.after].sort((x, y) => x - y);
    assert.ok(first >= START_DELAY_MS * 0.9, `first answer after ${first} ms`);
    assert.ok(second >= first + START_DELAY_MS * 0.9, `answers after ${first} and ${second} ms`);
    const count = (what) => s.app.stdout.slice(before).split("\n").filter((l) => l.startsWith(what)).length;
    await waitFor("the first capture stopped", () => count("[wincap] stopped") === 1, HANG_MS);
    assert.equal(count("[wincap] capturing window"), 2);
    const f0 = readShare().frames;
    await waitFor("frames of the second capture", () => readShare().frames > f0 + 3, HANG_MS);
    assert.equal((await s.one("wincap_stop")).ok, true);
  });
});

describe("ending the application while it publishes", { timeout: 300000 }, () => {
  const s = sessionWith();
  before(() => s.start());

  test("a termination request withdraws the local share", async () => {
    await s.one("test_window_place", { label: "output", x: 0, y: 0, width: 1280, height: 720 });
    assert.equal((await s.one("wincap_start", { label: "output" })).ok, true);
    await waitFor("a shared frame", () => readShare()?.frames > 0, HANG_MS);
    await s.stop();
    assert.equal((await s.app.exited).code, 0);
    assert.equal(existsSync(SHARE), false, "the share is gone with the application");
  });
});

describe("a window capture start that takes longer than 12 s", { timeout: 300000 }, () => {
  const s = sessionWith({ TAVRO_TEST_WINCAP_START_DELAY_MS: "13500" });
  before(() => s.start());
  after(() => s.stop());

  test("times out and its late capture never feeds the senders", async () => {
    await s.one("test_window_place", { label: "output", x: 0, y: 0, width: 1280, height: 720 });
    const t0 = Date.now();
    const r = await s.one("wincap_start", { label: "output" }, 20000);
    assert.deepEqual({ ok: r.ok, error: r.error }, { ok: false, error: "timed out starting window capture" });
    assert.ok(Date.now() - t0 >= 11500, "waited the full 12 s");
    await waitFor("the late capture", () => s.app.stdout.includes("[wincap] capturing window"));
    // It finds its start already given up and ends at once; anything it sent is in by then.
    await waitFor("the late capture's end", () => s.app.stdout.includes("[wincap] stopped"));
    assert.equal(existsSync(SHARE), false, "no frame was ever shared");
    assert.equal(/\[wincap\] \d+x\d+ [0-9.]+ fps/.test(s.app.stdout), false, "no statistics line");
  });
});
