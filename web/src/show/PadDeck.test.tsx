// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshLibrary, host, resetHost } from "../test/libraryHost";
import * as dom from "../test/dom";
import * as lib from "../library/store";
import * as pads from "../library/pads";
import { PadDeck } from "./PadDeck";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);
// Worlds that came with an engine downloaded during this start.
const later = vi.hoisted(() => new Set<string>());
vi.mock("../ota/nextStart", () => ({ nextStartWorlds: () => later }));

// The file loads the whole world catalogue and renders every card; a busy machine is slow at it.

let mounted: import("../test/dom").MountedNow | null = null;
const onPad = vi.fn();

async function open(pinnedId: string | null = null) {
  await freshLibrary(lib.hydrateLibrary);
  mounted = dom.mountNow(<PadDeck pinnedId={pinnedId} onPad={onPad} />);
  return { root: mounted.container };
}

const star = (id: string, hidden = false) => host.state.meta.set(id, { favorite: 1, hidden: hidden ? 1 : 0 });
const padButtons = (root: HTMLElement) => [...root.querySelectorAll(".pad")] as HTMLButtonElement[];

beforeEach(() => {
  resetHost();
  later.clear();
  onPad.mockReset();
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("favourite pads", () => {
  it("shows the hint until a world is starred", async () => {
    const { root } = await open();
    expect(root.textContent).toBe(
      "PADS · FAVORITES (first 4 on ⇧1–⇧4)Star worlds in the Library and they land here — and on your pads.",
    );
    expect(root.querySelector("[data-tour='pads']")).not.toBeNull();
  });

  it("puts the first eight favourites in catalogue order on pads; the ninth has none", async () => {
    // Starred in an order unlike the catalogue's; the last one in catalogue order misses out.
    for (const id of ["spectrum", "abyss", "neon-pulse", "coral-reef", "starship", "verdant", "gem-cave", "deep-bass", "hyperdrive"]) star(id);
    // A favourite outside the application's list never takes a pad.
    star("calibration-grid");
    const { root } = await open("gem-cave");
    expect(padButtons(root).map((p) => p.querySelector(".pad-name")?.textContent)).toEqual([
      "Neon Pulse",
      "Deep Bass",
      "Hyperdrive",
      "Starship",
      "Coral Reef",
      "Gem Cave",
      "Verdant",
      "Abyss",
    ]);
    expect(padButtons(root).map((p) => p.querySelector(".pad-badge")?.textContent)).toEqual(["⇧1", "⇧2", "⇧3", "⇧4", "·", "·", "·", "·"]);
    expect(padButtons(root).map((p) => p.title).slice(3, 5)).toEqual(["Starship — ⇧4", "Coral Reef"]);
    expect(padButtons(root).filter((p) => p.className.includes("on")).map((p) => p.title)).toEqual(["Gem Cave"]);
    await dom.click(padButtons(root)[1]);
    expect(onPad).toHaveBeenCalledWith("deep-bass");
  });

  it("keeps the pad of a hidden favourite and follows later stars", async () => {
    star("abyss", true);
    const { root } = await open();
    expect(pads.padWorlds().map((w) => w.id)).toEqual(["abyss"]);
    await dom.step(() => lib.setWorldFlag("neon-pulse", { favorite: true }));
    expect(padButtons(root).map((x) => x.title)).toEqual(["Neon Pulse — ⇧1", "Abyss — ⇧2"]);
  });

  it("a favourite that plays only from the next start takes no pad before then", async () => {
    star("abyss");
    star("neon-pulse");
    later.add("neon-pulse");
    const { root } = await open();
    expect(padButtons(root).map((x) => x.title)).toEqual(["Abyss — ⇧1"]);
  });
});
