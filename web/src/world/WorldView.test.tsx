// @vitest-environment jsdom
// The control world view on the real engine loop (driven frame by frame), over a fake host.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The first case of a file loads the whole engine; on a busy machine that takes a while.
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step, type Mounted } from "../test/dom";
import type { LoopDrivers, PreviewHost } from "./frameDrivers";
import type { WorldHandlers } from "./WorldView";

vi.mock("../host", async (orig) => {
  const { routedHost, hostRef } = await import("../test/routedHost");
  return {
    ...routedHost(await orig<typeof import("../host")>()),
    emitTo: (target: string, event: string, payload?: unknown) => hostRef.host.invoke("plugin:event|emit_to", { target, event, payload }),
  };
});

let host: FakeHost;
let clock = 0;
let frames: (() => void)[] = [];

const drivers: LoopDrivers = {
  now: () => clock,
  requestFrame: (cb) => frames.push(cb),
  cancelFrame: () => {},
  startTicker: () => () => {},
  createHost: () => ({ attach() {}, update() {}, render() {}, dispose() {} }) as PreviewHost,
};

/** Runs animation frames 16 ms apart. */
async function run(n: number): Promise<void> {
  await step(() => {
    for (let i = 0; i < n; i++) {
      clock += 16;
      const due = frames.splice(0);
      for (const f of due) f();
    }
  });
}

let stats: Record<string, unknown>;
let m: Mounted;
let handlers: { current: WorldHandlers | null };

async function view(): Promise<Mounted> {
  // The boot installs the window's services; a fresh module set needs them again.
  (await import("./controlServices")).installControlServices();
  const { WorldView } = await import("./WorldView");
  handlers = { current: null };
  m = await mount(<WorldView drivers={drivers} handlersRef={handlers} />);
  await run(3);
  return m;
}

const diagHas = (text: string) => host.diag().includes(text);
const cmds = () => host.calls.map((c) => c.cmd);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval"] });
  host = makeFakeHost();
  ref.host = host;
  clock = 1000;
  frames = [];
  stats = { ndi_connections: 0, connected: false, rx_fps: 0 };
  for (const c of ["wincap_stop", "close_output_window", "world_state_push", "audio_stop", "plugin:event|emit_to"]) host.on(c, () => null);
  host.on("output_is_open", () => false);
  host.on("capture_permission_granted", () => true);
  host.on("wincap_start", () => null);
  host.on("audio_list_sources", () => []);
  host.on("output_stats", () => stats);
  // jsdom has no drawing contexts; the loop's blackout clear finds none and skips.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  vi.resetModules();
});
afterEach(async () => {
  await m?.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("handlers", () => {
  it("pin and unpin the world on screen, with the stage chip and the transport label", async () => {
    await view();
    const show = await import("../show/showStore");
    const current = show.showState().currentWorldId!;
    expect(current).toBeTruthy();
    expect(m.container.querySelector(".mode-chip")!.textContent).toBe("auto journey");
    await click(byText(m.container, ".tr-label", "Pin 📌")!.parentElement);
    expect(diagHas(`tick: pinned world '${current}'`)).toBe(true);
    expect(m.container.querySelector(".mode-chip")!.textContent).toBe("pinned");
    expect(byText(m.container, ".tr-label", "Pinned 📌")).not.toBeNull();
    await click(byText(m.container, ".tr-label", "Pinned 📌")!.parentElement);
    expect(diagHas("tick: pin released — resuming")).toBe(true);
    // A pad pins its world, and the same pad releases it.
    await step(() => handlers.current!.onPad("deep-bass"));
    await step(() => handlers.current!.onPad("deep-bass"));
    expect(host.diag().filter((l) => l.startsWith("tick: pin"))).toEqual([
      `tick: pinned world '${current}'`,
      "tick: pin released — resuming",
      "tick: pinned world 'deep-bass'",
      "tick: pin released — resuming",
    ]);
  });

  it("Back walks the history one step at a time and moves a pin back", async () => {
    await view();
    const show = await import("../show/showStore");
    const first = show.showState().currentWorldId!;
    await step(() => handlers.current!.goPrev()); // no history yet
    expect(host.diag().some((l) => l.includes("previous world"))).toBe(false);

    const worlds = ["deep-bass", "aurora-drift", "still-waters"];
    for (const w of worlds) {
      await step(() => handlers.current!.onPin(w));
      await run(4);
      expect(show.showState().currentWorldId).toBe(w);
    }
    // Pinned: the pin moves back, twice, through two different worlds.
    await step(() => handlers.current!.goPrev());
    await run(4);
    expect(show.showState().currentWorldId).toBe("aurora-drift");
    await step(() => handlers.current!.goPrev());
    await run(4);
    expect(show.showState().currentWorldId).toBe("deep-bass");
    expect(host.diag().some((l) => l.includes("previous world"))).toBe(false);
    // Unpinned: a jump, with its line.
    await step(() => handlers.current!.onPin(null));
    await run(4);
    await step(() => handlers.current!.goPrev());
    await run(4);
    expect(diagHas(`tick: previous world → ${first}`)).toBe(true);
    expect(show.showState().currentWorldId).toBe(first);
  });

  it("the run/stop key re-runs the setlist that ran last", async () => {
    await view();
    await step(() => handlers.current!.toggleRunSelected());
    expect(host.diag().some((l) => l.includes("setlist"))).toBe(false);
    await step(() => handlers.current!.onRunSetlist(3));
    await step(() => handlers.current!.toggleRunSelected());
    await step(() => handlers.current!.toggleRunSelected());
    expect(host.diag().filter((l) => l.includes("setlist"))).toEqual([
      "tick: running setlist #3",
      "tick: setlist stopped — auto journey",
      "tick: running setlist #3",
    ]);
  });

  it("the run/stop key with nothing run yet runs the library's first setlist; one run since wins over it", async () => {
    const lists = [
      { id: 7, name: "Opener", hold_sec: 45, items: ["deep-bass"] },
      { id: 9, name: "Closer", hold_sec: 45, items: ["aurora-drift"] },
    ];
    host.on("library_meta", () => []);
    host.on("setlists_all", () => lists);
    await view();
    await step(() => import("../library/store").then((lib) => lib.hydrateLibrary()));
    const runs = () => host.diag().filter((l) => l.includes("setlist") && !l.includes("hydrated"));
    await step(() => handlers.current!.toggleRunSelected());
    expect(runs()).toEqual(["tick: running setlist #7"]);
    await step(() => handlers.current!.toggleRunSelected());
    await step(() => handlers.current!.onRunSetlist(9));
    await step(() => handlers.current!.onRunSetlist(null));
    await step(() => handlers.current!.toggleRunSelected());
    expect(runs()).toEqual([
      "tick: running setlist #7",
      "tick: setlist stopped — auto journey",
      "tick: running setlist #9",
      "tick: setlist stopped — auto journey",
      "tick: running setlist #9",
    ]);
  });

  it("a running setlist whose every entry is benched shows the auto journey it gave way to, with its entries marked", async () => {
    host.on("library_meta", () => []);
    host.on("setlists_all", () => [{ id: 7, name: "Opener", hold_sec: 45, items: ["deep-bass", "aurora-drift"] }]);
    await view();
    await step(() => import("../library/store").then((lib) => lib.hydrateLibrary()));
    await step(() => handlers.current!.onRunSetlist(7));
    await run(3);
    const chip = () => m.container.querySelector(".mode-chip")!.textContent;
    const nextHint = () => byText(m.container, ".tr-label", "Next ⏭")!.parentElement!.querySelector(".tr-hint")!.textContent!;
    const queue = () => [...m.container.querySelectorAll(".playlist-queue li")].map((l) => [l.textContent, l.className]);
    const note = () => m.container.querySelector(".playlist-note")?.textContent ?? null;
    expect(chip()).toBe("playlist");
    expect(nextHint().startsWith("hard cut, next entry")).toBe(true);
    expect(note()).toBeNull();

    await step(() => host.emit("world-quarantined", "deep-bass"));
    await step(() => host.emit("world-quarantined", "aurora-drift"));
    await run(60);
    const show = await import("../show/showStore");
    // The auto journey runs, and may well be on a world of the list; nothing claims it is the setlist.
    expect(show.showState().currentWorldId).not.toBeNull();
    expect(chip()).toBe("auto journey");
    expect(nextHint().startsWith("cut on the bar")).toBe(true);
    expect(note()).toBe("Every entry is benched — the auto journey plays");
    expect(queue()).toEqual([
      ["1. Deep Bass ⚠", "benched"],
      ["2. Aurora Drift ⚠", "benched"],
    ]);

    // Another chance: the setlist plays again and says so.
    await step(() => handlers.current!.onClearQuarantine());
    await run(3);
    expect(chip()).toBe("playlist");
    expect(nextHint().startsWith("hard cut, next entry")).toBe(true);
    expect(note()).toBeNull();
    expect(queue().map((l) => l[1])).not.toContain("benched");
  });

  it("blackout from the button and from the output window's request", async () => {
    await view();
    await click(byText(m.container, ".tr-label", "Blackout")!.parentElement);
    expect(byText(m.container, ".tr-label", "BLACKED OUT")).not.toBeNull();
    await step(() => host.emit("request-blackout-toggle"));
    expect(byText(m.container, ".tr-label", "Blackout")).not.toBeNull();
    expect(host.diag().filter((l) => l.startsWith("tick: blackout"))).toEqual(["tick: blackout ON", "tick: blackout off"]);
    // The pushed state carries the flag.
    await click(byText(m.container, ".tr-label", "Blackout")!.parentElement);
    await run(4);
    const pushed = host.sent("world_state_push").at(-1)!.state as { blackout: boolean };
    expect(pushed.blackout).toBe(true);
  });

  it("a failing output command shows its text in the error line", async () => {
    await view();
    await step(() => handlers.current!.toggleOutput());
    expect(host.sent("open_output_window")).toEqual([{ monitor: 0 }]);
    expect(m.container.querySelector(".topbar-error")!.textContent).toBe("unknown command open_output_window");
  });
});

describe("output lifecycle", () => {
  it("on open: settings to the output window and the capture restarted; a failed restart closes it again", async () => {
    await view();
    host.calls.length = 0;
    await step(() => host.emit("output-opened"));
    expect(cmds().filter((c) => c.startsWith("wincap") || c === "plugin:event|emit_to")).toEqual([
      "plugin:event|emit_to",
      "wincap_stop",
      "wincap_start",
    ]);
    expect(host.sent("plugin:event|emit_to")[0]).toMatchObject({ target: "output", event: "perf-settings" });
    expect(m.container.querySelector(".onair")!.textContent).toBe("ON AIR");

    host.on("wincap_start", () => {
      throw "timed out starting window capture";
    });
    await step(() => host.emit("output-closed"));
    expect(diagHas("err: wincap re-park: timed out starting window capture")).toBe(true);
    await step(() => host.emit("output-opened"));
    expect(diagHas("err: wincap failed — reverting output window: timed out starting window capture")).toBe(true);
    expect(m.container.querySelector(".topbar-error")!.textContent).toBe(
      "Output capture failed (timed out starting window capture) — closed the output window so streams keep running.",
    );
    expect(cmds().at(-1)).toBe("close_output_window");
  });

  it("learns a presented output at mount, resends the settings, and closes it on unmount", async () => {
    host.on("output_is_open", () => true);
    await view();
    expect(m.container.querySelector(".onair")!.textContent).toBe("ON AIR");
    expect(host.sent("plugin:event|emit_to")[0]).toMatchObject({ event: "perf-settings" });
    host.calls.length = 0;
    await m.unmount();
    expect(cmds()).toContain("close_output_window");
    m = undefined as unknown as Mounted;
  });

  it("starts the headless capture once permission is there, retrying every 15 s", async () => {
    let granted = false;
    host.on("capture_permission_granted", () => granted);
    await view();
    expect(host.sent("wincap_start")).toHaveLength(0);
    granted = true;
    await step(() => vi.advanceTimersByTimeAsync(14_999));
    expect(host.sent("wincap_start")).toHaveLength(0);
    await step(() => vi.advanceTimersByTimeAsync(1));
    expect(host.sent("wincap_start")).toEqual([{ label: "output" }]);
    expect(diagHas("tick: headless capture running (parked sliver)")).toBe(true);
    await step(() => vi.advanceTimersByTimeAsync(60_000));
    expect(host.sent("wincap_start")).toHaveLength(1);
  });

  it("a failed headless start is logged and tried again", async () => {
    let fail = true;
    host.on("wincap_start", () => {
      if (fail) throw "no window";
      return null;
    });
    await view();
    expect(diagHas("err: headless wincap start: no window")).toBe(true);
    fail = false;
    await step(() => vi.advanceTimersByTimeAsync(15_000));
    expect(host.sent("wincap_start")).toHaveLength(2);
  });
});

describe("feed watch", () => {
  const poll = () => step(() => vi.advanceTimersByTimeAsync(2000));

  it("reports receivers coming and going and shows ON AIR while one is connected", async () => {
    await view();
    const alerts = await import("../shell/alerts");
    stats = { ndi_connections: 2, connected: true, rx_fps: 60 };
    await poll();
    expect(m.container.querySelector(".onair")!.textContent).toBe("ON AIR");
    stats = { ndi_connections: 0, connected: true, rx_fps: 60 };
    await poll();
    expect(m.container.querySelector(".onair")!.textContent).toBe("STANDBY");
    expect(alerts.activeAlerts().map((a) => [a.severity, a.text])).toEqual([
      ["info", "NDI receiver connected (2)"],
      ["info", "NDI receiver disconnected"],
    ]);
  });

  it("raises the stall warning from the second bad poll while presented and clears it on a good one", async () => {
    const { STALL_TEXT } = await import("./WorldView");
    await view();
    const alerts = await import("../shell/alerts");
    const stalled = () => alerts.activeAlerts().some((a) => a.text === STALL_TEXT && a.severity === "warn");
    await poll(); // parked: frames missing is no stall
    await poll();
    expect(stalled()).toBe(false);
    await step(() => host.emit("output-opened"));
    stats = { ndi_connections: 0, connected: true, rx_fps: 0.5 };
    await poll();
    expect(stalled()).toBe(false);
    await poll();
    expect(stalled()).toBe(true);
    stats = { ndi_connections: 0, connected: true, rx_fps: 60 };
    await poll();
    expect(stalled()).toBe(false);
    stats = { ndi_connections: 0, connected: false, rx_fps: 60 };
    await poll();
    host.on("output_stats", () => {
      throw "gone";
    });
    await poll(); // a failed poll is skipped, not counted
    stats = { ndi_connections: 0, connected: false, rx_fps: 60 };
    host.on("output_stats", () => stats);
    await poll();
    expect(stalled()).toBe(true);
  });
});

it("the stage shows the overlays the store broadcasts, and hides them in blackout", async () => {
  await view();
  const overlays = await import("../overlay/store");
  await step(() => overlays.sendMarquee("hello room"));
  expect(m.container.querySelector(".stage .ov-run")!.textContent).toBe("hello room");
  await click(byText(m.container, ".tr-label", "Blackout")!.parentElement);
  expect(m.container.querySelector(".stage .ov-layer")).toBeNull();
});

describe("coach tour gates", () => {
  it("the real actions meet their steps' gates while touring", async () => {
    await view();
    const O = await import("../shell/onboarding");
    const gate = (g: string) => O.gateMet(O.COACH_STEPS.find((s) => s.gate === g)!);
    type Case = [string, keyof WorldHandlers | "output-opened", string];
    const cases: Case[] = [
      ["next world", "onNextWorld", "transport"],
      ["pin", "togglePinCurrent", "transport"],
      ["blackout", "toggleBlackout", "transport"],
      ["pad", "onPad", "pads"],
      ["output opened", "output-opened", "output"],
    ];
    for (const [what, action, g] of cases) {
      await step(() => {
        O.startTour();
        O.beginSteps();
      });
      expect(gate(g), what).toBe(false);
      if (action === "output-opened") await step(() => host.emit("output-opened"));
      else await step(() => (handlers.current![action] as (a?: string) => void)("w"));
      expect(gate(g), what).toBe(true);
      for (const other of ["transport", "pads", "output"].filter((x) => x !== g)) expect(gate(other), `${what} → ${other}`).toBe(false);
    }
    // Outside the tour nothing is counted.
    await step(() => O.skipTour());
    await step(() => handlers.current!.onNextWorld());
    await step(() => {
      O.startTour();
      O.beginSteps();
    });
    expect(gate("transport")).toBe(false);
  });

  it("the system view carries the performance card and the About card; the tour starts on first render", async () => {
    await view();
    const titles = [...m.container.querySelectorAll(".view-system .v-card > h3")].map((h) => h.textContent);
    expect(titles).toEqual(["PERFORMANCE", "ABOUT"]);
    expect(document.querySelector(".tour-eyebrow")!.textContent).toBe("Welcome to TAVRO Zive");
  });
});
