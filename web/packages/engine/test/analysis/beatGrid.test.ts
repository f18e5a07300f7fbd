import { describe, expect, it } from "vitest";
import { BEATS_PER_BAR, BIN_SEC, BeatGrid, N_BINS, type BeatGridState } from "@tavro/engine";
import { beatFaults } from "./frameChecks";

const FPS = 60;

interface Step {
  t: number;
  onset: boolean;
  state: BeatGridState;
}

/**
 * Feeds the grid a 60 fps frame clock with onsets at the given times slotted
 * in between frames at their exact time (the grid takes any clock), strength 1.
 */
function feed(
  grid: BeatGrid,
  onsets: number[],
  until: number,
  from = 0,
  chroma?: (t: number) => number[],
  observe?: (grid: BeatGrid) => void,
): Step[] {
  const events: { t: number; onset: boolean }[] = onsets.filter((t) => t >= from && t < until).map((t) => ({ t, onset: true }));
  for (let f = Math.ceil(from * FPS); f / FPS < until; f++) events.push({ t: f / FPS, onset: false });
  events.sort((a, b) => a.t - b.t || Number(b.onset) - Number(a.onset));
  return events.map(({ t, onset }) => {
    const state = grid.update(onset, onset ? 1 : 0, t, chroma?.(t));
    observe?.(grid);
    return { t, onset, state };
  });
}

function train(period: number, count: number, start = 0.1, jitter = 0): number[] {
  let seed = 12345;
  const rand = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  return Array.from({ length: count }, (_, i) => start + i * period + (jitter ? (rand() * 2 - 1) * jitter : 0));
}

/** Period folded into the grid's octave, for comparing tempi octave-equivalently. */
function fold(p: number): number {
  while (p < 0.35) p *= 2;
  while (p >= 0.7) p /= 2;
  return p;
}

const onsetSteps = (steps: Step[]) => steps.filter((s) => s.onset);

describe("BeatGrid: histogram and adoption", () => {
  it("adopts 0.5 s onsets on the third, at bin 30, refined to 0.5 s within the bin, confidence 0.2, anchored on that onset", () => {
    const grid = new BeatGrid();
    grid.update(true, 1, 0);
    const second = grid.update(true, 1, 0.5);
    expect(grid.hist[30]).toBeCloseTo(1, 12);
    expect(grid.hist[29]).toBeCloseTo(0.5, 12);
    expect(grid.hist[31]).toBeCloseTo(0.5, 12);
    expect(second).toEqual({ bpm: 0, confidence: 0, beatPhase: 0, barPhase: 0, onBeat: false, onDownbeat: false, barIndex: 0 });
    const third = grid.update(true, 1, 1.0);
    expect(grid.hist[30]).toBeCloseTo(Math.exp(-0.5 / 6) + 2, 12);
    expect(third).toEqual({ bpm: expect.closeTo(120, 9), confidence: 0.2, beatPhase: 0, barPhase: 0, onBeat: false, onDownbeat: false, barIndex: 0 });
  });

  it.each([
    [0.125, 0.5],
    [0.25, 0.5],
    [0.5, 0.5],
    [1.0, 0.5],
    [0.35, 0.35],
    [0.7, 0.35],
    [0.6995, 0.6995], // the last bin: its neighbour across the fold is bin 0
  ])("folds onsets %f s apart into a period of %f s", (spacing, period) => {
    const grid = new BeatGrid();
    const states = [0, 1, 2].map((i) => grid.update(true, 1, i * spacing));
    expect(states[1].bpm).toBe(0);
    expect(60 / states[2].bpm).toBeCloseTo(period, 12);
  });

  it("ignores intervals under 20 ms: a double trigger never adopts and equal times never hang", () => {
    const grid = new BeatGrid();
    for (const t of [0, 0.01, 0.02]) grid.update(true, 1, t);
    expect(grid.hist.reduce((a, b) => a + b, 0)).toBeCloseTo(2, 9); // only 0 → 0.02 (folded to 0.64) counted
    expect(grid.update(false, 0, 0.03).bpm).toBe(0);
    const same = new BeatGrid();
    for (let i = 0; i < 5; i++) same.update(true, 1, 4);
    expect(same.update(false, 0, 4.01)).toMatchObject({ bpm: 0, confidence: 0 });
  });

  it("treats the first and last bins as neighbours across the fold", () => {
    const grid = new BeatGrid();
    grid.update(true, 1, 0);
    grid.update(true, 1, 0.351);
    expect(grid.hist[0]).toBeCloseTo(1, 12);
    expect(grid.hist[1]).toBeCloseTo(0.5, 12);
    expect(grid.hist[N_BINS - 1]).toBeCloseTo(0.5, 12);
  });

  it("weighs a pair by the product of the strengths and keeps the histogram to its bins", () => {
    const grid = new BeatGrid();
    grid.update(true, 0.5, 0);
    grid.update(true, 0.8, 0.5);
    expect(grid.hist[30]).toBeCloseTo(0.4, 12);
    grid.update(true, 7, 1.1); // strength is clamped to 1; 1.1 and 0.6 fold to 0.55 and 0.6
    expect(grid.hist).toHaveLength(N_BINS);
    expect(grid.hist[40]).toBeGreaterThan(0);
    expect(grid.hist[50]).toBeCloseTo(0.8, 12);
  });
});

describe("BeatGrid: tempo on onset trains", () => {
  it.each([95, 120, 128, 140, 160])("reads %i BPM within one bin from the adopting onset on and reaches confidence 0.9 by beat 20", (bpm) => {
    const period = 60 / bpm;
    const grid = new BeatGrid();
    const steps = feed(grid, train(period, 40), 0.1 + 40 * period);
    const onsets = onsetSteps(steps);
    expect(onsets[1].state.bpm).toBe(0);
    const adoptAt = steps.indexOf(onsets[2]);
    for (const s of steps.slice(adoptAt)) {
      expect(Math.abs(fold(60 / s.state.bpm) - fold(period))).toBeLessThanOrEqual(BIN_SEC);
      expect(beatFaults(s.state)).toEqual([]);
    }
    expect(onsets[18].state.confidence).toBeLessThan(0.9);
    expect(onsets[19].state.confidence).toBeGreaterThanOrEqual(0.9);
    expect(onsets[19].state.confidence).toBeCloseTo(1 - 0.8 * 0.88 ** 17, 9);
    // Beat lines fall on the onsets: every onset from the fourth on is reported on the beat (or a frame after).
    const lines = steps.filter((s) => s.state.onBeat).map((s) => s.t);
    for (const t of train(period, 40).slice(4, 39)) {
      expect(lines.some((l) => l >= t - 0.012 && l <= t + 1 / FPS + 0.012)).toBe(true);
    }
  });

  it.each([95, 120, 128, 140, 160])("still locks %i BPM when the onsets jitter by ±5 ms", (bpm) => {
    const period = 60 / bpm;
    const grid = new BeatGrid();
    const steps = feed(grid, train(period, 60, 0.1, 0.005), 0.1 + 60 * period);
    const onsets = onsetSteps(steps);
    const locked = onsets.findIndex((s) => s.state.confidence >= 0.9);
    expect(locked).toBeGreaterThan(0);
    expect(locked).toBeLessThanOrEqual(19); // within the 20 beats the confidence rule needs
    for (const s of steps.slice(steps.indexOf(onsets[locked]))) {
      expect(Math.abs(fold(60 / s.state.bpm) - fold(period))).toBeLessThanOrEqual(2 * BIN_SEC);
      expect(s.state.confidence).toBeGreaterThan(0.85);
    }
  });

  it("re-adopts after a tempo change through sustained disagreement", () => {
    const grid = new BeatGrid();
    const slow = train(0.5, 30);
    const end = slow[slow.length - 1];
    const fast = train(60 / 150, 60, end + 0.4);
    const steps = feed(grid, [...slow, ...fast], fast[fast.length - 1] + 0.01);
    const last = steps[steps.length - 1].state;
    expect(Math.abs(60 / last.bpm - 0.4)).toBeLessThanOrEqual(BIN_SEC);
    expect(last.confidence).toBeGreaterThan(0.5);
  });
});

describe("BeatGrid: clock and coasting", () => {
  function locked(): { grid: BeatGrid; end: number; period: number } {
    const period = 0.5025; // a bin centre: the grid matches the train exactly
    const grid = new BeatGrid();
    const onsets = train(period, 24);
    feed(grid, onsets, onsets[23] + 0.001);
    return { grid, end: onsets[23] + 0.001, period };
  }

  it("reports no crossing on the frame where the clock went backwards, then counts from there", () => {
    const { grid, end, period } = locked();
    const back = grid.update(false, 0, end - 3);
    expect(back).toMatchObject({ onBeat: false, onDownbeat: false, bpm: expect.closeTo(60 / period, 9) });
    // Crossings resume at once rather than waiting for the clock to catch up with the old count.
    const after = grid.update(false, 0, end - 3 + period);
    expect(after.onBeat).toBe(true);
    const bars: boolean[] = [];
    for (let t = end - 3 + period; t < end - 3 + 9 * period; t += 1 / FPS) bars.push(grid.update(false, 0, t).onDownbeat);
    expect(bars.filter(Boolean)).toHaveLength(2);
  });

  it("counts crossings correctly when the clock sits before the anchor", () => {
    const { grid, end, period } = locked();
    const steps: BeatGridState[] = [];
    for (let t = end - 20; t < end - 20 + 8 * period; t += 1 / FPS) steps.push(grid.update(false, 0, t));
    // Negative beat and bar indices are ordinary indices: 8 beats, 2 bars.
    expect(steps.filter((s) => s.onBeat)).toHaveLength(8);
    expect(steps.filter((s) => s.onDownbeat)).toHaveLength(2);
    expect(steps.some((s) => s.barIndex < 0)).toBe(true);
  });

  it("answers a non-finite clock with the idle state, or the state at the last time", () => {
    const fresh = new BeatGrid();
    expect(fresh.update(true, 1, Number.NaN)).toEqual({ bpm: 0, confidence: 0, beatPhase: 0, barPhase: 0, onBeat: false, onDownbeat: false, barIndex: 0 });
    const { grid, end } = locked();
    const at = grid.update(false, 0, end + 0.1);
    const broken = grid.update(true, 1, Number.POSITIVE_INFINITY);
    expect(broken).toEqual({ ...at, onBeat: false, onDownbeat: false });
    expect(grid.lastT).toBe(end + 0.1);
  });

  it("coasts without onsets: confidence decays after two periods, beat and bar lines keep coming", () => {
    const { grid, end, period } = locked();
    const c0 = grid.update(false, 0, end).confidence;
    const steps: BeatGridState[] = [];
    const frames = 20 * FPS;
    for (let i = 1; i <= frames; i++) steps.push(grid.update(false, 0, end + i / FPS));
    // No decay within two periods of the last onset.
    expect(steps[Math.floor(2 * period * FPS) - 2].confidence).toBe(c0);
    const last = steps[steps.length - 1];
    const decayTime = end + frames / FPS - (end - 0.001 + 2 * period);
    expect(last.confidence).toBeCloseTo(c0 * Math.exp(-decayTime / 10), 3);
    expect(last.bpm).toBeCloseTo(60 / period, 9);
    const beats = steps.filter((s) => s.onBeat).length;
    expect(Math.abs(beats - 20 / period)).toBeLessThanOrEqual(1);
    const bars = steps.filter((s) => s.onDownbeat).length;
    expect(Math.abs(bars - 20 / period / BEATS_PER_BAR)).toBeLessThanOrEqual(1);
    for (const s of steps) expect(beatFaults(s)).toEqual([]);
  });
});

describe("BeatGrid: downbeat vote", () => {
  const A = [1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0]; // C major
  const B = [0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0]; // D minor

  it("moves the bar line to where the harmony changes, without a downbeat on the switch itself", () => {
    const period = 0.5025;
    const onsets = train(period, 200);
    const anchor = onsets[2];
    const beatOf = (t: number) => Math.floor((t - anchor) / period + 1e-9);
    // First the chords change on beats 2, 6, 10 … after the anchor, then on beats 1, 5, 9 ….
    const switchAt = anchor + 60 * period;
    const chordOn = (t: number) => {
      const k = beatOf(t);
      const shift = t < switchAt ? 2 : 1;
      return Math.floor((k - shift) / 4) % 2 === 0 ? A : B;
    };
    const grid = new BeatGrid();
    const offsets: number[] = [];
    const steps = feed(grid, onsets, onsets[199], 0, chordOn, (g) => offsets.push(g.barOffset));
    const switches = steps.map((_, i) => i).filter((i) => i > 0 && offsets[i] !== offsets[i - 1]);
    // Any first evidence beats an empty slot, so the first beats may move it early; then it settles.
    const before = steps.findIndex((st) => st.t >= switchAt) - 1;
    expect(offsets[before]).toBe(2);
    expect(offsets[offsets.length - 1]).toBe(1);
    expect(switches.length).toBeGreaterThanOrEqual(2);
    for (const i of switches) {
      expect(steps[i].state.onBeat).toBe(true);
      expect(steps[i].state.onDownbeat).toBe(false);
    }
    // The move from 2 to 1 would have shown a bar line without the re-synchronisation.
    const i21 = switches.find((i) => offsets[i - 1] === 2 && offsets[i] === 1)!;
    const beatFloat = (t: number) => (t - anchor) / period;
    expect(Math.floor((beatFloat(steps[i21].t) - 1) / 4)).toBeGreaterThan(Math.floor((beatFloat(steps[i21 - 1].t) - 2) / 4));
    // After each switch, bar lines fall on the chord changes.
    const settled = steps[switches[switches.length - 1]].t;
    const firstTwo = steps[switches.findLastIndex((i) => steps[i].t < switchAt)]?.t ?? 0;
    let counted = 0;
    for (const s of steps) {
      if (!s.state.onDownbeat) continue;
      expect(s.state.onBeat).toBe(true);
      const k = beatOf(s.t);
      if (s.t > settled) expect(((k % 4) + 4) % 4).toBe(1);
      else if (s.t > firstTwo && s.t < switchAt) expect(((k % 4) + 4) % 4).toBe(2);
      counted++;
    }
    expect(counted).toBeGreaterThan(40);
  });

  it("forgets downbeat evidence on re-adoption", () => {
    const grid = new BeatGrid();
    grid.slot.set([0, 0, 5, 0]);
    grid.barOffset = 2;
    [0, 0.5, 1].forEach((t) => grid.update(true, 1, t));
    expect(Array.from(grid.slot)).toEqual([0, 0, 0, 0]);
    expect(grid.barOffset).toBe(0);
  });
});

describe("BeatGrid: tempo sweep on a display clock", () => {
  /** Frames at 60 fps whose timestamps jitter by ±2 ms; each beat's onset lands on the first frame at or after it. */
  function groove(bpm: number, seconds: number, seed: number): { t: number; onset: boolean }[] {
    let s = seed;
    const rand = () => {
      s = (s * 1103515245 + 12345) % 2147483648;
      return s / 2147483648;
    };
    const period = 60 / bpm;
    const out: { t: number; onset: boolean }[] = [];
    let nextBeat = 0.2;
    for (let f = 1; f / FPS < seconds; f++) {
      const t = f / FPS + (rand() * 2 - 1) * 0.002;
      const onset = t >= nextBeat;
      if (onset) while (nextBeat <= t) nextBeat += period;
      out.push({ t, onset });
    }
    return out;
  }

  /** Relative error against the tempo or its octave (half or double). */
  function octaveError(read: number, bpm: number): number {
    return Math.min(...[0.5, 1, 2].map((k) => Math.abs(read / (bpm * k) - 1)));
  }

  const tempi = Array.from({ length: 71 }, (_, i) => 60 + 2 * i);

  it("reads every tempo from 60 to 200 BPM within 1 % (or its octave) after 10 s and holds it for 30 s", () => {
    const misses: string[] = [];
    for (const bpm of tempi) {
      const grid = new BeatGrid();
      let worst = 0;
      let worstAt = 0;
      let read = 0;
      for (const { t, onset } of groove(bpm, 40, bpm * 7919)) {
        const st = grid.update(onset, onset ? 1 : 0, t);
        if (t < 10) continue;
        const e = st.bpm > 0 ? octaveError(st.bpm, bpm) : 1;
        if (e > worst) {
          worst = e;
          worstAt = t;
          read = st.bpm;
        }
      }
      if (worst > 0.01) misses.push(`${bpm}: ${read.toFixed(1)} at ${worstAt.toFixed(1)} s`);
    }
    expect(misses).toEqual([]);
  });
});
