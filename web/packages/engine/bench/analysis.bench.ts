// Per-frame cost of the analysis pieces on one core, in microseconds.
// Run from web/: npx vite-node packages/engine/bench/analysis.bench.ts
// Spectra come from a stand-in analyser pair (no sound card here); the
// figures cover the work the engine does per display frame.

import {
  AdaptiveNorm,
  BeatGrid,
  CORPUS,
  MapFollower,
  MusicalAnalyzer,
  SectionTracker,
  SourceDetector,
  StereoAnalyser,
  SyntheticMusic,
  computeFeatures,
  estimateKey,
  type CalibratedFeatureName,
} from "../src/index";

const BINS = 1024;
const FRAMES = 20000;
const WARMUP = 3000;
const VARIANTS = 64;

// Deterministic pseudo-music: a falling spectrum with moving peaks and noise.
let seed = 7;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
function makeSpectra(): Uint8Array[] {
  return Array.from({ length: VARIANTS }, (_, v) => {
    const b = new Uint8Array(BINS);
    for (let i = 0; i < BINS; i++) {
      const slope = 200 * Math.exp(-i / 180);
      const peak = (i + v * 3) % 97 < 2 ? 60 : 0;
      b[i] = Math.min(255, Math.floor(slope + peak + rand() * 25));
    }
    return b;
  });
}
const spectraL = makeSpectra();
const spectraR = makeSpectra();

let frameNo = 0;
class StandInAnalyser {
  fftSize = 2048;
  smoothingTimeConstant = 0;
  minDecibels = -100;
  maxDecibels = -30;
  constructor(private readonly spectra: Uint8Array[]) {}
  get frequencyBinCount() {
    return this.fftSize / 2;
  }
  getByteFrequencyData(out: Uint8Array) {
    out.set(this.spectra[frameNo % VARIANTS]);
  }
  connect() {}
}
let side = 0;
const ctx = {
  state: "running",
  sampleRate: 48000,
  createChannelSplitter: () => ({ connect() {} }),
  createAnalyser: () => new StandInAnalyser(side++ === 0 ? spectraL : spectraR),
  close: () => Promise.resolve(),
};

function bench(name: string, step: (i: number) => void): number {
  for (let i = 0; i < WARMUP; i++) step(i);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < FRAMES; i++) step(i);
  const us = Number(process.hrtime.bigint() - t0) / 1000 / FRAMES;
  console.log(`${name.padEnd(44)} ${us.toFixed(2).padStart(8)} µs/frame`);
  return us;
}

const stereo = new StereoAnalyser({ gestureTarget: null });
stereo.attachSource(ctx as unknown as BaseAudioContext, { connect() {} } as unknown as AudioNode);
const mono = new Float64Array(BINS);
for (let i = 0; i < BINS; i++) mono[i] = (spectraL[0][i] + spectraR[0][i]) / 510;

let sink = 0;
const results: Record<string, number> = {};

results.readChannels = bench("StereoAnalyser.readChannels (1024 bins)", (i) => {
  frameNo = i;
  sink += stereo.readChannels()!.l[5];
});
results.readBands = bench("StereoAnalyser.read(16) + readFeatures", (i) => {
  frameNo = i;
  sink += stereo.read(16).amp[3];
  sink += stereo.readFeatures()!.centroid;
});
results.features = bench("computeFeatures (1024-bin mono)", () => {
  sink += computeFeatures(mono, 48000).rolloff;
});
const chroma = computeFeatures(mono, 48000).chroma;
results.key = bench("estimateKey", () => {
  sink += estimateKey(chroma).strength;
});

const grid = new BeatGrid();
const period = 60 / 128;
let nextOnset = 0;
results.grid = bench("BeatGrid.update (128 BPM onsets, chroma)", (i) => {
  const t = i / 60;
  const onset = t >= nextOnset;
  if (onset) nextOnset += period;
  sink += grid.update(onset, 1, t, chroma).beatPhase;
});

const names = Object.keys(CORPUS) as CalibratedFeatureName[];
const norms = names.map((n) => new AdaptiveNorm(CORPUS[n]));
const tracker = new SectionTracker();
const demo = new SyntheticMusic();
results.calibration = bench("9 × AdaptiveNorm.update + SectionTracker", (i) => {
  const f = demo.frame(i / 60);
  for (let k = 0; k < norms.length; k++) sink += norms[k].update(0.1 + 0.001 * (i % 100));
  sink += tracker.update(f, 1 / 60).magnitude;
});
results.demo = bench("SyntheticMusic.frame", (i) => {
  sink += demo.frame(i / 60).energy;
});

// What one live tick of this pieces costs: read the spectra, mono
// features and key, grid, calibration and sections.
const grid2 = new BeatGrid();
const tracker2 = new SectionTracker();
let next2 = 0;
const liveFrame = demo.frame(0);
results.total = bench("one live tick of all of the above", (i) => {
  frameNo = i;
  const t = i / 60;
  const ch = stereo.readChannels()!;
  for (let k = 0; k < BINS; k++) mono[k] = (ch.l[k] + ch.r[k]) / 2;
  const f = computeFeatures(mono, ch.sampleRate);
  sink += estimateKey(f.chroma).strength;
  const onset = t >= next2;
  if (onset) next2 += period;
  sink += grid2.update(onset, 1, t, f.chroma).barPhase;
  for (let k = 0; k < norms.length; k++) sink += norms[k].update(f.centroid);
  liveFrame.timeSec = t;
  sink += tracker2.update(liveFrame, 1 / 60).magnitude;
});

console.log(`${"target for one tick".padEnd(44)} ${"200.00".padStart(8)} µs/frame  ${results.total < 200 ? "met" : "MISSED"}`);

// The analyzer as the control loop runs it: stereo spectra to one frame,
// source detection on, read straight from the analyser every tick.
const floatL = spectraL.map((b) => Float64Array.from(b, (v) => v / 255));
const floatR = spectraR.map((b) => Float64Array.from(b, (v) => v / 255));
const detector = new SourceDetector();
results.detector = bench("SourceDetector.update (1024 bins)", (i) => {
  sink += detector.update(floatL[i % VARIANTS], floatR[i % VARIANTS], 48000, i / 60)[0].amp;
});
const bare = new MusicalAnalyzer();
results.analyzerBare = bench("MusicalAnalyzer.update, no detection", (i) => {
  sink += bare.update(floatL[i % VARIANTS], floatR[i % VARIANTS], 48000, i / 60).energy;
});
const analyzer = new MusicalAnalyzer({ detectSources: true });
results.analyzer = bench("MusicalAnalyzer.updateFromAnalyser + sources", (i) => {
  frameNo = i;
  sink += analyzer.updateFromAnalyser(stereo, i / 60).energy;
});
const follower = new MapFollower();
const mapBeats = Array.from({ length: 2000 }, (_, k) => k * 0.5);
follower.setMap({ v: 1, durationSec: 1000, grid: { bpm: 120, class: "tight", beats: mapBeats, downbeats: mapBeats.filter((_, k) => k % 4 === 0) } });
const liveBeat = demo.frame(0).beat;
results.follower = bench("MapFollower.update (2000-beat map)", (i) => {
  const t = (i % 50000) / 60;
  sink += follower.update(t, t, i % 30 === 0, 0.5, true, liveBeat).reading.trust;
});
const ms = results.analyzer / 1000;
console.log(`${"whole analyzer with sources, ms/frame".padEnd(44)} ${ms.toFixed(3).padStart(8)} ms/frame  target 1 ms ${ms < 1 ? "met" : "MISSED"}`);
if (Number.isNaN(sink)) console.log("(sink)");
