export * from "./engineHost";
export * from "./worlds";
export * from "./names";
export * from "./verify";
export * from "./storage";
export * from "./sync";
export * from "./sdk";
export * from "./boot";
