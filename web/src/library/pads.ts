// The favourite pads: one press each for the first favourites of the catalogue. The pad
// keys compute the same list at the moment of the press.
import type { World } from "@tavro/engine";
import { Engine } from "@tavro/ota-client";
import { appWorlds, playsThisStart } from "../worlds";
import { worldFlags } from "./store";

export const PAD_COUNT = 8;

/** The application's favourite worlds in catalogue order, cut to the pad count. Hiding a
 * world keeps it off the rotation, not off its pad; a world that plays only from the next
 * start gets no pad before then. */
export function padWorlds(): World[] {
  return appWorlds()
    .filter((w) => worldFlags(w.id).favorite && playsThisStart(w.id))
    .slice(0, PAD_COUNT);
}

/** A world's display name from the full catalogue, so ids outside the application's list
 * still resolve; an unknown id shows as itself. */
export function worldName(id: string): string {
  return Engine.WORLDS.find((w) => w.id === id)?.name ?? id;
}
