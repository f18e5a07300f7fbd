// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";

type Answer = unknown | Error;
const answers = new Map<string, Answer>();

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");

const { OutputsCard, resetLocalShareCache, localShareName } = await import("./OutputsCard");
const { patchShow } = await import("./showStore");
const dom = await import("../test/dom");

const MONITORS = [
  { name: "", width: 2560, height: 1440, x: 0, y: 0, scale: 1 },
  { name: "HDMI-1", width: 1920, height: 1080, x: 2560, y: 0, scale: 1 },
];

let mounted: import("../test/dom").Mounted | null = null;

async function mount(props: Partial<Parameters<typeof OutputsCard>[0]> = {}) {
  const all = {
    outputOpen: false,
    monitorIndex: 0,
    onMonitorChange: vi.fn(),
    onToggleFullscreen: vi.fn(),
    ...props,
  };
  const node = <OutputsCard {...all} />;
  if (mounted) await mounted.rerender(node);
  else mounted = await dom.mount(node);
  return all;
}

const card = () => mounted!.container.querySelector<HTMLElement>("[data-tour=outputs]")!;
const rows = () => [...card().querySelectorAll(".row")].map((r) => r.querySelector(".label")!.textContent);
const select = () => card().querySelector("select")!;
const switches = () => [...card().querySelectorAll<HTMLButtonElement>("button.switch")];
const present = () => card().querySelector<HTMLButtonElement>("button.present")!;
const commands = (name: string) => fake.callsOf(name).map((c) => [c.cmd, c.args] as const);

beforeEach(() => {
  answers.clear();
  fake.reset();
  fake.reply = (cmd) => {
    const a = answers.get(cmd);
    return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a ?? null);
  };
  resetLocalShareCache();
  answers.set("list_monitors", MONITORS);
  answers.set("local_share_available", true);
});

/** Unmounts the card; the next `mount` mounts a fresh one. */
async function unmountCard(): Promise<void> {
  await mounted?.unmount();
  mounted = null;
}

afterEach(async () => {
  await unmountCard();
  patchShow({ quality: 1 });
});

describe("OutputsCard", () => {
  it("shows its rows in order with the displays, the present button and the quality", async () => {
    patchShow({ quality: 0.734 });
    await mount();
    expect(card().querySelector("h3")!.textContent).toBe("OUTPUTS");
    expect(rows()).toEqual([
      "Screen",
      "Fullscreen",
      "Render quality",
      "NDI network stream",
      `${localShareName(navigator.userAgent)} (this machine)`,
    ]);
    expect([...select().options].map((o) => [o.value, o.textContent])).toEqual([
      ["0", "Display 1 — 2560×1440"],
      ["1", "HDMI-1 — 1920×1080"],
    ]);
    expect(select().disabled).toBe(false);
    expect(present().textContent).toBe("Present");
    expect(present().classList.contains("on")).toBe(false);
    expect(card().querySelector(".value")!.textContent).toBe("auto · 73%");

    // The quality follows the show snapshot without a new render from above.
    await act(async () => patchShow({ quality: 0.5 }));
    expect(card().querySelector(".value")!.textContent).toBe("auto · 50%");
  });

  it("while presented: the select is disabled and the button closes", async () => {
    const props = await mount({ outputOpen: true, monitorIndex: 1 });
    expect(select().disabled).toBe(true);
    expect(select().value).toBe("1");
    expect(present().textContent).toBe("Close (Esc)");
    expect(present().classList.contains("on")).toBe(true);
    await act(async () => present().click());
    expect(props.onToggleFullscreen).toHaveBeenCalledTimes(1);
    // The card itself changes nothing on a press: the label follows the prop.
    expect(present().textContent).toBe("Close (Esc)");
  });

  it("reports a picked display as a number and asks for the list again on focus", async () => {
    const props = await mount();
    expect(commands("list_monitors")).toHaveLength(1);
    await act(async () => {
      select().value = "1";
      select().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(props.onMonitorChange).toHaveBeenCalledWith(1);

    answers.set("list_monitors", [MONITORS[1]]);
    await act(async () => select().dispatchEvent(new FocusEvent("focusin", { bubbles: true })));
    expect(commands("list_monitors")).toHaveLength(2);
    expect([...select().options].map((o) => o.textContent)).toEqual(["HDMI-1 — 1920×1080"]);

    // A failed fetch keeps the old list.
    answers.set("list_monitors", new Error("no display server"));
    await act(async () => select().dispatchEvent(new FocusEvent("focusin", { bubbles: true })));
    expect(select().options).toHaveLength(1);
  });

  it("switches send sender_set_enabled with the new state, first showing it", async () => {
    answers.set("sender_set_enabled", new Error("pool busy"));
    await mount();
    const [ndi, local] = switches();
    expect([ndi.getAttribute("aria-pressed"), local.getAttribute("aria-pressed")]).toEqual(["true", "true"]);
    await act(async () => ndi.click());
    await act(async () => local.click());
    await act(async () => local.click());
    expect(commands("sender_set_enabled").map(([, a]) => a)).toEqual([
      { kind: "ndi", enabled: false },
      { kind: "local", enabled: false },
      { kind: "local", enabled: true },
    ]);
    // A refused command leaves the switch showing the new value.
    expect(ndi.getAttribute("aria-pressed")).toBe("false");
    expect(local.getAttribute("aria-pressed")).toBe("true");

    // A new mount starts with both switches on, whatever was sent before.
    await unmountCard();
    await mount();
    expect(switches().map((s) => s.getAttribute("aria-pressed"))).toEqual(["true", "true"]);
  });

  it("shows the local row only once the host offers it, and asks only until it has answered", async () => {
    answers.set("local_share_available", new Error("not yet"));
    answers.set("list_monitors", new Error("no display server"));
    await mount();
    expect(rows()).toEqual(["Screen", "Fullscreen", "Render quality", "NDI network stream"]);
    expect(select().options).toHaveLength(0);

    await unmountCard();
    answers.set("local_share_available", true);
    await mount();
    expect(switches()).toHaveLength(2);

    await unmountCard();
    await mount();
    expect(commands("local_share_available")).toHaveLength(2);
    expect(switches()).toHaveLength(2);
  });

  it("names the local sender after the platform's own technology", () => {
    expect(localShareName("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36")).toBe("Spout");
    expect(localShareName("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15")).toBe("Syphon");
    expect(localShareName("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15")).toBe("Shared memory");
  });
});
