// The beat grid on a steady 120 BPM kick over a pad, through the whole analysis chain, at
// the frame cadences a loaded machine gives the loop. Prints when it locks (tempo within
// 1.5 BPM at confidence over 0.5) and its lowest confidence from 10 s on. The last cases
// play the same music with dropouts, as the live capture's jitter buffer plays it when
// the page's main thread stalls for longer than its cushion.
// Run: cd web && npx vite-node bench/steadyKick.bench.ts
import { kickOverPad, runGrid, withDropouts } from "../packages/engine/test/analysis/steadyKick";

const music = kickOverPad(120, 60);
const dropped = withDropouts(music);
const cadences: [string, (rnd: () => number) => number, Float32Array?][] = [
  ["60 fps", () => 1 / 60],
  ["60 fps, one frame in five 50 ms", (rnd) => (rnd() < 0.2 ? 0.05 : 1 / 60)],
  ["30 fps, 33-53 ms frames", (rnd) => 1 / 30 + rnd() * 0.02],
  ["10-20 fps, 50-100 ms frames", (rnd) => 0.05 + rnd() * 0.05],
  ["60 fps, with dropouts", () => 1 / 60, dropped],
  ["30 fps, 33-53 ms frames, with dropouts", (rnd) => 1 / 30 + rnd() * 0.02, dropped],
];
for (const [name, dt, played] of cadences) {
  const r = runGrid(played ?? music, 120, dt);
  const trace = r.perSecond.filter((_, i) => i % 5 === 4).map((s, i) => `${(i + 1) * 5}s ${s.bpm.toFixed(1)}/${s.conf.toFixed(2)}`);
  console.log(`${name.padEnd(40)} locked at ${r.lockedAt < 0 ? "never" : r.lockedAt.toFixed(1) + " s"}, lowest confidence after 10 s ${r.minConfAfter10.toFixed(2)}`);
  console.log(`  ${trace.join("  ")}`);
}
