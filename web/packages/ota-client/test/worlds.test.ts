import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { registerVisualFactory, WORLDS, type VisualMode, type World } from "@tavro/engine";
import {
  BUNDLED_ENGINE,
  Engine,
  isVisualModule,
  otaModeFactory,
  registerOtaVisual,
  registerOtaWorld,
  setEngine,
  setThreeWorldsModeFactory,
  visualModuleId,
  type EngineNamespace,
} from "@tavro/ota-client";

const mode = (id: string): VisualMode => ({ id, attach() {}, update() {}, render() {}, dispose() {} });

const world = (id: string, over: Partial<World> = {}): World => ({
  id,
  name: id,
  archetype: "mellow",
  mode: "visual",
  palette: { hueBase: 10, hueRange: 20, saturation: 50, lightness: 50, bg: { r: 0, g: 0, b: 0 } },
  motion: { travelBase: 1, travelEnergy: 1, scatter: 1, starDensity: 1 },
  ...over,
});

const visual = (w: World, extra: Record<string, unknown> = { contract: 1 }, tag = w.id) => ({
  create: () => mode(tag),
  meta: { world: w },
  ...extra,
});

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  warn.mockRestore();
  setEngine(BUNDLED_ENGINE);
});

describe("module names", () => {
  it.each([
    ["world:reef", true],
    ["field:signature@1.0.0", true],
    ["visual:lava", true],
    ["engine-core", false],
    ["worlds:reef", false],
  ])("%s is a visual module: %s", (name, ok) => {
    expect(isVisualModule(name)).toBe(ok);
  });

  it.each([
    ["world:reef@1.2.0", "reef"],
    ["world:reef", "reef"],
    ["visual:a:b@2.0.0", "a:b"],
    ["@scope", "@scope"],
    ["reef@1.0.0", "reef"],
  ])("%s holds the world id %s", (name, id) => {
    expect(visualModuleId(name)).toBe(id);
  });
});

describe("registerOtaVisual", () => {
  const NOT_VISUAL = "[tavro·ota] visual package rejected: not a visual module";

  it.each<[string, unknown, string | null]>([
    ["requires engineApi ^1.2.0", visual(world("ok-caret"), { requires: { engineApi: "^1.2.0" } }), null],
    ["requires every contract at once", visual(world("ok-all"), { requires: { MusicalFrame: "~1.2.0", worldProtocol: ">=1.0.0", castProtocol: "*" } }), null],
    ["no requires, contract 1", visual(world("ok-legacy")), null],
    ["the default export", { default: visual(world("ok-default")) }, null],
    ["requires engineApi ^2.0.0", visual(world("bad-major"), { requires: { engineApi: "^2.0.0" } }), '[tavro·ota] visual "bad-major" rejected: incompatible ({"engineApi":"^2.0.0"})'],
    ["requires a contract this engine lacks", visual(world("bad-name"), { requires: { fluxApi: "*" } }), '[tavro·ota] visual "bad-name" rejected: incompatible ({"fluxApi":"*"})'],
    ["no requires, contract 2", visual(world("bad-contract"), { contract: 2 }), '[tavro·ota] visual "bad-contract" rejected: incompatible (contract 2)'],
    ["neither requires nor contract", visual(world("bad-none"), {}), '[tavro·ota] visual "bad-none" rejected: incompatible (contract undefined)'],
    ["no create", { meta: { world: world("x") }, contract: 1 }, NOT_VISUAL],
    ["create is not a function", { create: 3, meta: { world: world("x") }, contract: 1 }, NOT_VISUAL],
    ["no meta", { create: () => mode("x"), contract: 1 }, NOT_VISUAL],
    ["a world without an id", visual(world("")), NOT_VISUAL],
    ["nothing at all", null, NOT_VISUAL],
  ])("%s", (_, module, warning) => {
    const before = WORLDS.slice();
    const ok = registerOtaVisual(module);
    expect(ok).toBe(warning === null);
    if (warning === null) {
      expect(warn).not.toHaveBeenCalled();
      expect(WORLDS.length).toBe(before.length + 1);
    } else {
      expect(warn).toHaveBeenCalledExactlyOnceWith(warning);
      expect(WORLDS).toEqual(before);
    }
  });

  it("completes a 3D or field world's variant from its id, in the module's own record", () => {
    const three = world("glacier", { mode: "three" });
    const field = world("swirl", { mode: "field" });
    expect(registerOtaWorld(visual(three))).toBe(true);
    expect(registerOtaVisual(visual(field))).toBe(true);
    expect(three.threeId).toBe("glacier");
    expect(field.fieldId).toBe("swirl");
    expect(otaModeFactory(WORLDS.find((w) => w.id === "glacier")!).id).toBe("glacier");
  });

  it("refuses a render key owned by another world; the owner may take it over again", () => {
    const reef = WORLDS.find((w) => w.id === "coral-reef")!;
    expect(registerOtaVisual(visual(world("reef-a", { mode: "three", threeId: "reef" }), { contract: 1 }, "reef-a v1"))).toBe(true);
    // The downloaded renderer wins over the built-in 3D world of the same key.
    expect(otaModeFactory(reef).id).toBe("reef-a v1");

    const count = WORLDS.length;
    expect(registerOtaVisual(visual(world("reef-b", { mode: "three", threeId: "reef" })))).toBe(false);
    expect(warn).toHaveBeenCalledExactlyOnceWith('[tavro·ota] visual "reef-b" rejected: modeKey three:reef already claimed by "reef-a"');
    expect(WORLDS.length).toBe(count);

    const newer = world("reef-a", { mode: "three", threeId: "reef", name: "Reef A 2" });
    expect(registerOtaVisual(visual(newer, { contract: 1 }, "reef-a v2"))).toBe(true);
    expect(WORLDS.length).toBe(count);
    expect(WORLDS.find((w) => w.id === "reef-a")).toBe(newer);
    expect(otaModeFactory(reef).id).toBe("reef-a v2");
  });

  it("reads the live engine's contracts and catalogue at the moment of use", () => {
    const rows: World[] = [];
    const live = {
      ...BUNDLED_ENGINE,
      ENGINE_CONTRACTS: { ...BUNDLED_ENGINE.ENGINE_CONTRACTS, engineApi: "2.1.0" },
      WORLDS: rows,
      registerWorld: (w: World) => void rows.push(w),
    } as EngineNamespace;
    setEngine(live);
    expect(Engine).toBe(live);
    expect(registerOtaVisual(visual(world("next-gen"), { requires: { engineApi: "^2.0.0" } }))).toBe(true);
    expect(rows.map((w) => w.id)).toEqual(["next-gen"]);
    expect(BUNDLED_ENGINE.WORLDS.some((w) => w.id === "next-gen")).toBe(false);
    setEngine(BUNDLED_ENGINE);
    expect(Engine).toBe(BUNDLED_ENGINE);
  });
});

describe("otaModeFactory", () => {
  registerVisualFactory("lava", () => mode("engine-lava"));
  registerVisualFactory("starfield", () => mode("engine-starfield"));

  it("without a family registry in the live engine, the built-in families serve through the 3D factory", () => {
    const old = { ...BUNDLED_ENGINE, hasVisualFactory: undefined, createVisual: undefined } as unknown as EngineNamespace;
    setEngine(old);
    expect(otaModeFactory(world("lamp", { mode: "lava" })).id).toBe("engine-lava");
    expect(otaModeFactory(world("odd", { mode: "polka" })).id).toBe("engine-starfield");
  });

  it("asks the downloaded renderer first, then the live engine's families, then the 3D factory", () => {
    const three: string[] = [];
    setThreeWorldsModeFactory((w) => {
      three.push(w.id);
      return mode("three-" + (w.threeId ?? "default"));
    });
    expect(registerOtaVisual(visual(world("own-lava", { mode: "lava" }), { contract: 1 }, "downloaded-lava"))).toBe(true);

    expect(otaModeFactory(world("own-lava", { mode: "lava" })).id).toBe("downloaded-lava");
    // Another lava world has its own key ("lava:" + id), so the engine's family serves it.
    expect(otaModeFactory(world("lamp", { mode: "lava" })).id).toBe("engine-lava");
    expect(otaModeFactory(WORLDS.find((w) => w.id === "dune-sea")!).id).toBe("three-desert");
    expect(otaModeFactory(world("odd", { mode: "polka" })).id).toBe("three-default");
    expect(three).toEqual(["dune-sea", "odd"]);
  });
});
