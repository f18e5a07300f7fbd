// Paintbrush draws only the drops that show: a faded drop is hidden, so a
// silent canvas draws nothing.
import * as THREE from "three";
import { describe, expect, it } from "vitest";
import { stepper } from "./worldFrame";
import { PaintbrushWorld } from "../src/paintbrush";

const shown = (w: PaintbrushWorld) => {
  let n = 0;
  w.scene.traverse((o) => {
    if (o instanceof THREE.Sprite && o.visible) n++;
  });
  return n;
};

describe("Paintbrush", () => {
  it("hides every sprite in silence, shows a landed drop, and hides it again once it has faded", () => {
    const w = new PaintbrushWorld();
    const step = stepper(w);
    const silent = { voices: [], panEvents: [] };
    step(silent);
    expect(shown(w)).toBe(0);
    step({ voices: [], panEvents: [{ voice: 3, amp: 0.8, pan: 0.2, freq: 0.5 }] as never });
    expect(shown(w)).toBe(1);
    for (let i = 0; i < 60 * 12; i++) step(silent);
    expect(shown(w)).toBe(0);
  });
});
