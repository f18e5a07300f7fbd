// The module boot of each window: the registry pass (control window) or the cache alone
// (output window), with the module lines forwarded to the diagnostic log and a last
// guard against an engine that is older than the one built in.

import {
  BUNDLED_ENGINE,
  Engine,
  FsOtaStorage,
  activateStoredWorld,
  initOta as bootPass,
  setEngine,
  worldsBeyondStoredEngine,
  type OtaBootResult,
  type OtaFs,
} from "@tavro/ota-client";
import { diag } from "../diag";
import { convertFileSrc, invoke } from "../host";
import * as fs from "../host/fs";
import { appDataDir } from "../host/path";
import { installedAtStart, setNextStartWorlds } from "./nextStart";

export type OtaScope = "main" | "output";

const MARK = "[tavro·ota]";
let teed: OtaScope | null = null;

/** Forwards console information and warnings that carry the module mark, and policy refusals. */
export function teeOtaConsole(scope: OtaScope): void {
  if (teed !== null) return;
  teed = scope;
  for (const level of ["info", "warn"] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      const first = args[0];
      if (typeof first === "string" && first.includes(MARK)) diag(`(${scope}) ${first}`);
    };
  }
  if (typeof document !== "undefined") {
    document.addEventListener("securitypolicyviolation", (ev) => {
      diag(`ota/csp(${scope}): ${ev.violatedDirective} blocked ${ev.blockedURI || "(inline)"}`);
    });
  }
}

function apiParts(v: unknown): number[] {
  return (typeof v === "string" ? v : "0.0.0").split(".").slice(0, 3).map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
}

/** True when a is lower than b; a part that is not a number never counts as lower. */
function apiLower(a: unknown, b: unknown): boolean {
  const x = apiParts(a);
  const y = apiParts(b);
  for (let i = 0; i < 3; i++) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (Number.isNaN(p) || Number.isNaN(q)) return false;
    if (p !== q) return p < q;
  }
  return false;
}

export function guardEngineRegression(scope: string): void {
  if (Engine === BUNDLED_ENGINE) return;
  const live = (Engine.ENGINE_CONTRACTS as Record<string, unknown> | undefined)?.engineApi ?? "0.0.0";
  const own = BUNDLED_ENGINE.ENGINE_CONTRACTS.engineApi;
  if (!apiLower(live, own)) return;
  setEngine(BUNDLED_ENGINE);
  diag(`[tavro·ota] ${scope}: OTA engine-core (engineApi ${String(live)}) older than bundled (${own}) — running the bundled engine`);
}

const hostFs: OtaFs = {
  appDataDir,
  mkdir: (path, options) => fs.mkdir(path, options),
  readTextFile: fs.readTextFile,
  writeTextFile: (path, data) => fs.writeTextFile(path, data),
  writeFile: (path, data) => fs.writeFile(path, data),
  rename: fs.rename,
  remove: (path) => fs.remove(path),
  exists: fs.exists,
  convertFileSrc,
};

interface RegistrySettings {
  manifestUrl: string;
  publicKey: string;
}

/** The host's registry settings; none configured (or none readable) means no registry. */
async function registrySettings(): Promise<RegistrySettings> {
  try {
    const s = await invoke<Partial<RegistrySettings> | null>("ota_registry_settings");
    return { manifestUrl: typeof s?.manifestUrl === "string" ? s.manifestUrl : "", publicKey: typeof s?.publicKey === "string" ? s.publicKey : "" };
  } catch {
    return { manifestUrl: "", publicKey: "" };
  }
}

let lastResult: OtaBootResult | null = null;
/** The registry key this window's boot pass verified with; later activations check against it. */
let bootKey = "";
/** What this window's boot pass activated (read by the diagnostics and the tests). */
export function otaBootResult(): OtaBootResult | null {
  return lastResult;
}

async function boot(scope: OtaScope, cacheOnly: boolean): Promise<void> {
  teeOtaConsole(scope);
  const settings = await registrySettings();
  bootKey = settings.publicKey;
  const storage = new FsOtaStorage(hostFs);
  lastResult = await bootPass({ ...settings, requireSignature: true, storage, cacheOnly });
  guardEngineRegression(scope === "main" ? "boot" : "output");
  if (scope === "main") {
    const later = await worldsBeyondStoredEngine(installedAtStart(lastResult.stored), lastResult.activated, storage, bootKey);
    setNextStartWorlds(later);
    if (later.length > 0) diag(`tick: worlds playing from the next start: ${later.join(", ")}`);
  }
}

/** The control window's pass: the registry sync, bounded to 6 s. Never rejects. */
export async function initOta(): Promise<void> {
  try {
    await boot("main", false);
  } catch (e) {
    console.warn("[tavro·ota] init failed — running bundled", e);
  }
}

/** The output window's pass: what is stored, no network. Never rejects. */
export async function initOtaCachedOnly(): Promise<void> {
  try {
    await boot("output", true);
  } catch (e) {
    diag(`[tavro·ota] output cached-only init failed — running bundled: ${String(e)}`);
  }
}

/**
 * The output window's answer to a world id it cannot draw: the control window downloaded it
 * during this start, after the output's own pass. The output is never reloaded while it is
 * shown, so the stored module is activated in place. Never rejects.
 */
export async function activateStoredWorldInPlace(id: string): Promise<void> {
  await activateStoredWorld(id, new FsOtaStorage(hostFs), bootKey);
}
