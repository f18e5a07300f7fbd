export * from "./world";
export * from "./catalogue";
export * from "./director";
export * from "./rotation";
