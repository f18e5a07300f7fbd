export * from "./scenes";
export * from "./preamble";
