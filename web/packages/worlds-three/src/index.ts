// The 3D world package: the world base and its helpers, the page-wide detail
// scale and asset base, and the factory that turns a catalogue world into a
// visual mode. Worlds of mode "three" become the class named by their
// `threeId`; a 3D world whose class is not here renders as Night Drive 3D;
// every other mode goes to the built-in engine's families.

import { createMode, type VisualMode, type World } from "@tavro/engine";
import { CityRideWorld } from "./cityride";
import { LivingPaintingWorld } from "./painting";
import { StarfarerWorld } from "./starfarer";
import { StarshipWorld } from "./starship";
import { OrbitWorld } from "./orbit";
import { LakeWorld } from "./lake";
import { OceanWorld } from "./ocean";
import { StormWorld } from "./storm";
import { NightCityWorld } from "./nightcity";
import { InnerBodyWorld } from "./innerbody";
import { VolcanoWorld } from "./volcano";
import { CalibrationGridWorld } from "./calibgrid";
import { SpectrumWorld } from "./spectrum";
import { PaintbrushWorld } from "./paintbrush";
import { CoasterWorld } from "./coaster";
import { CosmicEyeWorld } from "./cosmiceye";
import { SpaceFlightWorld } from "./spaceflight";
import { TulipHybridWorld, TulipPipelineWorld, TulipSplatWorld, TulipStylizedWorld } from "./tulips";
import { DroneShowWorld } from "./drones";
import { CodeRainWorld } from "./coderain";
import { GemCaveWorld } from "./gemcave";
import { SubwayWorld } from "./subway";
import { FireworksWorld } from "./fireworks";
import { SourceCodeWorld } from "./sourcecode";
import { ReefWorld } from "./reef";
import { AlpineWorld } from "./alpine";
import { DesertWorld } from "./desert";
import { SnowPassWorld } from "./snowpass";
import { DinosWorld } from "./dinos";
import { MagicForestWorld } from "./magicforest";
import { CanyonWorld } from "./canyon";
import { JungleWorld } from "./jungle";
import { PaintedCanyonWorld } from "./paintedCanyon";
import { BeachWorld } from "./beach";
import { FieldsWorld } from "./fields";
import { RiverWorld } from "./river";
import { ElderwoodWorld } from "./elderwood";

export {
  ThreeWorldMode,
  GradeShader,
  loadModel,
  enableShadow,
  spreadPan,
  palColor,
  jitterGeometry,
  setLowEnd,
  setTilePreview,
  setBakedTextures,
  useBakedTextures,
  type ProbeState,
  type GradeValues,
} from "./base";
export { setWorldDetail, worldDetail, scaleCount } from "./detail";
export { setAssetBase, getAssetBase, assetUrl } from "./assetUrl";
export { AlpineWorld, BeachWorld, CalibrationGridWorld, CanyonWorld, CityRideWorld, CoasterWorld, CodeRainWorld, CosmicEyeWorld, DesertWorld, DinosWorld, DroneShowWorld, ElderwoodWorld, FieldsWorld, FireworksWorld, GemCaveWorld, InnerBodyWorld, JungleWorld, LakeWorld, LivingPaintingWorld, MagicForestWorld, NightCityWorld, OceanWorld, OrbitWorld, PaintbrushWorld, PaintedCanyonWorld, ReefWorld, RiverWorld, SnowPassWorld, SourceCodeWorld, SpaceFlightWorld, SpectrumWorld, StarfarerWorld, StarshipWorld, StormWorld, SubwayWorld, TulipHybridWorld, TulipPipelineWorld, TulipSplatWorld, TulipStylizedWorld, VolcanoWorld };

type WorldClass = new () => VisualMode;

/** threeId → world class, in the factory's order. Each world adds its own row. */
export const THREE_WORLDS: ReadonlyMap<string, WorldClass> = new Map<string, WorldClass>([
  ["spaceflight", SpaceFlightWorld],
  ["desert", DesertWorld],
  ["jungle", JungleWorld],
  ["ocean", OceanWorld],
  ["lake", LakeWorld],
  ["dinos", DinosWorld],
  ["magicforest", MagicForestWorld],
  ["starship", StarshipWorld],
  ["snowpass", SnowPassWorld],
  ["beach", BeachWorld],
  ["reef", ReefWorld],
  ["gemcave", GemCaveWorld],
  ["fireworks", FireworksWorld],
  ["volcano", VolcanoWorld],
  ["storm", StormWorld],
  ["drones", DroneShowWorld],
  ["orbit", OrbitWorld],
  ["river", RiverWorld],
  ["fields", FieldsWorld],
  ["canyon", CanyonWorld],
  ["starfarer", StarfarerWorld],
  ["elderwood", ElderwoodWorld],
  ["canyon2", PaintedCanyonWorld],
  ["alpine", AlpineWorld],
  ["nightcity", NightCityWorld],
  ["coderain", CodeRainWorld],
  ["innerbody", InnerBodyWorld],
  ["cosmiceye", CosmicEyeWorld],
  ["calibgrid", CalibrationGridWorld],
  ["paintbrush", PaintbrushWorld],
  ["spectrum", SpectrumWorld],
  ["tulip-pipeline", TulipPipelineWorld],
  ["tulip-stylized", TulipStylizedWorld],
  ["tulip-hybrid", TulipHybridWorld],
  ["tulip-splat", TulipSplatWorld],
  ["painting", LivingPaintingWorld],
  ["subway", SubwayWorld],
  ["sourcecode", SourceCodeWorld],
  ["coaster", CoasterWorld],
  ["cityride", CityRideWorld],
]);

/** The class that draws every 3D world whose own class is not built. */
export const FALLBACK_WORLD: WorldClass = CityRideWorld;

/** Which class draws a world of mode "three": its own, or the fallback. */
export function threeWorldClass(threeId: string | undefined): { cls: WorldClass; own: boolean } {
  const cls = threeId !== undefined ? THREE_WORLDS.get(threeId) : undefined;
  return cls ? { cls, own: true } : { cls: FALLBACK_WORLD, own: false };
}

/**
 * Marks a mode made in place of a world whose own renderer is not built; a
 * registry symbol, so readers need not load this package to see it.
 */
export const STAND_IN = Symbol.for("tavro.standIn");

/** True for a mode this factory made in place of a 3D world whose own class is not built. */
export function isStandIn(mode: VisualMode): boolean {
  return (mode as { [STAND_IN]?: boolean })[STAND_IN] === true;
}

export function threeWorldsModeFactory(world: World): VisualMode {
  if (world.mode !== "three") return createMode(world);
  const { cls, own } = threeWorldClass(world.threeId);
  const mode = new cls();
  if (!own) Object.defineProperty(mode, STAND_IN, { value: true });
  return mode;
}
