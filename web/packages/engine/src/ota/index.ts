export * from "./semver";
export * from "./contracts";
export * from "./resolve";
