export * from "./analysis/frame";
