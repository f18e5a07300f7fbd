// Owns the pair of platform FFT analysers (left, right) that the analysis
// reads. The analysis never sees samples, only these magnitude spectra, so the
// analyser settings are part of the contract: the offline map maker simulates
// exactly these and must keep agreeing with live analysis.

import {
  accumulateChroma,
  analyserToLinear,
  chromaBinCount,
  computeChroma,
  dominantPitch,
  estimateKey,
  spectralCentroid,
  spectralFlatness,
  spectralRolloff,
  type ChromaReading,
  type SpectralFeatures,
} from "./spectral";
import type { KeyEstimate } from "./frame";
import { clampDt, DT_DEFAULT, perReferenceFrame } from "./clock";

export const ANALYSER_FFT_SIZE = 2048;
export const ANALYSER_SMOOTHING = 0.6;
export const ANALYSER_MIN_DB = -100;
export const ANALYSER_MAX_DB = -30;

/** Only the lowest 60 % of the spectrum carries voices worth reading. */
const BAND_SHARE = 0.6;
const BAND_EXPONENT = 1.8;

/** Magnitudes 0..1 per bin; overwritten by the next `readChannels`. */
export interface StereoChannels {
  l: Float64Array;
  r: Float64Array;
  sampleRate: number;
}

export interface StereoBands {
  amp: number[];
  pan: number[];
  flat: number[];
  width: number;
}

export interface StereoFeatures extends SpectralFeatures {
  /** Key of the slowly accumulated chroma. */
  key: KeyEstimate;
}

interface GestureTarget {
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface StereoAnalyserOptions {
  /** Makes the context for the media paths; the platform's audio context by default. */
  createContext?: () => AudioContext;
  /** Where a user gesture can unlock a suspended context; the window by default. */
  gestureTarget?: GestureTarget | null;
}

type CapturableMedia = HTMLMediaElement & {
  captureStream?: () => MediaStream;
  mozCaptureStream?: () => MediaStream;
};

function platformContext(): AudioContext {
  const g = globalThis as unknown as {
    AudioContext?: new () => AudioContext;
    webkitAudioContext?: new () => AudioContext;
  };
  const Ctor = g.AudioContext ?? g.webkitAudioContext;
  if (!Ctor) throw new Error("Web Audio is not available");
  return new Ctor();
}

function defaultGestureTarget(): GestureTarget | null {
  const w = (globalThis as { window?: GestureTarget }).window;
  return w && typeof w.addEventListener === "function" ? w : null;
}

function configure(a: AnalyserNode): void {
  a.fftSize = ANALYSER_FFT_SIZE;
  a.smoothingTimeConstant = ANALYSER_SMOOTHING;
  a.minDecibels = ANALYSER_MIN_DB;
  a.maxDecibels = ANALYSER_MAX_DB;
}

function closeQuietly(ctx: BaseAudioContext): void {
  const closable = ctx as BaseAudioContext & { close?: () => Promise<void> };
  if (ctx.state === "closed" || typeof closable.close !== "function") return;
  try {
    closable.close().catch(() => {});
  } catch {
    // a context that refuses to close is abandoned; nothing else holds it
  }
}

function resumeQuietly(ctx: BaseAudioContext): void {
  const resumable = ctx as BaseAudioContext & { resume?: () => Promise<void> };
  if (typeof resumable.resume !== "function") return;
  try {
    resumable.resume().catch(() => {});
  } catch {
    // resumption is retried on the next user gesture
  }
}

export class StereoAnalyser {
  ctx: BaseAudioContext | null = null;
  analyserL: AnalyserNode | null = null;
  analyserR: AnalyserNode | null = null;
  media: HTMLMediaElement | null = null;
  stream: MediaStream | null = null;
  dataL: Uint8Array<ArrayBuffer> = new Uint8Array(0);
  dataR: Uint8Array<ArrayBuffer> = new Uint8Array(0);
  mono = new Float64Array(0);
  floatL = new Float64Array(0);
  floatR = new Float64Array(0);
  readonly chromaAccum = new Float64Array(12);

  /** The mono spectrum as 0..1 readings and as linear magnitude, for the chroma. */
  private mono01 = new Float64Array(0);
  private linear = new Float64Array(0);
  private readonly chromaReading: ChromaReading = { pitched: 0 };
  /** Context time of the last `readFeatures`, −1 before the first. */
  private lastFeatureTime = -1;
  private readonly createContext: () => AudioContext;
  private readonly gestureTarget: GestureTarget | null;
  private channels: StereoChannels = { l: this.floatL, r: this.floatR, sampleRate: 0 };
  private unlock: (() => void) | null = null;
  /** Audio clock of the previous spectrum read. */
  private lastRead: number | null = null;
  /** Bumped by every detach, so a deferred attach can tell it was overtaken. */
  private generation = 0;

  constructor(options: StereoAnalyserOptions = {}) {
    this.createContext = options.createContext ?? platformContext;
    this.gestureTarget = options.gestureTarget === undefined ? defaultGestureTarget() : options.gestureTarget;
  }

  /** Analyses `node` on the caller's context; nothing is connected to the destination. */
  attachSource(ctx: BaseAudioContext, node: AudioNode): void {
    this.detach();
    this.wire(ctx, node);
    this.ctx = ctx;
  }

  /** Analyses a media element and plays it through a new context. */
  attach(media: HTMLMediaElement): void {
    media.muted = false;
    media.volume = 1;
    if (this.media === media && this.ctx) {
      resumeQuietly(this.ctx);
      return;
    }
    this.wireNewContext((ctx) => ctx.createMediaElementSource(media), true);
    this.media = media;
  }

  /** Analyses a media stream without playing it (playing it would echo). */
  attachStream(stream: MediaStream): void {
    this.wireNewContext((ctx) => ctx.createMediaStreamSource(stream), false);
    this.stream = stream;
  }

  /**
   * Analyses a captured copy of the element's output, so the element keeps
   * playing through the platform's own routing; falls back to `attach`.
   */
  async attachAudible(media: HTMLMediaElement): Promise<void> {
    media.muted = false;
    media.volume = 1;
    const el = media as CapturableMedia;
    const capture = el.captureStream ?? el.mozCaptureStream;
    if (typeof capture !== "function") {
      this.attach(media);
      return;
    }
    const withAudio = (): MediaStream | null => {
      const s = capture.call(el);
      return s.getAudioTracks().length > 0 ? s : null;
    };
    const first = withAudio();
    if (first) {
      this.attachStream(first);
      return;
    }
    // The capture has no audio track until the element has loaded enough.
    const gen = this.generation;
    await new Promise<void>((resolve) => media.addEventListener("canplay", () => resolve(), { once: true }));
    if (gen !== this.generation) return; // another attach or a detach came first
    const second = withAudio();
    if (second) this.attachStream(second);
    else this.attach(media);
  }

  detach(): void {
    this.generation++;
    this.lastRead = null;
    if (this.stream) {
      for (const track of this.stream.getTracks()) {
        try {
          track.stop();
        } catch {
          // already ended
        }
      }
    }
    if (this.ctx) closeQuietly(this.ctx);
    this.dropUnlock();
    this.ctx = null;
    this.analyserL = null;
    this.analyserR = null;
    this.media = null;
    this.stream = null;
    this.chromaAccum.fill(0);
    this.lastFeatureTime = -1;
  }

  /**
   * Both magnitude spectra (bytes / 255) and the context's rate; null until
   * attached. Allocates nothing once the bin count is known.
   */
  readChannels(): StereoChannels | null {
    const ctx = this.ctx;
    if (!ctx || !this.fetch()) return null;
    const n = this.dataL.length;
    const l = this.floatL;
    const r = this.floatR;
    for (let i = 0; i < n; i++) {
      l[i] = this.dataL[i] / 255;
      r[i] = this.dataR[i] / 255;
    }
    this.channels.sampleRate = ctx.sampleRate;
    return this.channels;
  }

  /** Per-band loudness, pan and flatness over log-spaced bands; empty until attached. */
  read(numBands: number): StereoBands {
    const count = Number.isFinite(numBands) ? Math.max(0, Math.floor(numBands)) : 0;
    if (!this.ctx || !this.fetch()) return { amp: [], pan: [], flat: [], width: 0 };
    const B = this.dataL.length;
    const dl = this.dataL;
    const dr = this.dataR;
    const amp = new Array<number>(count);
    const pan = new Array<number>(count);
    const flat = new Array<number>(count);
    let widthSum = 0;
    let widthN = 0;
    for (let b = 0; b < count; b++) {
      const lo = Math.floor(Math.pow(b / count, BAND_EXPONENT) * B * BAND_SHARE);
      const hi = Math.max(lo + 1, Math.floor(Math.pow((b + 1) / count, BAND_EXPONENT) * B * BAND_SHARE));
      let sl = 0;
      let sr = 0;
      let sm = 0;
      let slog = 0;
      for (let i = lo; i < hi; i++) {
        const vl = i < B ? dl[i] : 0;
        const vr = i < B ? dr[i] : 0;
        sl += vl;
        sr += vr;
        const m = vl + vr + 0.001;
        sm += m;
        slog += Math.log(m);
      }
      const n = hi - lo;
      const l = sl / n / 255;
      const r = sr / n / 255;
      const tot = l + r;
      amp[b] = tot / 2;
      pan[b] = tot > 0.004 ? (r - l) / tot : 0;
      flat[b] = n >= 3 ? Math.min(1, Math.exp(slog / n) / (sm / n)) : 0;
      if (tot > 0.02) {
        widthSum += Math.abs(r - l) / tot;
        widthN++;
      }
    }
    return { amp, pan, flat, width: widthN > 0 ? widthSum / widthN : 0 };
  }

  /**
   * Spectral features of the spectra fetched by the last `read` (it fetches
   * nothing itself), with the key of the slowly accumulated chroma.
   */
  readFeatures(): StereoFeatures | null {
    const ctx = this.ctx;
    const n = this.dataL.length;
    if (!ctx || !this.analyserL || n === 0) return null;
    if (this.mono01.length !== n) {
      this.mono01 = new Float64Array(n);
      this.linear = new Float64Array(n);
    }
    const mono = this.mono;
    const mono01 = this.mono01;
    for (let i = 0; i < n; i++) {
      mono[i] = (this.dataL[i] + this.dataR[i]) / 2;
      mono01[i] = mono[i] / 255;
    }
    // The bytes are decibels: pitch is read from linear magnitude, the shape
    // features from the byte spectrum itself.
    const linear = analyserToLinear(mono01, this.linear, chromaBinCount(n, ctx.sampleRate));
    const chroma = computeChroma(linear, ctx.sampleRate, this.chromaReading);
    const dom = dominantPitch(chroma);
    const now = ctx.currentTime;
    const timed = Number.isFinite(now);
    const dt = timed && this.lastFeatureTime >= 0 ? clampDt(now - this.lastFeatureTime) : DT_DEFAULT;
    this.lastFeatureTime = timed ? now : -1;
    accumulateChroma(this.chromaAccum, chroma, dt, this.chromaReading.pitched);
    return {
      chroma,
      pitchClass: dom.pitchClass,
      pitchStrength: dom.strength,
      centroid: spectralCentroid(mono),
      rolloff: spectralRolloff(mono, 0.85),
      flatness: spectralFlatness(mono),
      key: estimateKey(this.chromaAccum),
    };
  }

  private wire(ctx: BaseAudioContext, source: AudioNode): void {
    const splitter = ctx.createChannelSplitter(2);
    source.connect(splitter);
    const left = ctx.createAnalyser();
    const right = ctx.createAnalyser();
    configure(left);
    configure(right);
    splitter.connect(left, 0);
    splitter.connect(right, 1);
    this.analyserL = left;
    this.analyserR = right;
    this.resize(left.frequencyBinCount);
  }

  private wireNewContext(makeSource: (ctx: AudioContext) => AudioNode, audible: boolean): void {
    this.detach();
    const ctx = this.createContext();
    try {
      const source = makeSource(ctx);
      this.wire(ctx, source);
      if (audible) source.connect(ctx.destination);
    } catch (err) {
      // Don't leak a context the platform only has a handful of.
      closeQuietly(ctx);
      this.analyserL = null;
      this.analyserR = null;
      throw err;
    }
    this.ctx = ctx;
    resumeQuietly(ctx);
    if (ctx.state === "suspended") this.armUnlock(ctx);
  }

  /** Autoplay policy keeps a fresh context suspended until the first gesture. */
  private armUnlock(ctx: BaseAudioContext): void {
    const target = this.gestureTarget;
    if (!target) return;
    const unlock = () => {
      this.dropUnlock();
      resumeQuietly(ctx);
    };
    this.unlock = unlock;
    target.addEventListener("pointerdown", unlock);
    target.addEventListener("keydown", unlock);
  }

  private dropUnlock(): void {
    const unlock = this.unlock;
    if (!unlock || !this.gestureTarget) return;
    this.unlock = null;
    this.gestureTarget.removeEventListener("pointerdown", unlock);
    this.gestureTarget.removeEventListener("keydown", unlock);
  }

  private resize(bins: number): void {
    if (this.dataL.length === bins) return;
    this.dataL = new Uint8Array(bins);
    this.dataR = new Uint8Array(bins);
    this.mono = new Float64Array(bins);
    this.floatL = new Float64Array(bins);
    this.floatR = new Float64Array(bins);
    this.channels = { l: this.floatL, r: this.floatR, sampleRate: 0 };
  }

  private fetch(): boolean {
    const left = this.analyserL;
    const right = this.analyserR;
    if (!left || !right) return false;
    this.resize(left.frequencyBinCount);
    // The node smooths once per read: held per 1/60 s, a faster display reads the same spectra.
    const now = this.ctx?.currentTime;
    if (typeof now === "number" && Number.isFinite(now)) {
      const dt = this.lastRead === null ? DT_DEFAULT : clampDt(now - this.lastRead);
      this.lastRead = now;
      const k = perReferenceFrame(ANALYSER_SMOOTHING, dt);
      if (left.smoothingTimeConstant !== k) {
        left.smoothingTimeConstant = k;
        right.smoothingTimeConstant = k;
      }
    }
    left.getByteFrequencyData(this.dataL);
    right.getByteFrequencyData(this.dataR);
    return true;
  }
}
