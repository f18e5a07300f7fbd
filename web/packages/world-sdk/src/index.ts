// The development package downloadable worlds are written against: a
// `defineWorld` helper that stamps the world-module contract on a module
// definition, and a copy of the 3D world base and helpers with page state of
// its own (detail scale, asset base, switches, model cache), so that the
// application's performance settings never reach a world built on it. This
// copy has no detail budget and no baked-textures switch.

import type { VisualMode, World } from "@tavro/engine";
import { createAssetBase } from "../../worlds-three/src/assetUrl";
import { createWorldBase, enableShadow, jitterGeometry, palColor, spreadPan } from "../../worlds-three/src/base";
import { createDetailScale } from "../../worlds-three/src/detail";

/** The world-module contract major. */
export const WORLD_PROTOCOL = 1;

export interface WorldModuleDefinition {
  meta: { world: World; [k: string]: unknown };
  create: () => VisualMode;
  /** Contract name → version range. */
  requires?: Record<string, string>;
  contract?: number;
  [k: string]: unknown;
}

export type WorldModule = WorldModuleDefinition & { contract: number };

/**
 * Stamps the contract on a definition; a `contract` of its own overrides the
 * stamp. A 3D world without a `threeId` gets its id as one, in its own record.
 */
export function defineWorld<D extends WorldModuleDefinition>(def: D): D & { contract: number } {
  const world = def.meta?.world;
  if (world && world.mode === "three" && !world.threeId) world.threeId = world.id;
  return { contract: WORLD_PROTOCOL, ...def };
}

const detail = createDetailScale();
const assets = createAssetBase();
const base = createWorldBase({ detail, assets, detailBudget: false });

export const ThreeWorldMode = base.ThreeWorldMode;
export type ThreeWorldMode = InstanceType<typeof ThreeWorldMode>;
export const loadModel = base.loadModel;
export const setLowEnd = base.setLowEnd;
export const setTilePreview = base.setTilePreview;
export const { setWorldDetail, worldDetail, scaleCount } = detail;
export const { setAssetBase, getAssetBase, assetUrl } = assets;
export { enableShadow, jitterGeometry, palColor, spreadPan };
