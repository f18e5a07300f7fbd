// Only our own pages reach the host, and a page whose web process dies comes back.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readSync, closeSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startDisplay, startApp, waitFor, HANG_MS } from "./lib.mjs";

/** A page server on a free loopback port; records every request and the page's reports. */
async function foreignServer() {
  const requests = [];
  const reports = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.method === "POST" && req.url === "/report") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        reports.push(JSON.parse(body));
        res.end("ok");
      });
      return;
    }
    if (req.url === "/listener.html") {
      res.setHeader("content-type", "text/html");
      // Stands ready for the host's events as our own pages are, and says what it hears.
      res.end(`<!doctype html><script>
        const report = (obj) => fetch("/report", { method: "POST", body: JSON.stringify(obj) });
        window.__TAVRO_IPC__ = {
          dispatch: (event) => report({ heard: event }),
          channel: (id) => report({ heard: "channel " + id }),
        };
        report({ ready: location.href });
      </script>`);
      return;
    }
    if (req.url === "/page.html") {
      res.setHeader("content-type", "text/html");
      // Posts straight to the host's message handler, as any script in the window could.
      res.end(`<!doctype html><script>
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavro;
        const send = async (cmd, args) => {
          if (!h) return { reply: "no handler" };
          try { return { reply: JSON.parse(await h.postMessage(JSON.stringify({ cmd, args }))) }; }
          catch (e) { return { thrown: String(e) }; }
        };
        (async () => {
          const results = {
            setting: await send("store_set_setting", { key: "e2e.foreign", value: "\\"pwned\\"" }),
            write: await send("plugin:fs|write_text_file", { path: "/tmp/never", data: "x" }),
            audio: await send("audio_start", { sourceId: "system", pcm: { __channel: 1 } }),
            diag: await send("output_diag", { text: "tick: e2e foreign page reached the host" }),
          };
          await fetch("/report", { method: "POST", body: JSON.stringify({ href: location.href, results }) });
        })();
      </script>`);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, reports, close: () => new Promise((r) => server.close(r)) };
}

function storedValue(db, key) {
  if (!existsSync(db)) return "";
  return execFileSync("sqlite3", [db, `SELECT value FROM settings WHERE key = '${key}'`], { encoding: "utf8" }).trim();
}

describe("pages of other origins", { timeout: 300000 }, () => {
  let display, server;
  before(async () => {
    display = await startDisplay({ wm: false });
    server = await foreignServer();
  });
  after(async () => {
    await server.close();
    display.stop();
  });

  test("a location change away from our pages goes nowhere", async () => {
    const app = startApp(display.display, {
      scenario: `location.href = ${JSON.stringify(server.origin + "/page.html")};`,
      scenarioWindow: "output",
    });
    try {
      const line = `[webview] refused navigation of output to ${server.origin}`;
      await waitFor("the refusal", () => app.stderr.includes(line), HANG_MS);
      await app.stop();
      assert.deepEqual(server.requests, [], "the foreign page was never fetched");
      assert.equal(app.stderr.split(line).length - 1, 1, "logged once");
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("a foreign page that does load gets a refusal for every message and changes nothing", async () => {
    // The test build may let one origin load, so that its messages reach the check.
    const app = startApp(display.display, {
      scenario: `location.href = ${JSON.stringify(server.origin + "/page.html")};`,
      scenarioWindow: "output",
      env: { TAVRO_TEST_NAVIGABLE_ORIGIN: server.origin },
    });
    const db = join(app.dataHome, "app.tavro.zive", "tavro.db");
    try {
      const report = await waitFor("the page's report", () => server.reports[0]);
      assert.equal(report.href, server.origin + "/page.html");
      const refused = { reply: { ok: false, error: "origin not allowed" } };
      assert.deepEqual(report.results, { setting: refused, write: refused, audio: refused, diag: refused });
      assert.equal(existsSync("/tmp/never"), false);
      assert.ok(!app.diag().includes("foreign page reached the host"));
      const line = `[webview] refused message from ${server.origin}`;
      assert.equal(app.stderr.split(line).length - 1, 1, `one log line\n${app.stderr}`);
      await app.stop();
      assert.equal(storedValue(db, "e2e.foreign"), "", "the store is unchanged");
      assert.doesNotMatch(app.stdout + app.stderr, /\[audio\]/, "no capture was started");
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

describe("events", { timeout: 300000 }, () => {
  let display, server;
  before(async () => {
    display = await startDisplay({ wm: false });
    server = await foreignServer();
  });
  after(async () => {
    await server.close();
    display.stop();
  });

  test("reach a window only while it holds one of our pages", async () => {
    // The output window leaves for a page of another origin that listens as ours do; the
    // control window keeps closing the output window, which tells both windows each time.
    const app = startApp(display.display, {
      scenario: `
        const host = globalThis.__tavroTest.host;
        if (window.__TAVRO_INTERNALS__.label === "output") {
          location.href = ${JSON.stringify(server.origin + "/listener.html")};
        } else {
          host.listen("output-closed", () => host.invoke("output_diag", { text: "tick: e2e main heard output-closed" }));
          setInterval(() => host.invoke("close_output_window"), 40);
        }
      `,
      scenarioWindow: "main,output",
      env: { TAVRO_TEST_NAVIGABLE_ORIGIN: server.origin },
    });
    try {
      await waitFor("the listening page", () => server.reports.find((r) => r.ready));
      const heard = () => app.diagLines().filter((l) => l.includes("tick: e2e main heard output-closed")).length;
      const seen = heard();
      // Each close goes to the output window right after the control window.
      await waitFor("three more closes heard by the control window", () => heard() >= seen + 3);
      assert.deepEqual(server.reports.filter((r) => r.heard), []);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

// The output window paints a known colour and starts its own capture, once per page load.
const SENDER_NAME = `TAVRO Zive guard ${process.pid}`;
const SHARE = `/dev/shm/${SENDER_NAME}`;
const PAINT = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const c = document.createElement("canvas");
  c.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647";
  c.width = 64; c.height = 36;
  document.documentElement.appendChild(c);
  const g = c.getContext("2d");
  let on = false;
  // Changing a corner keeps frames coming from the capture.
  const draw = () => { g.fillStyle = "#ff00ff"; g.fillRect(0, 0, 64, 36); g.fillStyle = on ? "#000" : "#fff"; g.fillRect(0, 0, 1, 1); on = !on; };
  draw();
  setInterval(draw, 100);
  await host.invoke("test_window_place", { label: "output", x: 0, y: 0, width: 640, height: 360 });
  const r = await host.invoke("wincap_start", { label: "output" }).then(() => "ok", (e) => String(e));
  await host.invoke("output_diag", { text: "tick: e2e painted, capture " + r });
})();
`;

function shareFrame() {
  if (!existsSync(SHARE)) return null;
  const head = Buffer.alloc(64);
  const fd = openSync(SHARE, "r");
  try {
    if (readSync(fd, head, 0, 64, 0) < 64) return null;
    const width = head.readUInt32LE(16);
    const frames = Number(head.readBigUInt64LE(40));
    const px = Buffer.alloc(4);
    // The middle of the picture, as B, G, R, A.
    const y = Math.floor(head.readUInt32LE(20) / 2);
    readSync(fd, px, 0, 4, 64 + (y * width + Math.floor(width / 2)) * 4);
    return { frames, px: [...px] };
  } finally {
    closeSync(fd);
  }
}

const magenta = (f) => f && Math.abs(f.px[0] - 255) < 16 && f.px[1] < 16 && Math.abs(f.px[2] - 255) < 16;

/** The web processes among the application's descendants. */
function webProcesses(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const pgid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
      if (pgid === pid && comm.startsWith("WebKitWebProces")) out.push(Number(name));
    } catch {}
  }
  return out;
}

describe("a page whose web process dies", { timeout: 300000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay({ wm: false });
    rmSync(SHARE, { force: true });
  });
  after(() => {
    rmSync(SHARE, { force: true });
    display.stop();
  });

  test("is reloaded: the output picture comes back in the local share", async () => {
    const app = startApp(display.display, {
      scenario: PAINT,
      scenarioWindow: "output",
      env: { TAVRO_TEST_SENDER_NAME: SENDER_NAME },
    });
    try {
      mkdirSync(join(app.dataHome, "app.tavro.zive"), { recursive: true });
      await app.waitDiag("tick: e2e painted, capture ok");
      await waitFor("the picture in the share", () => magenta(shareFrame()), HANG_MS);

      const victims = webProcesses(app.proc.pid);
      assert.ok(victims.length > 0, "the application has web processes");
      for (const pid of victims) process.kill(pid, "SIGKILL");

      await waitFor("the crash line", () => /\[webview\] output page crashed; reloading it/.test(app.stderr), HANG_MS);
      // The reloaded page paints and captures again.
      await waitFor("the second paint", () => app.diagLines().filter((l) => l.includes("tick: e2e painted, capture ok")).length >= 2);
      const after = shareFrame().frames;
      await waitFor("new frames of the picture", () => {
        const f = shareFrame();
        return f && f.frames > after + 2 && magenta(f);
      });
      assert.equal(app.proc.exitCode, null, "the host kept running");
      assert.equal(app.stderr.match(/output page crashed/g).length, 1, "logged once");
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

// Runs in the control window: page-written files never become code or desktop launches.
const FILES = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const appData = await host.invoke("plugin:path|resolve_directory", { directory: "AppData" });
  const attempt = async (cmd, args) => {
    try { return { ok: true, value: await host.invoke(cmd, args) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  const media = appData + "/tavro-media", bundles = appData + "/tavro-ota/bundles";
  await host.invoke("plugin:fs|mkdir", { path: bundles, recursive: true });
  await host.invoke("plugin:fs|mkdir", { path: media + "/thumbs", recursive: true });
  const code = "export const marker = 'ran';";
  await host.invoke("plugin:fs|write_text_file", { path: media + "/evil.js", data: code });
  await host.invoke("plugin:fs|write_text_file", { path: bundles + "/world.js", data: code });
  await host.invoke("plugin:fs|write_text_file", { path: media + "/payload.desktop", data: "[Desktop Entry]\nExec=sh\n" });
  await host.invoke("plugin:fs|write_text_file", { path: media + "/thumbs/a.jpg", data: "jpg" });
  const load = async (path) => {
    try { return (await import(host.convertFileSrc(path))).marker; } catch (e) { return "refused"; }
  };
  const results = {
    bundle: await load(bundles + "/world.js"),
    media: await load(media + "/evil.js"),
    revealFile: await attempt("plugin:opener|reveal_item_in_dir", { path: media + "/payload.desktop/x" }),
    revealOutside: await attempt("plugin:opener|reveal_item_in_dir", { path: "/etc/passwd" }),
    revealThumb: await attempt("plugin:opener|reveal_item_in_dir", { path: media + "/thumbs/a.jpg" }),
  };
  await host.invoke("output_diag", { text: "tick: e2e files " + JSON.stringify(results) });
})();
`;

describe("page-written files", { timeout: 300000 }, () => {
  const display = suiteDisplay({ wm: false });

  test("never run as code by their address and reach the desktop only as folders", async () => {
    const logDir = mkdtempSync(join(tmpdir(), "tavro-e2e-open-"));
    const log = join(logDir, "opened.log");
    const app = startApp(display.display, { scenario: FILES, env: { TAVRO_TEST_OPEN_LOG: log } });
    try {
      const line = await app.waitDiag("tick: e2e files ");
      const r = JSON.parse(line.slice(line.indexOf("{")));
      // Stored module bundles run only as the bytes the page has checked against the registry's
      // key, never by their address, so the bundle folder serves no script either.
      assert.equal(r.bundle, "refused", "a stored bundle is never code by its address");
      assert.equal(r.media, "refused", "a page-written script is never code");
      assert.deepEqual(r.revealFile, { ok: false, error: `forbidden path: ${app.dataHome}/app.tavro.zive/tavro-media/payload.desktop/x` });
      assert.deepEqual(r.revealOutside, { ok: false, error: "forbidden path: /etc/passwd" });
      assert.deepEqual(r.revealThumb, { ok: true, value: null });
      const thumbs = `file://${app.dataHome}/app.tavro.zive/tavro-media/thumbs`;
      const opened = await waitFor("the folder opened", () => existsSync(log) && readFileSync(log, "utf8").trim().split("\n"));
      assert.deepEqual(opened, [thumbs]);
    } finally {
      await app.stop();
      await app.cleanup();
      rmSync(logDir, { recursive: true, force: true });
    }
  });
});
