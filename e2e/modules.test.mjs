// World modules in the real application: a registry on the loopback interface, signed with
// a key pair made for this run, offers a world; the control window verifies and stores it,
// both windows activate it, and it draws in both. A later start with a tampered manifest
// runs what is stored and deletes nothing; a bundle replaced on disk runs nowhere and is
// fetched again. Without a registry key nothing planted in the store runs. An engine
// downloaded during a start brings a world that the output, which keeps the engine it
// started with, cannot draw: the show leaves it out until the next start.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join } from "node:path";
import { root, startDisplay, startApp, waitFor } from "./lib.mjs";

function signedInDataHome() {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-modules-"));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email: "dj@example.com" }), { mode: 0o600 });
  return dataHome;
}

const WORLD_ID = "e2e-lagoon";

// A 2D world that fills its canvas and says once, per window, that its own code drew.
const WORLD_SOURCE = `
const sdk = globalThis.__TAVRO_SDK__;
const label = window.__TAVRO_INTERNALS__.label;
let told = false;
export default {
  requires: { engineApi: "^1.4.0", worldProtocol: "^1.0.0" },
  meta: {
    world: {
      id: ${JSON.stringify(WORLD_ID)},
      name: "E2E Lagoon",
      archetype: "mellow",
      mode: "visual",
      palette: { hueBase: 190, hueRange: 20, saturation: 90, lightness: 50, bg: { r: 0, g: 40, b: 60 } },
      motion: { travelBase: 1, travelEnergy: 1, scatter: 1, starDensity: 1 },
    },
  },
  create() {
    let ctx = null;
    return {
      id: ${JSON.stringify(WORLD_ID)},
      attach(canvas) {
        ctx = canvas.getContext("2d");
        if (!ctx) throw new Error("no 2d context");
      },
      update() {},
      render() {
        ctx.fillStyle = "rgb(0, 200, 255)";
        ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);
        if (!told) {
          told = true;
          globalThis.__tavroTest.host.invoke("output_diag", {
            text: "tick: e2e downloaded world drawn in " + label + " sdk=" + sdk.contract + " engineApi=" + sdk.engine.ENGINE_CONTRACTS.engineApi,
          });
        }
      },
      dispose() {},
    };
  },
};
`;

/** The registry: /manifest.json, its signature, and the bundle; every request is recorded. */
async function startRegistry() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const keyHex = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("hex");
  const routes = new Map();
  const held = new Map();
  const requests = [];
  const server = createServer(async (req, res) => {
    requests.push(req.url);
    await held.get(req.url);
    const body = routes.get(req.url);
    // The pages fetch from their own scheme's origin: a registry answers cross-origin reads.
    const cors = { "access-control-allow-origin": "*" };
    if (body === undefined) res.writeHead(404, cors).end();
    else res.writeHead(200, { ...cors, "content-type": "application/octet-stream" }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    keyHex,
    requests,
    manifestUrl: `${origin}/manifest.json`,
    publish(manifest, { tamper = false } = {}) {
      const bytes = Buffer.from(JSON.stringify(manifest, null, 2));
      const sig = sign(null, bytes, privateKey).toString("base64");
      if (tamper) bytes[bytes.length >> 1] ^= 1;
      routes.set("/manifest.json", bytes);
      routes.set("/manifest.json.sig", sig);
    },
    bundle(name, version, source) {
      const path = `/bundles/${encodeURIComponent(name)}/${version}.js`;
      routes.set(path, Buffer.from(source));
      return { name, version, url: origin + path, integrity: "sha256-" + createHash("sha256").update(source).digest("base64"), requires: { engineApi: "^1.4.0" } };
    },
    /** Answers requests for `url` only once `until` settles. */
    hold(url, until) {
      const path = new URL(url).pathname;
      held.set(path, until.finally(() => held.delete(path)));
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

// Pins the downloaded world from its library card once it is listed.
const SCENARIO = `
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    for (const end = Date.now() + 60000; Date.now() < end; await pause(200)) {
      const tab = document.querySelector('.shell [data-tour="library"]');
      if (tab && !tab.matches('[aria-current="page"]')) tab.click();
      const play = document.querySelector('[data-world="${WORLD_ID}"] .lib-play');
      if (play) {
        play.click();
        document.querySelector('.shell [data-tour="show"]')?.click();
        say("pinned " + document.querySelector('[data-world="${WORLD_ID}"] .lib-name').textContent);
        return;
      }
    }
    say("world not listed");
  })();
`;

// Code a writer of the data folder might plant: it says so if it is ever evaluated.
const PLANTED_SOURCE = `
globalThis.__tavroTest?.host.invoke("output_diag", { text: "tick: e2e planted code ran in " + window.__TAVRO_INTERNALS__.label });
globalThis.__tavroTest?.host.invoke("account_status");
export const WORLDS = [];
export class Director {}
export class MusicalAnalyzer {}
export const ENGINE_CONTRACTS = { engineApi: "9.0.0", MusicalFrame: "9.0.0" };
export const ENGINE_BUILD = "9.0.0";
`;
const sri = (text) => "sha256-" + createHash("sha256").update(text).digest("base64");

/** Writes a bundle into the store with its own hash in the installed list, as a planter would. */
function plant(store, name, version, source) {
  const dir = join(store, "bundles", encodeURIComponent(name));
  mkdirSync(dir, { recursive: true });
  const file = join(dir, `${version}.js`);
  writeFileSync(file, source);
  writeFileSync(join(store, "installed.json"), JSON.stringify({ [name]: { version, integrity: sri(source) } }));
  return file;
}

/** Runs the checks of one start; a failure carries the last diagnostic lines; the app is always ended. */
async function checkStart(app, checks) {
  try {
    await checks();
  } catch (e) {
    // The module, boot and scenario lines of the whole start, then the last lines of all.
    const marked = app.diagLines().filter((l) => /e2e|tavro·ota|next start|err:|boot:/.test(l));
    e.message += "\n--- diagnostics ---\n" + [...marked, "...", ...app.diagLines().slice(-60)].join("\n");
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
}

const ENGINE_WORLD = "e2e-engine-world";

/** A downloaded engine build: the engine package as it stands, with one world of its own. */
async function engineSource() {
  const esbuild = createRequire(join(root, "web", "package.json"))("esbuild");
  const entry = `
    export * from "@tavro/engine";
    import { WORLDS } from "@tavro/engine";
    const base = WORLDS.find((w) => w.id === "neon-pulse");
    WORLDS.push({ ...base, id: ${JSON.stringify(ENGINE_WORLD)}, name: "E2E Engine World" });
  `;
  const out = await esbuild.build({ stdin: { contents: entry, resolveDir: join(root, "web"), loader: "js" }, bundle: true, format: "esm", write: false, logLevel: "error" });
  return out.outputFiles[0].text;
}

// Every way of the control window to put the engine's world on, while the output window
// reads back from the host's world-state bus every id it is sent and hands them to the
// control page. The first start takes everything but the application's own world off the
// rotation, so an auto journey that counted the engine's world would alternate between the
// two on every Next; it also stars it and presses its Play, then reloads the control page,
// whose second load presses Play and Next again. The next start pins it. Each
// phase lasts a span of the control window's own clock, as carried on the bus, so a slow
// machine shows the same stretch of show.
const ENGINE_SCENARIO = (start) => String.raw`
  const host = __tavroTest.host;
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  if (window.__TAVRO_INTERNALS__.label === "output") {
    const sent = new Set();
    let clock = null;
    (async () => {
      for (let n = 0; ; n++) {
        const s = await host.invoke("world_state_latest").catch(() => null);
        if (s) {
          for (const id of [s.worldId, s.nextWorldId, s.prewarmWorldId]) if (id) sent.add(id);
          clock = s.t;
        }
        if (n % 10 === 0 && clock !== null) host.emitTo("main", "e2e-sent", { ids: [...sent].sort(), clock }).catch(() => {});
        await pause(15);
      }
    })();
  } else {
    __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
    const say = (text) => host.invoke("output_diag", { text: "tick: e2e " + text });
    const ID = ${JSON.stringify(ENGINE_WORLD)};
    let seen = { ids: [], clock: null };
    host.listen("e2e-sent", (e) => (seen = e.payload));
    const showFor = async (sec) => {
      while (seen.clock === null) await pause(50);
      const from = seen.clock;
      while (seen.clock < from + sec) await pause(50);
    };
    // The library starts afresh each time it is shown: every element is looked up when used.
    const tab = (name) => {
      const t = document.querySelector('.shell [data-tour="' + name + '"]');
      if (t && !t.matches('[aria-current="page"]')) t.click();
    };
    const card = () => document.querySelector('[data-world="' + ID + '"]');
    const play = () => card().querySelector(".lib-play");
    const pads = () => JSON.stringify([...document.querySelectorAll(".pad")].map((p) => p.title));
    (async () => {
      for (const end = Date.now() + 120000; Date.now() < end && !card(); await pause(200)) tab("library");
      if (!card()) return say("world not listed");
      say("listed " + card().querySelector(".lib-name").textContent + ", play " + (play().disabled ? "off" : "on"));
      const loads = Number(sessionStorage.getItem("e2e.loads") ?? "0") + 1;
      sessionStorage.setItem("e2e.loads", String(loads));
      if (${start} === 1 && loads === 1) {
        for (const c of document.querySelectorAll(".lib-card:not(.hidden)")) {
          if (c.dataset.world !== ID && c.dataset.world !== "source-field") c.querySelector(".lib-hide").click();
        }
        await pause(0);
        say("in rotation " + JSON.stringify([...document.querySelectorAll(".lib-card:not(.hidden)")].map((c) => c.dataset.world).sort()));
        card().querySelector(".lib-star").click();
        play().click();
        tab("show");
        await showFor(2);
        for (let i = 0; i < 4; i++) {
          document.querySelector(".transport .tr-btn.primary").click();
          await showFor(5);
        }
        // The control page loads again within the start; the output page runs on.
        say("control page reloads");
        location.reload();
        return;
      } else if (${start} === 1) {
        play().click();
        tab("show");
        for (let i = 0; i < 2; i++) {
          document.querySelector(".transport .tr-btn.primary").click();
          await showFor(5);
        }
      } else {
        play().click();
        tab("show");
        await showFor(4);
      }
      say("pads " + pads());
      say("sent " + JSON.stringify(seen.ids));
    })();
  }
`;

const registered = (lines, scope) =>
  lines.filter((l) => l.includes(`(${scope}) [tavro·ota]`) && l.endsWith(" registered")).map((l) => l.slice(l.indexOf("[tavro·ota]")));

describe("world modules", () => {
  let display;
  let registry;
  before(async () => {
    display = await startDisplay();
    registry = await startRegistry();
  });
  after(async () => {
    await registry.stop();
    display.stop();
  });

  test("a verified world is stored, active in both windows and drawn in both; a replaced bundle runs nowhere and is fetched again; a tampered manifest later deletes nothing", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome();
    const store = join(dataHome, "app.tavro.zive", "tavro-ota");
    const bundleFile = join(store, "bundles", "world%3Ae2e-lagoon", "1.0.0.js");
    const env = { TAVRO_REGISTRY_URL: registry.manifestUrl, TAVRO_REGISTRY_KEY: ` 0x${registry.keyHex.toUpperCase()} ` };
    registry.publish({ modules: [registry.bundle(`world:${WORLD_ID}`, "1.0.0", WORLD_SOURCE)] });

    let app = startApp(display.display, { dataHome, env, scenario: SCENARIO, scenarioWindow: "main" });
    await checkStart(app, async () => {
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`);
      assert.equal(readFileSync(bundleFile, "utf8"), WORLD_SOURCE);
      assert.deepEqual(Object.keys(JSON.parse(readFileSync(join(store, "installed.json"), "utf8"))), [`world:${WORLD_ID}`]);
      // The output window booted on the empty store: it takes the world in place once the
      // show names it, without a reload of its page.
      await app.waitDiag(`(output) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`);
      assert.deepEqual(registered(app.diagLines(), "output"), registered(app.diagLines(), "main"));

      assert.equal(await app.waitDiag(/tick: e2e (pinned|world not listed)/), "[webview] tick: e2e pinned E2E Lagoon");
      for (const win of ["main", "output"]) {
        assert.match(await app.waitDiag(`tick: e2e downloaded world drawn in ${win} `), /sdk=1 engineApi=1\.5\.0$/);
      }
      assert.deepEqual(app.diagLines().filter((l) => l.includes("ota/csp(")), []);
      assert.equal(app.diagLines().filter((l) => l.includes("boot: window label='output'")).length, 1);
    });

    // A second start after the stored bundle was replaced on disk, its own hash written into
    // the installed list: neither window runs it, and the control window's sync fetches the
    // signed one again (whether or not that sync ends inside the start's time bound).
    plant(store, `world:${WORLD_ID}`, "1.0.0", PLANTED_SOURCE);
    registry.requests.length = 0;
    app = startApp(display.display, { dataHome, env });
    await checkStart(app, async () => {
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0: stored bundle failed verification — treated as not installed`);
      // The installed list is the pass's last write.
      const installedIntegrity = () => {
        try {
          return JSON.parse(readFileSync(join(store, "installed.json"), "utf8"))[`world:${WORLD_ID}`]?.integrity;
        } catch {
          return null; // met while it is written in place
        }
      };
      await waitFor("the installed list rewritten by the sync", () => installedIntegrity() === sri(WORLD_SOURCE));
      assert.equal(readFileSync(bundleFile, "utf8"), WORLD_SOURCE);
      assert.ok(registry.requests.includes(`/bundles/world%3A${WORLD_ID}/1.0.0.js`), registry.requests.join(" "));
      // Each window has read the store at its own start: the planted file or the repaired one.
      for (const scope of ["main", "output"]) {
        await app.waitDiag(new RegExp(`\\(${scope}\\) \\[tavro·ota\\] world:${WORLD_ID}@1\\.0\\.0(: stored bundle failed verification — not imported| registered)$`));
      }
      assert.deepEqual(app.diagLines().filter((l) => l.includes("planted code ran")), []);
    });

    // A third start: the manifest was changed after signing. Offline: the repaired world runs
    // in both windows from the store, verified against the manifest kept beside it, and
    // nothing is deleted.
    registry.publish({ modules: [] }, { tamper: true });
    registry.requests.length = 0;
    app = startApp(display.display, { dataHome, env });
    await checkStart(app, async () => {
      await app.waitDiag("(main) [tavro·ota] manifest signature INVALID — ignoring manifest");
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`);
      await app.waitDiag(`(output) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`);
      assert.ok(existsSync(bundleFile), "the stored bundle stays");
      assert.deepEqual(registry.requests, ["/manifest.json", "/manifest.json.sig"]);
      assert.ok(!app.diagLines().some((l) => l.includes("uninstalled")));
    });

    rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  test("an engine downloaded during a start: its own world stays off the show until the next start, and the output is never reloaded", { timeout: 900000 }, async (t) => {
    let dataHome;
    const env = { TAVRO_REGISTRY_URL: registry.manifestUrl, TAVRO_REGISTRY_KEY: registry.keyHex };
    const engine = registry.bundle("engine-core", "1.0.0", await engineSource());
    registry.publish({ modules: [engine] });
    const outputLines = (lines) => lines.filter((l) => l.includes("tick: output window "));

    // The output window boots on the empty store beside the control window's download: the
    // engine is handed over only once the output page runs (its first line goes to the host
    // before its read of the store), or a quick download would land before the output's boot.
    // The control window waits 6 s for its download at boot, so the hold ends within 5.
    // A machine too loaded for that may still boot the output after the download: then the
    // start is not the one this case is about, and it is made again on a fresh data folder.
    let app;
    for (let attempt = 1; ; attempt++) {
      dataHome = signedInDataHome();
      app = startApp(display.display, { dataHome, env, scenario: ENGINE_SCENARIO(1), scenarioWindow: "main,output" });
      const first = app;
      const outputBooted = () => first.diagLines().some((l) => l.includes("boot: window label='output'"));
      registry.hold(engine.url, waitFor("the output page", outputBooted, 5000).catch(() => {}));
      const late = await (async () => {
        try {
          await first.waitDiag("(main) [tavro·ota] engine-core 1.0.0 active");
          await waitFor("the output drawing", () => outputLines(first.diagLines()).length > 0, 120000);
          return first.diagLines().some((l) => l.includes("(output) [tavro·ota] engine-core"));
        } catch {
          return false; // the checks below say what went wrong
        }
      })();
      if (!late || attempt === 3) break;
      t.diagnostic(`start ${attempt}: the output booted after the download landed; made again`);
      await app.stop();
      app.cleanup();
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
    await checkStart(app, async () => {
      await app.waitDiag("(main) [tavro·ota] engine-core 1.0.0 active");
      const sent = JSON.parse((await app.waitDiag(/tick: e2e (sent |world not listed)/, 180000)).split("tick: e2e sent ")[1] ?? "null");
      assert.ok(sent?.includes("source-field") && !sent.includes(ENGINE_WORLD), `the control window sent the output ${JSON.stringify(sent)}`);
      const lines = app.diagLines();
      // Both loads of the control page list it as new and cannot play it.
      assert.equal(lines.filter((l) => l === "[webview] tick: e2e listed E2E Engine World NEW, play off").length, 2);
      assert.equal(lines.filter((l) => l.endsWith(`tick: worlds playing from the next start: ${ENGINE_WORLD}`)).length, 2);
      assert.ok(lines.includes(`[webview] tick: e2e in rotation ${JSON.stringify([ENGINE_WORLD, "source-field"])}`));
      assert.ok(lines.includes("[webview] tick: e2e pads []"));
      // The output kept the engine it started with and its page: one boot beside the control
      // page's two, and it draws on.
      assert.deepEqual(lines.filter((l) => l.includes("(output) [tavro·ota] engine-core")), []);
      const boots = (label) => lines.filter((l) => l.includes(`boot: window label='${label}'`)).length;
      assert.deepEqual([boots("main"), boots("output")], [2, 1]);
      const drawn = outputLines(lines).length;
      await waitFor("the output drawing after the show's moves", () => outputLines(app.diagLines()).length > drawn);
      assert.deepEqual(app.diagLines().filter((l) => l.includes("err: output")), []);
    });

    // The next start: both windows run the stored engine, and its world plays.
    app = startApp(display.display, { dataHome, env, scenario: ENGINE_SCENARIO(2), scenarioWindow: "main,output" });
    await checkStart(app, async () => {
      await app.waitDiag("(output) [tavro·ota] engine-core 1.0.0 active");
      const sent = JSON.parse((await app.waitDiag(/tick: e2e (sent |world not listed)/, 180000)).split("tick: e2e sent ")[1] ?? "null");
      assert.ok(sent?.includes(ENGINE_WORLD), `the control window sent the output ${JSON.stringify(sent)}`);
      const lines = app.diagLines();
      assert.ok(lines.includes("[webview] tick: e2e listed E2E Engine World, play on"));
      assert.ok(lines.includes(`[webview] tick: e2e pads ${JSON.stringify(["E2E Engine World — ⇧1"])}`));
      assert.ok(!lines.some((l) => l.includes("worlds playing from the next start")));
      assert.deepEqual(lines.filter((l) => l.includes("err: output")), []);
    });
    rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  test("without a registry key, a bundle planted with its own hash in the installed list runs in neither window", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome();
    const store = join(dataHome, "app.tavro.zive", "tavro-ota");
    const file = plant(store, "engine-core", "9.9.9", PLANTED_SOURCE);
    // The page itself cannot load it as a script through the asset protocol either.
    const scenario = `
      const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
      import(__tavroTest.host.convertFileSrc(${JSON.stringify(file)})).then(() => say("direct import ran"), () => say("direct import refused"));
    `;
    const app = startApp(display.display, { dataHome, scenario, scenarioWindow: "main" });
    await checkStart(app, async () => {
      for (const scope of ["main", "output"]) await app.waitDiag(`(${scope}) [tavro·ota] no registry key configured — running bundled`);
      assert.equal(await app.waitDiag(/tick: e2e direct import (ran|refused)/), "[webview] tick: e2e direct import refused");
      assert.deepEqual(app.diagLines().filter((l) => l.includes("planted code ran") || l.includes("engine-core 9.9.9")), []);
    });
    rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
});
