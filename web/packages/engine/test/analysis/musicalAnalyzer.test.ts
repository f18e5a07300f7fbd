import { describe, expect, it } from "vitest";
import {
  BIN_SEC,
  MusicalAnalyzer,
  StereoAnalyser,
  voiceBinRanges,
  type MusicalFrame,
  type TrackMap,
} from "@tavro/engine";
import { invariantFaults } from "./frameChecks";
import { AnalyserSim, SIM_RATE, clickTrack, framesOf, groove } from "./spectrumSim";

const BINS = 1024;
const RATE = 48000;
const flat = (v: number, n = BINS) => new Float64Array(n).fill(v);
const { lo: VLO, hi: VHI } = voiceBinRanges(16, BINS);

/** Voice 8 held at 0.5 keeps the gate open; `bin60` (voice 4 only, 25 bins) carries the test signal as a voice mean. */
function probe(voice4Mean: number): Float64Array {
  const s = new Float64Array(BINS);
  for (let i = VLO[8]; i < VHI[8]; i++) s[i] = 0.5;
  s[60] = voice4Mean * (VHI[4] - VLO[4]);
  return s;
}

describe("MusicalAnalyzer: voices", () => {
  it("cuts 1024 bins into sixteen log-spaced voices, the lowest overlapping", () => {
    const ranges = Array.from(VLO, (lo, v) => [lo, VHI[v] - 1]);
    expect(ranges).toEqual([
      [3, 5], [4, 13], [14, 29], [30, 49], [50, 74], [75, 104], [105, 137], [138, 175],
      [176, 217], [218, 262], [263, 311], [312, 365], [366, 421], [422, 482], [483, 546], [547, 613],
    ]);
  });

  it.each([
    [4, 1024, [[3, 49], [50, 175], [176, 365], [366, 613]]],
    [16, 256, [[3, 5], [3, 5], [3, 6], [7, 11]]], // first four: every voice spans at least three bins
  ])("%i voices on %i bins", (n, bins, first) => {
    const { lo, hi } = voiceBinRanges(n, bins);
    expect(Array.from(lo.slice(0, 4), (l, v) => [l, hi[v] - 1])).toEqual(first);
  });

  it.each([
    [undefined, 16],
    [2, 4],
    [7.9, 7],
    [NaN, 16],
  ])("voices option %s gives %i voices", (voices, n) => {
    const a = new MusicalAnalyzer({ voices });
    expect(a.nVoices).toBe(n);
    expect(a.update(flat(0.3), flat(0.3), RATE, 0).voices).toHaveLength(n);
  });

  it("a bin reaches exactly the voices that cover it; beyond a short spectrum reads as 0", () => {
    const a = new MusicalAnalyzer();
    const s = new Float64Array(BINS);
    s[2] = 1; // below every voice
    s[5] = 0.6; // voices 0 and 1
    s[VLO[8]] = 0.8;
    const f = a.update(s, s, RATE, 0);
    const touched = f.voices.filter((v) => v.amp > 0).map((v) => v.index);
    expect(touched).toEqual([0, 1, 8]);
    // voice 1 is bins 4..13, so its mean is 0.6 / 10 before normalising
    expect(f.voices[1].freq).toBeCloseTo(5 / 614, 12);
    // on 5 bins every voice is bins 3..5, and bin 5 lies past the end
    const b = new MusicalAnalyzer();
    const short = b.update(flat(0.5, 5), flat(0.5, 5), RATE, 0);
    expect(short.energy).toBeCloseTo(1 / 3, 12);
    expect(short.voices[15].freq).toBe(1); // centroid bin 3.5 of the 3 bins in use, clamped
  });
});

describe("MusicalAnalyzer: clock", () => {
  it.each([
    // gap after the first call → the dt the loudness reference moved by
    [0.001, 1 / 240],
    [0.05, 0.05],
    [5, 0.1],
    [-3, 1 / 240],
  ])("a gap of %f s steps by %f s; the first call by 1/60 s", (gap, dt) => {
    const a = new MusicalAnalyzer();
    a.update(flat(0.5), flat(0.5), RATE, 100);
    const first = 0.06 + 0.44 * (1 / 60 / 0.25);
    expect(a.ampRef).toBeCloseTo(first, 12);
    a.update(flat(0.5), flat(0.5), RATE, 100 + gap);
    expect(a.ampRef).toBeCloseTo(first + (0.5 - first) * (dt / 0.25), 12);
  });
});

describe("MusicalAnalyzer: onsets", () => {
  it.each([
    // sensitivity, voice mean before, step up, fires
    [1, 0.5, 1 / 128, false], // flux below 0.008
    [1, 0.5, 0.009, true],
    [1, 0, 0.02, false], // amplitude not above 0.02
    [1, 0, 0.0201, true],
    [0, 0, 0.5, false], // a new peak gives norm exactly 1: never above 1 − 0
    [0.5, 0.5, 0.2, false], // 0.2 / 0.4985 < 0.5
    [0.5, 0.5, 0.3, true],
    [0.5, 0, 0.3, true],
  ])("sensitivity %f: a voice stepping from %f by %f fires: %s", (sensitivity, before, step, fires) => {
    const a = new MusicalAnalyzer({ sensitivity });
    a.update(probe(before), probe(before), RATE, 0);
    const f = a.update(probe(before + step), probe(before + step), RATE, 0.2);
    expect(f.voices[4].onset).toBe(fires);
    expect(f.panEvents.some((e) => e.voice === 4)).toBe(fires);
    if (fires) expect(f.voices[4].onsetStrength).toBeGreaterThan(0);
    else expect(f.voices[4].onsetStrength).toBe(0);
  });

  it("a voice waits 0.07 s between onsets", () => {
    const a = new MusicalAnalyzer({ sensitivity: 1 });
    const fired: number[] = [];
    a.update(probe(0), probe(0), RATE, 0);
    for (const [t, level] of [[0.5, 0.4], [0.52, 0], [0.565, 0.4], [0.58, 0], [0.6, 0.4]]) {
      if (a.update(probe(level), probe(level), RATE, t).voices[4].onset) fired.push(t);
    }
    expect(fired).toEqual([0.5, 0.6]);
  });

  it("a pulse rising within one long frame does not hide the same pulses read over short frames", () => {
    // Pulses every 0.5 s, each rising 0.1 -> 0.5 over 50 ms; the first is read across one
    // 50 ms frame, the rest across three 1/60 s frames. Every pulse is the same music.
    const a = new MusicalAnalyzer();
    a.update(flat(0.1), flat(0.1), RATE, 0);
    const onsets: number[] = [];
    let t = 0;
    const read = (v: number, dt: number) => {
      t += dt;
      a.update(flat(v), flat(v), RATE, t);
      if (a.lastGlobalOnset === t) onsets.push(Math.round(t * 2) / 2);
    };
    for (let pulse = 0; pulse < 5; pulse++) {
      while (t < 0.5 + pulse * 0.5 - 0.06) read(0.1, 1 / 60);
      if (pulse === 0) read(0.5, 0.05);
      else for (const v of [0.23, 0.37, 0.5]) read(v, 1 / 60);
      read(0.5, 1 / 60);
      read(0.1, 0.1);
    }
    expect(onsets).toEqual([0.5, 1, 1.5, 2, 2.5]);
  });

  it.each([
    [0.1, false],
    [0.13, true],
  ])("two global onsets %f s apart count twice: %s", (gap, twice) => {
    const a = new MusicalAnalyzer();
    a.update(flat(0), flat(0), RATE, 0);
    const onsets: number[] = [];
    for (const [t, v] of [[1, 0.5], [1 + gap / 2, 0], [1 + gap, 0.5]]) {
      a.update(flat(v), flat(v), RATE, t);
      if (a.lastGlobalOnset === t) onsets.push(t);
    }
    expect(onsets).toEqual(twice ? [1, 1 + gap] : [1]);
  });

  it.each([
    // every voice rises to this after a hit of 0.5 two frames earlier
    [0.28, false], // aggregate flux 4.48 of a decayed peak 7.952: 0.56
    [0.32, true], // 5.12 / 7.952 = 0.64
  ])("a global onset needs 0.6 of the decaying flux peak: %f fires %s", (level, fires) => {
    const a = new MusicalAnalyzer();
    a.update(flat(0), flat(0), RATE, 0);
    a.update(flat(0.5), flat(0.5), RATE, 1);
    a.update(flat(0), flat(0), RATE, 1.1);
    a.update(flat(level), flat(level), RATE, 1.3);
    expect(a.lastGlobalOnset).toBe(fires ? 1.3 : 1);
  });

  it("sensitivity is clamped and reaches the source detector", () => {
    const a = new MusicalAnalyzer({ detectSources: true, sensitivity: 7 });
    expect(a.sensitivity).toBe(1);
    expect(a.detector!.sensitivity).toBe(1);
    a.setSensitivity(-1);
    expect([a.sensitivity, a.detector!.sensitivity]).toEqual([0, 0]);
    a.setSensitivity(NaN);
    expect(a.sensitivity).toBe(0);
  });
});

describe("MusicalAnalyzer: loudness and silence gate", () => {
  it.each([
    // largest raw voice amplitude → gate after the first frame
    [0.018, 0],
    [0.0291, 0.0111 / 0.022],
    [0.04, 1],
    [0.3, 1],
  ])("a largest voice of %f opens the gate to %f at once", (level, gate) => {
    const a = new MusicalAnalyzer();
    const f = a.update(flat(level), flat(level), RATE, 0);
    expect(a.gateS).toBeCloseTo(gate, 9);
    expect(f.energy).toBeCloseTo(level * gate, 9);
  });

  it("below a gate of 0.5 no onsets or pan events appear; above, events keep their ungated amp", () => {
    const quiet = new MusicalAnalyzer();
    const q = quiet.update(flat(0.025), flat(0.025), RATE, 0);
    expect(quiet.gateS).toBeCloseTo(0.007 / 0.022, 9);
    expect(q.voices.some((v) => v.onset || v.onsetStrength > 0)).toBe(false);
    expect(q.panEvents).toEqual([]);

    const soft = new MusicalAnalyzer();
    const s = soft.update(flat(0.03), flat(0.03), RATE, 0);
    const gate = 0.012 / 0.022;
    expect(soft.gateS).toBeCloseTo(gate, 9);
    // the reference falls toward its floor of 0.05 from 0.06
    const ref = 0.06 + (0.05 - 0.06) * (1 / 60 / 8);
    expect(soft.ampRef).toBeCloseTo(ref, 12);
    const normalised = Math.pow(0.03 / ref, 0.75);
    expect(s.panEvents).toHaveLength(16);
    expect(s.panEvents[3].amp).toBeCloseTo(normalised, 9);
    expect(s.voices[3].amp).toBeCloseTo(normalised * gate, 9);
    expect(s.voices[3].onsetStrength).toBeCloseTo(gate, 9);
  });

  it("falls with a 0.3 s time constant once the music stops, and stays shut on a floor of 0.018", () => {
    const a = new MusicalAnalyzer({ sensitivity: 1 });
    a.update(flat(0.5), flat(0.5), RATE, 0);
    expect(a.gateS).toBe(1);
    a.update(flat(0.018), flat(0.018), RATE, 0.05);
    expect(a.gateS).toBeCloseTo(1 - 0.05 / 0.3, 9);
    let f: MusicalFrame | undefined;
    for (let t = 0.1; t < 4; t += 0.05) f = a.update(flat(0.018), flat(0.018), RATE, t);
    expect(a.gateS).toBeLessThan(1e-5);
    expect(f!.energy).toBeLessThan(1e-6);
    expect(f!.voices.every((v) => v.amp < 1e-5)).toBe(true);
  });

  it("normalises loudness: a quiet input reads about as loud as a loud one after a while", () => {
    const read = (level: number) => {
      const a = new MusicalAnalyzer();
      let f: MusicalFrame | undefined;
      for (let k = 0; k < 600; k++) f = a.update(flat(level), flat(level), RATE, k / 60);
      return f!.voices[5].amp;
    };
    expect(read(0.5)).toBeCloseTo(1, 3);
    expect(read(0.08)).toBeGreaterThan(0.9);
  });
});

describe("MusicalAnalyzer: globals", () => {
  it("reads width, spread, bass share, brightness and tonality of known spectra", () => {
    const a = new MusicalAnalyzer();
    const f = a.update(flat(0.4), flat(0), RATE, 0);
    expect(f.voices.every((v) => v.pan === -1)).toBe(true);
    expect(f.width).toBe(1);
    expect(f.panSpread).toBeCloseTo(1, 12);
    expect(f.energy).toBeCloseTo(0.2, 12);
    expect(f.activeVoices).toBe(16);
    // a flat spectrum has no crest at all
    expect(f.tonality).toBeCloseTo(0, 12);
    expect(f.voices[3].tonal).toBe(0);
    // bins below 250 Hz: floor(250 / 24000 · 1024) = 10 of 1024
    expect(f.bass).toBeCloseTo(10 / 1024, 12);
    expect(f.brightness).toBeCloseTo(0.5, 12);

    const b = new MusicalAnalyzer();
    const s = new Float64Array(BINS);
    s[20] = 0.8; // one partial in voice 2 (bins 14..29)
    const g = b.update(s, s, RATE, 0);
    expect(g.voices[2].logCrest).toBeCloseTo(Math.log(16), 12);
    expect(g.voices[2].tonal).toBe(1);
    expect(g.voices[2].freq).toBeCloseTo(20 / 614, 12);
    expect(g.tonality).toBeCloseTo(Math.log(16), 12);
    expect(g.activeVoices).toBe(1);
    expect(g.width).toBe(0);
    expect(g.panSpread).toBe(0);
  });

  it("first-frame envelopes, onset rate and calibration follow from dt = 1/60", () => {
    const a = new MusicalAnalyzer();
    const energyMid = a.cal.energy.mid;
    const f = a.update(flat(0.3), flat(0.3), RATE, 0);
    const e = 0.3;
    const eShort = e * (1 / 60 / 2);
    const eLong = e * (1 / 60 / 12);
    expect(f.buildArc).toBeCloseTo(Math.min(1, (eShort - eLong) / (0.5 * eLong + 0.03)), 12);
    expect(f.dynamics).toBeCloseTo((e - eLong) / e, 12);
    // the first frame is a global onset: the rate moves toward 60/s by (1/60)/1.5
    expect(f.onsetDensity).toBeCloseTo(60 * (1 / 60 / 1.5), 12);
    expect(a.cal.energy.mid).toBeCloseTo(energyMid + (e - energyMid) * 0.02, 12);
    expect(f.cal.voices).toBe(1); // 16 active voices is far above the corpus
  });

  it("accumulates chroma for the key at the same pace per second whatever the frame rate", () => {
    const s = new Float64Array(BINS);
    // A (440 Hz) and E (660 Hz) partials: bins 440/23.4375 ≈ 18.8, 660/23.4375 ≈ 28.2
    s[19] = 0.9;
    s[28] = 0.7;
    const after8s = [30, 60, 144].map((fps) => {
      const a = new MusicalAnalyzer();
      let f: MusicalFrame | undefined;
      for (let k = 0; k <= 8 * fps; k++) f = a.update(s, s, RATE, k / fps);
      expect(f!.chroma[9]).toBe(1);
      expect(f!.key.tonic).toBe(9);
      return a.chromaAccum[9];
    });
    // one time constant of 8 s: 1 − 1/e of the way
    for (const v of after8s) expect(v).toBeCloseTo(1 - Math.exp(-1), 2);
    expect(Math.max(...after8s) - Math.min(...after8s)).toBeLessThan(0.01);
  });

  it("leaves the key where the notes put it while only noise sounds", () => {
    const a = new MusicalAnalyzer();
    const chord = new Float64Array(BINS);
    chord[19] = 0.9; // A
    chord[28] = 0.8; // E
    chord[11] = 0.8; // C (258 Hz)
    for (let k = 0; k < 120; k++) a.update(chord, chord, RATE, k / 60);
    const before = Array.from(a.chromaAccum);
    let seed = 3;
    const noisy = () => Float64Array.from({ length: BINS }, () => 0.5 + 0.1 * ((seed = (seed * 16807) % 2147483647) / 2147483647));
    let f: MusicalFrame | undefined;
    for (let k = 120; k < 600; k++) {
      const n = noisy();
      f = a.update(n, n, RATE, k / 60);
    }
    expect(Array.from(a.chromaAccum)).toEqual(before);
    expect(f!.key.tonic).toBe(9);
  });
});

describe("MusicalAnalyzer: silent frame", () => {
  it("without an analyser, or with no bins: silence, a coasting grid, nothing else touched", () => {
    const a = new MusicalAnalyzer({ detectSources: true });
    for (let k = 0; k < 120; k++) a.update(flat(0.3), flat(0.3), RATE, k / 60);
    const state = () => [a.gateS, a.ampRef, a.eShort, a.eLong, a.ePeak, a.onsetRate, a.cal.energy.mid, a.cal.width.lo];
    const before = state();
    const accum = Array.from(a.chromaAccum);

    const unattached = new StereoAnalyser({ gestureTarget: null });
    for (const f of [a.updateFromAnalyser(unattached, 3), a.update([], [], RATE, 3.1)]) {
      expect(f).toMatchObject({
        voices: [],
        panEvents: [],
        energy: 0,
        width: 0,
        bass: 0,
        brightness: 0,
        panSpread: 0,
        tonality: 1.78,
        dynamics: 0,
        onsetDensity: 0,
        activeVoices: 0,
        buildArc: 0,
        chroma: new Array(12).fill(0),
        cal: { energy: 0, panSpread: 0.5, onsetDensity: 0.5, tonality: 0.5, dynamics: 0, brightness: 0.5, bass: 0.5, width: 0.5, voices: 0 },
      });
      expect(f.beat).toBeDefined();
      expect(f.detected).toBeUndefined();
      expect(f.map).toBeUndefined();
    }
    expect(state()).toEqual(before);
    expect(Array.from(a.chromaAccum)).toEqual(accum);
    expect(a.grid.lastT).toBe(3.1);
  });

  it("reads live spectra through updateFromAnalyser", () => {
    const a = new MusicalAnalyzer();
    const fake = { readChannels: () => ({ l: flat(0.4), r: flat(0.2), sampleRate: RATE }) };
    const f = a.updateFromAnalyser(fake, 1);
    expect(f.voices).toHaveLength(16);
    expect(f.voices[6].pan).toBeCloseTo(-1 / 3, 12);
  });
});

// Whole generated tracks through the analysis: seconds of work on a busy machine.
describe("MusicalAnalyzer: track map", { timeout: 60000 }, () => {
  /** A tight map of beats from 0.1 s on, bars of four. */
  const map = (period = 0.5, durationSec = 100): TrackMap => {
    const b: number[] = [];
    for (let k = 0; 0.1 + k * period <= durationSec; k++) b.push(0.1 + k * period);
    return { v: 1, durationSec, grid: { bpm: 60 / period, class: "tight", beats: b, downbeats: b.filter((_, k) => k % 4 === 0) } };
  };

  it("without a map frames carry no reading, and a contradicting map is refused", () => {
    const a = new MusicalAnalyzer();
    a.setPlaybackPosition(5);
    expect(a.update(flat(0.3), flat(0.3), RATE, 0).map).toBeUndefined();
    expect(a.setTrackMap(map(0.5, 100), 97.5)).toBe(false);
    a.setPlaybackPosition(5);
    expect(a.update(flat(0.3), flat(0.3), RATE, 0.1).map).toBeUndefined();
  });

  it("stamps a fed position with the next frame, extrapolates it up to 0.15 s, and ignores it after 0.3 s", () => {
    const a = new MusicalAnalyzer();
    expect(a.setTrackMap(map(), 100)).toBe(true);
    expect(a.update(flat(0.3), flat(0.3), RATE, 1).map).toBeUndefined(); // nothing fed yet
    a.setPlaybackPosition(10.1); // the next downbeat is at 12.1
    const next = (t: number) => a.update(flat(0.3), flat(0.3), RATE, t).map?.nextDownbeatIn;
    expect(next(2)).toBeCloseTo(2, 9);
    expect(next(2.1)).toBeCloseTo(1.9, 9);
    expect(next(2.25)).toBeCloseTo(1.85, 9);
    expect(next(2.3)).toBeCloseTo(1.85, 9);
    expect(next(2.31)).toBeUndefined();
    // paused: the position stands still
    a.setPlaybackPosition(10.1, false);
    next(3);
    expect(next(3.2)).toBeCloseTo(2, 9);
    // fed the same position again while playing: a stalled player does not advance either
    a.setPlaybackPosition(10.1);
    expect(next(3.3)).toBeCloseTo(2, 9);
    expect(next(3.4)).toBeCloseTo(2, 9);
    // loading a map clears the feed
    a.setTrackMap(map(), 100);
    expect(next(3.5)).toBeUndefined();
  });

  /** The groove at 120 BPM, beats at 0.1 + k/2 s, with the player reporting each frame's time. */
  function play(m: TrackMap): MusicalFrame[] {
    const a = new MusicalAnalyzer({ detectSources: true });
    expect(a.setTrackMap(m, 15)).toBe(true);
    const out: MusicalFrame[] = [];
    for (const { t, bins } of framesOf(groove(120, 15, -40))) {
      a.setPlaybackPosition(t);
      out.push(a.update(bins, bins, SIM_RATE, t));
    }
    return out;
  }

  it("the right map takes over the beat once live onsets agree with it", () => {
    // a map two seconds longer than the audio still matches; its bars run past the audio's end
    const frames = play(map(0.5, 17));
    const first = frames.findIndex((f) => f.map?.driving);
    expect(first).toBeGreaterThan(0);
    expect(frames[first].timeSec).toBeLessThan(4);
    const last = frames[frames.length - 1];
    expect(last.map!.driving).toBe(true);
    expect(last.map!.trust).toBeGreaterThan(0.9);
    expect(last.beat!.bpm).toBeCloseTo(120, 9);
    expect(last.beat!.confidence).toBeCloseTo(0.95 * last.map!.trust, 12);
    // mapped beats fire on the mapped beat lines
    const crossings = frames.filter((f) => f.map?.driving && f.beat!.onBeat).map((f) => f.timeSec);
    expect(crossings.length).toBeGreaterThan(20);
    for (const t of crossings) {
      const beatsIn = (t - 0.1) / 0.5;
      expect(Math.abs(beatsIn - Math.round(beatsIn))).toBeLessThan(1 / 30 + 1e-9);
    }
  });

  it("a map at the wrong tempo is vetoed by the live grid and never drives", () => {
    const frames = play(map(0.6, 17));
    expect(frames.some((f) => f.map?.driving)).toBe(false);
    expect(frames[frames.length - 1].map!.trust).toBeLessThan(0.2);
    expect(frames[frames.length - 1].beat!.bpm).toBeGreaterThan(115);
  });
});

describe("MusicalAnalyzer: whole chain on generated music", { timeout: 60000 }, () => {
  const cases = [
    ...[95, 128, 160].flatMap((bpm) => [-18, -40].map((db) => ["click track", bpm, db] as const)),
    ...[95, 128, 160].flatMap((bpm) => [-18, -40].map((db) => ["groove", bpm, db] as const)),
  ];

  it.each(cases)("%s at %i BPM, %i dBFS: tempo within a bin at confidence 0.9 inside 15 s, then silence gates", (kind, bpm, db) => {
    const music = kind === "groove" ? groove(bpm, 15, db) : clickTrack(bpm, 15, db);
    // two seconds of digital silence after the music
    const track = new Float32Array(music.length + 2 * SIM_RATE);
    track.set(music);
    const a = new MusicalAnalyzer({ detectSources: true });
    let locked: MusicalFrame | undefined;
    let voiceOnsets = 0;
    let globalOnsets = 0;
    let last: MusicalFrame | undefined;
    let lateOnsets = 0;
    for (const { t, bins } of framesOf(track)) {
      const f = a.update(bins, bins, SIM_RATE, t);
      expect(invariantFaults(f)).toEqual([]);
      if (t < 15) {
        voiceOnsets += f.panEvents.length;
        if (a.lastGlobalOnset === t) globalOnsets++;
        if (!locked && f.beat!.confidence >= 0.9) locked = f;
      } else if (t > 15.5) {
        lateOnsets += f.panEvents.length + f.voices.filter((v) => v.onset).length + (f.detected!.some((d) => d.onset) ? 1 : 0);
      }
      last = f;
    }
    expect(locked, "confidence 0.9 reached").toBeDefined();
    expect(Math.abs(60 / locked!.beat!.bpm - 60 / bpm)).toBeLessThanOrEqual(BIN_SEC);
    // onsets still fire on every beat or nearly, loud or quiet
    expect(globalOnsets).toBeGreaterThanOrEqual(Math.floor((15 * bpm) / 60) - 2);
    expect(voiceOnsets).toBeGreaterThan(globalOnsets);
    // the silence: a gated frame with no onsets
    expect(a.gateS).toBeLessThan(0.01);
    expect(lateOnsets).toBe(0);
    expect(last!.energy).toBeLessThan(0.001);
    expect(last!.panEvents).toEqual([]);
    expect(last!.sources!.every((s) => !s.active && !s.onset)).toBe(true);
  });

  it("a frame survives JSON unchanged and carries six detected sources", () => {
    const a = new MusicalAnalyzer({ detectSources: true });
    let f: MusicalFrame | undefined;
    for (const { t, bins } of framesOf(groove(120, 2, -18))) f = a.update(bins, bins, SIM_RATE, t);
    expect(f!.detected).toHaveLength(6);
    expect(f!.sources!.map((s) => s.id)).toEqual(["kick", "snare", "hats", "bass", "harmony", "air"]);
    expect(JSON.parse(JSON.stringify(f))).toEqual(f);
  });

  it("the detected kick fires on the groove's beats", () => {
    const a = new MusicalAnalyzer({ detectSources: true });
    const kicks: number[] = [];
    for (const { t, bins } of framesOf(groove(120, 8, -18))) {
      const f = a.update(bins, bins, SIM_RATE, t);
      if (f.detected![0].onset) kicks.push(t);
    }
    expect(kicks.length).toBe(16);
    for (const t of kicks) expect(Math.abs(t - (0.1 + Math.round((t - 0.1) / 0.5) * 0.5))).toBeLessThan(0.06);
  });
});

describe("MusicalAnalyzer: the display's refresh rate", () => {
  const RATES = [60, 120, 144];

  /** Every voice holds `level` from `at` for 50 ms; silence otherwise. */
  function hits(schedule: [at: number, level: number][], seconds: number, fps: number): MusicalFrame[] {
    const a = new MusicalAnalyzer();
    const silent = flat(0);
    const frames: MusicalFrame[] = [];
    for (let f = 1; f / fps < seconds; f++) {
      const t = f / fps;
      const on = schedule.find(([at]) => t >= at && t < at + 0.05);
      const s = on ? flat(on[1]) : silent;
      frames.push(a.update(s, s, RATE, t));
    }
    return frames;
  }

  it("lets the same soft hits through after a loud one at every rate: the flux peak decays per 1/60 s", () => {
    // After 4 s the loud hit's peak has decayed to 0.997^240 of itself at 60 fps; a hit at
    // 0.2 is below half of that, one at 0.3 above. Counted per step, 144 Hz decays 2.4 times as far.
    const schedule: [number, number][] = [[1, 1], [5, 0.2], [5.5, 0.3], [6, 0.2]];
    const counts = RATES.map((fps) => {
      const events = hits(schedule, 7, fps).flatMap((fr) => fr.panEvents);
      return [1, 5, 5.5, 6].map((from) => events.filter((e) => e.timeSec >= from && e.timeSec < from + 0.5).length);
    });
    expect(counts[0]).toEqual([16, 0, 16, 0]);
    for (const c of counts) expect(c).toEqual(counts[0]);
  });

  it("reads the same groove the same way at 60, 120 and 144 steps a second", () => {
    const music = groove(128, 14, -12);
    const readings = RATES.map((fps) => {
      // The platform's analyser smooths per read; the live analyser holds that per 1/60 s too.
      const sim = new AnalyserSim(Math.pow(0.6, 60 / fps));
      const a = new MusicalAnalyzer();
      let drumOnsets = 0;
      let density = 0;
      let n = 0;
      let last: MusicalFrame | null = null;
      for (let f = 1; f / fps < 14; f++) {
        const t = f / fps;
        const bins = sim.analyse(music, Math.round(t * SIM_RATE));
        const fr = a.update(bins, bins, SIM_RATE, t);
        last = fr;
        if (t < 4) continue;
        // Kick and snare voices: the hats' 10 ms attacks are sampled unevenly by a 60 Hz clock.
        drumOnsets += fr.panEvents.filter((e) => e.voice < 10).length;
        density += fr.onsetDensity;
        n++;
      }
      return { drumOnsets: drumOnsets / 10, density: density / n, dynamics: last!.dynamics, cal: last!.cal, bpm: last!.beat?.bpm ?? 0 };
    });
    const [ref, ...others] = readings;
    expect(ref.drumOnsets).toBeGreaterThan(10);
    for (const r of others) {
      expect(Math.abs(r.drumOnsets / ref.drumOnsets - 1)).toBeLessThan(0.05);
      expect(Math.abs(r.density / ref.density - 1)).toBeLessThan(0.05);
      expect(Math.abs(r.dynamics - ref.dynamics)).toBeLessThan(0.03);
      for (const k of ["energy", "dynamics", "onsetDensity", "bass"] as const) expect(Math.abs(r.cal[k] - ref.cal[k])).toBeLessThan(0.05);
      expect(Math.abs(r.bpm / ref.bpm - 1)).toBeLessThan(0.01);
    }
  }, 30_000);
});
