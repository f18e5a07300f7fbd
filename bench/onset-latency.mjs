// Prints the time from a kick handed to the sound server to the kick in the output picture,
// in the real application: a private PulseAudio server and Xvfb, a shader world pinned, the
// system capture running in the control window, kicks from bench's click-player (which
// prints when it handed each kick over), the local share read with timestamps. Median and
// p95, the stages on the way, the output's frame interval (so each figure reads in frames),
// a blackout click to a black share frame, and the CPU of the host and each web process.
// Figures only; nothing is asserted.
// Run: node bench/onset-latency.mjs [kicks] [--no-preserve]   (after ./run --build --test-hooks)
// --no-preserve takes the preserved drawing buffer off the output canvas's WebGL context
// (test builds), for comparison with the default.
//
// Measured here on an idle machine (no GPU, software rendering, 30 kicks, two runs each), the
// output canvas's drawing buffer, same picture:
//   preserveDrawingBuffer off: frame interval median 90 / 88 ms; kick → picture median 422 /
//     412 ms; blackout → black 358 / 345 ms median; control web process 0.54 / 0.63 cores,
//     output 1.66 / 1.67
//   preserveDrawingBuffer on:  frame interval median 90 / 100 ms; kick → picture median 348 /
//     424 ms; blackout → black 240 / 257 ms median; control 0.98 / 0.99 cores, output 1.49 /
//     1.39
// The blackout reaches the share about 100 ms (one frame) sooner with the buffer preserved and
// kicks no later, so the output keeps it. (On a machine shared at a load of about 40 the two
// could not be told apart: 1–5 output frames a second either way.)
//
// Stages, 30 kicks, the machine otherwise nearly idle, frame interval 104 / 119 ms:
//   one pull waiting at the host: pushed → taken by the output 149 ms (1.4 frames), taken →
//     drawn 52, drawn → share 95; pushed → share 2.9 frames; kick → picture 383 ms (3.7
//     frames); blackout → black 2.6 frames
//   pulls waiting for the next pushes one by one: pushed → taken 62 ms (0.5 frames), taken →
//     drawn 60, drawn → share 111; pushed → share 1.9 frames; kick → picture 352 ms (3.0
//     frames); blackout → black 179 ms (1.5 frames)
//   kick → pushed stays 94–121 ms (about one output frame): the jitter buffer's cushion, the
//     analyser's window and the control loop's frame.
// The same on an idle machine, 30 kicks, frame interval 83 ms (hyperdrive at q 0.6): kick →
//   picture 238 ms (2.9 frames), of it kick → pushed 95 ms (1.1), pushed → taken 37 (0.4),
//   taken → drawn 37 (0.4), drawn → share 75 (0.9); blackout → black 113 ms (1.4 frames).
//   Drawn → share is the web view's presenting of the frame: a bare web view is given 19–27
//   frames a second in a 1920×1080 window here (build/webview_ceiling_bench).
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { binary, signedInDataHome, startApp, startDisplay, waitFor } from "../e2e/lib.mjs";
import { startPulse } from "../e2e/pulse.mjs";

const PRESERVE = !process.argv.includes("--no-preserve");
const KICKS = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) ?? 40);
const PERIOD_MS = 700;
const BLACKOUTS = 10;
const WORLD = "hyperdrive"; // a shader world whose brightness follows the onsets
const SENDER = `TAVRO Zive onset bench ${process.pid}`;
const BLACK_AT_MOST = 2;

const SCENARIO = String.raw`
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: bench " + text });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const wall = () => performance.timeOrigin + performance.now();
  const find = async (pred, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(100)) {
      let v = null;
      try { v = pred(); } catch {}
      if (v) return v;
    }
    throw new Error("not found: " + pred);
  };
  const $ = (sel) => document.querySelector(sel);
  const open = async (view) => {
    (await find(() => $('.shell [data-tour="' + view + '"]'))).click();
    await find(() => $('.shell [data-tour="' + view + '"][aria-current="page"]'));
    await pause(100);
  };
  // The output window says, every half second, when it took and drew states carrying new onsets.
  if (window.__TAVRO_INTERNALS__?.label === "output") {
    (async () => {
      for (;;) {
        const read = globalThis.__tavroTest.outputOnsets;
        if (read) {
          const got = read();
          if (got.taken.length || got.drawn.length) say("onsets " + JSON.stringify(got));
        }
        await pause(500);
      }
    })();
  } else (async () => {
    // The output page reads this when it mounts: reload it with the setting in place.
    localStorage.setItem("tavro.bench.preserveDrawingBuffer", "${PRESERVE ? 1 : 0}");
    await __tavroTest.host.invoke("reload_output");
    await open("library");
    (await find(() => $('[data-world="${WORLD}"] .lib-play'))).click();
    await find(() => $('[data-world="${WORLD}"] .lib-play.on'));
    await open("show");
    await __tavroTest.nativeCapture.startCapture("system");
    await pause(3000);
    say("ready");
    await pause(${(KICKS + 3) * PERIOD_MS});
    const blackouts = [];
    for (let i = 0; i < ${BLACKOUTS}; i++) {
      const b = await find(() => $(".tr-btn.danger"));
      const on = wall();
      b.click();
      await pause(900);
      b.click();
      blackouts.push(on);
      await pause(900);
    }
    say("done " + JSON.stringify({ blackouts }));
  })().catch((e) => say("failed " + e));
`;

const stats = (a) => {
  if (!a.length) return { n: 0 };
  const s = [...a].sort((x, y) => x - y);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: +q(0.5).toFixed(1), p95: +q(0.95).toFixed(1), max: +s[s.length - 1].toFixed(1) };
};
const median = (a) => stats(a).median;

/** utime + stime in clock ticks of every process in the group, by pid, with its name. */
function groupCpu(pgid) {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const f = stat.slice(close + 2).split(" ");
      if (Number(f[2]) !== pgid) continue;
      out.set(Number(name), { comm, ticks: Number(f[11]) + Number(f[12]), start: Number(f[19]) });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

const pa = await startPulse(["module-null-sink sink_name=bench_sink rate=48000"]);
const display = await startDisplay();
const trace = join(pa.dir, "trace.txt");
const pushTrace = join(pa.dir, "pushes.txt");
const app = startApp(display.display, {
  dataHome: signedInDataHome(),
  scenario: SCENARIO,
  scenarioWindow: "main,output",
  env: {
    PULSE_SERVER: pa.env.PULSE_SERVER,
    PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH,
    TAVRO_AUDIO_TRACE: trace,
    TAVRO_PUSH_TRACE: pushTrace,
    TAVRO_TEST_SENDER_NAME: SENDER,
  },
});
const tools = dirname(binary);
const watch = spawn(join(tools, "local-share-watch"), [SENDER], { stdio: ["ignore", "pipe", "inherit"] });
const frames = []; // { t (ms), bright, mean }
let buf = "";
watch.stdout.on("data", (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf("\n")) >= 0) {
    const [us, , bright, mean] = buf.slice(0, nl).split(" ").map(Number);
    buf = buf.slice(nl + 1);
    frames.push({ t: us / 1000, bright, mean });
  }
});
let player = null;

try {
  await app.waitDiag("tick: bench ready", 120000);
  await waitFor("frames on the local share", () => frames.length > 20, 60000);
  const cpu0 = groupCpu(app.proc.pid);
  const wall0 = Date.now();
  const kicks = [];
  player = spawn(join(tools, "click-player"), ["bench_sink", String(KICKS), String(PERIOD_MS)], {
    env: pa.env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let pbuf = "";
  player.stdout.on("data", (d) => {
    pbuf += d;
    let nl;
    while ((nl = pbuf.indexOf("\n")) >= 0) {
      const [us] = pbuf.slice(0, nl).split(" ").map(Number);
      pbuf = pbuf.slice(nl + 1);
      kicks.push(us / 1000);
    }
  });
  await new Promise((r) => player.on("exit", r));
  const cpu1 = groupCpu(app.proc.pid);
  const wallSec = (Date.now() - wall0) / 1000;
  const line = await app.waitDiag("tick: bench done ", 120000);
  const { blackouts } = JSON.parse(line.slice(line.indexOf("{")));
  // When each pushed state carrying a new onset reached the host, on the trace's clock.
  const pushes = existsSync(pushTrace) ? readFileSync(pushTrace, "utf8").trim().split("\n").filter(Boolean).map((l) => Number(l) / 1000) : [];

  const sent = readFileSync(trace, "utf8").trim().split("\n").map((l) => Number(l.split(" ")[1]) / 1000);
  // When the output window took each state carrying a new onset, and when the frame drawing it ended.
  const taken = [], drawn = [];
  for (const l of app.diagLines()) {
    const m = /tick: bench onsets (\{.*\})$/.exec(l);
    if (!m) continue;
    const got = JSON.parse(m[1]);
    taken.push(...got.taken);
    drawn.push(...got.drawn);
  }
  taken.sort((a, b) => a - b);
  drawn.sort((a, b) => a - b);
  const toChunk = [], toPush = [], pushToPicture = [], total = [];
  const pushToTaken = [], takenToDrawn = [], drawnToPicture = [];
  for (const k of kicks) {
    const chunk = sent.find((t) => t >= k);
    if (chunk !== undefined) toChunk.push(chunk - k);
    const push = pushes.find((t) => t >= k && t < k + PERIOD_MS);
    // The kick in the picture: the first frame after it clearly brighter than the frames
    // of the 300 ms before it.
    const before = frames.filter((f) => f.t >= k - 300 && f.t < k).map((f) => f.mean);
    if (!before.length) continue;
    const base = median(before);
    const hit = frames.find((f) => f.t >= k && f.t < k + PERIOD_MS && f.mean >= base * 1.1 + 1);
    if (!hit) continue;
    total.push(hit.t - k);
    if (push !== undefined) {
      toPush.push(push - k);
      if (hit.t >= push) pushToPicture.push(hit.t - push);
      const take = taken.find((t) => t >= push && t < push + PERIOD_MS);
      const draw = take === undefined ? undefined : drawn.find((t) => t >= take && t < take + PERIOD_MS);
      if (take !== undefined && draw !== undefined && hit.t >= draw) {
        pushToTaken.push(take - push);
        takenToDrawn.push(draw - take);
        drawnToPicture.push(hit.t - draw);
      }
    }
  }
  const toBlack = [];
  for (const b of blackouts) {
    const black = frames.find((f) => f.t >= b && f.bright <= BLACK_AT_MOST);
    if (black) toBlack.push(black.t - b);
  }
  const during = frames.filter((f) => f.t >= wall0 && f.t <= wall0 + wallSec * 1000);
  const interval = stats(during.slice(1).map((f, i) => f.t - during[i].t));
  const inFrames = (s) => (s.median && interval.median ? ` = ${(s.median / interval.median).toFixed(1)} output frames` : "");

  console.log(`output canvas preserveDrawingBuffer ${PRESERVE ? "on" : "off"}`);
  console.log(`kicks played ${kicks.length}, seen in the picture ${total.length}`);
  console.log(`output frame interval in the share (ms): ${JSON.stringify(interval)}`);
  const show = (label, a) => {
    const s = stats(a);
    console.log(`${label} (ms): ${JSON.stringify(s)}${inFrames(s)}`);
  };
  show("kick → output picture", total);
  show("  kick → chunk sent by the capture", toChunk);
  show("  kick → analysed and pushed by the control window (at the host)", toPush);
  show("  pushed → output picture in the share", pushToPicture);
  show("    pushed → taken by the output window", pushToTaken);
  show("    taken → the output frame drawing it ends", takenToDrawn);
  show("    frame drawn → in the share", drawnToPicture);
  show("blackout click → black share frame", toBlack);
  console.log("goal: kick → picture within the jitter buffer's 40 ms plus two output frame intervals (median)");
  const ticksPerSec = 100;
  const rows = [...cpu1].map(([pid, p]) => ({ pid, ...p, used: (p.ticks - (cpu0.get(pid)?.ticks ?? 0)) / ticksPerSec / wallSec }));
  rows.sort((a, b) => a.start - b.start);
  // The control window's web view is made first, so its web process starts first.
  let web = 0;
  for (const r of rows) {
    if (r.used < 0.01) continue;
    let label = r.comm;
    if (r.comm.startsWith("WebKitWebProces")) label = ["control window web process", "output window web process"][web++] ?? r.comm;
    else if (r.pid === (app.proc.pid)) label = "host";
    console.log(`CPU ${label} (pid ${r.pid}): ${r.used.toFixed(2)} cores`);
  }
} finally {
  // The windows' own heartbeat lines, for reading the figures beside them.
  for (const l of app.diagLines()) if (/tick: (output window|bench|audio=)|err: /.test(l) && !l.includes("bench onsets")) console.log(`  ${l}`);
  player?.kill();
  watch.kill("SIGTERM");
  await app.stop();
  app.cleanup();
  display.stop();
  await pa.stop();
}
