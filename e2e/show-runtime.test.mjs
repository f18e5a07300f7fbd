import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { suiteDisplay, startApp, waitFor, root } from "./lib.mjs";

const WIRES = JSON.parse(readFileSync(join(root, "web", "tests", "browser", "fixtures", "wires.json"), "utf8"));
const outputClock = (line) => Number(/ st=(-?\d+\.\d)$/.exec(line)?.[1]);

describe("show runtime", () => {
  const display = suiteDisplay();

  test("the hidden output window renders what the control window pushes, stepping on its worker ticker", async () => {
    // The control window pushes a recorded sequence as its engine loop does, every 30 ms,
    // with its own clock in "t", for as long as the application runs: however late a busy
    // machine brings the output window up, it finds the clock moving.
    const scenario = `
      (async () => {
        const host = globalThis.__tavroTest.host;
        const wires = ${JSON.stringify(WIRES["aurora-drift"])};
        const t0 = performance.now();
        for (let i = 0; ; i++) {
          const t = (performance.now() - t0) / 1000;
          host.invoke("world_state_push", { state: { ...wires[i % wires.length], t } }).catch(() => {});
          await new Promise((r) => setTimeout(r, 30));
        }
      })();
    `;
    const app = startApp(display.display, { scenario, scenarioWindow: "main" });
    try {
      await app.waitDiag("[webview] boot: window label='output' → output view");
      // The window is not shown, so it gets no animation frames: only the ticker drives it.
      const clocks = await waitFor(
        "three output heartbeats",
        () => {
          const c = app.diagLines().filter((l) => l.includes("tick: output window ")).map(outputClock);
          return c.length >= 3 ? c : null;
        },
        60000,
        200,
      );
      assert.ok(clocks.at(-1) > clocks[0], `the control clock advances in the output window: ${clocks}`);
      const line = app.diagLines().find((l) => l.includes("tick: output window "));
      assert.match(line, /^\[webview\] tick: output window \d+ fps q=\d\.\d\d \d+x\d+ st=\d+\.\d$/);
      const errors = app.diagLines().filter((l) => l.includes("err: "));
      assert.deepEqual(errors, []);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });
});
