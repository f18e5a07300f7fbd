// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step } from "../test/dom";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
beforeEach(() => {
  host = makeFakeHost();
  ref.host = host;
  vi.resetModules();
});
afterEach(() => vi.useRealTimers());

describe("alerts", () => {
  it("keeps one alert per text whatever the severity; info goes after 8000 ms, warn stays", async () => {
    vi.useFakeTimers();
    const A = await import("./alerts");
    A.pushAlert("warn", "same");
    A.pushAlert("info", "same");
    A.pushAlert("info", "note");
    expect(A.activeAlerts().map((a) => [a.id, a.severity, a.text])).toEqual([
      [1, "warn", "same"],
      [2, "info", "note"],
    ]);
    vi.advanceTimersByTime(7999);
    expect(A.activeAlerts()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(A.activeAlerts().map((a) => a.text)).toEqual(["same"]);
    vi.advanceTimersByTime(60_000);
    expect(A.activeAlerts().map((a) => a.text)).toEqual(["same"]);
    A.resolveAlert("same");
    expect(A.activeAlerts()).toEqual([]);
  });

  it("a dismissed info alert pushed again gets a new id and a full lifetime", async () => {
    vi.useFakeTimers();
    const A = await import("./alerts");
    A.pushAlert("info", "hi");
    vi.advanceTimersByTime(5000);
    A.dismissAlert(1);
    A.pushAlert("info", "hi");
    expect(A.activeAlerts()[0].id).toBe(2);
    vi.advanceTimersByTime(3000); // the first alert's timer fires and must not take the second
    expect(A.activeAlerts().map((a) => a.id)).toEqual([2]);
    vi.advanceTimersByTime(5000);
    expect(A.activeAlerts()).toEqual([]);
  });

  it("notifies on every change and not on no-ops", async () => {
    const A = await import("./alerts");
    const seen: number[] = [];
    const off = A.subscribeAlerts(() => seen.push(A.alertsVersion()));
    A.pushAlert("warn", "x");
    A.pushAlert("warn", "x");
    A.dismissAlert(99);
    A.resolveAlert("nothing");
    A.dismissAlert(1);
    off();
    A.pushAlert("warn", "y");
    expect(seen).toEqual([1, 2]);
  });
});

describe("navigation", () => {
  it("opens on show and records view_opened only on a real change", async () => {
    const N = await import("./navStore");
    expect(N.currentView()).toBe("show");
    N.setView("show");
    N.setView("library");
    N.setView("library");
    N.setView("account");
    expect(host.sent("track_event")).toEqual([
      { event: "view_opened", props: { view: "library" } },
      { event: "view_opened", props: { view: "account" } },
    ]);
    expect(N.navVersion()).toBe(2);
  });
});

describe("AppShell", () => {
  async function shell(outputOpen = false, error: string | null = null) {
    const { AppShell } = await import("./AppShell");
    const views = {
      show: <canvas id="stage" />,
      library: <p>lib</p>,
      playlists: <p>pl</p>,
      overlays: <p>ov</p>,
      controls: <p>ct</p>,
      system: <p>sy</p>,
      account: <p>ac</p>,
    };
    const m = await mount(<AppShell outputOpen={outputOpen} error={error} views={views} />);
    return { m, AppShell, views };
  }

  it("shows the wordmark, the rail with its tour marks, and keeps every view mounted", async () => {
    const { m } = await shell();
    const c = m.container;
    expect(c.querySelector(".wordmark")!.textContent).toBe("TAVRO Zive");
    expect(c.querySelector(".wordmark em")!.textContent).toBe("Zive");
    const rail = [...c.querySelectorAll(".rail-btn")].map((b) => [b.getAttribute("data-tour"), b.textContent]);
    expect(rail).toEqual([
      ["show", "SHOW"],
      ["library", "LIBRARY"],
      ["playlists", "PLAYLISTS"],
      ["overlays", "OVERLAYS"],
      ["controls", "CONTROLS"],
      ["system", "SYSTEM"],
      ["account", "ACCOUNT"],
    ]);
    expect(c.querySelector(".rail > :nth-child(4)")!.className).toBe("rail-gap");
    const canvas = c.querySelector("#stage");
    await click(c.querySelector('[data-tour="library"]'));
    expect(c.querySelector('[data-tour="library"]')!.getAttribute("aria-current")).toBe("page");
    expect(c.querySelector('[data-tour="show"]')!.getAttribute("aria-current")).toBeNull();
    // The stage canvas is the same element, only hidden.
    expect(c.querySelector("#stage")).toBe(canvas);
    expect((c.querySelector(".view-show") as HTMLElement).hidden).toBe(true);
    expect((c.querySelector(".view-library") as HTMLElement).hidden).toBe(false);
    expect(c.querySelectorAll(".content > .view")).toHaveLength(7);
    await m.unmount();
  });

  it("ON AIR follows the presented output or a connected receiver; the BPM chip follows live audio", async () => {
    const show = await import("../show/showStore");
    const { m, AppShell, views } = await shell();
    const c = m.container;
    const pill = () => c.querySelector(".onair")!;
    const bpm = () => c.querySelector(".bpm")!;
    expect(pill().textContent).toBe("STANDBY");
    expect(pill().getAttribute("title")).toBe(
      "ON AIR when an audience can see the feed — the show output is fullscreen or an NDI receiver is connected",
    );
    expect(bpm().textContent).toBe("—BPM");
    expect(bpm().className).toBe("bpm dim");
    expect(bpm().getAttribute("title")).toBe("No audio source — pick one in the Audio card");

    await step(() => show.patchShow({ feedRero: true }));
    expect(pill().textContent).toBe("ON AIR");
    await step(() => show.patchShow({ feedRero: false }));
    await m.rerender(<AppShell outputOpen={true} error={null} views={views} />);
    expect(pill().textContent).toBe("ON AIR");

    await step(() => show.patchShow({ hud: { bpm: 127.6, bpmConfidence: 0.4, audioRero: false } }));
    expect(bpm().textContent).toBe("—BPM");
    await step(() => show.patchShow({ hud: { bpm: 127.6, bpmConfidence: 0.4, audioRero: true } }));
    expect(bpm().textContent).toBe("128BPM");
    expect(bpm().className).toBe("bpm dim");
    expect(bpm().getAttribute("title")).toBe("Beat grid from the captured audio");
    await step(() => show.patchShow({ hud: { bpm: 127.6, bpmConfidence: 0.8, audioRero: true } }));
    expect(bpm().className).toBe("bpm");
    await m.unmount();
  });

  it("shows the error text in the top bar and the alert stack with its dismiss button", async () => {
    const { m } = await shell(false, "Output capture failed (x)");
    const c = m.container;
    expect(c.querySelector(".topbar-error")!.textContent).toBe("Output capture failed (x)");
    expect(c.querySelector(".alert-stack")).toBeNull();
    const A = await import("./alerts");
    await step(() => A.pushAlert("warn", "Audio gone"));
    const stack = c.querySelector(".alert-stack")!;
    expect(stack.getAttribute("role")).toBe("status");
    expect(stack.querySelector(".alert-warn .alert-text")!.textContent).toBe("Audio gone");
    const x = byText(stack, "button", "✕")!;
    expect(x.getAttribute("title")).toBe("Dismiss");
    await click(x);
    expect(c.querySelector(".alert-stack")).toBeNull();
    await m.unmount();
  });
});
