export * from "./contract";
export * from "./registry";
export * from "./canvas2d";
export * from "./draw";
