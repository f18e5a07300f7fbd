// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshLibrary, host, resetHost } from "../test/libraryHost";
import * as dom from "../test/dom";
import * as lib from "../library/store";
import * as show from "./showStore";
import { PlaylistCard } from "./PlaylistCard";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

// The file loads the whole world catalogue and renders every card; a busy machine is slow at it.

let mounted: import("../test/dom").MountedNow | null = null;
const onRun = vi.fn();
const onNext = vi.fn();

async function open(activeSetlistId: number | null) {
  await freshLibrary(lib.hydrateLibrary);
  show.patchShow({ currentWorldId: null });
  mounted = dom.mountNow(<PlaylistCard activeSetlistId={activeSetlistId} onRun={onRun} onNext={onNext} />);
  return mounted.container;
}

function choose(select: HTMLSelectElement, value: string): Promise<void> {
  return dom.step(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

beforeEach(() => {
  resetHost();
  onRun.mockReset();
  onNext.mockReset();
  host.state.setlists.push(
    { id: 4, name: "Warm-up", hold_sec: 45, items: ["abyss", "verdant", "abyss", "gone-world"] },
    { id: 7, name: "Empty", hold_sec: 45, items: [] },
  );
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("setlist selector", () => {
  it("switches by choice alone: a setlist runs at once, the first entry goes back to auto", async () => {
    const root = await open(null);
    const select = root.querySelector("select") as HTMLSelectElement;
    const options = [...select.options];
    expect(options.map((o) => [o.textContent, o.disabled])).toEqual([
      ["Auto journey — Director picks", false],
      ["Warm-up (4)", false],
      ["Empty (0)", true],
    ]);
    expect(select.selectedIndex).toBe(0);
    expect(root.querySelector(".playlist-queue")).toBeNull();
    await choose(select, "4");
    expect(onRun).toHaveBeenLastCalledWith(4);
    await choose(select, "");
    expect(onRun).toHaveBeenLastCalledWith(null);
  });

  it("shows the running queue with every line of the current world marked", async () => {
    const root = await open(4);
    expect((root.querySelector("select") as HTMLSelectElement).value).toBe("4");
    const lines = () => [...root.querySelectorAll(".playlist-queue li")].map((l) => [l.textContent, l.className === "on"]);
    expect(lines()).toEqual([
      ["1. Abyss", false],
      ["2. Verdant", false],
      ["3. Abyss", false],
      ["4. gone-world", false],
    ]);
    await dom.step(() => show.patchShow({ currentWorldId: "abyss" }));
    expect(lines().map((l) => l[1])).toEqual([true, false, true, false]);
    await dom.click(dom.button(root, "Next ⏭"));
    expect(onNext).toHaveBeenCalledTimes(1);
  });

  it("with nothing left to play marks the benched entries and no current line, as the auto journey runs", async () => {
    await freshLibrary(lib.hydrateLibrary);
    mounted = dom.mountNow(
      <PlaylistCard activeSetlistId={4} onRun={onRun} onNext={onNext} quarantined={new Set(["abyss", "verdant"])} playing={false} />,
    );
    const root = mounted.container;
    // The auto journey standing in happens to be on a world of the list.
    await dom.step(() => show.patchShow({ currentWorldId: "abyss" }));
    expect([...root.querySelectorAll(".playlist-queue li")].map((l) => [l.textContent, l.className])).toEqual([
      ["1. Abyss ⚠", "benched"],
      ["2. Verdant ⚠", "benched"],
      ["3. Abyss ⚠", "benched"],
      ["4. gone-world", ""],
    ]);
    expect(root.querySelector(".playlist-note")!.textContent).toBe("Every entry is benched — the auto journey plays");
  });
});
