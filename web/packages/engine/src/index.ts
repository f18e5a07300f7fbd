export * from "./analysis/frame";
export * from "./analysis/calibration";
export * from "./analysis/sections";
export * from "./analysis/spectral";
export * from "./analysis/stereoAnalyser";
export * from "./analysis/beatGrid";
export * from "./analysis/syntheticMusic";
export * from "./analysis/sources";
export * from "./analysis/trackMap";
export * from "./analysis/musicalAnalyzer";
export * from "./analysis/audioFrame";
export * from "./analysis/castProtocol";
export * from "./analysis/stems";
export { SpectrumSim, buildTrackMap, fitLattice, melFilterbank, type BuildTrackMapOptions } from "./analysis/mapMaker";
export { LISTENER_MAGIC, LISTENER_VERSION, parseStudentWeights, type ListenerModel } from "./analysis/listener";

// Visual engine core: catalogue, director and rotation, visual modes, governor, module contracts.
export * from "./director";
export * from "./visualModes";
export * from "./perf";
export * from "./ota";

// Renderers: 2D canvas modes, shader scenes, spatial field, visual host, post effects.
export * from "./visualModes/starfield";
export * from "./visualModes/rings";
export * from "./visualModes/aurora";
export * from "./visualModes/nebula";
export * from "./visualModes/shaderMode";
export * from "./visualModes/fieldMode";
export * from "./visualModes/builtins";
export * from "./shaders";
export * from "./generative";
export * from "./postfx";
export * from "./visualHost";
export * from "./internal/gl";

// Layered visual pipeline: media layers with audio bindings on one composite shader.
export * from "./reactive";
export * from "./compositeShader";
export * from "./source";
export * from "./host";
export * from "./visual";
