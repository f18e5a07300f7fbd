// World modules in the real application: a registry on the loopback interface, signed with
// a key pair made for this run, offers a world; the control window verifies and stores it,
// both windows activate it, and it draws in both. A later start with a tampered manifest
// runs what is stored and deletes nothing; a bundle replaced on disk runs nowhere and is
// fetched again. Without a registry key nothing planted in the store runs.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDisplay, startApp, waitFor } from "./lib.mjs";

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
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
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
    e.message += "\n--- diagnostics ---\n" + app.diagLines().slice(-60).join("\n");
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
}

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
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`, 60000);
      assert.equal(readFileSync(bundleFile, "utf8"), WORLD_SOURCE);
      assert.deepEqual(Object.keys(JSON.parse(readFileSync(join(store, "installed.json"), "utf8"))), [`world:${WORLD_ID}`]);
      // The output window booted on the empty store: it takes the world in place once the
      // show names it, without a reload of its page.
      await app.waitDiag(`(output) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`, 60000);
      assert.deepEqual(registered(app.diagLines(), "output"), registered(app.diagLines(), "main"));

      assert.equal(await app.waitDiag(/tick: e2e (pinned|world not listed)/, 60000), "[webview] tick: e2e pinned E2E Lagoon");
      for (const win of ["main", "output"]) {
        assert.match(await app.waitDiag(`tick: e2e downloaded world drawn in ${win} `, 60000), /sdk=1 engineApi=1\.5\.0$/);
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
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0: stored bundle failed verification — treated as not installed`, 60000);
      // The installed list is the pass's last write.
      const installedIntegrity = () => {
        try {
          return JSON.parse(readFileSync(join(store, "installed.json"), "utf8"))[`world:${WORLD_ID}`]?.integrity;
        } catch {
          return null; // met while it is written in place
        }
      };
      await waitFor("the installed list rewritten by the sync", () => installedIntegrity() === sri(WORLD_SOURCE), 60000);
      assert.equal(readFileSync(bundleFile, "utf8"), WORLD_SOURCE);
      assert.ok(registry.requests.includes(`/bundles/world%3A${WORLD_ID}/1.0.0.js`), registry.requests.join(" "));
      // Each window has read the store at its own start: the planted file or the repaired one.
      for (const scope of ["main", "output"]) {
        await app.waitDiag(new RegExp(`\\(${scope}\\) \\[tavro·ota\\] world:${WORLD_ID}@1\\.0\\.0(: stored bundle failed verification — not imported| registered)$`), 60000);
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
      await app.waitDiag("(main) [tavro·ota] manifest signature INVALID — ignoring manifest", 60000);
      await app.waitDiag(`(main) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`, 60000);
      await app.waitDiag(`(output) [tavro·ota] world:${WORLD_ID}@1.0.0 registered`, 60000);
      assert.ok(existsSync(bundleFile), "the stored bundle stays");
      assert.deepEqual(registry.requests, ["/manifest.json", "/manifest.json.sig"]);
      assert.ok(!app.diagLines().some((l) => l.includes("uninstalled")));
    });

    rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  test("without a registry key, a bundle planted with its own hash in the installed list runs in neither window", { timeout: 120000 }, async () => {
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
      for (const scope of ["main", "output"]) await app.waitDiag(`(${scope}) [tavro·ota] no registry key configured — running bundled`, 60000);
      assert.equal(await app.waitDiag(/tick: e2e direct import (ran|refused)/, 60000), "[webview] tick: e2e direct import refused");
      assert.deepEqual(app.diagLines().filter((l) => l.includes("planted code ran") || l.includes("engine-core 9.9.9")), []);
    });
    rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
});
