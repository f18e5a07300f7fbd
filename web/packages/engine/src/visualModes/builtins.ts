// The engine's own families, registered when the engine loads.

import { getShader } from "../shaders/scenes";
import { AuroraMode } from "./aurora";
import { SpatialFieldMode } from "./fieldMode";
import { NebulaMode } from "./nebula";
import { registerVisualFactory } from "./registry";
import { RingsMode } from "./rings";
import { ShaderMode } from "./shaderMode";
import { StarfieldMode } from "./starfield";

export function registerBuiltinVisuals(): void {
  registerVisualFactory("starfield", () => new StarfieldMode());
  registerVisualFactory("rings", () => new RingsMode());
  registerVisualFactory("aurora", () => new AuroraMode());
  registerVisualFactory("nebula", () => new NebulaMode());
  registerVisualFactory("shader", (world) => new ShaderMode(getShader(world.shaderId)));
  registerVisualFactory("field", (world) => new SpatialFieldMode(world.fieldId));
}

registerBuiltinVisuals();
