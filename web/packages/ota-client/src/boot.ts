// One boot pass per window and page load: publish the authoring global, obtain the module
// list (the registry sync in the control window, bounded; the store alone in the output
// window), import the stored bundles, swap in a downloaded engine unless it is older, and
// register downloaded worlds. Nothing here may keep a window from starting.

import type { InstalledModule } from "@tavro/engine";
import { BUNDLED_ENGINE, Engine, setEngine, type EngineNamespace } from "./engineHost";
import { isVisualModule, registerOtaVisual, visualModuleId, markNewWorlds, consumeNewBadgeLoad } from "./worlds";
import { installWorldSdk } from "./sdk";
import { OtaSync, type OtaSyncResult } from "./sync";
import type { OtaStorage } from "./storage";
import { loadVerifiedBundle } from "./stored";

/** Evaluates a bundle's verified bytes as a script module; `label` is its "name@version". */
export type ImportModule = (bytes: Uint8Array, label: string) => Promise<unknown>;

export interface OtaBootConfig {
  /** Empty: no registry is configured; the stored modules run without any network request. */
  manifestUrl: string;
  publicKey: string;
  requireSignature: boolean;
  storage: OtaStorage;
  cacheOnly?: boolean;
  timeoutMs?: number;
  importModule?: ImportModule;
  fetch?: typeof fetch;
}

export interface OtaBootResult {
  /** How the module list was obtained. */
  source: "none" | "cache" | "sync" | "timeout";
  sync: OtaSyncResult | null;
  /** "name@version" of each module that was activated. */
  activated: string[];
  /**
   * The installed list as the store held it when the pass began: what the other window,
   * which boots at the same moment, activates from the store.
   */
  stored: InstalledModule[];
}

// The module is made from the bytes that were just verified, held in memory: reading the
// file a second time would run whatever is on disk by then.
const defaultImport: ImportModule = async (bytes) => {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "text/javascript" }));
  try {
    return await import(/* @vite-ignore */ url);
  } finally {
    URL.revokeObjectURL(url);
  }
};
const defaultFetch: typeof fetch = (input, init) => globalThis.fetch(input, init);

let lastConfig: OtaBootConfig | null = null;
/** The configuration of the latest boot pass. */
export function otaBootConfig(): OtaBootConfig | null {
  return lastConfig;
}

function syncOff(): boolean {
  try {
    return globalThis.localStorage?.getItem("tavro.ota.auto") === "0";
  } catch {
    return false;
  }
}

function partNumbers(v: unknown): [number, number, number] {
  const parts = (typeof v === "string" ? v : "0.0.0").split(".");
  const n = (i: number) => {
    const m = /^\d+/.exec(parts[i] ?? "");
    return m ? Number(m[0]) : 0;
  };
  return [n(0), n(1), n(2)];
}

function cmpParts(a: unknown, b: unknown): number {
  const x = partNumbers(a);
  const y = partNumbers(b);
  return x[0] - y[0] || x[1] - y[1] || x[2] - y[2];
}

/** Whether a downloaded engine is older than the built-in one: engineApi, then MusicalFrame, then the build. */
export function otaEngineIsOlder(ns: { ENGINE_CONTRACTS?: unknown; ENGINE_BUILD?: unknown }): boolean {
  const c = ns.ENGINE_CONTRACTS as Record<string, unknown> | undefined;
  if (!c || typeof c !== "object" || typeof c.engineApi !== "string") return true;
  const own = BUNDLED_ENGINE.ENGINE_CONTRACTS;
  const api = cmpParts(c.engineApi, own.engineApi);
  if (api !== 0) return api < 0;
  const frame = cmpParts(typeof c.MusicalFrame === "string" ? c.MusicalFrame : "0.0.0", own.MusicalFrame);
  if (frame !== 0) return frame < 0;
  return cmpParts(typeof ns.ENGINE_BUILD === "string" ? ns.ENGINE_BUILD : "0.0.0", BUNDLED_ENGINE.ENGINE_BUILD) < 0;
}

const reportedMismatch = new Set<string>();

/**
 * A stored bundle's namespace, or null. Only bytes that pass the signed chain (key, kept
 * manifest, integrity) are evaluated: a file edited on disk, or planted together with an
 * installed list that names it, is never imported.
 */
export async function importCached(storage: OtaStorage, mod: InstalledModule, publicKey: string, importModule: ImportModule = defaultImport): Promise<unknown> {
  const label = `${mod.name}@${mod.version}`;
  const bytes = await loadVerifiedBundle(storage, mod, publicKey);
  if (bytes === "missing") return null;
  if (bytes === "unverified") {
    if (!reportedMismatch.has(label)) {
      reportedMismatch.add(label);
      console.warn(`[tavro·ota] ${label}: stored bundle failed verification — not imported`);
    }
    return null;
  }
  try {
    return await importModule(bytes, label);
  } catch (e) {
    // No second try from a data: address: the page's policy does not admit one.
    console.warn(`[tavro·ota] ${label}: import failed`, e);
    return null;
  }
}

function hasEngineSurface(ns: unknown): ns is EngineNamespace {
  const n = ns as Record<string, unknown> | null;
  return !!n && typeof n.MusicalAnalyzer === "function" && typeof n.Director === "function" && Array.isArray(n.WORLDS);
}

/** "name@version" of every module this page has tried to activate, whatever came of it. */
const tried = new Set<string>();

/** Engine first, then every visual module in list order; other names are stored but never run. */
export async function activateModules(
  list: readonly InstalledModule[],
  storage: OtaStorage,
  publicKey: string,
  importModule: ImportModule = defaultImport,
): Promise<string[]> {
  const activated: string[] = [];
  const engine = list.find((m) => m.name === "engine-core");
  if (engine) {
    tried.add(`${engine.name}@${engine.version}`);
    const ns = await importCached(storage, engine, publicKey, importModule);
    if (ns) {
      if (!hasEngineSurface(ns)) {
        console.warn("[tavro·ota] engine-core rejected: API surface incomplete — running bundled engine");
      } else if (otaEngineIsOlder(ns)) {
        console.info(`[tavro·ota] engine-core ${engine.version} is older than the bundled engine — keeping bundled`);
      } else {
        setEngine(ns);
        activated.push(`engine-core@${engine.version}`);
        console.info(`[tavro·ota] engine-core ${engine.version} active`);
      }
    }
  }
  for (const m of list) {
    if (!isVisualModule(m.name)) continue;
    tried.add(`${m.name}@${m.version}`);
    const ns = await importCached(storage, m, publicKey, importModule);
    if (ns && registerOtaVisual(ns)) {
      activated.push(`${m.name}@${m.version}`);
      console.info(`[tavro·ota] ${m.name}@${m.version} registered`);
    }
  }
  return activated;
}

/**
 * Activates in place the stored visual modules of one world id that this page has not tried
 * yet: a world the control window downloaded during this start, after this page's own pass.
 * The page is not reloaded for it and the engine is never swapped, so what is on screen goes
 * on. Each stored version is tried once per page. Never rejects.
 */
export async function activateStoredWorld(
  id: string,
  storage: OtaStorage,
  publicKey: string,
  importModule: ImportModule = defaultImport,
): Promise<string[]> {
  try {
    const list = (await storage.getInstalled()).filter(
      (m) => isVisualModule(m.name) && visualModuleId(m.name) === id && !tried.has(`${m.name}@${m.version}`),
    );
    return list.length === 0 ? [] : await activateModules(list, storage, publicKey, importModule);
  } catch (e) {
    console.warn(`[tavro·ota] ${id}: activation in place failed`, e);
    return [];
  }
}

/**
 * The ids of the live catalogue that a page which activated `stored` at its start cannot
 * draw: the worlds of an engine that this page took up in its own pass (`activated`) and
 * the other page's engine lacks. That page is not reloaded while it shows, and an engine is
 * never swapped under a show, so these worlds reach it only at the next start. Downloaded
 * world modules are left out: the other page activates those in place by id. Read before
 * the application registers its own worlds, which both pages register alike.
 */
export async function worldsBeyondStoredEngine(
  stored: readonly InstalledModule[],
  activated: readonly string[],
  storage: OtaStorage,
  publicKey: string,
  importModule: ImportModule = defaultImport,
): Promise<string[]> {
  const ENGINE_AT = "engine-core@";
  const live = Engine === BUNDLED_ENGINE ? null : (activated.find((a) => a.startsWith(ENGINE_AT))?.slice(ENGINE_AT.length) ?? null);
  const theirs = stored.find((m) => m.name === "engine-core") ?? null;
  if ((theirs?.version ?? null) === live) return [];
  // The other page's engine, judged as its own pass judged it.
  let other: EngineNamespace = BUNDLED_ENGINE;
  if (theirs) {
    try {
      const ns = await importCached(storage, theirs, publicKey, importModule);
      if (hasEngineSurface(ns) && !otaEngineIsOlder(ns)) other = ns;
    } catch {
      // Unreadable here means unreadable there: that page fell back to the built-in engine.
    }
  }
  if (other === Engine) return [];
  const known = new Set(other.WORLDS.map((w) => w.id));
  const inPlace = new Set(activated.filter((a) => isVisualModule(a)).map((a) => visualModuleId(a)));
  return [...new Set(Engine.WORLDS.map((w) => w.id))].filter((id) => !known.has(id) && !inPlace.has(id));
}

/** The boot pass; never rejects. */
export async function initOta(config: OtaBootConfig): Promise<OtaBootResult> {
  const result: OtaBootResult = { source: "none", sync: null, activated: [], stored: [] };
  try {
    lastConfig = config;
    installWorldSdk();
    const importModule = config.importModule ?? defaultImport;
    const fetchFn = config.fetch ?? defaultFetch;
    const registry = config.manifestUrl.trim() !== "";
    // Without the key nothing downloaded can be verified, so nothing downloaded runs, with
    // or without a registry to sync from.
    if (config.requireSignature && !config.publicKey.trim()) {
      console.warn("[tavro·ota] no registry key configured — running bundled");
      return result;
    }
    const sync = new OtaSync({
      manifestUrl: config.manifestUrl,
      contracts: BUNDLED_ENGINE.ENGINE_CONTRACTS,
      publicKey: config.publicKey,
      storage: config.storage,
      requireSignature: config.requireSignature,
      fetch: fetchFn,
    });
    const activate = async (list: readonly InstalledModule[]) => {
      result.activated.push(...(await activateModules(list, config.storage, config.publicKey, importModule)));
    };

    result.stored = await config.storage.getInstalled();
    if (config.cacheOnly) {
      result.source = "cache";
      await activate(result.stored);
      return result;
    }

    const pass = registry && !syncOff() ? sync.checkAndSync() : sync.cachedOnly();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), config.timeoutMs ?? 6000);
    });
    const first = await Promise.race([pass, timedOut]);
    clearTimeout(timer);
    if (first === null) {
      // The pass goes on in the background; what it stores runs from the next start.
      result.source = "timeout";
      await activate(await config.storage.getInstalled());
      return result;
    }
    result.source = first.online ? "sync" : "cache";
    result.sync = first;
    await activate(first.active);
    markNewWorlds(first.applied.filter((a) => isVisualModule(a)).map((a) => visualModuleId(a)));
    consumeNewBadgeLoad();
    return result;
  } catch (e) {
    console.warn("[tavro·ota] init failed — running bundled", e);
    return result;
  }
}

