import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, symlinkSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { suiteDisplay, startApp, waitFor } from "./lib.mjs";

// A 2x2 red PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGP4z8DwHwyBNBgAAF8mB/k1vtB+AAAAAElFTkSuQmCC",
  "base64",
);

function prepareData() {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-data-"));
  const app = join(dataHome, "app.tavro.zive");
  mkdirSync(join(app, "tavro-media"), { recursive: true });
  mkdirSync(join(app, "tavro-ota"), { recursive: true });
  mkdirSync(join(app, "secret"), { recursive: true });
  writeFileSync(join(app, "tavro-media", "inside.png"), PNG);
  writeFileSync(join(app, "outside.png"), PNG);
  writeFileSync(join(app, "secret", "session.json"), "{}");
  symlinkSync(join(app, "outside.png"), join(app, "tavro-media", "link-out.png"));
  symlinkSync(join(app, "secret"), join(app, "tavro-media", "escape"));
  return { dataHome, app };
}

// Runs in both windows; each reports one JSON line.
const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const label = window.__TAVRO_INTERNALS__.label;
  const report = (obj) => host.invoke("output_diag", { text: "tick: e2e " + label + " " + JSON.stringify(obj) });
  const attempt = async (cmd, args) => {
    try { return { ok: true, value: await host.invoke(cmd, args) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  const loadImage = (path) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded " + img.naturalWidth + "x" + img.naturalHeight);
    img.onerror = () => resolve("error");
    img.src = host.convertFileSrc(path);
  });
  const appData = await host.invoke("plugin:path|resolve_directory", { directory: "AppData" });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const events = [];
  await host.listen("perf-settings", (e) => events.push(["perf-settings", e.payload]));
  await host.listen("overlay-state", (e) => events.push(["overlay-state", e.payload]));
  await host.listen("request-blackout-toggle", (e) => events.push(["request-blackout-toggle", e.payload]));
  await host.listen("world-quarantined", (e) => events.push(["world-quarantined", e.payload]));

  const images = {
    inside: await loadImage(appData + "/tavro-media/inside.png"),
    outside: await loadImage(appData + "/outside.png"),
    linkOut: await loadImage(appData + "/tavro-media/link-out.png"),
    dotdot: await loadImage(appData + "/tavro-media/../outside.png"),
  };

  if (label === "output") {
    let pulled = null;
    while (!(pulled && pulled.marker === "from-main")) {
      pulled = await host.invoke("world_state_latest");
      if (!(pulled && pulled.marker === "from-main")) await sleep(50);
    }
    // The control window keeps sending until it hears these two requests, so they go out
    // once this window has heard what it sends.
    const heard = (name) => events.some((e) => e[0] === name);
    while (!(heard("perf-settings") && heard("overlay-state"))) await sleep(50);
    await host.invoke("toggle_blackout");
    await host.invoke("notify_quarantine", { worldId: "not-a-known-world" });
    // The control window's last event comes after every event it was sent before: one of
    // those misrouted here would have arrived by then.
    while (!events.some((e) => e[0] === "perf-settings" && e[1].last)) await sleep(50);
    await report({ images, pulled, events });
    // Answered only now, so that the control window reports after everything this window
    // sent has reached it.
    await host.invoke("toggle_blackout");
    return;
  }

  // Control window.
  const results = {};
  results.version = await attempt("plugin:app|version");
  results.name = await attempt("plugin:app|name");
  results.join = await attempt("plugin:path|join", { paths: [appData, "tavro-media", "thumbs"] });
  results.mkdir = await attempt("plugin:fs|mkdir", { path: appData + "/tavro-media/thumbs", recursive: true });
  results.writeInside = await attempt("plugin:fs|write_text_file", { path: appData + "/tavro-media/thumbs/note.txt", data: "hello" });
  results.readBack = await attempt("plugin:fs|read_text_file", { path: appData + "/tavro-media/thumbs/note.txt" });
  results.exists = await attempt("plugin:fs|exists", { path: appData + "/tavro-media/thumbs/note.txt" });
  results.readDirMedia = await attempt("plugin:fs|read_dir", { path: appData + "/tavro-media" });
  results.writeAppData = await attempt("plugin:fs|write_text_file", { path: appData + "/x", data: "no" });
  results.readDirOta = await attempt("plugin:fs|read_dir", { path: appData + "/tavro-ota" });
  results.dotdot = await attempt("plugin:fs|write_text_file", { path: appData + "/tavro-media/../x", data: "no" });
  results.symlinkEscape = await attempt("plugin:fs|write_text_file", { path: appData + "/tavro-media/escape/x", data: "no" });
  results.renameOut = await attempt("plugin:fs|rename", { oldPath: appData + "/tavro-media/thumbs/note.txt", newPath: appData + "/note.txt" });
  results.binary = await attempt("plugin:fs|write_file", { path: appData + "/tavro-media/bin.dat", data: btoa("\u0000\u0001\u00ff") });
  results.openerRefused = await attempt("plugin:opener|open_url", { url: "file:///etc/passwd" });
  results.shell = await attempt("plugin:shell|execute", {});
  results.tray = await attempt("plugin:tray|new", {});
  results.reservedEvent = await attempt("plugin:event|emit_to", { target: "main", event: "audio-lost", payload: "x" });
  results.deepLinkEvent = await attempt("plugin:event|emit", { event: "deep-link://new-url", payload: ["tavro-live://signin"] });
  results.pushFromMain = await attempt("world_state_push", { state: { marker: "from-main", t: 1 } });
  results.latestFromMain = await attempt("world_state_latest");
  results.overlay = await attempt("overlay_update", { state: { logo: null, marker: "overlay" } });

  // Channel: 500 messages of 3840 bytes, in order, from a pool thread.
  const ch = new host.Channel();
  const got = [];
  let badSize = 0, badData = 0;
  ch.onmessage = (buf) => {
    const u = new Uint8Array(buf);
    if (u.length !== 3840) badSize++;
    const seq = new DataView(buf).getUint32(0, true);
    for (let k = 4; k < u.length; k += 97) if (u[k] !== ((seq + k) & 0xff)) { badData++; break; }
    got.push(seq);
  };
  results.burst = await attempt("test_channel_burst", { channel: ch, count: 500, size: 3840 });
  // The burst's messages are queued before its answer; an event sent after the answer
  // travels the same queue to this page, so every message that was sent is in by then.
  let through;
  const fenced = new Promise((r) => (through = r));
  await host.listen("e2e-fence", () => through());
  await host.emitTo("main", "e2e-fence");
  await fenced;
  const inOrder = got.every((v, i) => v === i);
  results.channel = { count: got.length, inOrder, badSize, badData };

  // Perf settings and overlays go to the output window only; keep sending until it has
  // heard them (its page may still be loading): it then sends its two requests.
  const heard = (name) => events.filter((e) => e[0] === name).length;
  let n = 0;
  while (!(heard("request-blackout-toggle") && heard("world-quarantined"))) {
    await host.emitTo("output", "perf-settings", { quality: "high", n: n++ });
    await host.invoke("overlay_update", { state: { logo: null, marker: "overlay" } });
    await sleep(100);
  }
  // The last one; the output window answers it with a second blackout request, which comes
  // after any of these events that were misrouted to this window.
  await host.emitTo("output", "perf-settings", { quality: "high", n: n++, last: true });
  while (heard("request-blackout-toggle") < 2) await sleep(50);
  await report({ images, results, events });
})();
`;

describe("command layer in the real windows", () => {
  const display = suiteDisplay();

  test("plug-ins, scopes, asset protocol, channels, relays and the bus", async () => {
    const { dataHome, app: appData } = prepareData();
    const app = startApp(display.display, { scenario: SCENARIO, scenarioWindow: "main,output", dataHome });
    try {
      const parse = (line) => JSON.parse(line.slice(line.indexOf("{")));
      const main = parse(await app.waitDiag("tick: e2e main ", 120000));
      const out = parse(await app.waitDiag("tick: e2e output ", 120000));
      const r = main.results;

      assert.deepEqual(r.version, { ok: true, value: "1.2.1" });
      assert.deepEqual(r.name, { ok: true, value: "TAVRO Zive" });
      assert.deepEqual(r.join, { ok: true, value: `${appData}/tavro-media/thumbs` });
      assert.equal(r.mkdir.ok, true);
      assert.equal(r.writeInside.ok, true);
      assert.deepEqual(r.readBack, { ok: true, value: "hello" });
      assert.deepEqual(r.exists, { ok: true, value: true });
      assert.equal(r.readDirMedia.ok, true);
      assert.ok(r.readDirMedia.value.some((e) => e.name === "inside.png" && e.isFile));
      assert.equal(r.binary.ok, true);
      assert.deepEqual([...readFileSync(join(appData, "tavro-media", "bin.dat"))], [0, 1, 255]);

      for (const key of ["writeAppData", "readDirOta", "dotdot", "symlinkEscape", "renameOut"]) {
        assert.equal(r[key].ok, false, key);
        assert.match(r[key].error, /^forbidden path: /, key);
      }
      assert.equal(existsSync(join(appData, "x")), false);
      assert.equal(existsSync(join(appData, "secret", "x")), false);
      assert.equal(existsSync(join(appData, "note.txt")), false);

      assert.deepEqual(r.openerRefused, { ok: false, error: "scheme of file:///etc/passwd is not allowed" });
      assert.deepEqual(r.shell, { ok: false, error: "Command plugin:shell|execute not allowed by ACL" });
      assert.deepEqual(r.tray, { ok: false, error: "Command tray|new is not supported on this platform" });
      assert.deepEqual(r.reservedEvent, { ok: false, error: "event audio-lost is reserved for the host" });
      assert.deepEqual(r.deepLinkEvent, { ok: false, error: "event deep-link://new-url is reserved for the host" });

      assert.deepEqual(r.pushFromMain, { ok: true, value: null });
      assert.deepEqual(r.latestFromMain, {
        ok: false,
        error: 'world_state_latest is only accepted from the window "output"',
      });
      assert.deepEqual(out.pulled, { marker: "from-main", t: 1 });

      assert.deepEqual(r.burst, { ok: true, value: 500 });
      assert.deepEqual(r.channel, { count: 500, inOrder: true, badSize: 0, badData: 0 });

      for (const images of [main.images, out.images]) {
        assert.deepEqual(images, { inside: "loaded 2x2", outside: "error", linkOut: "error", dotdot: "error" });
      }

      // Events reach only the window they are addressed to.
      const names = (evs) => [...new Set(evs.map((e) => e[0]))].sort();
      assert.deepEqual(names(out.events), ["overlay-state", "perf-settings"]);
      assert.deepEqual(names(main.events), ["request-blackout-toggle", "world-quarantined"]);
      assert.deepEqual(out.events.find((e) => e[0] === "overlay-state")[1], { logo: null, marker: "overlay" });
      assert.deepEqual(main.events.find((e) => e[0] === "world-quarantined")[1], "not-a-known-world");
      assert.equal(main.events.find((e) => e[0] === "request-blackout-toggle")[1], null);
      const perf = out.events.filter((e) => e[0] === "perf-settings").map((e) => e[1].n);
      assert.ok(perf.length > 0 && perf.every((n, i) => i === 0 || n === perf[i - 1] + 1), `in order: ${perf}`);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("the process plug-in ends the application with the page's exit code", async () => {
    const scenario = `globalThis.__tavroTest.host.invoke("plugin:process|exit", { code: 3 });`;
    const app = startApp(display.display, { scenario });
    try {
      const { code } = await app.exited;
      assert.equal(code, 3);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

describe("link clicks", () => {
  const display = suiteDisplay();

  test("only clicks that leave the page for an allowed scheme reach the default handler", async () => {
    const scenario = String.raw`
      (async () => {
        const host = globalThis.__tavroTest.host;
        const cases = [
          ["https://example.org/a", { target: "_blank" }, {}],
          ["mailto:show@example.org", {}, { ctrlKey: true }],
          ["tel:+15550100", {}, { shiftKey: true }],
          ["https://example.org/plain", {}, {}],                  // stays in the page
          ["https://example.org/meta", { target: "_blank" }, { metaKey: true }],
          ["https://example.org/alt", { target: "_blank" }, { altKey: true }],
          ["https://example.org/middle", { target: "_blank" }, { button: 1 }],
          ["ftp://example.org/x", { target: "_blank" }, {}],
          ["javascript:void(0)", { target: "_blank" }, {}],
        ];
        const prevented = [];
        for (const [href, attrs, ev] of cases) {
          const a = document.createElement("a");
          a.href = href;
          if (attrs.target) a.target = attrs.target;
          const span = document.createElement("span");
          span.textContent = "x";
          a.appendChild(span);
          document.body.appendChild(a);
          // Keep the page where it is whatever the click does.
          const stop = (e) => { prevented.push(e.defaultPrevented); e.preventDefault(); };
          window.addEventListener("click", stop, { once: true });
          span.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, ...ev }));
          a.remove();
        }
        await host.invoke("output_diag", { text: "tick: clicks " + JSON.stringify(prevented) });
        // One more click that leaves the page: handed over after every click before it.
        const last = document.createElement("a");
        last.href = "https://example.org/last";
        last.target = "_blank";
        document.body.appendChild(last);
        window.addEventListener("click", (e) => e.preventDefault(), { once: true });
        last.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, composed: true }));
        last.remove();
      })();
    `;
    const dir = mkdtempSync(join(tmpdir(), "tavro-open-"));
    const log = join(dir, "opened.log");
    const app = startApp(display.display, { scenario, env: { TAVRO_TEST_OPEN_LOG: log } });
    try {
      const line = await app.waitDiag("tick: clicks ", 120000);
      const prevented = JSON.parse(line.slice(line.indexOf("[", line.indexOf("clicks"))));
      assert.deepEqual(prevented, [true, true, true, false, false, false, false, false, false]);
      const opened = () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n") : []);
      await waitFor("the last click handed over", () => opened().includes("https://example.org/last"));
      assert.deepEqual(opened(), ["https://example.org/a", "mailto:show@example.org", "tel:+15550100", "https://example.org/last"]);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});
