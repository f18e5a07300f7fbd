// The About card in the real application, driven by real clicks: the rows it shows, the
// usage-statistics switch written to the store file and honoured by the host's usage events
// (a collector of the test's own on 127.0.0.1), and Replay bringing back the tour that was
// skipped.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, renameSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clickAt, findWindows, startApp, suiteDisplay, waitFor, windowOrigin, HANG_MS } from "./lib.mjs";

function signedInDataHome() {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-about-"));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email: "dj@example.com" }), { mode: 0o600 });
  return dataHome;
}

/** An analytics collector: records every body posted to /capture/. */
async function startCollector() {
  const events = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/capture/") events.push(JSON.parse(body));
      res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { events, url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => server.close(r)) };
}

/** Asks the page for a usage event named after the word (read by the scenario below). */
function askProbe(dataHome, word) {
  const dir = join(dataHome, "app.tavro.zive", "tavro-media");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "e2e-probe.txt.tmp"), word);
  renameSync(join(dir, "e2e-probe.txt.tmp"), join(dir, "e2e-probe.txt"));
}

const setting = (dataHome, key) =>
  execFileSync("sqlite3", [join(dataHome, "app.tavro.zive", "tavro.db"), `SELECT value FROM settings WHERE key='${key}'`], {
    encoding: "utf8",
  }).trim();

// Says where the next thing to click is (once it holds still) and what the card shows.
const scenario = (dataHome) => `
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  // A usage event each time the test asks, sent the way the page's own events go.
  let probed = "";
  setInterval(async () => {
    try {
      const word = await __tavroTest.host.invoke("plugin:fs|read_text_file", { path: ${JSON.stringify(join(dataHome, "app.tavro.zive", "tavro-media", "e2e-probe.txt"))} });
      if (word !== probed) {
        probed = word;
        await __tavroTest.host.invoke("track_event", { event: "e2e_probe_" + word, props: { step: word } });
        __tavroTest.host.invoke("output_diag", { text: "tick: e2e probed " + word });
      }
    } catch {}
  }, 150);
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const at = (el) => { const r = el && el.getBoundingClientRect(); return r && r.width > 0 ? Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2) : null; };
  const named = (sel, t) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === t);
  let seen = "", said = "";
  setInterval(() => {
    let d = null;
    const card = document.querySelector(".about-card");
    if (named(".tour-card button", "I'll explore on my own")) d = "skip " + at(named(".tour-card button", "I'll explore on my own"));
    else if (card && !card.closest("[hidden]")) {
      const rows = [...card.querySelectorAll(".about-row")].map((r) => r.firstElementChild.textContent + "=" + r.lastElementChild.textContent);
      const sw = card.querySelector('[role="switch"]');
      d = "card " + JSON.stringify(rows) + " switch=" + sw.getAttribute("aria-checked") + " sw@ " + at(sw) + " replay@ " + at(named(".about-card button", "Replay"));
    } else if (document.querySelector(".shell")) d = "rail " + at(document.querySelector('.rail [data-tour="system"]'));
    if (d && d === seen && d !== said) { said = d; say(d); }
    seen = d;
  }, 200);
`;

describe("About card", () => {
  const display = suiteDisplay();

  test("shows what runs, writes the usage-statistics switch that the usage events honour, and replays the skipped tour", { timeout: 300000 }, async () => {
    const dataHome = signedInDataHome();
    const d = display.display;
    const collector = await startCollector();
    const app = startApp(d, {
      dataHome,
      scenario: scenario(dataHome),
      env: { TAVRO_ANALYTICS_URL: collector.url, TAVRO_ANALYTICS_KEY: "phc_e2e_project_key" },
    });
    const names = () => collector.events.map((e) => e.event);
    const point = (line, tag) => {
      const m = new RegExp(tag + " (\\d+) (\\d+)").exec(line);
      return [Number(m[1]), Number(m[2])];
    };
    try {
      const control = await waitFor("the control window", () => findWindows(d, "TAVRO Zive")[0]);
      const click = ([x, y]) => {
        const o = windowOrigin(d, control);
        clickAt(d, o.x + x, o.y + y);
      };
      click(point(await app.waitDiag("tick: e2e skip "), "skip"));
      click(point(await app.waitDiag("tick: e2e rail "), "rail"));
      const first = await app.waitDiag("tick: e2e card ");
      const rows = JSON.parse(/card (\[.*\]) switch/.exec(first)[1]);
      assert.equal(rows[0], "TAVRO Zive=v1.2.1");
      assert.match(rows[1], /^Visual engine=engineApi \d+\.\d+\.\d+$/);
      assert.match(rows[2], /^Worlds=\d+ available$/);
      assert.notEqual(rows[2], "Worlds=0 available");
      assert.equal(rows[3], "Guided tour=Replay");
      assert.match(first, /switch=true/);
      assert.equal(setting(dataHome, "analytics.enabled"), "");

      // A click that comes too soon after the last one can be taken as its second half:
      // the flip is waited for, and the click repeated when it did not come.
      const flip = async (line, to) => {
        const before = app.diagLines().length;
        const fresh = () => app.diagLines().slice(before).find((l) => l.includes("tick: e2e card ") && l.includes("switch=" + to));
        for (let i = 0; i < 3; i++) {
          // Where the page says the switch is now: the system view can still be settling.
          const latest = app.diagLines().filter((l) => l.includes("tick: e2e card ")).pop() ?? line;
          click(point(latest, "sw@"));
          const got = await waitFor("the switch " + to, fresh, 5000).catch(() => null);
          if (got) return got;
        }
        throw new Error("the switch did not turn " + to);
      };
      // With the switch on, the launch and the page's view change reach the collector.
      await waitFor("the view change at the collector", () => names().includes("view_opened"), HANG_MS);
      assert.equal(names()[0], "app_launched");
      const launched = collector.events[0];
      assert.equal(launched.api_key, "phc_e2e_project_key");
      assert.equal(launched.properties.os, "linux");
      assert.equal(launched.properties.app, "tavro-live");
      assert.equal(setting(dataHome, "device.id"), JSON.stringify(launched.distinct_id));
      assert.deepEqual(collector.events.find((e) => e.event === "view_opened").properties.view, "system");

      const off = await flip(first, "false");
      await waitFor("false in the store", () => setting(dataHome, "analytics.enabled") === "false", HANG_MS);
      askProbe(dataHome, "off");
      await app.waitDiag("tick: e2e probed off", HANG_MS);
      await flip(off, "true");
      await waitFor("true in the store", () => setting(dataHome, "analytics.enabled") === "true", HANG_MS);
      askProbe(dataHome, "on");
      // Events go out one at a time in order: once the later one is in, the earlier one
      // would have been too.
      await waitFor("the event sent after switching on", () => names().includes("e2e_probe_on"), HANG_MS);
      assert.ok(!names().includes("e2e_probe_off"), "an event recorded while switched off reached the collector: " + names());
      assert.deepEqual(collector.events.find((e) => e.event === "e2e_probe_on").properties.step, "on");
      assert.ok(collector.events.every((e) => e.distinct_id === launched.distinct_id));

      // Skipped, so it never starts by itself again; Replay still brings it.
      assert.equal(setting(dataHome, "onboard.v3"), "1");
      click(point(app.diagLines().filter((l) => l.includes("tick: e2e card ")).pop(), "replay@"));
      await waitFor("the welcome card again", () => app.diagLines().filter((l) => l.includes("tick: e2e skip ")).length === 2);
    } catch (e) {
      console.log(app.diagLines().filter((l) => /e2e|err:/.test(l)).slice(-20).join("\n"));
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
      await collector.stop();
    }
  });
});
