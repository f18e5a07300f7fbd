// Abyss's comb jelly: its rows take their hue steps from the voice colour and
// their saturation and lightness in the sRGB HSL space the voice colour lives in.
import * as THREE from "three";
import { describe, expect, it } from "vitest";
import "./worldFrame";
import { OceanWorld } from "../src/ocean";

describe("Abyss comb jelly", () => {
  it("rows at sRGB lightness 0.55 and saturation min(1, 1.2·s + 0.2) of the voice colour", () => {
    const w = new OceanWorld() as unknown as { jelly: THREE.MeshStandardMaterial; makeCreature(k: number): { group: THREE.Group; drive: (d: { a: number; fl: number; c: THREE.Color; t: number; dt: number }) => void } };
    w.jelly = new THREE.MeshStandardMaterial();
    const c = w.makeCreature(13);
    const voice = new THREE.Color().setHSL(0.3, 0.5, 0.6, THREE.SRGBColorSpace);
    c.drive({ a: 0.5, fl: 0, c: voice, t: 0, dt: 1 / 60 });
    const rows: THREE.MeshStandardMaterial[] = [];
    c.group.traverse((o) => {
      if (o instanceof THREE.Mesh && o.geometry instanceof THREE.TorusGeometry) rows.push(o.material);
    });
    expect(rows).toHaveLength(4);
    const hsl = { h: 0, s: 0, l: 0 };
    rows.forEach((m, i) => {
      m.emissive.getHSL(hsl, THREE.SRGBColorSpace);
      expect(hsl.l).toBeCloseTo(0.55, 4);
      expect(hsl.s).toBeCloseTo(0.8, 4);
      expect(hsl.h).toBeCloseTo((0.3 + 0.12 * i) % 1, 4);
    });
  });
});
