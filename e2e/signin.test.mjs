// Sign-in in the real application against the identity service's own emulator (started
// here on free ports, emptied before each case): password sign-in, a mailed link opened
// through the desktop's link handler and the running instance, a pasted link (a used code
// refused, a fresh one accepted), and a link given to the first start. No password, code or
// key reaches any output of the application or any file but the session and pending files.
import { test, describe, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startDisplay, startApp, waitFor, binary, findWindows, windowInfo, SCENARIO_HELPERS } from "./lib.mjs";
import { startEmulator, EMULATOR_KEY } from "../scripts/identity-emulator/emulator.mjs";

const LINK_FILE = "e2e-link.txt";

// Page-side helpers of the scenario scripts: a diagnostic line, waiting for what the page
// renders later, and typing as the web view delivers it.
const PRELUDE = `${SCENARIO_HELPERS}
  const enabled = (text) => { const b = byText("button", text); return b && !b.disabled ? b : null; };
  // The form's first step of a link sign-in, from the gate to the "Sent." hint.
  const requestLink = async (email) => {
    await find(() => $(".welcome-gate"));
    type(await find(() => $("input[type=email]")), email);
    (await find(() => enabled("Email me a sign-in link"))).click();
    await find(() => $(".signin-hint"));
    say("link sent");
  };
  const gateGone = () => !$(".welcome-gate") && $(".shell");
`;

/** The link the test hands the page, numbered so the page knows a new one from the last. */
function linkReader(dataHome) {
  const path = join(dataHome, "app.tavro.zive", "tavro-media", LINK_FILE);
  return `
  const nextLink = (n) => find(async () => {
    const t = await __tavroTest.host.invoke("plugin:fs|read_text_file", { path: ${JSON.stringify(path)} });
    return t.startsWith(n + " ") ? t.slice(String(n).length + 1) : null;
  });`;
}

function handLink(dataHome, n, link) {
  const dir = join(dataHome, "app.tavro.zive", "tavro-media");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, LINK_FILE + ".tmp"), `${n} ${link}`);
  renameSync(join(dir, LINK_FILE + ".tmp"), join(dir, LINK_FILE));
}

/** A link as the emulator lists it, without the emulator's own key. */
function pasteable(oobLink) {
  const u = new URL(oobLink);
  u.searchParams.delete("apiKey");
  return u.toString();
}

/** Every file below a folder, with what it holds (sockets and the like skipped). */
function filesBelow(dir, out = []) {
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = lstatSync(p);
    if (st.isDirectory()) filesBelow(p, out);
    else if (st.isFile() && st.size < 8 << 20) out.push(p);
  }
  return out;
}

/** No secret in the application's outputs or in any file it wrote, but the two private ones. */
function assertNoSecrets(app, secrets) {
  const own = new Set(["session.json", "pending-signin.json", LINK_FILE, "scenario.js"]);
  const places = [
    ["standard output", app.stdout],
    ["standard error", app.stderr],
    ...filesBelow(app.dir)
      .concat(app.dataHome.startsWith(app.dir) ? [] : filesBelow(app.dataHome))
      .filter((p) => !own.has(p.split("/").pop()))
      .map((p) => [p, readFileSync(p, "latin1")]),
  ];
  for (const s of secrets) {
    assert.ok(s.length >= 6, "a secret worth looking for");
    for (const [where, text] of places) assert.ok(!text.includes(s), `a secret reached ${where}`);
  }
}

function mode(path) {
  return statSync(path).mode & 0o777;
}

describe("sign-in against the identity emulator", () => {
  let display;
  let emu;
  let emuDir;

  before(async () => {
    display = await startDisplay({ wm: false });
    emuDir = mkdtempSync(join(tmpdir(), "tavro-e2e-identity-"));
    emu = await startEmulator({ dir: join(emuDir, "emulator"), env: { XDG_CONFIG_HOME: join(emuDir, "config") } });
  }, { timeout: 300000 });

  after(async () => {
    await emu?.stop();
    display?.stop();
    if (emuDir) rmSync(emuDir, { recursive: true, force: true });
  });

  beforeEach(() => emu.reset());

  const rest = (op, body) =>
    fetch(`${emu.url}/v1/accounts:${op}?key=${EMULATOR_KEY}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    }).then((r) => r.json());
  // The newest code mailed to the address, other than `not` (the emulator drops used ones).
  const codeFor = (email, not) =>
    waitFor(`a sign-in code for ${email}`, async () =>
      (await emu.oobCodes()).filter((c) => c.email === email && c.requestType === "EMAIL_SIGNIN" && c.oobCode !== not).pop(),
    );

  test("password sign-in of an account made by sign-up; a wrong password and an unknown address are refused", { timeout: 300000 }, async () => {
    const email = "dj.password@example.com";
    const password = "Corr3ct-Horse-Battery";
    assert.ok((await rest("signUp", { email, password, returnSecureToken: true })).idToken);
    const app = startApp(display.display, {
      env: emu.env,
      scenario: `${PRELUDE}
        run(async () => {
          await find(() => $(".welcome-gate"));
          byText("button", "Use a password instead").click();
          const attempt = async (label, e, p) => {
            // Flipping the mode twice clears the last error, so the next one is fresh.
            (await find(() => byText("button", "Use an emailed sign-in link instead"))).click();
            (await find(() => byText("button", "Use a password instead"))).click();
            await find(() => !$(".signin-error") && $("input[type=password]"));
            type($("input[type=email]"), e);
            type($("input[type=password]"), p);
            (await find(() => enabled("Sign in"))).click();
            const r = await find(() => (gateGone() ? "gone" : enabled("Sign in") && $(".signin-error")?.textContent));
            say(label + ": " + r);
          };
          await attempt("unknown", "nobody@example.com", ${JSON.stringify(password)});
          await attempt("wrong", ${JSON.stringify(email)}, "not-the-password");
          await attempt("right", ${JSON.stringify(email)}, ${JSON.stringify(password)});
        });`,
    });
    try {
      const seen = [];
      for (const label of ["unknown", "wrong", "right"]) seen.push(await app.waitDiag(new RegExp(`tick: e2e (${label}|failed)`), 90000));
      assert.deepEqual(seen, [
        "[webview] tick: e2e unknown: email or password incorrect",
        "[webview] tick: e2e wrong: email or password incorrect",
        "[webview] tick: e2e right: gone",
      ]);
      await app.waitDiag("tick: signed in");
      const session = join(app.dataHome, "app.tavro.zive", "session.json");
      assert.equal(readFileSync(session, "utf8"), JSON.stringify({ email }));
      assert.equal(mode(session), 0o600);
      assert.ok(!existsSync(join(app.dataHome, "app.tavro.zive", "pending-signin.json")));
      await app.stop();
      assertNoSecrets(app, [password, "not-the-password", EMULATOR_KEY]);
    } finally {
      await app.stop();
      app.cleanup();
    }
  });

  test("a mailed link opened through the desktop reaches the running instance once and the gate gives way", { timeout: 300000 }, async () => {
    const email = "dj.link@example.com";
    const app = startApp(display.display, {
      env: emu.env,
      scenario: `${PRELUDE}
        run(async () => {
          await requestLink(${JSON.stringify(email)});
          await find(gateGone);
          say("gate gone");
        });`,
    });
    try {
      assert.equal(await app.waitDiag(/tick: e2e (link sent|failed)/, 90000), "[webview] tick: e2e link sent");
      const pending = join(app.dataHome, "app.tavro.zive", "pending-signin.json");
      const record = JSON.parse(readFileSync(pending, "utf8"));
      assert.deepEqual(Object.keys(record), ["email", "device_id", "device_name"]);
      assert.equal(record.email, email);
      assert.match(record.device_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(record.device_name, "TAVRO Zive");
      assert.equal(mode(pending), 0o600);

      const { oobCode } = await codeFor(email);
      const link = `tavro-live://signin?mode=signIn&oobCode=${oobCode}&lang=en`;
      // The desktop starts a second instance for the link; it hands it over and ends.
      const opened = spawnSync("xdg-open", [link], { env: app.env, encoding: "utf8", timeout: 60000 });
      assert.equal(opened.status, 0, opened.stderr);
      assert.equal(await app.waitDiag(/tick: e2e (gate gone|failed)/, 90000), "[webview] tick: e2e gate gone");
      await waitFor("the completion line", () => app.stdout.includes("[account] deep-link sign-in complete"));

      const count = (text, s) => s.split(text).length - 1;
      assert.equal(count("[account] deep-link sign-in complete", app.stdout), 1);
      assert.equal(count("[account] deep-link sign-in failed", app.stdout), 0);
      assert.ok(app.stdout.includes("[deeplink] tavro-live://signin\n"));
      assert.equal(app.diagLines().filter((l) => l.includes("tick: account updated (deep link)")).length, 1);
      assert.equal(readFileSync(join(app.dataHome, "app.tavro.zive", "session.json"), "utf8"), JSON.stringify({ email }));
      assert.ok(!existsSync(pending));
      await app.stop();
      assertNoSecrets(app, [oobCode, EMULATOR_KEY]);
    } finally {
      await app.stop();
      app.cleanup();
    }
  });

  test("a pasted link whose code was used is refused; a fresh link pasted signs in", { timeout: 300000 }, async () => {
    const email = "dj.paste@example.com";
    const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-paste-"));
    const app = startApp(display.display, {
      env: emu.env,
      dataHome,
      scenario: `${PRELUDE}${linkReader(dataHome)}
        run(async () => {
          await requestLink(${JSON.stringify(email)});
          const paste = async (n) => {
            const input = await find(() => $('input[placeholder="paste the sign-in link here"]'));
            type(input, "  " + (await nextLink(n)) + " ");
            (await find(() => enabled("Continue"))).click();
          };
          await paste(1);
          say("pasted error: " + (await find(() => enabled("Continue") && $(".signin-error")?.textContent)));
          (await find(() => enabled("Send a fresh link"))).click();
          await find(() => !$(".signin-error") && enabled("Send a fresh link"));
          say("fresh sent");
          await paste(2);
          await find(gateGone);
          say("gate gone");
        });`,
    });
    try {
      assert.equal(await app.waitDiag(/tick: e2e (link sent|failed)/, 90000), "[webview] tick: e2e link sent");
      const first = await codeFor(email);
      // Someone used the code already.
      assert.ok((await rest("signInWithEmailLink", { email, oobCode: first.oobCode })).idToken);
      handLink(dataHome, 1, pasteable(first.oobLink));
      assert.equal(
        await app.waitDiag(/tick: e2e (pasted error|failed)/, 90000),
        "[webview] tick: e2e pasted error: that link is invalid — request a fresh one",
      );
      assert.equal(await app.waitDiag(/tick: e2e (fresh sent|failed)/, 90000), "[webview] tick: e2e fresh sent");
      const second = await codeFor(email, first.oobCode);
      assert.notEqual(second.oobCode, first.oobCode);
      handLink(dataHome, 2, pasteable(second.oobLink));
      assert.equal(await app.waitDiag(/tick: e2e (gate gone|failed)/, 90000), "[webview] tick: e2e gate gone");
      await app.waitDiag("tick: signed in (link)");
      assert.equal(readFileSync(join(dataHome, "app.tavro.zive", "session.json"), "utf8"), JSON.stringify({ email }));
      // Pasting leaves the pending sign-in in place.
      assert.equal(JSON.parse(readFileSync(join(dataHome, "app.tavro.zive", "pending-signin.json"), "utf8")).email, email);
      await app.stop();
      assertNoSecrets(app, [first.oobCode, second.oobCode, EMULATOR_KEY]);
    } finally {
      await app.stop();
      app.cleanup();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });

  test("a link given to the first start is completed once set-up is done", { timeout: 300000 }, async () => {
    const email = "dj.first@example.com";
    await rest("sendOobCode", { requestType: "EMAIL_SIGNIN", email, continueUrl: "http://localhost/signin" });
    const { oobCode } = await codeFor(email);
    // The pending sign-in, as a start that asked for the link left it.
    const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-first-"));
    mkdirSync(join(dataHome, "app.tavro.zive"), { recursive: true });
    writeFileSync(
      join(dataHome, "app.tavro.zive", "pending-signin.json"),
      JSON.stringify({ email, device_id: "0b0c1c3e-8d27-4d6b-9a51-4f0f7c7b2a10", device_name: "TAVRO Zive" }),
      { mode: 0o600 },
    );
    const app = startApp(display.display, {
      env: emu.env,
      dataHome,
      args: [`tavro-live://signin?oobCode=${oobCode}&mode=signIn`],
      scenario: `${PRELUDE}
        run(async () => {
          await find(gateGone);
          say("gate gone");
        });`,
    });
    try {
      assert.equal(await app.waitDiag(/tick: e2e (gate gone|failed)/, 90000), "[webview] tick: e2e gate gone");
      await waitFor("the completion line", () => app.stdout.includes("[account] deep-link sign-in complete"));
      assert.equal(app.stdout.split("[account] deep-link sign-in").length - 1, 1);
      assert.equal(readFileSync(join(dataHome, "app.tavro.zive", "session.json"), "utf8"), JSON.stringify({ email }));
      assert.ok(!existsSync(join(dataHome, "app.tavro.zive", "pending-signin.json")));
      await app.stop();
      assertNoSecrets(app, [oobCode, EMULATOR_KEY]);
    } finally {
      await app.stop();
      app.cleanup();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });

  test("a second start without a link only hands over and ends", { timeout: 300000 }, async () => {
    const app = startApp(display.display, { env: emu.env });
    try {
      await app.waitDiag("tick:");
      const second = spawnSync(binary, [], { env: app.env, encoding: "utf8", timeout: 60000 });
      assert.equal(second.status, 0, second.stderr);
      assert.equal(app.proc.exitCode, null, "the first instance runs on");
      assert.ok(!app.stdout.includes("[deeplink]"));
      assert.ok(!app.stdout.includes("[account]"));
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
});

describe("second starts under a window manager", () => {
  const display = suiteDisplay({ wm: true });

  test("a second start's focus request leaves a minimised control window minimised", { timeout: 300000 }, async () => {
    const app = startApp(display.display);
    try {
      await app.waitDiag("tick:");
      const d = display.display;
      const id = await waitFor("the control window", () => findWindows(d, "TAVRO Zive")[0]);
      await waitFor("the control window on screen", () => windowInfo(d, id).mapped);
      execFileSync("xdotool", ["windowminimize", "--sync", id], { env: { ...process.env, DISPLAY: d } });
      // Two hand-overs, one after the other: the second is answered only after the first's
      // focus request has gone to the window manager.
      for (const link of ["tavro-live://first", "tavro-live://second"]) {
        const second = spawnSync(binary, [link], { env: app.env, encoding: "utf8", timeout: 60000 });
        assert.equal(second.status, 0, second.stderr);
        await waitFor(`the ${link} line`, () => app.stdout.includes(`[deeplink] ${link}\n`));
      }
      assert.equal(windowInfo(d, id).mapped, false, "the control window was restored");
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
});
