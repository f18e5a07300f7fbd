// Versions and ranges of module contracts. Deliberately small: three decimal
// numbers, and the four range forms module manifests use.

export interface Semver {
  major: number;
  minor: number;
  patch: number;
}

const SEMVER = /^(\d+)\.(\d+)\.(\d+)$/;

/** Exactly major.minor.patch after trimming; anything else (a pre-release suffix too) is null. */
export function parseSemver(version: string): Semver | null {
  const m = SEMVER.exec(String(version).trim());
  return m ? { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]) } : null;
}

/** Negative, zero or positive; a parsable version ranks above an unparsable one. */
export function cmpSemver(a: string, b: string): number {
  const x = parseSemver(a);
  const y = parseSemver(b);
  if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
  return x.major - y.major || x.minor - y.minor || x.patch - y.patch;
}

/** Whether `version` meets `range`: "" or "*", ">=X", "^X", "~X", or exactly X. */
export function satisfies(version: string, range: string): boolean {
  const r = String(range).trim();
  if (r === "" || r === "*") return true;
  const v = parseSemver(version);
  if (!v) return false;
  if (r.startsWith(">=")) return cmpSemver(version, r.slice(2)) >= 0;
  if (r.startsWith("^") || r.startsWith("~")) {
    const x = parseSemver(r.slice(1));
    if (!x || v.major !== x.major) return false;
    if (r[0] === "~" && v.minor !== x.minor) return false;
    return cmpSemver(version, r.slice(1)) >= 0;
  }
  return cmpSemver(version, r) === 0;
}

/** An entry without requirements is compatible; otherwise every named contract must exist and satisfy its range. */
export function contractsOk(
  requires: Readonly<Record<string, string>> | null | undefined,
  contracts: Readonly<Record<string, string>>,
): boolean {
  if (!requires) return true;
  for (const [name, range] of Object.entries(requires)) {
    if (!Object.hasOwn(contracts, name) || !satisfies(contracts[name], range)) return false;
  }
  return true;
}
