// Frames per second and drops of the posted-frame path at 1920x1080: the "#spike" page of a
// development build streams its test pattern to the host for a while; prints what the page
// captured, sent and dropped, what the host received, and the page's main-thread time per
// animation frame (the step that draws, reads back and posts).
// Run: node bench/spike.mjs [seconds]   (after ./run --build --test-hooks: the test build carries the dev tools)
import { startDisplay, startApp, sleep } from "../e2e/lib.mjs";

const SECONDS = Number(process.argv[2] ?? 20);

// Reloads onto "#spike", then times every animation-frame callback of the page.
const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  if (location.hash !== "#spike") { location.hash = "#spike"; location.reload(); return; }
  const raf = window.requestAnimationFrame.bind(window);
  const times = [];
  window.requestAnimationFrame = (cb) => raf((t) => { const t0 = performance.now(); cb(t); times.push(performance.now() - t0); });
  await new Promise((r) => setTimeout(r, ${SECONDS} * 1000));
  await host.invoke("output_diag", { text: "tick: bench-spike " + JSON.stringify({ times }) });
})();
`;

const display = await startDisplay();
const app = startApp(display.display, { scenario: SCENARIO });
try {
  const line = await app.waitDiag("tick: bench-spike", (SECONDS + 60) * 1000);
  const { times } = JSON.parse(line.slice(line.indexOf("{")));
  const debug = app.diagLines().filter((l) => l.includes("tick: cap=")).pop() ?? "";
  const n = (k) => Number(new RegExp(`${k}=(\\d+)`).exec(debug)?.[1] ?? 0);
  const cap = n("cap"), sent = n("sent"), stall = n("stallDrops"), send = n("sendDrops");
  const rx = [...app.stdout.matchAll(/\[output\/ipc\] 1920x1080 rx ([\d.]+) fps (\d+) MB\/s \| e2e ([\d.]+)ms avg/g)].map((m) => m.slice(1).map(Number));
  times.sort((a, b) => a - b);
  const q = (p) => (times.length ? times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(2) : "-");
  const attempts = cap + stall;
  console.log(`spike at 1920x1080 over ${SECONDS} s`);
  console.log(`page: ${cap} frames read back, ${sent} sent; dropped ${stall} at the source (ring full) and ${send} before sending (host busy): ${attempts ? ((100 * (stall + send)) / attempts).toFixed(1) : 0}% of ${attempts} frames drawn`);
  const last = rx.slice(-5);
  const avg = (i) => (last.length ? (last.reduce((s, r) => s + r[i], 0) / last.length).toFixed(1) : "-");
  console.log(`host: ${avg(0)} fps received, ${avg(1)} MB/s, draw-to-host latency ${avg(2)} ms (mean of the last ${last.length} one-second reports)`);
  console.log(`main thread per animation frame: median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${q(1)} ms over ${times.length} frames`);
} finally {
  await app.stop();
  app.cleanup();
  display.stop();
}
