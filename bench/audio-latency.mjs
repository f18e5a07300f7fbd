// Prints the capture-to-page latency of PCM chunks: the wall-clock time at which the capture
// thread sent each chunk (written by the host to TAVRO_AUDIO_TRACE) to the time the control
// window's channel delivered it. Median and p95, idle page and page under a busy main thread.
// Run: node bench/audio-latency.mjs   (after ./run --build)
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startDisplay, startApp } from "../e2e/lib.mjs";
import { startPulse } from "../e2e/pulse.mjs";

const SECONDS = 10;

const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const arrivals = [];
  const ch = new host.Channel();
  ch.onmessage = () => arrivals.push(performance.timeOrigin + performance.now());
  await host.invoke("audio_start", { sourceId: "system", pcm: ch });
  const end = performance.now() + ${SECONDS} * 1000;
  // The second half keeps the main thread busy for 8 ms of every 16, as a heavy frame does.
  const busyFrom = performance.now() + ${SECONDS} * 500;
  while (performance.now() < end) {
    await new Promise((r) => setTimeout(r, 8));
    if (performance.now() > busyFrom) { const t = performance.now() + 8; while (performance.now() < t); }
  }
  await host.invoke("audio_stop");
  await host.invoke("output_diag", { text: "tick: bench-audio " + JSON.stringify({ arrivals, busyFrom: performance.timeOrigin + busyFrom }) });
})();
`;

const stats = (a) => {
  a.sort((x, y) => x - y);
  const q = (p) => a[Math.min(a.length - 1, Math.floor(p * a.length))];
  return { n: a.length, median: +q(0.5).toFixed(2), p95: +q(0.95).toFixed(2), max: +a[a.length - 1].toFixed(2) };
};

const pa = await startPulse(["module-null-sink sink_name=bench_sink rate=48000"]);
const display = await startDisplay();
const player = pa.spawn("paplay", ["--latency-msec=10", "-d", "bench_sink", pa.tone("tone.wav", 440, 0.5, SECONDS + 20)]);
const trace = join(pa.dir, "trace.txt");
const app = startApp(display.display, {
  scenario: SCENARIO,
  env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH, TAVRO_AUDIO_TRACE: trace },
});
try {
  const line = await app.waitDiag("tick: bench-audio ", (SECONDS + 30) * 1000);
  const { arrivals, busyFrom } = JSON.parse(line.slice(line.indexOf("{")));
  const sent = readFileSync(trace, "utf8")
    .trim()
    .split("\n")
    .map((l) => Number(l.split(" ")[1]) / 1000);
  const idle = [], busy = [];
  // Chunks arrive in order and none is dropped while the page lives: the n-th arrival is
  // the n-th chunk sent.
  const WARMUP = 100; // the first second, while the page is still settling after boot
  const first = stats(arrivals.slice(0, WARMUP).map((t, i) => t - sent[i]));
  arrivals.forEach((t, i) => {
    if (i < WARMUP || i >= sent.length) return;
    (t < busyFrom ? idle : busy).push(t - sent[i]);
  });
  console.log(`chunks sent ${sent.length}, received ${arrivals.length}`);
  console.log("capture-to-page latency, first second (ms):", first);
  console.log("capture-to-page latency, idle page (ms):", stats(idle));
  console.log("capture-to-page latency, busy main thread (ms):", stats(busy));
} finally {
  player.kill();
  await app.stop();
  app.cleanup();
  display.stop();
  await pa.stop();
}
