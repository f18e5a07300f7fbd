export * from "./governor";
