// @vitest-environment jsdom
// The coach tour's state and its drawing over stand-in targets, over a fake host that keeps
// the settings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step, type Mounted } from "../test/dom";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
let mounted: Mounted | null = null;
beforeEach(() => {
  host = makeFakeHost();
  ref.host = host;
  vi.resetModules();
});
afterEach(async () => {
  await mounted?.unmount();
  mounted = null;
  document.body.innerHTML = "";
});

async function modules(stored: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(stored)) host.settings.set(k, v);
  const kv = await import("../settingsKv");
  await kv.hydrateSettingsKv(["onboard.v3"]);
  const O = await import("./onboarding");
  const nav = await import("./navStore");
  const show = await import("../show/showStore");
  const T = await import("./Tour");
  return { O, nav, show, T, kv };
}

const markerWrites = () => host.sent("store_set_setting").filter((a) => a.key === "onboard.v3");

/** A stand-in control at a chosen place, measured as a laid-out element would be. */
function target(tour: string, r: { left: number; top: number; width: number; height: number }) {
  const el = document.createElement("div");
  el.setAttribute("data-tour", tour);
  const box = { ...r };
  el.getBoundingClientRect = () =>
    ({ ...box, x: box.left, y: box.top, right: box.left + box.width, bottom: box.top + box.height, toJSON() {} }) as DOMRect;
  document.body.appendChild(el);
  return box;
}

function placeTargets() {
  target("audio", { left: 900, top: 100, width: 300, height: 200 });
  target("library", { left: 10, top: 120, width: 74, height: 60 });
  target("pads", { left: 200, top: 600, width: 500, height: 80 });
  target("transport", { left: 200, top: 500, width: 500, height: 60 });
  target("outputs", { left: 900, top: 400, width: 300, height: 200 });
}

const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

describe("tour state", () => {
  it("walks welcome → touring → finale → idle, writing the seen marker once", async () => {
    const { O, nav } = await modules();
    O.startTour();
    expect([O.onboardingPhase(), O.onboardingStepIdx()]).toEqual(["welcome", 0]);
    nav.setView("system");
    O.beginSteps();
    expect([O.onboardingPhase(), O.onboardingStepIdx(), nav.currentView()]).toEqual(["touring", 0, "show"]);
    nav.setView("library");
    O.goStep(-4);
    expect([O.onboardingStepIdx(), nav.currentView()]).toEqual([0, "show"]);
    O.goStep(4);
    expect(O.onboardingStepIdx()).toBe(4);
    expect(markerWrites()).toEqual([]);
    O.goStep(5);
    expect(O.onboardingPhase()).toBe("finale");
    expect(markerWrites()).toEqual([{ key: "onboard.v3", value: "1" }]);
    O.dismissFinale();
    expect(O.onboardingPhase()).toBe("idle");
    expect(markerWrites()).toHaveLength(1);
  });

  it("skipping from the welcome card or from a step ends the tour and writes the marker", async () => {
    const { O } = await modules();
    for (const begin of [false, true]) {
      O.startTour();
      if (begin) O.beginSteps();
      O.skipTour();
      expect(O.onboardingPhase()).toBe("idle");
    }
    expect(markerWrites()).toHaveLength(2);
  });

  it("gates count only while touring, once per run, and a replay clears them", async () => {
    const { O } = await modules();
    const pads = O.COACH_STEPS[2];
    const seen: number[] = [];
    O.subscribeOnboarding(() => seen.push(O.onboardingVersion()));
    O.markOnboardingAction("pads");
    O.startTour();
    O.markOnboardingAction("pads");
    expect(O.gateMet(pads)).toBe(false);
    O.beginSteps();
    const before = seen.length;
    O.markOnboardingAction("pads");
    O.markOnboardingAction("pads");
    expect(seen.length - before).toBe(1);
    expect(O.gateMet(pads)).toBe(true);
    expect(O.gateMet(O.COACH_STEPS[3])).toBe(false);
    expect(O.gateMet(O.COACH_STEPS[1])).toBe(true); // informational
    O.startTour();
    O.beginSteps();
    expect(O.gateMet(pads)).toBe(false);
  });

  it("the audio gate is met while captured audio is live", async () => {
    const { O, show } = await modules();
    const audio = O.COACH_STEPS[0];
    expect(O.gateMet(audio)).toBe(false);
    show.patchShow({ hud: { bpm: 120, bpmConfidence: 1, audioRero: true } });
    expect(O.gateMet(audio)).toBe(true);
  });

  it("the steps' texts say what is true on this platform", async () => {
    const { O } = await modules();
    expect(O.COACH_STEPS.map((s) => [s.target, s.placement, s.gate ?? null])).toEqual([
      ['[data-tour="audio"]', "left", "audio"],
      ['[data-tour="library"]', "right", null],
      ['[data-tour="pads"]', "top", "pads"],
      ['[data-tour="transport"]', "top", "transport"],
      ['[data-tour="outputs"]', "left", "output"],
    ]);
    const all = O.COACH_STEPS.map((s) => s.body).join(" ");
    expect(all).not.toMatch(/macOS|Syphon|Screen-Recording/);
    expect(O.COACH_STEPS[4].body.endsWith(".")).toBe(true);
  });
});

describe("callout placement", () => {
  it("places beside the target and clamps into the window, the arrow unmoved", async () => {
    const { T } = await modules();
    const r = { left: 500, top: 300, width: 200, height: 100 };
    const cases: [Parameters<typeof T.placeCallout>, ReturnType<typeof T.placeCallout>][] = [
      [["left", r, 150, 1280, 800], { left: 164, top: 275, arrowX: 314, arrowY: 69 }],
      [["right", r, 150, 1280, 800], { left: 716, top: 275, arrowX: -6, arrowY: 69 }],
      [["top", r, 150, 1280, 800], { left: 440, top: 134, arrowX: 154, arrowY: 144 }],
      [["bottom", r, 150, 1280, 800], { left: 440, top: 416, arrowX: 154, arrowY: -6 }],
      // Off the left and top edges: held at the margin.
      [["left", { left: 100, top: 0, width: 50, height: 20 }, 150, 1280, 800], { left: 12, top: 12, arrowX: 314, arrowY: 69 }],
      // Off the right and bottom edges.
      [["bottom", { left: 1200, top: 760, width: 60, height: 30 }, 150, 1280, 800], { left: 948, top: 638, arrowX: 154, arrowY: -6 }],
      // A window too small for the callout: the lower bound wins.
      [["right", r, 150, 200, 100], { left: 12, top: 12, arrowX: -6, arrowY: 69 }],
    ];
    for (const [args, want] of cases) expect(T.placeCallout(...args), args[0]).toEqual(want);
  });
});

describe("Tour", () => {
  it("starts by itself once per installation; after skipping it stays idle but Replay works", async () => {
    const { T } = await modules();
    mounted = await mount(<T.Tour />);
    expect(text(".tour-eyebrow")).toBe("Welcome to TAVRO Zive");
    await click(byText(document, "button", "I'll explore on my own"));
    expect(document.querySelector(".tour-card")).toBeNull();
    await mounted.unmount();
    mounted = null;

    // The next start: the marker is stored.
    const stored = host.settings.get("onboard.v3");
    expect(stored).toBe("1");
    vi.resetModules();
    const again = await modules();
    mounted = await mount(<again.T.Tour />);
    expect(again.O.onboardingPhase()).toBe("idle");
    expect(document.querySelector(".tour-card")).toBeNull();
    await step(() => again.O.startTour());
    expect(text(".tour-eyebrow")).toBe("Welcome to TAVRO Zive");
  });

  it("draws a spotlight and callout per step; Next without the action leaves the gate unmet", async () => {
    placeTargets();
    const { O, T } = await modules();
    mounted = await mount(<T.Tour />);
    await click(byText(document, "button", "Show me around"));
    expect(text(".tour-count")).toBe("STEP 1 / 5");
    expect(text(".tour-title")).toBe("Start here — let TAVRO hear you");
    const spot = document.querySelector<HTMLElement>(".tour-spot")!;
    expect([spot.style.left, spot.style.top, spot.style.width, spot.style.height]).toEqual(["896px", "96px", "308px", "208px"]);
    expect(byText(document, "button", "Back")).toBeNull();
    expect(document.querySelector(".tour-done")).toBeNull();
    await click(byText(document, "button", "Next"));
    expect(O.onboardingStepIdx()).toBe(1);
    expect(O.gateMet(O.COACH_STEPS[0])).toBe(false);
    // Step 2 is informational: its line shows at once.
    expect(text(".tour-done")).toBe("✓ Have a look whenever you like");
    await click(byText(document, "button", "Next"));
    expect(document.querySelector(".tour-done")).toBeNull();
    expect(document.querySelector(".tour-next.glow")).toBeNull();
    await step(() => O.markOnboardingAction("pads"));
    expect(text(".tour-done")).toBe("✓ Jumped to that world");
    expect(document.querySelector(".tour-next.glow")).not.toBeNull();
    await click(byText(document, "button", "Back"));
    expect(O.onboardingStepIdx()).toBe(1);
    await step(() => O.goStep(4));
    expect(byText(document, "button", "Finish")).not.toBeNull();
    await click(byText(document, "button", "Finish"));
    expect(text(".tour-eyebrow")).toBe("You're set");
    await click(byText(document, "button", "Start your show"));
    expect(O.onboardingPhase()).toBe("idle");
  });

  it("with live audio already running, step 1 confirms at once and the gate is marked", async () => {
    placeTargets();
    const { O, T, show } = await modules();
    show.patchShow({ hud: { bpm: 120, bpmConfidence: 1, audioRero: true } });
    mounted = await mount(<T.Tour />);
    await click(byText(document, "button", "Show me around"));
    expect(text(".tour-done")).toBe("✓ We hear you — your visuals are alive");
    // Marked for the run: it holds even when the audio stops later.
    await step(() => show.patchShow({ hud: { bpm: 0, bpmConfidence: 0, audioRero: false } }));
    expect(O.gateMet(O.COACH_STEPS[0])).toBe(true);
  });

  it("draws nothing for a step whose target is missing, and a hidden target keeps its last place", async () => {
    const { O, T } = await modules();
    mounted = await mount(<T.Tour />);
    await step(() => {
      O.startTour();
      O.beginSteps();
    });
    expect(document.querySelector(".tour-spot")).toBeNull();
    const box = target("audio", { left: 900, top: 100, width: 300, height: 200 });
    await step(() => window.dispatchEvent(new Event("resize")));
    expect(document.querySelector<HTMLElement>(".tour-spot")!.style.left).toBe("896px");
    // The view is switched away: the element measures zero and is ignored.
    box.width = 0;
    box.left = 0;
    await step(() => window.dispatchEvent(new Event("resize")));
    expect(document.querySelector<HTMLElement>(".tour-spot")!.style.left).toBe("896px");
    box.width = 300;
    box.left = 700;
    await step(() => window.dispatchEvent(new Event("scroll")));
    expect(document.querySelector<HTMLElement>(".tour-spot")!.style.left).toBe("696px");
  });
});
