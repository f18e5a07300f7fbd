// Browser sign-in in the real application: the form's provider buttons, the host's loopback
// listener, and a fake platform service of the test's own that answers the start address as
// a browser would (it reads the address the application asked the desktop to open, then
// calls the listener back with a token it signed for that sign-in).
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { generateKeyPairSync, sign } from "node:crypto";
import { request } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startApp, waitFor, SCENARIO_HELPERS } from "./lib.mjs";

const { publicKey, privateKey } = generateKeyPairSync("ed25519");
const PUBKEY = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("base64");
const PLATFORM = "https://platform.e2e.example";

function token(state, email) {
  const payload = Buffer.from(JSON.stringify({ email, exp: Math.floor(Date.now() / 1000) + 120, state }));
  return payload.toString("base64url") + "." + sign(null, payload, privateKey).toString("base64url");
}

/** One GET to the host's listener, as the browser makes it: status and body. */
function visit(port, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, method: "GET" }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

const SCENARIO = `
  ${SCENARIO_HELPERS}
  const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
  (async () => {
    (await find(() => button("Continue with Google"))).click();
    say("error: " + (await find(() => document.querySelector(".signin-error")?.textContent)));
    (await find(() => button("Continue with Facebook"))).click();
    await find(() => !document.querySelector(".welcome-gate") && document.querySelector(".shell"));
    say("gate gone");
  })().catch((e) => say("failed " + e));
`;

describe("browser sign-in", () => {
  const display = suiteDisplay({ wm: false });

  test("a refused sign-in shows its reason; a signed callback after a stray request signs in", { timeout: 300000 }, async () => {
    const email = "dj.browser@example.com";
    const logDir = mkdtempSync(join(tmpdir(), "tavro-e2e-opened-"));
    const openLog = join(logDir, "opened.txt");
    const app = startApp(display.display, {
      scenario: SCENARIO,
      env: { TAVRO_PLATFORM_URL: PLATFORM, TAVRO_PLATFORM_PUBKEY: PUBKEY, TAVRO_TEST_OPEN_LOG: openLog },
    });
    // The start address the application asked the desktop to open, the nth one.
    const opened = (n) =>
      waitFor(`start address ${n}`, () => {
        const lines = existsSync(openLog) ? readFileSync(openLog, "utf8").split("\n").filter(Boolean) : [];
        return lines[n] && new URL(lines[n]);
      });
    try {
      const first = await opened(0);
      assert.equal(first.origin + first.pathname, PLATFORM + "/v1/oauth/start");
      assert.equal(first.searchParams.get("provider"), "google");
      assert.match(first.searchParams.get("device"), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.match(first.searchParams.get("state"), /^[0-9a-f]{32}$/);
      const port1 = Number(first.searchParams.get("port"));
      // The platform refuses: the browser is told so, and so is the form.
      const refused = await visit(port1, `/cb?state=${first.searchParams.get("state")}&error=access+denied`);
      assert.equal(refused.status, 200);
      assert.match(refused.body, /Sign-in failed<\/h2><p>access denied/);
      assert.equal(await app.waitDiag(/tick: e2e (error|failed)/), "[webview] tick: e2e error: access denied");
      assert.ok(!existsSync(join(app.dataHome, "app.tavro.zive", "session.json")));

      const second = await opened(1);
      assert.equal(second.searchParams.get("provider"), "facebook");
      assert.equal(second.searchParams.get("device"), first.searchParams.get("device"));
      const state = second.searchParams.get("state");
      assert.notEqual(state, first.searchParams.get("state"));
      const port2 = Number(second.searchParams.get("port"));
      // A stray request and a callback of the earlier sign-in are turned away.
      assert.equal((await visit(port2, "/favicon.ico")).status, 404);
      assert.equal((await visit(port2, `/cb?state=${first.searchParams.get("state")}&token=${token(first.searchParams.get("state"), email)}&email=${encodeURIComponent(email)}`)).status, 404);
      const ok = await visit(port2, `/cb?state=${state}&token=${token(state, email)}&email=${encodeURIComponent(email)}`);
      assert.equal(ok.status, 200);
      assert.match(ok.body, /You're signed in/);
      assert.equal(await app.waitDiag(/tick: e2e (gate gone|failed)/), "[webview] tick: e2e gate gone");
      await app.waitDiag("tick: signed in (facebook)");
      assert.ok(app.stdout.includes("[account] signed in (facebook)\n"));
      assert.equal(readFileSync(join(app.dataHome, "app.tavro.zive", "session.json"), "utf8"), JSON.stringify({ email }));
      // The listener is closed once the sign-in is over.
      await assert.rejects(visit(port2, "/"));
      assert.ok(!app.stdout.includes(state) && !app.stderr.includes(state));
    } finally {
      await app.stop();
      app.cleanup();
      rmSync(logDir, { recursive: true, force: true });
    }
  });

  test("a browser that cannot be opened fails the sign-in at once with the opener's text and unlocks the form", { timeout: 300000 }, async () => {
    const logDir = mkdtempSync(join(tmpdir(), "tavro-e2e-opened-"));
    const scenario = `
      ${SCENARIO_HELPERS}
      const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text && !b.disabled);
      (async () => {
        (await find(() => button("Continue with Google"))).click();
        say("error: " + (await find(() => document.querySelector(".signin-error")?.textContent)));
        await find(() => button("Continue with Google"));
        say("unlocked");
      })().catch((e) => say("failed " + e));
    `;
    // The desktop's opener fails: the test hook's log cannot be written.
    const app = startApp(display.display, {
      scenario,
      env: { TAVRO_PLATFORM_URL: PLATFORM, TAVRO_PLATFORM_PUBKEY: PUBKEY, TAVRO_TEST_OPEN_LOG: join(logDir, "missing", "opened.txt") },
    });
    try {
      // Well inside the 300 s the sign-in would otherwise wait for a browser.
      assert.equal(await app.waitDiag(/tick: e2e (error|failed)/), "[webview] tick: e2e error: no browser could be started (No such file or directory)");
      assert.equal(await app.waitDiag(/tick: e2e (unlocked|failed)/), "[webview] tick: e2e unlocked");
      // The start address (its port, device id and state) reaches no log.
      assert.ok(!app.stdout.includes("/v1/oauth/start") && !app.stderr.includes("/v1/oauth/start"), app.stderr);
    } finally {
      await app.stop();
      app.cleanup();
      rmSync(logDir, { recursive: true, force: true });
    }
  });
});
