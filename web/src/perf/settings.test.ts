import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const {
  classifyTier,
  DEFAULT_PERF,
  loadPerfSettings,
  matchPreset,
  normalizePerf,
  presetSettings,
  QualityController,
  tierSettings,
} = await import("./settings");
const { createPerfApplier } = await import("./applyPerf");

const settings = (over: Record<string, unknown> = {}) => normalizePerf({ ...DEFAULT_PERF, ...over });

beforeEach(() => fake.reset());

describe("loading the stored settings", () => {
  it.each([
    ["nothing stored", undefined, DEFAULT_PERF],
    ["not an object", "fast please", DEFAULT_PERF],
    ["an array", [1, 2], DEFAULT_PERF],
    [
      "a floor of 5, 45 fps, an unknown tier, fields missing",
      { qualityFloor: 5, targetFps: 45, tier: "ultra" },
      { ...DEFAULT_PERF, qualityFloor: 1, targetFps: 60, tier: null },
    ],
    [
      "out-of-range and non-finite scales",
      { qualityCeiling: 0.05, manualQuality: Number.NaN, worldDetail: "1", mode: "turbo" },
      { ...DEFAULT_PERF, qualityCeiling: 0.2, manualQuality: 0.8, worldDetail: 1, mode: "auto" },
    ],
    [
      "valid values, a truthy low-end flag and a key of a later version",
      { mode: "manual", targetFps: 30, lowEndFx: 1, tier: "low", futureKnob: "x" },
      { ...DEFAULT_PERF, mode: "manual", targetFps: 30, lowEndFx: true, tier: "low", futureKnob: "x" },
    ],
  ])("%s", (_name, stored, expected) => {
    kvSet("perf.v1", stored ?? null);
    expect(loadPerfSettings()).toEqual(expected);
  });
});

describe("tiers and presets", () => {
  it.each([
    [0.95, "high"],
    [0.92, "high"],
    [0.919, "medium"],
    [0.72, "medium"],
    [0.71, "low"],
  ])("settled quality %f is tier %s", (q, tier) => expect(classifyTier(q)).toBe(tier));

  it("uses the medium values while the tier is unknown", () => {
    expect(presetSettings("balanced", null)).toEqual(presetSettings("balanced", "medium"));
    expect(presetSettings("balanced", null)).toMatchObject(tierSettings("medium"));
    expect(presetSettings("smooth", "low").worldDetail).toBe(0.4);
    expect(presetSettings("sharp", "low").qualityFloor).toBe(0.7);
  });

  it.each([
    ["each preset matches itself", "smooth", "medium", {}, "smooth"],
    ["balanced on a high machine", "balanced", "high", {}, "balanced"],
    ["within 0.01", "balanced", "medium", { worldDetail: 0.805 }, "balanced"],
    ["0.01 off is hand-tuned", "balanced", "medium", { qualityFloor: 0.61 }, null],
    ["manual mode is hand-tuned", "sharp", null, { mode: "manual" }, null],
    ["30 fps is hand-tuned", "smooth", null, { targetFps: 30 }, null],
  ] as const)("%s", (_n, preset, tier, over, expected) => {
    const s = settings({ tier, ...presetSettings(preset, tier), ...over });
    expect(matchPreset(s)).toBe(expected);
  });

  it("a tier change can change which preset matches", () => {
    // High balanced = floor 0.7, detail 1, no low-end: the same values as sharp on any tier.
    const s = settings({ ...presetSettings("balanced", "high"), tier: "high" });
    expect(matchPreset(s)).toBe("balanced");
    expect(matchPreset({ ...s, tier: "low" })).toBe("sharp");
    expect(matchPreset({ ...s, tier: "medium" })).toBe("sharp");
  });
});

describe("QualityController", () => {
  /** Feeds `sec` seconds of frames at `fps`; returns the last quality. */
  const run = (c: InstanceType<typeof QualityController>, fps: number, sec: number) => {
    let q = 0;
    for (let i = 0; i < fps * sec; i++) q = c.tick(1 / fps);
    return q;
  };

  it("renders at the ceiling when the floor is above it", () => {
    const c = new QualityController(settings({ qualityFloor: 0.9, qualityCeiling: 0.5 }));
    expect(run(c, 20, 10)).toBe(0.5);
  });

  it("keeps measuring in manual mode and returns to the governor's quality after", () => {
    const s = settings({ qualityFloor: 0.3 });
    const c = new QualityController(s);
    run(c, 20, 6);
    const governed = c.rawQuality;
    expect(governed).toBeLessThan(1);
    c.apply({ ...s, mode: "manual", manualQuality: 0.9 });
    expect(run(c, 20, 3)).toBe(0.9);
    expect(c.fps).toBeCloseTo(20, 5);
    // Slow frames went on lowering the governor under the fixed quality.
    expect(c.rawQuality).toBeLessThan(governed);
    c.apply(s);
    expect(c.tick(1 / 20)).toBeCloseTo(c.rawQuality, 12);
  });

  it("carries its quality across a rebuild and halves the thresholds at 30 fps", () => {
    const s = settings({ qualityFloor: 0.2 });
    const c = new QualityController(s);
    run(c, 40, 6);
    const before = c.rawQuality;
    c.apply({ ...s, targetFps: 30 });
    expect(c.rawQuality).toBe(before);
    // 40 fps is fast enough for a 30 fps target: the quality climbs back.
    run(c, 40, 6);
    expect(c.rawQuality).toBeGreaterThan(before);
  });
});

describe("applyPerf", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a drag across 70 slider positions writes once and broadcasts once, both with the final value", () => {
    const views: number[] = [];
    const applied: number[] = [];
    const p = createPerfApplier({
      setSettings: (s) => views.push(s.qualityFloor),
      controller: () => ({ apply: (s) => applied.push(s.qualityFloor) }),
    });
    let s = settings();
    for (let i = 0; i < 70; i++) {
      s = { ...s, qualityFloor: (30 + i) / 100 };
      p.applyPerf(s);
      vi.advanceTimersByTime(16);
    }
    expect(views).toHaveLength(70);
    expect(applied).toHaveLength(70);
    expect(fake.callsOf("store_set_setting")).toHaveLength(0);
    vi.advanceTimersByTime(400);
    const writes = fake.callsOf("store_set_setting");
    const sends = fake.callsOf("plugin:event|emit_to");
    expect(writes).toHaveLength(1);
    expect(JSON.parse(writes[0].args.value as string).qualityFloor).toBe(0.99);
    expect(sends).toHaveLength(1);
    expect(sends[0].args).toMatchObject({ target: "output", event: "perf-settings" });
    expect((sends[0].args.payload as { qualityFloor: number }).qualityFloor).toBe(0.99);
  });

  it("broadcasts 100 ms after the last change, before the store write", () => {
    const p = createPerfApplier({ setSettings: () => {}, controller: () => ({ apply: () => {} }) });
    p.applyPerf(settings({ targetFps: 30 }));
    vi.advanceTimersByTime(99);
    expect(fake.callsOf("plugin:event|emit_to")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(fake.callsOf("plugin:event|emit_to")).toHaveLength(1);
    expect(fake.callsOf("store_set_setting")).toHaveLength(0);
    vi.advanceTimersByTime(200);
    expect(fake.callsOf("store_set_setting")).toHaveLength(1);
  });

  it("recalibration forgets the tier and restarts the calibration window", () => {
    const seen: (string | null)[] = [];
    const calibStart = { current: 0 };
    const p = createPerfApplier({
      setSettings: (s) => seen.push(s.tier),
      controller: () => ({ apply: () => {} }),
      calibStart,
      now: () => 12345,
    });
    p.recalibrate(settings({ tier: "high" }));
    expect(seen).toEqual([null]);
    expect(calibStart.current).toBe(12345);
  });
});
