// The beat grid on a steady 120 BPM kick over a pad, through the whole analysis chain, at
// the frame cadences a loaded machine gives the loop. Prints when it locks (tempo within
// 1.5 BPM at confidence over 0.5) and its lowest confidence from 10 s on.
// Run: cd web && npx vite-node bench/steadyKick.bench.ts
import { kickOverPad, runGrid } from "../packages/engine/test/analysis/steadyKick";

const music = kickOverPad(120, 60);
const cadences: [string, (rnd: () => number) => number][] = [
  ["60 fps", () => 1 / 60],
  ["60 fps, one frame in five 50 ms", (rnd) => (rnd() < 0.2 ? 0.05 : 1 / 60)],
  ["30 fps, 33-53 ms frames", (rnd) => 1 / 30 + rnd() * 0.02],
  ["10-20 fps, 50-100 ms frames", (rnd) => 0.05 + rnd() * 0.05],
];
for (const [name, dt] of cadences) {
  const r = runGrid(music, 120, dt);
  const trace = r.perSecond.filter((_, i) => i % 5 === 4).map((s, i) => `${(i + 1) * 5}s ${s.bpm.toFixed(1)}/${s.conf.toFixed(2)}`);
  console.log(`${name.padEnd(34)} locked at ${r.lockedAt < 0 ? "never" : r.lockedAt.toFixed(1) + " s"}, lowest confidence after 10 s ${r.minConfAfter10.toFixed(2)}`);
  console.log(`  ${trace.join("  ")}`);
}
