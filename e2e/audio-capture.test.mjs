import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startDisplay, startApp, waitFor, sleep, HANG_MS } from "./lib.mjs";
import { startPulse } from "./pulse.mjs";

// Runs in the control window: captures each source through the raw PCM channel and through
// the page's nativeCapture, and reports what it measured.
const scenario = (pids) => String.raw`
(async () => {
  const host = globalThis.__tavroTest.host;
  const nc = globalThis.__tavroTest.nativeCapture;
  const P = ${JSON.stringify(pids)};
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (tag, obj) => host.invoke("output_diag", { text: "tick: e2e-audio " + tag + " " + JSON.stringify(obj) });
  const lost = [];
  await host.listen("audio-lost", (e) => lost.push(e.payload));

  // Left channel of 100 ms windows over the last second: the loudest bin of each (bins are
  // 10 Hz apart) and tone levels in dBFS. Many windows, so that the underruns of players on
  // a loaded machine (a hole of silence, whose edges splash over every bin) do not decide.
  const analyseWindow = (chunks) => {
    const N = 480 * chunks.length;
    const x = new Float64Array(N);
    chunks.forEach((c, j) => { for (let i = 0; i < 480; i++) x[j * 480 + i] = c[2 * i]; });
    const mag = (k) => {
      let re = 0, im = 0;
      const w = (2 * Math.PI * k) / N;
      for (let i = 0; i < N; i++) { re += x[i] * Math.cos(w * i); im -= x[i] * Math.sin(w * i); }
      return (2 * Math.hypot(re, im)) / N;
    };
    let peak = 1, best = 0;
    for (let k = 1; k <= 400; k++) { const m = mag(k); if (m > best) { best = m; peak = k; } }
    const db = (hz) => { const a = mag(Math.round(hz / 10)); return a > 0 ? 20 * Math.log10(a / Math.SQRT2) : -999; };
    return { peakHz: peak * 10, db330: db(330), db440: db(440), db550: db(550), db660: db(660) };
  };
  const analyse = (chunks) => {
    const windows = [];
    for (let w = 10; w >= 1; w--) if (chunks.length >= w * 10) windows.push(analyseWindow(chunks.slice(chunks.length - w * 10, chunks.length - (w - 1) * 10)));
    return { count: chunks.length, windows };
  };

  // A capture of a playing source lasts until it has delivered ms of sound (10 ms chunks), not
  // ms of wall time, which a loaded machine may spend on anything; a source that is not
  // expected to deliver (want: false) is given the wall time; one that delivers in pieces
  // lasts until \`until(chunks, times)\` holds.
  const capture = async (id, ms, want = true, until = null) => {
    const ch = new host.Channel();
    const chunks = [], times = [], sizes = new Set();
    ch.onmessage = (buf) => { sizes.add(buf.byteLength); chunks.push(new Float32Array(buf)); times.push(performance.now() - t0); };
    const t0 = performance.now();
    let started;
    try { started = await host.invoke("audio_start", { sourceId: id, pcm: ch }); }
    catch (e) { ch.close(); await host.invoke("audio_stop"); return { error: String(e) }; }
    const startMs = performance.now() - t0;
    if (until) {
      const end = performance.now() + ms + 60000;
      while (!until(chunks, times) && performance.now() < end) await sleep(100);
    } else if (want) {
      const end = performance.now() + ms + 30000;
      while (chunks.length < ms / 10 && performance.now() < end) await sleep(20);
    } else {
      await sleep(ms);
    }
    const stopped = await host.invoke("audio_stop");
    ch.close();
    return { started, stopped, startMs, sizes: [...sizes], chunks, times };
  };
  const summary = (r) => r.error ? r : { started: r.started, stopped: r.stopped, sizes: r.sizes, ...analyse(r.chunks) };

  const out = {};
  out.list = await host.invoke("audio_list_sources");
  out.system = summary(await capture("system", 2000));
  out.mic = summary(await capture("cap:test_mic", 2000));
  out.pidA = summary(await capture("pid:" + P.a, 2000));
  out.pidB = summary(await capture("pid:+" + P.b, 2000));
  out.duo = summary(await capture("pid:" + P.duo, 2000));
  out.noStream = summary(await capture("pid:" + P.idle, 800, false));
  out.badCap = summary(await capture("cap:nope", 100, false));

  // The looping player closes and reopens its stream every 1.5 s; the capture follows it
  // through the gaps between its streams until it has heard two of them loud and a reopened
  // one whole, however long a loaded machine's player takes over its pauses.
  const segmentsOf = (chunks, times) => {
    const segments = [];
    let seg = null;
    chunks.forEach((c, i) => {
      if (!seg || times[i] - times[i - 1] > 250) segments.push((seg = { at: Math.round(times[i]), chunks: 0, loud: 0 }));
      let s = 0;
      for (let k = 0; k < c.length; k += 2) s += c[k] * c[k];
      seg.chunks++;
      if (Math.sqrt(s / 480) > 0.1) seg.loud++;
    });
    return segments;
  };
  const heardAcrossReopen = (segments) => segments.filter((s) => s.loud >= 20).length >= 2 && segments.slice(1).some((s) => s.chunks >= 140);
  const loop = await capture("pid:" + P.loop, 5000, false, (chunks, times) => heardAcrossReopen(segmentsOf(chunks, times)));
  out.loop = { started: loop.started, sizes: loop.sizes, segments: segmentsOf(loop.chunks, loop.times), startMs: loop.startMs };

  // The page's capture: worklet, muted graph and the stereo analyser in this web view.
  try { await nc.startCapture("cap:nope"); out.pageBad = "resolved"; }
  catch (e) { out.pageBad = { error: String(e), active: nc.captureActive() }; }
  await nc.startCapture("system");
  out.pageActive = nc.captureActive();
  // The analyser averages over its recent frames: its peak is read once the tone has filled
  // it for 20 reads in a row, however long a loaded machine takes to get there.
  let spectrum = null;
  for (let i = 0, loud = 0; i < 600; i++) {
    await sleep(50);
    const chs = nc.stereo().readChannels();
    loud = chs && chs.l.some((v) => v > 0.5) ? loud + 1 : 0;
    if (loud >= 20) { spectrum = chs; break; }
  }
  if (spectrum) {
    let peak = 0;
    for (let i = 1; i < spectrum.l.length; i++) if (spectrum.l[i] > spectrum.l[peak]) peak = i;
    out.pagePeakHz = (peak * spectrum.sampleRate) / 2048;
    out.pageRate = spectrum.sampleRate;
  }
  out.listWhilePagePlays = await host.invoke("audio_list_sources");
  await nc.stopCapture();
  out.pageAfterStop = nc.captureActive();
  await sleep(300);
  out.lost = lost;
  await report("result", out);
})().catch((e) => globalThis.__tavroTest.host.invoke("output_diag", { text: "err: e2e-audio failed " + String(e && e.stack || e) }));
`;

// The web view's helper processes may still write their caches for a moment after the host
// has gone.
async function cleanupSoon(app) {
  for (let i = 0; ; i++) {
    try {
      return app.cleanup();
    } catch (e) {
      if (i >= 20) throw e;
      await sleep(100);
    }
  }
}

function ancestors(pid) {
  const out = [];
  for (let p = pid, i = 0; p > 1 && i < 64; i++) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      p = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      out.push(p);
    } catch {
      break;
    }
  }
  return out;
}

describe("audio capture on a private PulseAudio server", () => {
  let display, pa;
  before(async () => {
    display = await startDisplay();
    pa = await startPulse([
      "module-null-sink sink_name=test_sink rate=48000",
      "module-null-sink sink_name=mic_sink rate=48000",
      "module-null-sink sink_name=loop_sink rate=48000",
      "module-null-sink sink_name=duo_sink rate=48000",
      "module-remap-source source_name=test_mic master=mic_sink.monitor source_properties=device.description=TestMic",
    ]);
    pa.pactl("set-default-sink", "test_sink");
  });
  after(async () => {
    await pa?.stop();
    display?.stop();
  });

  test("system, capture device and programs, each with its own sound", { timeout: 300000 }, async () => {
    // Long buffers, so that a loaded machine starves the players (which are not ours) less.
    const play = (sink, file) => pa.spawn("paplay", ["--latency-msec=400", "-d", sink, file]);
    const a = play("test_sink", pa.tone("a440.wav", 440, 0.5, 120));
    const b = play("test_sink", pa.tone("b660.wav", 660, 0.25, 120));
    const m = play("mic_sink", pa.tone("m550.wav", 550, 0.5, 120));
    const short = pa.tone("r330.wav", 330, 0.5, 1.5);
    // A null sink with nothing playing sleeps in two-second blocks, so a new stream is heard
    // only at the next block; a quiet low-latency client keeps it ticking as a sound card does.
    pa.spawn("paplay", ["--latency-msec=100", "-d", "loop_sink", pa.tone("quiet.wav", 100, 0, 120)]);
    const loop = pa.spawn("sh", ["-c", `while :; do paplay --latency-msec=20 -d loop_sink ${short}; sleep 0.4; done`]);
    const idle = pa.spawn("sleep", ["300"]);
    // One program whose two children play at once: the capture mixes them.
    const duoA = pa.tone("duo440.wav", 440, 0.5, 120);
    const duoB = pa.tone("duo660.wav", 660, 0.25, 120);
    const duo = pa.spawn("sh", ["-c", `paplay --latency-msec=400 -d duo_sink ${duoA} & paplay --latency-msec=400 -d duo_sink ${duoB} & wait`]);
    await waitFor("the players", () => pa.pactl("list", "short", "sink-inputs").trim().split("\n").length >= 7, HANG_MS);

    const pids = { a: a.pid, b: b.pid, m: m.pid, loop: loop.pid, idle: idle.pid, duo: duo.pid };
    const app = startApp(display.display, {
      scenario: scenario(pids),
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
    });
    try {
      const line = await app.waitDiag(/e2e-audio (result|failed)/, 240000);
      assert.doesNotMatch(line, /e2e-audio failed/);
      const r = JSON.parse(line.slice(line.indexOf("{")));
      if (process.env.TAVRO_E2E_VERBOSE) console.log(JSON.stringify(r, null, 1), app.stderr);

      // Listing: system first, the remapped input by its description, one entry per player.
      assert.deepEqual(r.list[0], { id: "system", name: "System Audio", is_default: true });
      assert.deepEqual(r.list.find((s) => s.id === "cap:test_mic"), { id: "cap:test_mic", name: "TestMic", is_default: false });
      assert.equal(r.list.filter((s) => s.id.startsWith("cap:") && s.id.endsWith(".monitor")).length, 0);
      for (const pid of [a.pid, b.pid, m.pid]) {
        assert.deepEqual(r.list.find((s) => s.id === `pid:${pid}`), { id: `pid:${pid}`, name: "Pacat", is_default: false }); // paplay is a link to pacat
      }
      assert.equal(r.list.some((s) => s.id === `pid:${idle.pid}`), false);
      const ids = r.list.map((s) => s.id);
      assert.equal(new Set(ids).size, ids.length);

      // The windows in which the capture's own tone is whole: a player that underran (outside
      // the application) leaves a window that says nothing about what the capture mixed.
      const tone = (name, res, hz, db) => {
        assert.equal(res.error, undefined, `${name}: ${res.error}`);
        assert.deepEqual(res.started, { sample_rate: 48000, channels: 2 }, name);
        assert.equal(res.stopped, null, name);
        assert.deepEqual(res.sizes, [3840], name);
        assert.equal(res.windows.length, 10, `${name}: ${res.count} chunks`);
        // Whole: its tone at its level, and quiet at 330 Hz, which none of these players play
        // (a whole window reads below -120 dB there; a player's underrun clicks across the
        // spectrum, seen at -60 dB at 330 Hz and -48 dB at 550 Hz in one window).
        const good = res.windows.filter((w) => w.peakHz === hz && Math.abs(w[`db${hz}`] - db) <= 0.5 && w.db330 < -90);
        assert.ok(good.length >= 4, `${name}: ${hz} Hz at ${db} dB: ${JSON.stringify(res.windows)}`);
        return good;
      };
      const level = (good, hz) => good.map((w) => w[`db${hz}`]).sort((x, y) => x - y)[good.length >> 1];
      const loudest = (good, hz) => Math.max(...good.map((w) => w[`db${hz}`]));
      // Amplitude 0.5 is -9.03 dBFS RMS, 0.25 is -15.05.
      const system = tone("system", r.system, 440, -9.03);
      assert.ok(Math.abs(level(system, 660) - -15.05) <= 0.5, `system hears the second player: ${level(system, 660)}`);
      assert.ok(loudest(system, 550) < -60, `system does not hear the other output: ${JSON.stringify(system)}`);
      const mic = tone("capture device", r.mic, 550, -9.03);
      assert.ok(loudest(mic, 440) < -60);
      const pidA = tone("pid of the 440 Hz player", r.pidA, 440, -9.03);
      assert.ok(loudest(pidA, 660) < -60, `only its own tone: 660 Hz at ${loudest(pidA, 660)} dB`);
      const pidB = tone("pid of the 660 Hz player", r.pidB, 660, -15.05);
      assert.ok(loudest(pidB, 440) < -60, `only its own tone: 440 Hz at ${loudest(pidB, 440)} dB`);
      const duo = tone("both children of one program", r.duo, 440, -9.03);
      assert.ok(Math.abs(level(duo, 660) - -15.05) <= 0.5, `second child mixed in: ${level(duo, 660)} dB: ${JSON.stringify(r.duo.windows)}`);

      // A program without a stream yet can be started; nothing flows.
      assert.deepEqual(r.noStream.started, { sample_rate: 48000, channels: 2 });
      assert.equal(r.noStream.count, 0);
      assert.deepEqual(r.badCap, { error: "capture device not found: nope" });

      // The looping player's children reopen their stream; the capture stays with it.
      assert.deepEqual(r.loop.started, { sample_rate: 48000, channels: 2 });
      assert.deepEqual(r.loop.sizes, [3840]);
      const heard = r.loop.segments.filter((s) => s.loud >= 20);
      assert.ok(heard.length >= 2, `tone heard across a reopen: ${JSON.stringify(r.loop.segments)}`);
      // a reopened stream is heard whole (1.5 s), from its start
      assert.ok(r.loop.segments.slice(1).some((s) => s.chunks >= 140), JSON.stringify(r.loop.segments));
      assert.deepEqual(r.lost, []);

      // The page's own capture.
      assert.deepEqual(r.pageBad, { error: "capture device not found: nope", active: false });
      assert.equal(r.pageActive, true);
      assert.equal(r.pageRate, 48000);
      assert.ok(Math.abs(r.pagePeakHz - 440) < 30, `analyser peak at ${r.pagePeakHz} Hz`);
      assert.equal(r.pageAfterStop, false);

      // Our own web view plays (silence) while the page captures: never listed.
      for (const s of r.listWhilePagePlays.filter((x) => x.id.startsWith("pid:"))) {
        const pid = Number(s.id.slice(4));
        assert.notEqual(pid, app.proc.pid);
        assert.ok(!ancestors(pid).includes(app.proc.pid), `${s.id} (${s.name}) is ours`);
      }
      // Set-up failures are logged too; nothing else ended a capture.
      assert.deepEqual(
        app.stderr.split("\n").filter((l) => l.startsWith("[audio]")),
        Array(2).fill("[audio] capture thread ended: capture device not found: nope"),
      );
    } finally {
      await app.stop();
      await cleanupSoon(app);
    }
  });

  test("an input unplugged mid-show is reported once", { timeout: 300000 }, async () => {
    const player = pa.spawn("paplay", ["--latency-msec=20", "-d", "mic_sink", pa.tone("u550.wav", 550, 0.5, 120)]);
    const app = startApp(display.display, {
      scenario: String.raw`
        (async () => {
          const host = globalThis.__tavroTest.host;
          const lost = [];
          await host.listen("audio-lost", (e) => lost.push(e.payload));
          const ch = new host.Channel();
          let chunks = 0;
          ch.onmessage = () => chunks++;
          await host.invoke("audio_start", { sourceId: "cap:test_mic", pcm: ch });
          while (chunks < 50) await new Promise((r) => setTimeout(r, 20));
          await host.invoke("output_diag", { text: "tick: e2e-unplug streaming" });
          for (let i = 0; i < 100 && lost.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
          await new Promise((r) => setTimeout(r, 1000));
          await host.invoke("output_diag", { text: "tick: e2e-unplug " + JSON.stringify({ lost }) });
        })();
      `,
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
    });
    try {
      await app.waitDiag("e2e-unplug streaming");
      const mod = pa.pactl("list", "short", "modules").split("\n").find((l) => l.includes("module-remap-source"));
      pa.pactl("unload-module", mod.split("\t")[0]);
      const line = await app.waitDiag("e2e-unplug {", HANG_MS);
      const { lost } = JSON.parse(line.slice(line.indexOf("{")));
      assert.equal(lost.length, 1, JSON.stringify(lost));
      const errs = app.stderr.split("\n").filter((l) => l.startsWith("[audio]"));
      assert.deepEqual(errs, [`[audio] capture thread ended: ${lost[0]}`]);
    } finally {
      player.kill();
      await app.stop();
      await cleanupSoon(app);
    }
  });

  test("a captured program that goes away is reported; one that only closes its stream is not", { timeout: 300000 }, async () => {
    const tone = pa.tone("g440.wav", 440, 0.5, 120);
    const player = pa.spawn("paplay", ["--latency-msec=20", "-d", "test_sink", tone]);
    // A program that keeps its process while its stream comes and goes.
    const short = pa.tone("s330.wav", 330, 0.5, 0.5);
    const looper = pa.spawn("sh", ["-c", `while :; do paplay --latency-msec=20 -d test_sink ${short}; sleep 0.7; done`]);
    await waitFor("the players", () => pa.pactl("list", "short", "sink-inputs").trim().split("\n").length >= 2, HANG_MS);
    const app = startApp(display.display, {
      scenario: String.raw`
        (async () => {
          const host = globalThis.__tavroTest.host;
          const lost = [];
          await host.listen("audio-lost", (e) => lost.push(e.payload));
          const report = (t) => host.invoke("output_diag", { text: "tick: e2e-gone " + t });
          const start = async (id) => {
            const ch = new host.Channel();
            const got = { chunks: 0 };
            ch.onmessage = () => got.chunks++;
            await host.invoke("audio_start", { sourceId: id, pcm: ch });
            return got;
          };
          // The looping program: its stream closes and reopens, its process stays.
          const loop = await start("pid:${looper.pid}");
          while (loop.chunks < 100) await new Promise((r) => setTimeout(r, 20));
          const loopLost = lost.length;
          await host.invoke("audio_stop");
          const got = await start("pid:${player.pid}");
          while (got.chunks < 50) await new Promise((r) => setTimeout(r, 20));
          await report("streaming");
          while (lost.length === loopLost) await new Promise((r) => setTimeout(r, 20));
          await report(JSON.stringify({ lost, loopLost }));
        })().catch((e) => globalThis.__tavroTest.host.invoke("output_diag", { text: "tick: e2e-gone failed " + String(e) }));
      `,
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
    });
    try {
      const first = await app.waitDiag(/e2e-gone (streaming|failed)/);
      assert.doesNotMatch(first, /failed/);
      player.kill("SIGKILL");
      const line = await app.waitDiag(/e2e-gone (\{|failed)/, HANG_MS);
      assert.doesNotMatch(line, /failed/);
      const r = JSON.parse(line.slice(line.indexOf("{")));
      assert.deepEqual(r, { lost: ["the program has ended"], loopLost: 0 });
      const errs = app.stderr.split("\n").filter((l) => l.startsWith("[audio]"));
      assert.deepEqual(errs, ["[audio] capture thread ended: the program has ended"]);
    } finally {
      looper.kill();
      await app.stop();
      await cleanupSoon(app);
    }
  });
});
