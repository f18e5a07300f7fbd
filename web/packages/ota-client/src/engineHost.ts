// The live engine holder. Every part of the front end reaches the engine
// through `Engine` and reads its members at the moment of use, so a downloaded
// engine core that replaces it takes effect on the next use.

import * as bundled from "@tavro/engine";

export type EngineNamespace = typeof bundled;

/** The engine built into the front end; never replaced. */
export const BUNDLED_ENGINE: EngineNamespace = bundled;

/** The live engine (an ES live binding: importers see every replacement). */
export let Engine: EngineNamespace = BUNDLED_ENGINE;

export function setEngine(ns: EngineNamespace): void {
  Engine = ns;
}
