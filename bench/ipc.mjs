// Prints figures for the page/host paths of the running application:
//   - round trip of a world-state push (control window) and of a pull (output window),
//   - push-to-pull latency across the windows,
//   - byte-channel throughput at the PCM message size (3840 bytes).
// Run: node bench/ipc.mjs   (after ./run --build)
import { startDisplay, startApp } from "../e2e/lib.mjs";

const SCENARIO = String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const label = window.__TAVRO_INTERNALS__.label;
  const now = () => performance.timeOrigin + performance.now();
  const report = (o) => host.invoke("output_diag", { text: "tick: bench " + label + " " + JSON.stringify(o) });
  const stats = (a) => { a.sort((x, y) => x - y); const q = (p) => a[Math.min(a.length - 1, Math.floor(p * a.length))];
    return { n: a.length, p50: +q(0.5).toFixed(3), p95: +q(0.95).toFixed(3), max: +a[a.length - 1].toFixed(3) }; };
  const state = (i) => ({ frame: { v: "1.2.0", voices: Array.from({ length: 16 }, (_, k) => ({ level: k / 16, onset: 0 })) },
                          dir: { blend: 0.5, intensity: 0.7 }, worldId: "w" + i, t: now(), seq: i });
  if (label === "output") {
    const rtt = [], lat = [];
    let last = -1;
    const end = now() + 9000;
    while (now() < end) {
      const t0 = now();
      const v = await host.invoke("world_state_latest");
      rtt.push(now() - t0);
      if (v && v.seq !== last) { last = v.seq; lat.push(now() - v.t); }
      await new Promise((r) => setTimeout(r, 4));
    }
    await report({ pullRoundTripMs: stats(rtt), pushToPullMs: stats(lat) });
    return;
  }
  await new Promise((r) => setTimeout(r, 500));
  const rtt = [];
  for (let i = 0; i < 250; i++) {
    const t0 = now();
    await host.invoke("world_state_push", { state: state(i) });
    rtt.push(now() - t0);
    await new Promise((r) => setTimeout(r, 30));
  }
  const ch = new host.Channel();
  const N = 3000;
  let got = 0, t0 = 0;
  const done = new Promise((r) => { ch.onmessage = () => { if (++got === N) r(); }; });
  t0 = now();
  await host.invoke("test_channel_burst", { channel: ch, count: N, size: 3840 });
  await done;
  const secs = (now() - t0) / 1000;
  await report({ pushRoundTripMs: stats(rtt), channel: { messages: N, seconds: +secs.toFixed(3),
    messagesPerSecond: Math.round(N / secs), MBps: +((N * 3840) / secs / 1e6).toFixed(2) } });
})();
`;

const display = await startDisplay();
const app = startApp(display.display, { scenario: SCENARIO, scenarioWindow: "main,output" });
try {
  const main = await app.waitDiag("tick: bench main ", 30000);
  const out = await app.waitDiag("tick: bench output ", 30000);
  for (const line of [main, out]) {
    const obj = JSON.parse(line.slice(line.indexOf("{")));
    console.log(line.includes(" main ") ? "control window:" : "output window:");
    console.log(JSON.stringify(obj, null, 2));
  }
  console.log("(the PCM stream needs 100 messages per second)");
} finally {
  await app.stop();
  app.cleanup();
  display.stop();
}
