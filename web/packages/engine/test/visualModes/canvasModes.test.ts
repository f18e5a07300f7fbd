import { describe, expect, it } from "vitest";
import {
  AuroraMode,
  createVisual,
  expandPan,
  FALLBACK_RENDER_PARAMS,
  NebulaMode,
  noteHue,
  RingsMode,
  STARFIELD,
  StarfieldMode,
  type Canvas2DMode,
  type ModeInput,
  type RenderParams,
  type World,
} from "@tavro/engine";
import { constant, event, FakeCanvas, musicFrame, voice, type RecordingContext } from "./recording";
import { worldOfEnergy } from "../director/frames";

const LOOK: RenderParams = {
  ...FALLBACK_RENDER_PARAMS,
  hueBase: 200,
  hueRange: 100,
  saturation: 80,
  lightness: 60,
  bg: { r: 10.9, g: 8.2, b: 22.7 },
  intensity: 0.5,
};

const input = (frame = musicFrame(0), over: Partial<ModeInput> = {}): ModeInput => ({
  frame,
  render: LOOK,
  dt: 1 / 60,
  timeSec: frame.timeSec,
  width: 320,
  height: 180,
  ...over,
});

function attached<T extends Canvas2DMode>(mode: T): [T, RecordingContext] {
  const canvas = new FakeCanvas(320, 180);
  mode.attach(canvas.asCanvas);
  return [mode, canvas.ctx!];
}

const burstCount = (m: Canvas2DMode): number =>
  m instanceof StarfieldMode ? m.bursts.length : m instanceof RingsMode ? m.rings.length : (m as NebulaMode).orbs.length;

describe("live caps of the 2D modes", () => {
  // The cap is checked before each event, so the last event admitted may carry the count past it.
  it.each([
    ["starfield, noisy onsets (15 sparks)", () => new StarfieldMode(constant(0.5)), 0.2, 690],
    ["starfield, tonal onsets (8 sparks)", () => new StarfieldMode(constant(0.5)), 0.9, 688],
    ["rings", () => new RingsMode(), 0.5, 241],
    ["nebula", () => new NebulaMode(constant(0.5)), 0.5, 121],
  ])("%s stop adding once the cap is passed", (_name, make, tonal, expected) => {
    const mode = make();
    const burst = Array.from({ length: 300 }, (_, i) => event({ voice: i % 16, tonal, amp: 0.8 }));
    mode.update(input(musicFrame(0, [], burst), { dt: 0 }));
    expect(burstCount(mode)).toBe(expected);
    mode.update(input(musicFrame(0, [], burst), { dt: 0 }));
    expect(burstCount(mode)).toBe(expected);
  });

  it.each([
    ["starfield", () => new StarfieldMode(constant(0.5)), 0.65],
    ["rings", () => new RingsMode(), 0.6 + 0.5 * 0.7 + 0.5 * 0.4],
    ["nebula", () => new NebulaMode(constant(0.5)), 3.75],
  ])("%s adds nothing without pan events and lets what lives age out", (_name, make, life) => {
    const mode = make();
    mode.update(input(musicFrame(0, [], [event()]), { dt: 0 }));
    const born = burstCount(mode);
    expect(born).toBeGreaterThan(0);
    const steps = Math.floor(life / 0.05) - 1;
    for (let i = 1; i <= steps; i++) {
      mode.update(input(musicFrame(i * 0.05), { dt: 0.05 }));
      expect(burstCount(mode)).toBe(born);
    }
    mode.update(input(musicFrame(life), { dt: 0.2 }));
    expect(burstCount(mode)).toBe(0);
  });
});

describe("painting", () => {
  it.each([
    ["starfield", () => new StarfieldMode(constant(0.5)), 0.32],
    ["rings", () => new RingsMode(), 0.3],
    ["aurora", () => new AuroraMode(), 0.18],
    ["nebula", () => new NebulaMode(constant(0.5)), 0.1],
  ])("%s fills the truncated background at its trail opacity, then draws additively and restores", (_n, make, trail) => {
    const [mode, ctx] = attached(make());
    const voices = Array.from({ length: 16 }, (_, i) => voice(i, { amp: 0.5, onset: true, onsetStrength: 0.8 }));
    mode.update(input(musicFrame(1, voices, [event({ pan: 0.3 })]), { dt: 0.1 }));
    mode.render();
    const first = ctx.calls[0];
    expect(first.op).toBe("fillRect");
    expect(first.args).toEqual([0, 0, 320, 180]);
    expect(first.fillStyle).toBe(`rgba(10, 8, 22, ${trail})`);
    expect(first.composite).toBe("source-over");
    const marks = ctx.calls.slice(1).filter((c) => c.op === "fill" || c.op === "stroke" || c.op === "fillRect");
    expect(marks.length).toBeGreaterThan(0);
    for (const m of marks) expect(m.composite).toBe("lighter");
    expect(ctx.globalCompositeOperation).toBe("source-over");
    // Glows and marks leave the next frame's background untouched.
    expect(ctx.globalAlpha).toBe(1);
    expect(ctx.transform).toEqual([1, 0, 0, 1, 0, 0]);
  });

  it.each([
    ["starfield", () => new StarfieldMode()],
    ["rings", () => new RingsMode()],
    ["aurora", () => new AuroraMode()],
    ["nebula", () => new NebulaMode()],
  ])("%s rendered before its first update paints an empty 0 × 0 canvas", (_n, make) => {
    const [mode, ctx] = attached(make());
    mode.render();
    expect(ctx.calls.map((c) => c.op)).toEqual(["fillRect"]);
    expect(ctx.calls[0].args).toEqual([0, 0, 0, 0]);
  });

  it("the built-in families are registered with the engine", () => {
    const w = (mode: string): World => ({ ...worldOfEnergy("w", 0.5), mode });
    expect(createVisual(w("starfield"))).toBeInstanceOf(StarfieldMode);
    expect(createVisual(w("rings"))).toBeInstanceOf(RingsMode);
    expect(createVisual(w("aurora"))).toBeInstanceOf(AuroraMode);
    expect(createVisual(w("nebula"))).toBeInstanceOf(NebulaMode);
    expect(createVisual(w("shader")).id).toBe("shader");
    expect(createVisual(w("field")).id).toBe("field");
  });
});

describe("starfield", () => {
  it("places a burst at the event's pan and register and gives it the stated motion", () => {
    const mode = new StarfieldMode(constant(0.5));
    const e = event({ pan: 0.25, freq: 0.3, amp: 0.4, tonal: 0.2 });
    mode.update(input(musicFrame(0, [], [e]), { dt: 0 }));
    expect(mode.bursts).toHaveLength(15);
    const b = mode.bursts[0];
    const ez = 3.4 + 0.5 * 2.4;
    expect(b.z).toBeCloseTo(ez, 12);
    expect(b.x).toBeCloseTo((expandPan(0.25) * 2 * ez) / 1.4, 12);
    expect(b.y).toBeCloseTo(((0.5 - 0.3) * 1.6 * ez) / 1.4, 12);
    // theta = π, phi = π/2: all of the speed goes to −x.
    const speed = 1.6 * (0.5 + 0.4 * 4) * LOOK.scatter * (0.4 + 0.5 * 0.9);
    expect(b.vx).toBeCloseTo(-speed, 9);
    expect(b.vz).toBeCloseTo(-0.35 * speed, 9);
    expect(b.life).toBeCloseTo(0.65, 12);
    expect(b.hue).toBeCloseTo(noteHue(LOOK, 0.3), 12);
    expect(b.sat).toBeCloseTo(80 * (0.55 + 0.45 * 0.2), 12);
    expect(b.size).toBeCloseTo(Math.max(0.012, (0.05 - 0.3 * 0.038) * (0.7 + 0.8)) * (0.7 + 0.5 * 0.6) * 1.35, 12);
  });

  it("stands still with intensity 0 and no base travel, and flies at the stated rate otherwise", () => {
    const still = new StarfieldMode(constant(0.25));
    const look = { ...LOOK, intensity: 0, travelBase: 0 };
    still.update(input(musicFrame(0), { render: look }));
    const before = Float32Array.from(still.stars);
    for (let i = 0; i < 30; i++) still.update(input(musicFrame(i / 60), { render: look }));
    expect(still.stars).toEqual(before);

    const moving = new StarfieldMode(constant(0.25));
    const fly = { ...LOOK, intensity: 0.5, travelBase: 1, travelEnergy: 2 };
    moving.update(input(musicFrame(0), { render: fly, dt: 0 }));
    const z0 = moving.stars[2];
    moving.update(input(musicFrame(0.1), { render: fly, dt: 0.1 }));
    expect(moving.stars[2]).toBeCloseTo(z0 - 2 * 0.1, 5);
  });

  it("sends a star that passes the near plane back to the far plane", () => {
    const mode = new StarfieldMode(constant(0.5));
    mode.update(input(musicFrame(0), { dt: 0 }));
    const look = { ...LOOK, intensity: 0, travelBase: 1 };
    const z0 = mode.stars[2];
    mode.update(input(musicFrame(1), { render: look, dt: z0 - STARFIELD.near + 0.01 }));
    expect(mode.stars[2]).toBe(STARFIELD.far);
  });
});

describe("glows under many onsets", () => {
  // A seeded generator, so a failing run repeats.
  const seeded = (seed: number) => () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 4294967296;
  };

  it("the starfield makes at most a few gradients a frame after its first second of 4 random onsets a frame", () => {
    const rnd = seeded(7);
    const [mode, ctx] = attached(new StarfieldMode(seeded(11)));
    const made: number[] = [];
    for (let f = 0; f < 30 * 60; f++) {
      const events = Array.from({ length: 4 }, () => event({ voice: Math.floor(rnd() * 16), pan: rnd() * 2 - 1, freq: rnd(), amp: rnd(), tonal: rnd() }));
      ctx.reset();
      mode.update(input(musicFrame(f / 60, [], events)));
      mode.render();
      made.push(ctx.gradients().length);
    }
    expect(Math.max(...made.slice(0, 60))).toBeGreaterThan(0);
    expect(Math.max(...made.slice(60))).toBeLessThanOrEqual(3);
    expect(made.slice(120).reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(10);
  });
});

describe("rings, aurora and nebula", () => {
  it("a ring is born at the centre of the moment and grows at the stated rate", () => {
    const [mode, ctx] = attached(new RingsMode());
    const voices = [voice(0, { amp: 0.5, pan: 1 })];
    mode.update(input(musicFrame(0, voices, [event({ amp: 0.5, freq: 0.25, tonal: 1 })]), { dt: 0.1 }));
    const ring = mode.rings[0];
    expect(ring.cx).toBeCloseTo(0.62, 12);
    expect(ring.r).toBeCloseTo(0.02 + (0.7 + 0.5 * 0.8) * 0.1, 12);
    expect(ring.width0).toBeCloseTo(2 + 4 + 0.75 * 6, 12);
    mode.render();
    const stroke = ctx.ops("stroke")[0];
    const k = ring.age / ring.life;
    expect(stroke.lineWidth).toBeCloseTo(Math.max(1, ring.width0 * (1 - k)), 9);
    expect(stroke.strokeStyle).toBe(`hsla(${noteHue(LOOK, 0.25)}, ${80}%, 60%, 1)`);
    expect(stroke.globalAlpha).toBeCloseTo((1 - k) * (1 - k) * 0.8, 12);
    const arc = ctx.ops("arc").at(-1)!;
    expect(arc.args.slice(0, 3)).toEqual([0.62 * 320, 0.5 * 180, ring.r * 0.9 * 180]);
  });

  it("aurora flashes on onsets, decays, draws only audible ribbons and restarts when the voice count changes", () => {
    const [mode, ctx] = attached(new AuroraMode());
    const voices = [voice(0, { amp: 0.6, onset: true }), voice(1, { amp: 0 }), voice(2, { amp: 0.3 })];
    mode.update(input(musicFrame(0, voices), { dt: 0.1 }));
    expect(mode.flash[0]).toBe(1);
    expect(mode.amp[0]).toBeCloseTo(0.6 * (0.1 / 0.3), 6);
    mode.update(input(musicFrame(0.1, voices.map((v) => ({ ...v, onset: false }))), { dt: 0.1 }));
    expect(mode.flash[0]).toBeCloseTo(Math.exp(-0.1 / 0.25), 6);
    mode.render();
    expect(ctx.ops("stroke")).toHaveLength(2);
    // A sample every max(4, ⌊320 / 120⌋) pixels from 0 to the right edge.
    expect(ctx.ops("moveTo").length + ctx.ops("lineTo").length).toBe(2 * (320 / 4 + 1));

    mode.update(input(musicFrame(0.2, [voice(0, { amp: 0.6 })]), { dt: 0.1 }));
    expect(mode.amp).toHaveLength(1);
    expect(mode.flash[0]).toBe(0);
  });

  it("a nebula orb is born at the event's pan and register and breathes in and out", () => {
    const [mode, ctx] = attached(new NebulaMode(constant(0.5)));
    mode.update(input(musicFrame(0, [], [event({ pan: -0.25, freq: 0.7, amp: 0.5 })]), { dt: 0 }));
    const orb = mode.orbs[0];
    expect(orb.x).toBeCloseTo(0.5 - 0.5 * 0.4, 12);
    expect(orb.y).toBeCloseTo(0.3, 12);
    expect(orb.vy).toBeCloseTo(-0.004, 12);
    mode.render();
    expect(ctx.gradients()).toHaveLength(0); // envelope 0 at birth
    mode.update(input(musicFrame(1), { dt: orb.life / 2 }));
    mode.render();
    // One glow of radius 1, scaled and moved onto the orb, at the orb's opacity.
    const g = ctx.gradients()[0];
    expect(g.args).toEqual([0, 0, 0, 0, 0, 1]);
    // Glows are kept to steps of 10° of hue and 10 % of saturation.
    const hue = Math.round(orb.hue / 10) * 10;
    const sat = Math.round(orb.sat / 10) * 10;
    expect(g.stops).toEqual([[0, `hsla(${hue}, ${sat}%, 60%, 1)`], [1, `hsla(${hue}, ${sat}%, 50%, 0)`]]);
    const disc = ctx.ops("fillRect").at(-1)!;
    expect(disc.fillStyle).toBe(g);
    expect(disc.globalAlpha).toBeCloseTo(0.35, 12);
    const radius = orb.size * 180 * 1.2;
    expect(disc.transform).toEqual([radius, 0, 0, radius, orb.x * 320, orb.y * 180].map((v) => expect.closeTo(v, 9)));
    // The next picture reuses the glow.
    mode.update(input(musicFrame(1.1), { dt: 0.01 }));
    mode.render();
    expect(ctx.gradients()).toHaveLength(1);
  });
});
