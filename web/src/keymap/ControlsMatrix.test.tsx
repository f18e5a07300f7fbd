// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";
import { hostRef as ref } from "../test/routedHost";
import { click, mount, step, type Mounted } from "../test/dom";

vi.mock("../host", async () => (await import("../test/routedHost")).routedHost({}));

let host: FakeHost;
let m: Mounted;
let bubbled: string[];
const onBubble = (e: KeyboardEvent) => bubbled.push(e.code);

beforeEach(async () => {
  vi.resetModules();
  host = makeFakeHost();
  ref.host = host;
  bubbled = [];
  // Stands for the show keys, which listen on the window in the bubbling phase.
  window.addEventListener("keydown", onBubble);
  const { ControlsMatrix } = await import("./ControlsMatrix");
  m = await mount(<ControlsMatrix />);
});

afterEach(async () => {
  window.removeEventListener("keydown", onBubble);
  await m.unmount();
});

const chip = (a: string) => m.container.querySelector(`.controls-chip[data-action="${a}"]`) as HTMLElement;
const notice = () => m.container.querySelector(".controls-notice")?.textContent ?? null;
async function press(code: string, target: EventTarget = document.body): Promise<KeyboardEvent> {
  const e = new KeyboardEvent("keydown", { code, bubbles: true, cancelable: true, shiftKey: code.startsWith("Shift") });
  await step(() => target.dispatchEvent(e));
  return e;
}
const stored = () => JSON.parse(host.settings.get("keymap.v1") ?? "null") as Record<string, string> | null;

describe("the keyboard card", () => {
  it("lists the seven actions with their keys, then the fixed keys", () => {
    const rows = [...m.container.querySelectorAll(".controls-row")].map((r) => r.textContent);
    expect(rows).toEqual([
      "Next worldcross-fade in auto, hard cut in a playlistSpace",
      "Previous worldcut back to where you just wereBackspace",
      "Blackoutgo dark, keep the signalB",
      "Pin / releasehold the current worldP",
      "Run / stop playlisttoggle your last playlist on/offR",
      "Open / close outputfullscreen on the show displayO",
      "Marquee messageresend the last typed messageM",
      "Logo overlays 1–0toggle a logo on the show1 – 0",
      "Favorite pads 1–4pin a favorite instantly⇧1 – ⇧4",
      "Canned messages 1–3toggle a prepared marquee⇧5 – ⇧7",
    ]);
    expect(m.container.querySelector("h3")?.textContent).toBe("KEYBOARD");
    expect(m.container.querySelector(".controls-hint")?.textContent).toBe(
      "Click a mapping, press the new key (Esc cancels). MIDI mappings learn in the MIDI card.",
    );
  });

  it("binds the next key press, which no show key sees; the key moves from the action that had it", async () => {
    await click(chip("pin"));
    expect(chip("pin").textContent).toBe("press a key…");
    const e = await press("KeyB");
    expect(e.defaultPrevented).toBe(true);
    expect(bubbled).toEqual([]);
    expect(chip("pin").textContent).toBe("B");
    expect(chip("blackout").textContent).toBe("—");
    expect(stored()).toMatchObject({ pin: "KeyB", blackout: "" });
    // Disarmed: the next press goes on to the show keys.
    await press("KeyB");
    expect(bubbled).toEqual(["KeyB"]);
  });

  it.each<[string, string | null]>([
    ["Digit3", "Number keys are reserved for the logo family (1–0) — pick another key."],
    ["Escape", null],
  ])("%s while armed leaves the map as it was", async (code, shown) => {
    await click(chip("next"));
    await press(code);
    expect(notice()).toBe(shown);
    expect(chip("next").textContent).toBe("Space");
    expect(host.sent("store_set_setting")).toEqual([]);
    expect(bubbled).toEqual([]);
  });

  it("clears the notice with the next binding, and binds a lone Shift as pressed", async () => {
    await click(chip("marquee"));
    await press("Digit0");
    expect(notice()).not.toBeNull();
    await click(chip("marquee"));
    await press("ShiftLeft");
    expect(notice()).toBeNull();
    expect(chip("marquee").textContent).toBe("ShiftLeft");
  });

  it("takes the key even while a text field has the focus", async () => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    await click(chip("output"));
    const e = await press("KeyQ", input);
    expect(e.defaultPrevented).toBe(true);
    expect(chip("output").textContent).toBe("Q");
    input.remove();
  });

  it("arms one chip at a time, and a second click disarms", async () => {
    await click(chip("prev"));
    await click(chip("runPlaylist"));
    expect(chip("prev").textContent).toBe("Backspace");
    expect(chip("runPlaylist").textContent).toBe("press a key…");
    await click(chip("runPlaylist"));
    expect(chip("runPlaylist").textContent).toBe("R");
    await press("KeyZ");
    expect(bubbled).toEqual(["KeyZ"]);
  });
});
