// The store in the real application: a legacy local-storage setting moves into the
// database and survives a restart; a store that cannot be opened ends the start-up.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { suiteDisplay, startApp, waitFor, HANG_MS } from "./lib.mjs";

/** The stored text of a settings key, read from the file beside the running application. */
function storedValue(db, key) {
  const sql = `SELECT value FROM settings WHERE key = '${key.replaceAll("'", "''")}'`;
  return execFileSync("sqlite3", [db, sql], { encoding: "utf8" }).trim();
}

/** Whether the web view's local-storage file of the application's page holds `key`. */
function hasLocalItem(dataHome, key) {
  const file = join(dataHome, "app.tavro.zive", "webview", "localstorage", "tavro_localhost_0.localstorage");
  if (!existsSync(file)) return true;
  try {
    const sql = `SELECT count(*) FROM ItemTable WHERE key = '${key.replaceAll("'", "''")}'`;
    return execFileSync("sqlite3", [file, sql], { encoding: "utf8" }).trim() !== "0";
  } catch {
    return true; // locked by the web view's writer: read again
  }
}

describe("store", () => {
  const display = suiteDisplay({ wm: false });

  test("a legacy local-storage setting moves into the store and survives a restart", async () => {
    const dataHome = mkdtempSync(join(tmpdir(), "tavro-e2e-store-"));
    const db = join(dataHome, "app.tavro.zive", "tavro.db");
    const legacy = '{"mode":"manual","manualQuality":0.5}';
    const apps = [];
    try {
      // First start: put the setting where an earlier version kept it, then load the page
      // again so that its boot finds it. The script runs at every load of the page: only
      // the first one places the item.
      const first = startApp(display.display, {
        dataHome,
        scenario: `if (!sessionStorage.getItem("e2e.placed")) {
          sessionStorage.setItem("e2e.placed", "1");
          localStorage.setItem("tavro.perf.v1", ${JSON.stringify(legacy)});
          __tavroTest.host.invoke("output_diag", { text: "tick: e2e legacy placed" }).then(() => location.reload());
        }`,
      });
      apps.push(first);
      await first.waitDiag("tick: setting 'perf.v1' migrated from localStorage", HANG_MS);
      await waitFor("the stored value", () => existsSync(db) && storedValue(db, "perf.v1") === legacy);
      // The web view writes its local storage to disk a moment after the page changes it, and
      // an application ended before that keeps the item for its next start.
      await waitFor("the legacy item gone from the web view's storage file", () => !hasLocalItem(dataHome, "tavro.perf.v1"));
      await first.stop();

      // Second start: the value comes from the store, and nothing is migrated again.
      const second = startApp(display.display, {
        dataHome,
        scenario: `__tavroTest.host.invoke("store_get_setting", { key: "perf.v1" }).then((v) =>
          __tavroTest.host.invoke("output_diag", {
            text: "tick: e2e stored=" + v + " legacy=" + localStorage.getItem("tavro.perf.v1") }));`,
      });
      apps.push(second);
      const seen = await second.waitDiag("tick: e2e stored=", HANG_MS);
      await second.waitDiag("boot: window label='output'", HANG_MS);
      await second.stop();
      assert.equal(seen, `[webview] tick: e2e stored=${legacy} legacy=null`);
      const lines = second.diagLines();
      assert.ok(!lines.some((l) => l.includes("migrated from localStorage") || l.includes("err: ")), lines.join("\n"));
    } finally {
      for (const a of apps) {
        await a.stop();
        await a.cleanup();
      }
      // WebKit's storage process may still be writing for a moment after the app ends.
      rmSync(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });

  test("a start whose store cannot be opened ends with the fatal error and starts nothing", async () => {
    const dir = mkdtempSync(join(tmpdir(), "tavro-e2e-store-"));
    // The application data folder cannot be made: its parent is a plain file (permission
    // bits would not stop a root user).
    const notAFolder = join(dir, "data");
    writeFileSync(notAFolder, "not a folder");
    const app = startApp(display.display, { env: { XDG_DATA_HOME: notAFolder } });
    try {
      const { code } = await app.exited;
      assert.equal(code, 101);
      assert.equal(
        app.stderr.split("\n").filter((l) => l.startsWith("error while running")).join("\n"),
        "error while running the TAVRO Zive application: error encountered during setup hook: Not a directory",
      );
      assert.deepEqual(app.diagLines(), []);
    } finally {
      await app.cleanup();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
