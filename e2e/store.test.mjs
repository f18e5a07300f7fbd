// The store in the real application under Xvfb: a legacy local-storage setting moves into
// the database and survives a restart; a store that cannot be opened ends the start-up.
// Run: node --test e2e/   (TAVRO_BIN overrides the binary, default build/tavro-zive)
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const root = resolve(import.meta.dirname, "..");
const bin = process.env.TAVRO_BIN ?? join(root, "build", "tavro-zive");

function diagLines(file) {
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

/** Starts the application under its own Xvfb; resolves with its exit when it ends. */
function start(env) {
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1920x1080x24", bin], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its own process group, so that Xvfb goes with it
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", () => {});
  const exited = new Promise((res) => child.on("exit", (code, signal) => res({ code, signal, stderr })));
  return {
    exited,
    stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      return exited;
    },
  };
}

async function waitFor(pred, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = pred();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

function storedValue(db, key) {
  const py = "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nr=c.execute('SELECT value FROM settings WHERE key=?',(sys.argv[2],)).fetchone()\nprint(r[0] if r else '')";
  return execFileSync("python3", ["-c", py, db, key], { encoding: "utf8" }).trim();
}

function rig() {
  const dir = mkdtempSync(join(tmpdir(), "tavro-e2e-store-"));
  const env = {
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_CONFIG_HOME: join(dir, "config"),
    TAVRO_DIAG_FILE: join(dir, "diag.log"),
    TAVRO_TEST_SCENARIO_WINDOW: "main",
  };
  return { dir, env, db: join(env.XDG_DATA_HOME, "app.tavro.zive", "tavro.db") };
}

test("a legacy local-storage setting moves into the store and survives a restart", { timeout: 120_000 }, async (t) => {
  const { dir, env, db } = rig();
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const legacy = '{"mode":"manual","manualQuality":0.5}';

  // First start: put the setting where an earlier version kept it, then load the page
  // again so that its boot finds it.
  const first = join(dir, "first.js");
  writeFileSync(
    first,
    `localStorage.setItem("tavro.perf.v1", ${JSON.stringify(legacy)});
     __tavroTest.host.invoke("output_diag", { text: "tick: e2e legacy placed" }).then(() => location.reload());`,
  );
  let app = start({ ...env, TAVRO_TEST_SCENARIO: first });
  await waitFor(
    () => diagLines(env.TAVRO_DIAG_FILE).some((l) => l.includes("tick: setting 'perf.v1' migrated from localStorage")),
    60_000,
    "the migration line",
  );
  await waitFor(() => existsSync(db) && storedValue(db, "perf.v1") === legacy, 10_000, "the stored value");
  await app.stop();

  // Second start: the value comes from the store, and nothing is migrated again.
  const lines = diagLines(env.TAVRO_DIAG_FILE).length;
  const second = join(dir, "second.js");
  writeFileSync(
    second,
    `__tavroTest.host.invoke("store_get_setting", { key: "perf.v1" }).then((v) =>
       __tavroTest.host.invoke("output_diag", { text: "tick: e2e stored=" + v + " legacy=" + localStorage.getItem("tavro.perf.v1") }));`,
  );
  app = start({ ...env, TAVRO_TEST_SCENARIO: second });
  const seen = await waitFor(
    () => diagLines(env.TAVRO_DIAG_FILE).slice(lines).find((l) => l.includes("tick: e2e stored=")),
    60_000,
    "the second start's report",
  );
  await app.stop();
  assert.ok(seen.includes(`tick: e2e stored=${legacy} legacy=null`), seen);
  const after = diagLines(env.TAVRO_DIAG_FILE).slice(lines);
  assert.ok(!after.some((l) => l.includes("migrated from localStorage")), after.join("\n"));
});

test("a start whose store cannot be opened ends with the fatal error and starts nothing", { timeout: 60_000 }, async (t) => {
  const { dir, env, db } = rig();
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The application data folder cannot be made: its parent is a plain file. (Permission
  // bits would not stop a root user.)
  mkdirSync(dir, { recursive: true });
  writeFileSync(env.XDG_DATA_HOME, "not a folder");
  const app = start(env);
  const { code, stderr } = await app.exited;
  assert.equal(code, 101);
  assert.equal(
    stderr.split("\n").filter((l) => l.startsWith("error while running")).join("\n"),
    "error while running the TAVRO Zive application: error encountered during setup hook: Not a directory",
  );
  assert.deepEqual(diagLines(env.TAVRO_DIAG_FILE), []);
  assert.ok(!existsSync(db));
});
