// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { DEFAULT_PERF, presetSettings, type PerfSettings } from "../../perf/settings";
import { mountNow, type MountedNow } from "../../test/dom";
import { PerformanceSection } from "./PerformanceSection";

let mounted: MountedNow | null = null;
let applied: PerfSettings[];
let clears: number;

function show(settings: PerfSettings, quarantined: string[] = []) {
  const node = (
    <PerformanceSection
      settings={settings}
      onApply={(s) => applied.push(s)}
      quarantined={quarantined}
      onClearQuarantine={() => clears++}
      onRecalibrate={() => {}}
      onBuildKnobChanged={() => {}}
    />
  );
  if (mounted) mounted.render(node);
  else mounted = mountNow(node);
}
const text = () => mounted?.container.textContent ?? "";
const button = (label: string) => [...mounted!.container.querySelectorAll("button")].find((b) => b.textContent === label)!;

beforeEach(() => {
  applied = [];
  clears = 0;
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("PerformanceSection", () => {
  it("marks the matching preset and shows its text, or the hand-tuned line", () => {
    show({ ...DEFAULT_PERF, ...presetSettings("smooth", null) });
    expect(button("Smooth motion").getAttribute("aria-pressed")).toBe("true");
    expect(text()).toContain("Trades sharpness and detail before it ever trades frames.");
    show({ ...DEFAULT_PERF, qualityFloor: 0.33 });
    expect(text()).toContain("Custom — hand-tuned in Advanced. Pick a preset to reset.");
  });

  it("a preset button overlays the preset for the current tier, keeping tier and manual quality", () => {
    show({ ...DEFAULT_PERF, tier: "low", manualQuality: 0.5 });
    act(() => button("Sharpness").click());
    expect(applied).toEqual([{ ...DEFAULT_PERF, tier: "low", manualQuality: 0.5, ...presetSettings("sharp", "low") }]);
  });

  it.each([
    [["abyss"], "Benched (couldn't hold frame-rate): 1 world"],
    [["abyss", "verdant"], "Benched (couldn't hold frame-rate): 2 worlds"],
  ])("counts benched worlds and offers another chance", (ids, line) => {
    show({ ...DEFAULT_PERF }, ids);
    expect(text()).toContain(line);
    act(() => button("Give another chance").click());
    expect(clears).toBe(1);
  });

  it("the advanced panel shows the sliders of the mode, the tier and the hint", () => {
    show({ ...DEFAULT_PERF, qualityFloor: 0.6 });
    expect(text()).not.toContain("Floor");
    act(() => button("Advanced ▾").click());
    expect(text()).toContain("Floor 60%");
    expect(text()).toContain("Ceiling 100%");
    expect(text()).toContain("calibrating…");
    expect(text()).toContain("Low-end FX (strip shadows + occlusion)");
    act(() => button("Manual").click());
    expect(applied.at(-1)!.mode).toBe("manual");
    show({ ...DEFAULT_PERF, mode: "manual", tier: "medium" });
    expect(text()).toContain("Quality 80%");
    expect(text()).not.toContain("Floor");
    expect(text()).toContain("Hide advanced ▴");
  });
});
