// The demo groove: a complete musical frame of a fixed 124 BPM pattern made
// from the clock alone, so the show moves and previews cut on bar lines when
// no audio is captured. Beats line up with absolute time (t · 124/60), not with
// when the groove started; only crossing detection remembers the last call.

import { clamp01 } from "./calibration";
import { NEUTRAL_LOG_CREST, type MusicalFrame, type PanEvent, type SpectralVoice } from "./frame";

export const SYNTHETIC_BPM = 124;
export const SYNTHETIC_VOICES = 16;

const KICK_VOICE = 0;
const BACKBEAT_VOICE = 5;
const MELODY_VOICE = 7;
const HAT_VOICE = 11;
const SWELL_SEC = 24;

/**
 * Index of the grid line of spacing d beats crossed between prev and beats,
 * else −1. After a long gap only the last line crossed counts, so a stalled
 * tab yields one event per kind, not a burst.
 */
function crossedLine(beats: number, prev: number, d: number): number {
  const now = Math.floor(beats / d);
  return now > Math.floor(prev / d) ? now : -1;
}

export class SyntheticMusic {
  /** Beat position of the previous call; −1 before the first. */
  lastBeats = -1;
  private started = false;

  frame(timeSec: number): MusicalFrame {
    const t = timeSec;
    const beats = (t * SYNTHETIC_BPM) / 60;
    const prev = this.started ? this.lastBeats : beats;
    this.started = true;
    this.lastBeats = beats;


    const events: PanEvent[] = [];
    const b = crossedLine(beats, prev, 1);
    if (b >= 0) {
      events.push({ voice: KICK_VOICE, pan: 0, freq: 0.06, amp: 0.9, tonal: 0.25, timeSec: t });
      if (b % 2 === 1) {
        const pan = b % 4 === 1 ? 0.3 : -0.3;
        events.push({ voice: BACKBEAT_VOICE, pan, freq: 0.35, amp: 0.7, tonal: 0.3, timeSec: t });
      }
    }
    const e = crossedLine(beats, prev, 0.5);
    if (e >= 0) {
      events.push({ voice: HAT_VOICE, pan: e % 2 === 1 ? 0.65 : -0.65, freq: 0.78, amp: 0.5, tonal: 0.15, timeSec: t });
    }
    const m = crossedLine(beats, prev, 0.75);
    if (m >= 0) {
      events.push({
        voice: MELODY_VOICE,
        pan: 0.4 * Math.sin(1.7 * m),
        freq: 0.45 + 0.15 * Math.sin(0.9 * m),
        amp: 0.6,
        tonal: 0.85,
        timeSec: t,
      });
    }

    const beatPhase = beats - Math.floor(beats);
    const k = Math.pow(1 - beatPhase, 5); // kick envelope
    const s = Math.sin((2 * Math.PI * t) / SWELL_SEC);
    const energy = clamp01(0.45 + 0.22 * s + 0.18 * k);

    const voices: SpectralVoice[] = new Array(SYNTHETIC_VOICES);
    for (let i = 0; i < SYNTHETIC_VOICES; i++) {
      const freq = i / SYNTHETIC_VOICES;
      const slope = 1 - 0.6 * freq;
      const wobble = 0.5 + 0.5 * Math.sin(t * (1.1 + 0.37 * i) + 2.1 * i);
      const kick = i <= 1 ? 0.5 * k : 0;
      let strength = 0;
      let onset = false;
      for (let j = 0; j < events.length; j++) {
        if (events[j].voice === i) {
          onset = true;
          strength = events[j].amp;
          break;
        }
      }
      voices[i] = {
        index: i,
        freq,
        amp: clamp01((0.12 + 0.3 * wobble) * slope * (0.6 + 0.4 * energy) + kick),
        pan: 0.35 * Math.sin(2.4 * i),
        logCrest: NEUTRAL_LOG_CREST,
        tonal: 0.4 + 0.3 * Math.sin(1.3 * i),
        onset,
        onsetStrength: strength,
      };
    }

    const chroma = [0.6, 0.2, 0.2, 0.2, 0.7, 0.2, 0.2, 0.2, 0.2, 1, 0.2, 0.2]; // A minor: A, E, C
    const bars = beats / 4;
    const onBeat = b >= 0;
    return {
      timeSec: t,
      voices,
      panEvents: events,
      energy,
      width: 0.3,
      bass: 0.3 + 0.3 * k,
      brightness: 0.12 + 0.05 * s,
      panSpread: 0.09,
      tonality: NEUTRAL_LOG_CREST,
      dynamics: 0.4,
      onsetDensity: 3.2,
      activeVoices: 10,
      buildArc: 0.6 * s,
      chroma,
      key: { tonic: 9, mode: "minor", strength: 0.7 },
      cal: {
        energy,
        panSpread: 0.5,
        onsetDensity: clamp01(0.5 + 0.2 * s),
        tonality: 0.5,
        dynamics: 0.5,
        brightness: clamp01(0.5 + 0.25 * s),
        bass: clamp01(0.45 + 0.4 * k),
        width: 0.5,
        voices: 0.6,
      },
      beat: {
        bpm: SYNTHETIC_BPM,
        confidence: 1,
        beatPhase,
        barPhase: bars - Math.floor(bars),
        onBeat,
        onDownbeat: crossedLine(beats, prev, 4) >= 0,
        barIndex: Math.floor(bars),
      },
    };
  }
}
