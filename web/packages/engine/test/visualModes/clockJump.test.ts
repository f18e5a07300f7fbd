// The output window draws frames stamped with the control window's clock, which starts again
// from zero when the control page loads again; the output's renderers keep running through
// that. Every 2D mode and shader scene is stepped across such a jump (frames at 300 s, then at
// 0.5 s, while the output's own clock goes on) and must keep drawing sane pictures and the
// hits played after it.
import { describe, expect, it } from "vitest";
import {
  AuroraMode,
  FALLBACK_RENDER_PARAMS,
  getShader,
  NebulaMode,
  PRESETS,
  RingsMode,
  SHADERS,
  ShaderUniforms,
  SpatialFieldMode,
  StarfieldMode,
  type Canvas2DMode,
  type MusicalFrame,
  type RenderParams,
} from "@tavro/engine";
import { event, FakeCanvas, musicFrame, RecordingContext, voice } from "./recording";

const LOOK: RenderParams = { ...FALLBACK_RENDER_PARAMS, intensity: 0.7 };
const STEP = 1 / 60;
const STEPS = 90;
const HIT_EVERY = 12;

/** The control clock at step i of a run starting at `from`; hits every HIT_EVERY steps. */
function controlFrame(from: number, i: number): MusicalFrame {
  const t = from + i * STEP;
  const hit = i % HIT_EVERY === 0;
  const voices = Array.from({ length: 16 }, (_, v) =>
    voice(v, { amp: hit ? 0.85 : 0.05, pan: v % 2 ? 0.6 : -0.6, tonal: v / 16, onset: hit, onsetStrength: hit ? 0.9 : 0 }),
  );
  // Two hits a time keep the modes below their live caps.
  const events = hit ? [voices[0], voices[8]].map((v) => event({ voice: v.index, pan: v.pan, freq: v.index / 16, amp: 0.85, tonal: v.tonal, timeSec: t })) : [];
  const bpm = 120;
  const beats = (t * bpm) / 60;
  return musicFrame(t, voices, events, {
    energy: 0.6,
    cal: { ...musicFrame(0).cal, energy: 0.6 },
    beat: {
      bpm,
      confidence: 0.9,
      beatPhase: beats % 1,
      barPhase: (beats / 4) % 1,
      onBeat: hit,
      onDownbeat: hit,
      barIndex: Math.floor(beats / 4),
    },
  });
}

/** What a real canvas refuses or silently drops, as texts. */
function faults(ctx: RecordingContext): string[] {
  const out: string[] = [];
  for (const c of ctx.calls) {
    const nums = c.args.filter((a): a is number => typeof a === "number");
    if (nums.some((n) => !Number.isFinite(n))) out.push(`${c.op}(${nums.join(",")})`);
    if (c.op === "arc" && (c.args[2] as number) < 0) out.push(`arc radius ${c.args[2]}`);
    if (!Number.isFinite(c.globalAlpha) || !Number.isFinite(c.lineWidth)) out.push(`${c.op} alpha ${c.globalAlpha} width ${c.lineWidth}`);
  }
  for (const g of ctx.gradients()) {
    if (g.args.some((n) => !Number.isFinite(n)) || g.args[2] < 0 || g.args[5] < 0) out.push(`gradient(${g.args.join(",")})`);
  }
  return out;
}

interface ModeCase {
  make(): Canvas2DMode;
  /** How much of what the hits spawn is alive (or flashing) now. */
  live(mode: Canvas2DMode): number;
}

const MODES: [string, ModeCase][] = [
  ["starfield", { make: () => new StarfieldMode(), live: (m) => (m as StarfieldMode).bursts.length }],
  ["rings", { make: () => new RingsMode(), live: (m) => (m as RingsMode).rings.length }],
  ["nebula", { make: () => new NebulaMode(), live: (m) => (m as NebulaMode).orbs.length }],
  ["aurora", { make: () => new AuroraMode(), live: (m) => Math.max(...(m as AuroraMode).flash) }],
  ...PRESETS.map((p): [string, ModeCase] => [
    `field ${p.id}`,
    { make: () => new SpatialFieldMode(p.id), live: (m) => (m as SpatialFieldMode).field.particles.length },
  ]),
];

describe("a control clock that goes back (the control page loaded again)", () => {
  it.each(MODES)("%s keeps drawing, finite and sized, and draws the hits after the jump", (_name, c) => {
    const mode = c.make();
    const canvas = new FakeCanvas(320, 180);
    mode.attach(canvas.asCanvas);
    let outT = 1000;
    const step = (frame: MusicalFrame) => {
      outT += STEP;
      canvas.ctx!.reset();
      mode.update({ frame, render: LOOK, dt: STEP, timeSec: outT, width: 320, height: 180 });
      mode.render();
      return faults(canvas.ctx!);
    };
    for (let i = 0; i < STEPS; i++) expect(step(controlFrame(300, i))).toEqual([]);
    // The first frame after the jump carries no hit: what the hits then spawn is new.
    for (let i = 1; i < STEPS; i++) {
      const before = c.live(mode);
      expect(step(controlFrame(0.5, i))).toEqual([]);
      if (i % HIT_EVERY === 0) expect(c.live(mode), `hit at step ${i} after the jump`).toBeGreaterThan(before);
    }
  });

  it.each(SHADERS.map((s) => [s.id]))("shader scene %s keeps finite uniforms and flashes on the hits after the jump", (id) => {
    const u = new ShaderUniforms(getShader(id));
    let outT = 1000;
    const uniforms = () => [
      ...Object.values(u).flatMap((v) => (typeof v === "number" ? [v] : Array.isArray(v) || v instanceof Float32Array ? Array.from(v as ArrayLike<number>) : [])),
    ];
    const step = (frame: MusicalFrame) => {
      outT += STEP;
      u.update(frame, LOOK, STEP, outT, 320, 180);
      return uniforms().filter((n) => !Number.isFinite(n));
    };
    for (let i = 0; i < STEPS; i++) expect(step(controlFrame(300, i))).toEqual([]);
    for (let i = 1; i < STEPS; i++) {
      expect(step(controlFrame(0.5, i))).toEqual([]);
      if (i % HIT_EVERY === 0) {
        expect(u.onset).toBeCloseTo(0.85, 6);
        expect(u.vFlash[0]).toBeCloseTo(0.9, 6);
      }
    }
  });
});
