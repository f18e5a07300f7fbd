// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, callsOf, host, resetHost, settle } from "../test/libraryHost";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

let dom: typeof import("../test/dom");
let S: typeof import("../overlay/store");
let mounted: import("../test/dom").MountedNow | null = null;

/** A fresh page with the given stored overlay settings, then the setup card. */
async function open(settings: Record<string, unknown> = {}) {
  for (const [k, v] of Object.entries(settings)) host.state.fake.settings.set(k, JSON.stringify(v));
  vi.resetModules();
  dom = await import("../test/dom");
  S = await import("../overlay/store");
  const { OverlaysSetup } = await import("./OverlaysSetup");
  await S.hydrateOverlays();
  mounted = dom.mountNow(<OverlaysSetup />);
  return mounted.container;
}

/** Picks a file in the card's hidden file picker, as the file dialog does. */
async function pickFile(root: HTMLElement, name: string, bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47])) {
  const input = root.querySelector("input[type=file]") as HTMLInputElement;
  const file = new File([bytes], name);
  // jsdom's files cannot be read; the web view's can.
  Object.defineProperty(file, "arrayBuffer", { value: async () => bytes.slice().buffer });
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await dom.step(async () => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await settle(40);
  });
}

const marqueeText = (root: HTMLElement) => root.querySelector(".ovs-preview .ov-loop")?.textContent ?? null;
const previewLogo = (root: HTMLElement) => root.querySelector(".ovs-preview img.ov-logo, .ovs-preview .ov-logo")?.getAttribute("src") ?? null;
const slot = (root: HTMLElement, i: number) => root.querySelector(`[data-slot="${i}"]`) as HTMLElement;

beforeEach(() => resetHost());
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("overlay setup card", () => {
  it("previews the sample marquee until a canned message exists, then the first message", async () => {
    const root = await open();
    expect(root.textContent).toContain("Prep everything here before the show — on the Show page they become one-tap triggers.");
    expect(marqueeText(root)).toBeNull();
    await dom.click(dom.button(root, "▶ Preview marquee"));
    expect(marqueeText(root)).toBe("YOUR MESSAGE SCROLLS LIKE THIS");
    const field = root.querySelector("input[placeholder='New message — shoutouts, drink specials, birthdays…']") as HTMLInputElement;
    await dom.typeInto(field, "Happy birthday Sam");
    await dom.key(field, "Enter");
    expect(field.value).toBe("");
    expect(marqueeText(root)).toBe("Happy birthday Sam");
    await dom.click(dom.button(root, "⏹ Stop marquee preview"));
    expect(marqueeText(root)).toBeNull();
    // The preview never reaches the program.
    expect(callsOf("overlay_update")).toEqual([]);
  });

  it("adds messages with their mode, ignores blanks, and disables the row at three", async () => {
    const root = await open();
    const field = () => root.querySelector(".ovs-new-msg input") as HTMLInputElement;
    const modeSelect = root.querySelector(".ovs-new-msg select") as HTMLSelectElement;
    expect([...modeSelect.options].map((o) => o.textContent)).toEqual(["show once", "loop"]);
    await dom.typeInto(field(), "   ");
    await dom.click(dom.button(root, "Add"));
    expect(S.cannedMessages()).toEqual([]);
    await dom.step(() => {
      modeSelect.value = "loop";
      modeSelect.dispatchEvent(new Event("change", { bubbles: true }));
    });
    for (const t of ["Drinks half price", "Next act at 11", "Tip the bar"]) {
      await dom.typeInto(field(), t);
      await dom.click(dom.button(root, "Add"));
    }
    expect(S.cannedMessages().map((m) => [m.text, m.mode])).toEqual([
      ["Drinks half price", "loop"],
      ["Next act at 11", "loop"],
      ["Tip the bar", "loop"],
    ]);
    const row = root.querySelector(".ovs-new-msg") as HTMLElement;
    expect(row.title).toBe("All 3 message slots are in use — remove a canned message to write a new one.");
    expect(field().disabled).toBe(true);
    await dom.click(root.querySelectorAll(".ovs-msg button[title='Delete']")[1]);
    expect(S.cannedMessages().map((m) => m.text)).toEqual(["Drinks half price", "Tip the bar"]);
    expect(field().disabled).toBe(false);
  });

  it("edits a message's text in place and keeps typed keys from the hotkeys", async () => {
    const root = await open({ "overlays.messages.v1": [{ id: 4, text: "Hello", mode: "once" }] });
    const heard: string[] = [];
    const hotkeys = (e: KeyboardEvent) => heard.push(e.key);
    document.addEventListener("keydown", hotkeys);
    const edit = root.querySelector(".ovs-msg input") as HTMLInputElement;
    await dom.key(edit, "b");
    await dom.typeInto(edit, "Hello world");
    document.removeEventListener("keydown", hotkeys);
    expect(heard).toEqual([]);
    expect(S.cannedMessages()).toEqual([{ id: 4, text: "Hello world", mode: "once" }]);
  });

  it("refuses an unsupported file with its line, leaves the slot, and clears the line on the next upload", async () => {
    const root = await open();
    expect(dom.texts(root, ".ovs-key")).toEqual(["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"]);
    await dom.click(dom.button(slot(root, 2), "+ add"));
    await pickFile(root, "party.gif");
    expect(root.querySelector(".ovs-error")?.textContent).toBe(`"party.gif" isn't a supported format — use PNG, SVG, JPG or WebP.`);
    expect(S.logoSlots()[2]).toBeNull();
    expect(dom.buttons(slot(root, 2), "+ add").length).toBe(1);
    await dom.click(dom.button(slot(root, 2), "+ add"));
    await pickFile(root, "Club.PNG");
    expect(root.querySelector(".ovs-error")).toBeNull();
    expect(S.logoSlots()[2]).toMatchObject({ size: 14, pos: "br" });
    const files = [...host.state.files.keys()].filter((f) => f.startsWith(`${APP_DATA}/tavro-media/logos/`));
    expect(files.length).toBe(1);
    expect(previewLogo(root)).toBe(S.logoUrls()[2]);
    expect((root.querySelector("input[type=file]") as HTMLInputElement).accept).toBe(".png,.svg,.jpg,.jpeg,.webp");
  });

  it("previews the slot last touched, and sizes and places logos", async () => {
    const stored = [null, { file: "logo-1-a.png", size: 20, pos: "tl" }, null, { file: "logo-3-b.png" }];
    const root = await open({ "overlays.logos.v1": stored });
    // No slot touched yet: the first filled one.
    expect(previewLogo(root)).toBe(S.logoUrls()[1]);
    const s3 = slot(root, 3);
    expect(s3.querySelector(".ovs-size span")?.textContent).toBe("14%");
    const group = s3.querySelector("[role=radiogroup]") as HTMLElement;
    expect(group.getAttribute("aria-label")).toBe("Logo 4 position");
    expect((group.querySelector("input:checked") as HTMLInputElement).value).toBe("br");
    await dom.click(group.querySelector("input[value=cc]"));
    expect(S.logoSlots()[3]?.pos).toBe("cc");
    expect(previewLogo(root)).toBe(S.logoUrls()[3]);
    await dom.click(slot(root, 1).querySelector("button[title='Show in the preview']"));
    expect(previewLogo(root)).toBe(S.logoUrls()[1]);
    await dom.click(dom.button(slot(root, 1), "Remove"));
    expect(S.logoSlots()[1]).toBeNull();
    expect(previewLogo(root)).toBe(S.logoUrls()[3]);
  });
});
