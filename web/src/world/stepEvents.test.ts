// @vitest-environment jsdom
// The control loop and the output loop together over a bus that keeps only the newest
// state, as the host's does: every one-frame event reaches each picture exactly once.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MusicalFrame } from "@tavro/engine";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { Engine } = await import("@tavro/ota-client");
const { EngineLoop } = await import("./engineLoop");
const { OutputLoop } = await import("../output/outputLoop");
const { resetShowServices } = await import("./services");
const { StepEvents, DrawnEvents } = await import("./stepEvents");
// One page clock; each window has its own animation frames and a host that counts what it was handed.
const { ManualPage } = await import("../test/page");
type Deps = import("./engineLoop").EngineLoopDeps;

const { loopDeps, ref } = await import("../test/loopDeps");
const FRAME_MS = 1000 / 60;

function canvas(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  const ctx = { fillStyle: "", save() {}, restore() {}, setTransform() {}, fillRect() {} };
  c.getContext = ((k: string) => (k === "2d" ? ctx : null)) as typeof c.getContext;
  return c;
}

const deps = (): Deps => loopDeps(canvas(), 0);

const flush = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};

let stops: (() => void)[] = [];
beforeEach(() => {
  fake.reset();
  kvSet("perf.v1", null);
  kvSet("perf.quarantine.v1", null);
  stops = [];
});
afterEach(() => {
  for (const s of stops) s();
  resetShowServices();
  vi.restoreAllMocks();
});

type Span = { from: number; sec: number };
const within = (span: Span | undefined, t: number) => span !== undefined && t >= span.from && t < span.from + span.sec;

interface ShowOpts {
  outputEvery?: number;
  /** The control loop does not step. */
  stall?: Span;
  /** The control window's blackout flag is on. */
  blackout?: Span;
  /** The output page is hidden. */
  hidden?: Span;
  /** The control window is covered: no animation frames, only worker ticks. */
  covered?: Span;
  /**
   * The control page loads again: once a step at `from` has pushed, its loop stops, and `sec`
   * later a new page's loop starts, its clock at 0.7 s (the first page's starts at 300 s)
   * and its steps numbered from 1.
   */
  reload?: Span;
}

/** A page clock that reads the shared one shifted by `offset` ms. */
function shifted(clock: { now: number }, offset: number): { now: number } {
  return {
    get now() {
      return clock.now + offset;
    },
    set now(ms: number) {
      clock.now = ms - offset;
    },
  };
}

/** What one analysed step carried, and how far the show was when a picture was drawn. */
interface Step {
  events: number;
  voiceOnsets: number;
  sourceOnsets: number;
}
interface Picture {
  /** Control steps analysed before this picture. */
  after: number;
  events: number;
}

async function show(seconds: number, opts: ShowOpts = {}) {
  const clock = { now: 5000 };
  let bus: unknown = null;
  fake.reply = (cmd, args) => {
    if (cmd === "world_state_push") bus = JSON.parse(JSON.stringify(args.state));
    return Promise.resolve(cmd === "world_state_latest" ? bus : null);
  };
  // The demo groove has no sources: four stand in, each with the onsets of one voice.
  const groove = Engine.SyntheticMusic.prototype.frame;
  const frameSpy = vi.spyOn(Engine.SyntheticMusic.prototype, "frame").mockImplementation(function (this: InstanceType<typeof Engine.SyntheticMusic>, t: number) {
    const f = groove.call(this, t);
    const sources = [1, 5, 9, 13].map((v, k) => ({
      id: `src${k}`,
      label: `Source ${k}`,
      kind: "band",
      provenance: "estimated-band" as const,
      confidence: 1,
      active: true,
      amp: f.voices[v].amp,
      onset: f.voices[v].onset,
      onsetStrength: f.voices[v].onsetStrength,
      pan: 0,
      brightness: 0.5,
      hue: k / 4,
    }));
    return { ...f, sources };
  });
  let control = new ManualPage(opts.reload ? shifted(clock, 300_000 - clock.now) : clock);
  const output = new ManualPage(clock);
  let d = deps();
  let engine: InstanceType<typeof EngineLoop> | null = new EngineLoop(d.canvasRef.current!, d, control.drivers);
  let outputVisible = true;
  const out = new OutputLoop(canvas(), output.drivers, { visible: () => outputVisible });
  stops.push(() => engine?.stop(), () => out.stop());
  const pushes = () => fake.callsOf("world_state_push").length;
  let reload: "before" | "loading" | "done" = "before";
  let reloadStep: number | null = null;
  const steps: Step[] = [];
  const blackoutSteps = new Set<number>();
  const outputPictures: Picture[] = [];
  const previewPictures: Picture[] = [];
  let outputDuringStall = 0;
  let uncoverStep: number | null = null;
  const frames = Math.round(seconds * 60);
  for (let i = 0; i < frames; i++) {
    clock.now += FRAME_MS;
    const t = i / 60;
    if (reload === "loading" && t >= opts.reload!.from + opts.reload!.sec) {
      reload = "done";
      reloadStep = frameSpy.mock.calls.length;
      control = new ManualPage(shifted(clock, 700 - clock.now));
      d = deps();
      engine = new EngineLoop(d.canvasRef.current!, d, control.drivers);
    }
    const stalled = within(opts.stall, t) || reload === "loading";
    const pushed = pushes();
    d.blackoutRef.current = within(opts.blackout, t);
    outputVisible = !within(opts.hidden, t);
    const beforePreview = control.events;
    const previews = control.drawn.length;
    const analysedBefore = frameSpy.mock.calls.length;
    if (stalled) {
      // nothing steps
    } else if (within(opts.covered, t)) control.tick();
    else {
      if (uncoverStep === null && opts.covered && t >= opts.covered.from) uncoverStep = analysedBefore;
      control.frame();
    }
    if (frameSpy.mock.calls.length > analysedBefore && d.blackoutRef.current) blackoutSteps.add(analysedBefore);
    if (reload === "before" && opts.reload && t >= opts.reload.from && pushes() > pushed) {
      // Everything this page analysed has been pushed; what the output drew of it is its own.
      reload = "loading";
      engine!.stop();
      engine = null;
    }
    if (control.drawn.length > previews) previewPictures.push({ after: frameSpy.mock.calls.length, events: control.events - beforePreview });
    await flush();
    const before = output.events;
    const pictures = output.drawn.length;
    if (i % (opts.outputEvery ?? 1) === 0) output.frame();
    await flush();
    if (output.drawn.length > pictures) outputPictures.push({ after: frameSpy.mock.calls.length, events: output.events - before });
    if (stalled) outputDuringStall += output.events - before;
  }
  // The output catches up with the last push.
  for (let i = 0; i < 6; i++) {
    clock.now += FRAME_MS;
    const before = output.events;
    const pictures = output.drawn.length;
    output.frame();
    await flush();
    if (output.drawn.length > pictures) outputPictures.push({ after: frameSpy.mock.calls.length, events: output.events - before });
  }
  for (const r of frameSpy.mock.results) {
    const f = r.value as MusicalFrame;
    steps.push({
      events: f.panEvents.length,
      voiceOnsets: f.voices.filter((v) => v.onset).length,
      sourceOnsets: f.sources?.filter((s) => s.onset).length ?? 0,
    });
  }
  const sum = (from: number, to: number, k: keyof Step = "events") =>
    steps.slice(from, to).reduce((n, s, j) => (blackoutSteps.has(from + j) ? n : n + s[k]), 0);
  const analysed = sum(0, steps.length);
  const analysedOnsets = sum(0, steps.length, "voiceOnsets");
  const analysedSourceOnsets = sum(0, steps.length, "sourceOnsets");
  /** Events drawn by the pictures made once `step` steps were analysed. */
  const drawnFrom = (pictures: Picture[], step: number) => pictures.filter((p) => p.after > step).reduce((n, p) => n + p.events, 0);
  return { analysed, analysedOnsets, analysedSourceOnsets, steps, sum, control, output, outputDuringStall, outputPictures, previewPictures, drawnFrom, uncoverStep, reloadStep };
}

/** The number of control steps analysed by the frame at time `t` of a show without stalls or cover. */
const stepAt = (t: number) => Math.round(t * 60);

describe("one-frame events between the windows", () => {
  it.each([
    ["both windows at 60 fps", {}],
    ["an output drawing every third frame", { outputEvery: 3 }],
  ])("over 60 s of the demo groove, %s: preview and output each draw every analysed event once", async (_l, opts) => {
    const r = await show(60, opts);
    expect(r.analysed).toBeGreaterThan(300);
    expect(r.control.events).toBe(r.analysed);
    expect(r.output.events).toBe(r.analysed);
    expect(r.control.voiceOnsets).toBe(r.analysedOnsets);
  }, 60_000);

  it.each([1, 2, 3, 5])("over 30 s, an output drawing every %i control frames draws every voice and source onset once", async (every) => {
    const r = await show(30, { outputEvery: every });
    expect(r.analysedOnsets).toBeGreaterThan(250);
    expect(r.analysedSourceOnsets).toBeGreaterThan(20);
    expect(r.output.voiceOnsets).toBe(r.analysedOnsets);
    expect(r.output.sourceOnsets).toBe(r.analysedSourceOnsets);
    expect(r.control.voiceOnsets).toBe(r.analysedOnsets);
    expect(r.control.sourceOnsets).toBe(r.analysedSourceOnsets);
  }, 60_000);

  it("a stalled control loop leaves the output re-drawing its last state without spawning its events again", async () => {
    const r = await show(10, { stall: { from: 4, sec: 2 } });
    expect(r.outputDuringStall).toBe(0);
    expect(r.output.events).toBe(r.analysed);
  }, 30_000);

  it.each([1, 3])("lifting a 1 s blackout shows only what is played from then on (output every %i frames)", async (every) => {
    const r = await show(8, { blackout: { from: 3, sec: 1 }, outputEvery: every });
    const lift = stepAt(4);
    const after = r.sum(lift, r.steps.length);
    expect(after).toBeGreaterThan(20);
    // Nothing during the blackout, then exactly the events analysed since it lifted.
    expect(r.drawnFrom(r.outputPictures, stepAt(3) + 4) - r.drawnFrom(r.outputPictures, lift)).toBe(0);
    expect(r.drawnFrom(r.outputPictures, lift)).toBe(after);
    expect(r.drawnFrom(r.previewPictures, lift)).toBe(after);
    expect(r.drawnFrom(r.previewPictures, stepAt(3) + 4) - r.drawnFrom(r.previewPictures, lift)).toBe(0);
  }, 30_000);

  it("an output page shown again after 1 s hidden draws only what is played from then on", async () => {
    const r = await show(8, { hidden: { from: 3, sec: 1 } });
    const shown = stepAt(4);
    const after = r.sum(shown, r.steps.length);
    const drawn = r.drawnFrom(r.outputPictures, shown);
    // Give or take the one step whose state the first pull after showing brings.
    expect(drawn).toBeGreaterThanOrEqual(after - r.steps[shown].events);
    expect(drawn).toBeLessThanOrEqual(after + r.steps[shown - 1].events);
    expect(r.outputPictures.filter((p) => p.after > shown).every((p) => p.events <= 8)).toBe(true);
  }, 30_000);

  it.each([1, 3, 5])(
    "a control page loaded again (its clock back from 300 s to 0.7 s, its steps from 1): the output draws every event and onset of both pages once (output every %i frames)",
    async (every) => {
      // The new page starts just before a hit, which an output drawing every 5 frames takes
      // in its first picture of the new page.
      const r = await show(8, { reload: { from: 3, sec: 1.05 }, outputEvery: every });
      const reloaded = r.reloadStep!;
      expect(reloaded).toBeGreaterThan(170);
      const after = r.sum(reloaded, r.steps.length);
      expect(after).toBeGreaterThan(20);
      expect(r.drawnFrom(r.outputPictures, reloaded)).toBe(after);
      expect(r.output.events).toBe(r.analysed);
      expect(r.output.voiceOnsets).toBe(r.analysedOnsets);
      expect(r.output.sourceOnsets).toBe(r.analysedSourceOnsets);
      expect(r.sum(reloaded, r.steps.length, "voiceOnsets")).toBeGreaterThan(20);
    },
    30_000,
  );

  it("a preview uncovered after 1 s draws only what is played from then on", async () => {
    const r = await show(8, { covered: { from: 3, sec: 1 } });
    // Covered, the control steps on ticks once frames are stale, and draws no preview.
    const uncovered = r.uncoverStep!;
    expect(r.previewPictures.filter((p) => p.after > stepAt(3) + 2 && p.after <= uncovered)).toEqual([]);
    const after = r.sum(uncovered, r.steps.length);
    expect(after).toBeGreaterThan(20);
    expect(r.drawnFrom(r.previewPictures, uncovered)).toBe(after);
    // The output was fed all along.
    expect(r.output.events).toBe(r.analysed);
  }, 30_000);
});

describe("StepEvents and DrawnEvents", () => {
  const ev = (voice: number) => ({ voice, pan: 0, freq: 0.5, amp: 1, tonal: 0.5, timeSec: 0 });
  const frame = (events: number[], onsetVoices: number[] = []): MusicalFrame =>
    ({
      panEvents: events.map(ev),
      voices: [0, 1, 2].map((i) => ({ index: i, onset: onsetVoices.includes(i), onsetStrength: onsetVoices.includes(i) ? 0.5 + i / 10 : 0 })),
    }) as unknown as MusicalFrame;

  it("merges the events and onsets of skipped steps into the next picture", () => {
    const s = new StepEvents();
    s.record(frame([0], [0]), 0);
    s.record(frame([1, 2], [2]), 0.016);
    const seq = s.record(frame([], []), 0.033);
    const merged = s.frameSince(frame([], []), 0);
    expect(merged.panEvents.map((e) => e.voice)).toEqual([0, 1, 2]);
    expect(merged.voices.map((v) => v.onset)).toEqual([true, false, true]);
    expect(merged.voices[2].onsetStrength).toBeCloseTo(0.7, 9);
    expect(s.frameSince(frame([]), seq).panEvents).toEqual([]);
  });

  it("keeps at most 200 recent events, and none older than half a second", () => {
    const s = new StepEvents();
    for (let i = 0; i < 300; i++) s.record(frame([i % 16]), i * 0.001);
    expect(s.eventsSince(0)).toHaveLength(200);
    s.record(frame([]), 1);
    expect(s.eventsSince(0)).toHaveLength(0);
  });

  it("sets a state's onset flags from its numbered onsets newer than the last drawn, and skips what a blackout or a hidden page missed", () => {
    const d = new DrawnEvents();
    const onsets = [
      { seq: 1, voice: 0, strength: 0.3 },
      { seq: 2, voice: 2, strength: 0.4 },
      { seq: 3, voice: 2, strength: 0.9 },
      { seq: 3, source: "kick", strength: 0.5 },
    ];
    const f = { ...frame([], [1]), sources: [{ id: "hat", onset: true, onsetStrength: 1 }, { id: "kick", onset: false, onsetStrength: 0 }] } as unknown as MusicalFrame;
    const a = d.frameFor(f, 3, onsets);
    expect(a.voices.map((v) => [v.onset, v.onsetStrength])).toEqual([[true, 0.3], [false, 0], [true, 0.9]]);
    expect(a.sources!.map((x) => x.onset)).toEqual([false, true]);
    expect(d.frameFor(f, 3, onsets).voices.some((v) => v.onset)).toBe(false);
    const later = [...onsets, { seq: 4, voice: 1, strength: 0.2 }];
    expect(d.frameFor({ ...f }, 4, later).voices.map((v) => v.onset)).toEqual([false, true, false]);
    d.skip(6);
    expect(d.frameFor({ ...f }, 7, [...later, { seq: 6, voice: 0, strength: 1 }, { seq: 7, voice: 2, strength: 1 }]).voices.map((v) => v.onset)).toEqual([false, false, true]);
    d.restart();
    const shown = [{ seq: 9, voice: 0, strength: 1 }, { seq: 12, voice: 1, strength: 1 }];
    expect(d.frameFor({ ...f }, 12, shown).voices.map((v) => v.onset)).toEqual([false, true, false]);
  });

  it("draws a state's events once, then the same state quietly; a renumbered sender starts over", () => {
    const d = new DrawnEvents();
    const wire = (seqs: number[]) => ({ ...frame([]), panEvents: seqs.map((q) => ({ ...ev(0), seq: q })) }) as unknown as MusicalFrame;
    const a = wire([1, 2, 3]);
    expect(d.frameFor(a, 3).panEvents).toHaveLength(3);
    expect(d.frameFor(a, 3).panEvents).toHaveLength(0);
    const b = wire([2, 3, 4, 5]);
    expect(d.frameFor(b, 5).panEvents.map((e) => (e as { seq?: number }).seq)).toEqual([4, 5]);
    expect(d.frameFor(wire([1]), 1).panEvents).toHaveLength(1);
  });
});
