import { afterEach, describe, expect, it, vi } from "vitest";
import type { VisualMode, World } from "@tavro/engine";
import { Engine, otaModeFactory, registerOtaVisual } from "@tavro/ota-client";
import * as App from "@tavro/worlds-three";
import * as Sdk from "@tavro/world-sdk";

const mode = (id: string): VisualMode => ({ id, attach() {}, update() {}, render() {}, dispose() {} });
const world = (id: string, over: Partial<World> = {}): World => ({
  id, name: id, archetype: "mellow", mode: "three",
  palette: { hueBase: 10, hueRange: 20, saturation: 50, lightness: 50, bg: { r: 0, g: 0, b: 0 } },
  motion: { travelBase: 1, travelEnergy: 1, scatter: 1, starDensity: 1 },
  ...over,
});

afterEach(() => {
  App.setWorldDetail(1);
  App.setAssetBase("");
  vi.restoreAllMocks();
});

describe("defineWorld", () => {
  it("stamps contract 1 and names a 3D world's variant after its id; the registry files it under three:lagoon", () => {
    const def = Sdk.defineWorld({ meta: { world: world("lagoon") }, create: () => mode("lagoon-mode") });
    expect(def.contract).toBe(Sdk.WORLD_PROTOCOL);
    expect(def.contract).toBe(1);
    expect(def.meta.world.threeId).toBe("lagoon");
    expect(registerOtaVisual(def)).toBe(true);
    expect(Engine.modeKey(def.meta.world)).toBe("three:lagoon");
    expect(otaModeFactory(world("lagoon", { threeId: "lagoon" })).id).toBe("lagoon-mode");
  });

  it("keeps a contract of its own, which the registry then refuses without requires", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const def = Sdk.defineWorld({ meta: { world: world("lagoon-2", { threeId: "own" }) }, create: () => mode("x"), contract: 2 });
    expect(def.contract).toBe(2);
    expect(def.meta.world.threeId).toBe("own");
    expect(registerOtaVisual(def)).toBe(false);
  });

  it("leaves worlds of other modes without a variant", () => {
    const def = Sdk.defineWorld({ meta: { world: world("flat", { mode: "visual" }) }, create: () => mode("x") });
    expect(def.meta.world.threeId).toBeUndefined();
  });
});

describe("the SDK's own page state", () => {
  it("the application's detail scale and asset base do not reach it, nor do its own reach the application", () => {
    App.setWorldDetail(0.5);
    App.setAssetBase("https://app.example/");
    expect(Sdk.worldDetail()).toBe(1);
    expect(Sdk.scaleCount(100)).toBe(100);
    expect(Sdk.assetUrl("/models/fish.glb")).toBe("/models/fish.glb");
    Sdk.setWorldDetail(0.3);
    expect(App.worldDetail()).toBe(0.5);
    Sdk.setWorldDetail(1);
    expect(Sdk.ThreeWorldMode).not.toBe(App.ThreeWorldMode);
  });
});
