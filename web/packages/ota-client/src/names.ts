// Module names and versions become folder and file names under the bundle store, so
// only a closed form is accepted: percent-encoding keeps ".", and "world:.." or a version
// of "1.0.0/../../x" would otherwise leave the store.

const NAME = /^(engine-core|(world|field|visual):[a-z0-9-]{1,64})$/;
const VERSION = /^(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})$/;

export function isValidModuleName(name: unknown): name is string {
  return typeof name === "string" && NAME.test(name);
}

export function isValidModuleVersion(version: unknown): version is string {
  return typeof version === "string" && VERSION.test(version);
}

/** How a refused name or version is shown in a log line: quoted, so that nothing in it reads as log text. */
export function moduleLabel(name: unknown, version: unknown): string {
  return isValidModuleName(name) && isValidModuleVersion(version) ? `${name}@${version}` : `${JSON.stringify(name)}@${JSON.stringify(version)}`;
}
