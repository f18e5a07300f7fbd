import { describe, expect, it } from "vitest";
import { blendRenderParams, modeKey, registerWorld, worldEnergy, worldRenderParams, WORLDS, type World } from "@tavro/engine";
import { worldOfEnergy } from "./frames";

// id, render key, energy to three places, in catalogue order.
const CATALOGUE: [string, string, number][] = [
  ["neon-pulse", "starfield", 0.774],
  ["aurora-drift", "aurora", 0.363],
  ["deep-bass", "rings", 0.742],
  ["still-waters", "nebula", 0.387],
  ["hyperdrive", "shader:tunnel", 0.768],
  ["bass-citadel", "shader:burners", 0.727],
  ["liquid-dream", "shader:silk", 0.393],
  ["symphony-hall", "shader:symphony", 0.373],
  ["crystal-prism", "shader:kaleido", 1.0],
  ["lost-valley", "three:dinos", 0.671],
  ["moonlit-lake", "three:lake", 0.375],
  ["magical-forest", "three:magicforest", 0.345],
  ["starship", "three:starship", 0.762],
  ["snow-pass", "three:snowpass", 0.455],
  ["caribbean-shore", "three:beach", 0.357],
  ["coral-reef", "three:reef", 0.397],
  ["tulip-pipeline", "three:tulip-pipeline", 0.339],
  ["tulip-stylized", "three:tulip-stylized", 0.339],
  ["tulip-hybrid", "three:tulip-hybrid", 0.339],
  ["tulip-splat", "three:tulip-splat", 0.339],
  ["living-painting", "three:painting", 0.375],
  ["gem-cave", "three:gemcave", 0.683],
  ["fireworks-bay", "three:fireworks", 0.758],
  ["volcano-isle", "three:volcano", 0.703],
  ["storm-front", "three:storm", 1.0],
  ["drone-show", "three:drones", 0.419],
  ["sacred-geometry", "three:coaster", 0.928],
  ["earth-orbit", "three:orbit", 0.319],
  ["river-run", "three:river", 0.419],
  ["golden-fields", "three:fields", 0.415],
  ["canyon-drive", "three:canyon", 0.707],
  ["dune-sea", "three:desert", 0.695],
  ["verdant", "three:jungle", 0.385],
  ["abyss", "three:ocean", 0.409],
  ["star-voyage", "three:spaceflight", 0.774],
  ["night-drive-3d", "three:cityride", 0.774],
  ["starfarer", "three:starfarer", 0.774],
  ["elderwood", "three:elderwood", 0.367],
  ["painted-canyon", "three:canyon2", 0.707],
  ["alpine-pass", "three:alpine", 0.455],
  ["midnight-drive", "three:nightcity", 0.774],
  ["weeping-willow", "shader:willow", 0.363],
  ["digital-rain", "three:coderain", 0.964],
  ["source-code", "three:sourcecode", 0.93],
  ["source-subway", "three:subway", 0.964],
  ["inner-voyage", "three:innerbody", 0.717],
  ["cosmic-eye", "three:cosmiceye", 0.465],
  ["calibration-grid", "three:calibgrid", 0.518],
  ["paintbrush", "three:paintbrush", 0.618],
  ["spectrum", "three:spectrum", 0.518],
];

const baseWorld = (over: Partial<World>): World => ({ ...worldOfEnergy("w", 0.5), ...over });

describe("built-in catalogue", () => {
  it("holds the fifty worlds in their fixed order", () => {
    expect(WORLDS.map((w) => w.id)).toEqual(CATALOGUE.map((c) => c[0]));
    expect(new Set(WORLDS.map((w) => w.id)).size).toBe(50);
  });

  it.each(CATALOGUE.map((c, i) => [i + 1, ...c] as const))("#%i %s: key %s, energy %f", (n, id, key, energy) => {
    const w = WORLDS[n - 1];
    expect(w.id).toBe(id);
    expect(modeKey(w)).toBe(key);
    expect(Number(worldEnergy(w).toFixed(3))).toBe(energy);
  });

  it("carries the shader parameters and the shared tulip look", () => {
    const byId = (id: string) => WORLDS.find((w) => w.id === id)!;
    expect(byId("hyperdrive").shaderParams).toEqual({ speed: 1.4, twist: 0.8, detail: 1 });
    expect(byId("crystal-prism").shaderParams).toEqual({ segments: 8, zoom: 1.2 });
    expect(byId("weeping-willow").shaderParams).toEqual({ wind: 1, droop: 1.1, glow: 1.2 });
    expect(byId("neon-pulse").shaderParams).toBeUndefined();
    expect(byId("dune-sea").palette.bg).toEqual({ r: 201, g: 138, b: 78 });
    expect(byId("deep-bass").motion).toEqual({ travelBase: 0.9, travelEnergy: 2.2, scatter: 1.35, starDensity: 0.7 });
    // The tulip rows share one look, but each row owns its records: editing one must not edit the others.
    expect(byId("tulip-splat").palette).toEqual(byId("tulip-pipeline").palette);
    expect(byId("tulip-splat").palette).not.toBe(byId("tulip-pipeline").palette);
    expect(WORLDS.some((w) => w.rampSec !== undefined)).toBe(false);
  });
});

describe("modeKey", () => {
  it.each([
    ["three without a variant", { mode: "three" }, "three:default"],
    ["shader without a scene", { mode: "shader" }, "shader:default"],
    ["field with a preset", { mode: "field", fieldId: "signature" }, "field:signature"],
    ["field without a preset", { mode: "field" }, "field:default"],
    ["a shared 2D grammar ignores the id", { mode: "nebula", id: "x" }, "nebula"],
    ["a downloaded family gets its own key", { mode: "lava", id: "lamp" }, "lava:lamp"],
    ["a downloaded family without an id", { mode: "lava", id: "" }, "lava:default"],
  ] as const)("%s", (_, over, key) => {
    expect(modeKey(baseWorld(over as Partial<World>))).toBe(key);
  });
});

describe("worldEnergy", () => {
  it("gives an unknown archetype 0.5 and clamps to 0..1", () => {
    const odd = baseWorld({ archetype: "polka" as World["archetype"], motion: { travelBase: 0, travelEnergy: 0, scatter: 0, starDensity: 0 } });
    expect(worldEnergy(odd)).toBeCloseTo(0.36, 12);
    expect(worldEnergy(baseWorld({ archetype: "extreme", motion: { travelBase: 0, travelEnergy: 9, scatter: 9, starDensity: 0 } }))).toBe(1);
  });
});

describe("blend", () => {
  const hue = (h: number, shaderParams?: Record<string, number>) =>
    baseWorld({ palette: { hueBase: h, hueRange: 100, saturation: 50, lightness: 50, bg: { r: 0, g: 0, b: 0 } }, shaderParams });

  it.each([
    [350, 10, 0.5, 0],
    [10, 350, 0.5, 0],
    [0, 180, 0.5, 270],
    [90, 270, 0.25, 45],
    [300, 60, 0.5, 0],
    [-30, -30, 0, 330],
    [720, 10, 0, 0],
    [20, 40, 1, 40],
  ])("hue %f → %f at %f is %f (the short way round)", (from, to, t, expected) => {
    expect(blendRenderParams(hue(from), hue(to), t, 0, 0, 0.5).hueBase).toBeCloseTo(expected, 9);
  });

  it("interpolates the rest linearly and passes intensity, density and richness through", () => {
    const a = WORLDS[0];
    const b = WORLDS[2];
    const r = blendRenderParams(a, b, 0.25, 0.7, 0.3, 0.9);
    expect(r.hueRange).toBeCloseTo(200 + (95 - 200) * 0.25, 9);
    expect(r.bg.r).toBeCloseTo(10 + (16 - 10) * 0.25, 9);
    expect(r.scatter).toBeCloseTo(1 + 0.35 * 0.25, 9);
    expect([r.intensity, r.density, r.richness]).toEqual([0.7, 0.3, 0.9]);
    expect(r).not.toHaveProperty("shaderParams");
  });

  it("holds a parameter that only one side has and fills in from the other", () => {
    const from = hue(0, { speed: 1.4, twist: 0.8 });
    const to = hue(0, { twist: 0, glow: 2 });
    for (const t of [0, 0.5, 1]) {
      const p = blendRenderParams(from, to, t, 0, 0, 0.5).shaderParams!;
      expect(p.speed).toBe(1.4);
      expect(p.glow).toBe(2);
      expect(p.twist).toBeCloseTo(0.8 * (1 - t), 12);
    }
    expect(blendRenderParams(from, hue(0), 0.7, 0, 0, 0.5).shaderParams).toEqual({ speed: 1.4, twist: 0.8 });
  });

  it("worldRenderParams is the world's own look, hue normalised, richness 0.5 by default", () => {
    const w = hue(-30, { speed: 2 });
    const r = worldRenderParams(w, 0.4, 0.6);
    expect(r.hueBase).toBe(330);
    expect(r.richness).toBe(0.5);
    expect(r.shaderParams).toEqual({ speed: 2 });
    expect(r.shaderParams).not.toBe(w.shaderParams);
  });
});

describe("registerWorld", () => {
  it("replaces a row in place by id, appends a new one, and is harmless twice", () => {
    const before = WORLDS.length;
    const at = WORLDS.findIndex((w) => w.id === "abyss");
    const replaced = { ...WORLDS[at], name: "Abyss II" };
    registerWorld(replaced);
    expect(WORLDS.length).toBe(before);
    expect(WORLDS[at]).toBe(replaced);

    const extra = worldOfEnergy("extra-world", 0.5);
    registerWorld(extra);
    registerWorld(extra);
    expect(WORLDS.length).toBe(before + 1);
    expect(WORLDS[WORLDS.length - 1]).toBe(extra);
  });
});
