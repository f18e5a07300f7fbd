import { describe, expect, it } from "vitest";
import {
  COMPOSITE_FLOAT_UNIFORMS,
  COMPOSITE_FRAGMENT_SRC,
  DEFAULT_TARGETS,
  EngineHost,
  ReactiveRuntime,
  advanceRig,
  createSource,
  emptyAudioFrame,
  syntheticAudioFrame,
  type AudioFrame,
} from "@tavro/engine";

const frame = (over: Partial<AudioFrame> = {}): AudioFrame => ({ ...emptyAudioFrame(), ...over });

describe("reactive bindings", () => {
  it("a pulsed beat on zoom gives 1.3 on the beat, then 1 + 0.3 · 0.85ⁿ", () => {
    const rt = new ReactiveRuntime([{ input: "beat", curve: "pulse", gain: 0.3, release: 0.85, target: "zoom" }]);
    expect(rt.evaluate(frame({ beat: true })).zoom).toBeCloseTo(1.3, 12);
    for (let n = 1; n <= 10; n++) expect(rt.evaluate(frame()).zoom).toBeCloseTo(1 + 0.3 * Math.pow(0.85, n), 12);
  });

  it.each([
    ["linear", 0.5, 0.5],
    ["exp", 0.5, 0.25],
    ["log", 0.25, 0.5],
    ["smoothstep", 0.5, 0.5],
    ["pulse", -1, 0],
    ["exp", -1, 0],
    ["linear", -0.5, 0], // below the smoothed 0 it decays: max(goal, 0 · release)
    ["unknown", 0.4, 0.4],
  ])("curve %s of %f is %f", (curve, x, want) => {
    const rt = new ReactiveRuntime([{ input: "energy", curve, gain: 1, target: "hue" }]);
    expect(rt.evaluate(frame({ energy: x })).hue).toBeCloseTo(want, 12);
  });

  it("reads every input: flags, onsets, energy, bands, and 0 for an unknown name", () => {
    const audio = syntheticAudioFrame(0);
    const inputs = ["beat", "onset", "downbeat", "kick", "snare", "hats", "energy", "lowMid", "nope", "toString"];
    const rt = new ReactiveRuntime(inputs.map((input) => ({ input, gain: 1, target: "glitch" })));
    const want = 1 + 1 + 1 + 1 + 0 + 1 + audio.energy + audio.bands.lowMid;
    expect(rt.evaluate(audio).glitch).toBeCloseTo(want, 12);
  });

  it("adds several bindings to one target on its default, with baseline, gain scale and a slow attack", () => {
    const rt = new ReactiveRuntime([
      { input: "kick", gain: 1, baseline: 0.1, target: "brightness" },
      { input: "energy", gain: 2, attack: 0.5, target: "brightness" },
      { input: "kick", gain: 1, target: "no such target" },
    ]);
    const t = rt.evaluate(frame({ energy: 0.5, onsets: { kick: 0.4, snare: 0, hats: 0 } }), { gainScale: 2 });
    // 1 + (0.4 · 2 + 0.1) + (0.5 · 2 · 2) · (1 − 0.5)
    expect(t.brightness).toBeCloseTo(1 + 0.9 + 1, 12);
    const { brightness, ...rest } = t;
    const { brightness: _b, ...defaults } = DEFAULT_TARGETS;
    expect(rest).toEqual(defaults);
    expect(brightness).toBeGreaterThan(1);
  });

  it("tuning's attack and release override every binding's; non-finite inputs give finite targets", () => {
    const rt = new ReactiveRuntime([{ input: "energy", gain: 1, attack: 0, release: 0.85, target: "shake" }]);
    rt.evaluate(frame({ energy: 1 }), { attack: 0.5 });
    expect(rt.evaluate(frame({ energy: 0 }), { release: 0.5 }).shake).toBeCloseTo(0.25, 12);
    expect(Number.isFinite(rt.evaluate(frame({ energy: NaN })).shake)).toBe(true);
  });
});

describe("layer rig", () => {
  it("advances phase, pan and turn by speed × (1 + cameraSpeed)", () => {
    const layer = { phase: 0, pan: 0.99, turn: 0 };
    const targets = { ...DEFAULT_TARGETS, cameraSpeed: 1, cameraTurn: 0.5 };
    advanceRig(layer, { kind: "pan", baseSpeed: 0.5, path: { turn: 2 } }, targets, 0.5);
    expect(layer.phase).toBeCloseTo(0.5, 12);
    expect(layer.pan).toBeCloseTo((0.99 + 0.5 * 0.05) % 1, 12);
    expect(layer.turn).toBeCloseTo(Math.sin(0.25) * 0.5 * 0.2 + Math.sin(0.5 * 2 * 0.1) * 0.15, 12);
  });
});

describe("engine host and sources", () => {
  it("refuses a canvas that only offers WebGL 1", () => {
    const canvas = { width: 4, height: 4, getContext: (kind: string) => (kind === "webgl2" ? null : {}) };
    expect(() => new EngineHost(canvas as never)).toThrow("WebGL2 is required for the visual engine");
  });

  it("refuses unknown source kinds by name", () => {
    expect(() => createSource({ kind: "webcam", ref: "x" })).toThrow("source kind not supported in skeleton: webcam");
  });

  it("declares every float uniform the shader reads", () => {
    expect(COMPOSITE_FLOAT_UNIFORMS).toHaveLength(22);
    for (const u of COMPOSITE_FLOAT_UNIFORMS) expect(COMPOSITE_FRAGMENT_SRC).toContain(`uniform float ${u};`);
  });
});
