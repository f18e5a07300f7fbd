// A hand-made musical frame and a world stepped without a renderer: `build()`
// fills the scene, `update()` runs the world's frame logic, and the test reads
// the world's state. Canvas painting is stubbed (see fakeCanvas).
import { FALLBACK_RENDER_PARAMS, silentCalibratedFeatures, type MusicalFrame, type RenderParams, type SourceFrame } from "@tavro/engine";
import { installFakeCanvas } from "./fakeCanvas";

installFakeCanvas();

export function frameAt(timeSec: number, over: Partial<MusicalFrame> = {}): MusicalFrame {
  const cal = { ...silentCalibratedFeatures(), energy: 0.5, dynamics: 0.5 };
  const voices = Array.from({ length: 16 }, (_, index) => ({
    index, freq: index / 15, amp: 0.2, pan: 0, logCrest: 1, tonal: 0.5, onset: false, onsetStrength: 0,
  })) as unknown as MusicalFrame["voices"];
  return {
    timeSec, voices, panEvents: [], energy: 0.5, width: 0.5, bass: 0.5, brightness: 0.5, panSpread: 0.5, tonality: 0.5,
    dynamics: 0.5, onsetDensity: 0.5, activeVoices: 16, buildArc: 0, chroma: new Array(12).fill(0),
    key: { tonic: 0, mode: "major", strength: 0 }, cal, ...over,
  };
}

export function source(id: string, kind: string, amp: number, onset = false, strength = 0.9): SourceFrame {
  return {
    id, label: id, kind, provenance: "real-stem", confidence: 0.9, active: amp > 0.05, amp, onset,
    onsetStrength: onset ? strength : 0, pan: 0.3, brightness: 0.5, hue: 0.3,
  };
}

interface Steppable { build(): void; update(input: unknown): void }

/** Builds `w` and returns a stepper: each call ticks one frame of `dt` seconds. */
export function stepper<W>(w: W, render: Partial<RenderParams> = {}, dt = 1 / 60): (over?: Partial<MusicalFrame>) => W {
  const s = w as unknown as Steppable;
  s.build();
  let t = 0;
  return (over = {}) => {
    t += dt;
    s.update({ frame: frameAt(t, over), render: { ...FALLBACK_RENDER_PARAMS, ...render }, dt, timeSec: t, width: 1280, height: 720 });
    return w;
  };
}
