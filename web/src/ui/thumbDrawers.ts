// Which renderer draws each world in this window, so that a thumbnail is never
// taken of a stand-in (the 3D fallback world, or the starfield that replaces a
// renderer that failed) under the world's own id, and a picture of a stand-in is
// taken again once the world draws itself. Kept free of the engine's modules so
// that the thumbnail store stays light.
import type { VisualMode, World } from "@tavro/engine";

/** The 3D world factory's mark on a stand-in (the registry symbol it exports as STAND_IN). */
const STAND_IN = Symbol.for("tavro.standIn");
const isStandIn = (mode: VisualMode) => (mode as { [STAND_IN]?: boolean })[STAND_IN] === true;

export interface Drawer {
  /** The render key of the renderer drawing the world, or null for a stand-in. */
  by: string | null;
  /** The world's own mode in the catalogue. */
  mode: string | undefined;
}

const drawers = new Map<string, Drawer>();

export interface DrawerLookups {
  /** The catalogue world's own mode. */
  catalogueMode(id: string): string | undefined;
  modeKey(world: World): string;
}

/** Wraps a mode factory so that every mode it makes is recorded against its world. */
export function recordDrawers(factory: (world: World) => VisualMode, look: DrawerLookups): (world: World) => VisualMode {
  return (world) => {
    const mode = factory(world);
    const own = look.catalogueMode(world.id);
    // The visual host's fallback asks for the world as a starfield.
    const standIn = isStandIn(mode) || (own !== undefined && own !== world.mode);
    drawers.set(world.id, { by: standIn ? null : look.modeKey(world), mode: own ?? world.mode });
    return mode;
  };
}

/** Who draws a world now; undefined when this window has not built it. */
export function drawerFor(id: string): Drawer | undefined {
  return drawers.get(id);
}
