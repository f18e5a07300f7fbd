// The module registry client: fetch and verify the signed manifest, resolve what should
// run, download with an integrity test into the store, drop what the registry no longer
// lists. It never throws: offline, unreachable or unverifiable means the cache runs.

import { resolveModules, type InstalledModule, type Manifest } from "@tavro/engine";
import { isValidModuleName, isValidModuleVersion, moduleLabel } from "./names";
import type { OtaStorage, SignedManifest } from "./storage";
import { loadVerifiedBundle } from "./stored";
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
  limits?: Partial<OtaLimits>;
}

/** How much the client reads from the registry, and for how long a bundle may take. */
export interface OtaLimits {
  manifestBytes: number;
  signatureBytes: number;
  bundleBytes: number;
  /** The whole bundle request, headers and body. */
  bundleTimeoutMs: number;
}

export const OTA_LIMITS: OtaLimits = {
  manifestBytes: 1 << 20,
  signatureBytes: 4096,
  bundleBytes: 32 << 20,
  bundleTimeoutMs: 60000,
};

/** A registry answer refused for its size or its duration; the message says which. */
class ReadRefused extends Error {}

interface Fetched {
  manifest: Manifest;
  signed: SignedManifest | null;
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
  private readonly limits: OtaLimits;

  constructor(options: OtaSyncOptions) {
    this.manifestUrl = options.manifestUrl;
    this.contracts = options.contracts;
    this.publicKey = options.publicKey;
    this.storage = options.storage;
    this.requireSignature = options.requireSignature ?? true;
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.limits = { ...OTA_LIMITS, ...options.limits };
  }

  async cachedOnly(): Promise<OtaSyncResult> {
    return { online: false, active: await this.storage.getInstalled(), applied: [] };
  }

  cachedBundleUrl(name: string, version: string): Promise<string | null> {
    return this.storage.bundleUrl(name, version);
  }

  /**
   * Bytes of a successful answer, at most `maxBytes` of them. The time limit covers the
   * wait for the headers, or with `wholeRequest` the body as well. A larger or slower
   * answer throws `ReadRefused`.
   */
  private async fetchBytes(url: string, timeoutMs: number | null, maxBytes: number, wholeRequest = false): Promise<Uint8Array | null> {
    const ctl = new AbortController();
    let timedOut = false;
    const timer =
      timeoutMs === null
        ? null
        : setTimeout(() => {
            timedOut = true;
            ctl.abort();
          }, timeoutMs);
    try {
      const res = await this.fetchFn(url, { cache: "no-store", signal: ctl.signal });
      if (!wholeRequest && timer !== null) clearTimeout(timer);
      if (!res.ok) return null;
      const tooLarge = () => {
        ctl.abort();
        return new ReadRefused(`larger than ${maxBytes} bytes`);
      };
      if (Number(res.headers.get("content-length") ?? 0) > maxBytes) throw tooLarge();
      if (!res.body) {
        const all = new Uint8Array(await res.arrayBuffer());
        if (all.length > maxBytes) throw tooLarge();
        return all;
      }
      // Read piece by piece, so an answer without a length (or with a false one) stops at the limit.
      const reader = res.body.getReader();
      const parts: Uint8Array[] = [];
      let total = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        total += value.length;
        if (total > maxBytes) {
          void reader.cancel().catch(() => {});
          throw tooLarge();
        }
        parts.push(value);
      }
      const out = new Uint8Array(total);
      let at = 0;
      for (const part of parts) {
        out.set(part, at);
        at += part.length;
      }
      return out;
    } catch (e) {
      if (timedOut && wholeRequest) throw new ReadRefused(`took longer than ${timeoutMs} ms`);
      throw e;
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
  }

  /** The verified manifest, or null for every kind of failure. */
  async fetchManifest(timeoutMs: number): Promise<Manifest | null> {
    return (await this.fetchSigned(timeoutMs))?.manifest ?? null;
  }

  /** The verified manifest with the bytes and signature it was verified from. */
  private async fetchSigned(timeoutMs: number): Promise<Fetched | null> {
    try {
      const url = parseUrl(this.manifestUrl);
      if (!url || !isRegistryAddress(url)) return null;
      const bytes = await this.fetchBytes(this.manifestUrl, timeoutMs, this.limits.manifestBytes);
      if (!bytes) return null;
      let signed: SignedManifest | null = null;
      if (this.publicKey || this.requireSignature) {
        const sig = await this.fetchBytes(`${this.manifestUrl}.sig`, timeoutMs, this.limits.signatureBytes).catch((e: unknown) => {
          if (e instanceof ReadRefused) throw new ReadRefused(`signature ${e.message}`);
          throw e;
        });
        if (!sig) return null;
        const signature = new TextDecoder().decode(sig);
        if (!verifyManifestSignature(bytes, signature, this.publicKey)) {
          console.warn("[tavro·ota] manifest signature INVALID — ignoring manifest");
          return null;
        }
        signed = { bytes, signature };
      }
      const parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as unknown;
      const modules = (parsed as { modules?: unknown } | null)?.modules;
      if (!Array.isArray(modules)) {
        console.warn("[tavro·ota] manifest without a module list — ignoring manifest");
        return null;
      }
      const serial = (parsed as { serial?: unknown }).serial;
      const manifest: Manifest = typeof serial === "number" && Number.isFinite(serial) ? { modules, serial } : { modules };
      return { manifest, signed };
    } catch (e) {
      if (e instanceof ReadRefused) console.warn(`[tavro·ota] manifest ${e.message} — ignoring manifest`);
      return null;
    }
  }

  /** The installed modules whose stored bundle still passes; the others are fetched again when the registry offers them. */
  private async intact(installed: readonly InstalledModule[]): Promise<InstalledModule[]> {
    const out: InstalledModule[] = [];
    for (const m of installed) {
      const state = await loadVerifiedBundle(this.storage, m, this.publicKey);
      if (state instanceof Uint8Array) out.push(m);
      else console.warn(`[tavro·ota] ${m.name}@${m.version}: stored bundle ${state === "missing" ? "missing" : "failed verification"} — treated as not installed`);
    }
    return out;
  }

  async checkAndSync(timeoutMs = 4000): Promise<OtaSyncResult> {
    let installed: InstalledModule[] = [];
    try {
      installed = await this.storage.getInstalled();
      const fetched = await this.fetchSigned(timeoutMs);
      if (!fetched) return { online: false, active: installed, applied: [] };
      const { manifest, signed } = fetched;

      // A replayed older manifest must not uninstall or roll back anything; once the
      // registry numbers its manifests, one without a number is as old as any.
      const highest = await this.storage.getSerial();
      if (highest !== null && manifest.serial === undefined) {
        console.warn(`[tavro·ota] manifest without a serial after serial ${highest} — ignoring manifest`);
        return { online: false, active: installed, applied: [] };
      }
      if (manifest.serial !== undefined) {
        if (highest !== null && manifest.serial < highest) {
          console.warn(`[tavro·ota] manifest serial ${manifest.serial} is below ${highest} — ignoring manifest`);
          return { online: false, active: installed, applied: [] };
        }
        if (highest === null || manifest.serial > highest) await this.storage.setSerial(manifest.serial);
      }

      // A damaged bundle counts as not installed, so the registry's copy replaces it.
      const usable = await this.intact(installed);
      const resolved = resolveModules(manifest, usable, this.contracts);
      const listed = new Set(manifest.modules.map((m) => m?.name));
      for (const m of installed) {
        if (listed.has(m.name)) continue;
        await this.storage.deleteBundle(m.name, m.version);
        console.info(`[tavro·ota] ${m.name}@${m.version} removed from the registry — uninstalled`);
      }

      const active: InstalledModule[] = [];
      const applied: string[] = [];
      for (const r of resolved) {
        const previous = usable.find((m) => m.name === r.name);
        if (r.action === "keep") {
          // The integrity recorded at download time is the one the bytes were checked against.
          const integrity = previous?.integrity ?? r.integrity;
          active.push(integrity === undefined ? { name: r.name, version: r.version } : { name: r.name, version: r.version, integrity });
          continue;
        }
        const integrity = await this.download(r.name, r.version, r.url, r.integrity, signed);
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
  private async download(name: string, version: string, url: string, integrity: string | undefined, signed: SignedManifest | null): Promise<string | null> {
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
      const bytes = await this.fetchBytes(url, this.limits.bundleTimeoutMs, this.limits.bundleBytes, true).catch((e: unknown) => {
        if (e instanceof ReadRefused) console.warn(`[tavro·ota] ${name}@${version}: bundle ${e.message} — rejected`);
        return null;
      });
      if (!bytes) return null;
      if ((this.publicKey || this.requireSignature) && !integrity) return null;
      const actual = sriSha256(bytes);
      if (integrity && actual !== integrity) {
        console.warn(`[tavro·ota] ${name}@${version}: integrity mismatch — rejected`);
        return null;
      }
      await this.storage.putBundle(name, version, bytes);
      // Kept beside the bundle: every start checks the bytes against it again.
      if (signed) await this.storage.putManifest(name, version, signed);
      return actual;
    } catch {
      return null;
    }
  }
}
