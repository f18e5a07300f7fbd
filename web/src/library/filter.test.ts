import { describe, expect, it } from "vitest";
import type { Archetype, World } from "@tavro/engine";
import { rank, visibleWorlds, type LibraryFilter } from "./filter";
import type { WorldFlags } from "./store";

function world(id: string, name: string, archetype: Archetype): World {
  return {
    id,
    name,
    archetype,
    mode: "starfield",
    palette: { hueBase: 0, hueRange: 0, saturation: 0, lightness: 0, bg: { r: 0, g: 0, b: 0 } },
    motion: { travelBase: 0, travelEnergy: 0, scatter: 0, starDensity: 0 },
  };
}

// Catalogue order on purpose unlike name order.
const WORLDS = [
  world("z", "Zenith", "mainstream"),
  world("b", "Bass Citadel", "bassGroove"),
  world("h", "Hidden Peak", "mainstream"),
  world("f", "Fern", "acoustic"),
  world("hf", "Hidden Fav", "mellow"),
  world("a", "Aurora", "mellow"),
];
const FLAGS: Record<string, WorldFlags> = {
  f: { favorite: true, hidden: false },
  h: { favorite: false, hidden: true },
  hf: { favorite: true, hidden: true },
  z: { favorite: true, hidden: false },
};
const flagsOf = (id: string): WorldFlags => FLAGS[id] ?? { favorite: false, hidden: false };
const ids = (filter: LibraryFilter, search = "") => visibleWorlds(WORLDS, flagsOf, filter, search).map((w) => w.id);

describe("library filter, order and search", () => {
  it.each([
    // Favourites by name, plain worlds by name, then hidden favourites, then hidden worlds.
    ["all", ["f", "z", "a", "b", "hf", "h"]],
    ["favorites", ["f", "z"]],
    ["hidden", ["hf", "h"]],
    ["mainstream", ["z"]],
    ["mellow", ["a"]],
    ["bassGroove", ["b"]],
    ["extreme", []],
  ] as [LibraryFilter, string[]][])("filter %s shows %j", (filter, expected) => {
    expect(ids(filter)).toEqual(expected);
  });

  it.each([
    [{ favorite: true, hidden: false }, -1],
    [{ favorite: false, hidden: false }, 0],
    [{ favorite: true, hidden: true }, 1],
    [{ favorite: false, hidden: true }, 2],
  ])("rank of %j is %i", (flags, r) => {
    expect(rank(flags)).toBe(r);
  });

  it.each([
    ["  HIDDEN  ", "all", ["hf", "h"]],
    ["hidden", "all", ["hf", "h"]],
    ["   ", "all", ["f", "z", "a", "b", "hf", "h"]],
    ["en", "all", ["z", "hf", "h"]],
    // Names only: neither ids nor archetypes match.
    ["mellow", "all", []],
    ["hf", "all", []],
    ["peak", "favorites", []],
  ] as [string, LibraryFilter, string[]][])("search %j under %s gives %j", (search, filter, expected) => {
    expect(ids(filter, search)).toEqual(expected);
  });
});
