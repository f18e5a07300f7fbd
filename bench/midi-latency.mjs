// Prints the latency from a MIDI note leaving a virtual controller to its bound action's
// effect in the output window's feed: a note learnt for blackout is played over a private
// dummy JACK server, and the local share's frames are watched until the picture goes black
// (and lit again on the next note). Median and p95, beside the note's arrival in the control
// window and the frame pacing of the feed. The watcher copies whole frames, so it polls every
// 2 ms rather than spin.
// Run: node bench/midi-latency.mjs   (after ./run --build)
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { binary, signedInDataHome, startApp, startDisplay, waitFor } from "../e2e/lib.mjs";
import { startJack } from "../e2e/jack.mjs";

const ROUNDS = 40;
const NOTE = 60;
const SENDER = `TAVRO Zive midi bench ${process.pid}`;
// A blacked-out picture is exactly black; a lit world has some sample well above this.
const BLACK_AT_MOST = 2;
const LIT_AT_LEAST = 24;

const SCENARIO = String.raw`
  const say = (text) => __tavroTest.host.invoke("output_diag", { text: "tick: bench " + text });
  const when = (pred, then, every = 50) => {
    const id = setInterval(() => { let v; try { v = pred(); } catch { v = null; } if (v) { clearInterval(id); then(v); } }, every);
  };
  const chip = () => document.querySelector('.midi-chip[data-action="blackout"]');
  when(() => document.querySelector('.rail-btn[data-tour="controls"]'), (b) => {
    b.click();
    when(() => [...(document.querySelector(".midi-port")?.options ?? [])].find((o) => o.textContent === "bench-pads:out"), (o) => {
      const sel = document.querySelector(".midi-port");
      sel.value = o.value;
      sel.dispatchEvent(new Event("change", { bubbles: true }));
      setTimeout(() => {
        document.querySelector(".midi-connect").click();
        when(chip, (c) => {
          c.click();
          when(() => chip().textContent === "hit a pad…", () => {
            say("armed");
            when(() => chip().textContent === "note ${NOTE}", () => {
              document.querySelector('.rail-btn[data-tour="show"]').click();
              // Where each later note reached the control window, in wall-clock milliseconds.
              __tavroTest.host.listen("midi-note", () => say("note " + (performance.timeOrigin + performance.now())));
              say("bound");
            });
          });
        });
      }, 100);
    });
  });
`;

const stats = (a) => {
  const s = [...a].sort((x, y) => x - y);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: +q(0.5).toFixed(1), p95: +q(0.95).toFixed(1), max: +s[s.length - 1].toFixed(1) };
};

const jack = await startJack();
const display = await startDisplay();
const pads = await jack.controller("bench-pads", "out");
const app = startApp(display.display, {
  dataHome: signedInDataHome(),
  scenario: SCENARIO,
  env: { JACK_DEFAULT_SERVER: jack.name, JACK_NO_START_SERVER: "1", TAVRO_MIDI_API: "jack", TAVRO_TEST_SENDER_NAME: SENDER },
});
const watch = spawn(join(dirname(binary), "local-share-watch"), [SENDER], { stdio: ["ignore", "pipe", "inherit"] });
const frames = []; // { t (ms), bright }
let buf = "";
watch.stdout.on("data", (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf("\n")) >= 0) {
    const [us, , bright] = buf.slice(0, nl).split(" ").map(Number);
    buf = buf.slice(nl + 1);
    frames.push({ t: us / 1000, bright });
  }
});
const firstAfter = (t0, pred) => frames.find((f) => f.t >= t0 && pred(f.bright));

try {
  await app.waitDiag("tick: bench armed", 90000);
  await pads.on(NOTE);
  await app.waitDiag("tick: bench bound", 15000);
  await waitFor("frames on the local share", () => frames.length > 30, 60000);

  const toBlack = [];
  const toLit = [];
  const sent = [];
  for (let i = 0; i < ROUNDS; i++) {
    // Each round starts from a lit picture, so a dark world never counts as the blackout.
    const lit = await waitFor("a lit picture", () => firstAfter(Date.now() - 50, (b) => b >= LIT_AT_LEAST), 30000, 5);
    if (!lit) break;
    const on = (await pads.on(NOTE)) / 1000;
    sent.push(on);
    const black = await waitFor("the blackout in the feed", () => firstAfter(on, (b) => b <= BLACK_AT_MOST), 30000, 2);
    toBlack.push(black.t - on);
    const off = (await pads.on(NOTE)) / 1000;
    sent.push(off);
    const back = await waitFor("the picture back in the feed", () => firstAfter(off, (b) => b > BLACK_AT_MOST), 30000, 2);
    toLit.push(back.t - off);
  }
  // Every note after the binding arrives, in order: the n-th arrival is the n-th note.
  const arrivals = await waitFor("every note in the page", () => {
    const a = app.diagLines().filter((l) => l.includes("tick: bench note ")).map((l) => Number(l.split(" ").at(-1)));
    return a.length >= sent.length ? a : null;
  }, 20000);
  console.log(`MIDI note → "midi-note" in the control window (ms): ${JSON.stringify(stats(arrivals.map((t, i) => t - sent[i])))}`);
  const recent = frames.slice(-300);
  const gaps = recent.slice(1).map((f, i) => f.t - recent[i].t);
  console.log(`MIDI note → blackout in the feed (ms): ${JSON.stringify(stats(toBlack))}`);
  console.log(`MIDI note → picture back in the feed (ms): ${JSON.stringify(stats(toLit))}`);
  console.log(`feed frame interval (ms): ${JSON.stringify(stats(gaps))}`);
  console.log("goal: below one output frame plus the bus's push pacing (30 ms)");
} finally {
  watch.kill("SIGTERM");
  await app.stop();
  app.cleanup();
  display.stop();
  await jack.stop();
}
