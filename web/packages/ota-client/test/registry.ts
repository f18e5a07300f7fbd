// A module registry on the loopback interface, signed with a key pair made for the run,
// and a bundle store on real files in a private temporary folder.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { mkdtemp, mkdir, readFile, rename, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";
import * as ed from "@noble/ed25519";
import { bytesToBase64, FsOtaStorage, sriSha256, type ImportModule, type OtaFs } from "@tavro/ota-client";

export const enc = new TextEncoder();

export interface Route {
  status?: number;
  body: Uint8Array | string;
  /** Held until the test releases it (a registry that does not answer). */
  hold?: boolean;
}

export class Registry {
  readonly secretKey = ed.utils.randomSecretKey();
  readonly publicKeyHex = Buffer.from(ed.getPublicKey(this.secretKey)).toString("hex");
  readonly routes = new Map<string, Route>();
  readonly requests: string[] = [];
  private held: ServerResponse[] = [];
  private server: Server | null = null;
  origin = "";

  async start(): Promise<this> {
    this.server = createServer((req: IncomingMessage, res: ServerResponse) => {
      const path = req.url ?? "/";
      this.requests.push(path);
      const route = this.routes.get(path);
      if (!route) {
        res.writeHead(404).end();
        return;
      }
      if (route.hold) {
        this.held.push(res);
        return;
      }
      res.writeHead(route.status ?? 200, { "content-type": "application/octet-stream" }).end(Buffer.from(route.body));
    });
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    const addr = this.server.address();
    if (!addr || typeof addr === "string") throw new Error("no port");
    this.origin = `http://127.0.0.1:${addr.port}`;
    return this;
  }

  async stop(): Promise<void> {
    for (const res of this.held.splice(0)) res.destroy();
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve());
  }

  get manifestUrl(): string {
    return `${this.origin}/manifest.json`;
  }

  /** Serves a bundle; its manifest entry (with the true integrity unless told otherwise). */
  bundle(name: string, version: string, source: string, integrity?: string): Record<string, unknown> {
    const path = `/b/${encodeURIComponent(name)}-${version}.js`;
    const bytes = enc.encode(source);
    this.routes.set(path, { body: bytes });
    return { name, version, url: `${this.origin}${path}`, integrity: integrity ?? sriSha256(bytes) };
  }

  sign(bytes: Uint8Array): string {
    return bytesToBase64(ed.sign(bytes, this.secretKey));
  }

  /** Publishes a manifest with its detached signature; returns the exact bytes served. */
  publish(manifest: unknown, { tamperManifest = false, tamperSignature = false } = {}): Uint8Array {
    const bytes = typeof manifest === "string" ? enc.encode(manifest) : enc.encode(JSON.stringify(manifest, null, 2));
    let sig = this.sign(bytes);
    const served = bytes.slice();
    if (tamperManifest) served[Math.floor(served.length / 2)] ^= 0x01;
    if (tamperSignature) {
      const raw = Buffer.from(sig, "base64");
      raw[10] ^= 0x01;
      sig = raw.toString("base64");
    }
    this.routes.set("/manifest.json", { body: served });
    this.routes.set("/manifest.json.sig", { body: `\n${sig}  \n` });
    return served;
  }
}

/** The framework's file operations over node's, rooted in a temporary application data folder. */
export async function tempStore(): Promise<{ dir: string; fs: OtaFs; storage: FsOtaStorage; cleanup: () => Promise<void> }> {
  const dir = await mkdtemp(join(tmpdir(), "tavro-ota-"));
  const fs: OtaFs = {
    appDataDir: async () => `${dir}//`,
    mkdir: (path, options) => mkdir(path, options),
    readTextFile: (path) => readFile(path, "utf8"),
    writeTextFile: (path, data) => writeFile(path, data),
    writeFile: (path, data) => writeFile(path, data),
    rename: (from, to) => rename(from, to),
    remove: (path) => rm(path),
    exists: async (path) => {
      try {
        await stat(path);
        return true;
      } catch {
        return false;
      }
    },
    convertFileSrc: (path) => pathToFileURL(path).href,
  };
  return { dir, fs, storage: new FsOtaStorage(fs), cleanup: () => rm(dir, { recursive: true, force: true }) };
}

/** fetch that also reads the store's file addresses, as the asset protocol serves them in the app. */
export const fetchWithFiles: typeof fetch = async (input, init) => {
  const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  if (url.startsWith("file:")) {
    try {
      return new Response(await readFile(fileURLToPath(url)));
    } catch {
      return new Response(null, { status: 404 });
    }
  }
  return fetch(input, init);
};

export async function exists(path: string): Promise<boolean> {
  try {
    await stat(path);
    return true;
  } catch {
    return false;
  }
}

/** Evaluates verified bytes as a module; node imports data: addresses, not the blob: ones the page uses. */
export const importBytes: ImportModule = (bytes) => import(/* @vite-ignore */ `data:text/javascript;base64,${bytesToBase64(bytes)}`);
