import { describe, expect, it } from "vitest";
import { KEYS, keyName, keysOf } from "./keyOfMusic";
import { SIM_RATE, loopInKey, renderChords } from "./spectrumSim";

describe("MusicalAnalyzer: key of generated music", () => {
  it.each(KEYS)("keeps %s over 20 s of a four-chord loop with drums", (_name, tonic, mode) => {
    const seen: string[] = [];
    keysOf(renderChords(loopInKey(tonic, mode), 1, 20, -12, { bpm: 120 }), (f, t) => {
      const k = keyName(f.key.tonic, f.key.mode);
      if (t > 5 && k !== seen[seen.length - 1]) seen.push(k);
    });
    // the first entry is the key held at 5 s; every further one is a change
    expect(seen.length - 1).toBeLessThanOrEqual(2);
    expect(seen[seen.length - 1]).toBe(keyName(tonic, mode));
  }, 60000);

  it("follows a change of key within 8 s", () => {
    const a = renderChords(loopInKey(0, "major"), 1, 16, -12, { bpm: 120 });
    const b = renderChords(loopInKey(6, "major"), 1, 16, -12, { bpm: 120 });
    const track = new Float32Array(a.length + b.length);
    track.set(a);
    track.set(b, a.length);
    let at16 = "";
    let settled = Infinity;
    keysOf(track, (f, t) => {
      const k = keyName(f.key.tonic, f.key.mode);
      if (t < 16) at16 = k;
      else if (k === "F# major" && settled === Infinity) settled = t;
      else if (k !== "F# major") settled = Infinity;
    });
    expect(at16).toBe("C major");
    expect(settled - 16).toBeLessThan(8);
  }, 60000);

  it("puts the bar line where the chords change, under four-on-the-floor drums", () => {
    // one chord per bar of 120 BPM from 0.1 s, when the drums start; a bar
    // line within 0.2 s of a change is on the right beat of the four
    const chords = renderChords(loopInKey(2, "major"), 2, 24.1, -12, { bpm: 120 });
    const track = new Float32Array(chords.length);
    track.set(chords.subarray(0, chords.length - Math.round(0.1 * SIM_RATE)), Math.round(0.1 * SIM_RATE));
    const downbeats: number[] = [];
    keysOf(track, (f, t) => {
      if (t > 12 && f.beat!.onDownbeat) downbeats.push(t);
    });
    expect(downbeats.length).toBeGreaterThanOrEqual(5);
    for (const t of downbeats) {
      const off = (t - 0.1) % 2;
      expect(Math.min(off, 2 - off)).toBeLessThan(0.2);
    }
  }, 60000);
});
