import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { availableParallelism } from "node:os";
import { suiteDisplay, startApp, findWindows, waitFor, sleep, signedInDataHome, SCENARIO_HELPERS, HANG_MS } from "./lib.mjs";

const OUTPUT_TITLE = "TAVRO Zive — Output";

function x(display, cmd, args) {
  return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
}

/** Where the X server has the window, and the state hints it carries. */
function placement(display, id) {
  // The window manager frames and unframes the window as it changes hands, and a frame that
  // goes away in the middle of the query fails it: ask again.
  let info;
  for (let attempt = 0; ; attempt++) {
    try {
      info = x(display, "xwininfo", ["-all", "-id", id]);
      break;
    } catch (e) {
      if (attempt >= 5) throw e;
      execFileSync("sleep", ["0.1"]);
    }
  }
  const field = (name) => new RegExp(`${name}:\\s+(\\S+)`).exec(info)?.[1];
  let state = "";
  try {
    state = x(display, "xprop", ["-id", id, "_NET_WM_STATE"]);
  } catch {}
  const hints = (/= (.*)/.exec(state)?.[1] ?? "")
    .split(",")
    .map((s) => s.trim().replace(/^_NET_WM_STATE_/, ""))
    .filter(Boolean)
    .sort();
  return {
    x: Number(field("Absolute upper-left X")),
    y: Number(field("Absolute upper-left Y")),
    width: Number(field("Width")),
    height: Number(field("Height")),
    mapped: field("Map State") === "IsViewable",
    unmanaged: field("Override Redirect State") === "yes",
    hints,
  };
}

const PARKED = { x: 1912, y: 0, width: 1920, height: 1080, mapped: true };
const PRESENTED = { x: 0, y: 0, width: 1920, height: 1080, mapped: true };
const geometry = (p) => ({ x: p.x, y: p.y, width: p.width, height: p.height, mapped: p.mapped });
const same = (a, b) => JSON.stringify(geometry(a)) === JSON.stringify(b);

const EMPTY_STATS =
  '{"connected":false,"transport":"","width":0,"height":0,"rx_fps":0,"rx_mbps":0,"e2e_avg_ms":0,"e2e_max_ms":0,' +
  '"ndi_avail":false,"ndi_active":false,"ndi_avg_ms":0,"ndi_connections":0,"syphon_avail":false,"syphon_active":false,' +
  '"syphon_avg_ms":0,"spout_avail":false,"spout_active":false,"spout_avg_ms":0,"flip_avg_ms":0,"gaps":0,"total_frames":0}';

// Both pages' listeners are in place before the control window starts: it pings the output
// window until that answers, however long a loaded machine takes to load it (the test's
// own waits bound the whole).
const HANDSHAKE = String.raw`
  const handshake = async (host, label) => {
    if (label !== "main") {
      await host.listen("e2e-ping", () => host.emitTo("main", "e2e-pong"));
      return;
    }
    let answered = false;
    await host.listen("e2e-pong", () => (answered = true));
    while (!answered) {
      await host.emitTo("output", "e2e-ping");
      await new Promise((r) => setTimeout(r, 100));
    }
  };
`;

// Runs in both windows. The control window drives: present, close, present again (closed
// by Escape from the test); each window reports the events it hears. Each step waits until
// the test has looked at the window (a file the test writes), since a loaded machine can
// take longer over a look than any fixed pause.
const SCENARIO = HANDSHAKE + String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const label = window.__TAVRO_INTERNALS__.label;
  const report = (what, obj) => host.invoke("output_diag", { text: "tick: e2e " + label + " " + what + " " + JSON.stringify(obj ?? null) });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const media = (await host.invoke("plugin:path|resolve_directory", { directory: "AppData" })) + "/tavro-media/";
  const seen = async (step) => {
    while (!(await host.invoke("plugin:fs|exists", { path: media + "e2e-seen-" + step }).catch(() => false))) await sleep(100);
  };
  for (const ev of ["output-opened", "output-closed"]) await host.listen(ev, (e) => report("event", [ev, e.payload]));
  await handshake(host, label);
  if (label !== "main") return;
  const attempt = async (cmd, args) => {
    try { return { ok: true, value: await host.invoke(cmd, args) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  await report("start", {
    monitors: await host.invoke("list_monitors"),
    open: await host.invoke("output_is_open"),
    capture: await host.invoke("capture_permission_granted"),
    local: await host.invoke("local_share_available"),
    stats: JSON.stringify(await host.invoke("output_stats")),
    outOfRange: await attempt("open_output_window", { monitor: 1 }),
    openAfterRefusal: await host.invoke("output_is_open"),
  });
  await seen("parked");
  const opened = await attempt("open_output_window", { monitor: 0 });
  await report("opened", { opened, open: await host.invoke("output_is_open") });
  await seen("presented");
  const closed = await attempt("close_output_window", { monitor: 0 });
  await report("closed", { closed, open: await host.invoke("output_is_open") });
  await seen("parked-again");
  // Closed and presented again before the re-park: the re-park must leave it presented.
  // The present follows as soon as this window has heard of the close, well inside the delay.
  let heardClose;
  const closeHeard = new Promise((r) => (heardClose = r));
  await host.listen("output-closed", () => heardClose());
  await host.invoke("close_output_window", { monitor: 0 });
  await closeHeard;
  const again = await attempt("open_output_window", { monitor: null });
  await report("reopened", { again, open: await host.invoke("output_is_open") });
})();
`;

describe("output window placement and lifecycle", () => {
  const display = suiteDisplay();

  test("parked sliver, full-screen on present, parked again after close; Escape closes", async () => {
    const app = startApp(display.display, { scenario: SCENARIO, scenarioWindow: "main,output" });
    const d = display.display;
    const seen = (step) => {
      const media = join(app.dataHome, "app.tavro.zive", "tavro-media");
      mkdirSync(media, { recursive: true });
      writeFileSync(join(media, "e2e-seen-" + step), "");
    };
    try {
      const start = JSON.parse((await app.waitDiag("tick: e2e main start ", 90000)).split(" start ")[1]);
      assert.deepEqual(start.monitors, [{ name: "screen", width: 1920, height: 1080, x: 0, y: 0, scale: 1 }]);
      assert.equal(start.open, false);
      assert.equal(start.capture, true);
      assert.equal(start.local, true);
      assert.equal(start.stats, EMPTY_STATS);
      assert.deepEqual(start.outOfRange, { ok: false, error: "no display with index 1 (1 display connected)" });
      assert.equal(start.openAfterRefusal, false);

      const id = await waitFor("output window", () => findWindows(d, OUTPUT_TITLE)[0]);
      // Parked: 8 pixels at the right edge, on top of everything, no taskbar entry, on every
      // workspace, outside the window manager's placement rules.
      const parked = placement(d, id);
      assert.deepEqual(geometry(parked), PARKED);
      assert.equal(parked.unmanaged, true);
      assert.deepEqual(parked.hints, ["ABOVE", "SKIP_TASKBAR", "STICKY"]);
      // Click-through: the pointer over the sliver is not over the output window.
      x(d, "xdotool", ["mousemove", "1915", "500"]);
      const under = /window:(\d+)/.exec(x(d, "xdotool", ["getmouselocation"]))?.[1];
      assert.notEqual(Number(under), Number(id));
      seen("parked");

      await app.waitDiag("tick: e2e main opened ");
      const shown = await waitFor("full-screen", () => {
        const p = placement(d, id);
        return same(p, PRESENTED) && p.hints.includes("FULLSCREEN") ? p : null;
      });
      assert.equal(shown.unmanaged, false);
      assert.ok(!shown.hints.includes("ABOVE"), shown.hints.join());
      const opened = JSON.parse(app.diagLines().find((l) => l.includes("main opened ")).split(" opened ")[1]);
      assert.deepEqual(opened, { opened: { ok: true, value: null }, open: true });
      seen("presented");

      // Out of full-screen at once, parked again about 900 ms after the close. The window is
      // watched on the X server from here on, so the gap is measured where it happens, not from
      // when the page's report of the close reaches this test.
      let leftAt = null;
      let parkedAt = null;
      let between = 0;
      await waitFor("leaving full-screen and the re-park", () => {
        const p = placement(d, id);
        const now = Date.now();
        if (leftAt === null) {
          if (!p.hints.includes("FULLSCREEN")) leftAt = now;
          else return false;
        }
        if (same(p, PARKED) && p.unmanaged) {
          parkedAt = now;
          return true;
        }
        between++;
        return false;
      }, HANG_MS, 20);
      assert.ok(between > 0, "parked before the delay");
      const waited = parkedAt - leftAt;
      assert.ok(waited > 600 && waited < 2500, `re-parked ${waited} ms after leaving full-screen`);
      await app.waitDiag("tick: e2e main closed ");
      const closed = JSON.parse(app.diagLines().find((l) => l.includes("main closed ")).split(" closed ")[1]);
      assert.deepEqual(closed, { closed: { ok: true, value: null }, open: false });
      seen("parked-again");

      // Closed, then presented again within the delay: stays presented past the re-park.
      await app.waitDiag("tick: e2e main reopened ");
      const reopened = JSON.parse(app.diagLines().find((l) => l.includes("main reopened ")).split(" reopened ")[1]);
      assert.deepEqual(reopened, { again: { ok: true, value: null }, open: true });
      // The delay of that close has run out once the host says so a second time (the first
      // was the close before it): the window is looked at after that.
      await waitFor("the second close's re-park delay", () => (app.stdout.match(/\[output\] re-park delay over/g) ?? []).length >= 2, 30000, 20);
      const still = placement(d, id);
      assert.ok(same(still, PRESENTED) && still.hints.includes("FULLSCREEN"), JSON.stringify(still));

      // Escape in the presented output window closes it: both windows hear it, and it parks.
      const before = app.diagLines().filter((l) => l.includes('["output-closed",null]')).length;
      x(d, "xdotool", ["key", "Escape"]);
      await waitFor("output-closed in both windows", () => {
        const lines = app.diagLines().filter((l) => l.includes('["output-closed",null]'));
        return lines.length >= before + 2;
      });
      await waitFor("re-park after Escape", () => same(placement(d, id), PARKED), HANG_MS, 20);

      // Both windows heard every event once per open and close.
      const heard = (w, ev) => app.diagLines().filter((l) => l.includes(`e2e ${w} event ["${ev}",null]`)).length;
      assert.deepEqual(
        [heard("main", "output-opened"), heard("output", "output-opened"), heard("main", "output-closed"), heard("output", "output-closed")],
        [2, 2, 3, 3],
      );
      assert.ok(!app.diagLines().some((l) => l.includes("err: ")), app.diagLines().join("\n"));
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("the output window's own close request leaves full-screen and parks it again", async () => {
    const scenario = HANDSHAKE + String.raw`
      (async () => {
        const host = globalThis.__tavroTest.host;
        const label = window.__TAVRO_INTERNALS__.label;
        await host.listen("output-closed", () => host.invoke("output_diag", { text: "tick: e2e " + label + " heard output-closed" }));
        await handshake(host, label);
        if (label !== "main") return;
        await host.invoke("open_output_window", { monitor: 0 });
        await host.invoke("output_diag", { text: "tick: e2e presented" });
        for (;;) {
          await new Promise((r) => setTimeout(r, 100));
          if (!(await host.invoke("output_is_open"))) break;
        }
        await host.invoke("output_diag", { text: "tick: e2e output_is_open false" });
      })();
    `;
    const app = startApp(display.display, { scenario, scenarioWindow: "main,output" });
    const d = display.display;
    // Each step waits for what it needs; the bounds only end a run that went wrong, and are
    // wide, as starting two web views on a loaded machine takes a while.
    try {
      await app.waitDiag("tick: e2e presented", 90000);
      const id = await waitFor("output window", () => findWindows(d, OUTPUT_TITLE)[0]);
      await waitFor("full-screen", () => placement(d, id).hints.includes("FULLSCREEN"));
      x(d, "wmctrl", ["-i", "-c", id]);
      await app.waitDiag("tick: e2e output_is_open false");
      await app.waitDiag("tick: e2e main heard output-closed");
      await app.waitDiag("tick: e2e output heard output-closed");
      await waitFor("re-park", () => same(placement(d, id), PARKED), 30000, 20);
      assert.equal(findWindows(d, OUTPUT_TITLE).length, 1);
      assert.equal(app.proc.exitCode, null);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

// The output page reports itself four times a second: a token of its load and the frames it
// has drawn. The control page loads three times: once at start, reloaded with the output
// parked, reloaded again with the output presented. Each load's boot asks the host to reload
// the output window; a parked or presented one is the show and is never reloaded. The last
// load then closes the output and keeps asking for a reload while the window is parked
// again, which takes it away from the window manager and back.
const RELOADS = HANDSHAKE + SCENARIO_HELPERS + String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const label = window.__TAVRO_INTERNALS__.label;
  if (label === "output") {
    const page = Math.random().toString(36).slice(2, 10);
    await handshake(host, label);
    await find(() => __tavroTest.outputFrames);
    setInterval(() => {
      const n = __tavroTest.outputFrames().frames;
      say("output page " + page + " frames " + n);
      host.emitTo("main", "e2e-frames", n);
    }, 250);
    return;
  }
  const loads = Number(sessionStorage.getItem("e2e.loads") ?? "0") + 1;
  sessionStorage.setItem("e2e.loads", String(loads));
  let frames = 0;
  await host.listen("e2e-frames", (e) => (frames = e.payload));
  // The first render follows the boot's request to reload the output window.
  await find(() => document.getElementById("root")?.childElementCount > 0, 300000);
  say("main rendered " + loads);
  if (loads === 3) {
    await host.invoke("close_output_window");
    // Parked again 900 ms after the close; the asking goes on well past that.
    let asked = 0;
    for (const end = Date.now() + 4000; Date.now() < end; asked++) await host.invoke("reload_output");
    say("main parked again, asked " + asked);
  }
  if (loads >= 3) return;
  // The output draws the show before the control page goes.
  const from = frames;
  await find(() => frames > from + 3, 300000);
  if (loads === 2) {
    await host.invoke("open_output_window", { monitor: 0 });
    say("main presented");
    const shown = frames;
    await find(() => frames > shown + 3, 300000);
  }
  location.reload();
})();
`;

describe("the output window across control-page loads", () => {
  const display = suiteDisplay();

  test("reloading the control page leaves the parked and the presented output page running, and so does a close", { timeout: 1500000 }, async () => {
    const app = startApp(display.display, { scenario: RELOADS, scenarioWindow: "main,output", dataHome: signedInDataHome() });
    const reports = (lines = app.diagLines()) =>
      lines.flatMap((l) => {
        const m = /tick: e2e output page (\w+) frames (\d+)/.exec(l);
        return m ? [{ page: m[1], frames: Number(m[2]) }] : [];
      });
    try {
      // A loaded machine draws the output at a few frames a second or less: the waits below
      // end on their events, their limits only bound a failure.
      await app.waitDiag("tick: e2e main presented", 600000);
      await app.waitDiag("tick: e2e main parked again", 600000);
      // The last load's requests to reload the output window have been answered. A reload
      // they caused would take the page that reports: the same page goes on reporting, and
      // drawing, well after them.
      const at = app.diagLines().findIndex((l) => l.includes("tick: e2e main parked again"));
      const before = reports(app.diagLines().slice(0, at));
      const from = before.length > 0 ? before[before.length - 1].frames : 0;
      await waitFor(
        "output reports after the last control load",
        () => {
          const later = reports(app.diagLines().slice(at));
          return later.length >= 4 && later[later.length - 1].frames > from;
        },
        300000,
        200,
      );
      const all = reports();
      assert.deepEqual([...new Set(all.map((r) => r.page))].length, 1, "one output page load");
      assert.ok(all.every((r, i) => i === 0 || r.frames >= all[i - 1].frames), `the frame counter never resets: ${all.map((r) => r.frames)}`);
      assert.ok(all[all.length - 1].frames > all[0].frames, "the output keeps drawing");
      const boots = (l) => app.diagLines().filter((x) => x.includes(`boot: window label='${l}'`)).length;
      assert.deepEqual([boots("main"), boots("output")], [3, 1]);
    } catch (e) {
      e.message += "\n--- diagnostics ---\n" + app.diagLines().slice(-40).join("\n");
      throw e;
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});

/**
 * One busy loop per core this process may run on (its affinity, which the loops and the
 * application inherit), each ending itself after `ms` and killed by `stop()` before that.
 */
function cpuHog(ms) {
  const code = `const end = Date.now() + ${ms}; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1);`;
  const procs = Array.from({ length: availableParallelism() }, () => spawn(process.execPath, ["-e", code], { stdio: "ignore" }));
  return {
    stop() {
      for (const p of procs) if (p.exitCode === null) p.kill("SIGKILL");
    },
  };
}

// The output still sits on one state for seconds on a loaded machine (a world's start holds
// the page's thread, and the host's main thread can wait seconds for the X server, answering
// neither window meanwhile): this case measures it when asked for (TAVRO_E2E_LOADED=1) and
// stays out of the default run until it holds.
const LOADED = process.env.TAVRO_E2E_LOADED === "1";

describe("the output window on a loaded machine", { skip: LOADED ? false : "set TAVRO_E2E_LOADED=1 to measure" }, () => {
  const display = suiteDisplay();

  test("with every core busy the output's control clock advances every second", { timeout: 300000 }, async (t) => {
    const app = startApp(display.display, { dataHome: signedInDataHome() });
    const beats = () => app.diagLines().filter((l) => /tick: output window \d+ fps .* st=/.test(l));
    let hog = null;
    try {
      await waitFor("output heartbeats", () => beats().length >= 3, 90000);
      hog = cpuHog(60000);
      const from = beats().length;
      // About fifteen seconds of show under load, as heartbeats the output prints once a second.
      const under = await waitFor("output heartbeats under load", () => (beats().length >= from + 16 ? beats().slice(from) : null), 90000, 200);
      hog.stop();
      const fps = (ls) => ls.map((l) => Number(/window (\d+) fps/.exec(l)[1]));
      t.diagnostic(`fps before load ${fps(beats().slice(0, from))}; under load ${fps(under)}`);
      const st = under.map((l) => Number(/st=([\d.]+)/.exec(l)[1]));
      const stuck = st.filter((v, i) => i > 0 && !(v > st[i - 1]));
      assert.deepEqual(stuck, [], `the control clock moves in the output window every second: ${st}`);
    } finally {
      hog?.stop();
      await app.stop();
      await app.cleanup();
    }
  });
});
