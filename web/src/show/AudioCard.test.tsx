// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeAudioContext, FakeAudioWorkletNode } from "../test/fakeAudio";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { byText, click, mount, step } from "../test/dom";

vi.mock("../host", async (orig) => (await import("../test/routedHost")).routedHost(await orig<typeof import("../host")>()));

let host: FakeHost;
const SOURCES = [
  { id: "system", name: "System audio", is_default: true },
  { id: "app:1", name: "Player", is_default: false },
];

beforeEach(() => {
  host = makeFakeHost();
  ref.host = host;
  host.on("audio_list_sources", () => SOURCES);
  host.on("audio_start", () => ({ sample_rate: 48000, channels: 2 }));
  host.on("audio_stop", () => null);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("AudioWorkletNode", FakeAudioWorkletNode);
  vi.resetModules();
});
afterEach(() => vi.unstubAllGlobals());

async function card() {
  const { AudioCard } = await import("./AudioCard");
  const errors: string[] = [];
  const m = await mount(<AudioCard onError={(t) => errors.push(t)} />);
  const select = m.container.querySelector("select") as HTMLSelectElement;
  const choose = (v: string) =>
    step(() => {
      select.value = v;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
  const status = () => m.container.querySelector(".audio-status")!.textContent;
  return { m, c: m.container, select, choose, status, errors };
}

const cmds = () => host.calls.map((c) => c.cmd).filter((c) => c.startsWith("audio_"));

describe("audio card", () => {
  it("lists sources behind the demo entry and captures at once on a pick", async () => {
    const { m, c, select, choose, status } = await card();
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ["off", "Demo — synthetic groove"],
      ["system", "System audio"],
      ["app:1", "Player"],
    ]);
    expect(c.getAttribute("data-tour")).toBeNull();
    expect(c.querySelector(".v-card")!.getAttribute("data-tour")).toBe("audio");
    expect(status()).toBe("synthetic groove");
    expect(c.querySelector(".audio-hint")!.textContent).not.toMatch(/macOS|Screen Recording|Windows/);
    await choose("system");
    expect(status()).toBe("native capture");
    expect(c.querySelector(".audio-hint")).toBeNull();
    expect(host.sent("audio_start")[0].sourceId).toBe("system");
    // A move stops the first capture before the second starts.
    await choose("app:1");
    expect(cmds()).toEqual(["audio_list_sources", "audio_stop", "audio_start", "audio_list_sources", "audio_stop", "audio_start", "audio_list_sources"]);
    await choose("off");
    expect(status()).toBe("synthetic groove");
    expect(cmds().at(-1)).toBe("audio_stop");
    await m.unmount();
  });

  it("the captured program stays shown when a later listing no longer has it", async () => {
    const { m, select, choose, status } = await card();
    // Its stream closed for a moment as the capture started: the program is not listed now.
    host.on("audio_list_sources", () => SOURCES.filter((s) => s.id !== "app:1"));
    await choose("app:1");
    expect(status()).toBe("native capture");
    expect(select.value).toBe("app:1");
    expect(select.selectedOptions[0].text).toBe("Player");
    await choose("off");
    expect([...select.options].map((o) => o.value)).toEqual(["off", "system"]);
    await m.unmount();
  });

  it("a failed start reports the host's text and falls back to the demo with nothing running", async () => {
    host.on("audio_start", () => {
      throw "no such source";
    });
    const { m, select, choose, status, errors } = await card();
    await choose("system");
    expect(errors).toEqual(["no such source"]);
    expect(select.value).toBe("off");
    expect(status()).toBe("synthetic groove");
    expect(cmds().at(-1)).toBe("audio_stop");
    await m.unmount();
  });

  it("a listing failure reaches the error line", async () => {
    host.on("audio_list_sources", () => {
      throw "sound server unreachable";
    });
    const { m, errors } = await card();
    expect(errors).toEqual(["sound server unreachable"]);
    await m.unmount();
  });

  it("audio-lost warns once, drops to the demo and stops the capture, even when the demo is selected", async () => {
    const alerts = await import("../shell/alerts");
    const { m, select, choose, status } = await card();
    await choose("system");
    await step(() => host.emit("audio-lost", "device unplugged"));
    expect(select.value).toBe("off");
    expect(status()).toBe("synthetic groove");
    expect(cmds().at(-1)).toBe("audio_stop");
    await step(() => host.emit("audio-lost", "device unplugged"));
    expect(alerts.activeAlerts().map((a) => [a.severity, a.text])).toEqual([
      ["warn", "Audio capture lost (device unplugged) — running on the demo groove."],
    ]);
    expect(select.value).toBe("off");
    await m.unmount();
    expect(cmds().at(-1)).toBe("audio_stop");
  });

  it("band chips toggle, keep their order and are saved as react.v1", async () => {
    const { m, c } = await card();
    const chips = () => [...c.querySelectorAll(".rc")].map((b) => [b.textContent, b.className, b.getAttribute("aria-pressed")]);
    expect(chips()).toEqual([
      ["BEAT", "rc on", "true"],
      ["BASS", "rc on", "true"],
      ["MELODY", "rc", "false"],
      ["VOCALS", "rc", "false"],
      ["AIR", "rc", "false"],
    ]);
    await click(byText(c, "button", "AIR"));
    await click(byText(c, "button", "BEAT"));
    await click(byText(c, "button", "BASS"));
    await click(byText(c, "button", "AIR"));
    expect(host.sent("store_set_setting").map((a) => a.value)).toEqual(['["beat","bass","air"]', '["bass","air"]', '["air"]', "[]"]);
    expect(c.querySelector(".rc-hint")!.textContent).toBe("Focus steering arrives with the next engine update — picks are saved.");
    await m.unmount();
  });
});

describe("react.v1 at boot", () => {
  it.each([
    ['["air","nope","air"]', ["air"]],
    ["[]", []],
    [null, ["beat", "bass"]],
    ["not json", ["beat", "bass"]],
    ['{"a":1}', ["beat", "bass"]],
  ])("%s restores %j", async (stored, want) => {
    if (stored !== null) host.settings.set("react.v1", stored);
    const R = await import("./reactStore");
    await R.hydrateReact();
    expect(R.chosenBands()).toEqual(want);
  });
});
