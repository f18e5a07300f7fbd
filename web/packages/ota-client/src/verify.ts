// Signature and integrity checks of what the registry serves. Nothing downloaded is
// stored or imported before these pass.

import * as ed from "@noble/ed25519";
import { sha256, sha512 } from "@noble/hashes/sha2.js";

// Synchronous verification needs a SHA-512; the web view's crypto.subtle is async and
// not offered on every page origin.
ed.hashes.sha512 = sha512;

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text.trim());
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

/** A public key as 64 hex digits: white space around it, upper case and a leading "0x" are accepted. */
export function parsePublicKeyHex(text: string): Uint8Array | null {
  let t = String(text).trim();
  if (t.startsWith("0x") || t.startsWith("0X")) t = t.slice(2);
  if (!/^[0-9a-fA-F]{64}$/.test(t)) return null;
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(t.slice(i * 2, i * 2 + 2), 16);
  return out;
}

/** Ed25519 over the exact manifest bytes, under the ZIP 215 rules; any decoding error is "invalid". */
export function verifyManifestSignature(manifest: Uint8Array, signatureB64: string, publicKeyHex: string): boolean {
  try {
    const key = parsePublicKeyHex(publicKeyHex);
    if (!key) return false;
    const sig = base64ToBytes(signatureB64);
    if (sig.length !== 64) return false;
    return ed.verify(sig, manifest, key, { zip215: true });
  } catch {
    return false;
  }
}

/** "sha256-" and the padded standard base64 of the bytes' SHA-256. */
export function sriSha256(bytes: Uint8Array): string {
  return `sha256-${bytesToBase64(sha256(bytes))}`;
}
