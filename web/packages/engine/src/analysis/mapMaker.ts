// Offline map maker: runs the live analysis over a whole decoded recording
// (spectra that reproduce the live analysers, the musical analyzer at 60
// frames per second), records what the live beat grid says, then fits a
// constant-tempo lattice to the confident beats, falling back to the
// recorded beats when no lattice explains the track. With a listener model
// the beats come from the network's activations over a mel spectrogram.

import { MusicalAnalyzer } from "./musicalAnalyzer";
import { runStudent, type ListenerModel } from "./listener";
import { SectionTracker } from "./sections";
import { ANALYSER_FFT_SIZE, ANALYSER_MAX_DB, ANALYSER_MIN_DB, ANALYSER_SMOOTHING } from "./stereoAnalyser";
import { validateTrackMap, type TrackMap, type TrackMapGrid, type TrackMapIdentity, type TrackMapSection } from "./trackMap";

const N = ANALYSER_FFT_SIZE;
const FPS = 60;
const MIN_AUDIO_SEC = 5;
const SECTION_REFRACTORY_SEC = 12;
const MEL_BANDS = 48;
const MEL_LO_HZ = 20;
const MEL_HI_HZ = 16000;
const CONF_KEEP = 0.35;
const CONF_LOOSE = 0.25;
const LATTICE_WINDOW_SEC = 10;
const MIN_GAP = 0.2;
const MAX_GAP = 2.5;
const SECTION_SNAP_SEC = 2;

export interface BuildTrackMapOptions {
  source?: string;
  identity?: TrackMapIdentity;
  /** Used only when it reads 48 mel bands. */
  student?: ListenerModel | null;
  onProgress?: (share: number) => void;
}

/**
 * The platform analyser's frequency data for FFT size 2048, computed from
 * samples: Blackman window, radix-2 FFT, magnitude / 2048, time smoothing,
 * −100..−30 dB onto bytes, / 255. The output array is reused.
 */
export class SpectrumSim {
  readonly bins = N / 2;
  readonly out = new Float64Array(N / 2);
  private readonly win = new Float64Array(N);
  private readonly re = new Float64Array(N);
  private readonly im = new Float64Array(N);
  private readonly smooth = new Float64Array(N / 2);
  private readonly cos = new Float64Array(N / 2);
  private readonly sin = new Float64Array(N / 2);
  private readonly rev = new Uint32Array(N);

  constructor(readonly smoothing = ANALYSER_SMOOTHING) {
    for (let i = 0; i < N; i++) this.win[i] = 0.42 - 0.5 * Math.cos((2 * Math.PI * i) / N) + 0.08 * Math.cos((4 * Math.PI * i) / N);
    for (let k = 0; k < N / 2; k++) {
      this.cos[k] = Math.cos((2 * Math.PI * k) / N);
      this.sin[k] = -Math.sin((2 * Math.PI * k) / N);
    }
    const bits = Math.log2(N);
    for (let i = 0; i < N; i++) {
      let r = 0;
      for (let b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b);
      this.rev[i] = r;
    }
  }

  /** A position on the 0..255 byte scale to its byte. */
  protected toByte(x: number): number {
    return Math.round(x);
  }

  /** The spectrum of the 2048 samples ending just before `end` (zeros before the start, non-finite samples as 0). */
  analyse(samples: ArrayLike<number>, end: number): Float64Array {
    const { re, im, rev, win } = this;
    for (let i = 0; i < N; i++) {
      const j = end - N + i;
      const v = j >= 0 && j < samples.length ? samples[j] : 0;
      re[rev[i]] = (Number.isFinite(v) ? v : 0) * win[i];
      im[rev[i]] = 0;
    }
    for (let size = 2; size <= N; size <<= 1) {
      const half = size >> 1;
      const step = N / size;
      for (let start = 0; start < N; start += size) {
        for (let k = 0; k < half; k++) {
          const c = this.cos[k * step];
          const s = this.sin[k * step];
          const a = start + k;
          const b = a + half;
          const tr = re[b] * c - im[b] * s;
          const ti = re[b] * s + im[b] * c;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
    const tau = this.smoothing;
    const span = ANALYSER_MAX_DB - ANALYSER_MIN_DB;
    const toDb = 20 / Math.LN10;
    for (let k = 0; k < N / 2; k++) {
      const mag = Math.sqrt(re[k] * re[k] + im[k] * im[k]) / N;
      const s = tau * this.smooth[k] + (1 - tau) * mag;
      this.smooth[k] = s;
      if (!(s > 0)) {
        this.out[k] = 0;
        continue;
      }
      const byte = this.toByte((255 / span) * (toDb * Math.log(s) - ANALYSER_MIN_DB));
      this.out[k] = (byte < 0 ? 0 : byte > 255 ? 255 : byte) / 255;
    }
    return this.out;
  }
}

/** 48 triangular mel bands (20 Hz..16 kHz) over the 1024 bins, each band's weights summing to 1. */
export function melFilterbank(sampleRate: number): Float64Array[] {
  const mel = (f: number) => 2595 * Math.log10(1 + f / 700);
  const hz = (m: number) => 700 * (Math.pow(10, m / 2595) - 1);
  const lo = mel(MEL_LO_HZ);
  const hi = mel(MEL_HI_HZ);
  const edges = Array.from({ length: MEL_BANDS + 2 }, (_, i) => hz(lo + ((hi - lo) * i) / (MEL_BANDS + 1)));
  const bands: Float64Array[] = [];
  for (let b = 0; b < MEL_BANDS; b++) {
    const [f0, f1, f2] = [edges[b], edges[b + 1], edges[b + 2]];
    const w = new Float64Array(N / 2);
    let sum = 0;
    for (let k = 0; k < N / 2; k++) {
      const f = (k * sampleRate) / N;
      const v = f > f0 && f < f2 ? (f <= f1 ? (f - f0) / (f1 - f0) : (f2 - f) / (f2 - f1)) : 0;
      w[k] = v;
      sum += v;
    }
    if (sum > 0) for (let k = 0; k < N / 2; k++) w[k] /= sum;
    bands.push(w);
  }
  return bands;
}

interface Timed {
  t: number;
  c: number;
}

interface Records {
  beats: Timed[];
  downs: Timed[];
  seconds: Timed[];
  bpm: number[];
  lock: number;
}

const round2 = (x: number) => Math.round(x * 100) / 100;
const round3 = (x: number) => Math.round(x * 1000) / 1000;
/** The element at index floor(count/2) of the sorted values, 0 for none. */
function median(values: readonly number[]): number {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
function gapsOf(times: readonly number[], lo: number, hi: number): number[] {
  const g: number[] = [];
  for (let i = 1; i < times.length; i++) {
    const d = times[i] - times[i - 1];
    if (d > lo && d < hi) g.push(d);
  }
  return g;
}

interface Lattice {
  phi: number;
  T: number;
}

function refine(times: readonly number[], fit: Lattice): Lattice | null {
  const ks: number[] = [];
  const ts: number[] = [];
  for (const t of times) {
    const k = Math.round((t - fit.phi) / fit.T);
    if (Math.abs(t - fit.phi - k * fit.T) <= 0.25 * fit.T) {
      ks.push(k);
      ts.push(t);
    }
  }
  if (ks.length < 6) return null;
  const n = ks.length;
  const mk = ks.reduce((a, b) => a + b, 0) / n;
  const mt = ts.reduce((a, b) => a + b, 0) / n;
  let skk = 0;
  let skt = 0;
  for (let i = 0; i < n; i++) {
    skk += (ks[i] - mk) * (ks[i] - mk);
    skt += (ks[i] - mk) * (ts[i] - mt);
  }
  if (!(skk > 0)) return null;
  const T = skt / skk;
  return { phi: mt - T * mk, T };
}

/** A constant-tempo lattice phi + kT through a list of beat times, or null. */
export function fitLattice(times: readonly number[]): Lattice | null {
  const gaps = gapsOf(times, MIN_GAP, MAX_GAP);
  if (gaps.length < 6) return null;
  let t0 = median(gaps);
  const near = gaps.filter((g) => g >= 0.7 * t0 && g <= 1.4 * t0);
  if (near.length >= 4) t0 = median(near);
  if (!(t0 > MIN_GAP)) return null;
  let anchor = times[0];
  let most = -1;
  for (const a of times) {
    let c = 0;
    for (const t of times) if (Math.abs(t - a) <= 7.5) c++;
    if (c > most) {
      most = c;
      anchor = a;
    }
  }
  let fit: Lattice = { phi: anchor, T: t0 };
  const extent = times[times.length - 1] - times[0];
  for (let span = 10; ; span *= 2) {
    const sel = times.filter((t) => Math.abs(t - anchor) <= span);
    if (sel.length >= 8) {
      const r = refine(sel, fit);
      if (r) {
        if (!(r.T > MIN_GAP && r.T < MAX_GAP)) return null;
        fit = r;
      }
    }
    if (span >= extent) break;
  }
  const last = refine(times, fit);
  return last && last.T > MIN_GAP && last.T < MAX_GAP ? last : null;
}

function cleanList(list: readonly Timed[], duration: number): Timed[] {
  const sorted = list.filter((e) => Number.isFinite(e.c) && Number.isFinite(e.t) && e.t >= 0 && e.t <= duration).sort((a, b) => a.t - b.t);
  const out: Timed[] = [];
  for (const e of sorted) if (out.length === 0 || e.t - out[out.length - 1].t > 0.002) out.push(e);
  return out;
}

function deriveGrid(rec: Records, duration: number): TrackMapGrid | null {
  const bpm = rec.bpm.filter((b) => Number.isFinite(b) && b > 0);
  if (rec.lock < 0 || bpm.length < 5 || !(duration > 0)) return null;
  const beats = cleanList(rec.beats, duration);
  const downs = cleanList(rec.downs, duration);
  const fromLock = (l: Timed[], c: number) => l.filter((e) => e.t >= rec.lock && e.c >= c).map((e) => round3(e.t));
  const kept = fromLock(beats, CONF_LOOSE);
  const keptDowns = fromLock(downs, CONF_LOOSE);
  const strict = fromLock(beats, CONF_KEEP);
  const fitInput = strict.length >= 12 ? strict : kept;

  const fit = fitInput.length >= 12 ? fitLattice(fitInput) : null;
  if (fit) {
    const { phi, T } = fit;
    const nW = Math.max(1, Math.ceil(duration / LATTICE_WINDOW_SEC));
    const windows: number[][] = Array.from({ length: nW }, () => []);
    const residual = (t: number) => Math.abs(t - (phi + Math.round((t - phi) / T) * T));
    for (const t of fitInput) windows[Math.min(nW - 1, Math.floor(t / LATTICE_WINDOW_SEC))].push(residual(t));
    const populated = windows.filter((w) => w.length >= 3);
    const onLattice = populated.filter((w) => median(w) <= 0.15 * T).length;
    const cover = populated.length > 0 ? onLattice / populated.length : 0;
    const popShare = populated.length / nW;
    const secs = rec.seconds.filter((s) => s.t >= rec.lock);
    const confCover = secs.length > 0 ? secs.filter((s) => s.c >= CONF_KEEP).length / secs.length : 0;
    if (cover >= 0.6 && confCover >= 0.6 && cover + confCover >= 1.4 && popShare >= 0.65) {
      const inliers = fitInput.map(residual).filter((r) => r <= 0.25 * T);
      const jitter = inliers.length > 0 ? Math.sqrt(inliers.reduce((a, r) => a + (r / T) ** 2, 0) / inliers.length) : 9;
      const ks: number[] = [];
      const latticeBeats: number[] = [];
      for (let k = Math.ceil(-phi / T); phi + k * T <= duration; k++) {
        if (phi + k * T < 0) continue;
        ks.push(k);
        latticeBeats.push(round3(phi + k * T));
      }
      const grid: TrackMapGrid = {
        bpm: round2(60 / T),
        class: cover >= 0.9 && popShare >= 0.85 && jitter < 0.035 ? "tight" : "steady",
        beats: latticeBeats,
      };
      if (latticeBeats.length >= 8) {
        const votes = [0, 0, 0, 0];
        let total = 0;
        for (const d of downs) {
          if (d.t < rec.lock || d.c < CONF_LOOSE || residual(d.t) > 0.25 * T) continue;
          const k = Math.round((d.t - phi) / T);
          votes[((k % 4) + 4) % 4]++;
          total++;
        }
        if (total >= 4) {
          let slot = 0;
          for (let s = 1; s < 4; s++) if (votes[s] > votes[slot]) slot = s;
          if (votes[slot] > total / 2) {
            const db = latticeBeats.filter((_, i) => ((ks[i] % 4) + 4) % 4 === slot);
            if (db.length >= 2) grid.downbeats = db;
          }
        }
      }
      return grid;
    }
  }

  // Fallback: the recorded beats themselves, extended back to the start.
  if (kept.length < 8) return null;
  const opening = gapsOf(kept.slice(0, 17), MIN_GAP, MAX_GAP);
  const smallest = Math.min(...opening);
  const usable = opening.filter((g) => g <= 1.5 * smallest);
  const step = usable.length >= 3 ? median(usable) : 0;
  let outBeats = kept;
  let outDowns = keptDowns;
  if (step > 0.2) {
    const pre: number[] = [];
    for (let t = kept[0] - step; t >= 0; t -= step) pre.unshift(round3(t));
    const extBeats = [...pre, ...kept];
    let extDowns = keptDowns;
    if (keptDowns.length >= 2) {
      const barGaps = gapsOf(keptDowns.slice(0, 9), 0.8, 10);
      const bar = barGaps.length >= 2 ? median(barGaps) : 4 * step;
      const preD: number[] = [];
      for (let t = keptDowns[0] - bar; t >= 0; t -= bar) preD.unshift(round3(t));
      extDowns = [...preD, ...keptDowns];
    }
    const ok = extBeats.every((t, i) => i === 0 || (t - extBeats[i - 1] >= 0.15 && t - extBeats[i - 1] <= 3));
    if (ok) {
      outBeats = extBeats;
      outDowns = extDowns;
    }
  }
  const snapped: number[] = [];
  for (const d of outDowns) {
    let j = outBeats.findIndex((b) => b >= d);
    if (j < 0) j = outBeats.length;
    const after = j < outBeats.length ? outBeats[j] : Infinity;
    const before = j > 0 ? outBeats[j - 1] : -Infinity;
    const pick = after - d <= d - before ? after : before;
    if (Math.abs(pick - d) <= 0.12 && (snapped.length === 0 || pick > snapped[snapped.length - 1])) snapped.push(pick);
  }
  const g = gapsOf(kept, MIN_GAP, MAX_GAP);
  const m = median(g);
  const cv = m > 0 ? Math.sqrt(g.reduce((a, x) => a + (x - m) ** 2, 0) / g.length) / m : Infinity;
  const grid: TrackMapGrid = { bpm: round2(median(bpm)), class: cv < 0.15 ? "loose" : "rubato", beats: outBeats };
  if (snapped.length >= 2) grid.downbeats = snapped;
  return grid;
}

function peaks(act: Float32Array, threshold: number, minGapSec: number, frameSec: number): Timed[] {
  const out: Timed[] = [];
  const minGap = Math.round(minGapSec / frameSec);
  let last = -Infinity;
  for (let f = 1; f < act.length - 1; f++) {
    const a = act[f];
    if (a >= threshold && a >= act[f - 1] && a >= act[f + 1] && f - last >= minGap) {
      out.push({ t: f * frameSec, c: a });
      last = f;
    }
  }
  return out;
}

function listenerRecords(model: ListenerModel, mel: Float32Array, frames: number, frameSec: number, duration: number, analyzerDowns: Timed[]): Records {
  const { beat, down } = runStudent(model, mel, frames);
  const beats = peaks(beat, 0.3, 0.25, frameSec);
  const netDowns = peaks(down, 0.12, 0.9, frameSec);
  const seconds: Timed[] = [];
  let lock = -1;
  for (let s = 0; s < Math.floor(duration); s++) {
    let c = 0;
    for (let f = Math.ceil(s / frameSec); f < Math.ceil((s + 1) / frameSec) && f < frames; f++) c = Math.max(c, beat[f]);
    seconds.push({ t: s, c });
    if (lock < 0 && c >= CONF_KEEP) lock = s;
  }
  const bpm: number[] = [];
  for (const s of seconds) {
    if (s.c < CONF_KEEP) continue;
    const g: number[] = [];
    for (let i = 1; i < beats.length; i++) {
      if (Math.abs(beats[i].t - s.t) > 4) continue;
      const d = beats[i].t - beats[i - 1].t;
      if (d > MIN_GAP && d < MAX_GAP) g.push(d);
    }
    if (g.length >= 4) bpm.push(60 / median(g));
  }
  const downs = analyzerDowns.filter((d) => d.c >= CONF_LOOSE).length >= 4 ? analyzerDowns : netDowns;
  return { beats, downs, seconds, bpm, lock };
}

/**
 * The track map of a whole recording, or null when the rate is not a finite
 * positive number or the audio is shorter than 5 s. Runs about 60 analyzer
 * frames per second of audio: call it off the interactive path.
 */
export function buildTrackMap(
  left: ArrayLike<number>,
  right: ArrayLike<number>,
  sampleRate: number,
  options: BuildTrackMapOptions = {},
): TrackMap | null {
  if (!Number.isFinite(sampleRate) || !(sampleRate > 0)) return null;
  const samples = Math.min(left?.length ?? 0, right?.length ?? 0);
  if (samples / sampleRate < MIN_AUDIO_SEC) return null;
  const hop = Math.round(sampleRate / FPS);
  const frames = Math.floor(samples / hop);
  const duration = samples / sampleRate;
  const student = options.student && options.student.bands === MEL_BANDS ? options.student : null;
  const progress = (share: number) => {
    try {
      options.onProgress?.(share);
    } catch {
      // a caller's progress display must not end the analysis
    }
  };

  const simL = new SpectrumSim();
  const simR = new SpectrumSim();
  const analyzer = new MusicalAnalyzer();
  const tracker = new SectionTracker({ refractorySec: SECTION_REFRACTORY_SEC });
  let simM: SpectrumSim | null = null;
  let melBank: Float64Array[] = [];
  let mel: Float32Array | null = null;
  let mono: Float32Array | null = null;
  if (student) {
    simM = new SpectrumSim(0);
    melBank = melFilterbank(sampleRate);
    mel = new Float32Array(frames * MEL_BANDS);
    mono = new Float32Array(samples);
    for (let i = 0; i < samples; i++) {
      const l = Number.isFinite(left[i]) ? left[i] : 0;
      const r = Number.isFinite(right[i]) ? right[i] : 0;
      mono[i] = (l + r) * Math.SQRT1_2;
    }
  }

  const rec: Records = { beats: [], downs: [], seconds: [], bpm: [], lock: -1 };
  const sections: { t: number; kind: string }[] = [];
  const energySeconds: number[] = [];
  let bpmCounter = 1;
  let energySum = 0;
  let energyN = 0;
  let second = 0;
  for (let f = 0; f < frames; f++) {
    const t = (f * hop) / sampleRate;
    const end = (f + 1) * hop;
    if (simM && mel && mono) {
      const bins = simM.analyse(mono, end);
      for (let b = 0; b < MEL_BANDS; b++) {
        const w = melBank[b];
        let v = 0;
        for (let k = 0; k < bins.length; k++) v += w[k] * bins[k];
        mel[f * MEL_BANDS + b] = Math.round(v * 255) / 255;
      }
    }
    const frame = analyzer.update(simL.analyse(left, end), simR.analyse(right, end), sampleRate, t);
    const beat = frame.beat!;
    if (beat.onBeat) rec.beats.push({ t, c: beat.confidence });
    if (beat.onDownbeat) rec.downs.push({ t, c: beat.confidence });
    if (rec.lock < 0 && beat.confidence >= CONF_KEEP) rec.lock = t;
    if (beat.confidence >= CONF_KEEP && beat.bpm > 0 && t >= bpmCounter) {
      rec.bpm.push(beat.bpm);
      bpmCounter += 1;
    }
    const ev = tracker.update(frame, 1 / FPS);
    if (ev.change) sections.push({ t, kind: ev.kind });
    if (t >= second + 1) {
      energySeconds.push(energyN > 0 ? energySum / energyN : 0);
      rec.seconds.push({ t, c: beat.confidence });
      energySum = 0;
      energyN = 0;
      second++;
      progress(t / duration);
    }
    energySum += frame.energy;
    energyN++;
  }
  progress(1);

  const map: TrackMap = { v: 1, durationSec: round3(duration), source: options.source ?? (student ? "mapmaker/3-student" : "mapmaker/2") };
  if (options.identity) map.identity = options.identity;
  if (energySeconds.length >= 4) {
    const sorted = [...energySeconds].sort((a, b) => a - b);
    const ref = Math.max(0.05, sorted[Math.floor(0.95 * (sorted.length - 1))]);
    map.energy = { rateHz: 1, v: energySeconds.map((e) => Math.max(0, Math.min(100, Math.round((100 * e) / ref)))) };
  }
  const grid = student && mel ? deriveGrid(listenerRecords(student, mel, frames, hop / sampleRate, duration, rec.downs), duration) : deriveGrid(rec, duration);
  if (grid) map.grid = grid;
  const downbeats = grid?.downbeats ?? [];
  const kept: TrackMapSection[] = [];
  for (const s of sections) {
    let t = s.t;
    let best = Infinity;
    for (const d of downbeats) if (Math.abs(d - s.t) <= SECTION_SNAP_SEC && Math.abs(d - s.t) < Math.abs(best - s.t)) best = d;
    if (best !== Infinity) t = best;
    t = round3(t);
    if (kept.length === 0 || t > kept[kept.length - 1].t) kept.push({ t, kind: s.kind });
  }
  if (kept.length > 0) map.sections = kept;
  const r = validateTrackMap(map);
  return r.ok ? r.map : null;
}
