// Readings of separately played stems (drums, bass, vocals…): one record per
// stem, and sixteen voices that follow the instruments instead of the
// spectrum. Loudness is normalised against one reference for all stems, so a
// quiet stem reads quiet next to a loud one, and a silence gate keeps a
// noise floor from producing events, the same way the live analyzer does.

import { CORPUS, clamp01, mapPercentile } from "./calibration";
import { clampDt, DT_DEFAULT, perReferenceFrame } from "./clock";
import { LoudnessGate } from "./loudness";
import { NEUTRAL_LOG_CREST, type PanEvent, type SpectralVoice, type StemFrame } from "./frame";

export interface StemInput {
  id: string;
  /** That stem's left and right analyser bins, 0..1. */
  l: ArrayLike<number>;
  r: ArrayLike<number>;
}

export const MAX_STEMS = 8;
export const STEM_VOICES = 16;
const SPECTRUM_SHARE = 0.6;
/** The lowest bins hold DC and rumble, not the instrument. */
const FIRST_BIN = 3;
/** Per 1/60 s, as the live analyser's decays: a faster display must not forget a peak sooner. */
const FLUX_PEAK_DECAY = 0.997;
const AMP_FLOOR = 0.02;
const MIN_FLUX = 0.008;
const ONSET_REFRACTORY = 0.07;
const PAN_MIN_TOTAL = 0.004;
const SUBBAND_EXPONENT = 1.4;

/** Per-position flux onset state: rise over the previous amplitude against its own decaying peak. */
class FluxOnsets {
  prevAmp: Float64Array;
  peak: Float64Array;
  lastHit: Float64Array;

  constructor(n: number) {
    this.prevAmp = new Float64Array(n);
    this.peak = new Float64Array(n).fill(0.001);
    this.lastHit = new Float64Array(n).fill(-1);
  }

  /** The onset strength (norm) when position k fires, else −1; `decay` is this step's peak factor. */
  step(k: number, amp: number, timeSec: number, sensitivity: number, decay: number): number {
    const flux = Math.max(0, amp - this.prevAmp[k]);
    this.prevAmp[k] = amp;
    this.peak[k] = Math.max(flux, decay * this.peak[k]);
    const norm = flux / Math.max(0.0001, this.peak[k]);
    if (norm > 1 - sensitivity && amp > AMP_FLOOR && flux > MIN_FLUX && timeSec - this.lastHit[k] > ONSET_REFRACTORY) {
      this.lastHit[k] = timeSec;
      return clamp01(norm);
    }
    return -1;
  }
}

const finiteOr0 = (v: number) => (Number.isFinite(v) ? v : 0);
const sens01 = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? clamp01(v) : fallback);

class StepClock {
  private prev = -1;
  private started = false;

  dt(timeSec: number): number {
    const dt = this.started ? clampDt(timeSec - this.prev) : DT_DEFAULT;
    this.started = true;
    this.prev = timeSec;
    return dt;
  }
}

/** One reading per stem (the first eight), on one loudness scale for all. */
export class StemAnalyzer {
  sensitivity: number;
  private readonly onsets = new FluxOnsets(MAX_STEMS);
  private readonly loudness = new LoudnessGate();
  private readonly clock = new StepClock();

  constructor(options: { sensitivity?: number } = {}) {
    this.sensitivity = sens01(options.sensitivity, 0.5);
  }

  setSensitivity(v: number): void {
    if (Number.isFinite(v)) this.sensitivity = clamp01(v);
  }

  update(inputs: readonly StemInput[], timeSec: number): StemFrame[] {
    const dt = this.clock.dt(timeSec);
    const decay = perReferenceFrame(FLUX_PEAK_DECAY, dt);
    const stems = inputs.slice(0, MAX_STEMS);
    const out: StemFrame[] = [];
    const strengths: number[] = [];
    let largest = 0;
    stems.forEach((s, k) => {
      const bins = Math.min(s.l.length, s.r.length);
      const used = Math.max(4, Math.floor(bins * SPECTRUM_SHARE));
      let sm = 0;
      let si = 0;
      let sp = 0;
      let sw = 0;
      for (let i = FIRST_BIN; i < used && i < bins; i++) {
        const l = finiteOr0(s.l[i]);
        const r = finiteOr0(s.r[i]);
        const m = (l + r) / 2;
        sm += m;
        si += i * m;
        if (l + r > PAN_MIN_TOTAL) {
          sp += ((r - l) / (l + r)) * m;
          sw += (Math.abs(r - l) / (l + r)) * m;
        }
      }
      const amp = sm / (used - FIRST_BIN);
      const has = sm > 0.000001;
      const strength = this.onsets.step(k, amp, timeSec, this.sensitivity, decay);
      strengths.push(strength);
      if (amp > largest) largest = amp;
      out.push({
        id: s.id,
        amp,
        pan: has ? sp / sm : 0,
        width: has ? sw / sm : 0,
        brightness: has ? Math.min(1, si / sm / used) : 0,
        onset: strength >= 0,
        onsetStrength: strength >= 0 ? strength : 0,
      });
    });
    this.loudness.update(largest, dt);
    const gate = this.loudness.gate;
    for (const f of out) {
      f.amp = this.loudness.level(f.amp);
      f.onsetStrength *= gate;
      if (gate < 0.5) {
        f.onset = false;
        f.onsetStrength = 0;
      }
    }
    return out;
  }
}

/** How many of the sixteen slots a stem gets, and which part of the spectrum they cover. */
const VOICE_PLAN: Readonly<Record<string, { weight: number; span: readonly [number, number] }>> = Object.freeze({
  bass: { weight: 3, span: [0, 0.18] },
  drums: { weight: 5, span: [0, 0.95] },
  vocals: { weight: 3, span: [0.05, 0.7] },
  guitar: { weight: 3, span: [0.04, 0.6] },
  piano: { weight: 2, span: [0.03, 0.65] },
  other: { weight: 4, span: [0.02, 0.95] },
});
const DEFAULT_PLAN = { weight: 3, span: [0.02, 0.9] as const };

function planFor(id: string) {
  return Object.prototype.hasOwnProperty.call(VOICE_PLAN, id) ? VOICE_PLAN[id] : DEFAULT_PLAN;
}

export interface VoiceSlot {
  stem: string;
  /** Share of the stem's used bins, 0..1. */
  f0: number;
  f1: number;
}

/** The sixteen slots for a list of stem ids, ordered by their centre. */
export function planStemVoices(ids: readonly string[]): VoiceSlot[] {
  if (ids.length === 0) return [];
  const weights = ids.map((id) => planFor(id).weight);
  const total = weights.reduce((a, b) => a + b, 0);
  const exact = weights.map((w) => (STEM_VOICES * w) / total);
  const counts = exact.map((e) => Math.max(1, Math.floor(e)));
  const frac = exact.map((e, k) => e - counts[k]);
  let sum = counts.reduce((a, b) => a + b, 0);
  while (sum < STEM_VOICES) {
    let best = 0;
    for (let k = 1; k < frac.length; k++) if (frac[k] > frac[best]) best = k;
    counts[best]++;
    frac[best] = -Infinity;
    sum++;
  }
  while (sum > STEM_VOICES) {
    let best = 0;
    for (let k = 1; k < counts.length; k++) if (counts[k] > counts[best]) best = k;
    if (counts[best] <= 1) break; // more stems than slots cannot happen: at most eight are planned
    counts[best]--;
    sum--;
  }
  const slots: (VoiceSlot & { centre: number; order: number })[] = [];
  ids.forEach((id, k) => {
    const [s0, s1] = planFor(id).span;
    for (let j = 0; j < counts[k]; j++) {
      const f0 = s0 + (s1 - s0) * Math.pow(j / counts[k], SUBBAND_EXPONENT);
      const f1 = s0 + (s1 - s0) * Math.pow((j + 1) / counts[k], SUBBAND_EXPONENT);
      slots.push({ stem: id, f0, f1, centre: (f0 + f1) / 2, order: slots.length });
    }
  });
  slots.sort((a, b) => a.centre - b.centre || a.order - b.order);
  return slots.map(({ stem, f0, f1 }) => ({ stem, f0, f1 }));
}

export interface StemVoicing {
  voices: SpectralVoice[];
  panEvents: PanEvent[];
  stems: StemFrame[];
  /** The stem id behind each slot. */
  slotStem: string[];
}

const TONAL_LO = CORPUS.tonality.p5;
const TONAL_HI = CORPUS.tonality.p95;

/** Sixteen voices read off the stems themselves, each slot a sub-band of one stem. */
export class StemVoicer {
  sensitivity: number;
  readonly analyzer: StemAnalyzer;
  private planKey: string | null = null;
  private slots: VoiceSlot[] = [];
  private onsets = new FluxOnsets(STEM_VOICES);
  private readonly loudness = new LoudnessGate();
  private readonly clock = new StepClock();

  constructor(options: { sensitivity?: number } = {}) {
    this.sensitivity = sens01(options.sensitivity, 0.5);
    this.analyzer = new StemAnalyzer({ sensitivity: this.sensitivity });
  }

  setSensitivity(v: number): void {
    if (!Number.isFinite(v)) return;
    this.sensitivity = clamp01(v);
    this.analyzer.setSensitivity(v);
  }

  update(inputs: readonly StemInput[], timeSec: number): StemVoicing {
    const dt = this.clock.dt(timeSec);
    const decay = perReferenceFrame(FLUX_PEAK_DECAY, dt);
    const stemsIn = inputs.slice(0, MAX_STEMS);
    const key = stemsIn.map((s) => s.id).join(",");
    if (key !== this.planKey) {
      this.planKey = key;
      this.slots = planStemVoices(stemsIn.map((s) => s.id));
      this.onsets = new FluxOnsets(STEM_VOICES);
    }
    const stems = this.analyzer.update(stemsIn, timeSec);
    const voices: SpectralVoice[] = [];
    const panEvents: PanEvent[] = [];
    let largest = 0;
    this.slots.forEach((slot, v) => {
      const input = stemsIn.find((s) => s.id === slot.stem)!;
      const bins = Math.min(input.l.length, input.r.length);
      const usedBins = Math.max(4, Math.floor(bins * SPECTRUM_SHARE));
      const lo = Math.max(3, 3 + Math.floor(slot.f0 * (usedBins - 3)));
      const hi = Math.max(lo + 3, 3 + Math.floor(slot.f1 * (usedBins - 3)));
      let sl = 0;
      let sr = 0;
      let sm = 0;
      let si = 0;
      let top = 0;
      for (let i = lo; i < hi && i < bins; i++) {
        const l = finiteOr0(input.l[i]);
        const r = finiteOr0(input.r[i]);
        const m = (l + r) / 2;
        sl += l;
        sr += r;
        sm += m;
        si += i * m;
        if (m > top) top = m;
      }
      const count = hi - lo;
      const meanL = sl / count;
      const meanR = sr / count;
      const meanM = sm / count;
      const amp = (meanL + meanR) / 2;
      const tot = meanL + meanR;
      const pan = tot > PAN_MIN_TOTAL ? (meanR - meanL) / tot : 0;
      const logCrest = count >= 3 && meanM > 0.000001 ? Math.log(Math.max(1, top / meanM)) : NEUTRAL_LOG_CREST;
      const tonal = mapPercentile(logCrest, TONAL_LO, NEUTRAL_LOG_CREST, TONAL_HI);
      const freq = clamp01((sm > 0.000001 ? si / sm : (lo + hi) / 2) / usedBins);
      const strength = this.onsets.step(v, amp, timeSec, this.sensitivity, decay);
      if (strength >= 0) panEvents.push({ voice: v, pan, freq, amp, tonal, timeSec });
      if (amp > largest) largest = amp;
      voices.push({ index: v, freq, amp, pan, logCrest, tonal, onset: strength >= 0, onsetStrength: strength >= 0 ? strength : 0 });
    });
    this.loudness.update(largest, dt);
    const gate = this.loudness.gate;
    const closed = gate < 0.5;
    for (const voice of voices) {
      voice.amp = this.loudness.level(voice.amp);
      voice.onsetStrength *= gate;
      if (closed) {
        voice.onset = false;
        voice.onsetStrength = 0;
      }
    }
    for (const e of panEvents) e.amp = this.loudness.level(e.amp);
    return { voices, panEvents: closed ? [] : panEvents, stems, slotStem: this.slots.map((s) => s.stem) };
  }
}
