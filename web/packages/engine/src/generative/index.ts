export * from "./presets";
export * from "./spatialField";
