// Which worlds the library shows, and in what order.
import type { Archetype, World } from "@tavro/engine";
import type { WorldFlags } from "./store";

export type LibraryFilter = "all" | "favorites" | "hidden" | Archetype;

/** The archetype chips, in their order on screen. */
export const ARCHETYPE_CHIPS: readonly { id: Archetype; label: string }[] = [
  { id: "mainstream", label: "Mainstream" },
  { id: "bassGroove", label: "Bass & Groove" },
  { id: "acoustic", label: "Acoustic" },
  { id: "mellow", label: "Mellow" },
  { id: "extreme", label: "Extreme" },
];

export function passesFilter(world: World, flags: WorldFlags, filter: LibraryFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "favorites":
      return flags.favorite && !flags.hidden;
    case "hidden":
      return flags.hidden;
    default:
      return world.archetype === filter && !flags.hidden;
  }
}

/** Favourites first, then plain worlds, then hidden favourites, then hidden worlds. */
export function rank(flags: WorldFlags): number {
  return (flags.hidden ? 2 : 0) - (flags.favorite ? 1 : 0);
}

// Made on first use: building a collator loads locale data, which the page's start need not wait for.
let collator: Intl.Collator | null = null;

/** The worlds to show, in order. The search looks at names only. */
export function visibleWorlds(
  worlds: readonly World[],
  flagsOf: (id: string) => WorldFlags,
  filter: LibraryFilter,
  search: string,
): World[] {
  const needle = search.trim().toLowerCase();
  return worlds
    .filter((w) => passesFilter(w, flagsOf(w.id), filter) && (needle === "" || w.name.toLowerCase().includes(needle)))
    .map((w) => ({ w, r: rank(flagsOf(w.id)) }))
    .sort((a, b) => a.r - b.r || (collator ??= new Intl.Collator()).compare(a.w.name, b.w.name))
    .map((x) => x.w);
}
