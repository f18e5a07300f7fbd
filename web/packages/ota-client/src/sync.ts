// The module registry client: fetch and verify the signed manifest, resolve what should
// run, download with an integrity test into the store, drop what the registry no longer
// lists. It never throws: offline, unreachable or unverifiable means the cache runs.

import { resolveModules, type InstalledModule, type Manifest } from "@tavro/engine";
import { isValidModuleName, isValidModuleVersion, moduleLabel } from "./names";
import type { OtaStorage } from "./storage";
import { sriSha256, verifyManifestSignature } from "./verify";

export interface OtaSyncResult {
  /** Whether a verified manifest was used. */
  online: boolean;
  /** What should run, in resolution order. */
  active: InstalledModule[];
  /** "name@version" of each module downloaded in this pass. */
  applied: string[];
}

export interface OtaSyncOptions {
  manifestUrl: string;
  contracts: Readonly<Record<string, string>>;
  publicKey: string;
  storage: OtaStorage;
  requireSignature?: boolean;
  fetch?: typeof fetch;
}

function isLoopback(host: string): boolean {
  return host === "127.0.0.1" || host === "localhost" || host === "[::1]";
}

/** https, or http on a loopback host (a registry on this machine); anything else is never contacted. */
export function isRegistryAddress(url: URL): boolean {
  return url.protocol === "https:" || (url.protocol === "http:" && isLoopback(url.hostname));
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export class OtaSync {
  private readonly manifestUrl: string;
  private readonly contracts: Readonly<Record<string, string>>;
  private readonly publicKey: string;
  private readonly storage: OtaStorage;
  private readonly requireSignature: boolean;
  private readonly fetchFn: typeof fetch;

  constructor(options: OtaSyncOptions) {
    this.manifestUrl = options.manifestUrl;
    this.contracts = options.contracts;
    this.publicKey = options.publicKey;
    this.storage = options.storage;
    this.requireSignature = options.requireSignature ?? true;
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  async cachedOnly(): Promise<OtaSyncResult> {
    return { online: false, active: await this.storage.getInstalled(), applied: [] };
  }

  cachedBundleUrl(name: string, version: string): Promise<string | null> {
    return this.storage.bundleUrl(name, version);
  }

  /** Bytes of a successful answer; the time limit covers the wait for the headers only. */
  private async fetchBytes(url: string, timeoutMs: number | null): Promise<Uint8Array | null> {
    const ctl = new AbortController();
    const timer = timeoutMs === null ? null : setTimeout(() => ctl.abort(), timeoutMs);
    let res: Response;
    try {
      res = await this.fetchFn(url, { cache: "no-store", signal: ctl.signal });
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
    if (!res.ok) return null;
    return new Uint8Array(await res.arrayBuffer());
  }

  /** The verified manifest, or null for every kind of failure. */
  async fetchManifest(timeoutMs: number): Promise<Manifest | null> {
    try {
      const url = parseUrl(this.manifestUrl);
      if (!url || !isRegistryAddress(url)) return null;
      const bytes = await this.fetchBytes(this.manifestUrl, timeoutMs);
      if (!bytes) return null;
      if (this.publicKey || this.requireSignature) {
        const sig = await this.fetchBytes(`${this.manifestUrl}.sig`, timeoutMs);
        if (!sig) return null;
        if (!verifyManifestSignature(bytes, new TextDecoder().decode(sig), this.publicKey)) {
          console.warn("[tavro·ota] manifest signature INVALID — ignoring manifest");
          return null;
        }
      }
      const parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as unknown;
      const modules = (parsed as { modules?: unknown } | null)?.modules;
      if (!Array.isArray(modules)) {
        console.warn("[tavro·ota] manifest without a module list — ignoring manifest");
        return null;
      }
      const serial = (parsed as { serial?: unknown }).serial;
      return typeof serial === "number" && Number.isFinite(serial) ? { modules, serial } : { modules };
    } catch {
      return null;
    }
  }

  async checkAndSync(timeoutMs = 4000): Promise<OtaSyncResult> {
    let installed: InstalledModule[] = [];
    try {
      installed = await this.storage.getInstalled();
      const manifest = await this.fetchManifest(timeoutMs);
      if (!manifest) return { online: false, active: installed, applied: [] };

      // A replayed older manifest must not uninstall or roll back anything.
      if (manifest.serial !== undefined) {
        const highest = await this.storage.getSerial();
        if (highest !== null && manifest.serial < highest) {
          console.warn(`[tavro·ota] manifest serial ${manifest.serial} is below ${highest} — ignoring manifest`);
          return { online: false, active: installed, applied: [] };
        }
        if (highest === null || manifest.serial > highest) await this.storage.setSerial(manifest.serial);
      }

      const resolved = resolveModules(manifest, installed, this.contracts);
      const listed = new Set(manifest.modules.map((m) => m?.name));
      for (const m of installed) {
        if (listed.has(m.name)) continue;
        await this.storage.deleteBundle(m.name, m.version);
        console.info(`[tavro·ota] ${m.name}@${m.version} removed from the registry — uninstalled`);
      }

      const active: InstalledModule[] = [];
      const applied: string[] = [];
      for (const r of resolved) {
        const previous = installed.find((m) => m.name === r.name);
        if (r.action === "keep") {
          // The integrity recorded at download time is the one the bytes were checked against.
          const integrity = previous?.integrity ?? r.integrity;
          active.push(integrity === undefined ? { name: r.name, version: r.version } : { name: r.name, version: r.version, integrity });
          continue;
        }
        const integrity = await this.download(r.name, r.version, r.url, r.integrity);
        if (integrity !== null) {
          active.push({ name: r.name, version: r.version, integrity });
          applied.push(`${r.name}@${r.version}`);
        } else if (previous) {
          active.push(previous);
        }
      }
      await this.storage.setInstalled(active);
      return { online: true, active, applied };
    } catch (e) {
      console.warn("[tavro·ota] sync failed — running cached modules", e);
      return { online: false, active: installed, applied: [] };
    }
  }

  /** Stores one bundle; its integrity text on success, null on any failure. */
  private async download(name: string, version: string, url: string, integrity: string | undefined): Promise<string | null> {
    try {
      if (!isValidModuleName(name) || !isValidModuleVersion(version)) {
        console.warn(`[tavro·ota] ${moduleLabel(name, version)}: invalid module name or version — rejected`);
        return null;
      }
      if (!url) return null;
      // The page may reach the registry's origin only; a bundle elsewhere is refused here
      // rather than by the page's policy, so the refusal is told.
      const at = parseUrl(url);
      const registry = parseUrl(this.manifestUrl);
      if (!at || !registry || !isRegistryAddress(at) || at.origin !== registry.origin) {
        console.warn(`[tavro·ota] ${name}@${version}: bundle address outside the registry — rejected`);
        return null;
      }
      const bytes = await this.fetchBytes(url, null);
      if (!bytes) return null;
      if ((this.publicKey || this.requireSignature) && !integrity) return null;
      const actual = sriSha256(bytes);
      if (integrity && actual !== integrity) {
        console.warn(`[tavro·ota] ${name}@${version}: integrity mismatch — rejected`);
        return null;
      }
      await this.storage.putBundle(name, version, bytes);
      return actual;
    } catch {
      return null;
    }
  }
}
