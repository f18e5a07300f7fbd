// The coach tour in the real application: it starts by itself on a first run, each step is
// met by the real action with real pointer clicks and keys (through the spotlight, which
// lets them pass), and after the last card the seen marker keeps it from starting again.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clickAt, findWindows, pressKey, startApp, startDisplay, waitFor, windowOrigin, HANG_MS } from "./lib.mjs";
import { startPulse } from "./pulse.mjs";

/** A data folder with a stored session and one favourite world, so that a pad exists. */
function firstRunDataHome() {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-tour-"));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email: "dj@example.com" }), { mode: 0o600 });
  execFileSync("sqlite3", [
    join(dir, "tavro.db"),
    "CREATE TABLE world_meta (world_id TEXT PRIMARY KEY, favorite INTEGER NOT NULL DEFAULT 0, " +
      "hidden INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);" +
      "INSERT INTO world_meta VALUES ('source-field', 1, 0, 0);",
  ]);
  return dataHome;
}

function storedSetting(dataHome, key) {
  return execFileSync("sqlite3", [join(dataHome, "app.tavro.zive", "tavro.db"), `SELECT value FROM settings WHERE key='${key}'`], {
    encoding: "utf8",
  }).trim();
}

// The page says what the performer would click next and where, once that place has held
// still for three looks (the callout glides for 0.28 s, and a card that changes height
// moves it again).
const REPORTER = `
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  __tavroTest.host.listen("output-opened", () => say("output opened"));
  __tavroTest.host.listen("output-closed", () => say("output closed"));
  const $ = (s) => document.querySelector(s);
  const button = (t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t);
  const at = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return r.width > 0 ? Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2) : null; };
  const next = () => {
    if (!$(".shell")) return null;
    const eyebrow = $(".tour-eyebrow")?.textContent;
    if (eyebrow === "Welcome to TAVRO Zive") return ["welcome", button("Show me around")];
    if (eyebrow === "You're set") return ["finale", button("Start your show")];
    const count = $(".tour-count")?.textContent;
    if (!count) return $(".tour-layer") ? null : ["idle", $(".shell")];
    const n = Number(/STEP (\\d)/.exec(count)[1]);
    const done = !!$(".tour-done");
    const forward = button(n === 5 ? "Finish" : "Next");
    if (done) return ["step" + n + "-next", forward];
    if (n === 1) return ["step1-audio", $('[data-tour="audio"] select')];
    if (n === 2) return ["step2-next", forward];
    if (n === 3) return ["step3-pad", $('[data-tour="pads"] .pad')];
    if (n === 4) return ["step4-cut", [...$('[data-tour="transport"]').querySelectorAll("button")].find((b) => b.textContent.includes("Next"))];
    if (n === 5) return ["step5-present", $('[data-tour="outputs"] .present')];
    return null;
  };
  let seen = "", looks = 0, said = "";
  setInterval(() => {
    let d = null;
    try { const r = next(); d = r && at(r[1]) ? r[0] + " " + at(r[1]) : null; } catch { d = null; }
    looks = d === seen ? looks + 1 : 1;
    seen = d;
    if (d && looks >= 3 && d !== said) { said = d; say("do " + d); }
  }, 200);
`;

describe("coach tour", () => {
  let display, pa;
  before(async () => {
    display = await startDisplay();
    pa = await startPulse(["module-null-sink sink_name=test_sink rate=48000"]);
    pa.pactl("set-default-sink", "test_sink");
  });
  after(async () => {
    await pa?.stop();
    display?.stop();
  });

  test("a first run walks the whole tour by the real actions, and the marker keeps it from starting again", { timeout: 300000 }, async () => {
    const dataHome = firstRunDataHome();
    const env = { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH };
    const d = display.display;
    let app = startApp(d, { dataHome, env, scenario: REPORTER });
    try {
      const control = await waitFor("the control window", () => findWindows(d, "TAVRO Zive")[0]);
      const handled = new Set();
      const order = [];
      let last = null;
      while (!handled.has("idle")) {
        const line = await app
          .waitDiag((l) => {
            const m = /tick: e2e do (\S+) /.exec(l);
            // Before the tour has come up the page is idle too.
            return m && !handled.has(m[1]) && (m[1] !== "idle" || handled.has("finale"));
          }, last ? 10000 : 60000)
          .catch(() => null);
        if (line === null) {
          // A click can land while the web view is still busy with the one before (a closing
          // list, a view switch): the same place is clicked again, a few times at most.
          assert.ok(last && last.tries < 4 && !["step1-audio", "step5-present"].includes(last.what), `no progress after ${last?.what}`);
          last.tries += 1;
          // The place the page reported last: the callout may have moved since (a card
          // that changes height re-centres it).
          const latest = app.diagLines().filter((l) => l.includes(`tick: e2e do ${last.what} `)).pop();
          const [, , lx, ly] = /tick: e2e do (\S+) (\d+) (\d+)/.exec(latest);
          const o = windowOrigin(d, control);
          clickAt(d, o.x + Number(lx), o.y + Number(ly));
          continue;
        }
        const [, what, px, py] = /tick: e2e do (\S+) (\d+) (\d+)/.exec(line);
        handled.add(what);
        order.push(what);
        last = { what, px: Number(px), py: Number(py), tries: 0 };
        if (what === "idle") break;
        const o = windowOrigin(d, control);
        clickAt(d, o.x + Number(px), o.y + Number(py));
        if (what === "step1-audio") {
          // The click opens the source picker's list; the first real source is one step
          // down. The list opens a moment after the click (many moments on a loaded machine),
          // so the keys are tried until the step confirms that it hears the source.
          let heard = null;
          for (const end = Date.now() + 120000; !heard && Date.now() < end; ) {
            pressKey(d, "Down", "Return");
            heard = await app.waitDiag("tick: e2e do step1-next", 3000).catch(() => null);
          }
          assert.ok(heard, "a real source was picked");
        }
        if (what === "step5-present") {
          // The output covers the screen; the step's confirmation shows behind it, and the
          // performer takes the output off with Escape to reach Finish.
          await app.waitDiag("tick: e2e output opened");
          await app.waitDiag("tick: e2e do step5-next");
          handled.add("step5-next");
          const output = await waitFor("the output window", () => findWindows(d, "TAVRO Zive — Output")[0], HANG_MS);
          execFileSync("xdotool", ["windowactivate", "--sync", output], { env: { ...process.env, DISPLAY: d }, timeout: 5000 });
          pressKey(d, "Escape");
          await app.waitDiag("tick: e2e output closed");
          // The outputs card changes back and the callout with it: Finish is clicked where
          // the page reports it from now on, through the retry path below.
          last = { what: "step5-next", tries: 0 };
        }
      }
      assert.deepEqual(order, [
        "welcome",
        "step1-audio",
        "step1-next",
        "step2-next",
        "step3-pad",
        "step3-next",
        "step4-cut",
        "step4-next",
        "step5-present",
        "finale",
        "idle",
      ]);
      const lines = app.diagLines();
      assert.ok(lines.some((l) => l.includes("tick: pinned world 'source-field'")), "the pad pinned its world");
      await waitFor("the seen marker", () => storedSetting(dataHome, "onboard.v3") === "1", HANG_MS);
    } catch (e) {
      console.log(app.diagLines().filter((l) => /e2e|err:/.test(l)).slice(-40).join("\n"));
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
    }

    // The next start: no welcome card, and the marker is still there.
    app = startApp(d, {
      dataHome,
      env,
      scenario: `${REPORTER}
        setTimeout(() => say("after restart tour=" + !!document.querySelector(".tour-card, .tour-layer")), 6000);`,
    });
    try {
      await app.waitDiag("tick: e2e do idle");
      const line = await app.waitDiag("tick: e2e after restart");
      assert.ok(line.endsWith("tour=false"), line);
      assert.equal(storedSetting(dataHome, "onboard.v3"), "1");
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
});
