// The offline bundle store: one script file per module version under the application
// data folder, and the list of what is installed. Files rather than the web view's
// caches, which the platform may evict: a start without network must still run every
// module that was verified once.

import type { InstalledModule } from "@tavro/engine";
import { isValidModuleName, isValidModuleVersion } from "./names";

/** What the sync and the boot pass need of a store. */
export interface OtaStorage {
  getInstalled(): Promise<InstalledModule[]>;
  setInstalled(list: readonly InstalledModule[]): Promise<void>;
  putBundle(name: string, version: string, bytes: Uint8Array): Promise<void>;
  deleteBundle(name: string, version: string): Promise<void>;
  bundleUrl(name: string, version: string): Promise<string | null>;
  /** A stored bundle's bytes, or null when it is missing or unreadable. */
  readBundle(name: string, version: string): Promise<Uint8Array | null>;
  /** Keeps the signed manifest a bundle was downloaded under, beside the bundle. */
  putManifest(name: string, version: string, manifest: SignedManifest): Promise<void>;
  /** The signed manifest kept beside a bundle, or null. */
  readManifest(name: string, version: string): Promise<SignedManifest | null>;
  /** The highest manifest serial verified so far, or null. */
  getSerial(): Promise<number | null>;
  setSerial(serial: number): Promise<void>;
}

/** A manifest's exact bytes as the registry served them, and its detached signature's text. */
export interface SignedManifest {
  bytes: Uint8Array;
  signature: string;
}

/** The framework's file-system operations the store uses (permission-scoped on the host). */
export interface OtaFs {
  appDataDir(): Promise<string>;
  mkdir(path: string, options: { recursive: boolean }): Promise<unknown>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, data: string): Promise<unknown>;
  writeFile(path: string, data: Uint8Array): Promise<unknown>;
  rename?(from: string, to: string): Promise<unknown>;
  remove(path: string): Promise<unknown>;
  exists(path: string): Promise<boolean>;
  /** The asset-protocol address of a file under the store. */
  convertFileSrc(path: string): string;
}

export interface FsOtaStorageOptions {
  /** The store's folder under the application data folder. */
  root?: string;
}

export class FsOtaStorage implements OtaStorage {
  private rootPath: string | null = null;
  private readonly rootName: string;

  constructor(
    private readonly fs: OtaFs,
    options: FsOtaStorageOptions = {},
  ) {
    this.rootName = options.root ?? "tavro-ota";
  }

  /** A failed attempt is not remembered: the next call tries again. */
  private async root(): Promise<string> {
    if (this.rootPath !== null) return this.rootPath;
    const base = (await this.fs.appDataDir()).replace(/[\\/]+$/, "");
    const root = `${base}/${this.rootName}`;
    await this.fs.mkdir(`${root}/bundles`, { recursive: true });
    this.rootPath = root;
    return root;
  }

  /** Throws for a name or version outside the accepted form, before any path is built. */
  async bundlePath(name: string, version: string): Promise<string> {
    if (!isValidModuleName(name) || !isValidModuleVersion(version)) throw new Error(`invalid module ${JSON.stringify(name)}@${JSON.stringify(version)}`);
    return `${await this.root()}/bundles/${encodeURIComponent(name)}/${encodeURIComponent(version)}.js`;
  }

  async getInstalled(): Promise<InstalledModule[]> {
    try {
      const parsed: unknown = JSON.parse(await this.fs.readTextFile(`${await this.root()}/installed.json`));
      if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return [];
      const out: InstalledModule[] = [];
      for (const [name, value] of Object.entries(parsed as Record<string, unknown>)) {
        // A bare version text is a record without a known integrity.
        const rec = typeof value === "string" ? { version: value } : (value as { version?: unknown; integrity?: unknown } | null);
        if (!rec || typeof rec !== "object") continue;
        const version = rec.version;
        if (!isValidModuleName(name) || !isValidModuleVersion(version)) continue;
        out.push(typeof rec.integrity === "string" ? { name, version, integrity: rec.integrity } : { name, version });
      }
      return out;
    } catch {
      return [];
    }
  }

  async setInstalled(list: readonly InstalledModule[]): Promise<void> {
    try {
      const map: Record<string, { version: string; integrity?: string }> = {};
      for (const m of list) map[m.name] = m.integrity === undefined ? { version: m.version } : { version: m.version, integrity: m.integrity };
      await this.putText(`${await this.root()}/installed.json`, JSON.stringify(map));
    } catch (e) {
      console.warn("[tavro·ota] failed to persist installed map", e);
    }
  }

  private async putFile(path: string, bytes: Uint8Array): Promise<void> {
    await this.fs.mkdir(path.slice(0, path.lastIndexOf("/")), { recursive: true });
    if (this.fs.rename) {
      // Written aside and renamed, so a reader never meets a half-written file.
      await this.fs.writeFile(`${path}.part`, bytes);
      await this.fs.rename(`${path}.part`, path);
    } else {
      await this.fs.writeFile(path, bytes);
    }
  }

  /**
   * The installed list and the serial are read by the other window's boot while a sync pass
   * rewrites them: written aside and renamed, a reader meets the old list or the new one,
   * never an empty or half-written file (which would read as nothing installed).
   */
  private async putText(path: string, text: string): Promise<void> {
    if (this.fs.rename) {
      await this.fs.writeTextFile(`${path}.part`, text);
      await this.fs.rename(`${path}.part`, path);
    } else {
      await this.fs.writeTextFile(path, text);
    }
  }

  async putBundle(name: string, version: string, bytes: Uint8Array): Promise<void> {
    await this.putFile(await this.bundlePath(name, version), bytes);
  }

  /** A manifest and signature that do not belong together (a write cut short) only fail verification. */
  async putManifest(name: string, version: string, manifest: SignedManifest): Promise<void> {
    const path = await this.manifestPath(name, version);
    await this.putFile(path, manifest.bytes);
    await this.putFile(`${path}.sig`, new TextEncoder().encode(manifest.signature));
  }

  async readManifest(name: string, version: string): Promise<SignedManifest | null> {
    try {
      const path = await this.manifestPath(name, version);
      const [text, signature] = await Promise.all([this.fs.readTextFile(path), this.fs.readTextFile(`${path}.sig`)]);
      return { bytes: new TextEncoder().encode(text), signature };
    } catch {
      return null;
    }
  }

  /** Read as text: the page's file service has no binary read, and a bundle that is not UTF-8 fails its integrity anyway. */
  async readBundle(name: string, version: string): Promise<Uint8Array | null> {
    try {
      return new TextEncoder().encode(await this.fs.readTextFile(await this.bundlePath(name, version)));
    } catch {
      return null;
    }
  }

  private async manifestPath(name: string, version: string): Promise<string> {
    return `${(await this.bundlePath(name, version)).slice(0, -".js".length)}.manifest.json`;
  }

  async deleteBundle(name: string, version: string): Promise<void> {
    let paths: string[];
    try {
      const manifest = await this.manifestPath(name, version);
      paths = [await this.bundlePath(name, version), manifest, `${manifest}.sig`];
    } catch {
      return;
    }
    for (const path of paths) {
      try {
        await this.fs.remove(path);
      } catch {
        // A file already gone is what was asked for.
      }
    }
  }

  async bundleUrl(name: string, version: string): Promise<string | null> {
    try {
      const path = await this.bundlePath(name, version);
      if (!(await this.fs.exists(path))) return null;
      return this.fs.convertFileSrc(path);
    } catch {
      return null;
    }
  }

  async getSerial(): Promise<number | null> {
    try {
      const parsed = JSON.parse(await this.fs.readTextFile(`${await this.root()}/registry.json`)) as { serial?: unknown };
      return typeof parsed?.serial === "number" && Number.isFinite(parsed.serial) ? parsed.serial : null;
    } catch {
      return null;
    }
  }

  async setSerial(serial: number): Promise<void> {
    try {
      await this.putText(`${await this.root()}/registry.json`, JSON.stringify({ serial }));
    } catch (e) {
      console.warn("[tavro·ota] failed to persist the manifest serial", e);
    }
  }
}
