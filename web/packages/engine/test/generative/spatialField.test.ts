import { describe, expect, it } from "vitest";
import {
  bandStats,
  getPreset,
  PRESETS,
  SpatialField,
  SpatialFieldMode,
  type SourceFrame,
  type SpatialBand,
  type SpatialBands,
} from "@tavro/engine";
import { constant, draws, FakeCanvas, musicFrame, voice } from "../visualModes/recording";

const SIGNATURE = getPreset("signature");

/** Sixteen bands, all at one pan and level; the rest silent unless given. */
function bands(amp: number, pan: number, n = 16): SpatialBands {
  return { voices: Array.from({ length: n }, () => ({ amp, pan, flatness: 0.5 })), width: 0.5 };
}

function source(id: string, over: Partial<SourceFrame> = {}): SourceFrame {
  return {
    id, label: id, kind: "perc", provenance: "estimated-band", confidence: 0.5, active: true,
    amp: 0.5, onset: false, onsetStrength: 0, pan: 0, brightness: 0.5, hue: 0.3, ...over,
  };
}

describe("spawn positions", () => {
  it.each([
    ["hard left", -1, 0],
    ["centre", 0, 0.5],
    ["hard right", 1, 1],
  ])("the first preset spawns a %s sound (pan %s) at x %s", (_n, pan, x) => {
    // Draws of 0.5 make every jitter 0 and keep the rate draw from adding a particle.
    const field = new SpatialField(constant(0.5));
    field.update(bands(0, pan), SIGNATURE, 0);
    field.update(bands(0.5, pan), SIGNATURE, 0.1);
    expect(field.particles.length).toBeGreaterThan(0);
    for (const p of field.particles) expect(p.x).toBeCloseTo(x, 12);
    // The kick ring has no speed of its own: only the drift back towards the centre.
    const kick = field.particles.find((p) => p.emitter.name === "kick")!;
    expect(kick.vx).toBeCloseTo(-Math.sign(pan) * 0.02, 12);
    expect(kick.vy).toBeCloseTo(0, 12);
  });

  it("presences of a hard-left sound settle at the left edge", () => {
    const field = new SpatialField(constant(0.5));
    for (let i = 0; i < 600; i++) field.update(bands(0.4, -1), SIGNATURE, i / 60);
    const canvas = new FakeCanvas(320, 180);
    field.render(canvas.ctx as unknown as CanvasRenderingContext2D, 320, 180, 10, 0);
    // Each presence is a glow disc: its transform moves the unit glow to the presence.
    const presences = canvas.ctx!.ops("fillRect").slice(0, field.bandPresences.size);
    expect(presences).toHaveLength(3);
    for (const g of presences) expect(g.transform[4]).toBeCloseTo(0, 2);
  });

  it("a fountain sound near the centre shoots from a random side towards the middle", () => {
    const fountain = getPreset("fountain");
    for (const [side, x0] of [[0.2, 0], [0.8, 1]] as const) {
      // Three rate draws of the silent first step, the bass rate draw (0.5: no extra drop), then the side.
      const field = new SpatialField(draws([0.5, 0.5, 0.5, 0.5, side, 0.5]));
      field.update(bands(0, 0.0001), fountain, 0);
      field.update({ voices: [{ amp: 0.3, pan: 0.0001, flatness: 0 }, ...bands(0, 0, 15).voices], width: 0.5 }, fountain, 0.1);
      const drop = field.particles[0];
      expect(drop.x).toBeCloseTo(x0, 12);
      expect(Math.sign(drop.vx)).toBe(x0 === 0 ? 1 : -1);
      expect(drop.vy).toBeLessThan(0);
      expect(drop.gravity).toBe(0.9);
    }
  });
});

describe("field state", () => {
  it("switching presets clears particles, band presences and previous amplitudes but keeps source presences", () => {
    const field = new SpatialField(constant(0.5));
    field.update(bands(0, 0), SIGNATURE, 0, null, [source("kick")]);
    field.update(bands(0.6, 0), SIGNATURE, 0.1, null, [source("kick")]);
    expect(field.particles.length).toBeGreaterThan(0);
    expect(field.bandPresences.size).toBe(3);
    field.update(bands(0, 0), getPreset("rainfall"), 0.2, null, [source("kick")]);
    expect(field.particles).toHaveLength(0);
    expect(field.bandPresences.size).toBe(0);
    expect([...field.prevAmp.keys()]).toEqual(["low", "mid", "high"]);
    expect(field.sourcePresences.has("kick")).toBe(true);
  });

  it("a vanished source fades by the glide each step and goes below 0.002; an inactive one stays", () => {
    const field = new SpatialField(constant(0.5));
    for (let i = 0; i < 200; i++) field.update(bands(0.1, 0), SIGNATURE, i / 60, null, [source("kick", { amp: 0.5 }), source("bass", { amp: 0.5 })]);
    const amp = field.sourcePresences.get("kick")!.amp;
    field.update(bands(0.1, 0), SIGNATURE, 4, null, [source("bass", { active: false })]);
    expect(field.sourcePresences.get("kick")!.amp).toBeCloseTo(amp * 0.96, 12);
    let steps = 1;
    while (field.sourcePresences.has("kick")) {
      field.update(bands(0.1, 0), SIGNATURE, 4 + steps / 60, null, [source("bass", { active: false })]);
      steps++;
    }
    expect(amp * 0.96 ** steps).toBeLessThan(0.002);
    expect(amp * 0.96 ** (steps - 1)).toBeGreaterThanOrEqual(0.002);
    expect(field.sourcePresences.get("bass")!.amp).toBeLessThan(0.002);
    // A frame without a source list fades what is left; below the floor it goes.
    field.update(bands(0.1, 0), SIGNATURE, 9);
    expect(field.sourcePresences.has("bass")).toBe(false);
  });

  it("takes hue and solidity as given, pulses on onsets and reports paint records above the floor", () => {
    const field = new SpatialField(constant(0.5));
    field.update(bands(0, 0), SIGNATURE, 0, null, [source("drums", { provenance: "real-stem", amp: 0.1, onset: true, onsetStrength: 0.7, pan: 0, brightness: 0.25, hue: 0.6 })]);
    const p = field.sourcePresences.get("drums")!;
    expect(p.solidity).toBe(1);
    expect(p.pulse).toBe(0.7);
    expect(field.sourcePaint()).toEqual([]); // 0.04 of the way to 0.1 is below the silence floor
    for (let i = 1; i < 40; i++) field.update(bands(0, 0), SIGNATURE, i / 60, null, [source("drums", { provenance: "real-stem", amp: 0.1, pan: 0, brightness: 0.25, hue: 0.6 })]);
    expect(p.pulse).toBeCloseTo(0.7 * 0.86 ** 39, 12);
    const [paint] = field.sourcePaint();
    expect(paint).toMatchObject({ id: "drums", x: 0.5, hue: 0.6, solidity: 1 });
    expect(paint.y).toBeCloseTo(0.75, 12);
    expect(paint.size).toBeCloseTo(0.02 + p.amp * 0.16, 12);
  });

  it("without voices spawns and prunes nothing, and old particles fade to invisible in render", () => {
    const field = new SpatialField(constant(0.5));
    field.update(bands(0, 0), SIGNATURE, 0);
    field.update(bands(0.6, 0), SIGNATURE, 0.1);
    const n = field.particles.length;
    expect(n).toBeGreaterThan(0);
    field.update({ voices: [], width: 0 }, SIGNATURE, 60);
    expect(field.particles).toHaveLength(n);
    const canvas = new FakeCanvas(320, 180);
    field.render(canvas.ctx as unknown as CanvasRenderingContext2D, 320, 180, 60, 1 / 60);
    const drawn = canvas.ctx!.calls.filter((c) => (c.op === "fill" || c.op === "stroke" || c.op === "fillRect") && c.composite === "lighter");
    // Only the three presences draw; every particle is past its life.
    expect(drawn).toHaveLength(3);
  });

  it("a clock that goes back (the control page loaded again) drops the particles born after it and draws none of them", () => {
    const field = new SpatialField(constant(0.5));
    field.update(bands(0, 0), SIGNATURE, 100);
    field.update(bands(0.6, 0), SIGNATURE, 100.1);
    expect(field.particles.length).toBeGreaterThan(0);
    // With no voices nothing is pruned; the render leaves them out.
    field.update({ voices: [], width: 0 }, SIGNATURE, 1);
    const canvas = new FakeCanvas(320, 180);
    field.render(canvas.ctx as unknown as CanvasRenderingContext2D, 320, 180, 1, 1 / 60);
    const drawn = canvas.ctx!.calls.filter((c) => (c.op === "fill" || c.op === "stroke" || c.op === "fillRect") && c.composite === "lighter");
    expect(drawn).toHaveLength(3);
    field.update(bands(0, 0), SIGNATURE, 1.1);
    expect(field.particles.every((p) => p.birth <= 1.1)).toBe(true);
  });

  it("never holds more than 480 particles", () => {
    const field = new SpatialField(constant(0.1));
    const explosions = getPreset("explosions");
    for (let i = 0; i < 200; i++) field.update(bands(i % 2 ? 0.9 : 0, 0), explosions, i * 0.001);
    expect(field.particles).toHaveLength(480);
  });
});

describe("band statistics and presets", () => {
  const v = (amps: number[], pans: number[] = amps.map(() => 0)): SpatialBand[] => amps.map((amp, i) => ({ amp, pan: pans[i], flatness: 0 }));
  it.each([
    ["amp-weighted pan and centroid", v([0.2, 0.6, 0, 0], [-1, 1, 0, 0]), 0, 0.5, { amp: 0.4, pan: 0.5, freq: 0.1875 }],
    ["at least one voice wide", v([0.8, 0.4, 0, 0]), 0.3, 0.35, { amp: 0.4, pan: 0, freq: 0.25 }],
    ["silent band: pan 0, the band's middle", v([0, 0, 0, 0]), 0.5, 1, { amp: 0, pan: 0, freq: 0.75 }],
    ["voices missing past the end count 0", v([0.6]), 0, 0.5, { amp: 0.6, pan: 0, freq: 0 }],
  ])("%s", (_n, voices, from, to, expected) => {
    const out = { amp: 0, pan: 0, freq: 0 };
    bandStats(voices, from, to, out);
    expect(out.amp).toBeCloseTo(expected.amp, 12);
    expect(out.pan).toBeCloseTo(expected.pan, 12);
    expect(out.freq).toBeCloseTo(expected.freq, 12);
  });

  it("has the six presets, the first being the default", () => {
    expect(PRESETS.map((p) => p.id)).toEqual(["signature", "explosions", "fountain", "aurora", "bursts", "rainfall"]);
    expect(getPreset("nope")).toBe(PRESETS[0]);
    expect(getPreset(undefined)).toBe(PRESETS[0]);
  });

  it("the field mode feeds voices as bands and paints at the preset's trail", () => {
    const mode = new SpatialFieldMode("bursts", constant(0.5));
    const canvas = new FakeCanvas(200, 100);
    mode.attach(canvas.asCanvas);
    const voices = Array.from({ length: 16 }, (_, i) => voice(i, { amp: 0.5, pan: 0.2, tonal: 0.25 }));
    mode.update({ frame: musicFrame(1, voices), render: { ...mode["render2d"], bg: { r: 1, g: 2, b: 3 } }, dt: 1 / 60, timeSec: 1, width: 200, height: 100 });
    mode.render();
    expect(mode.preset.id).toBe("bursts");
    expect(mode.field.lastPresetId).toBe("bursts");
    expect(canvas.ctx!.calls[0].fillStyle).toBe("rgba(1, 2, 3, 0.22)");
    expect(new SpatialFieldMode("unknown").preset.id).toBe("signature");
  });
});
