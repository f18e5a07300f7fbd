import { describe, expect, it } from "vitest";
import { MusicalAnalyzer, type MusicalFrame } from "@tavro/engine";
import { KEYS, keyName, keysOf } from "./keyOfMusic";
import { SIM_RATE, cadence, renderChords } from "./spectrumSim";

const BINS = 1024;
const RATE = 48000;

describe("MusicalAnalyzer: key of generated music", () => {
  it.each(KEYS)("names an I–IV–V–I cadence with bass in %s at −40, −23 and −6 dBFS", (_name, tonic, mode) => {
    for (const db of [-40, -23, -6]) {
      const key = keysOf(renderChords(cadence(tonic, mode), 1, 8, db)).key;
      expect(keyName(key.tonic, key.mode), `${db} dBFS`).toBe(keyName(tonic, mode));
      expect(key.strength).toBeGreaterThan(0.6);
    }
  }, 60000);

  it("calls a flat spectrum, white noise and silence keyless", () => {
    const a = new MusicalAnalyzer();
    const even = new Float64Array(BINS).fill(0.6);
    let f: MusicalFrame | undefined;
    for (let k = 0; k < 300; k++) f = a.update(even, even, RATE, k / 60);
    expect(f!.chroma).toEqual(new Array(12).fill(0));
    expect(f!.key.strength).toBeLessThan(0.05);

    let seed = 11;
    const white = Float32Array.from({ length: 4 * SIM_RATE }, () => 0.2 * (((seed = (seed * 16807) % 2147483647) / 2147483647) * 2 - 1));
    expect(keysOf(white).key.strength).toBeLessThan(0.05);
    expect(keysOf(new Float32Array(2 * SIM_RATE)).key).toEqual({ tonic: 0, mode: "major", strength: 0 });
  }, 60000);
});
