// Director step time per frame over ten minutes of the demo groove at 60 fps,
// against the full catalogue. Run: cd web && npx vite-node bench/director.bench.ts
// The max column includes the garbage collector's pauses (the prepared frames
// keep a large heap alive); p99 is the figure for the step itself.
import { Director, SyntheticMusic, WorldRotation, type MusicalFrame } from "@tavro/engine";

const FPS = 60;
const FRAMES = 10 * 60 * FPS;

function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Frames are made up front so only the step itself is timed.
const music = new SyntheticMusic();
const frames: MusicalFrame[] = [];
for (let i = 0; i < FRAMES; i++) frames.push(music.frame(i / FPS));

function measure(name: string, step: (f: MusicalFrame) => unknown): void {
  const times = new Float64Array(FRAMES);
  let cuts = 0;
  let prevNext: unknown = null;
  for (let i = 0; i < FRAMES; i++) {
    const t0 = performance.now();
    const s = step(frames[i]) as { nextWorld: unknown };
    times[i] = performance.now() - t0;
    if (s.nextWorld && !prevNext) cuts++;
    prevNext = s.nextWorld;
  }
  const sorted = Array.from(times).sort((a, b) => a - b);
  const us = (ms: number) => (ms * 1000).toFixed(1).padStart(7);
  const mean = sorted.reduce((a, b) => a + b, 0) / FRAMES;
  console.log(
    `${name.padEnd(10)} frames ${FRAMES}  cuts ${String(cuts).padStart(3)}  µs/frame: mean${us(mean)}  p50${us(sorted[FRAMES >> 1])}` +
      `  p99${us(sorted[Math.floor(FRAMES * 0.99)])}  max${us(sorted[FRAMES - 1])}`,
  );
}

for (let round = 0; round < 2; round++) {
  console.log(round === 0 ? "warm-up round" : "measured round");
  const director = new Director({ rng: seeded(1), minHoldSec: 22, maxHoldSec: 70, transitionSec: 3, firstHoldSec: 10 });
  measure("director", (f) => director.update(f, 1 / FPS));
  const rotation = new WorldRotation({ rng: seeded(1), holdSec: 20 });
  measure("rotation", (f) => rotation.update(f, 1 / FPS));
}
