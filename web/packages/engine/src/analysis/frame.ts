// The musical frame: the one record through which the music reaches every
// reader on screen. It is plain JSON-serialisable data (no typed arrays), so
// it crosses to the output window inside the world-state wire record as is.
// Producers build a fresh record every tick; readers treat it as read-only.

/** Contract version of `MusicalFrame` (1.1 added `beat`, 1.2 added `map`). */
export const MUSICAL_FRAME_VERSION = "1.2.0";

/** One log-spaced slice of the spectrum, lowest register first. */
export interface SpectralVoice {
  /** Position in `voices` (register order). */
  index: number;
  /** Register 0..1: magnitude-weighted centroid bin over the bins in use. */
  freq: number;
  /** Loudness-normalised amplitude 0..1, gated by silence. */
  amp: number;
  /** (R − L)/(R + L) of the voice's mean magnitudes, −1 hard left .. 1. */
  pan: number;
  /** ln(peak bin / mean bin) inside the voice, never below 0. */
  logCrest: number;
  /** `logCrest` placed on the tonality anchors: 0 noisy, 1 pitched. */
  tonal: number;
  /** The voice's onset fired this frame. */
  onset: boolean;
  /** Flux over the voice's decaying flux peak, 0..1, gated; 0 without onset. */
  onsetStrength: number;
}

/** One voice onset of this frame; readers spawn one visual event per entry. */
export interface PanEvent {
  voice: number;
  pan: number;
  freq: number;
  /** Normalised like the voice's `amp` but not multiplied by the gate. */
  amp: number;
  tonal: number;
  timeSec: number;
}

export type KeyMode = "major" | "minor";

export interface KeyEstimate {
  /** Pitch class of the root, 0 = C .. 11 = B. */
  tonic: number;
  mode: KeyMode;
  /** The winning correlation, 0..1 (never below 0). */
  strength: number;
}

/** Running percentiles of the raw features, 0..1, 0.5 = typical. */
export interface CalibratedFeatures {
  energy: number;
  panSpread: number;
  onsetDensity: number;
  tonality: number;
  dynamics: number;
  brightness: number;
  bass: number;
  width: number;
  /** Calibrates `activeVoices`. */
  voices: number;
}

export interface BeatGridState {
  /** Beats per minute; 0 = no tempo yet. */
  bpm: number;
  confidence: number;
  /** Position inside the current beat, 0..1. */
  beatPhase: number;
  /** Position inside the current bar, 0..1. */
  barPhase: number;
  /** A beat line was crossed since the previous frame. */
  onBeat: boolean;
  /** A bar line was crossed since the previous frame. */
  onDownbeat: boolean;
  /** Bars since the grid's anchor; any integer. */
  barIndex: number;
}

export type DetectedSourceId = "kick" | "snare" | "hats" | "bass" | "harmony" | "air";
export type DetectedSourceKind = "perc" | "harm";

export interface DetectedSource {
  id: DetectedSourceId;
  kind: DetectedSourceKind;
  amp: number;
  pan: number;
  freq: number;
  onset: boolean;
  onsetStrength: number;
}

export type SourceProvenance = "real-stem" | "estimated-band" | "manual";

/** The source contract: per-instrument identities for the worlds. */
export interface SourceFrame {
  /** A detected id, or a stem id ("drums", "bass", "vocals", "guitar", "piano", "other"). */
  id: string;
  label: string;
  kind: string;
  provenance: SourceProvenance;
  confidence: number;
  /** `amp` above 0.05. */
  active: boolean;
  amp: number;
  onset: boolean;
  onsetStrength: number;
  pan: number;
  brightness: number;
  /** Identity hue 0..1. */
  hue: number;
}

export interface StemFrame {
  id: string;
  amp: number;
  pan: number;
  width: number;
  brightness: number;
  onset: boolean;
  onsetStrength: number;
}

export interface MapSectionAhead {
  /** Seconds to the next section boundary. */
  in: number;
  /** The next section's kind, or "unknown". */
  kind: string;
}

/** What a loaded track map says about the coming music. */
export interface MapReading {
  trust: number;
  /** The map supplies `beat` this frame. */
  driving: boolean;
  nextDownbeatIn?: number;
  nextSection?: MapSectionAhead;
  /** The map's energy 0..100 four seconds ahead. */
  energyAhead?: number;
}

/** One analysed tick of music. Field order is the order producers write. */
export interface MusicalFrame {
  timeSec: number;
  voices: SpectralVoice[];
  panEvents: PanEvent[];
  energy: number;
  width: number;
  bass: number;
  brightness: number;
  panSpread: number;
  tonality: number;
  dynamics: number;
  onsetDensity: number;
  activeVoices: number;
  buildArc: number;
  /** Pitch-class profile, 0 = C; the largest is 1, all 0 in silence. */
  chroma: number[];
  key: KeyEstimate;
  cal: CalibratedFeatures;
  beat?: BeatGridState;
  detected?: DetectedSource[];
  sources?: SourceFrame[];
  stems?: StemFrame[];
  map?: MapReading;
}

/** `tonality` and voice `logCrest` when nothing pitched or noisy can be told. */
export const NEUTRAL_LOG_CREST = 1.78;

/** The state a grid with no tempo reports. */
export function noTempoBeat(): BeatGridState {
  return { bpm: 0, confidence: 0, beatPhase: 0, barPhase: 0, onBeat: false, onDownbeat: false, barIndex: 0 };
}

/** Calibrated features of a silent frame. */
export function silentCalibratedFeatures(): CalibratedFeatures {
  return {
    energy: 0,
    panSpread: 0.5,
    onsetDensity: 0.5,
    tonality: 0.5,
    dynamics: 0,
    brightness: 0.5,
    bass: 0.5,
    width: 0.5,
    voices: 0,
  };
}
