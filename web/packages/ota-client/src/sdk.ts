// The authoring surface for downloaded worlds. A module takes three.js, its add-ons, the
// world base classes and the live engine from this global instead of importing them, so
// it runs against exactly the copies this page renders with.

import * as THREE from "three";
import { EffectComposer } from "three/addons/postprocessing/EffectComposer.js";
import { RenderPass } from "three/addons/postprocessing/RenderPass.js";
import { ShaderPass } from "three/addons/postprocessing/ShaderPass.js";
import { UnrealBloomPass } from "three/addons/postprocessing/UnrealBloomPass.js";
import { GTAOPass } from "three/addons/postprocessing/GTAOPass.js";
import { RoomEnvironment } from "three/addons/environments/RoomEnvironment.js";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { RGBELoader } from "three/addons/loaders/RGBELoader.js";
import { mergeGeometries } from "three/addons/utils/BufferGeometryUtils.js";
import * as worldsBase from "@tavro/worlds-three";
import * as worldSdk from "@tavro/world-sdk";
import { Engine, type EngineNamespace } from "./engineHost";

/** Add-on module path → the named exports offered under it. One line per add-on. */
export const SDK_ADDONS: Readonly<Record<string, Readonly<Record<string, unknown>>>> = Object.freeze({
  "three/addons/postprocessing/EffectComposer.js": Object.freeze({ EffectComposer }),
  "three/addons/postprocessing/RenderPass.js": Object.freeze({ RenderPass }),
  "three/addons/postprocessing/ShaderPass.js": Object.freeze({ ShaderPass }),
  "three/addons/postprocessing/UnrealBloomPass.js": Object.freeze({ UnrealBloomPass }),
  "three/addons/postprocessing/GTAOPass.js": Object.freeze({ GTAOPass }),
  "three/addons/environments/RoomEnvironment.js": Object.freeze({ RoomEnvironment }),
  "three/addons/loaders/GLTFLoader.js": Object.freeze({ GLTFLoader }),
  "three/addons/loaders/RGBELoader.js": Object.freeze({ RGBELoader }),
  "three/addons/utils/BufferGeometryUtils.js": Object.freeze({ mergeGeometries }),
});

export interface TavroSdk {
  readonly contract: 1;
  readonly three: typeof THREE;
  readonly addons: typeof SDK_ADDONS;
  readonly worldsBase: typeof worldsBase;
  readonly worldSdk: typeof worldSdk;
  /** The live engine at the moment of reading: a module imported after a swap sees the new one. */
  readonly engine: EngineNamespace;
}

declare global {
  // eslint-disable-next-line no-var
  var __TAVRO_SDK__: TavroSdk | undefined;
}

export function installWorldSdk(): TavroSdk {
  const sdk = Object.freeze(
    Object.defineProperties(
      { contract: 1 as const, three: THREE, addons: SDK_ADDONS, worldsBase, worldSdk },
      { engine: { get: () => Engine, enumerable: true } },
    ),
  ) as TavroSdk;
  // Reassignable: each boot pass installs it afresh.
  Object.defineProperty(globalThis, "__TAVRO_SDK__", { value: sdk, writable: true, configurable: true, enumerable: false });
  return sdk;
}
