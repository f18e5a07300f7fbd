// A drop-down picker opened in the real control window: its menu is drawn by the toolkit,
// not by the page, so the page's dark colour scheme does not reach it by itself.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { clickAt, findWindows, pressKey, root, signedInDataHome, startApp, startDisplay, waitFor, windowOrigin, x, HANG_MS } from "./lib.mjs";
import { startPulse } from "./pulse.mjs";

/** The tour marked as seen, so that its welcome card does not cover the picker. */
function tourSeenDataHome() {
  const dataHome = signedInDataHome();
  execFileSync("sqlite3", [
    join(dataHome, "app.tavro.zive", "tavro.db"),
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);" +
      "INSERT INTO settings VALUES ('onboard.v3', '1', 0);",
  ]);
  return dataHome;
}

// The audio picker's place once the source list has come in (the demo and at least one
// source), so that the menu has a row besides the highlighted one.
const REPORTER = `
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const look = setInterval(() => {
    const el = document.querySelector(".audio-picker");
    const r = el && el.getBoundingClientRect();
    if (!r || r.width === 0 || el.options.length < 2) return;
    clearInterval(look);
    say("picker " + Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2));
  }, 200);
`;

/** Mapped override-redirect windows on the root: the toolkit's popups. */
function popups(display) {
  const ids = x(display, "xwininfo", ["-root", "-children"])
    .split("\n")
    .map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)?.[1])
    .filter(Boolean);
  const out = [];
  for (const id of ids) {
    let info;
    try {
      info = x(display, "xwininfo", ["-id", id]);
    } catch {
      continue; // gone meanwhile
    }
    if (!/Map State: IsViewable/.test(info) || !/Override Redirect State: yes/.test(info)) continue;
    const num = (re) => Number(re.exec(info)[1]);
    out.push({ id, x: num(/Absolute upper-left X:\s+(-?\d+)/), y: num(/Absolute upper-left Y:\s+(-?\d+)/), w: num(/Width: (\d+)/), h: num(/Height: (\d+)/) });
  }
  return out;
}

/** Luminance (0..255) of every pixel of a screen rectangle. */
function luma(display, { x: left, y: top, w, h }) {
  const rgb = execFileSync("sh", ["-c", `import -window root -crop ${w}x${h}+${left}+${top} +repage -depth 8 rgb:-`], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 << 20,
  });
  const out = new Float64Array(rgb.length / 3);
  for (let i = 0; i < out.length; i++) out[i] = 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2];
  return out;
}

describe("drop-down pickers in the real control window", () => {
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

  test("the audio picker's opened menu is dark, with light text, like the window", { timeout: 300000 }, async () => {
    const d = display.display;
    const dataHome = tourSeenDataHome();
    const app = startApp(d, {
      dataHome,
      scenario: REPORTER,
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
    });
    try {
      const line = await app.waitDiag("tick: e2e picker", 120000);
      const [, px, py] = /picker (\d+) (\d+)/.exec(line).map(Number);
      const control = await waitFor("the control window", () => findWindows(d, "TAVRO Zive")[0]);
      const o = windowOrigin(d, control);
      const before = new Set(popups(d).map((p) => p.id));
      // A click that lands while the web view is still busy with the boot opens nothing:
      // it is clicked again, a few times at most.
      let menu = null;
      for (let i = 0; i < 4 && !menu; i++) {
        clickAt(d, o.x + px, o.y + py);
        menu = await waitFor("the picker's menu", () => popups(d).find((p) => !before.has(p.id)), 10000, 100).catch(() => null);
      }
      assert.ok(menu, "a click on the picker opens its menu");
      // Drawn once its rows are on it: text stands out from the background.
      const px2 = await waitFor(
        "the menu's rows drawn",
        () => {
          const l = luma(d, menu);
          let lo = 255;
          let hi = 0;
          for (const v of l) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
          }
          return hi - lo > 100 ? l : null;
        },
        10000,
        100,
      );
      const dir = join(root, "build-test", "test-logs");
      mkdirSync(dir, { recursive: true });
      // For review: the menu over the audio card.
      const shot = { x: Math.max(0, menu.x - 40), y: Math.max(0, menu.y - 60), w: menu.w + 80, h: menu.h + 120 };
      execFileSync("sh", ["-c", `import -window root -crop ${shot.w}x${shot.h}+${shot.x}+${shot.y} +repage "${join(dir, "picker-menu.png")}"`], {
        env: { ...process.env, DISPLAY: d },
      });
      let sum = 0;
      let light = 0;
      for (const v of px2) {
        sum += v;
        if (v > 200) light++;
      }
      const mean = sum / px2.length;
      // A light menu is mostly white rows (mean about 230); a dark one is dark rows with
      // thin light letters.
      assert.ok(mean < 90, `the menu's mean luminance ${mean.toFixed(0)} of 255`);
      assert.ok(light / px2.length < 0.15, `light pixels ${((100 * light) / px2.length).toFixed(1)} %`);
      pressKey(d, "Escape");
      await waitFor("the menu closed", () => !popups(d).some((p) => p.id === menu.id), HANG_MS, 100);
    } finally {
      await app.stop();
      await app.cleanup();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
});
