// Per-mode step time in JavaScript only (no GPU, no real canvas): each
// renderer's update over two minutes of the demo groove at 60 fps, and the
// JavaScript cost of its paint calls into a context that draws nothing.
// Run: cd web && npx vite-node bench/modes.bench.ts
import {
  AuroraMode,
  FALLBACK_RENDER_PARAMS,
  getShader,
  NebulaMode,
  PRESETS,
  RingsMode,
  ShaderMode,
  SpatialFieldMode,
  StarfieldMode,
  SyntheticMusic,
  type ModeCanvas,
  type MusicalFrame,
  type VisualMode,
} from "@tavro/engine";

const FPS = 60;
const FRAMES = 2 * 60 * FPS;
const W = 1280;
const H = 720;

const music = new SyntheticMusic();
const frames: MusicalFrame[] = [];
for (let i = 0; i < FRAMES; i++) frames.push(music.frame(i / FPS));

// A 2D context that accepts every call and draws nothing.
const gradient = { addColorStop() {} };
const nullCtx = new Proxy({} as Record<string, unknown>, {
  get: (t, k) => (k in t ? t[k as string] : k === "createRadialGradient" ? () => gradient : () => {}),
  set: (t, k, v) => ((t[k as string] = v), true),
});
const canvas = { width: W, height: H, getContext: (k: string) => (k === "2d" ? nullCtx : null) } as unknown as ModeCanvas;

function measure(name: string, make: () => VisualMode, paint: boolean): void {
  const mode = make();
  if (paint) mode.attach(canvas);
  const up = new Float64Array(FRAMES);
  const pt = new Float64Array(FRAMES);
  const look = { ...FALLBACK_RENDER_PARAMS, intensity: 0.6, richness: 0.6 };
  for (let i = 0; i < FRAMES; i++) {
    const input = { frame: frames[i], render: look, dt: 1 / FPS, timeSec: i / FPS, width: W, height: H };
    const t0 = performance.now();
    mode.update(input);
    const t1 = performance.now();
    if (paint) mode.render();
    up[i] = t1 - t0;
    pt[i] = performance.now() - t1;
  }
  const stats = (a: Float64Array) => {
    const s = Array.from(a).sort((x, y) => x - y);
    const mean = s.reduce((x, y) => x + y, 0) / s.length;
    const us = (ms: number) => (ms * 1000).toFixed(1).padStart(7);
    return `mean${us(mean)}  p99${us(s[Math.floor(s.length * 0.99)])}`;
  };
  console.log(`${name.padEnd(18)} µs/frame  update: ${stats(up)}   paint (JS): ${paint ? stats(pt) : "   n/a"}`);
}

for (let round = 0; round < 2; round++) {
  console.log(round === 0 ? "warm-up round" : `measured round: ${FRAMES} frames of the demo groove at ${W}×${H}`);
  measure("starfield", () => new StarfieldMode(), true);
  measure("rings", () => new RingsMode(), true);
  measure("aurora", () => new AuroraMode(), true);
  measure("nebula", () => new NebulaMode(), true);
  // The shader mode's update works out its uniforms; drawing is the GPU's.
  measure("shader (uniforms)", () => new ShaderMode(getShader("burners")), false);
  for (const p of PRESETS) measure(`field:${p.id}`, () => new SpatialFieldMode(p.id), true);
}
