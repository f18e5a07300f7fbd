export * from "./analysis/frame";
export * from "./analysis/calibration";
export * from "./analysis/sections";
export * from "./analysis/spectral";
export * from "./analysis/stereoAnalyser";
export * from "./analysis/beatGrid";
export * from "./analysis/syntheticMusic";

// Visual engine core: catalogue, director and rotation, visual modes, governor, module contracts.
export * from "./director";
export * from "./visualModes";
export * from "./perf";
export * from "./ota";
