import { afterEach, describe, expect, it } from "vitest";
import * as bundled from "@tavro/engine";
import { BUNDLED_ENGINE, Engine, registerOtaVisual, setEngine } from "@tavro/ota-client";
import { appWorlds, registerAppWorlds } from "./index";

const HIDDEN = ["tulip-pipeline", "tulip-hybrid", "tulip-splat", "calibration-grid"];

afterEach(() => setEngine(BUNDLED_ENGINE));

describe("application worlds", () => {
  it("lists the built-in catalogue without the four hidden worlds, plus the source field once", () => {
    registerAppWorlds();
    registerAppWorlds();
    expect(Engine.WORLDS.filter((w) => w.id === "source-field")).toHaveLength(1);
    expect(Engine.WORLDS).toHaveLength(51);
    const ids = appWorlds().map((w) => w.id);
    expect(ids).toHaveLength(47);
    expect(ids).toContain("source-field");
    for (const h of HIDDEN) expect(ids).not.toContain(h);
    expect(ids).toEqual(Engine.WORLDS.map((w) => w.id).filter((id) => !HIDDEN.includes(id)));
    expect(Engine.WORLDS.find((w) => w.id === "source-field")).toEqual({
      id: "source-field",
      name: "Source Field",
      archetype: "mainstream",
      mode: "field",
      fieldId: "signature",
      palette: { hueBase: 285, hueRange: 200, saturation: 84, lightness: 60, bg: { r: 6, g: 7, b: 14 } },
      motion: { travelBase: 1, travelEnergy: 2.2, scatter: 1, starDensity: 0.9 },
    });
  });

  it("reads whichever engine is live at the call", () => {
    const own = [{ ...bundled.WORLDS[0], id: "dl-a" }, { ...bundled.WORLDS[1], id: "calibration-grid" }];
    const registry = [...own];
    setEngine({
      ...bundled,
      WORLDS: registry,
      registerWorld: (w: bundled.World) => {
        const i = registry.findIndex((x) => x.id === w.id);
        if (i >= 0) registry[i] = w;
        else registry.push(w);
      },
    } as typeof bundled);
    registerAppWorlds();
    expect(appWorlds().map((w) => w.id)).toEqual(["dl-a", "source-field"]);
  });

  it("a downloaded world accepted by registration joins the list at once", () => {
    const world = { ...bundled.WORLDS[0], id: "dl-lagoon", name: "Lagoon", mode: "visual" };
    const mode = { id: "dl-lagoon", attach() {}, update() {}, render() {}, dispose() {} };
    expect(registerOtaVisual({ default: { create: () => mode, meta: { world }, requires: { engineApi: "^1.4.0" } } })).toBe(true);
    expect(appWorlds().at(-1)?.id).toBe("dl-lagoon");
  });
});
