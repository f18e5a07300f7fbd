// Browser rig for what needs WebGL, audio worklets or pixels: Debian's Chromium on
// SwiftShader, driven by playwright-core, pages served from 127.0.0.1 by the test itself.
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { join, extname, normalize, sep } from "node:path";
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";

export const CHROMIUM = process.env.TAVRO_CHROMIUM ?? "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
  ".json": "application/json", ".map": "application/json", ".png": "image/png", ".jpg": "image/jpeg",
  ".hdr": "image/vnd.radiance", ".glb": "model/gltf-binary", ".ttf": "font/ttf", ".txt": "text/plain",
};

/**
 * The room reflections a world page made, kept beside the page's build for the run's later
 * pages (see the world rig's `shareRoom`): GET hands them out (204 while there are none, so
 * the page logs no failed load), PUT keeps the first that arrives, written aside and renamed
 * so that no page reads half of it.
 */
const ROOM_FILE = "/room-texels.bin";
function roomTexels(file, req, res) {
  if (req.method === "PUT") {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      if (!existsSync(file)) {
        const aside = `${file}.${process.pid}.${Date.now()}`;
        try {
          writeFileSync(aside, Buffer.concat(parts));
          renameSync(aside, file);
        } catch {
          rmSync(aside, { force: true });
        }
      }
      res.writeHead(204).end();
    });
    return;
  }
  readFile(file).then(
    (body) => res.writeHead(200, { "content-type": "application/octet-stream" }).end(body),
    () => res.writeHead(204).end(),
  );
}

/** Serves a folder on 127.0.0.1 (extra routes first); resolves with {url, close}. */
export async function serveDir(dir, routes = {}) {
  const base = normalize(dir);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path === ROOM_FILE) {
      roomTexels(join(base, ROOM_FILE), req, res);
      return;
    }
    if (routes[path]) {
      const r = routes[path];
      res.writeHead(200, { "content-type": r.type ?? "text/html" });
      res.end(r.body);
      return;
    }
    const file = normalize(join(base, path === "/" ? "index.html" : path));
    if (file !== base && !file.startsWith(base + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error("not a file");
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(await readFile(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  // A browser that stays open keeps its idle connections: they go with the server.
  const close = () => new Promise((r) => {
    server.close(r);
    server.closeAllConnections();
  });
  return { url: `http://127.0.0.1:${port}`, close };
}

/** Launches headless Chromium with WebGL2 on SwiftShader and a private profile. */
export async function launchBrowser({ audio = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tavro-chromium-"));
  const args = [
    "--no-sandbox",
    "--use-angle=swiftshader",
    "--enable-unsafe-swiftshader",
    "--ignore-gpu-blocklist",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
  ];
  if (audio) args.push("--autoplay-policy=no-user-gesture-required");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    viewport: { width: 640, height: 360 },
  });
  // Every wait of playwright's (a page load, a screenshot, a waited-for function) waits for
  // its event; its own 30 s default is a time a loaded machine outruns. The bound left only
  // ends a test that hangs.
  context.setDefaultTimeout(600_000);
  context.setDefaultNavigationTimeout(600_000);
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(String(e)));
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const WEB = join(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

/** Builds one test page with Vite into `outDir`. */
async function viteBuild(page, outDir) {
  const { build } = await import("vite");
  const pkg = (name) => join(WEB, "packages", name, "src", "index.ts");
  await build({
    configFile: false,
    logLevel: "warn",
    root: join(WEB, "tests", "browser", page),
    base: "./",
    resolve: {
      alias: {
        "@tavro/engine": pkg("engine"),
        "@tavro/worlds-three": pkg("worlds-three"),
        "@tavro/world-sdk": pkg("world-sdk"),
        "@tavro/ota-client": pkg("ota-client"),
      },
    },
    build: { outDir, emptyOutDir: true, target: "es2022", sourcemap: false, reportCompressedSize: false },
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * One build of `page` for every test file of a run: the run's runner (./test) names a fresh
 * folder in TAVRO_PICTURE_BUILDS and removes it afterwards. The first file to take the page's
 * lock builds it, the others wait for its mark; a failed build is marked too, and a file that
 * sees it builds its own copy so the error is reported where it happens.
 */
async function sharedBuild(root, page) {
  const out = join(root, page);
  const ready = join(root, `${page}.ready`);
  const failed = join(root, `${page}.failed`);
  let mine = false;
  try {
    mkdirSync(join(root, `${page}.lock`));
    mine = true;
  } catch (e) {
    if (e.code !== "EEXIST") throw e;
  }
  if (mine) {
    try {
      await viteBuild(page, out);
    } catch (e) {
      writeFileSync(failed, String(e));
      throw e;
    }
    writeFileSync(ready, "");
    return out;
  }
  // A build takes well under a minute when idle; ten leave room for a loaded machine.
  const end = Date.now() + 600_000;
  while (Date.now() < end) {
    if (existsSync(ready)) return out;
    if (existsSync(failed)) return null;
    await sleep(100);
  }
  return null;
}

/** Builds made in this process, by page: every rig of the file serves the same one. */
const ownBuilds = new Map();
process.on("exit", () => {
  for (const b of ownBuilds.values()) rmSync(b.outDir, { recursive: true, force: true });
});

/**
 * The picture rig's test page (tests/browser/<page>) built with Vite; resolves with
 * {dir, remove}. A file builds each page once, for all its rigs, so what it tests is
 * always the current source; under ./test the files of the run share one build.
 */
export async function buildPictureRig(page = "picture") {
  const root = process.env.TAVRO_PICTURE_BUILDS;
  if (root) {
    const dir = await sharedBuild(root, page);
    if (dir) return { dir, remove: () => {} };
  }
  let entry = ownBuilds.get(page);
  if (!entry) {
    const outDir = mkdtempSync(join(tmpdir(), "tavro-picture-"));
    entry = { outDir, built: viteBuild(page, outDir) };
    ownBuilds.set(page, entry);
  }
  try {
    await entry.built;
  } catch (e) {
    // The next rig tries again, so each failure is reported where it happens.
    if (ownBuilds.get(page) === entry) ownBuilds.delete(page);
    rmSync(entry.outDir, { recursive: true, force: true });
    throw e;
  }
  // The folder goes when the file's process ends: a later rig of the file serves it again.
  return { dir: entry.outDir, remove: () => {} };
}

/**
 * The one browser of a test file, shared by its picture rigs: a launch and its GPU process
 * cost seconds on a loaded machine, and every rig serves its pages from its own port, so
 * their storage stays apart. It closes when no rig has held it for a moment, which lets the
 * next suite's rig of the file take it over and lets the file's process end after its last.
 */
const fileBrowser = {
  launched: null,
  users: 0,
  closer: null,
  async take() {
    this.users++;
    clearTimeout(this.closer);
    this.closer = null;
    this.launched ??= launchBrowser();
    try {
      return await this.launched;
    } catch (e) {
      this.users--;
      this.launched = null;
      throw e;
    }
  },
  give() {
    if (--this.users > 0) return;
    this.closer = setTimeout(() => {
      const launched = this.launched;
      this.launched = null;
      launched?.then((b) => b.close()).catch(() => {});
    }, 500);
  },
};

/**
 * Everything a picture test needs: the built page served on 127.0.0.1 and a
 * browser. `open()` gives a page with `window.rig` ready, its page errors in
 * `page.errors` and its console errors and warnings in `page.console`.
 */
export async function pictureRig(pageName = "picture", { routes = {} } = {}) {
  const built = await buildPictureRig(pageName);
  // An empty icon keeps the browser's own request out of the console.
  const server = await serveDir(built.dir, { "/favicon.ico": { body: "", type: "image/x-icon" }, ...routes });
  const browser = await fileBrowser.take();
  // The browser outlives the rig: what the rig opened closes with it.
  const pages = [];
  return {
    browser,
    /**
     * `query`: a search string for the page address (e.g. "?img=/a.png"). `shareRoom`: the
     * world page takes the room reflections an earlier page of the run made, or hands on its own.
     */
    async open(query = "", { shareRoom = false } = {}) {
      const page = await browser.newPage();
      pages.push(page);
      page.console = [];
      // The same lines with the address of what they are about (a failed load names its URL here).
      page.consoleAt = [];
      page.on("console", (m) => {
        if (m.type() !== "error" && m.type() !== "warning") return;
        const line = `${m.type()}: ${m.text()}`;
        page.console.push(line);
        page.consoleAt.push({ line, url: m.location()?.url ?? "" });
      });
      await page.goto(`${server.url}/index.html${query}`);
      await page.waitForFunction(() => window.rigReady === true);
      if (shareRoom) await page.evaluate(() => rig.shareRoom());
      return page;
    },
    async close() {
      await Promise.all(pages.map((p) => p.close().catch(() => {})));
      await server.close();
      built.remove();
      fileBrowser.give();
    },
  };
}
