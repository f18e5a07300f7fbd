import { describe, expect, it } from "vitest";
import { WorldRotation, WORLDS } from "@tavro/engine";
import { cuts, drive, FPS, frameAt, worldOfEnergy } from "./frames";

const A = worldOfEnergy("a", 0.4);
const B = worldOfEnergy("b", 0.5);
const C = worldOfEnergy("c", 0.6);

/** The world on screen after each cross-fade, starting with the first. */
function shown(rot: WorldRotation, seconds: number): string[] {
  const steps = drive(rot, 0, seconds * FPS);
  return [steps[0].state.world.id, ...cuts(steps).map((s) => s.state.nextWorld!.id)];
}

describe("WorldRotation", () => {
  it("shuffles once with Fisher–Yates: a constant 0 turns A, B, C into B, C, A", () => {
    const rot = new WorldRotation({ pool: [A, B, C], rng: () => 0, holdSec: 3, transitionSec: 1 });
    expect(shown(rot, 20).slice(0, 5)).toEqual(["b", "c", "a", "b", "c"]);
  });

  it("without shuffle walks the pool in order and wraps", () => {
    const rot = new WorldRotation({ pool: [A, B, C], shuffle: false, holdSec: 3, transitionSec: 1 });
    expect(shown(rot, 20).slice(0, 5)).toEqual(["a", "b", "c", "a", "b"]);
  });

  it("shuffles by default and keeps its own copy of the pool", () => {
    const pool = [A, B, C];
    const rot = new WorldRotation({ pool, rng: () => 0.999 });
    pool.reverse();
    expect(rot.update(frameAt(0)).world.id).toBe("a");
    expect(new WorldRotation({ pool: [], shuffle: false }).update(frameAt(0)).world).toBe(WORLDS[0]);
  });

  it("with hold 45 s names the next world at 29.7 s and starts the cut after 45 s", () => {
    const steps = drive(new WorldRotation({ pool: [A, B, C], shuffle: false }), 600, 600 + 50 * FPS);
    const warm = steps.find((s) => s.state.prewarmWorld !== null)!;
    const cut = cuts(steps)[0];
    // Counted from the first frame (t = 10 s).
    expect(warm.t - 10).toBeGreaterThan(29.7);
    expect(warm.t - 10).toBeLessThanOrEqual(29.7 + 1 / FPS + 1e-9);
    expect(warm.state.prewarmWorld).toBe(B);
    expect(cut.t - 10).toBeGreaterThan(45);
    expect(cut.t - 10).toBeLessThanOrEqual(45 + 1 / FPS + 1e-9);
    expect(cut.state.nextWorld).toBe(B);
    // No pre-warm world while the cross-fade runs.
    expect(steps.filter((s) => s.state.nextWorld !== null).every((s) => s.state.prewarmWorld === null)).toBe(true);
  });

  it("raises a 1 s hold to 3 s and counts the hold from the start of each cross-fade", () => {
    const steps = drive(new WorldRotation({ pool: [A, B], shuffle: false, holdSec: 1, transitionSec: 1 }), 0, 10 * FPS);
    const starts = cuts(steps).map((s) => s.i);
    expect(starts[0]).toBe(181);
    expect(starts[1] - starts[0]).toBe(181);
  });

  it("a pool of one never changes and never names a pre-warm world", () => {
    const steps = drive(new WorldRotation({ pool: [A], holdSec: 3 }), 0, 30 * FPS);
    expect(steps.every((s) => s.state.world === A && s.state.nextWorld === null && s.state.prewarmWorld === null)).toBe(true);
  });

  it("is coloured by the music: this frame's archetype, smoothed intensity, blended look, no cutPending", () => {
    const rot = new WorldRotation({ pool: [A, B], shuffle: false, holdSec: 3, transitionSec: 2 });
    const mellow = { brightness: 0.3, onsetDensity: 0.2, dynamics: 0.45, bass: 0.4, panSpread: 0.5, tonality: 0.65, energy: 0.25 };
    const steps = drive(rot, 0, 6 * FPS, () => ({ cal: mellow, buildArc: 0.5 }));
    const last = steps.at(-1)!.state;
    expect(steps[0].state.archetype).toBe("mellow");
    expect(last.intensity).toBeCloseTo(0.25 * 0.8 + 0.5 * 0.3, 3);
    expect(last).not.toHaveProperty("cutPending");
    const mid = steps.find((s) => s.state.blend > 0.45 && s.state.blend < 0.55)!.state;
    expect(mid.render.scatter).toBeCloseTo(A.motion.scatter + (B.motion.scatter - A.motion.scatter) * mid.blend, 9);
  });
});
