// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import * as bundled from "@tavro/engine";
import { BUNDLED_ENGINE, Engine, setEngine, type EngineNamespace } from "@tavro/ota-client";

const sent = vi.hoisted(() => [] as string[]);
vi.mock("../diag", () => ({ diag: (t: string) => void sent.push(t) }));

const { guardEngineRegression, teeOtaConsole } = await import("./index");
const { installedAtStart } = await import("./nextStart");

afterEach(() => {
  sent.length = 0;
  setEngine(BUNDLED_ENGINE);
});

describe("module console forwarding", () => {
  it("sends marked information and warnings with the window's scope, first argument only; policy refusals too", () => {
    const infoSpy = vi.spyOn(console, "info").mockImplementation(() => {});
    const warnSpy = vi.spyOn(console, "warn").mockImplementation(() => {});
    teeOtaConsole("output");
    teeOtaConsole("main");
    console.info("[tavro·ota] world:a@1.0.0 registered");
    console.warn("[tavro·ota] init failed — running bundled", new Error("boom"));
    console.warn("unrelated");
    console.info({ not: "text" });
    expect(infoSpy).toHaveBeenCalledTimes(2);
    expect(warnSpy).toHaveBeenCalledTimes(2);
    const ev = new Event("securitypolicyviolation") as Event & { violatedDirective: string; blockedURI: string };
    Object.assign(ev, { violatedDirective: "script-src", blockedURI: "" });
    document.dispatchEvent(ev);
    expect(sent).toEqual([
      "(output) [tavro·ota] world:a@1.0.0 registered",
      "(output) [tavro·ota] init failed — running bundled",
      "ota/csp(output): script-src blocked (inline)",
    ]);
  });
});

describe("engine regression guard", () => {
  const live = (engineApi: unknown) => ({ ...bundled, ENGINE_CONTRACTS: { ...bundled.ENGINE_CONTRACTS, engineApi } }) as unknown as EngineNamespace;

  it.each<[string, unknown, boolean]>([
    ["lower", "1.4.9", true],
    ["lower minor, higher patch", "1.4.99", true],
    ["equal", "1.5.0", false],
    ["higher", "1.6.0", false],
    ["missing parts count 0", "1.5", false],
    ["shorter and lower", "1", true],
    ["a part that is not a number never counts as lower", "1.x.0", false],
    ["missing engineApi reads 0.0.0", undefined, true],
  ])("%s (%s): back to the built-in engine %s", (_t, api, back) => {
    const ns = live(api);
    setEngine(ns);
    guardEngineRegression("boot");
    expect(Engine).toBe(back ? BUNDLED_ENGINE : ns);
    expect(sent).toEqual(
      back ? [`[tavro·ota] boot: OTA engine-core (engineApi ${String(api ?? "0.0.0")}) older than bundled (1.5.0) — running the bundled engine`] : [],
    );
  });

  it("leaves the built-in engine alone", () => {
    guardEngineRegression("output");
    expect(Engine).toBe(BUNDLED_ENGINE);
    expect(sent).toEqual([]);
  });
});

describe("the store as the output window found it", () => {
  const engine = (version: string) => [{ name: "engine-core", version }];

  it("a later load of the control page in the same start still sees the first load's list", () => {
    sessionStorage.clear();
    expect(installedAtStart([])).toEqual([]);
    // Reloaded after this start's sync stored an engine: the output still runs without it.
    expect(installedAtStart(engine("1.0.0"))).toEqual([]);
    sessionStorage.clear(); // a new start has a new page session
    expect(installedAtStart(engine("1.0.0"))).toEqual(engine("1.0.0"));
    expect(installedAtStart(engine("1.1.0"))).toEqual(engine("1.0.0"));
  });

  it.each(["not json", JSON.stringify({ "engine-core": "1.0.0" }), JSON.stringify([{ name: "engine-core" }])])("a kept value %s counts as none", (kept) => {
    sessionStorage.setItem("tavro.ota.startInstalled", kept);
    expect(installedAtStart(engine("1.1.0"))).toEqual(engine("1.1.0"));
    expect(installedAtStart([])).toEqual(engine("1.1.0"));
  });
});
