export * from "./analysis/frame";
export * from "./analysis/calibration";
export * from "./analysis/sections";
export * from "./analysis/spectral";
export * from "./analysis/stereoAnalyser";
export * from "./analysis/beatGrid";
export * from "./analysis/syntheticMusic";
