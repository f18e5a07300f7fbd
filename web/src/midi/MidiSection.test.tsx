// @vitest-environment jsdom
// The MIDI card over a fake host: settings, ports, connection and notes as the host gives them.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step, type Mounted } from "../test/dom";
import type { MidiPort } from "./MidiSection";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
let ports: MidiPort[];
let open: number | null;
let runs: string[];
let m: Mounted | null;

const IDS = ["next", "prev", "pin", "runPlaylist", "blackout", "msg1", "msg2", "msg3"];
const LABELS = ["next world", "previous world", "pin / release", "run / stop playlist", "blackout", "message 1", "message 2", "message 3"];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval"] });
  vi.resetModules();
  host = makeFakeHost();
  ref.host = host;
  ports = [];
  open = null;
  runs = [];
  m = null;
  host.on("midi_list_inputs", () => ports.map((p, i) => ({ index: i, name: p.name })));
  host.on("midi_start", (a) => {
    const i = a.portIndex as number;
    if (i >= ports.length) throw "MIDI port disappeared";
    open = i;
    return ports[i].name;
  });
  host.on("midi_stop", () => {
    open = null;
    return null;
  });
});

afterEach(async () => {
  await m?.unmount();
  vi.useRealTimers();
});

/** Boots as the control window does: the settings first, then the card. */
async function card(settings: Record<string, unknown> = {}): Promise<Mounted> {
  for (const [k, v] of Object.entries(settings)) host.settings.set(k, JSON.stringify(v));
  const kv = await import("../settingsKv");
  await kv.hydrateSettingsKv(["midi.v3", "midi.v2"]);
  const { MidiSection } = await import("./MidiSection");
  const actions = IDS.map((id, i) => ({ id, label: LABELS[i], run: () => runs.push(id) }));
  m = await mount(<MidiSection actions={actions} />);
  await step();
  return m;
}

const text = (sel: string) => m!.container.querySelector(sel)?.textContent ?? null;
const chip = (id: string) => m!.container.querySelector(`.midi-chip[data-action="${id}"]`) as HTMLElement | null;
const connectButton = () => m!.container.querySelector(".midi-connect") as HTMLButtonElement;
const note = (n: number, velocity = 100, channel = 0) => step(() => host.emit("midi-note", { note: n, velocity, channel }));
const stored = () => JSON.parse(host.settings.get("midi.v3") ?? "null") as Record<string, unknown> | null;
const poll = () => step(() => vi.advanceTimersByTime(3000));

async function connectTo(name: string) {
  ports = [{ index: 0, name }];
  await poll();
  await click(connectButton());
  expect(text(".midi-status")).toBe(name);
}

describe("the MIDI card", () => {
  it("translates a first start's label-keyed bindings once, keeping only known labels", async () => {
    await card({ "midi.v2": { "next world": 36, "tune toggle": 40, other: 1 } });
    expect(stored()).toEqual({ next: 36, tune: 40 });
    await connectTo("Pads");
    expect(IDS.map((id) => chip(id)!.textContent)).toEqual(["note 36", "learn", "learn", "learn", "learn", "learn", "learn", "learn"]);
    // The older setting stays as it was.
    expect(JSON.parse(host.settings.get("midi.v2")!)).toEqual({ "next world": 36, "tune toggle": 40, other: 1 });
    // A learn writes the whole current map: the key of the dropped action goes with it.
    await click(chip("blackout"));
    await note(50);
    expect(stored()).toEqual({ next: 36, prev: null, pin: null, runPlaylist: null, blackout: 50, msg1: null, msg2: null, msg3: null });
    expect(host.diag()).toContain("tick: midi learned note 50 → blackout");
  });

  it("reads the older setting no more once the new one is set", async () => {
    await card({ "midi.v3": { pin: 12 }, "midi.v2": { "next world": 36 } });
    await connectTo("Pads");
    expect(chip("next")!.textContent).toBe("learn");
    expect(chip("pin")!.textContent).toBe("note 12");
    expect(host.sent("store_set_setting")).toEqual([]);
  });

  it("binds a learnt note without running anything, and runs every action on a bound note", async () => {
    await card({ "midi.v3": { next: 36 } });
    await connectTo("Pads");
    await click(chip("pin"));
    expect(chip("pin")!.textContent).toBe("hit a pad…");
    // Whatever the channel or velocity, the next note binds; `next` on that note does not run.
    await note(36, 1, 9);
    expect(runs).toEqual([]);
    expect(chip("pin")!.textContent).toBe("note 36");
    expect(chip("next")!.textContent).toBe("note 36");
    await note(36);
    expect(runs).toEqual(["next", "pin"]);
  });

  it("arms one chip at a time; a second click disarms", async () => {
    await card();
    await connectTo("Pads");
    await click(chip("prev"));
    await click(chip("msg2"));
    expect(chip("prev")!.textContent).toBe("learn");
    expect(chip("msg2")!.textContent).toBe("hit a pad…");
    await click(chip("msg2"));
    expect(chip("msg2")!.textContent).toBe("learn");
    await note(60);
    expect(IDS.map((id) => chip(id)!.textContent).every((t) => t === "learn")).toBe(true);
  });

  it("keeps an armed action through a disconnect and binds the first note after the reconnect", async () => {
    await card();
    await connectTo("Pads");
    await click(chip("runPlaylist"));
    await click(connectButton());
    expect(text(".midi-status")).toBe("not connected");
    expect(chip("runPlaylist")).toBeNull();
    await click(connectButton());
    expect(chip("runPlaylist")!.textContent).toBe("hit a pad…");
    await note(44);
    expect(chip("runPlaylist")!.textContent).toBe("note 44");
    expect(runs).toEqual([]);
  });

  it("with no inputs says so and cannot connect; a controller plugged in later shows up by the next listing", async () => {
    await card();
    const sel = m!.container.querySelector(".midi-port") as HTMLSelectElement;
    expect([...sel.options].map((o) => o.textContent)).toEqual(["no MIDI inputs found"]);
    expect(connectButton().disabled).toBe(true);
    ports = [{ index: 0, name: "Pads" }, { index: 1, name: "Keys" }];
    await step(() => vi.advanceTimersByTime(2999));
    expect(connectButton().disabled).toBe(true);
    await step(() => vi.advanceTimersByTime(1));
    expect([...sel.options].map((o) => o.textContent)).toEqual(["Pads", "Keys"]);
    expect(connectButton().disabled).toBe(false);
    // The chosen port is the one started.
    sel.value = "1";
    await step(() => sel.dispatchEvent(new Event("change", { bubbles: true })));
    await click(connectButton());
    expect(host.sent("midi_start")).toEqual([{ portIndex: 1 }]);
    expect(text(".midi-status")).toBe("Keys");
    expect(sel.disabled).toBe(true);
    expect(connectButton().textContent).toBe("Disconnect");
  });

  it("polls the ports only while not connected, and shows its own connection, not the host's", async () => {
    await card({ "midi.v3": { blackout: 36 } });
    ports = [{ index: 0, name: "Pads" }];
    const listed = () => host.sent("midi_list_inputs").length;
    await poll();
    expect(listed()).toBe(2);
    await click(connectButton());
    expect(text(".midi-status")).toBe("Pads");
    // Connected: no listing for as long as it stays so, whatever the devices do.
    ports = [];
    open = null;
    await step(() => vi.advanceTimersByTime(9000));
    expect(listed()).toBe(2);
    expect(text(".midi-status")).toBe("Pads");
    expect([...(m!.container.querySelector(".midi-port") as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["Pads"]);
    // Disconnected by the performer: the poll runs again and finds what is there now.
    await click(connectButton());
    expect(text(".midi-status")).toBe("not connected");
    ports = [{ index: 0, name: "Keys" }];
    await poll();
    expect(listed()).toBe(3);
    expect(text(".midi-port")).toBe("Keys");
  });

  it("takes no listing that was asked for before it connected", async () => {
    await card();
    ports = [{ index: 0, name: "Pads" }];
    await poll();
    let answer: (v: unknown) => void = () => {};
    host.on("midi_list_inputs", () => new Promise((r) => (answer = r)));
    await step(() => vi.advanceTimersByTime(3000));
    await click(connectButton());
    await step(() => answer([]));
    expect(text(".midi-status")).toBe("Pads");
    expect(text(".midi-port")).toBe("Pads");
  });

  it("shows a stored value that is no note on its chip, and no note runs it", async () => {
    await card({ "midi.v3": { next: "36", prev: 36 } });
    await connectTo("Pads");
    expect(chip("next")!.textContent).toBe("note 36");
    await note(36);
    expect(runs).toEqual(["prev"]);
  });

  it("keeps its state when connecting fails, with the host's text in the log", async () => {
    await card();
    ports = [{ index: 0, name: "Pads" }];
    await poll();
    ports = [];
    await click(connectButton());
    expect(host.diag()).toContain("err: midi: MIDI port disappeared");
    expect(text(".midi-status")).toBe("not connected");
  });

  it("shows the last note in the hint; an unbound note runs nothing", async () => {
    await card({ "midi.v3": { next: 36 } });
    await connectTo("Pads");
    const hint = () => text(".midi-hint");
    expect(hint()).toBe("Click a mapping, hit a pad (last hit: —). Keyboard shortcuts live in Controls & Shortcuts.");
    await note(71);
    expect(hint()).toBe("Click a mapping, hit a pad (last hit: 71). Keyboard shortcuts live in Controls & Shortcuts.");
    expect(runs).toEqual([]);
    expect(byText(m!.container, ".midi-head span", "PAD")).not.toBeNull();
  });

  it("releases the device and stops listing when the control view goes", async () => {
    await card();
    await connectTo("Pads");
    await m!.unmount();
    m = null;
    expect(open).toBeNull();
    const listed = host.sent("midi_list_inputs").length;
    await step(() => vi.advanceTimersByTime(9000));
    expect(host.sent("midi_list_inputs").length).toBe(listed);
    expect(host.listeners.get("midi-note")?.size ?? 0).toBe(0);
  });
});
