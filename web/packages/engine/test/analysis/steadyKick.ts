// A perfectly steady kick over a sustained pad, and the analysis chain run over it the way
// the live capture feeds it: the page plays the 10 ms chunks through its 40 ms jitter
// buffer on the audio clock, in 128-frame render quanta, and the loop reads the spectrum
// of what has played at its own frame times.
import { MusicalAnalyzer, type BeatGridState } from "@tavro/engine";
import { perReferenceFrame } from "../../src/analysis/clock";
import { AnalyserSim, SIM_RATE, addTone } from "./spectrumSim";

/** A falling-sine kick on every beat from 0.1 s, over a held C major pad. */
export function kickOverPad(bpm: number, seconds: number): Float32Array {
  const out = new Float32Array(Math.round(seconds * SIM_RATE));
  for (let t = 0; t < seconds; t += 4) for (const n of [48, 55, 60, 64, 67]) addTone(out, n, t, Math.min(4, seconds - t), 0.05);
  const len = Math.round(0.3 * SIM_RATE);
  for (let b = 0; 0.1 + (b * 60) / bpm < seconds; b++) {
    const start = Math.round((0.1 + (b * 60) / bpm) * SIM_RATE);
    let phase = 0;
    for (let n = 0; n < len && start + n < out.length; n++) {
      phase += (2 * Math.PI * (50 + 120 * Math.exp(-n / (0.02 * SIM_RATE)))) / SIM_RATE;
      out[start + n] += 0.6 * Math.sin(phase) * Math.exp(-n / (0.08 * SIM_RATE));
    }
  }
  return out;
}

/**
 * A copy of `music` with stretches of silence, 60-300 ms every 1.5-4 s from about 1 s on,
 * as a jitter buffer that runs dry plays it when the page's main thread stalls.
 */
export function withDropouts(music: Float32Array, seed = 7919): Float32Array {
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const seconds = music.length / SIM_RATE;
  const gaps: [number, number][] = [];
  for (let t = 1 + rnd() * 2; t < seconds - 1; t += 1.5 + rnd() * 2.5) gaps.push([t, 0.06 + rnd() * 0.24]);
  return withSilences(music, gaps);
}

/** A copy of `music` with digital silence over each [start, length] in seconds. */
export function withSilences(music: Float32Array, gaps: readonly (readonly [number, number])[]): Float32Array {
  const out = music.slice();
  for (const [t, len] of gaps) out.fill(0, Math.round(t * SIM_RATE), Math.round((t + len) * SIM_RATE));
  return out;
}

export interface GridRun {
  /** First time the grid reads the tempo within 1.5 BPM at confidence over 0.5; -1 never. */
  lockedAt: number;
  /** From 10 s on: the lowest confidence, counting a frame at a wrong tempo as 0. */
  minConfAfter10: number;
  /** BPM and confidence once a second. */
  perSecond: { bpm: number; conf: number }[];
  /** Frame times of the global onsets. */
  onsets: number[];
}

/** Runs the chain over `music` with frame gaps from `nextDt` (seconds) and the given seed. */
export function runGrid(music: Float32Array, bpm: number, nextDt: (rnd: () => number) => number, seed = 5): GridRun {
  const sim = new AnalyserSim();
  const a = new MusicalAnalyzer();
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const run: GridRun = { lockedAt: -1, minConfAfter10: 1, perSecond: [], onsets: [] };
  const end = music.length / SIM_RATE - 0.2;
  for (let t = 0; t < end; ) {
    const dt = nextDt(rnd);
    t += dt;
    // The analyser node smooths once per read, with the constant scaled to the frame's length.
    (sim as { smoothing: number }).smoothing = perReferenceFrame(0.6, dt);
    const played = Math.floor(((t - 0.04) * SIM_RATE) / 128) * 128;
    const bins = sim.analyse(music, Math.max(2048, played));
    noteReading(run, a, a.update(bins, bins, SIM_RATE, t).beat!, t, bpm);
  }
  return run;
}

/** Adds the analyzer's reading at `t` to the run's record; `at` is the time the analyzer was given. */
export function noteReading(run: GridRun, a: MusicalAnalyzer, beat: BeatGridState, t: number, bpm: number, at = t): void {
  if (a.lastGlobalOnset === at) run.onsets.push(t);
  const right = Math.abs(beat.bpm - bpm) < 1.5;
  if (run.lockedAt < 0 && right && beat.confidence > 0.5) run.lockedAt = t;
  if (t >= 10) run.minConfAfter10 = Math.min(run.minConfAfter10, right ? beat.confidence : 0);
  while (run.perSecond.length < Math.floor(t)) run.perSecond.push({ bpm: beat.bpm, conf: beat.confidence });
}
