// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, host, resetHost } from "../test/libraryHost";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

let dom: typeof import("../test/dom");
let S: typeof import("../overlay/store");
let mounted: import("../test/dom").MountedNow | null = null;

async function open(settings: Record<string, unknown> = {}) {
  for (const [k, v] of Object.entries(settings)) host.state.fake.settings.set(k, JSON.stringify(v));
  vi.resetModules();
  dom = await import("../test/dom");
  S = await import("../overlay/store");
  const { OverlaysCard } = await import("./OverlaysCard");
  await S.hydrateOverlays();
  const el = <OverlaysCard />;
  mounted = dom.mountNow(el);
  return { root: mounted.container, again: () => mounted!.render(<OverlaysCard key="again" />) };
}

const lastMarquee = () => (callsOf("overlay_update").at(-1)?.state as { marquee: unknown } | undefined)?.marquee;

beforeEach(() => resetHost());
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("show overlay card", () => {
  it("shows only the hint and the one-off row until something is prepared; a one-off still goes out", async () => {
    const { root, again } = await open();
    expect(root.textContent).toBe("OVERLAYSLoad logos and canned messages in the Overlays tab first.Send");
    const input = root.querySelector("input[placeholder='One-off message…']") as HTMLInputElement;
    await dom.typeInto(input, "  Last orders  ");
    await dom.key(input, "Enter");
    expect(lastMarquee()).toEqual({ text: "Last orders", mode: "once", id: 1 });
    expect(host.state.diag).toContain('tick: marquee sent: "Last orders"');
    // The field starts from the last one-off text when the card is shown again.
    again();
    expect((root.querySelector("input[placeholder='One-off message…']") as HTMLInputElement).value).toBe("Last orders");
  });

  it("triggers logos and canned messages, marking what shows", async () => {
    const { root } = await open({
      "overlays.logos.v1": [{ file: "logo-0-a.png", size: 14, pos: "br" }, null, null, null, null, null, null, null, null, { file: "logo-9-b.png" }],
      "overlays.messages.v1": [
        { id: 1, text: "Welcome to the night", mode: "once" },
        { id: 2, text: "Happy birthday to the whole crew at table nine", mode: "loop" },
      ],
    });
    const logos = () => [...root.querySelectorAll(".logo-btn")] as HTMLButtonElement[];
    expect(logos().map((b) => [b.title, b.querySelector(".key")?.textContent])).toEqual([
      ["Show — 1", "1"],
      ["Show — 0", "0"],
    ]);
    await dom.click(logos()[1]);
    expect(S.activeLogoIndex()).toBe(9);
    expect(logos().map((b) => [b.title, b.className.includes("on")])).toEqual([
      ["Show — 1", false],
      ["Hide — 0", true],
    ]);
    const pills = () => [...root.querySelectorAll(".msg-pill")] as HTMLButtonElement[];
    expect(pills().map((p) => [p.textContent, p.title])).toEqual([
      ["⇧5 ➤ Welcome to the night", "One pass"],
      ["⇧6 ∞ Happy birthday to the whol…", "Loops until you stop it"],
    ]);
    await dom.click(pills()[1]);
    expect(pills()[1].className).toContain("on");
    expect(lastMarquee()).toMatchObject({ text: "Happy birthday to the whole crew at table nine", mode: "loop" });
    await dom.click(pills()[1]);
    expect(pills()[1].className).not.toContain("on");
    expect(lastMarquee()).toBeNull();
  });
});
