// The world state on its way to the output window.
import type { DirectorState, MusicalFrame } from "@tavro/engine";
import type { WireOnset } from "./stepEvents";

/** The state pushed to the output window: world ids in place of world records. */
export function worldStateWire(
  frame: MusicalFrame,
  dir: DirectorState,
  dt: number,
  t: number,
  blackout: boolean,
  seq?: number,
  onsets?: WireOnset[],
): Record<string, unknown> {
  const { world, nextWorld, prewarmWorld, ...rest } = dir;
  return {
    frame,
    dir: rest,
    worldId: world.id,
    nextWorldId: nextWorld?.id ?? null,
    prewarmWorldId: prewarmWorld?.id ?? null,
    dt,
    t,
    blackout,
    ...(seq === undefined ? {} : { seq }),
    ...(onsets === undefined ? {} : { onsets }),
  };
}
