// Which version of each module should run: the newest version the contracts admit,
// never a downgrade of what is installed. Pure; the registry client does the I/O.

import { cmpSemver, contractsOk } from "./semver";

export interface ManifestEntry {
  name: string;
  version: string;
  url?: string;
  integrity?: string;
  requires?: Record<string, string>;
}

export interface Manifest {
  modules: ManifestEntry[];
  /** Raised by the registry with every publication; a lower one is a replay. */
  serial?: number;
}

export interface InstalledModule {
  name: string;
  version: string;
  /** What the bundle's bytes hashed to when it was stored. */
  integrity?: string;
}

export type ResolveAction = "install" | "update" | "keep";

export interface ResolvedModule {
  name: string;
  version: string;
  url: string;
  integrity?: string;
  action: ResolveAction;
}

function isEntry(x: unknown): x is ManifestEntry {
  const e = x as Partial<ManifestEntry> | null;
  return e !== null && typeof e === "object" && typeof e.name === "string" && typeof e.version === "string";
}

function requiresOf(e: ManifestEntry): Record<string, string> | undefined {
  const r = e.requires;
  return r !== null && typeof r === "object" ? r : undefined;
}

export function resolveModules(
  manifest: Manifest,
  installed: readonly InstalledModule[],
  contracts: Readonly<Record<string, string>>,
): ResolvedModule[] {
  // Entries that are not name and version texts cannot be resolved or stored.
  const entries = (Array.isArray(manifest.modules) ? manifest.modules : []).filter(isEntry);
  const installedVersion = new Map<string, string>();
  for (const m of installed) if (!installedVersion.has(m.name)) installedVersion.set(m.name, m.version);

  const names: string[] = [];
  const listed = new Set<string>();
  for (const e of entries) {
    if (!listed.has(e.name)) {
      listed.add(e.name);
      names.push(e.name);
    }
  }
  for (const name of installedVersion.keys()) if (!listed.has(name)) names.push(name);

  const out: ResolvedModule[] = [];
  for (const name of names) {
    const ofName = entries.filter((e) => e.name === name);
    // A stable sort: equal versions keep manifest order.
    const candidates = ofName.filter((e) => contractsOk(requiresOf(e), contracts)).sort((a, b) => cmpSemver(b.version, a.version));
    const best = candidates[0];
    const have = installedVersion.get(name);
    if (best && (have === undefined || cmpSemver(best.version, have) > 0)) {
      out.push({
        name,
        version: best.version,
        url: typeof best.url === "string" ? best.url : "",
        integrity: typeof best.integrity === "string" ? best.integrity : undefined,
        action: have === undefined ? "install" : "update",
      });
    } else if (have !== undefined && listed.has(name)) {
      const same = ofName.find((e) => e.version === have);
      out.push({
        name,
        version: have,
        url: same && typeof same.url === "string" ? same.url : "",
        integrity: same && typeof same.integrity === "string" ? same.integrity : undefined,
        action: "keep",
      });
    }
  }
  return out;
}
