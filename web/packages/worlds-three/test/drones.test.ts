// Drone Show's pure parts: the form chooser, the forms' geometry, the cluster hash and the comets.
import { describe, expect, it } from "vitest";
import * as THREE from "three";
import { FALLBACK_RENDER_PARAMS } from "@tavro/engine";
import { palColor } from "../src/base";
import { clusterOf, cometAt, DroneShowWorld, N_DRONES, N_FORMS, palRgb } from "../src/drones";

const at = (buf: Float32Array, i: number) => [buf[i * 3], buf[i * 3 + 1], buf[i * 3 + 2]];

describe("Drone Show", () => {
  it("nextForm never picks one of the last four forms and reaches every form", () => {
    const w = new DroneShowWorld();
    const picks: number[] = [];
    for (let k = 0; k < 4000; k++) {
      const before = [...w.recent];
      const f = w.nextForm();
      expect(before).not.toContain(f);
      picks.push(f);
      expect(w.recent).toEqual(picks.slice(-4));
    }
    expect(new Set(picks).size).toBe(N_FORMS);
  });

  it("the forms have their sizes: sphere radius 26, cube half-size 15, pentagram radius 24, flower circles of 8.6", () => {
    const w = new DroneShowWorld();
    const buf = new Float32Array(N_DRONES * 3);
    w.fillTargets(buf, 0);
    for (const i of [0, 100, 1800, 3599]) {
      const [x, y, z] = at(buf, i);
      expect(Math.hypot(x, y, z / 0.6)).toBeCloseTo(26, 3);
    }
    w.fillTargets(buf, 10);
    for (let i = 0; i < N_DRONES; i += 37) {
      const p = at(buf, i).map(Math.abs);
      // On an edge: at least two coordinates at the half-size.
      expect(p.filter((c) => Math.abs(c - 15) < 1e-3).length).toBeGreaterThanOrEqual(2);
    }
    w.fillTargets(buf, 8);
    const [px, py] = at(buf, 0);
    expect([px, py].map((v) => +v.toFixed(3))).toEqual([0, 24]);
    w.fillTargets(buf, 2);
    // Drone 0 walks the centre circle, drone 1 the first ring's circle at angle 0.
    expect(Math.hypot(...at(buf, 0).slice(0, 2))).toBeCloseTo(8.6, 3);
    expect(Math.hypot(buf[3] - 8.6, buf[4])).toBeCloseTo(8.6, 3);
    for (let f = 0; f < N_FORMS; f++) {
      w.fillTargets(buf, f);
      expect(buf.every(Number.isFinite), `form ${f}`).toBe(true);
    }
  });

  it("a glyph form without a raster puts every drone at the centre", () => {
    const w = new DroneShowWorld();
    const buf = new Float32Array(N_DRONES * 3).fill(9);
    w.fillTargets(buf, 11);
    expect(buf.every((v) => v === 0)).toBe(true);
  });

  it.each([
    // k 107 → 11, i 105 → 14, c 99 → 5, k 107 → 6
    ["kick", 6],
    ["ab", 1],
    ["", 0],
  ])("source %j owns cluster %i", (id, c) => {
    expect(clusterOf(id as string)).toBe(c);
  });

  it("comets fall off with the circular distance", () => {
    expect(cometAt(0.3, 0.3)).toBeCloseTo(1.8, 12);
    expect(cometAt(0.02, 0.98)).toBeCloseTo(1.8 * Math.exp(-70 * 0.04), 9);
    expect(cometAt(0.1, 0.6)).toBe(0);
  });

  it("the swarm's palette colour is palColor's, in linear RGB", () => {
    const render = { ...FALLBACK_RENDER_PARAMS, hueBase: 200, hueRange: 220, saturation: 82, lightness: 62 };
    const a = new THREE.Color();
    const b = new THREE.Color();
    for (const t of [0, 0.13, 0.5, 0.77, 0.999]) {
      palColor(render, t, a);
      palRgb(render, t, b);
      for (const k of ["r", "g", "b"] as const) expect(Math.abs(a[k] - b[k])).toBeLessThan(1e-3);
    }
  });
});
