// Volcano Isle's bare glowing ground: its halo lies on the ground (a plane
// facing up), not a sprite turned to the viewer; it glows with its voice.
import * as THREE from "three";
import { describe, expect, it } from "vitest";
import { frameAt, stepper } from "./worldFrame";
import { VolcanoWorld } from "../src/volcano";

describe("Volcano Isle vent 7", () => {
  it("has a flat halo, 7 × 2.4, facing up, lit by its voice", () => {
    const w = new VolcanoWorld();
    const step = stepper(w);
    const f = frameAt(0);
    f.voices[7] = { ...f.voices[7], amp: 1 };
    step({ voices: f.voices });
    const vent = (w as unknown as { vents: { group: THREE.Group; sprites: THREE.Object3D[] }[] }).vents[7];
    expect(vent.group.children.some((c) => c instanceof THREE.Sprite)).toBe(false);
    const halo = vent.sprites[0] as THREE.Mesh<THREE.BufferGeometry, THREE.MeshBasicMaterial>;
    expect(halo).toBeInstanceOf(THREE.Mesh);
    halo.geometry.computeBoundingBox();
    const size = halo.geometry.boundingBox!.getSize(new THREE.Vector3());
    expect([size.x, size.y, size.z].map((v) => +v.toFixed(6))).toEqual([7, 0, 2.4]);
    expect(halo.material.opacity).toBeGreaterThan(0.3);
  });
});
