// What this engine build offers to downloaded modules and engine cores.

import { MUSICAL_FRAME_VERSION } from "../analysis/frame";

export const ENGINE_CONTRACTS: Readonly<Record<string, string>> = Object.freeze({
  MusicalFrame: MUSICAL_FRAME_VERSION,
  worldProtocol: "1.1.0",
  engineApi: "1.5.0",
  castProtocol: "1.1.0",
});

export const ENGINE_BUILD = "0.9.0";
