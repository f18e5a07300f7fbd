export * from "./postfx";
