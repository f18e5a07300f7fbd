// The control window in the real application: the sign-in wall without a session; with a
// stored session the show runs on the demo groove, the output window renders the control
// window's world, blackout travels from the output window's key B to the control window
// and back, a logo reaches the output window, and captured audio from a private PulseAudio
// drives the tempo chip.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { findWindows, root, signedInDataHome, startApp, suiteDisplay, waitFor, windowInfo, HANG_MS } from "./lib.mjs";
import { startPulse } from "./pulse.mjs";

// Page-side helpers shared by the scenario scripts: a diagnostic line, and a wait for an
// element that the boot renders later.
const PRELUDE = `
  // The local share is one per machine: keep this instance's feed off it, so that suites
  // running beside this one read only their own frames.
  __tavroTest.host.invoke("sender_set_enabled", { kind: "local", enabled: false });
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: e2e " + text });
  const when = (pred, then, every = 100) => {
    const id = setInterval(() => { let v; try { v = pred(); } catch { v = null; } if (v) { clearInterval(id); then(v); } }, every);
  };
`;

/** The pixels of a screen rectangle, as raw RGB bytes. */
function grab(display, x, y, w, h) {
  return execFileSync("sh", ["-c", `import -window root -crop ${w}x${h}+${x}+${y} +repage -depth 8 rgb:-`], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 << 20,
  });
}

function changedBytes(a, b) {
  let n = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (Math.abs(a[i] - b[i]) > 8) n++;
  return n;
}

describe("control window", () => {
  const display = suiteDisplay();

  test("without a stored session the sign-in wall shows", { timeout: 300000 }, async () => {
    const app = startApp(display.display, {
      scenario: `${PRELUDE}
        when(() => document.querySelector(".welcome-gate"), (g) =>
          say("gate " + g.querySelector(".welcome-brand").textContent + " shell=" + !!document.querySelector(".shell")));`,
    });
    try {
      const line = await app.waitDiag("tick: e2e gate");
      assert.ok(line.endsWith("tick: e2e gate TAVRO Zive shell=false"), line);
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("the show runs, the output follows it, a logo shows on it, and key B there blacks out the show", { timeout: 600000 }, async () => {
    const dataHome = signedInDataHome();
    const logo = execFileSync("convert", ["-size", "64x64", "xc:#ff00ff", "png:-"]).toString("base64");
    const env = { ...process.env, DISPLAY: display.display };
    // The test photographs the show page, then lays this file down: the output goes on screen.
    const media = join(dataHome, "app.tavro.zive", "tavro-media");
    mkdirSync(media, { recursive: true });
    const shotTaken = join(media, "e2e-shot-taken");
    const app = startApp(display.display, {
      dataHome,
      scenarioWindow: "main,output",
      scenario: `
        if (window.__TAVRO_INTERNALS__.label === "output") {
          // The output page answers the control window's pings once it is up.
          __tavroTest.host.listen("e2e-ping", () => __tavroTest.host.emitTo("main", "e2e-output-page", "up"));
        } else {
        ${PRELUDE}
        // A logo shown before the output page is up would be broadcast to nobody: the control
        // window pings the output page until it answers.
        let outputUp = false;
        __tavroTest.host.listen("e2e-output-page", () => { outputUp = true; });
        const ping = () => { if (!outputUp) { Promise.resolve(__tavroTest.host.emitTo("output", "e2e-ping", null)).catch(() => {}); setTimeout(ping, 250); } };
        ping();
        __tavroTest.host.listen("output-opened", () => say("output opened"));
        when(() => { const n = document.querySelector(".shell .now-name"); return n && n.textContent !== "—" && n; },
          (n) => say("control playing " + n.textContent));
        when(() => document.querySelector(".tr-btn.danger.armed"), () => {
          say("control blacked");
          when(() => !document.querySelector(".tr-btn.danger.armed"), () => say("control back"));
        });
        window.__e2ePresent = () => __tavroTest.host.invoke("open_output_window", { monitor: 0 }).catch((e) => say("present failed " + e));
        when(() => outputUp && document.querySelector(".shell"), async () => {
          const bytes = Uint8Array.from(atob(${JSON.stringify(logo)}), (c) => c.charCodeAt(0));
          const ok = await __tavroTest.overlays.uploadLogo(0, "brand.png", bytes);
          __tavroTest.overlays.configureLogo(0, { size: 20, pos: "cc" });
          say("control logo uploaded " + ok);
          // The test presses key 1 in the control window: logo slot 1 shows on the stage.
          when(() => document.querySelector(".stage img.ov-logo"), () => {
            say("control logo shown");
            const shot = ${JSON.stringify(shotTaken)};
            const wait = async () => {
              if (await __tavroTest.host.invoke("plugin:fs|exists", { path: shot })) window.__e2ePresent();
              else setTimeout(wait, 100);
            };
            wait();
          });
        });
        }`,
    });
    const magenta = (px) => px[0] > 200 && px[1] < 80 && px[2] > 200;
    try {
      await app.waitDiag("boot: window label='main' → control view", 120000);
      await app.waitDiag("tick: e2e control playing", 180000);
      // The demo groove drives the control loop; the output window renders at the control clock.
      await app.waitDiag(/tick: audio=synthetic .* world=/);
      const beats = await waitFor(
        "output heartbeats",
        () => {
          const hb = app.diagLines().filter((l) => /tick: output window \d+ fps .* st=/.test(l));
          return hb.length >= 3 ? hb : null;
        },
        180000,
      );
      const st = beats.map((l) => Number(/st=([\d.]+)/.exec(l)[1]));
      assert.ok(st[st.length - 1] > st[0], `the control clock moves in the output window: ${st}`);

      // The parked sliver at the right edge of the screen is the program picture: it moves.
      // Dark worlds change little at the edge, so it is watched for a while.
      const a = grab(display.display, 1912, 0, 8, 1080);
      let moved = 0;
      await waitFor(
        "the parked output picture to change",
        () => (moved = changedBytes(a, grab(display.display, 1912, 0, 8, 1080))) > 20,
        60000,
        250,
      ).catch(() => {});
      assert.ok(moved > 20, `the parked output picture changes: ${moved} bytes differ`);

      // A logo prepared in the control window shows on the stage preview when its digit key
      // is pressed there.
      assert.match(await app.waitDiag("tick: e2e control logo uploaded"), /uploaded true$/);
      const controlId = findWindows(display.display, "TAVRO Zive")[0];
      const press1 = () => {
        try {
          execFileSync("xdotool", ["windowactivate", "--sync", controlId], { env, timeout: 5000 });
          execFileSync("xdotool", ["key", "1"], { env });
        } catch {
          execFileSync("xdotool", ["key", "--window", controlId, "1"], { env });
        }
      };
      press1();
      await app.waitDiag("tick: e2e control logo shown", HANG_MS);

      // Screenshot of the show page for review: the control window as it stands on the
      // screen, scaled down. A frame caught mid-paint is dark, so a lit one is waited for.
      const control = findWindows(display.display, "TAVRO Zive")
        .map((id) => windowInfo(display.display, id))
        .find((w) => w.width === 1280);
      assert.ok(control, "the control window is on the display");
      const geo = execFileSync("xwininfo", ["-id", control.id], { env, encoding: "utf8" });
      const [cx, cy] = [/Absolute upper-left X:\s+(-?\d+)/, /Absolute upper-left Y:\s+(-?\d+)/].map((re) => Number(re.exec(geo)[1]));
      await waitFor("a lit control window", () => {
        const px = grab(display.display, cx, cy, 1280, 800);
        let sum = 0;
        for (let i = 0; i < px.length; i += 97) sum += px[i];
        return sum / (px.length / 97) > 12;
      }, HANG_MS, 250);
      execFileSync(
        "sh",
        // A fresh shot for review goes beside the test logs; e2e/shots keeps the one committed.
        ["-c", `mkdir -p "${join(root, "build-test", "test-logs")}" && import -window root -crop 1280x800+${cx}+${cy} +repage -resize 50% -colors 64 PNG8:"${join(root, "build-test", "test-logs", "show-page.png")}"`],
        { env },
      );
      writeFileSync(shotTaken, "");

      // The output is presented: it covers the display with the program, logo in the middle.
      await app.waitDiag("tick: e2e output opened", 120000);
      const center = () => {
        const px = grab(display.display, 950, 530, 20, 20);
        let n = 0;
        for (let i = 0; i < px.length; i += 3) if (magenta(px.subarray(i, i + 3))) n++;
        return n;
      };
      await waitFor("the logo in the middle of the presented output", () => center() > 300, 120000, 250);

      // Key B pressed in the output window blacks out the show in the control window, and
      // the output goes dark, overlays included; a second press brings both back.
      const output = findWindows(display.display, "TAVRO Zive — Output")[0];
      assert.ok(output, "the output window");
      const pressB = () => {
        try {
          execFileSync("xdotool", ["windowactivate", "--sync", output], { env, timeout: 5000 });
          execFileSync("xdotool", ["key", "b"], { env });
        } catch {
          execFileSync("xdotool", ["key", "--window", output, "b"], { env });
        }
      };
      // The waits are long because a heavy world on a busy machine without a GPU draws the
      // full-screen output at a frame or two a second; how soon a blackout lands is the latency
      // benchmark's measure, not this test's.
      pressB();
      await app.waitDiag("tick: output key 'b'", 120000);
      await app.waitDiag("tick: blackout ON", 120000);
      await app.waitDiag("tick: e2e control blacked", 120000);
      await waitFor("the output to go dark", () => center() === 0, 120000, 250);
      pressB();
      await app.waitDiag("tick: blackout off", 120000);
      await app.waitDiag("tick: e2e control back", 120000);
      await waitFor("the logo back on the output", () => center() > 300, 120000, 250);

      const errs = app.diagLines().filter((l) => l.includes("err: "));
      assert.deepEqual(errs, []);
    } catch (e) {
      try {
        execFileSync("import", ["-window", "root", "-resize", "50%", join(app.dir, "..", "tavro-e2e-failure.png")], { env });
      } catch {}
      e.message += "\n--- diagnostics ---\n" + app.diagLines().slice(-60).join("\n");
      throw e;
    } finally {
      await app.stop();
      await app.cleanup();
    }
  });

  test("choosing the system audio drives the tempo chip and the frames from live capture", { timeout: 600000 }, async () => {
    const pa = await startPulse(["module-null-sink sink_name=show_sink", "module-always-sink"]);
    pa.pactl("set-default-sink", "show_sink");
    // A kick at 120 BPM: a short low burst every half second.
    const click = join(pa.dir, "click.wav");
    execFileSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", click, "synth", "0.09", "sine", "60", "fade", "0", "0.09", "0.07", "vol", "0.9", "pad", "0", "0.41", "repeat", "239"]);
    pa.spawn("paplay", ["--latency-msec=50", "-d", "show_sink", click]);
    const app = startApp(display.display, {
      dataHome: signedInDataHome(),
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
      scenario: `${PRELUDE}
        when(() => { const s = document.querySelector(".audio-picker"); return s && [...s.options].some((o) => o.value === "system") && s; }, (sel) => {
          sel.value = "system";
          sel.dispatchEvent(new Event("change", { bubbles: true }));
          say("picked system");
          when(() => { const v = document.querySelector(".bpm-value"); return v && v.textContent !== "—" && v; },
            (v) => say("bpm " + v.textContent + " status=" + document.querySelector(".audio-status").textContent), 250);
        });`,
    });
    try {
      await app.waitDiag("tick: e2e picked system", 180000);
      // Frames from the live capture first, then a beat grid locked on the kick.
      await app.waitDiag(/tick: audio=rero energy=(0\.[1-9]|[1-9])/, 180000);
      // Locked: the grid's confidence above 0.40, where the beat layer switches on. Readings
      // before that are the grid still settling and say nothing of its tempo.
      const live = await app.waitDiag(/tick: audio=rero .*bpm=[1-9]\d*@(0\.(4[1-9]|[5-9]\d)|1\.00)/, 150000);
      const bpm = Number(/bpm=(\d+)/.exec(live)[1]);
      assert.ok(Math.abs(bpm - 120) <= 3 || Math.abs(bpm - 60) <= 2 || Math.abs(bpm - 240) <= 4, live);
      const chip = await app.waitDiag("tick: e2e bpm ");
      assert.match(chip, /bpm \d+ status=native capture$/);
    } catch (e) {
      e.message += "\n--- diagnostics ---\n" + app.diagLines().slice(-40).join("\n");
      throw e;
    } finally {
      await app.stop();
      await app.cleanup();
      await pa.stop();
    }
  });
});
