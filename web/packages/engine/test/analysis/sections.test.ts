import { describe, expect, it } from "vitest";
import { SectionTracker, type SectionEvent, type SectionInput } from "@tavro/engine";

const DT = 1 / 60;

interface Feed {
  energy?: number;
  brightness?: number;
  onsetDensity?: number;
  bass?: number;
  buildArc?: number;
}

function input(t: number, f: Feed): SectionInput {
  return {
    timeSec: t,
    buildArc: f.buildArc ?? 0,
    cal: { energy: f.energy ?? 0.5, brightness: f.brightness ?? 0.5, onsetDensity: f.onsetDensity ?? 0.5, bass: f.bass ?? 0.5 },
  };
}

/** Runs the tracker at 60 fps from t0 for `sec` seconds; returns the changes with their frame times. */
function drive(tr: SectionTracker, t0: number, sec: number, feed: (t: number) => Feed, stopAtChange = false) {
  const changes: { t: number; ev: SectionEvent }[] = [];
  const frames = Math.round(sec * 60);
  for (let i = 0; i < frames; i++) {
    const t = t0 + i * DT;
    const ev = tr.update(input(t, feed(t)), DT);
    if (ev.change) changes.push({ t, ev });
    if (ev.change && stopAtChange) break;
  }
  return changes;
}

/** First frame count n ≥ 1 at which a step of `step` from 0.5 leaves the short average ahead of the long by more than 0.15. */
function framesToLead(step: number): number {
  const a = DT / 2.5;
  const b = DT / 18;
  for (let n = 1; ; n++) {
    const lead = Math.abs(step) * ((1 - b) ** n - (1 - a) ** n);
    if (lead > 0.15) return n;
  }
}

describe("SectionTracker", () => {
  it.each([
    ["shift", 1],
    ["breakdown", 0],
  ] as const)("reports %s on the first frame the calibrated energy's short average leads by more than 0.15", (kind, to) => {
    const tr = new SectionTracker();
    expect(drive(tr, 0, 30, () => ({}))).toEqual([]);
    const changes = drive(tr, 30, 20, () => ({ energy: to }), true);
    expect(changes).toHaveLength(1);
    expect(changes[0].ev.kind).toBe(kind);
    const n = framesToLead(to - 0.5);
    expect(changes[0].t).toBeCloseTo(30 + (n - 1) * DT, 9);
    expect(changes[0].ev.magnitude).toBeGreaterThan(0.075);
    // The new section is the reference: the averages agree again.
    expect(Array.from(tr.longV)).toEqual(Array.from(tr.shortV));
    expect(drive(tr, changes[0].t + DT, 19.9, () => ({ energy: to }))).toEqual([]);
  });

  it("reports a shift on overall character change without an energy move", () => {
    const tr = new SectionTracker();
    drive(tr, 0, 5, () => ({}));
    const changes = drive(tr, 5, 20, () => ({ brightness: 1, onsetDensity: 1, bass: 1 }));
    expect(changes.map((c) => c.ev.kind)).toEqual(["shift"]);
    expect(changes[0].ev.magnitude).toBeGreaterThan(0.16);
  });

  it("calls a fall from a build with rising energy a drop", () => {
    const tr = new SectionTracker({ refractorySec: 5 });
    expect(drive(tr, 0, 10, () => ({ buildArc: 0.9 }))).toEqual([]);
    expect(tr.buildEnv).toBeGreaterThan(0.8);
    const changes = drive(tr, 10, 5, () => ({ energy: 1, buildArc: 0 }));
    expect(changes.map((c) => c.ev.kind)).toEqual(["drop"]);
    expect(changes[0].t).toBeLessThan(11); // well before the plain shift rule would fire
  });

  it.each([20, 12])("never reports two changes closer than a %i s refractory", (refractorySec) => {
    const tr = new SectionTracker({ refractorySec });
    const changes = drive(tr, 0, 200, (t) => ({ energy: Math.floor(t / 3) % 2 }));
    expect(changes.length).toBeGreaterThan(3);
    for (let i = 1; i < changes.length; i++) {
      expect(changes[i].t - changes[i - 1].t).toBeGreaterThan(refractorySec);
    }
  });

  it.each([0, 5000])("makes its first change wait a whole refractory from its first frame (clock at %i s)", (t0) => {
    const tr = new SectionTracker();
    const changes = drive(tr, t0, 30, () => ({ energy: 1 }));
    expect(changes).toHaveLength(1);
    expect(changes[0].t - t0).toBeGreaterThan(20);
    expect(changes[0].t - t0).toBeLessThan(20 + 2 * DT);
  });

  it("holds a change back until the refractory after the last one has passed", () => {
    const tr = new SectionTracker();
    drive(tr, 0, 20, () => ({}));
    const first = drive(tr, 20, 10, () => ({ energy: 1 }));
    expect(first).toHaveLength(1);
    const last = first[0].t;
    const next = drive(tr, 30, 30, () => ({ energy: 0 }));
    expect(next).toHaveLength(1);
    expect(next[0].ev.kind).toBe("breakdown");
    expect(next[0].t - last).toBeGreaterThan(20);
    expect(next[0].t - last).toBeLessThan(20 + 2 * DT);
  });

  it.each([
    ["a hitch of 5 s", 5, 0.1],
    ["a zero step", 0, 1 / 240],
    ["a broken step", Number.NaN, 1 / 60],
    ["a normal frame", 1 / 60, 1 / 60],
  ])("smooths %s with the clamped step", (_label, dt, used) => {
    const tr = new SectionTracker();
    tr.update(input(0, { energy: 1, buildArc: 1 }), dt);
    expect(tr.shortV[0]).toBeCloseTo(0.5 + 0.5 * (used / 2.5), 12);
    expect(tr.longV[0]).toBeCloseTo(0.5 + 0.5 * (used / 18), 12);
    expect(tr.buildEnv).toBeCloseTo(used / 2, 12);
  });

  it("takes the same steps from a step record as from a frame and a step time", () => {
    const byArgs = new SectionTracker();
    const byStep = new SectionTracker();
    const feed = (t: number): Feed => (t < 25 ? { energy: 0.5, buildArc: Math.min(1, t / 20) } : { energy: 0.9, buildArc: 0 });
    const step = { frame: input(0, {}), dt: DT };
    for (let i = 0; i < 40 * 60; i++) {
      const t = i * DT;
      const a = byArgs.track(input(t, feed(t)), DT);
      const want = { change: a.change, kind: a.kind, magnitude: a.magnitude };
      step.frame = input(t, feed(t));
      const b = byStep.trackFrom(step);
      expect({ change: b.change, kind: b.kind, magnitude: b.magnitude }).toEqual(want);
    }
    expect(byStep.lastChange).toBe(byArgs.lastChange);
    expect(byStep.lastChange).toBeGreaterThan(20);
  });
});
