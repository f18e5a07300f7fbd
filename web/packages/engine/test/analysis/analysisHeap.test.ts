import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { MusicalAnalyzer, type MusicalFrame } from "@tavro/engine";
import { SIM_RATE, framesOf, groove } from "./spectrumSim";

// The analyzer runs every display frame for a whole show: whatever it keeps
// must stay the same size, or the show grows until it stutters on collection.
setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;

function settledHeap(): number {
  for (let i = 0; i < 4; i++) gc();
  return process.memoryUsage().heapUsed;
}

describe("analysis heap", () => {
  it("stays flat over windows of 10,000 updates with source detection on", () => {
    // A few seconds of real spectra, replayed: copies, since the stand-in reuses its output.
    const spectra = Array.from(framesOf(groove(128, 4, -18)), (f) => Float64Array.from(f.bins));
    const a = new MusicalAnalyzer({ detectSources: true });
    let frame: MusicalFrame | undefined;
    const step = (k: number) => {
      const s = spectra[k % spectra.length];
      frame = a.update(s, s, SIM_RATE, k / 60);
    };
    for (let k = 0; k < 1000; k++) step(k);
    // Two windows of 10,000 updates: a leak grows the heap in both, while the compiler's
    // own late work (optimised code is heap too) lands in one at most.
    const h0 = settledHeap();
    for (let k = 1000; k < 11000; k++) step(k);
    const h1 = settledHeap();
    for (let k = 11000; k < 21000; k++) step(k);
    const h2 = settledHeap();
    expect(frame!.detected).toHaveLength(6);
    // one frame record is a few kilobytes; keeping even a number per update would add 80 kB
    expect(Math.min(h1 - h0, h2 - h1)).toBeLessThan(64 * 1024);
  }, 60_000);
});
