// Synthetic musical scenarios for the world rig: frames made from virtual
// time alone, so a run is the same every time. The demo groove is the base;
// sources are derived from its events; beat confidence can be pinned; and a
// section script shapes the four calibrated features and the build arc so
// that the section tracker's own rules see a drop, a shift or a breakdown.

import {
  noTempoBeat,
  sourcesFromStems,
  type DetectedSource,
  type StemFrame,
  silentCalibratedFeatures,
  SyntheticMusic,
  type MusicalFrame,
  type SourceFrame,
} from "@tavro/engine";

export type SectionKind = "drop" | "shift" | "breakdown";

export interface Scenario {
  /** "groove": the demo groove (default); "silence": nothing sounds. */
  music?: "groove" | "silence";
  /**
   * "none": no `sources` field (default); "empty": `sources: []`; "groove": sources from the
   * groove's events; "stems": separated stems from the groove (`stems` and their sources).
   */
  sources?: "none" | "empty" | "groove" | "stems";
  /** With sources "groove": only these ids, in this order; an id the groove lacks sounds steadily at amp 0.5. */
  sourceIds?: string[];
  /** The music stops (silence) from this time on. */
  silenceFrom?: number;
  /** "groove": a `detected` list made from the groove's events. */
  detected?: "groove";
  /** Fixed voices in place of the music's: voice i holds amp and pan, with an onset every `onsetEvery` s when given. */
  voices?: { amp: number; pan: number; onsetEvery?: number }[];
  /** With sources "groove": every source sits at this pan. */
  sourcePan?: number;
  /** Extra pan events: `count` events `every` s apart from `at` (voice 0, pan 0, amp 0.5 unless given). */
  panBurst?: { at: number; every: number; count: number; voice?: number; pan?: number; amp?: number };
  /** Pins the beat grid's confidence. */
  beatConfidence?: number;
  /** The grid has no tempo (bpm 0, confidence 0). */
  noBeat?: boolean;
  /** Scripted section changes, in time order. */
  sections?: { at: number; kind: SectionKind }[];
  /** Pins the frame's energy (near silence with a beat still locked). */
  energy?: number;
  /** Times at which all sixteen voices sound an onset together (amp 0.5, strength 0.8, pan 0). */
  voiceBursts?: number[];
  /** These voices sound and hit at full strength on every frame. */
  hammer?: number[];
  /** The hammer starts at this time (at once unless given). */
  hammerFrom?: number;
  /** Single onsets: at the first step at or after `at`, voice `voice` hits with `strength` (amp 0.5 unless given). */
  hits?: { at: number; voice: number; strength: number; amp?: number }[];
  /** The calibrated features read as the analyser's own silent frame (bass 0.5 and the rest) rather than zeros. */
  analyserSilence?: boolean;
}

export const silentFrame = (t: number): MusicalFrame => ({
  timeSec: t, voices: [], panEvents: [], energy: 0, width: 0, bass: 0, brightness: 0, panSpread: 0, tonality: 0,
  dynamics: 0, onsetDensity: 0, activeVoices: 0, buildArc: 0, chroma: new Array(12).fill(0),
  key: { tonic: 0, mode: "major", strength: 0 }, cal: { ...silentCalibratedFeatures(), energy: 0, bass: 0, brightness: 0 },
});

/** Which groove voice stands for which detected source. */
const SOURCE_OF_VOICE: Record<number, string> = { 0: "kick", 5: "snare", 11: "hats", 7: "harmony" };
const HUES: Record<string, number> = { kick: 0.02, snare: 0.12, hats: 0.55, harmony: 0.33, bass: 0.75 };

const mkSource = (id: string, amp: number, onset: boolean, strength: number, pan: number): SourceFrame => ({
  id, label: id, kind: id, provenance: "estimated-band", confidence: 0.8,
  active: amp > 0.05, amp, onset, onsetStrength: onset ? strength : 0, pan, brightness: id === "hats" ? 0.85 : 0.4, hue: HUES[id] ?? 0,
});

function grooveSources(f: MusicalFrame): SourceFrame[] {
  const out: SourceFrame[] = [];
  for (const [v, id] of Object.entries(SOURCE_OF_VOICE)) {
    const voice = f.voices[Number(v)];
    const ev = f.panEvents.find((e) => e.voice === Number(v));
    out.push(mkSource(id, voice?.amp ?? 0, !!ev, ev?.amp ?? 0, ev?.pan ?? voice?.pan ?? 0));
  }
  out.push(mkSource("bass", f.voices[1]?.amp ?? 0, false, 0, 0));
  return out;
}

function grooveDetected(f: MusicalFrame): DetectedSource[] {
  return grooveSources(f).map((s) => ({
    id: s.id as DetectedSource["id"], kind: s.id === "harmony" || s.id === "bass" ? "harm" : "perc", amp: s.amp, pan: s.pan, freq: 0.5,
    onset: s.onset, onsetStrength: s.onsetStrength,
  }));
}

/** Which groove voice stands for which separated stem. */
const STEM_OF_VOICE: Record<number, string> = { 0: "drums", 1: "bass", 7: "vocals", 9: "guitar", 3: "piano" };

function grooveStems(f: MusicalFrame): StemFrame[] {
  return Object.entries(STEM_OF_VOICE).map(([v, id]) => {
    const voice = f.voices[Number(v)];
    const ev = f.panEvents.find((e) => e.voice === Number(v));
    return { id, amp: voice?.amp ?? 0, pan: ev?.pan ?? voice?.pan ?? 0, width: 0.3, brightness: 0.5, onset: !!ev, onsetStrength: ev?.amp ?? 0 };
  });
}

/** Events of a burst at or before t. */
function burstCount(t: number, b: NonNullable<Scenario["panBurst"]>): number {
  if (t < b.at - 1e-9) return 0;
  return Math.min(b.count, Math.floor((t - b.at) / b.every + 1e-6) + 1);
}

/** Energy and build arc of a section script at t. */
export function sectionShape(t: number, script: NonNullable<Scenario["sections"]>): { energy: number; build: number } {
  let base = 0.45;
  let energy = base;
  let build = 0;
  for (const e of script) {
    if (e.kind === "drop") {
      // A 10 s build held at its top for 2 s, then a short burst of energy.
      if (t >= e.at - 12 && t < e.at) build = Math.max(build, Math.min(1, (t - (e.at - 12)) / 10));
      if (t >= e.at && t < e.at + 3) energy = Math.max(energy, base + 0.55);
      else if (t >= e.at + 3 && t < e.at + 5) energy = Math.max(energy, base + 0.55 * (1 - (t - e.at - 3) / 2));
    } else if (t >= e.at) {
      base += e.kind === "shift" ? 0.3 : -0.3;
      energy = base;
    }
  }
  return { energy: Math.min(1, Math.max(0, energy)), build };
}

export class ScenarioPlayer {
  private readonly groove = new SyntheticMusic();
  private lastT = -Infinity;
  constructor(readonly scenario: Scenario = {}) {}

  frame(t: number): MusicalFrame {
    const s = this.scenario;
    // The groove is asked every step so its crossings stay in step.
    const g = this.groove.frame(t);
    const silent = s.music === "silence" || (s.silenceFrom !== undefined && t >= s.silenceFrom);
    const f = silent || s.voices ? silentFrame(t) : g;
    if (s.voices && !silent) {
      f.voices = s.voices.map((v, i) => {
        const onset = v.onsetEvery !== undefined && Math.floor(t / v.onsetEvery) > Math.floor((t - 1 / 60) / v.onsetEvery);
        return { index: i, freq: i / 16, amp: v.amp, pan: v.pan, logCrest: 1.78, tonal: 0.5, onset, onsetStrength: onset ? 0.8 : 0 };
      });
      f.panEvents = f.voices.filter((v) => v.onset).map((v) => ({ voice: v.index, pan: v.pan, freq: v.freq, amp: v.amp, tonal: 0.5, timeSec: t }));
    }
    if (s.panBurst) {
      const n = burstCount(t, s.panBurst) - burstCount(t - 1 / 60, s.panBurst);
      const b = s.panBurst;
      for (let k = 0; k < n; k++) f.panEvents = [...f.panEvents, { voice: b.voice ?? 0, pan: b.pan ?? 0, freq: 0.1, amp: b.amp ?? 0.5, tonal: 0.5, timeSec: t }];
    }
    if (s.noBeat) f.beat = noTempoBeat();
    else if (s.beatConfidence !== undefined && f.beat) f.beat = { ...f.beat, confidence: s.beatConfidence };
    if (s.energy !== undefined) f.energy = s.energy;
    for (const v of t >= (s.hammerFrom ?? -Infinity) ? (s.hammer ?? []) : []) {
      const voices = [...f.voices];
      const base = voices[v] ?? { index: v, freq: v / 16, amp: 0, pan: 0, logCrest: 0, tonal: 0, onset: false, onsetStrength: 0 };
      voices[v] = { ...base, amp: 0.8, onset: true, onsetStrength: 1 };
      f.voices = voices;
    }
    for (const h of s.hits ?? []) {
      if (!(this.lastT < h.at && t >= h.at)) continue;
      const voices = [...f.voices];
      const base = voices[h.voice] ?? { index: h.voice, freq: h.voice / 16, amp: 0, pan: 0, logCrest: 0, tonal: 0, onset: false, onsetStrength: 0 };
      voices[h.voice] = { ...base, amp: h.amp ?? 0.5, onset: true, onsetStrength: h.strength };
      f.voices = voices;
    }
    if (s.sources === "empty") f.sources = [];
    else if (s.sources === "groove") {
      const all = grooveSources(f);
      f.sources = s.sourceIds ? s.sourceIds.map((id) => all.find((x) => x.id === id) ?? mkSource(id, 0.5, false, 0, 0)) : all;
      if (s.sourcePan !== undefined) f.sources = f.sources.map((x) => ({ ...x, pan: s.sourcePan! }));
    }
    else if (s.sources === "stems") {
      f.stems = grooveStems(g);
      f.sources = sourcesFromStems(f.stems);
    }
    if (s.detected === "groove") f.detected = grooveDetected(g);
    const prevT = this.lastT;
    this.lastT = t;
    if (s.voiceBursts?.some((at) => prevT < at && t >= at)) {
      f.voices = Array.from({ length: 16 }, (_, i) => ({
        index: i, freq: i / 16, amp: 0.5, pan: 0, logCrest: f.tonality, tonal: 0.5, onset: true, onsetStrength: 0.8,
      }));
    }
    if (s.analyserSilence) f.cal = silentCalibratedFeatures();
    if (s.sections) {
      const { energy, build } = sectionShape(t, s.sections);
      f.cal = { ...f.cal, energy, brightness: 0.5, onsetDensity: 0.5, bass: 0.5 };
      f.buildArc = build;
    }
    return f;
  }
}
