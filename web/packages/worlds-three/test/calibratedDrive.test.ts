// Lights that follow the calibrated features (placed on the room's own range)
// and not the raw readings, and Inner Voyage's neuron firing on the piece's
// flash.
import { describe, expect, it } from "vitest";
import { silentCalibratedFeatures, type MusicalFrame } from "@tavro/engine";
import { frameAt, stepper } from "./worldFrame";
import { ElderwoodWorld } from "../src/elderwood";
import { InnerBodyWorld } from "../src/innerbody";

/** Raw readings at `raw`, calibrated ones at `calibrated`. */
function split(raw: number, calibrated: number): Partial<MusicalFrame> {
  return {
    bass: raw, energy: raw, brightness: raw,
    cal: { ...silentCalibratedFeatures(), dynamics: 0.5, bass: calibrated, energy: calibrated, brightness: calibrated },
  };
}

describe("Elderwood reads the calibrated features", () => {
  it("creek, mist, fireflies, swarms and canopy lights rise with the calibrated level, not the raw one", () => {
    const read = (raw: number, calibrated: number) => {
      const w = new ElderwoodWorld();
      const step = stepper(w);
      for (let i = 0; i < 3; i++) step(split(raw, calibrated));
      return {
        creek: w.creekEmissive, mist: w.mistOpacity, fireflies: w.fireflyOpacity,
        swarm: Math.max(...w.swarmOpacity), canopy: w.canopyOpacity,
      };
    };
    const calHigh = read(0, 1);
    const rawHigh = read(1, 0);
    for (const k of Object.keys(calHigh) as (keyof typeof calHigh)[]) {
      if (k === "swarm" && calHigh.swarm === 0 && rawHigh.swarm === 0) continue;
      expect(calHigh[k], k).toBeGreaterThan(rawHigh[k]);
    }
  });
});

describe("Inner Voyage's neuron", () => {
  it("fires on the piece flash: a middling onset fires it during a rush, not without", () => {
    const fire = (rush: number) => {
      const w = new InnerBodyWorld();
      const step = stepper(w);
      for (let i = 0; i < 3; i++) step();
      expect(w.neuronPulse).toBeNull();
      w.adrenaline = rush;
      const f = frameAt(0);
      f.voices[1] = { ...f.voices[1], onset: true, onsetStrength: 0.55 };
      step({ voices: f.voices });
      return w.neuronPulse !== null;
    };
    expect(fire(0)).toBe(false);
    expect(fire(1)).toBe(true);
  });
});
