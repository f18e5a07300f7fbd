// @vitest-environment jsdom
// The control loop and the output loop together over a bus that keeps only the newest
// state, as the host's does: every one-frame event reaches each picture exactly once.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MusicalFrame, World } from "@tavro/engine";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { Engine } = await import("@tavro/ota-client");
const { DEFAULT_PERF, QualityController } = await import("../perf/settings");
const { EngineLoop } = await import("./engineLoop");
const { OutputLoop } = await import("../output/outputLoop");
const { resetShowServices } = await import("./services");
const { StepEvents, DrawnEvents } = await import("./stepEvents");
// One page clock; each window has its own animation frames and a host that counts what it was handed.
const { ManualPage } = await import("../test/page");
type Deps = import("./engineLoop").EngineLoopDeps;

const ref = <T,>(current: T) => ({ current });
const FRAME_MS = 1000 / 60;

function canvas(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  const ctx = { fillStyle: "", save() {}, restore() {}, setTransform() {}, fillRect() {} };
  c.getContext = ((k: string) => (k === "2d" ? ctx : null)) as typeof c.getContext;
  return c;
}

function deps(): Deps {
  const perf = { ...DEFAULT_PERF };
  return {
    canvasRef: ref<HTMLCanvasElement | null>(canvas()),
    perfRef: ref(perf),
    controllerRef: ref(new QualityController(perf)),
    outputOpenRef: ref(false),
    blackoutRef: ref(false),
    pinnedIdRef: ref<string | null>(null),
    setlistIdRef: ref<number | null>(null),
    dirWorldRef: ref<World | null>(null),
    dirIncomingRef: ref<{ id: string; blend: number } | null>(null),
    lastWorldIdRef: ref<string | null>(null),
    historyRef: ref<string[]>([]),
    suppressHistoryRef: ref(false),
    calibStartRef: ref(0),
    actionsRef: ref(null),
    releasePin: () => {},
    applyPerf: () => {},
    setError: () => {},
    setQuarantined: () => {},
  };
}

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

async function show(seconds: number, opts: { outputEvery?: number; stallFrom?: number; stallSec?: number } = {}) {
  const clock = { now: 5000 };
  let bus: unknown = null;
  fake.reply = (cmd, args) => {
    if (cmd === "world_state_push") bus = JSON.parse(JSON.stringify(args.state));
    return Promise.resolve(cmd === "world_state_latest" ? bus : null);
  };
  const frameSpy = vi.spyOn(Engine.SyntheticMusic.prototype, "frame");
  const control = new ManualPage(clock);
  const output = new ManualPage(clock);
  const d = deps();
  const engine = new EngineLoop(d.canvasRef.current!, d, control.drivers);
  const out = new OutputLoop(canvas(), output.drivers);
  stops.push(() => engine.stop(), () => out.stop());
  let outputDuringStall = 0;
  const frames = Math.round(seconds * 60);
  for (let i = 0; i < frames; i++) {
    clock.now += FRAME_MS;
    const t = i / 60;
    const stalled = opts.stallFrom !== undefined && t >= opts.stallFrom && t < opts.stallFrom + (opts.stallSec ?? 0);
    if (!stalled) control.frame();
    await flush();
    const before = output.events;
    if (i % (opts.outputEvery ?? 1) === 0) output.frame();
    await flush();
    if (stalled) outputDuringStall += output.events - before;
  }
  // The output catches up with the last push.
  for (let i = 0; i < 6; i++) {
    clock.now += FRAME_MS;
    output.frame();
    await flush();
  }
  const analysed = frameSpy.mock.results.reduce((n, r) => n + (r.value as MusicalFrame).panEvents.length, 0);
  const analysedOnsets = frameSpy.mock.results.reduce((n, r) => n + (r.value as MusicalFrame).voices.filter((v) => v.onset).length, 0);
  return { analysed, analysedOnsets, control, output, outputDuringStall };
}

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

  it("a stalled control loop leaves the output re-drawing its last state without spawning its events again", async () => {
    const r = await show(10, { stallFrom: 4, stallSec: 2 });
    expect(r.outputDuringStall).toBe(0);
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
