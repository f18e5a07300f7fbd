import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { signedInDataHome, startDisplay, startApp, waitFor, sleep, HANG_MS } from "./lib.mjs";
import { startPulse } from "./pulse.mjs";

const RATE = 48000;

/**
 * A perfectly steady kick over a held C major pad as a stereo 16-bit WAV: a falling-sine
 * kick on every beat from 0.1 s, the pad's notes restruck every 4 s.
 */
function writeKickOverPad(path, bpm, seconds) {
  const n = Math.round(seconds * RATE);
  const out = new Float64Array(n);
  const tone = (note, at, dur, amp) => {
    const f = 440 * 2 ** ((note - 69) / 12);
    const len = Math.round(dur * RATE);
    const start = Math.round(at * RATE);
    const phase = (note * 0.7) % (2 * Math.PI);
    for (let i = 0; i < len && start + i < n; i++) {
      const env = Math.min(1, i / (0.01 * RATE), (len - i) / (0.03 * RATE)) * Math.exp(-i / (3 * RATE));
      const w = (2 * Math.PI * f * i) / RATE + phase;
      out[start + i] += amp * env * (Math.sin(w) + 0.5 * Math.sin(2 * w) + 0.25 * Math.sin(3 * w));
    }
  };
  for (let t = 0; t < seconds; t += 4) for (const note of [48, 55, 60, 64, 67]) tone(note, t, Math.min(4, seconds - t), 0.05);
  const kickLen = Math.round(0.3 * RATE);
  for (let b = 0; 0.1 + (b * 60) / bpm < seconds; b++) {
    const start = Math.round((0.1 + (b * 60) / bpm) * RATE);
    let phase = 0;
    for (let i = 0; i < kickLen && start + i < n; i++) {
      phase += (2 * Math.PI * (50 + 120 * Math.exp(-i / (0.02 * RATE)))) / RATE;
      out[start + i] += 0.6 * Math.sin(phase) * Math.exp(-i / (0.08 * RATE));
    }
  }
  const wav = Buffer.alloc(44 + n * 4);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + n * 4, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(2, 22);
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(RATE * 4, 28);
  wav.writeUInt16LE(4, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(n * 4, 40);
  for (let i = 0; i < n; i++) {
    const v = Math.round(Math.max(-1, Math.min(1, out[i])) * 32767);
    wav.writeInt16LE(v, 44 + i * 4);
    wav.writeInt16LE(v, 46 + i * 4);
  }
  writeFileSync(path, wav);
}

/** Seconds of interleaved stereo float samples, and the share of its 10 ms blocks that are silent. */
function silentShare(raw) {
  const f = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
  const block = 2 * (RATE / 100);
  let blocks = 0;
  let silent = 0;
  for (let i = 0; i + block <= f.length; i += block) {
    let peak = 0;
    for (let j = i; j < i + block; j++) peak = Math.max(peak, Math.abs(f[j]));
    blocks++;
    if (peak < 0.002) silent++;
  }
  return { seconds: f.length / (2 * RATE), share: blocks ? silent / blocks : 0 };
}

// The control window listens to the system output as the performer's pick does; the loop's
// once-a-second heartbeat then carries the grid's reading, the same one the BPM chip shows.
// Beside it, once a second, what reached the analyser: how often the page looked (a 10 ms
// timer) and how often the newest 10 ms were silent. The music never is, so a silent look
// means the audio ran dry on its way (a starved player, host or page), which no beat
// tracker can follow; the trace then says so.
const scenario = String.raw`
(async () => {
  const say = (text) => globalThis.__tavroTest.host.invoke("output_diag", { text });
  const nc = globalThis.__tavroTest.nativeCapture;
  await nc.startCapture("system");
  await say("tick: e2e kick capturing");
  const wave = new Float32Array(2048);
  let looks = 0;
  let silent = 0;
  let widest = 0;
  let last = performance.now();
  let since = last;
  setInterval(() => {
    const node = nc.stereo().analyserL;
    const now = performance.now();
    widest = Math.max(widest, now - last);
    last = now;
    if (node) {
      node.getFloatTimeDomainData(wave);
      let peak = 0;
      for (let i = wave.length - 480; i < wave.length; i++) peak = Math.max(peak, Math.abs(wave[i]));
      looks++;
      if (peak < 0.002) silent++;
    }
    if (now - since >= 1000) {
      say("tick: e2e kick audio looks=" + looks + " silent=" + silent + " widest=" + Math.round(widest));
      looks = silent = widest = 0;
      since = now;
    }
  }, 10);
})().catch((e) => globalThis.__tavroTest.host.invoke("output_diag", { text: "err: e2e kick failed " + String(e && e.stack || e) }));
`;

// A measurement of the live grid, run on its own on a quiet machine (TAVRO_E2E_LIVE_KICK=1):
// on a loaded machine the control window's loop stalls for seconds and the captured sound
// breaks several times a second, and the grid then locks late, so it stays out of the
// default run.
const LIVE_KICK = process.env.TAVRO_E2E_LIVE_KICK === "1";

describe("the beat grid on a live steady kick", { skip: LIVE_KICK ? false : "set TAVRO_E2E_LIVE_KICK=1 to measure" }, () => {
  let display, pa;
  before(async () => {
    display = await startDisplay();
    // The sound server and the player at a real-time priority, as on a performer's machine:
    // the music must reach the application whole, or the run measures the player.
    pa = await startPulse(["module-null-sink sink_name=test_sink rate=48000"], { realtime: true });
    pa.pactl("set-default-sink", "test_sink");
  });
  after(async () => {
    await pa?.stop();
    display?.stop();
  });

  test("120 BPM over a pad: locked within 10 s, confidence over 0.5 for the rest of the minute", { timeout: 300000 }, async () => {
    const file = join(pa.dir, "kick120.wav");
    writeKickOverPad(file, 120, 150);
    // A long buffer, so that a loaded machine starves the player (which is not ours) less.
    pa.spawn("paplay", ["--latency-msec=400", "-d", "test_sink", file]);
    await waitFor("the player", () => pa.pactl("list", "short", "sink-inputs").trim().length > 0, HANG_MS);
    // What the sink plays, recorded beside the application: silence in it is the player's
    // or the server's, not the application's.
    const played = join(pa.dir, "played.raw");
    pa.spawn("sh", ["-c", 'exec parec -d test_sink.monitor --format=float32le --rate=48000 --channels=2 --raw --latency-msec=200 >"$0"', played]);

    // Signed in, so that the show (and its loop) runs.
    const dataHome = signedInDataHome();
    const app = startApp(display.display, {
      dataHome,
      scenario,
      env: { PULSE_SERVER: pa.env.PULSE_SERVER, PULSE_RUNTIME_PATH: pa.env.PULSE_RUNTIME_PATH },
    });
    try {
      // Each line stamped when it shows up in the file: the heartbeat is the wall clock's,
      // and so is the minute the grid must hold.
      const seen = [];
      let read = 0;
      const poll = () => {
        const lines = app.diagLines();
        for (; read < lines.length; read++) seen.push({ at: Date.now(), line: lines[read] });
      };
      const start = await waitFor("the capture", () => (poll(), seen.find((s) => /e2e kick (capturing|failed)/.test(s.line))), 120000, 20);
      assert.doesNotMatch(start.line, /failed/);
      const end = start.at + 60000;
      while (Date.now() < end + 1000) {
        poll();
        await sleep(20);
      }
      const beats = seen
        .filter((s) => s.at >= start.at && s.at <= end && s.line.includes("audio=rero"))
        .map((s) => {
          const m = /bpm=(\d+)@([\d.]+)/.exec(s.line);
          const fps = Number(/ fps=(\d+)/.exec(s.line)?.[1] ?? 0);
          return { t: (s.at - start.at) / 1000, bpm: m ? Number(m[1]) : 0, conf: m ? Number(m[2]) : 0, fps };
        });
      // What reached the analyser over the same minute.
      const audio = seen
        .filter((s) => s.at >= start.at && s.at <= end)
        .map((s) => /e2e kick audio looks=(\d+) silent=(\d+) widest=(\d+)/.exec(s.line))
        .filter(Boolean)
        .map((m) => m.slice(1).map(Number));
      const looks = audio.reduce((n, a) => n + a[0], 0);
      const silent = audio.reduce((n, a) => n + a[1], 0);
      const widest = audio.reduce((n, a) => Math.max(n, a[2]), 0);
      const sink = silentShare(readFileSync(played));
      // The loop's frame rate beside each reading: below about 30 fps the analysis sees too
      // little of each kick, which says more about the machine than about the grid.
      const trace =
        beats.map((b) => `${b.t.toFixed(1)}s ${b.bpm}@${b.conf.toFixed(2)} (${b.fps} fps)`).join(" ") +
        `\naudio: ${looks} looks in a minute, ${looks ? ((100 * silent) / looks).toFixed(0) : "-"} % silent, widest gap between looks ${widest} ms;` +
        ` the sink played ${sink.seconds.toFixed(0)} s, ${(100 * sink.share).toFixed(0)} % of its 10 ms blocks silent` +
        (beats.length < 50 ? `\n${app.diagLines().slice(-30).join("\n")}` : "");
      if (process.env.TAVRO_E2E_VERBOSE) console.log(trace);
      // A minute of heartbeats (one a second), or the loop itself stalled.
      assert.ok(beats.length >= 50, `heartbeats: ${trace}`);
      const right = (b) => b.bpm >= 119 && b.bpm <= 121 && b.conf > 0.5;
      const lock = beats.findIndex(right);
      assert.ok(lock >= 0 && beats[lock].t < 10, `locked within 10 s: ${trace}`);
      const lost = beats.slice(lock).filter((b) => !right(b));
      assert.deepEqual(lost, [], `held for the rest of the minute: ${trace}`);
    } finally {
      await app.stop();
      await app.cleanup();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
});
