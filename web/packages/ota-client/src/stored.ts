// What a window may run of the store: a bundle whose bytes match the integrity that a
// registry-signed manifest gives for exactly that name and version. The installed list
// and every file beside the bundles can be written by anything that reaches the data
// folder, so none of them is trusted on its own; the chain is checked again at every start.

import type { InstalledModule } from "@tavro/engine";
import type { OtaStorage } from "./storage";
import { sriSha256, verifyManifestSignature } from "./verify";

/** The integrity that the signed manifest kept beside a bundle gives for it, or null. */
async function signedIntegrity(storage: OtaStorage, mod: InstalledModule, publicKey: string): Promise<string | null> {
  const signed = await storage.readManifest(mod.name, mod.version);
  if (!signed || !verifyManifestSignature(signed.bytes, signed.signature, publicKey)) return null;
  try {
    const parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(signed.bytes)) as { modules?: unknown } | null;
    if (!Array.isArray(parsed?.modules)) return null;
    for (const e of parsed.modules as { name?: unknown; version?: unknown; integrity?: unknown }[]) {
      if (e?.name === mod.name && e?.version === mod.version && typeof e.integrity === "string") return e.integrity;
    }
    return null;
  } catch {
    return null;
  }
}

/**
 * A stored bundle's bytes when they pass: with a key, against its signed manifest; without
 * one (a store that never asked for signatures), against the integrity recorded at download.
 * "missing" when there is no file, "unverified" when the file is there but fails.
 */
export async function loadVerifiedBundle(storage: OtaStorage, mod: InstalledModule, publicKey: string): Promise<Uint8Array | "missing" | "unverified"> {
  const bytes = await storage.readBundle(mod.name, mod.version);
  if (!bytes) return (await storage.bundleUrl(mod.name, mod.version)) === null ? "missing" : "unverified";
  const integrity = publicKey.trim() ? await signedIntegrity(storage, mod, publicKey) : (mod.integrity ?? null);
  return integrity !== null && sriSha256(bytes) === integrity ? bytes : "unverified";
}
