// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, freshLibrary, host, resetHost, settle } from "../test/libraryHost";
import * as dom from "../test/dom";
import * as lib from "../library/store";
import * as nav from "../shell/navStore";
import { PlaylistsView } from "./PlaylistsView";
import { moveItem } from "./reorder";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

// The file loads the whole world catalogue and renders every card; a busy machine is slow at it.

let mounted: import("../test/dom").MountedNow | null = null;
const onRunSetlist = vi.fn();

async function open(props: { activeSetlistId?: number | null; quarantined?: string[] } = {}) {
  await freshLibrary(lib.hydrateLibrary);
  nav.setView("playlists");
  const el = (active: number | null) => (
    <PlaylistsView activeSetlistId={active} onRunSetlist={onRunSetlist} quarantined={props.quarantined ?? []} />
  );
  mounted = dom.mountNow(el(props.activeSetlistId ?? null));
  return { root: mounted.container, rerender: (active: number | null) => mounted!.render(el(active)) };
}

function seed(...lists: [string, string[]][]): void {
  for (const [name, items] of lists) {
    host.state.setlists.push({ id: host.state.nextSetlistId++, name, hold_sec: 45, items });
  }
}

const rows = (root: HTMLElement) => dom.texts(root, ".pl-item-name");
const entries = (root: HTMLElement) => [...root.querySelectorAll(".pl-entry")] as HTMLButtonElement[];

function drag(root: HTMLElement, from: number, to: number): Promise<void> {
  const items = root.querySelectorAll(".pl-item");
  return dom.step(() => {
    items[from].dispatchEvent(new Event("dragstart", { bubbles: true }));
    items[to].dispatchEvent(new Event("dragover", { bubbles: true, cancelable: true }));
    items[to].dispatchEvent(new Event("drop", { bubbles: true, cancelable: true }));
    items[from].dispatchEvent(new Event("dragend", { bubbles: true }));
  });
}

beforeEach(() => {
  resetHost();
  onRunSetlist.mockReset();
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("reordering", () => {
  it.each([
    [0, 2, ["B", "C", "A", "D"]],
    [3, 1, ["A", "D", "B", "C"]],
    [1, 1, null],
    [0, 4, null],
    [-1, 0, null],
  ])("moving row %i onto row %i of A B C D gives %j", (from, to, expected) => {
    expect(moveItem(["A", "B", "C", "D"], from, to)).toEqual(expected);
  });

  it("drags rows in the builder and sends the whole new list; a drop on itself sends nothing", async () => {
    seed(["Set", ["abyss", "verdant", "starship", "gem-cave"]]);
    const { root } = await open();
    await drag(root, 0, 2);
    expect(rows(root)).toEqual(["1. Verdant", "2. Starship", "3. Abyss", "4. Gem Cave"]);
    await drag(root, 1, 1);
    await settle();
    expect(callsOf("setlist_set_items")).toEqual([{ id: 1, items: ["verdant", "starship", "abyss", "gem-cave"] }]);
    expect(host.state.setlists[0].items).toEqual(["verdant", "starship", "abyss", "gem-cave"]);
  });
});

describe("setlist builder", () => {
  it("names a new setlist after the count when the field is left empty, and selects it", async () => {
    seed(["One", []], ["Two", []], ["Three", []]);
    const { root } = await open();
    await dom.click(dom.button(root, "+ New playlist"));
    const field = root.querySelector(".pl-new-row input") as HTMLInputElement;
    expect(field.placeholder).toBe("Set 4");
    expect(document.activeElement).toBe(field);
    await dom.typeInto(field, "   ");
    await dom.key(field, "Enter");
    await settle();
    expect(callsOf("setlist_create")).toEqual([{ name: "Set 4" }]);
    expect(root.querySelector(".pl-new-row")).toBeNull();
    expect(entries(root).map((e) => e.textContent)).toEqual([
      "One0 worlds · hold 45s",
      "Two0 worlds · hold 45s",
      "Three0 worlds · hold 45s",
      "Set 40 worlds · hold 45s",
    ]);
    expect(entries(root)[3].getAttribute("aria-current")).toBe("true");
    expect(root.querySelector(".pl-title")?.textContent).toBe("Set 4");
  });

  it("closes the name field on Escape without creating, and keeps its keys from the hotkeys", async () => {
    const { root } = await open();
    expect(root.textContent).toContain("No playlists yet — build one for your next set.");
    expect(root.textContent).toContain("Select a playlist — or create one.");
    const heard: string[] = [];
    const hotkeys = (e: KeyboardEvent) => heard.push(e.key);
    document.addEventListener("keydown", hotkeys);
    await dom.click(dom.button(root, "+ New playlist"));
    const field = root.querySelector(".pl-new-row input");
    await dom.key(field, "n");
    await dom.key(field, "Escape");
    document.removeEventListener("keydown", hotkeys);
    expect(heard).toEqual([]);
    expect(root.querySelector(".pl-new-row")).toBeNull();
    expect(callsOf("setlist_create")).toEqual([]);
  });

  it("renames through the title: Enter commits the trimmed text, empty or Escape keeps the name", async () => {
    seed(["Opener", []]);
    const { root } = await open();
    const rename = async (text: string, k: string) => {
      const title = root.querySelector(".pl-title") as HTMLButtonElement;
      expect(title.title).toBe("Click to rename");
      await dom.click(title);
      const field = root.querySelector(".pl-title-field") as HTMLInputElement;
      expect(field.value).toBe(lib.getSetlist(1)!.name);
      await dom.typeInto(field, text);
      await dom.key(field, k);
    };
    await rename("  Big Opener ", "Enter");
    await rename("   ", "Enter");
    await rename("Nope", "Escape");
    await settle();
    expect(callsOf("setlist_rename")).toEqual([{ id: 1, name: "Big Opener" }]);
    expect(root.querySelector(".pl-title")?.textContent).toBe("Big Opener");
  });

  it("offers the four hold times and marks the current one", async () => {
    seed(["Opener", []]);
    const { root } = await open();
    expect(dom.texts(root, ".pl-hold-btn")).toEqual(["30s", "45s", "60s", "120s"]);
    expect(dom.button(root, "45s").className).toContain("on");
    await dom.click(dom.button(root, "120s"));
    await settle();
    expect(dom.button(root, "120s").className).toContain("on");
    expect(callsOf("setlist_set_hold")).toEqual([{ id: 1, holdSec: 120 }]);
    expect(entries(root)[0].textContent).toBe("Opener0 worlds · hold 120s");
  });

  it("adds a world twice as two numbered rows, removable one at a time", async () => {
    seed(["Opener", []]);
    const { root } = await open({ quarantined: ["abyss"] });
    expect(root.textContent).toContain("Empty — click a world below to add it. Drag rows to reorder.");
    const add = root.querySelector(".pl-add-btn[title='Add Abyss']");
    // Two presses before the view has drawn the first one's row.
    await dom.step(() => {
      (add as HTMLElement).click();
      (add as HTMLElement).click();
    });
    expect(rows(root)).toEqual(["1. Abyss ⚠", "2. Abyss ⚠"]);
    expect((root.querySelector(".pl-item-name span") as HTMLElement).title).toBe("Benched — will be skipped");
    await dom.click(root.querySelectorAll(".pl-remove")[1]);
    expect(rows(root)).toEqual(["1. Abyss ⚠"]);
    await settle();
    expect(host.state.setlists[0].items).toEqual(["abyss"]);
    // The picker lists the application's worlds only.
    expect(root.querySelector(".pl-add-btn[title='Add Calibration Grid']")).toBeNull();
  });

  it("cannot run an empty setlist; runs a filled one and switches to the show", async () => {
    seed(["Empty", []], ["Full", ["abyss"]]);
    const { root } = await open();
    expect(dom.button(root, "▶ Run in Show").disabled).toBe(true);
    await dom.click(entries(root)[1]);
    await dom.click(dom.button(root, "▶ Run in Show"));
    expect(onRunSetlist).toHaveBeenCalledWith(2);
    expect(nav.currentView()).toBe("show");
  });

  it("stops the running setlist before deleting it, then selects the first one left", async () => {
    seed(["First", ["abyss"]], ["Running", ["verdant"]], ["Third", []]);
    // What was sent to the host at the moment the journey was told to stop.
    let sentBeforeStop: unknown[] | null = null;
    onRunSetlist.mockImplementation(() => {
      sentBeforeStop = callsOf("setlist_delete");
    });
    const { root } = await open({ activeSetlistId: 2 });
    expect(entries(root)[1].textContent).toContain("● RUNNING");
    await dom.click(entries(root)[1]);
    expect(dom.buttons(root, "● Running — open Show →").length).toBe(1);
    await dom.click(dom.button(root, "Delete"));
    await settle();
    expect(onRunSetlist.mock.calls).toEqual([[null]]);
    expect(sentBeforeStop).toEqual([]);
    expect(callsOf("setlist_delete")).toEqual([{ id: 2 }]);
    expect(root.querySelector(".pl-title")?.textContent).toBe("First");
    expect(entries(root).map((e) => e.querySelector("b")?.textContent)).toEqual(["First", "Third"]);
  });

  it("selects the first setlist again and closes open fields when the view is shown again", async () => {
    seed(["First", []], ["Second", []]);
    const { root } = await open();
    await dom.click(entries(root)[1]);
    await dom.click(dom.button(root, "+ New playlist"));
    expect(root.querySelector(".pl-title")?.textContent).toBe("Second");
    await dom.step(() => nav.setView("library"));
    await dom.step(() => nav.setView("playlists"));
    expect(root.querySelector(".pl-title")?.textContent).toBe("First");
    expect(root.querySelector(".pl-new-row")).toBeNull();
  });
});
