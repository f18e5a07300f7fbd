import { readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import * as bundled from "@tavro/engine";
import {
  BUNDLED_ENGINE,
  Engine,
  activateModules,
  activateStoredWorld,
  initOta,
  OtaSync,
  otaEngineIsOlder,
  setEngine,
  type ImportModule,
  sriSha256,
  type OtaBootConfig,
  worldsBeyondStoredEngine,
} from "@tavro/ota-client";
import { Registry, enc, fetchWithFiles, importBytes, tempStore } from "./registry";

let reg: Registry;
let store: Awaited<ReturnType<typeof tempStore>>;
let warn: MockInstance<typeof console.warn>;
let info: MockInstance<typeof console.info>;
let local: Map<string, string>;
let seq = 0;

beforeEach(async () => {
  reg = await new Registry().start();
  store = await tempStore();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  info = vi.spyOn(console, "info").mockImplementation(() => {});
  local = new Map();
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => local.get(k) ?? null,
    setItem: (k: string, v: string) => void local.set(k, v),
    removeItem: (k: string) => void local.delete(k),
  });
});
afterEach(async () => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  setEngine(BUNDLED_ENGINE);
  await reg.stop();
  await store.cleanup();
});

/** A world module as the registry serves it: it reads the authoring global when it is evaluated. */
function worldSource(id: string, requires: Record<string, string> = { engineApi: "^1.4.0" }): string {
  const world = {
    id,
    name: id,
    archetype: "mellow",
    mode: "visual",
    palette: { hueBase: 10, hueRange: 20, saturation: 50, lightness: 50, bg: { r: 0, g: 0, b: 0 } },
    motion: { travelBase: 1, travelEnergy: 1, scatter: 1, starDensity: 1 },
  };
  return `const sdk = globalThis.__TAVRO_SDK__;
if (!sdk || sdk.contract !== 1) throw new Error("no authoring global");
export default {
  requires: ${JSON.stringify(requires)},
  meta: { world: ${JSON.stringify(world)} },
  create: () => ({ id: ${JSON.stringify(id)}, attach() {}, update() {}, render() {}, dispose() {}, engine: sdk.engine }),
};
`;
}

const uid = (base: string) => `${base}-${process.pid}-${++seq}`;
const config = (over: Partial<OtaBootConfig> = {}): OtaBootConfig => ({
  manifestUrl: reg.manifestUrl,
  publicKey: reg.publicKeyHex,
  requireSignature: true,
  storage: store.storage,
  fetch: fetchWithFiles,
  importModule: importBytes,
  ...over,
});
const lines = (spy: MockInstance<(...a: unknown[]) => void>) => spy.mock.calls.map((c) => String(c[0]));
const badges = () => JSON.parse(local.get("tavro.ota.newWorlds") ?? "{}") as Record<string, number>;

describe("initOta", () => {
  it("a verified world is downloaded, imported with the authoring global in place, and joins the catalogue", async () => {
    const id = uid("dl");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
    const r = await initOta(config());
    expect(r.source).toBe("sync");
    expect(r.activated).toEqual([`world:${id}@1.0.0`]);
    expect(Engine.WORLDS.some((w) => w.id === id)).toBe(true);
    expect(lines(info)).toContain(`[tavro·ota] world:${id}@1.0.0 registered`);
    expect(globalThis.__TAVRO_SDK__?.engine).toBe(Engine);
    expect(Object.keys(globalThis.__TAVRO_SDK__!.addons)).toHaveLength(9);
    // New in this start and the next one.
    expect(badges()).toEqual({ [id]: 2 });
  });

  it("the output window's pass activates the store only and leaves the NEW counts alone", async () => {
    const id = uid("cached");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
    await initOta(config());
    reg.requests.length = 0;
    local.set("tavro.ota.newWorlds", JSON.stringify({ [id]: 2 }));
    const r = await initOta(config({ cacheOnly: true }));
    expect(r).toMatchObject({ source: "cache", activated: [`world:${id}@1.0.0`] });
    expect(reg.requests).toEqual([]);
    expect(badges()).toEqual({ [id]: 2 });
  });

  it("a world stored after a window's pass is activated in place by its id, once, and never the engine", async () => {
    const id = uid("late");
    const other = uid("other");
    // The output window's pass finds the store empty.
    expect((await initOta(config({ cacheOnly: true }))).activated).toEqual([]);
    // The control window (another page) then downloads an engine and two worlds.
    reg.publish({
      modules: [
        reg.bundle("engine-core", "1.0.0", "export const x = 1;"),
        reg.bundle(`world:${id}`, "1.0.0", worldSource(id)),
        reg.bundle(`world:${other}`, "1.0.0", worldSource(other)),
      ],
    });
    const imported: string[] = [];
    const importModule: ImportModule = (bytes, label) => {
      imported.push(label);
      return label.startsWith("engine-core@") ? Promise.resolve({}) : importBytes(bytes, label);
    };
    const sync = new OtaSync({ manifestUrl: reg.manifestUrl, contracts: BUNDLED_ENGINE.ENGINE_CONTRACTS, publicKey: reg.publicKeyHex, storage: store.storage, fetch: fetchWithFiles });
    expect((await sync.checkAndSync()).applied).toHaveLength(3);
    const engine = Engine;
    expect(await activateStoredWorld(id, store.storage, reg.publicKeyHex, importModule)).toEqual([`world:${id}@1.0.0`]);
    expect(imported).toHaveLength(1);
    expect(imported[0]).toContain(id);
    expect(Engine.WORLDS.some((w) => w.id === id)).toBe(true);
    expect(Engine).toBe(engine);
    // Tried once per page: a second ask imports nothing; an id with nothing stored neither.
    expect(await activateStoredWorld(id, store.storage, reg.publicKeyHex, importModule)).toEqual([]);
    expect(await activateStoredWorld("nothing-stored", store.storage, reg.publicKeyHex, importModule)).toEqual([]);
    expect(imported).toHaveLength(1);
  });

  describe("what is stored runs only when it passes key, signed manifest and integrity, at every start", () => {
    const bundlePath = (name: string) => join(store.dir, "tavro-ota/bundles", encodeURIComponent(name), "1.0.0.js");
    const installedPath = () => join(store.dir, "tavro-ota/installed.json");
    // Each spoils a verified install the way a writer of the data folder could.
    const spoils: [string, (name: string, id: string) => Promise<void>][] = [
      ["edited on disk", (name, id) => writeFile(bundlePath(name), `${worldSource(id)}\n// planted`)],
      ["truncated", async (name) => writeFile(bundlePath(name), (await readFile(bundlePath(name))).subarray(0, 40))],
      [
        "replaced, with its own hash written into the installed list",
        async (name, id) => {
          const planted = enc.encode(`${worldSource(id)}\nglobalThis.plantedRan = true;`);
          await writeFile(bundlePath(name), planted);
          await writeFile(installedPath(), JSON.stringify({ [name]: { version: "1.0.0", integrity: sriSha256(planted) } }));
        },
      ],
      [
        "replaced, with a manifest beside it signed by another key",
        async (name, id) => {
          const planted = enc.encode(`${worldSource(id)}\nglobalThis.plantedRan = true;`);
          const other = new Registry();
          const manifest = enc.encode(JSON.stringify({ modules: [{ name, version: "1.0.0", integrity: sriSha256(planted) }] }));
          await writeFile(bundlePath(name), planted);
          await writeFile(bundlePath(name).replace(/\.js$/, ".manifest.json"), manifest);
          await writeFile(bundlePath(name).replace(/\.js$/, ".manifest.json.sig"), other.sign(manifest));
        },
      ],
      ["without its signed manifest", (name) => rm(bundlePath(name).replace(/\.js$/, ".manifest.json.sig"))],
    ];

    it.each(spoils)("%s: not imported in either window, and reported once", async (_t, spoil) => {
      const id = uid("spoilt");
      const name = `world:${id}`;
      reg.publish({ modules: [reg.bundle(name, "1.0.0", worldSource(id))] });
      await initOta(config());
      setEngine(BUNDLED_ENGINE);
      await spoil(name, id);
      const imports: string[] = [];
      const spy: ImportModule = async (_b, label) => void imports.push(label);
      for (let i = 0; i < 2; i++) expect((await initOta(config({ cacheOnly: true, importModule: spy }))).activated).toEqual([]);
      reg.routes.delete("/manifest.json");
      expect((await initOta(config({ importModule: spy }))).activated).toEqual([]);
      expect(imports).toEqual([]);
      expect(lines(warn).filter((l) => l === `[tavro·ota] ${name}@1.0.0: stored bundle failed verification — not imported`)).toHaveLength(1);
    });

    it("the module is made from the bytes that were verified, not from a second read of the file", async () => {
      const id = uid("once");
      const name = `world:${id}`;
      const source = worldSource(id);
      reg.publish({ modules: [reg.bundle(name, "1.0.0", source)] });
      await initOta(config());
      const seen: string[] = [];
      const r = await initOta(
        config({
          cacheOnly: true,
          importModule: async (bytes) => {
            // The file changes between the check and the evaluation.
            await writeFile(bundlePath(name), "globalThis.plantedRan = true;");
            seen.push(new TextDecoder().decode(bytes));
            return importBytes(bytes, name);
          },
        }),
      );
      expect(r.activated).toEqual([`${name}@1.0.0`]);
      expect(seen).toEqual([source]);
      expect((globalThis as { plantedRan?: boolean }).plantedRan).toBeUndefined();
    });

    it("no key configured: nothing downloaded runs, with or without a registry, and no request is made", async () => {
      const id = uid("nokey");
      reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
      await initOta(config());
      reg.requests.length = 0;
      for (const over of [{ manifestUrl: "", publicKey: "" }, { publicKey: " " }]) {
        for (const cacheOnly of [false, true]) {
          warn.mockClear();
          const r = await initOta(config({ ...over, cacheOnly }));
          expect(r.activated).toEqual([]);
          expect(lines(warn)).toEqual(["[tavro·ota] no registry key configured — running bundled"]);
        }
      }
      expect(reg.requests).toEqual([]);
      expect((globalThis as { plantedRan?: boolean }).plantedRan).toBeUndefined();
    });
  });

  it("a registry slower than the time limit: the store as it is runs, the counts stay, the pass goes on", async () => {
    const id = uid("slow");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
    await initOta(config());
    local.set("tavro.ota.newWorlds", JSON.stringify({ [id]: 2 }));
    reg.routes.set("/manifest.json", { body: "", hold: true });
    const r = await initOta(config({ timeoutMs: 150 }));
    expect(r).toMatchObject({ source: "timeout", activated: [`world:${id}@1.0.0`] });
    expect(badges()).toEqual({ [id]: 2 });
  });

  it('"tavro.ota.auto" set to "0": no request, the store runs, the counts go down by one', async () => {
    const id = uid("auto");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
    await initOta(config());
    reg.requests.length = 0;
    local.set("tavro.ota.auto", "0");
    const r = await initOta(config());
    expect(r).toMatchObject({ source: "cache", activated: [`world:${id}@1.0.0`] });
    expect(reg.requests).toEqual([]);
    expect(badges()).toEqual({ [id]: 1 });
    await initOta(config());
    expect(badges()).toEqual({});
  });

  it("no registry configured but a key: the verified store runs, quietly and without a request", async () => {
    const id = uid("quiet");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id))] });
    await initOta(config());
    reg.requests.length = 0;
    warn.mockClear();
    const r = await initOta(config({ manifestUrl: "" }));
    expect(r.activated).toEqual([`world:${id}@1.0.0`]);
    expect(reg.requests).toEqual([]);
    expect(lines(warn)).toEqual([]);
  });

  it("an incompatible world is refused by registration and stays out of the catalogue", async () => {
    const id = uid("future");
    reg.publish({ modules: [reg.bundle(`world:${id}`, "1.0.0", worldSource(id, { engineApi: "^2.0.0" }))] });
    const r = await initOta(config());
    // The manifest entry carries no requirements, so it is stored; the module's own refuse it.
    expect(r.sync?.applied).toEqual([`world:${id}@1.0.0`]);
    expect(r.activated).toEqual([]);
    expect(Engine.WORLDS.some((w) => w.id === id)).toBe(false);
    expect(lines(warn)).toContain(`[tavro·ota] visual "${id}" rejected: incompatible ({"engineApi":"^2.0.0"})`);
  });
});

describe("engine builds", () => {
  // A downloaded engine with a catalogue of its own.
  const engineNs = (contracts: Record<string, string> | undefined, build?: string, over: Record<string, unknown> = {}) => {
    const worlds = [...bundled.WORLDS];
    return {
      ...bundled,
      WORLDS: worlds,
      registerWorld: (w: bundled.World) => void worlds.push(w),
      ENGINE_CONTRACTS: contracts,
      ENGINE_BUILD: build,
      ...over,
    };
  };

  it.each<[string, Record<string, string> | undefined, string | undefined, boolean]>([
    ["engineApi decides first: 1.6.0 with an older frame", { engineApi: "1.6.0", MusicalFrame: "1.1.0" }, "0.1.0", false],
    ["lower engineApi", { engineApi: "1.4.9", MusicalFrame: "9.0.0" }, "9.0.0", true],
    ["equal contracts, build 0.8.9", { engineApi: "1.5.0", MusicalFrame: "1.2.0" }, "0.8.9", true],
    ["equal in all three", { engineApi: "1.5.0", MusicalFrame: "1.2.0" }, "0.9.0", false],
    ["newer frame", { engineApi: "1.5.0", MusicalFrame: "1.3.0" }, "0.0.1", false],
    ["missing frame counts as 0.0.0", { engineApi: "1.5.0" }, "1.0.0", true],
    ["build not a text", { engineApi: "1.5.0", MusicalFrame: "1.2.0" }, undefined, true],
    ["no contracts", undefined, "1.0.0", true],
    ["parts read by their leading digits", { engineApi: "1.5.0x", MusicalFrame: "1.2" }, "0.10.0", false],
  ])("%s: older %s", (_t, contracts, build, older) => {
    expect(otaEngineIsOlder(engineNs(contracts, build))).toBe(older);
  });

  async function activateEngine(ns: unknown, extra: { name: string; version: string }[] = []) {
    const e = reg.bundle("engine-core", "1.0.0", "export const x = 1;");
    reg.publish({ modules: [e, ...extra.map((m) => reg.bundle(m.name, m.version, worldSource(m.name.slice(6))))] });
    const r = await initOta(config({ importModule: async (bytes, label) => (label.startsWith("engine-core@") ? ns : importBytes(bytes, label)) }));
    return r;
  }

  it("a newer engine becomes the live one; a world module then registers into its catalogue", async () => {
    const id = uid("onswap");
    const ns = engineNs({ ...bundled.ENGINE_CONTRACTS, engineApi: "1.6.0" }, "1.0.0");
    const r = await activateEngine(ns, [{ name: `world:${id}`, version: "1.0.0" }]);
    expect(Engine).toBe(ns);
    expect(r.activated).toEqual(["engine-core@1.0.0", `world:${id}@1.0.0`]);
    expect(ns.WORLDS.some((w) => w.id === id)).toBe(true);
    expect(BUNDLED_ENGINE.WORLDS.some((w) => w.id === id)).toBe(false);
    expect(lines(info)).toContain("[tavro·ota] engine-core 1.0.0 active");
  });

  it("an older engine is kept out", async () => {
    await activateEngine(engineNs({ ...bundled.ENGINE_CONTRACTS }, "0.8.9"));
    expect(Engine).toBe(BUNDLED_ENGINE);
    expect(lines(info)).toContain("[tavro·ota] engine-core 1.0.0 is older than the bundled engine — keeping bundled");
  });

  it("an engine without Director is refused; world modules still register against the built-in engine", async () => {
    const id = uid("nodir");
    await activateEngine(engineNs({ ...bundled.ENGINE_CONTRACTS, engineApi: "2.0.0" }, "1.0.0", { Director: undefined }), [
      { name: `world:${id}`, version: "1.0.0" },
    ]);
    expect(Engine).toBe(BUNDLED_ENGINE);
    expect(lines(warn)).toContain("[tavro·ota] engine-core rejected: API surface incomplete — running bundled engine");
    expect(BUNDLED_ENGINE.WORLDS.some((w) => w.id === id)).toBe(true);
  });

  describe("worlds the other window cannot draw before the next start", () => {
    const world = (id: string): bundled.World => ({ ...bundled.WORLDS[0], id, name: id });
    /** An engine build whose catalogue is exactly `worlds`. */
    const build = (contracts: Record<string, string>, version: string, worlds: bundled.World[]) =>
      engineNs(contracts, version, { WORLDS: worlds, registerWorld: (w: bundled.World) => void worlds.push(w) });
    const newer = { ...bundled.ENGINE_CONTRACTS, engineApi: "1.6.0" };
    type Case = {
      /** The engine stored before this start (as 1.0.0), which the other window activated. */
      stored: ReturnType<typeof build> | null;
      /** The engine this start downloads (as 1.1.0). */
      downloaded: ReturnType<typeof build> | null;
      expected: (worldId: string) => string[];
    };
    const dropped = bundled.WORLDS[3].id;
    const cases: [string, () => Case][] = [
      [
        "an engine downloaded onto an empty store: its own new worlds, not the built-in ones nor a world module",
        () => ({ stored: null, downloaded: build(newer, "1.0.0", [...bundled.WORLDS, world("y-only")]), expected: () => ["y-only"] }),
      ],
      [
        "an engine that replaces a stored one: what the stored one lacks, built-in worlds included",
        () => ({
          stored: build(newer, "1.0.0", [...bundled.WORLDS.filter((w) => w.id !== dropped), world("x-only")]),
          downloaded: build(newer, "1.1.0", [...bundled.WORLDS, world("x-only"), world("y-only")]),
          expected: () => [dropped, "y-only"],
        }),
      ],
      [
        "a stored engine that the other window refused as older: judged against the built-in catalogue",
        () => ({
          stored: build({ ...bundled.ENGINE_CONTRACTS, engineApi: "1.4.0" }, "1.0.0", [...bundled.WORLDS, world("y-only")]),
          downloaded: build(newer, "1.1.0", [...bundled.WORLDS, world("x-only"), world("y-only")]),
          expected: () => ["x-only", "y-only"],
        }),
      ],
      [
        "a downloaded engine refused as older while a stored one runs there: the built-in worlds the stored one lacks",
        () => ({
          stored: build(newer, "1.0.0", bundled.WORLDS.filter((w) => w.id !== dropped)),
          downloaded: build({ ...bundled.ENGINE_CONTRACTS, engineApi: "1.4.0" }, "1.1.0", [...bundled.WORLDS, world("y-only")]),
          expected: () => [dropped],
        }),
      ],
      ["no engine at all: nothing", () => ({ stored: null, downloaded: null, expected: () => [] })],
    ];

    it.each(cases)("%s", async (_t, make) => {
      const { stored, downloaded, expected } = make();
      const id = uid("beside");
      const engines = new Map<string, unknown>();
      const importModule: ImportModule = async (bytes, label) => (engines.has(label) ? engines.get(label) : importBytes(bytes, label));
      const entries: Record<string, unknown>[] = [];
      if (stored) {
        engines.set("engine-core@1.0.0", stored);
        entries.push(reg.bundle("engine-core", "1.0.0", "export const build = 1;"));
        reg.publish({ modules: entries });
        await initOta(config({ importModule }));
        setEngine(BUNDLED_ENGINE); // the next start
      }
      if (downloaded) {
        engines.set("engine-core@1.1.0", downloaded);
        entries.push(reg.bundle("engine-core", "1.1.0", "export const build = 2;"));
      }
      entries.push(reg.bundle(`world:${id}`, "1.0.0", worldSource(id)));
      reg.publish({ modules: entries });
      const r = await initOta(config({ importModule }));
      expect(r.stored.map((m) => `${m.name}@${m.version}`)).toEqual(stored ? ["engine-core@1.0.0"] : []);
      expect(r.activated).toContain(`world:${id}@1.0.0`);
      expect(Engine.WORLDS.some((w) => w.id === id)).toBe(true);
      expect(await worldsBeyondStoredEngine(r.stored, r.activated, store.storage, reg.publicKeyHex, importModule)).toEqual(expected(id));
    });

    it("the engine stored before this start is kept: nothing, and it is not imported again", async () => {
      const ns = build(newer, "1.0.0", [...bundled.WORLDS, world("x-only")]);
      const imported: string[] = [];
      const importModule: ImportModule = async (bytes, label) => {
        imported.push(label);
        return label === "engine-core@1.0.0" ? ns : importBytes(bytes, label);
      };
      reg.publish({ modules: [reg.bundle("engine-core", "1.0.0", "export const build = 1;")] });
      await initOta(config({ importModule }));
      setEngine(BUNDLED_ENGINE);
      imported.length = 0;
      const r = await initOta(config({ importModule }));
      expect(Engine).toBe(ns);
      expect(await worldsBeyondStoredEngine(r.stored, r.activated, store.storage, reg.publicKeyHex, importModule)).toEqual([]);
      expect(imported).toEqual(["engine-core@1.0.0"]);
    });
  });

  it("a bundle that fails to import is skipped with its line", async () => {
    reg.publish({ modules: [reg.bundle("world:broken", "1.0.0", "export default {")] });
    await initOta(config());
    expect(await activateModules([{ name: "world:broken", version: "1.0.0" }], store.storage, reg.publicKeyHex, importBytes)).toEqual([]);
    expect(lines(warn)).toContain("[tavro·ota] world:broken@1.0.0: import failed");
  });
});
