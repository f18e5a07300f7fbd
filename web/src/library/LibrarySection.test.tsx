// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, freshLibrary, host, resetHost, settle } from "../test/libraryHost";
import * as dom from "../test/dom";
import * as lib from "./store";
import { LibrarySection } from "./LibrarySection";
import * as nav from "../shell/navStore";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);
// Worlds that came with an engine downloaded during this start.
const later = vi.hoisted(() => new Set<string>());
vi.mock("../ota/nextStart", () => ({ nextStartWorlds: () => later }));

// The file loads the whole world catalogue and renders every card; a busy machine is slow at it.

let mounted: import("../test/dom").MountedNow | null = null;
const onPin = vi.fn();
const onPoolChanged = vi.fn();

/** A fresh page: hydrated library, then the view. */
async function open(props: { pinnedId?: string | null; quarantined?: string[] } = {}) {
  await freshLibrary(lib.hydrateLibrary);
  nav.setView("library");
  const el = () => (
    <LibrarySection pinnedId={props.pinnedId ?? null} onPin={onPin} quarantined={props.quarantined ?? []} onPoolChanged={onPoolChanged} />
  );
  mounted = dom.mountNow(el());
  return mounted.container;
}

const card = (root: HTMLElement, id: string) => root.querySelector(`[data-world="${id}"]`) as HTMLElement;
const order = (root: HTMLElement) => [...root.querySelectorAll("[data-world]")].map((e) => e.getAttribute("data-world"));
const chips = (root: HTMLElement) => dom.texts(root, ".lib-chip");

beforeEach(() => {
  resetHost();
  later.clear();
  onPin.mockReset();
  onPoolChanged.mockReset();
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("library view", () => {
  it("lists the application's worlds with chips, and counts hidden ones only once there are some", async () => {
    const root = await open();
    expect(chips(root)).toEqual(["All · 46", "★ Favorites", "Mainstream", "Bass & Groove", "Acoustic", "Mellow", "Extreme"]);
    expect(order(root)).not.toContain("calibration-grid");
    expect(order(root).length).toBe(46);
    await dom.click(dom.button(card(root, "abyss"), "Hide"));
    expect(chips(root).at(-1)).toBe("Hidden · 1");
    expect(card(root, "abyss").className).toContain("hidden");
    expect(dom.button(card(root, "abyss"), "Unhide").title).toBe("Back into rotation");
  });

  it("stars a world without a stored row, sending only the favourite flag", async () => {
    const root = await open();
    const star = card(root, "starship").querySelector(".lib-star") as HTMLButtonElement;
    expect([star.textContent, star.title]).toEqual(["☆", "Favorite (lands on your pads)"]);
    await dom.click(star);
    await settle();
    expect(callsOf("library_set_meta")).toEqual([{ worldId: "starship", favorite: true, hidden: null }]);
    expect(host.state.meta.get("starship")).toEqual({ favorite: 1, hidden: 0 });
    expect(onPoolChanged).toHaveBeenCalledTimes(1);
    const after = card(root, "starship").querySelector(".lib-star") as HTMLButtonElement;
    expect([after.textContent, after.title]).toEqual(["★", "Unfavorite"]);
    expect(order(root)[0]).toBe("starship");
  });

  it("moves a hidden favourite behind the plain worlds, out of Favorites and into Hidden", async () => {
    host.state.meta.set("abyss", { favorite: 1, hidden: 0 });
    host.state.meta.set("verdant", { favorite: 0, hidden: 1 });
    const root = await open();
    expect(order(root)[0]).toBe("abyss");
    await dom.click(dom.button(card(root, "abyss"), "Hide"));
    const all = order(root);
    expect(all.slice(-2)).toEqual(["abyss", "verdant"]);
    await dom.click(dom.button(root, "★ Favorites"));
    expect(order(root)).toEqual([]);
    expect(root.textContent).toContain("Nothing matches — clear the search or filter.");
    await dom.click(dom.button(root, "Hidden · 2"));
    expect(order(root)).toEqual(["abyss", "verdant"]);
  });

  it("searches names ignoring case and surrounding blanks", async () => {
    const root = await open();
    const search = root.querySelector("input[placeholder='Search worlds…']");
    await dom.typeInto(search, "  DRIVE ");
    const upper = order(root);
    await dom.typeInto(search, "drive");
    expect(order(root)).toEqual(upper);
    expect(upper).toEqual(["canyon-drive", "hyperdrive", "midnight-drive", "night-drive-3d"]);
  });

  it("pins and releases, and marks benched worlds", async () => {
    const root = await open({ pinnedId: "abyss", quarantined: ["verdant"] });
    await dom.click(dom.button(card(root, "verdant"), "▶ Play"));
    expect(onPin).toHaveBeenLastCalledWith("verdant");
    const pinned = dom.button(card(root, "abyss"), "⏸ Pinned");
    expect(pinned.title).toBe("Release pin");
    await dom.click(pinned);
    expect(onPin).toHaveBeenLastCalledWith(null);
    const warn = card(root, "verdant").querySelector(".lib-name span") as HTMLElement;
    expect([warn.textContent, warn.title]).toEqual([" ⚠", "Benched by the perf watchdog — see Set Up"]);
    expect(card(root, "verdant").querySelector(".lib-arch")?.textContent).toBe("acoustic");
  });

  it("lists a world that plays only from the next start as new, and it cannot be pinned", async () => {
    later.add("verdant");
    const root = await open();
    const mark = card(root, "verdant").querySelector(".lib-new") as HTMLElement;
    expect([mark.textContent, mark.title]).toEqual([" NEW", "Downloaded during this start: it plays from the next start"]);
    const play = dom.button(card(root, "verdant"), "▶ Play");
    expect([play.disabled, play.title]).toEqual([true, "Plays from the next start"]);
    await dom.click(play);
    expect(onPin).not.toHaveBeenCalled();
    expect(card(root, "abyss").querySelector(".lib-new")).toBeNull();
    expect(dom.button(card(root, "abyss"), "▶ Play").disabled).toBe(false);
  });

  it("works on defaults after a failed hydration", async () => {
    host.state.meta.set("abyss", { favorite: 1, hidden: 1 });
    host.state.fail.set("library_meta", "database disk image is malformed");
    const root = await open();
    expect(chips(root)).not.toContain("Hidden · 1");
    await dom.click(card(root, "abyss").querySelector(".lib-star"));
    await settle();
    expect(callsOf("library_set_meta")).toEqual([{ worldId: "abyss", favorite: true, hidden: null }]);
  });

  it("starts with every world and an empty search each time it is shown again", async () => {
    const root = await open();
    await dom.click(dom.button(root, "Mellow"));
    await dom.typeInto(root.querySelector(".lib-search"), "lake");
    expect(order(root)).toEqual(["moonlit-lake"]);
    await dom.step(() => nav.setView("show"));
    expect(order(root)).toEqual(["moonlit-lake"]); // still mounted while hidden
    await dom.step(() => nav.setView("library"));
    expect((root.querySelector(".lib-search") as HTMLInputElement).value).toBe("");
    expect(root.querySelector(".lib-chip.on")?.textContent).toBe("All · 46");
    expect(order(root).length).toBe(46);
  });
});
