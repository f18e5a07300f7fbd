// The live capture's road from the sound card to the analysis, simulated: the host hands
// 10 ms chunks to the page in the pieces its sound server delivers; the page's main thread
// posts them to the jitter buffer only while no other work holds it (a world's start
// that holds it for a second); the audio thread renders 128-frame quanta of the real worklet
// in blocks a little ahead of the clock, now and then late and catching up; the analyser
// node sees the newest 2048 frames rendered; the loop reads it at its own frame times.
import { readFileSync } from "node:fs";
import { MusicalAnalyzer } from "@tavro/engine";
import { perReferenceFrame } from "../../packages/engine/src/analysis/clock";
import { AnalyserSim, SIM_RATE } from "../../packages/engine/test/analysis/spectrumSim";
import { CaptureClock } from "./captureClock";
import { noteReading, type GridRun } from "../../packages/engine/test/analysis/steadyKick";

const Q = 128;
const CHUNK = 480;

interface Processor {
  port: { onmessage: ((e: { data: unknown }) => void) | null; posted: unknown[] };
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}
type ProcessorClass = new (options?: unknown) => Processor;

function loadWorklet(): ProcessorClass {
  const src = readFileSync(new URL("../../public/native-pcm-worklet.js", import.meta.url), "utf8");
  let cls: ProcessorClass | null = null;
  class AudioWorkletProcessor {
    port = {
      onmessage: null,
      posted: [] as unknown[],
      postMessage(m: unknown) {
        this.posted.push(m);
      },
    };
  }
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", src)(
    AudioWorkletProcessor,
    (_name: string, c: ProcessorClass) => (cls = c),
    SIM_RATE,
  );
  if (!cls) throw new Error("native-pcm not registered");
  return cls;
}

export interface LivePath {
  /** Mean loop frame interval, s, and its spread either side. */
  frame: number;
  frameJitter: number;
  /** [start, length] s of the page's main thread held by other work (no steps, no chunks). */
  stalls: readonly (readonly [number, number])[];
  /** Every so often (s) the audio thread is late by up to this long and catches up at once. */
  renderHiccupEvery: number;
  renderHiccup: number;
  seed?: number;
  /** The worklet's notices reach the page only after the loop's next step (the worst order). */
  noticesLate?: boolean;
}

/** Runs the whole analysis over `music` (mono, 48 kHz) as the live capture delivers it. */
export function runLive(music: Float32Array, bpm: number, path: LivePath): GridRun {
  let seed = path.seed ?? 11;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const Worklet = loadWorklet();
  const node = new Worklet({ processorOptions: { targetMs: 40 } });
  const out = new Float32Array(music.length + SIM_RATE);
  let rendered = 0;
  const L = new Float32Array(Q);
  const R = new Float32Array(Q);
  const renderTo = (frames: number) => {
    while (rendered + Q <= frames && rendered + Q <= out.length) {
      (globalThis as { currentFrame?: number }).currentFrame = rendered;
      node.process([], [[L, R]]);
      out.set(L, rendered);
      rendered += Q;
    }
  };

  // Host side: the sound server hands over 15-28 ms pieces; each is cut into whole chunks.
  const chunkReady: number[] = [];
  {
    let captured = 0;
    let at = 0;
    while (captured + CHUNK <= music.length) {
      at += 0.015 + rnd() * 0.013;
      const upTo = Math.min(music.length, Math.floor(at * SIM_RATE));
      while (captured + CHUNK <= upTo) {
        chunkReady.push(at + 0.002);
        captured += CHUNK;
      }
    }
  }
  const inStall = (t: number, list: readonly (readonly [number, number])[]) => list.some(([s, len]) => t >= s && t < s + len);
  // The audio thread's hiccups: late by up to `renderHiccup`, then it renders the backlog at once.
  const renderStalls: [number, number][] = [];
  if (path.renderHiccupEvery > 0) {
    for (let at = path.renderHiccupEvery * (0.5 + rnd()); at < music.length / SIM_RATE; at += path.renderHiccupEvery * (0.5 + rnd())) {
      renderStalls.push([at, path.renderHiccup * rnd()]);
    }
  }

  const streamClock = new CaptureClock();
  streamClock.restart(SIM_RATE);
  const sim = new AnalyserSim();
  const a = new MusicalAnalyzer({ detectSources: true });
  const run: GridRun = { lockedAt: -1, minConfAfter10: 1, perSecond: [], onsets: [] };
  const end = music.length / SIM_RATE - 0.3;
  let posted = 0;
  let lastRead: number | null = null;
  // The audio thread keeps about 20 ms rendered ahead of the clock, in 10 ms blocks.
  const LEAD = 0.02;
  const TICK = 0.0025;
  let nextStep = 0.05;
  for (let clock = 0; clock < end; clock += TICK) {
    if (!inStall(clock, renderStalls)) renderTo(Math.floor(((clock + LEAD) * SIM_RATE) / CHUNK) * CHUNK);
    if (inStall(clock, path.stalls)) continue;
    // The worklet's messages reach the page between its tasks; the loop tells the analysis.
    const tell = () => {
      for (const m of node.port.posted.splice(0) as { type?: string; frame: number; stream: number; broke: boolean }[]) {
        if (m.type !== "clock") continue;
        streamClock.report(m.frame, m.stream);
        if (m.broke) a.feedBreak();
      }
    };
    if (!path.noticesLate) tell();
    while (posted < chunkReady.length && chunkReady[posted] <= clock) {
      const pcm = new Float32Array(CHUNK * 2);
      for (let i = 0; i < CHUNK; i++) pcm[2 * i] = pcm[2 * i + 1] = music[posted * CHUNK + i];
      node.port.onmessage!({ data: { pcm, channels: 2 } });
      posted++;
    }
    if (clock < nextStep) {
      if (path.noticesLate) tell();
      continue;
    }
    const t = clock;
    nextStep = Math.max(nextStep + path.frame + (rnd() * 2 - 1) * path.frameJitter, clock + 0.004);
    // A loop step: the analyser's newest 2048 frames, smoothed once per read of new audio.
    const ctxTime = rendered / SIM_RATE;
    const dt = lastRead === null ? 1 / 60 : Math.max(1 / 240, Math.min(0.1, ctxTime - lastRead));
    lastRead = ctxTime;
    (sim as { smoothing: number }).smoothing = perReferenceFrame(0.6, dt);
    const bins = sim.analyse(out, Math.max(2048, rendered));
    // The loop gives the analysis the stream's clock.
    const at = streamClock.at(t, ctxTime);
    noteReading(run, a, a.update(bins, bins, SIM_RATE, at).beat!, t, bpm, at);
    if (path.noticesLate) tell();
  }
  return run;
}
