// Downloaded visuals and the mode factory of both windows' visual hosts: a
// downloaded renderer for the world's render key first, then the live engine's
// families, then the 3D world library.

import { BUNDLED_ENGINE, Engine } from "./engineHost";
import { satisfies, type VisualMode, type World } from "@tavro/engine";

type Create = () => VisualMode;
type ModeFactory = (world: World) => VisualMode;

/** What the registry client hands over: the module itself or its `default` export. */
export interface VisualModule {
  create: Create;
  meta: { world: World };
  /** Contract name → version range. */
  requires?: Record<string, string>;
  /** Legacy world-protocol major, read when `requires` is absent; must be 1. */
  contract?: number;
}

const creates = new Map<string, Create>();
const owners = new Map<string, string>();

/** A module name that carries a visual: "world:", "field:" or "visual:". */
export function isVisualModule(name: string): boolean {
  return name.startsWith("world:") || name.startsWith("field:") || name.startsWith("visual:");
}

/** The world id inside a module name: "world:reef@1.2.0" → "reef". */
export function visualModuleId(name: string): string {
  const at = name.lastIndexOf("@");
  const base = at > 0 ? name.slice(0, at) : name;
  const colon = base.indexOf(":");
  return colon < 0 ? base : base.slice(colon + 1);
}

function asRecord(x: unknown): Record<string, unknown> | null {
  return x !== null && (typeof x === "object" || typeof x === "function") ? (x as Record<string, unknown>) : null;
}

/** Registers a downloaded visual in the live catalogue; false (with a warning) when it is refused. */
export function registerOtaVisual(module: unknown): boolean {
  const outer = asRecord(module);
  const m = asRecord(outer && asRecord(outer.default) ? outer.default : module);
  const world = asRecord(asRecord(m?.meta)?.world) as World | null;
  if (!m || typeof m.create !== "function" || !world || !world.id) {
    console.warn("[tavro·ota] visual package rejected: not a visual module");
    return false;
  }
  const id = world.id;

  const requires = m.requires as Record<string, string> | null | undefined;
  const contracts: Readonly<Record<string, string>> = Engine.ENGINE_CONTRACTS ?? {};
  const compatible =
    requires !== undefined && requires !== null
      ? Object.entries(requires).every(([name, range]) => Object.hasOwn(contracts, name) && satisfies(contracts[name], range))
      : m.contract === 1;
  if (!compatible) {
    const detail = requires !== undefined && requires !== null ? JSON.stringify(requires) : `contract ${String(m.contract)}`;
    console.warn(`[tavro·ota] visual "${id}" rejected: incompatible (${detail})`);
    return false;
  }

  // The module's own record is completed in place, so it names its renderer variant.
  if (world.mode === "three" && !world.threeId) world.threeId = id;
  if (world.mode === "field" && !world.fieldId) world.fieldId = id;

  const key = Engine.modeKey(world);
  const owner = owners.get(key);
  if (owner !== undefined && owner !== id) {
    console.warn(`[tavro·ota] visual "${id}" rejected: modeKey ${key} already claimed by "${owner}"`);
    return false;
  }

  Engine.registerWorld(world);
  owners.set(key, id);
  creates.set(key, m.create as Create);
  return true;
}

export const registerOtaWorld = registerOtaVisual;

/** Until the 3D world library installs its factory, every other family goes to the built-in engine. */
let threeWorldsFactory: ModeFactory = (world) => BUNDLED_ENGINE.createMode(world);

/**
 * Installs the 3D world library's factory (serves mode "three", hands every
 * other mode to the built-in engine's families).
 */
export function setThreeWorldsModeFactory(factory: ModeFactory): void {
  threeWorldsFactory = factory;
}

/** The mode factory of both windows' visual hosts. */
export function otaModeFactory(world: World): VisualMode {
  const create = creates.get(Engine.modeKey(world));
  if (create) return create();
  // An older downloaded engine core may have no family registry.
  const live = Engine as Partial<Pick<typeof Engine, "hasVisualFactory" | "createVisual">>;
  if (typeof live.hasVisualFactory === "function" && typeof live.createVisual === "function" && live.hasVisualFactory(world.mode)) {
    return live.createVisual(world);
  }
  return threeWorldsFactory(world);
}

const NEW_WORLDS_KEY = "tavro.ota.newWorlds";
/** A world stays new for the boot that installed it and the next one. */
const NEW_BADGE_LOADS = 3;

function storage(): Storage | null {
  try {
    return typeof globalThis.localStorage === "object" ? globalThis.localStorage : null;
  } catch {
    return null;
  }
}

function readBadges(): Record<string, number> {
  try {
    const raw = storage()?.getItem(NEW_WORLDS_KEY);
    if (!raw) return {};
    const parsed: unknown = JSON.parse(raw);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return parsed as Record<string, number>;
  } catch {
    return {};
  }
}

function writeBadges(badges: Record<string, number>): void {
  try {
    storage()?.setItem(NEW_WORLDS_KEY, JSON.stringify(badges));
  } catch {
    // Badges are cosmetic; a full or blocked storage must not disturb the boot.
  }
}

export function markNewWorlds(ids: readonly string[]): void {
  if (ids.length === 0) return;
  const badges = readBadges();
  for (const id of ids) badges[id] = NEW_BADGE_LOADS;
  writeBadges(badges);
}

export function consumeNewBadgeLoad(): void {
  const badges = readBadges();
  const ids = Object.keys(badges);
  if (ids.length === 0) return;
  for (const id of ids) {
    const left = Number(badges[id]) - 1;
    if (left > 0) badges[id] = left;
    else delete badges[id];
  }
  writeBadges(badges);
}

export function isNewWorld(id: string): boolean {
  const badges = readBadges();
  return Object.hasOwn(badges, id) && Number(badges[id]) > 0;
}
