// The library in the real application: world thumbnails taken from the control window's
// preview, kept under the application data folder and served back through the asset
// protocol; a thumbs folder that refuses writes costs one error line and nothing else.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDisplay, startApp, sleep } from "./lib.mjs";

/** Width and height from a JPEG's start-of-frame segment, or null when it is not a JPEG. */
function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) return null;
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  return null;
}

/** Makes a folder refuse new files, for root too (the tests run as root): the immutable
 * attribute where the file system has it, else the permission bits. */
function refuseWrites(dir) {
  try {
    execFileSync("chattr", ["+i", dir], { stdio: "ignore" });
    return () => execFileSync("chattr", ["-i", dir], { stdio: "ignore" });
  } catch {
    chmodSync(dir, 0o555);
    return () => chmodSync(dir, 0o755);
  }
}

describe("world thumbnails", () => {
  let display;
  before(async () => {
    display = await startDisplay({ wm: false });
  });
  after(() => display.stop());

  test("a world on screen for 5 s leaves a 320×180 JPEG that later starts find and serve", async () => {
    const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-thumbs-"));
    const thumbs = join(dataHome, "app.tavro.zive", "tavro-media", "thumbs");
    const apps = [];
    try {
      const first = startApp(display.display, { dataHome });
      apps.push(first);
      await first.waitDiag("tick: thumbs hydrated — 0 cached", 20000);
      const line = await first.waitDiag(/tick: thumbnail captured for '.+'/, 60000);
      const id = /captured for '(.+)'/.exec(line)[1];
      await first.stop();

      const file = join(thumbs, `${encodeURIComponent(id)}.jpg`);
      assert.ok(existsSync(file), `no file for ${id} in ${readdirSync(thumbs).join(", ")}`);
      assert.deepEqual(jpegSize(readFileSync(file)), { width: 320, height: 180 });
      const cached = readdirSync(thumbs).filter((n) => n.endsWith(".jpg")).length;

      // Second start: the scan finds the pictures, and the page loads one through the asset
      // protocol as the library's cards do.
      const second = startApp(display.display, {
        dataHome,
        scenario: `(async () => {
          const h = __tavroTest.host;
          const dir = await h.invoke("plugin:path|join", { paths: [await h.invoke("plugin:path|resolve_directory", { directory: "AppData" }), "tavro-media", "thumbs"] });
          const img = new Image();
          const loaded = await new Promise((done) => {
            img.onload = () => done(img.naturalWidth + "x" + img.naturalHeight);
            img.onerror = () => done("error");
            img.src = h.convertFileSrc(dir + "/" + ${JSON.stringify(encodeURIComponent(id) + ".jpg")});
          });
          await h.invoke("output_diag", { text: "tick: e2e thumb loaded " + loaded });
        })();`,
      });
      apps.push(second);
      await second.waitDiag(`tick: thumbs hydrated — ${cached} cached`, 20000);
      assert.equal(await second.waitDiag("tick: e2e thumb loaded", 20000), "[webview] tick: e2e thumb loaded 320x180");
      await sleep(7000);
      await second.stop();
      const lines = second.diagLines();
      // A world that has its picture is never photographed again.
      assert.ok(!lines.some((l) => l.includes(`thumbnail captured for '${id}'`)), lines.join("\n"));
      assert.ok(!lines.some((l) => l.includes("err: ")), lines.join("\n"));
    } finally {
      for (const a of apps) {
        await a.stop();
        a.cleanup();
      }
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });

  test("a thumbs folder that refuses writes logs one error and the show goes on", async () => {
    const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-thumbs-ro-"));
    const thumbs = join(dataHome, "app.tavro.zive", "tavro-media", "thumbs");
    mkdirSync(thumbs, { recursive: true });
    const allow = refuseWrites(thumbs);
    // The output window reports the program's clock twice, some seconds apart.
    const app = startApp(display.display, {
      dataHome,
      scenarioWindow: "output",
      scenario: `(async () => {
        const h = __tavroTest.host;
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        const clock = async () => { const s = await h.invoke("world_state_latest"); return s && typeof s.t === "number" ? s.t : null; };
        for (;;) {
          await sleep(4000);
          await h.invoke("output_diag", { text: "tick: e2e program clock " + (await clock()) });
        }
      })();`,
    });
    try {
      await app.waitDiag("tick: thumbs hydrated — 0 cached", 20000);
      await app.waitDiag(/err: thumbnail save '.+'/, 60000);
      const before = app.diagLines().filter((l) => l.includes("e2e program clock")).length;
      await sleep(12000);
      const lines = app.diagLines();
      const errors = lines.filter((l) => l.includes("err: "));
      assert.equal(errors.length, 1, errors.join("\n"));
      assert.match(errors[0], /^\[webview\] err: thumbnail save '.+': /);
      // The program kept moving after the failure.
      const clocks = lines
        .filter((l) => l.includes("e2e program clock"))
        .slice(before)
        .map((l) => Number(l.split(" ").at(-1)));
      assert.ok(clocks.length >= 2 && clocks.every(Number.isFinite) && clocks.at(-1) > clocks[0], lines.join("\n"));
      assert.ok(!lines.some((l) => l.includes("thumbnail captured")), lines.join("\n"));
    } finally {
      await app.stop();
      allow();
      app.cleanup();
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });
});
