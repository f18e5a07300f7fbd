import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { suiteDisplay, startApp, findWindows, windowInfo, requestClose, waitFor, HANG_MS } from "./lib.mjs";

describe("start-up and windows", () => {
  const display = suiteDisplay();

  test("a fresh start boots both windows, with the configured titles, sizes and decorations", async () => {
    const app = startApp(display.display);
    try {
      await app.waitDiag("[webview] boot: window label='main' → control view", HANG_MS);
      await app.waitDiag("[webview] boot: window label='output' → output view", HANG_MS);

      const main = await waitFor("control window", () => findWindows(display.display, "TAVRO Zive")[0]);
      const output = await waitFor("output window", () => findWindows(display.display, "TAVRO Zive — Output")[0]);
      const m = windowInfo(display.display, main);
      const o = windowInfo(display.display, output);
      assert.deepEqual(
        { w: m.width, h: m.height, decorated: m.decorated, mapped: m.mapped },
        { w: 1280, h: 800, decorated: true, mapped: true },
      );
      assert.deepEqual(
        { w: o.width, h: o.height, decorated: o.decorated, mapped: o.mapped },
        // Parked at start-up: shown as a sliver at the screen's edge.
        { w: 1920, h: 1080, decorated: false, mapped: true },
      );
      // The boot line is each window's first line: nothing failed while the bundle loaded.
      const lines = app.diagLines();
      assert.ok(!lines.some((l) => l.includes("err: ")), lines.join("\n"));

      // Closing the control window ends the application.
      requestClose(display.display, main);
      const { code } = await Promise.race([
        app.exited,
        new Promise((_, rej) => setTimeout(() => rej(new Error("still running 5 s after close")), 5000)),
      ]);
      assert.equal(code, 0);
      assert.equal(findWindows(display.display, "TAVRO Zive — Output").length, 0);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("page errors reach the diagnostics file as single lines", async () => {
    const scenario = `
      (async () => {
        const host = globalThis.__tavroTest.host;
        await host.invoke("output_diag", { text: "tick: first\\nsecond\\r\\n[webview] forged" });
        Promise.reject(new Error("scenario boom"));
      })();
    `;
    const app = startApp(display.display, { scenario });
    try {
      const line = await app.waitDiag("err: unhandled rejection: ");
      assert.match(line, /^\[webview\] err: unhandled rejection: Error: scenario boom/);
      const forged = app.diagLines().filter((l) => l.includes("forged"));
      assert.deepEqual(forged, ["[webview] tick: first\\nsecond\\r\\n[webview] forged"]);
      assert.ok(!app.diagLines().includes("second"));
      // The host's standard output carries the same lines.
      assert.ok(app.stdout.includes("[webview] err: unhandled rejection: Error: scenario boom"));
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("a scenario can target the output window, and a path outside the embedded set fails without harm", async () => {
    const scenario = `
      (async () => {
        const host = globalThis.__tavroTest.host;
        let status;
        try { const r = await fetch("/no-such-file.js"); status = "status " + r.status; }
        catch (e) { status = "failed"; }
        await host.invoke("output_diag", { text: "tick: scenario in " + window.__TAVRO_INTERNALS__.label + ": " + status });
      })();
    `;
    const app = startApp(display.display, { scenario, scenarioWindow: "output" });
    try {
      const line = await app.waitDiag("tick: scenario in ");
      assert.equal(line, "[webview] tick: scenario in output: failed");
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});
