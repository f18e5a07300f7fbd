// @vitest-environment jsdom
// The About card over a fake host that keeps the settings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, type Mounted } from "../test/dom";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
let m: Mounted | null = null;
beforeEach(() => {
  host = makeFakeHost();
  ref.host = host;
  vi.resetModules();
});
afterEach(async () => {
  await m?.unmount();
  m = null;
});

async function card(stored?: string) {
  if (stored !== undefined) host.settings.set("analytics.enabled", stored);
  const kv = await import("../settingsKv");
  await kv.hydrateSettingsKv(["analytics.enabled", "onboard.v3"]);
  const { AboutCard } = await import("./AboutCard");
  m = await mount(<AboutCard />);
  return m.container;
}

const rows = (c: HTMLElement) =>
  [...c.querySelectorAll(".about-row")].map((r) => [r.querySelector(".about-label")!.textContent, r.lastElementChild!.textContent]);

describe("AboutCard", () => {
  it("shows the five rows and the hint: version, bundled engine, world count, replay, stats", async () => {
    host.on("plugin:app|version", () => "1.2.1");
    const { ENGINE_CONTRACTS } = await import("@tavro/engine");
    const c = await card();
    const { appWorlds } = await import("../worlds");
    expect(c.querySelector("h3")!.textContent).toBe("ABOUT");
    expect(rows(c)).toEqual([
      ["TAVRO Zive", "v1.2.1"],
      ["Visual engine", `engineApi ${ENGINE_CONTRACTS.engineApi}`],
      ["Worlds", `${appWorlds().length} available`],
      ["Guided tour", "Replay"],
      ["Anonymous usage stats", ""],
    ]);
    expect(appWorlds().length).toBeGreaterThan(0);
    expect(c.querySelector(".about-hint")!.textContent).toBe(
      "Usage stats are anonymous feature counts (no audio, no content) and help decide what gets built next. Off means off — nothing is sent.",
    );
  });

  it("shows the bundled engine's interface version even when another engine is live", async () => {
    const ota = await import("@tavro/ota-client");
    const bundled = ota.BUNDLED_ENGINE;
    ota.setEngine({ ...bundled, ENGINE_CONTRACTS: { ...bundled.ENGINE_CONTRACTS, engineApi: "9.9.9" } });
    const c = await card();
    expect(rows(c)[1][1]).toBe(`engineApi ${bundled.ENGINE_CONTRACTS.engineApi}`);
    ota.setEngine(bundled);
  });

  it("a failed version query shows dev", async () => {
    host.on("plugin:app|version", () => {
      throw "no version";
    });
    const c = await card();
    expect(rows(c)[0][1]).toBe("dev");
  });

  it("the switch reads the stored value (anything but false is on) and writes each flip", async () => {
    const cases: [string | undefined, boolean][] = [
      [undefined, true],
      ["true", true],
      ["false", false],
      ['"no"', true],
    ];
    for (const [stored, on] of cases) {
      vi.resetModules();
      host = makeFakeHost();
      ref.host = host;
      await m?.unmount();
      const c = await card(stored);
      const sw = c.querySelector('[role="switch"]')!;
      expect(sw.getAttribute("aria-checked"), String(stored)).toBe(String(on));
      await click(sw);
      await click(sw);
      expect(host.sent("store_set_setting").filter((a) => a.key === "analytics.enabled").map((a) => a.value)).toEqual([
        String(!on),
        String(on),
      ]);
      expect(sw.getAttribute("aria-checked")).toBe(String(on));
    }
  });

  it("Replay starts the tour from its welcome card with the gates cleared", async () => {
    const c = await card();
    const O = await import("./onboarding");
    O.startTour();
    O.beginSteps();
    O.markOnboardingAction("pads");
    O.goStep(3);
    await click(byText(c, "button", "Replay"));
    expect([O.onboardingPhase(), O.onboardingStepIdx(), O.gateMet(O.COACH_STEPS[2])]).toEqual(["welcome", 0, false]);
  });
});
