// Worlds react to instruments, not to bins. The detector estimates six
// sources from the stereo mix: the mono spectrum is split into a harmonic
// part (steady across time: median over the last frames) and a percussive
// part (flat across frequency: median over neighbouring bins), and fixed
// bands of each part are read as kick, snare, hats, bass, harmony and air.
// The identity tables give every world the same colour and solidity for the
// same source, whether it was detected or came from a separated stem.

import { clamp01 } from "./calibration";
import { clampDt, DT_DEFAULT, perReferenceFrame } from "./clock";
import { LoudnessGate } from "./loudness";
import type {
  DetectedSource,
  DetectedSourceId,
  DetectedSourceKind,
  PanEvent,
  SourceFrame,
  SourceProvenance,
  SpectralVoice,
  StemFrame,
} from "./frame";

interface DetectorBand {
  id: DetectedSourceId;
  kind: DetectedSourceKind;
  fromHz: number;
  toHz: number;
}

/** Detector bands, in the order of `detected` and of the produced sources. */
export const DETECTOR_BANDS: readonly Readonly<DetectorBand>[] = Object.freeze([
  Object.freeze({ id: "kick", kind: "perc", fromHz: 30, toHz: 130 }),
  Object.freeze({ id: "snare", kind: "perc", fromHz: 130, toHz: 2200 }),
  Object.freeze({ id: "hats", kind: "perc", fromHz: 2200, toHz: 16000 }),
  Object.freeze({ id: "bass", kind: "harm", fromHz: 30, toHz: 260 }),
  Object.freeze({ id: "harmony", kind: "harm", fromHz: 260, toHz: 2200 }),
  Object.freeze({ id: "air", kind: "harm", fromHz: 2200, toHz: 16000 }),
] as DetectorBand[]);

/** Display list of the detected sources. */
export const DETECTED_SOURCES: readonly Readonly<{ id: DetectedSourceId; label: string }>[] = Object.freeze([
  Object.freeze({ id: "kick", label: "KICK" }),
  Object.freeze({ id: "snare", label: "SNARE" }),
  Object.freeze({ id: "hats", label: "HATS" }),
  Object.freeze({ id: "bass", label: "BASS" }),
  Object.freeze({ id: "harmony", label: "HARMONY" }),
  Object.freeze({ id: "air", label: "AIR" }),
] as { id: DetectedSourceId; label: string }[]);

/** Frames in the time median: long enough that a hit is an outlier, short enough to follow chords. */
const DETECTOR_HISTORY = 15;
/** Half-width of the frequency median in bins (up to 19 bins): wider than any partial. */
const DETECTOR_HALF_WINDOW = 9;
const N_SOURCES = 6;
const MEDIAN_EPS = 1e-9;
const FLUX_PEAK_DECAY = 0.997;
const AMP_FLOOR = 0.02;
const MIN_FLUX = 0.008;
/** Shorter than the voices' refractory: drum hits repeat fast. */
const ONSET_REFRACTORY = 0.05;
/** The bands' silence gate: fully closed up to this largest raw amplitude, fully open 0.02 above it. */
const GATE_KNEE = 0.012;
const GATE_SPAN = 0.02;
const DEFAULT_NYQUIST = 22050;

/** A source is shown as playing above this amplitude. */
const SOURCE_ACTIVE_AMP = 0.05;
/** Confidence of a separated stem: separation is never perfect. */
const STEM_CONFIDENCE = 0.92;
/** Confidence of an estimated source whose id has no entry. */
const UNKNOWN_CONFIDENCE = 0.4;
const UNKNOWN_HUE_PER_FREQ = 0.82;

const HUES: Readonly<Record<string, number>> = Object.freeze({
  drums: 0,
  bass: 0.62,
  vocals: 0.12,
  guitar: 0.38,
  piano: 0.52,
  other: 0.8,
  kick: 0,
  snare: 0.06,
  hats: 0.14,
  harmony: 0.38,
  air: 0.52,
});

const LABELS: Readonly<Record<string, string>> = Object.freeze({
  drums: "Drums",
  bass: "Bass",
  vocals: "Vocals",
  guitar: "Guitar",
  piano: "Piano",
  other: "Other",
  kick: "Kick",
  snare: "Snare",
  hats: "Hats",
  harmony: "Harmony",
  air: "Air",
});

/** How far each detected source can be believed; the mids are the hardest to separate. */
const DETECTED_CONFIDENCE: Readonly<Record<string, number>> = Object.freeze({
  bass: 0.6,
  kick: 0.6,
  snare: 0.5,
  hats: 0.55,
  harmony: 0.32,
  air: 0.4,
});

const has = (table: Readonly<Record<string, unknown>>, id: string) => Object.prototype.hasOwnProperty.call(table, id);

/** Identity hue 0..1 of a source id, or the fallback for an unknown id. */
export function sourceHue(id: string, fallback = 0): number {
  return has(HUES, id) ? HUES[id] : fallback;
}

/** Display label of a source id; an unknown id shows as itself, capitalised. */
function sourceLabel(id: string): string {
  if (has(LABELS, id)) return LABELS[id];
  return id.length > 0 ? id[0].toUpperCase() + id.slice(1) : id;
}

/** Opacity scale of a source: a real stem is solid, an estimate as solid as it is believable. */
export function sourceSolidity(source: { provenance: SourceProvenance; confidence: number }): number {
  return source.provenance === "real-stem" ? 1 : 0.45 + 0.4 * source.confidence;
}

/** Detections as source-contract records. */
export function sourcesFromDetected(detected: readonly DetectedSource[]): SourceFrame[] {
  const out: SourceFrame[] = new Array(detected.length);
  for (let k = 0; k < detected.length; k++) {
    const d = detected[k];
    out[k] = {
      id: d.id,
      label: sourceLabel(d.id),
      kind: d.id,
      provenance: "estimated-band",
      confidence: has(DETECTED_CONFIDENCE, d.id) ? DETECTED_CONFIDENCE[d.id] : UNKNOWN_CONFIDENCE,
      active: d.amp > SOURCE_ACTIVE_AMP,
      amp: d.amp,
      onset: d.onset,
      onsetStrength: d.onsetStrength,
      pan: d.pan,
      brightness: d.freq,
      hue: sourceHue(d.id, UNKNOWN_HUE_PER_FREQ * d.freq),
    };
  }
  return out;
}

/** Separated stems as source-contract records. */
export function sourcesFromStems(stems: readonly StemFrame[]): SourceFrame[] {
  return stems.map((s) => ({
    id: s.id,
    label: sourceLabel(s.id),
    kind: s.id,
    provenance: "real-stem" as const,
    confidence: STEM_CONFIDENCE,
    active: s.amp > SOURCE_ACTIVE_AMP,
    amp: s.amp,
    onset: s.onset,
    onsetStrength: s.onsetStrength,
    pan: s.pan,
    brightness: s.brightness,
    hue: sourceHue(s.id, 0),
  }));
}

/** Which source drives each of the sixteen instrument-following voices, low to high. */
const VOICE_SLOT_SOURCES: readonly DetectedSourceId[] = Object.freeze([
  "bass", "kick", "bass", "kick", "harmony",
  "snare", "harmony", "snare", "harmony", "snare", "harmony",
  "air", "hats", "air", "hats", "air",
] as DetectedSourceId[]);

const PERC_TONAL = 0.18;
const PERC_LOG_CREST = 1.54;
const HARM_TONAL = 0.82;
const HARM_LOG_CREST = 2.11;

function slotKind(id: DetectedSourceId): DetectedSourceKind {
  return id === "kick" || id === "snare" || id === "hats" ? "perc" : "harm";
}

/** Sixteen voices that follow the detected instruments instead of the spectrum. */
export function fuseDetectedToVoices(
  detected: readonly DetectedSource[],
  timeSec: number,
): { voices: SpectralVoice[]; panEvents: PanEvent[] } {
  const n = VOICE_SLOT_SOURCES.length;
  const voices: SpectralVoice[] = new Array(n);
  const panEvents: PanEvent[] = [];
  for (let i = 0; i < n; i++) {
    const id = VOICE_SLOT_SOURCES[i];
    const src = detected.find((d) => d.id === id);
    const perc = (src ? src.kind : slotKind(id)) === "perc";
    const tonal = perc ? PERC_TONAL : HARM_TONAL;
    const freq = i / (n - 1);
    voices[i] = {
      index: i,
      freq,
      amp: src ? src.amp : 0,
      pan: src ? src.pan : 0,
      logCrest: perc ? PERC_LOG_CREST : HARM_LOG_CREST,
      tonal,
      onset: src ? src.onset : false,
      onsetStrength: src ? src.onsetStrength : 0,
    };
    if (src && src.onset && VOICE_SLOT_SOURCES.indexOf(id) === i) {
      panEvents.push({ voice: i, pan: src.pan, freq, amp: src.amp, tonal, timeSec });
    }
  }
  return { voices, panEvents };
}

/** Inclusive bin range a detector band reads; bin 0 (DC) is never read. */
export function detectorBandRange(
  band: Readonly<{ fromHz: number; toHz: number }>,
  bins: number,
  sampleRate: number,
): { lo: number; hi: number } {
  const nyquist = sampleRate > 0 ? sampleRate / 2 : DEFAULT_NYQUIST;
  return {
    lo: Math.max(1, Math.floor((band.fromHz / nyquist) * bins)),
    hi: Math.min(bins - 1, Math.ceil((band.toHz / nyquist) * bins)),
  };
}

export interface SourceDetectorOptions {
  /** 0..1; higher lets more onsets fire (default 0.5). */
  sensitivity?: number;
}

// Both medians run on every bin of every frame, so each keeps its values
// sorted as they come and go (one insertion per value) instead of sorting
// afresh; the median of k values is element floor(k/2), the upper middle for
// even k. A value that cannot be found again (NaN) makes the caller rebuild.

/** Inserts v into the sorted run arr[base .. base+n). */
function insertSorted(arr: Float64Array, base: number, n: number, v: number): void {
  let j = base + n;
  while (j > base && arr[j - 1] > v) {
    arr[j] = arr[j - 1];
    j--;
  }
  arr[j] = v;
}

/** Replaces one `old` in the sorted run arr[base .. base+n) by v; false when `old` is not there. */
function replaceSorted(arr: Float64Array, base: number, n: number, old: number, v: number): boolean {
  const end = base + n;
  let j = base;
  while (j < end && arr[j] !== old) j++;
  if (j === end) return false;
  if (v >= old) {
    while (j + 1 < end && arr[j + 1] < v) {
      arr[j] = arr[j + 1];
      j++;
    }
  } else {
    while (j > base && arr[j - 1] > v) {
      arr[j] = arr[j - 1];
      j--;
    }
  }
  arr[j] = v;
  return true;
}

/** Removes one `old` from the sorted run arr[0 .. n); false when it is not there. */
function removeSorted(arr: Float64Array, n: number, old: number): boolean {
  let j = 0;
  while (j < n && arr[j] !== old) j++;
  if (j === n) return false;
  for (; j + 1 < n; j++) arr[j] = arr[j + 1];
  return true;
}

export class SourceDetector {
  sensitivity: number;
  /** Bin count the buffers are sized for; 0 = not sized. */
  bins = 0;
  /** Ring of the last mono spectra, one slot of `bins` values per frame. */
  hist = new Float64Array(0);
  histPos = 0;
  histFilled = 0;
  /** This frame's harmonic and percussive spectra. */
  harm = new Float64Array(0);
  perc = new Float64Array(0);
  mono = new Float64Array(0);
  prevTime = -1;
  /** One loudness reference and gate for all six, so their levels stay comparable. */
  readonly loudness = new LoudnessGate(GATE_KNEE, GATE_SPAN);
  /** Smoothed silence gate 0..1. */
  get gateS(): number {
    return this.loudness.gate;
  }
  /** Rolling loudness reference. */
  get ampRef(): number {
    return this.loudness.ref;
  }
  readonly prevAmp = new Float64Array(N_SOURCES);
  readonly peak = new Float64Array(N_SOURCES).fill(0.001);
  readonly lastHit = new Float64Array(N_SOURCES).fill(-1);

  private started = false;
  /** Per bin, its history values in ascending order (`histFilled` of them). */
  private sortedHist = new Float64Array(0);
  /** This frame's mono values around the bin in progress, ascending. */
  private readonly window = new Float64Array(2 * DETECTOR_HALF_WINDOW + 1);
  // Per-band readings of the frame in progress.
  private readonly rawAmp = new Float64Array(N_SOURCES);
  private readonly bandPan = new Float64Array(N_SOURCES);
  private readonly bandFreq = new Float64Array(N_SOURCES);
  private readonly strength = new Float64Array(N_SOURCES);
  private readonly fired = new Uint8Array(N_SOURCES);
  private readonly bandLo = new Int32Array(N_SOURCES);
  private readonly bandHi = new Int32Array(N_SOURCES);
  private rangeRate = NaN;

  constructor(options: SourceDetectorOptions = {}) {
    this.sensitivity = 0.5;
    if (options.sensitivity !== undefined) this.setSensitivity(options.sensitivity);
  }

  setSensitivity(v: number): void {
    if (Number.isFinite(v)) this.sensitivity = clamp01(v);
  }

  update(binsL: ArrayLike<number>, binsR: ArrayLike<number>, sampleRate: number, timeSec: number): DetectedSource[] {
    const bins = Math.min(binsL.length, binsR.length);
    const dt = this.started ? clampDt(timeSec - this.prevTime) : DT_DEFAULT;
    this.started = true;
    this.prevTime = timeSec;
    if (bins === 0) return [];
    if (bins !== this.bins) this.resize(bins);

    const mono = this.mono;
    const hist = this.hist;
    const sorted = this.sortedHist;
    const H = DETECTOR_HISTORY;
    const slot = this.histPos * bins;
    const had = this.histFilled;
    for (let i = 0; i < bins; i++) {
      const m = (binsL[i] + binsR[i]) / 2;
      mono[i] = m;
      const old = hist[slot + i];
      hist[slot + i] = m;
      if (had < H) insertSorted(sorted, i * H, had, m);
      else if (!replaceSorted(sorted, i * H, H, old, m)) this.rebuildBin(i);
    }
    const filled = (this.histFilled = Math.min(H, had + 1));

    const harm = this.harm;
    const perc = this.perc;
    const win = this.window;
    const half = DETECTOR_HALF_WINDOW;
    let k = 0;
    for (let j = 0; j <= half && j < bins; j++) insertSorted(win, 0, k++, mono[j]);
    for (let i = 0; i < bins; i++) {
      if (i > 0) {
        // slide the window one bin up: bin i − 10 leaves, bin i + 9 enters
        if (i - half - 1 >= 0) {
          if (removeSorted(win, k, mono[i - half - 1])) k--;
          else k = this.fillWindow(i - 1);
        }
        if (i + half < bins) insertSorted(win, 0, k++, mono[i + half]);
      }
      const h = sorted[i * H + (filled >> 1)];
      const p = win[k >> 1];
      const h2 = h * h;
      const p2 = p * p;
      const den = h2 + p2 + MEDIAN_EPS;
      harm[i] = (mono[i] * h2) / den;
      perc[i] = (mono[i] * p2) / den;
    }

    if (sampleRate !== this.rangeRate) this.sizeBands(sampleRate);
    const sens = this.sensitivity;
    let largest = 0;
    for (let s = 0; s < N_SOURCES; s++) {
      const band = DETECTOR_BANDS[s];
      const masked = band.kind === "perc" ? perc : harm;
      const lo = this.bandLo[s];
      const hi = this.bandHi[s];
      let sum = 0;
      let sl = 0;
      let sr = 0;
      let si = 0;
      for (let i = lo; i <= hi; i++) {
        const v = masked[i];
        const ratio = mono[i] > MEDIAN_EPS ? v / mono[i] : 0;
        sum += v;
        sl += binsL[i] * ratio;
        sr += binsR[i] * ratio;
        si += i * v;
      }
      const count = hi - lo + 1;
      const amp = count > 0 ? sum / count : 0;
      const lr = sl + sr;
      this.rawAmp[s] = amp;
      this.bandPan[s] = lr > 0.004 ? (sr - sl) / lr : 0;
      this.bandFreq[s] = sum > MEDIAN_EPS ? clamp01(si / sum / bins / 0.6) : (lo + hi) / 2 / bins;
      if (amp > largest) largest = amp;

      const flux = Math.max(0, amp - this.prevAmp[s]);
      this.prevAmp[s] = amp;
      this.peak[s] = Math.max(flux, perReferenceFrame(FLUX_PEAK_DECAY, dt) * this.peak[s]);
      const norm = flux / Math.max(0.0001, this.peak[s]);
      const fire = norm > 1 - sens && amp > AMP_FLOOR && flux > MIN_FLUX && timeSec - this.lastHit[s] > ONSET_REFRACTORY;
      if (fire) this.lastHit[s] = timeSec;
      this.fired[s] = fire ? 1 : 0;
      this.strength[s] = fire ? clamp01(norm) : 0;
    }
    this.histPos = (this.histPos + 1) % DETECTOR_HISTORY;

    this.loudness.update(largest, dt);
    const gate = this.loudness.gate;

    const out: DetectedSource[] = new Array(N_SOURCES);
    for (let s = 0; s < N_SOURCES; s++) {
      const onset = this.fired[s] === 1 && gate >= 0.5;
      out[s] = {
        id: DETECTOR_BANDS[s].id,
        kind: DETECTOR_BANDS[s].kind,
        amp: this.loudness.level(this.rawAmp[s]),
        pan: this.bandPan[s],
        freq: this.bandFreq[s],
        onset,
        onsetStrength: onset ? this.strength[s] * gate : 0,
      };
    }
    return out;
  }

  /** Re-sorts one bin's history from the ring. */
  private rebuildBin(i: number): void {
    const H = DETECTOR_HISTORY;
    for (let f = 0; f < H; f++) insertSorted(this.sortedHist, i * H, f, this.hist[f * this.bins + i]);
  }

  /** Refills the window for bin i minus its lowest bin (the caller slides on); returns its size. */
  private fillWindow(i: number): number {
    const half = DETECTOR_HALF_WINDOW;
    let k = 0;
    for (let j = Math.max(0, i - half + 1); j <= i + half && j < this.bins; j++) insertSorted(this.window, 0, k++, this.mono[j]);
    return k;
  }

  private sizeBands(sampleRate: number): void {
    for (let s = 0; s < N_SOURCES; s++) {
      const r = detectorBandRange(DETECTOR_BANDS[s], this.bins, sampleRate);
      this.bandLo[s] = r.lo;
      this.bandHi[s] = r.hi;
    }
    this.rangeRate = sampleRate;
  }

  private resize(bins: number): void {
    this.bins = bins;
    this.rangeRate = NaN;
    this.hist = new Float64Array(DETECTOR_HISTORY * bins);
    this.sortedHist = new Float64Array(DETECTOR_HISTORY * bins);
    this.histPos = 0;
    this.histFilled = 0;
    this.harm = new Float64Array(bins);
    this.perc = new Float64Array(bins);
    this.mono = new Float64Array(bins);
    this.prevAmp.fill(0);
    this.peak.fill(0.001);
    this.lastHit.fill(-1);
  }
}
