// Maps a world's `mode` string to the factory of its renderer family. The
// families register themselves when their modules load; a mode nobody serves
// falls back to the starfield so a show never goes dark for want of a family.

import type { World } from "../director/world";
import type { VisualMode } from "./contract";

export type VisualFactory = (world: World) => VisualMode;

const factories = new Map<string, VisualFactory>();

/** A later registration for the same mode replaces the earlier one. */
export function registerVisualFactory(mode: string, factory: VisualFactory): void {
  factories.set(mode, factory);
}

export function hasVisualFactory(mode: string): boolean {
  return factories.has(mode);
}

/** The renderer for `world`; a mode without a factory gets the starfield. */
export function createVisual(world: World): VisualMode {
  const factory = factories.get(world.mode) ?? factories.get("starfield");
  if (!factory) throw new Error(`no visual factory for mode "${world.mode}" and no starfield to fall back on`);
  return factory(world);
}

export const createMode = createVisual;
