export * from "./engineHost";
export * from "./worlds";
