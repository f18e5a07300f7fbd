// Stereo magnitude spectra in, one musical frame out, once per display tick.
// The spectrum is cut into log-spaced voices with their own onsets and stereo
// positions; loudness is normalised against a rolling reference so a quiet
// input still moves the show, and a silence gate keeps a noise floor from
// producing events. Global features, key, beat grid, calibration, source
// detection and an optional track map follow. Runs on ~1024-bin spectra every
// frame: the working buffers are reused and only the returned record is new.

import { AdaptiveNorm, CORPUS, clamp01, mapPercentile } from "./calibration";
import { BeatGrid } from "./beatGrid";
import { clampDt, DT_DEFAULT, DT_MAX, perReferenceFrame, REFERENCE_FPS } from "./clock";
import {
  NEUTRAL_LOG_CREST,
  silentCalibratedFeatures,
  type CalibratedFeatures,
  type MusicalFrame,
  type PanEvent,
  type SpectralVoice,
} from "./frame";
import { SourceDetector, sourcesFromDetected } from "./sources";
import { accumulateChroma, analyserToLinear, chromaBinCount, computeChroma, estimateKey, spectralCentroid, type ChromaReading } from "./spectral";
import { ANALYSER_MAX_DB, ANALYSER_MIN_DB, ANALYSER_SMOOTHING, type StereoAnalyser } from "./stereoAnalyser";
import { LoudnessGate } from "./loudness";
import { MapFollower, type TrackMap } from "./trackMap";

export interface MusicalAnalyzerOptions {
  /** Number of voices (default 16; at least 4). */
  voices?: number;
  /** 0..1; higher lets more onsets fire (default 0.5). */
  sensitivity?: number;
  /** Also estimate kick, snare, hats, bass, harmony and air (default off). */
  detectSources?: boolean;
  /** Adaptation rate of the nine calibrators (default 0.02). */
  calibrationRate?: number;
}

/** Above this share of the spectrum there is little but hiss and cymbal wash. */
const VOICE_SPECTRUM_SHARE = 0.6;
/** Voice spacing: denser at the bottom, where pitch lives. */
const VOICE_SPACING_EXPONENT = 1.8;
/** Each voice spans at least this many bins, so its crest means something. */
const MIN_VOICE_BINS = 3;
const BASS_EDGE_HZ = 250;
const FLUX_PEAK_DECAY = 0.997;
const VOICE_AMP_FLOOR = 0.02;
const MIN_FLUX = 0.008;
const VOICE_ONSET_REFRACTORY = 0.07;
const GLOBAL_ONSET_THRESHOLD = 0.6;
const GLOBAL_ONSET_REFRACTORY = 0.12;
/**
 * The global onset reads each voice's rise over this much time, not over one frame: a
 * kick's attack then measures the same whether the loop ran at 60 fps, hitched or fell
 * to 10 fps, and the peak it is compared with means the same at every cadence. The
 * longest frame the analysis steps over, so any frame reaches back past the attack.
 */
const GLOBAL_RISE_SPAN = DT_MAX;
/** Readings kept: enough for the longer of the spans below at calls well above 240 per second. */
const RISE_HISTORY = 64;
/**
 * How far a reading falls, per 1/60 s and in the analyser's 0..1 units, when the analyser's
 * input is silent: with nothing in its window the node's smoothing only decays, so every bin
 * loses the same decibels per read. No sound makes the spectrum fall faster or more evenly.
 */
const SILENT_FALL = (-20 * Math.log10(ANALYSER_SMOOTHING)) / (ANALYSER_MAX_DB - ANALYSER_MIN_DB);
/** Share of that fall, plus one byte step, that a reading may miss and still be silence. */
const SILENT_FALL_TOLERANCE = 0.25;
const BYTE_STEP = 1 / 255;
/**
 * A silence that cuts into sound held over this span, s (some voice stayed audible and
 * within a few decibels of where it was), is a stall of the audio feed or a stop; the
 * gap after a lone hit or a decaying tail is not, and the hit after it counts in full.
 * Longer than a lone click shows in the analyser, shorter than the quickest beat.
 */
const CUT_HELD_SPAN = 0.2;
/** Furthest a held voice dips over the span, analyser units (0.1 is 7 dB). */
const CUT_HELD_RANGE = 0.1;
/** Lowest level of a held voice: where the silence gate is fully open. */
const CUT_HELD_LEVEL = 0.04;
const PAN_MIN_TOTAL = 0.004;
const WIDTH_MIN_TOTAL = 0.02;
const TONAL_LO = CORPUS.tonality.p5;
const TONAL_HI = CORPUS.tonality.p95;
const ONSET_RATE_SEC = 1.5;
const E_SHORT_SEC = 2;
const E_LONG_SEC = 12;
const E_PEAK_DECAY = 0.999;
/** A played position older than this, s of analyzer time, is a paused or absent player. */
const MAP_FEED_STALE_SEC = 0.3;
/** Furthest a position is extrapolated between player reports, s. */
const MAP_EXTRAPOLATE_MAX = 0.15;
/** The live grid counts as onset-fed while a global onset happened this recently, s. */
const LIVE_ACTIVITY_SEC = 2;

/** First bin of voice k's log-spaced slice (before the minimum-width rule). */
function binAt(k: number, nVoices: number, bins: number): number {
  return Math.floor(Math.pow(k / nVoices, VOICE_SPACING_EXPONENT) * bins * VOICE_SPECTRUM_SHARE);
}

/** Bin range lo..hi−1 of every voice for a spectrum of `bins` bins; voices may reach past it. */
export function voiceBinRanges(nVoices: number, bins: number): { lo: Int32Array; hi: Int32Array } {
  const lo = new Int32Array(nVoices);
  const hi = new Int32Array(nVoices);
  for (let v = 0; v < nVoices; v++) {
    lo[v] = Math.max(MIN_VOICE_BINS, binAt(v, nVoices, bins));
    hi[v] = Math.max(lo[v] + MIN_VOICE_BINS, binAt(v + 1, nVoices, bins));
  }
  return { lo, hi };
}

export class MusicalAnalyzer {
  readonly nVoices: number;
  sensitivity: number;
  mono = new Float64Array(0);
  /** The mono spectrum as linear magnitude, for the chroma. */
  private linear = new Float64Array(0);
  private readonly chromaReading: ChromaReading = { pitched: 0 };
  readonly prevAmp: Float64Array;
  readonly peak: Float64Array;
  readonly lastHit: Float64Array;
  prevTime = -1;
  gPeak = 0.001;
  /** The voices' loudness reference and silence gate. */
  readonly loudness = new LoudnessGate();
  /** Smoothed silence gate 0..1. */
  get gateS(): number {
    return this.loudness.gate;
  }
  /** Rolling loudness reference. */
  get ampRef(): number {
    return this.loudness.ref;
  }
  lastGlobalOnset = -1;
  onsetRate = 0;
  eShort = 0;
  eLong = 0;
  ePeak = 0.001;
  readonly chromaAccum = new Float64Array(12);
  readonly grid = new BeatGrid();
  readonly follower = new MapFollower();
  mapPos = -1;
  mapPosSetAt = -1;
  mapAdvancing = false;
  readonly detector: SourceDetector | null;
  readonly cal: Readonly<Record<keyof CalibratedFeatures, AdaptiveNorm>>;

  private started = false;
  private hasMapPos = false;
  private stampPending = false;
  private hasStamp = false;
  private hadGlobalOnset = false;
  private rangeBins = -1;
  private voiceLo: Int32Array = new Int32Array(0);
  private voiceHi: Int32Array = new Int32Array(0);
  /** Ring of past frames' raw voice amps (RISE_HISTORY × nVoices) and their times. */
  private readonly riseAmp: Float64Array;
  private readonly riseTime = new Float64Array(RISE_HISTORY);
  private riseHead = 0;
  private riseCount = 0;
  /** The previous reading's mono spectrum, to recognise a reading that only decayed. */
  private prevMono = new Float64Array(0);
  private hasPrevMono = false;
  /** Silence cut into held sound and has lasted up to the last reading. */
  private inCut = false;
  /** A window's length after the first reading of the sound that came back after a cut. */
  private comebackUntil = -Infinity;
  /** The feed said its sound broke since the last reading. */
  private breakPending = false;

  constructor(options: MusicalAnalyzerOptions = {}) {
    const v = options.voices;
    this.nVoices = typeof v === "number" && Number.isFinite(v) ? Math.max(4, Math.floor(v)) : 16;
    const s = options.sensitivity;
    this.sensitivity = typeof s === "number" && Number.isFinite(s) ? clamp01(s) : 0.5;
    this.prevAmp = new Float64Array(this.nVoices);
    this.peak = new Float64Array(this.nVoices).fill(0.001);
    this.lastHit = new Float64Array(this.nVoices).fill(-1);
    this.riseAmp = new Float64Array(RISE_HISTORY * this.nVoices);
    this.detector = options.detectSources ? new SourceDetector({ sensitivity: this.sensitivity }) : null;
    const rate = options.calibrationRate ?? 0.02;
    this.cal = {
      energy: new AdaptiveNorm(CORPUS.energy, rate),
      panSpread: new AdaptiveNorm(CORPUS.panSpread, rate),
      onsetDensity: new AdaptiveNorm(CORPUS.onsetDensity, rate),
      tonality: new AdaptiveNorm(CORPUS.tonality, rate),
      dynamics: new AdaptiveNorm(CORPUS.dynamics, rate),
      brightness: new AdaptiveNorm(CORPUS.brightness, rate),
      bass: new AdaptiveNorm(CORPUS.bass, rate),
      width: new AdaptiveNorm(CORPUS.width, rate),
      voices: new AdaptiveNorm(CORPUS.voices, rate),
    };
  }

  setSensitivity(v: number): void {
    if (!Number.isFinite(v)) return;
    this.sensitivity = clamp01(v);
    this.detector?.setSensitivity(this.sensitivity);
  }

  /**
   * Loads a track map (or clears it with none); false when the map is
   * refused, for instance because its duration contradicts the audio's.
   */
  setTrackMap(map: TrackMap | null | undefined, audioDurationSec?: number): boolean {
    this.mapPos = -1;
    this.mapPosSetAt = -1;
    this.mapAdvancing = false;
    this.hasMapPos = false;
    this.stampPending = false;
    this.hasStamp = false;
    return this.follower.setMap(map, audioDurationSec);
  }

  /** The host player's position in the track; the next frame time-stamps it. */
  setPlaybackPosition(positionSec: number, playing = true): void {
    this.mapAdvancing = playing && (!this.hasMapPos || Math.abs(positionSec - this.mapPos) > 0.000001);
    this.mapPos = positionSec;
    this.hasMapPos = true;
    this.stampPending = true;
  }

  /**
   * The audio feed broke: the sound stopped, jumped or started again where no music did
   * (a jitter buffer running dry or catching up). The break rises in every voice at once,
   * as no hit does; the readings whose window may hold it neither fire the global onset nor
   * set the peak the next hits are judged by.
   */
  feedBreak(): void {
    this.breakPending = true;
  }

  updateFromAnalyser(analyser: Pick<StereoAnalyser, "readChannels">, timeSec: number): MusicalFrame {
    const ch = analyser.readChannels();
    if (!ch) return this.silentFrame(timeSec);
    return this.update(ch.l, ch.r, ch.sampleRate, timeSec);
  }

  update(binsL: ArrayLike<number>, binsR: ArrayLike<number>, sampleRate: number, timeSec: number): MusicalFrame {
    const bins = Math.min(binsL.length, binsR.length);
    const dt = this.started ? clampDt(timeSec - this.prevTime) : DT_DEFAULT;
    let lastRead = this.prevTime;
    this.started = true;
    this.prevTime = timeSec;
    if (bins === 0) return this.silentFrame(timeSec);

    if (this.mono.length !== bins) {
      this.mono = new Float64Array(bins);
      this.linear = new Float64Array(bins);
      this.prevMono = new Float64Array(bins);
      this.hasPrevMono = false;
    }
    if (this.rangeBins !== bins) {
      const r = voiceBinRanges(this.nVoices, bins);
      this.voiceLo = r.lo;
      this.voiceHi = r.hi;
      this.rangeBins = bins;
    }
    const mono = this.mono;
    let total = 0;
    for (let i = 0; i < bins; i++) {
      const m = (binsL[i] + binsR[i]) / 2;
      mono[i] = m;
      total += m;
    }
    const bassBin = sampleRate > 0 ? Math.floor((BASS_EDGE_HZ / (sampleRate / 2)) * bins) : 0;
    let below = 0;
    for (let i = 0; i < bassBin && i < bins; i++) below += mono[i];
    const bass = total > 0.000001 ? below / total : 0;
    const used = Math.max(2, Math.floor(bins * VOICE_SPECTRUM_SHARE));

    const n = this.nVoices;
    const sens = this.sensitivity;
    const fluxDecay = perReferenceFrame(FLUX_PEAK_DECAY, dt);
    const voices: SpectralVoice[] = new Array(n);
    const panEvents: PanEvent[] = [];
    let aggFlux = 0;
    let largest = 0;
    let sumAmp = 0;
    let sumPan2Amp = 0;
    let active = 0;
    let activeAmp = 0;
    let crestAmp = 0;
    let widthSum = 0;
    let widthN = 0;
    const riseReadings = this.riseSpanReadings(timeSec);
    const prevMono = this.prevMono;
    const hadPrev = this.hasPrevMono;
    const silentFall = SILENT_FALL * dt * REFERENCE_FPS;
    // Whether every voice fell just as a silent input makes it fall, and how far that was.
    let decaying = hadPrev;
    let toFall = 0;
    let rise = 0;

    for (let v = 0; v < n; v++) {
      const lo = this.voiceLo[v];
      const hi = this.voiceHi[v];
      const end = hi < bins ? hi : bins;
      let sl = 0;
      let sr = 0;
      let sm = 0;
      let top = 0;
      let si = 0;
      let expect = 0;
      for (let i = lo; i < end; i++) {
        const m = mono[i];
        sl += binsL[i];
        sr += binsR[i];
        sm += m;
        si += i * m;
        if (m > top) top = m;
        const p = prevMono[i];
        expect += p < silentFall ? p : silentFall;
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
      const freq = clamp01((sm > 0.000001 ? si / sm : (lo + hi) / 2) / used);

      const before = this.prevAmp[v];
      if (decaying) {
        const fallExpected = expect / count;
        if (Math.abs(before - amp - fallExpected) > SILENT_FALL_TOLERANCE * fallExpected + BYTE_STEP) decaying = false;
        toFall += fallExpected;
      }
      const flux = Math.max(0, amp - before);
      this.prevAmp[v] = amp;
      this.peak[v] = Math.max(flux, fluxDecay * this.peak[v]);
      const norm = flux / Math.max(0.0001, this.peak[v]);
      const onset =
        norm > 1 - sens && amp > VOICE_AMP_FLOOR && flux > MIN_FLUX && timeSec - this.lastHit[v] > VOICE_ONSET_REFRACTORY;
      if (onset) {
        this.lastHit[v] = timeSec;
        panEvents.push({ voice: v, pan, freq, amp, tonal, timeSec });
      }
      voices[v] = { index: v, freq, amp, pan, logCrest, tonal, onset, onsetStrength: onset ? clamp01(norm) : 0 };

      if (riseReadings === 0) rise += flux;
      else {
        const lowest = this.spanLowest(v, riseReadings);
        rise += amp > lowest ? amp - lowest : 0;
      }
      if (amp > largest) largest = amp;
      sumAmp += amp;
      sumPan2Amp += pan * pan * amp;
      if (amp > VOICE_AMP_FLOOR) {
        active++;
        activeAmp += amp;
        crestAmp += logCrest * amp;
      }
      if (tot > WIDTH_MIN_TOTAL) {
        widthSum += Math.abs(meanR - meanL) / tot;
        widthN++;
      }
    }

    // A stall of the audio feed plays silence, and the analyser shows it as every bin falling
    // at its smoothing's pace; when sound comes back the whole spectrum rises at once, with the
    // click of the cut, several times as far as a kick. That rise is no hit of the music:
    // until the returning sound fills the analyser's window the rise measure starts afresh
    // from each reading, so it neither fires an onset nor sets the peak the next hits are
    // judged by. A lone hit after true silence (a click track) is not a cut and counts in full.
    if (decaying) {
      if (!this.inCut && toFall > BYTE_STEP && this.heldBefore(timeSec)) this.inCut = true;
    } else if (this.inCut) {
      this.inCut = false;
      this.comebackUntil = timeSec + (2 * bins) / sampleRate;
      lastRead = -Infinity;
    }
    // A break the feed reported (its buffer ran dry, jumped ahead or started again) is a cut
    // and its comeback at once: the reading whose window may hold it starts the hold.
    if (this.breakPending) {
      this.breakPending = false;
      this.inCut = false;
      this.comebackUntil = timeSec + (2 * bins) / sampleRate;
      lastRead = -Infinity;
    }
    // Held from the first reading back through the first whose window lies wholly after it.
    const comeback = !decaying && lastRead < this.comebackUntil;
    aggFlux = comeback ? 0 : rise;
    if (comeback) this.riseCount = 0;
    prevMono.set(mono);
    this.hasPrevMono = true;

    this.riseTime[this.riseHead] = timeSec;
    for (let v = 0; v < n; v++) this.riseAmp[this.riseHead * n + v] = this.prevAmp[v];
    this.riseHead = (this.riseHead + 1) % RISE_HISTORY;
    if (this.riseCount < RISE_HISTORY) this.riseCount++;

    // Rises fast so a loud entry is not clipped for long; falls slowly so a
    // breakdown reads as quieter instead of being normalised away.
    this.loudness.update(largest, dt);
    const ref = this.loudness.ref;
    for (let v = 0; v < n; v++) voices[v].amp = Math.pow(clamp01(voices[v].amp / ref), 0.75);
    for (const e of panEvents) e.amp = Math.pow(clamp01(e.amp / ref), 0.75);

    const gate = this.loudness.gate;
    let energySum = sumAmp;
    let events = panEvents;
    if (gate < 0.999) {
      const closed = gate < 0.5;
      for (let v = 0; v < n; v++) {
        const voice = voices[v];
        voice.amp *= gate;
        voice.onsetStrength *= gate;
        if (closed) {
          voice.onset = false;
          voice.onsetStrength = 0;
        }
      }
      if (closed && events.length > 0) events = [];
      energySum *= gate;
    }

    const energy = energySum / n;
    const panSpread = sumAmp > 0.000001 ? Math.sqrt(sumPan2Amp / sumAmp) * gate : 0;
    const tonality = activeAmp > 0.000001 ? crestAmp / activeAmp : NEUTRAL_LOG_CREST;
    const width = widthN > 0 ? widthSum / widthN : 0;

    const brightness = spectralCentroid(mono);
    // The analyser's values are decibels; pitch is read from linear magnitude,
    // where a partial stands far above the bins around it.
    const linear = analyserToLinear(mono, this.linear, chromaBinCount(bins, sampleRate));
    const chroma = computeChroma(linear, sampleRate, this.chromaReading);
    accumulateChroma(this.chromaAccum, chroma, dt, this.chromaReading.pitched);
    const key = estimateKey(this.chromaAccum);

    this.gPeak = Math.max(aggFlux, fluxDecay * this.gPeak);
    const gNorm = aggFlux / Math.max(0.0001, this.gPeak);
    const globalOnset = gNorm > GLOBAL_ONSET_THRESHOLD && timeSec - this.lastGlobalOnset > GLOBAL_ONSET_REFRACTORY;
    if (globalOnset) {
      this.lastGlobalOnset = timeSec;
      this.hadGlobalOnset = true;
    }
    this.onsetRate += ((globalOnset ? 1 / dt : 0) - this.onsetRate) * clamp01(dt / ONSET_RATE_SEC);
    const onsetDensity = this.onsetRate * gate;

    const gridOnset = globalOnset && gate >= 0.5;
    const beat = this.grid.update(gridOnset, clamp01(gNorm) * gate, timeSec, chroma);

    this.eShort += (energy - this.eShort) * clamp01(dt / E_SHORT_SEC);
    this.eLong += (energy - this.eLong) * clamp01(dt / E_LONG_SEC);
    this.ePeak = Math.max(energy, perReferenceFrame(E_PEAK_DECAY, dt) * this.ePeak);
    const arc = (this.eShort - this.eLong) / (0.5 * this.eLong + 0.03);
    const buildArc = arc < -1 ? -1 : arc > 1 ? 1 : arc;
    const dynamics = this.ePeak > 0.000001 ? clamp01((this.ePeak - this.eLong) / this.ePeak) : 0;

    const c = this.cal;
    const frames = dt * REFERENCE_FPS;
    const cal: CalibratedFeatures = {
      energy: c.energy.update(energy, frames),
      panSpread: c.panSpread.update(panSpread, frames),
      onsetDensity: c.onsetDensity.update(onsetDensity, frames),
      tonality: c.tonality.update(tonality, frames),
      dynamics: c.dynamics.update(dynamics, frames),
      brightness: c.brightness.update(brightness, frames),
      bass: c.bass.update(bass, frames),
      width: c.width.update(width, frames),
      voices: c.voices.update(active, frames),
    };

    const frame: MusicalFrame = {
      timeSec,
      voices,
      panEvents: events,
      energy,
      width,
      bass,
      brightness,
      panSpread,
      tonality,
      dynamics,
      onsetDensity,
      activeVoices: active,
      buildArc,
      chroma,
      key,
      cal,
      beat,
    };
    if (this.detector) {
      const detected = this.detector.update(binsL, binsR, sampleRate, timeSec);
      frame.detected = detected;
      frame.sources = sourcesFromDetected(detected);
    }
    return this.mergeMap(frame, gridOnset, bass);
  }

  /**
   * How many kept readings, newest first, cover the rise span before `timeSec`: back to
   * the newest one at least the span old, or all of them when none reaches that far.
   * 0 when none is kept; the rise is then the frame's own.
   */
  private riseSpanReadings(timeSec: number): number {
    if (this.riseCount > 0 && this.riseTime[(this.riseHead + RISE_HISTORY - 1) % RISE_HISTORY] > timeSec) {
      // The clock went back: readings from the future say nothing about this rise.
      this.riseCount = 0;
    }
    return this.readingsBack(timeSec, GLOBAL_RISE_SPAN);
  }

  /** Kept readings, newest first, back to the newest one at least `span` s before `timeSec`, or all. */
  private readingsBack(timeSec: number, span: number): number {
    let k = 0;
    while (k < this.riseCount) {
      k++;
      if (this.riseTime[(this.riseHead + RISE_HISTORY - k) % RISE_HISTORY] <= timeSec - span) break;
    }
    return k;
  }

  /**
   * Whether some voice was held over the span before `timeSec`: audible in every kept reading
   * back to one at least the span old and never far below that oldest one (a hit on top of
   * it does not count against it; a decaying tail does). False when none reaches that far.
   */
  private heldBefore(timeSec: number): boolean {
    const n = this.nVoices;
    const readings = this.readingsBack(timeSec, CUT_HELD_SPAN);
    if (readings === 0 || this.riseTime[(this.riseHead + RISE_HISTORY - readings) % RISE_HISTORY] > timeSec - CUT_HELD_SPAN) return false;
    const oldest = ((this.riseHead + RISE_HISTORY - readings) % RISE_HISTORY) * n;
    for (let v = 0; v < n; v++) {
      const lo = this.spanLowest(v, readings);
      if (lo >= CUT_HELD_LEVEL && lo >= this.riseAmp[oldest + v] - CUT_HELD_RANGE) return true;
    }
    return false;
  }

  /** Voice `v`'s lowest reading among the newest `readings` kept. */
  private spanLowest(v: number, readings: number): number {
    const n = this.nVoices;
    let lowest = Infinity;
    for (let k = 1; k <= readings; k++) {
      const a = this.riseAmp[((this.riseHead + RISE_HISTORY - k) % RISE_HISTORY) * n + v];
      if (a < lowest) lowest = a;
    }
    return lowest;
  }

  /** No spectra: the grid coasts, everything else reads as silence; the envelopes are left as they are. */
  private silentFrame(timeSec: number): MusicalFrame {
    const beat = this.grid.update(false, 0, timeSec);
    const frame: MusicalFrame = {
      timeSec,
      voices: [],
      panEvents: [],
      energy: 0,
      width: 0,
      bass: 0,
      brightness: 0,
      panSpread: 0,
      tonality: NEUTRAL_LOG_CREST,
      dynamics: 0,
      onsetDensity: 0,
      activeVoices: 0,
      buildArc: 0,
      chroma: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
      key: estimateKey(this.chromaAccum),
      cal: silentCalibratedFeatures(),
      beat,
    };
    return this.mergeMap(frame, false, 0);
  }

  private mergeMap(frame: MusicalFrame, onset: boolean, bass: number): MusicalFrame {
    if (!this.follower.active) return frame;
    const t = frame.timeSec;
    if (this.stampPending) {
      this.mapPosSetAt = t;
      this.stampPending = false;
      this.hasStamp = true;
    }
    if (!this.hasMapPos || !this.hasStamp) return frame;
    const age = t - this.mapPosSetAt;
    if (!(age <= MAP_FEED_STALE_SEC)) return frame;
    const position = this.mapAdvancing ? this.mapPos + Math.min(MAP_EXTRAPOLATE_MAX, Math.max(0, age)) : this.mapPos;
    const liveActive = this.hadGlobalOnset && t - this.lastGlobalOnset <= LIVE_ACTIVITY_SEC;
    const r = this.follower.update(position, t, onset, bass, liveActive, frame.beat, this.mapPos);
    frame.map = r.reading;
    if (r.beat) frame.beat = r.beat;
    return frame;
  }
}
