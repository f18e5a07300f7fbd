// Performance controls in the real application: a note from a virtual controller on a
// private dummy JACK server reaches the control window, is learnt for blackout and then
// blacks out the show; an unplugged controller stays shown as connected until the performer
// disconnects, and choosing it again once it is back reconnects. Real key presses in the control window run a bound action, and a key
// rebound on the keyboard card stays bound after a restart.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { findWindows, signedInDataHome, startApp, suiteDisplay, waitFor } from "./lib.mjs";
import { startJack } from "./jack.mjs";

// Page-side helpers of the scenario scripts: a diagnostic line, and a wait for a condition.
const PRELUDE = `
  // The local share is one per machine: keep this instance's feed off it.
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const when = (pred, then, every = 100) => {
    const id = setInterval(() => { let v; try { v = pred(); } catch { v = null; } if (v) { clearInterval(id); then(v); } }, every);
  };
  const openControls = (then) => when(() => document.querySelector('.rail-btn[data-tour="controls"]'), (b) => { b.click(); then(); });
`;

/** Presses keys in the control window as a performer does. */
function pressKeys(display, keys) {
  const env = { ...process.env, DISPLAY: display };
  const id = findWindows(display, "TAVRO Zive")[0];
  assert.ok(id, "the control window is on the display");
  for (const k of keys) {
    try {
      execFileSync("xdotool", ["windowactivate", "--sync", id], { env, timeout: 5000 });
      execFileSync("xdotool", ["key", k], { env });
    } catch {
      execFileSync("xdotool", ["key", "--window", id, k], { env });
    }
  }
}

function count(app, text) {
  return app.diagLines().filter((l) => l.endsWith(text)).length;
}

function storedSetting(dataHome, key) {
  const db = join(dataHome, "app.tavro.zive", "tavro.db");
  return execFileSync("sqlite3", [db, `SELECT value FROM settings WHERE key = '${key}'`], { encoding: "utf8" }).trim();
}

describe("performance controls", () => {
  const display = suiteDisplay();

  test("a learnt MIDI note runs its action; an unplugged controller stays connected until disconnected, and reconnects", { timeout: 900000 }, async () => {
    const jack = await startJack();
    let pads = await jack.controller("e2e-pads", "out");
    const app = startApp(display.display, {
      dataHome: signedInDataHome(),
      env: { JACK_DEFAULT_SERVER: jack.name, JACK_NO_START_SERVER: "1", TAVRO_MIDI_API: "jack" },
      scenario: `${PRELUDE}
        const status = () => document.querySelector(".midi-status")?.textContent;
        const port = () => [...(document.querySelector(".midi-port")?.options ?? [])].find((o) => o.textContent === "e2e-pads:out");
        const connect = (then) => when(port, (o) => {
          const sel = document.querySelector(".midi-port");
          sel.value = o.value;
          sel.dispatchEvent(new Event("change", { bubbles: true }));
          setTimeout(() => { document.querySelector(".midi-connect").click(); when(() => status() === "e2e-pads:out", then); }, 100);
        });
        openControls(() => connect(() => {
          document.querySelector('.midi-chip[data-action="blackout"]').click();
          when(() => document.querySelector('.midi-chip[data-action="blackout"]').textContent === "hit a pad…", (c) => say("midi armed"));
          when(() => document.querySelector('.midi-chip[data-action="blackout"]').textContent === "note 40", () => {
            say("midi bound");
            // The test unplugs the controller: the card's own state is unchanged by it.
            const gone = async () => {
              const list = await __tavroTest.host.invoke("midi_list_inputs");
              if (list.some((p) => p.name === "e2e-pads:out")) return setTimeout(gone, 200);
              say("midi unplugged " + status());
              document.querySelector(".midi-connect").click();
              when(() => status() === "not connected", () => {
                say("midi disconnected");
                // Back once the test has plugged it in again.
                const back = async () => {
                  const now = await __tavroTest.host.invoke("midi_list_inputs");
                  if (!now.some((p) => p.name === "e2e-pads:out")) return setTimeout(back, 200);
                  connect(() => say("midi back"));
                };
                back();
              });
            };
            gone();
          });
        }));`,
    });
    try {
      await app.waitDiag("tick: e2e midi armed", 240000);
      await waitFor("the connection line", () => app.stdout.includes("[midi] connected to 'e2e-pads:out'"));
      // The first note is learnt and runs nothing.
      await pads.on(40, 100, 3);
      await app.waitDiag("tick: midi learned note 40 → blackout");
      await app.waitDiag("tick: e2e midi bound");
      assert.equal(count(app, "tick: blackout ON"), 0);
      assert.deepEqual(JSON.parse(storedSetting(app.dataHome, "midi.v3")), {
        next: null, prev: null, pin: null, runPlaylist: null, blackout: 40, msg1: null, msg2: null, msg3: null,
      });

      // Played: blackout on, and off again. A note-off and an unbound note do nothing.
      await pads.on(40, 0);
      await pads.on(41);
      await pads.on(40, 1);
      await app.waitDiag("tick: blackout ON");
      await pads.on(40);
      await app.waitDiag("tick: blackout off");
      assert.equal(count(app, "tick: blackout ON"), 1);

      // Unplugged: neither the host nor the card drops the connection on its own.
      await pads.close();
      assert.match(await app.waitDiag("tick: e2e midi unplugged"), /unplugged e2e-pads:out$/);
      assert.ok(!app.stdout.includes("went away"), app.stdout);
      // Disconnected by the performer, plugged in again and chosen again: connected, and the
      // binding plays.
      await app.waitDiag("tick: e2e midi disconnected");
      pads = await jack.controller("e2e-pads", "out");
      await app.waitDiag("tick: e2e midi back");
      await pads.on(40);
      await waitFor("blackout from the reconnected controller", () => count(app, "tick: blackout ON") === 2);

      const errs = app.diagLines().filter((l) => l.includes("err: "));
      assert.deepEqual(errs, []);
    } catch (e) {
      e.message += "\n--- diagnostics ---\n" + app.diagLines().slice(-40).join("\n") + "\n--- stdout ---\n" + app.stdout.slice(-2000);
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
      await jack.stop();
    }
  });

  test("keys run bound actions, and a key rebound on the card stays bound after a restart", { timeout: 900000 }, async () => {
    const dataHome = signedInDataHome();
    const first = startApp(display.display, {
      dataHome,
      scenario: `${PRELUDE}
        const chip = () => document.querySelector('.controls-chip[data-action="blackout"]');
        when(() => document.querySelector(".shell"), () => say("shown"));
        window.__e2eRebind = () => openControls(() => when(chip, (c) => {
          c.click();
          when(() => chip().textContent === "press a key…", () => say("key armed"));
          when(() => chip().textContent === "X", () => say("rebound"));
        }));
        // The test presses B and P on the show page first, then rebinds.
        when(() => document.querySelector(".tr-btn.danger.armed"), () => {
          say("blacked by key");
          when(() => !document.querySelector(".tr-btn.danger.armed"), () => window.__e2eRebind());
        });`,
    });
    try {
      await first.waitDiag("tick: e2e shown", 240000);
      await first.waitDiag(/tick: audio=synthetic .* world=/, 120000);
      // The default bindings: B blacks out, P pins the world on the stage.
      pressKeys(display.display, ["b"]);
      await first.waitDiag("tick: e2e blacked by key");
      pressKeys(display.display, ["p"]);
      await first.waitDiag(/tick: pinned world '/);
      pressKeys(display.display, ["b"]);
      await first.waitDiag("tick: e2e key armed");
      // The next key press is the new binding and runs nothing.
      pressKeys(display.display, ["x"]);
      await first.waitDiag("tick: e2e rebound");
      assert.equal(count(first, "tick: blackout ON"), 1);
      const stored = JSON.parse(storedSetting(dataHome, "keymap.v1"));
      assert.deepEqual(stored, { next: "Space", prev: "Backspace", blackout: "KeyX", pin: "KeyP", runPlaylist: "KeyR", output: "KeyO", marquee: "KeyM" });
      pressKeys(display.display, ["x"]);
      await waitFor("blackout from the new key", () => count(first, "tick: blackout ON") === 2);
    } catch (e) {
      e.message += "\n--- diagnostics ---\n" + first.diagLines().slice(-40).join("\n");
      throw e;
    } finally {
      await first.stop();
      first.cleanup();
    }

    // The next start reads the binding back: X blacks out, B does nothing.
    const second = startApp(display.display, {
      dataHome,
      scenario: `${PRELUDE}
        when(() => document.querySelector(".shell"), () => say("shown"));
        when(() => document.querySelector(".tr-btn.danger.armed"), () => say("blacked by key"));`,
    });
    try {
      await second.waitDiag("tick: e2e shown", 240000);
      await second.waitDiag(/tick: audio=synthetic .* world=/, 120000);
      // Keys are handled in order: once P has pinned, B and X have had their effect.
      pressKeys(display.display, ["b", "x", "p"]);
      await second.waitDiag(/tick: pinned world '/);
      await second.waitDiag("tick: e2e blacked by key");
      assert.equal(count(second, "tick: blackout ON"), 1);
      assert.equal(count(second, "tick: blackout off"), 0);
      const hint = second.diagLines().filter((l) => l.includes("err: "));
      assert.deepEqual(hint, []);
    } catch (e) {
      e.message += "\n--- diagnostics ---\n" + second.diagLines().slice(-40).join("\n");
      throw e;
    } finally {
      await second.stop();
      second.cleanup();
    }
  });
});
