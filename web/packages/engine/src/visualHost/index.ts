export * from "./visualHost";
