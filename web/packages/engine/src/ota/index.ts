export * from "./semver";
export * from "./contracts";
