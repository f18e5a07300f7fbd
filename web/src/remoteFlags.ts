// Feature switches from the platform service. The host fetches them once per start, keeps
// them as "remote.flags" and sends "remote-flags"; this window answers from the last known
// object, the stored one until a fresh one lands. Anything but JSON true is off.
import { diag } from "./diag";
import { listen } from "./host";
import { kvGet } from "./settingsKv";
import { versionStore } from "./versionStore";

type Flags = Record<string, unknown>;

let flags: Flags | null = null;
const changes = versionStore();

function isObject(v: unknown): v is Flags {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function current(): Flags {
  if (flags === null) {
    const stored = kvGet<unknown>("remote.flags");
    flags = isObject(stored) ? stored : {};
  }
  return flags;
}

/** Starts listening for the host's fetch; called once at boot without waiting. */
export function initRemoteFlags(): void {
  listen<unknown>("remote-flags", (e) => {
    flags = isObject(e.payload) ? e.payload : {};
    diag("tick: remote flags \u2014 " + JSON.stringify(e.payload));
    changes.notify();
  }).catch(() => {});
}

export function flag(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(current(), name) && current()[name] === true;
}

export function flagsVersion(): number {
  return changes.version();
}

export function subscribeFlags(listener: () => void): () => void {
  return changes.subscribe(listener);
}
