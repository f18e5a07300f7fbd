// Puts the 3D world library into this window: its factory becomes the last
// step of the mode factory, the performance settings reach its detail scale
// and low-end switch, and the boot gives it an asset base when none is set.
import { setThreeWorldsModeFactory } from "@tavro/ota-client";
import { getAssetBase, setAssetBase, setLowEnd, setWorldDetail, threeWorldsModeFactory } from "@tavro/worlds-three";
import { installShowServices } from "../world/services";

/** The build-time asset base; empty serves the embedded assets from the page's origin. */
const BUILD_ASSET_BASE: string = (import.meta.env?.VITE_TAVRO_ASSET_BASE as string | undefined) ?? "";

export function installThreeWorlds(): void {
  setThreeWorldsModeFactory(threeWorldsModeFactory);
  installShowServices({ setWorldDetail, setLowEnd });
  if (getAssetBase() === "") setAssetBase(BUILD_ASSET_BASE);
}
