// Test rig for the real application: a private X display (Xvfb + openbox), temporary
// XDG folders, the diagnostics file, and X11 read-back of the windows.
import { before, after } from "node:test";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..");
export const binary = process.env.TAVRO_BINARY ?? join(root, "build-test", "tavro-zive");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The bound of a wait for an event: it only ends a wait that hangs. Two application starts on
 * a loaded machine (the system tests run beside the browser files) took longer than ten seconds
 * to print a line that an idle machine prints in one.
 */
export const HANG_MS = 120000;

export async function waitFor(what, fn, timeoutMs = HANG_MS, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(stepMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

/** Starts Xvfb on a free display (it picks the number itself) and a window manager. */
export async function startDisplay({ wm = true, size = "1920x1080x24" } = {}) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const num = await new Promise((resolve, reject) => {
    let buf = "";
    xvfb.stdio[3].on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) resolve(buf.trim());
    });
    xvfb.on("exit", (c) => reject(new Error(`Xvfb exited with ${c}`)));
  });
  const display = `:${num}`;
  const procs = [xvfb];
  const stop = () => {
    for (const p of procs.reverse()) p.kill("SIGTERM");
  };
  if (wm) {
    try {
      await startWindowManager(display, procs);
    } catch (e) {
      // Xvfb and its pipe would keep the test file alive after its hooks failed.
      stop();
      throw e;
    }
  }
  return { display, stop };
}

/**
 * The display of one describe block's tests: started before them (as `startDisplay` with
 * `options`), stopped after them. Its `display` is set once the block's set-up has run.
 */
export function suiteDisplay(options) {
  const held = { display: "", stop: () => {} };
  before(async () => {
    Object.assign(held, await startDisplay(options));
  });
  after(() => held.stop());
  return held;
}

/**
 * Starts openbox on `display` and waits until it has announced itself on the root window: a
 * window mapped before the manager runs is never framed, placed or made full-screen by it. A
 * manager that exits before that (seen on a loaded machine) is started again, twice at most;
 * the wait's bound only ends a hang.
 */
async function startWindowManager(display, procs) {
  const env = { ...process.env, DISPLAY: display };
  const announced = () => {
    try {
      const out = execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      return /window id # 0x[0-9a-f]+/i.test(out);
    } catch {
      return false;
    }
  };
  let last = "";
  for (let attempt = 0; attempt < 3; attempt++) {
    const ob = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" });
    procs.push(ob);
    let exited = null;
    ob.on("exit", (code, signal) => (exited = `${signal ?? code}`));
    const up = await waitFor("the window manager", () => (exited ? "exited" : announced() && "up"), 300000);
    if (up === "up") return;
    last = exited;
  }
  throw new Error(`the window manager exited (${last}) three times before it was up`);
}

/** Starts the real application with private folders; returns its handles. `program` runs
 * another copy of the application (an installed copy that a test may update). */
export function startApp(display, { env = {}, scenario, scenarioWindow, dataHome, args = [], program = binary } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tavro-e2e-"));
  const xdgData = dataHome ?? join(dir, "data");
  const runtime = join(dir, "runtime");
  mkdirSync(xdgData, { recursive: true });
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const diagFile = join(dir, "diag.log");
  const fullEnv = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: xdgData,
    XDG_RUNTIME_DIR: runtime,
    // The application registers its link handler with the desktop at start.
    XDG_CONFIG_HOME: join(dir, "config"),
    TAVRO_DIAG_FILE: diagFile,
    NO_AT_BRIDGE: "1",
    ...env,
  };
  if (scenario) {
    const path = join(dir, "scenario.js");
    writeFileSync(path, scenario);
    fullEnv.TAVRO_TEST_SCENARIO = path;
    if (scenarioWindow) fullEnv.TAVRO_TEST_SCENARIO_WINDOW = scenarioWindow;
  }
  // Its own process group, so that teardown can wait for the web view's helper processes
  // too: they go on writing into the data folder for a moment after the host ends.
  const proc = spawn(program, args, { env: fullEnv, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let stdout = "";
  let stderr = "";
  proc.stdout.on("data", (d) => (stdout += d));
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    proc,
    dir,
    dataHome: xdgData,
    diagFile,
    env: fullEnv,
    exited,
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    diag() {
      return existsSync(diagFile) ? readFileSync(diagFile, "utf8") : "";
    },
    diagLines() {
      return this.diag().split("\n").filter((l) => l.length > 0);
    },
    async waitDiag(pred, timeoutMs = HANG_MS) {
      const test = typeof pred === "string" ? (l) => l.includes(pred) : pred instanceof RegExp ? (l) => pred.test(l) : pred;
      return waitFor(`diagnostics line ${pred}`, () => this.diagLines().find(test), timeoutMs);
    },
    /** Ends the application and waits until every process of its group is gone. */
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        const t = setTimeout(() => proc.kill("SIGKILL"), 3000);
        await exited;
        clearTimeout(t);
      }
      await waitGroupGone(proc.pid);
    },
    /** Removes the run's folders; call after stop(). */
    async cleanup() {
      await waitGroupGone(proc.pid);
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

/** Waits for a process group to end; what is left after 10 s is killed. */
export async function waitGroupGone(pgid) {
  if (!pgid) return;
  const end = Date.now() + 10000;
  while (groupAlive(pgid) && Date.now() < end) await sleep(50);
  if (!groupAlive(pgid)) return;
  try {
    process.kill(-pgid, "SIGKILL");
  } catch {}
  await waitFor(`process group ${pgid} to end`, () => !groupAlive(pgid), HANG_MS);
}

/** Runs an X client on the display; its output as text. */
export function x(display, cmd, args) {
  return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", maxBuffer: 64 << 20 });
}

/** Top-level X windows of the application whose _NET_WM_NAME is exactly `title`. */
export function findWindows(display, title) {
  let ids = [];
  try {
    ids = x(display, "xdotool", ["search", "--name", title]).split("\n").filter(Boolean);
  } catch {
    return [];
  }
  return ids.filter((id) => windowInfo(display, id).title === title);
}

export function windowInfo(display, id) {
  const props = x(display, "xprop", ["-id", id, "_NET_WM_NAME", "_MOTIF_WM_HINTS"]);
  const title = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props)?.[1];
  const motif = /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/.exec(props)?.[1];
  // Motif hints: flags, functions, decorations, ...; decorations count only when flag 0x2 is set.
  let decorated = true;
  if (motif) {
    const parts = motif.split(",").map((s) => parseInt(s.trim(), 16));
    if (parts[0] & 0x2) decorated = parts[2] !== 0;
  }
  const info = x(display, "xwininfo", ["-id", id]);
  const num = (re) => Number(re.exec(info)?.[1]);
  return {
    id,
    title,
    decorated,
    width: num(/Width: (\d+)/),
    height: num(/Height: (\d+)/),
    mapped: /Map State: IsViewable/.test(info),
  };
}

/** Asks the window manager to close a window, as a click on its close button does. */
export function requestClose(display, id) {
  x(display, "wmctrl", ["-i", "-c", id]);
}

/** A data folder holding a stored session, as a sign-in leaves it. */
export function signedInDataHome(email = "dj@example.com") {
  const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-control-"));
  const dir = join(dataHome, "app.tavro.zive");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "session.json"), JSON.stringify({ email }), { mode: 0o600 });
  return dataHome;
}

/** The screen position of a window's content: where its page's (0, 0) is. */
export function windowOrigin(display, id) {
  const info = x(display, "xwininfo", ["-id", id]);
  return { x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]), y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]) };
}

/** A real pointer click at a screen position, as the performer's mouse makes it. */
export function clickAt(display, sx, sy) {
  x(display, "xdotool", ["mousemove", "--sync", String(Math.round(sx)), String(Math.round(sy)), "click", "1"]);
}

/** A real key press in the window that has the focus. */
export function pressKey(display, ...keys) {
  x(display, "xdotool", ["key", ...keys]);
}

// Page-side helpers of the scenario scripts: a diagnostic line, waiting for an element the
// boot renders later, and the user's clicks, typing and drags as the web view delivers them.
export const SCENARIO_HELPERS = `
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  // The bound only ends a page that hangs: a loaded machine takes its time to render.
  const find = async (pred, ms = 120000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(100)) {
      let v = null;
      try { v = await pred(); } catch {}
      if (v) return v;
    }
    throw new Error("not found: " + pred);
  };
  const $ = (sel, root = document) => root.querySelector(sel);
  const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
  const byText = (sel, text) => $$(sel).find((e) => e.textContent.trim() === text);
  const open = async (view) => {
    (await find(() => $('.shell [data-tour="' + view + '"]'))).click();
    // The view starts afresh on each visit: wait until the fresh one is in place.
    await find(() => $('.shell [data-tour="' + view + '"][aria-current="page"]'));
    await pause(100);
  };
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const press = (el, key) => el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  const drag = (from, to) => {
    const dt = new DataTransfer();
    from.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
    to.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: dt }));
    to.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
    from.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: dt }));
  };
  const run = (body) => body().catch((e) => say("failed " + e));
`;
