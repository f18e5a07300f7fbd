import { readFile, writeFile, mkdir, readdir, rm } from "node:fs/promises";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { ENGINE_CONTRACTS } from "@tavro/engine";
import {
  FsOtaStorage,
  OtaSync,
  isValidModuleName,
  isValidModuleVersion,
  loadVerifiedBundle,
  parsePublicKeyHex,
  sriSha256,
  verifyManifestSignature,
} from "@tavro/ota-client";
import { Registry, enc, exists, tempStore } from "./registry";

let reg: Registry;
let store: Awaited<ReturnType<typeof tempStore>>;
let warn: MockInstance<typeof console.warn>;
let info: MockInstance<typeof console.info>;

beforeEach(async () => {
  reg = await new Registry().start();
  store = await tempStore();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  info = vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(async () => {
  vi.restoreAllMocks();
  await reg.stop();
  await store.cleanup();
});

const sync = (over: Partial<ConstructorParameters<typeof OtaSync>[0]> = {}) =>
  new OtaSync({ manifestUrl: reg.manifestUrl, contracts: ENGINE_CONTRACTS, publicKey: reg.publicKeyHex, storage: store.storage, ...over });
const bundleFile = (name: string, version: string) => join(store.dir, "tavro-ota", "bundles", encodeURIComponent(name), `${version}.js`);
const installedJson = async () => JSON.parse(await readFile(join(store.dir, "tavro-ota", "installed.json"), "utf8")) as Record<string, unknown>;
const warned = () => warn.mock.calls.map((c) => String(c[0]));
const names = (list: { name: string; version: string }[]) => list.map((m) => `${m.name}@${m.version}`);

/** A store holding world:old@1.0.0 (installed by a first verified pass). */
async function withOldWorld(): Promise<void> {
  reg.publish({ modules: [reg.bundle("world:old", "1.0.0", "export default 1;")] });
  expect((await sync().checkAndSync()).applied).toEqual(["world:old@1.0.0"]);
}

describe("checkAndSync", () => {
  it("installs the newest of two versions under its encoded path, with its integrity recorded", async () => {
    const source = "export default { v: 2 };";
    reg.publish({ modules: [reg.bundle("world:x", "1.0.0", "export default { v: 1 };"), reg.bundle("world:x", "1.2.0", source)] });
    const r = await sync().checkAndSync();
    expect(r).toEqual({ online: true, active: [{ name: "world:x", version: "1.2.0", integrity: sriSha256(enc.encode(source)) }], applied: ["world:x@1.2.0"] });
    expect(await readFile(join(store.dir, "tavro-ota/bundles/world%3Ax/1.2.0.js"), "utf8")).toBe(source);
    expect(await exists(bundleFile("world:x", "1.0.0"))).toBe(false);
    expect(await exists(`${bundleFile("world:x", "1.2.0")}.part`)).toBe(false);
    expect(await installedJson()).toEqual({ "world:x": { version: "1.2.0", integrity: sriSha256(enc.encode(source)) } });
    expect(reg.requests).not.toContain("/b/world%3Ax-1.0.0.js");
  });

  it("keeps a newer installed version and downloads nothing", async () => {
    reg.publish({ modules: [reg.bundle("world:x", "1.2.0", "a")] });
    await sync().checkAndSync();
    reg.requests.length = 0;
    reg.publish({ modules: [reg.bundle("world:x", "1.1.0", "b")] });
    const r = await sync().checkAndSync();
    expect(names(r.active)).toEqual(["world:x@1.2.0"]);
    expect(r.applied).toEqual([]);
    expect(reg.requests).toEqual(["/manifest.json", "/manifest.json.sig"]);
  });

  it.each<[string, () => void, string[]]>([
    ["one byte of the manifest changed after signing", () => reg.publish({ modules: [] }, { tamperManifest: true }), ["INVALID"]],
    ["one byte of the signature changed", () => reg.publish({ modules: [] }, { tamperSignature: true }), ["INVALID"]],
    ["a signature that is not base64", () => (reg.publish({ modules: [] }), reg.routes.set("/manifest.json.sig", { body: "%%%" })), ["INVALID"]],
    ["signature missing", () => (reg.publish({ modules: [] }), reg.routes.delete("/manifest.json.sig")), []],
    ["manifest answered with an error status", () => (reg.publish({ modules: [] }), reg.routes.set("/manifest.json", { status: 500, body: "" })), []],
    ["signed bytes that are not JSON", () => reg.publish("{modules:"), []],
    ["a signed manifest whose modules is not a list", () => reg.publish({ modules: { "world:old": "2.0.0" } }), ["without a module list"]],
    ["signed by another key", () => {
      const other = new Registry();
      const bytes = enc.encode(JSON.stringify({ modules: [] }));
      reg.routes.set("/manifest.json", { body: bytes });
      reg.routes.set("/manifest.json.sig", { body: other.sign(bytes) });
    }, ["INVALID"]],
  ])("%s: offline, nothing deleted", async (_title, serve, warnings) => {
    await withOldWorld();
    serve();
    const r = await sync().checkAndSync();
    expect(r.online).toBe(false);
    expect(names(r.active)).toEqual(["world:old@1.0.0"]);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(true);
    expect(Object.keys(await installedJson())).toEqual(["world:old"]);
    for (const w of warnings) expect(warned().some((line) => line.includes(w))).toBe(true);
    expect(info.mock.calls.some((c) => String(c[0]).includes("uninstalled"))).toBe(false);
  });

  it("a registry that cannot be reached means offline, and no signature request follows a failed manifest", async () => {
    await withOldWorld();
    reg.requests.length = 0;
    reg.routes.delete("/manifest.json");
    const r = await sync().checkAndSync();
    expect(r).toMatchObject({ online: false, applied: [] });
    expect(reg.requests).toEqual(["/manifest.json"]);
    await reg.stop();
    expect(names((await sync().checkAndSync()).active)).toEqual(["world:old@1.0.0"]);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(true);
  });

  it("uninstalls what a verified manifest no longer lists, only that version", async () => {
    await withOldWorld();
    await writeFile(join(store.dir, "tavro-ota/bundles/world%3Aold/0.9.0.js"), "older");
    reg.publish({ modules: [reg.bundle("world:new", "1.0.0", "n")] });
    const r = await sync().checkAndSync();
    expect(names(r.active)).toEqual(["world:new@1.0.0"]);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(false);
    expect(await exists(join(store.dir, "tavro-ota/bundles/world%3Aold/0.9.0.js"))).toBe(true);
    expect(info.mock.calls.map((c) => c[0])).toContain("[tavro·ota] world:old@1.0.0 removed from the registry — uninstalled");
  });

  it("an integrity mismatch stores no file and keeps the previous version active", async () => {
    await withOldWorld();
    const entry = reg.bundle("world:old", "1.1.0", "export default 'tampered';", sriSha256(enc.encode("export default 'signed';")));
    reg.publish({ modules: [entry] });
    const r = await sync().checkAndSync();
    expect(names(r.active)).toEqual(["world:old@1.0.0"]);
    expect(r.applied).toEqual([]);
    expect(await exists(bundleFile("world:old", "1.1.0"))).toBe(false);
    expect(await exists(`${bundleFile("world:old", "1.1.0")}.part`)).toBe(false);
    expect(warned()).toContain("[tavro·ota] world:old@1.1.0: integrity mismatch — rejected");
  });

  it.each<[string, (e: Record<string, unknown>) => Record<string, unknown>]>([
    ["no integrity while a key is set", (e) => ({ ...e, integrity: undefined })],
    ["no address", (e) => ({ ...e, url: "" })],
    ["an address on another origin", (e) => ({ ...e, url: String(e.url).replace("127.0.0.1", "localhost") })],
    ["an http address off the loopback", (e) => ({ ...e, url: "http://modules.example.org/b.js" })],
    ["a bundle answered with an error status", (e) => ({ ...e, url: `${String(e.url)}.missing` })],
  ])("a download with %s fails alone; the others go on", async (_title, spoil) => {
    const good = reg.bundle("world:good", "1.0.0", "g");
    reg.publish({ modules: [spoil(reg.bundle("world:bad", "1.0.0", "b")), good] });
    const r = await sync().checkAndSync();
    expect(r.applied).toEqual(["world:good@1.0.0"]);
    expect(await exists(bundleFile("world:bad", "1.0.0"))).toBe(false);
  });

  it.each([
    ["world:..", "1.0.0"],
    ["world:x", "1.0.0/../../x"],
    ["world:x/../../x", "1.0.0"],
    ["World:X", "1.0.0"],
    ["world:x", "01.0.0"],
  ])("refuses %s @ %s before it touches a path", async (name, version) => {
    reg.publish({ modules: [reg.bundle(name, version, "export default 1;")] });
    const r = await sync().checkAndSync();
    expect(r.applied).toEqual([]);
    expect(await readdir(join(store.dir, "tavro-ota/bundles"))).toEqual([]);
    expect(await readdir(store.dir)).toEqual(["tavro-ota"]);
    expect(warned().some((w) => w.includes("invalid module name or version"))).toBe(true);
  });

  it("a replayed manifest with a lower serial is offline; an equal or higher one is used; none after a serial is a replay", async () => {
    reg.publish({ serial: 5, modules: [reg.bundle("world:old", "1.0.0", "o")] });
    await sync().checkAndSync();
    reg.publish({ serial: 4, modules: [] });
    const replay = await sync().checkAndSync();
    expect(replay.online).toBe(false);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(true);
    expect(warned().some((w) => w.includes("serial 4 is below 5"))).toBe(true);

    // Validly signed, but older than the numbering: it must not uninstall anything.
    reg.publish({ modules: [] });
    const unnumbered = await sync().checkAndSync();
    expect(unnumbered).toMatchObject({ online: false, applied: [] });
    expect(names(unnumbered.active)).toEqual(["world:old@1.0.0"]);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(true);
    expect(warned()).toContain("[tavro·ota] manifest without a serial after serial 5 — ignoring manifest");
    expect(info.mock.calls.some((c) => String(c[0]).includes("uninstalled"))).toBe(false);

    reg.publish({ serial: 5, modules: [reg.bundle("world:old", "1.0.0", "o")] });
    expect((await sync().checkAndSync()).online).toBe(true);
    reg.publish({ serial: 6, modules: [] });
    expect((await sync().checkAndSync()).online).toBe(true);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(false);
  });

  it("a registry that has never numbered its manifests keeps working without a serial", async () => {
    await withOldWorld();
    reg.publish({ modules: [] });
    expect((await sync().checkAndSync()).online).toBe(true);
    expect(await exists(bundleFile("world:old", "1.0.0"))).toBe(false);
  });

  it.each<[string, (file: string) => Promise<void>, string]>([
    ["truncated", async (f) => writeFile(f, (await readFile(f)).subarray(0, 5)), "failed verification"],
    ["edited", async (f) => writeFile(f, `${await readFile(f, "utf8")}\n// planted`), "failed verification"],
    ["removed", (f) => rm(f), "missing"],
    ["without its signed manifest", (f) => rm(f.replace(/\.js$/, ".manifest.json")), "failed verification"],
  ])("a stored bundle %s is fetched again at the next verified sync and passes again", async (_t, spoil, why) => {
    await withOldWorld();
    const file = bundleFile("world:old", "1.0.0");
    await spoil(file);
    reg.requests.length = 0;
    const r = await sync().checkAndSync();
    expect(r).toMatchObject({ online: true, applied: ["world:old@1.0.0"] });
    expect(names(r.active)).toEqual(["world:old@1.0.0"]);
    expect(reg.requests).toContain("/b/world%3Aold-1.0.0.js");
    expect(await readFile(file, "utf8")).toBe("export default 1;");
    expect(warned()).toContain(`[tavro·ota] world:old@1.0.0: stored bundle ${why} — treated as not installed`);
    expect(await loadVerifiedBundle(store.storage, { name: "world:old", version: "1.0.0" }, reg.publicKeyHex)).toEqual(enc.encode("export default 1;"));
    // Intact now: the next pass keeps it without a download.
    reg.requests.length = 0;
    expect((await sync().checkAndSync()).applied).toEqual([]);
    expect(reg.requests).toEqual(["/manifest.json", "/manifest.json.sig"]);
  });

  it("a damaged bundle whose version the registry no longer offers gives way to the best one offered", async () => {
    reg.publish({ modules: [reg.bundle("world:x", "1.2.0", "export default 12;")] });
    await sync().checkAndSync();
    await writeFile(bundleFile("world:x", "1.2.0"), "export default 'damaged';");
    reg.publish({ modules: [reg.bundle("world:x", "1.1.0", "export default 11;")] });
    const r = await sync().checkAndSync();
    expect(names(r.active)).toEqual(["world:x@1.1.0"]);
    expect(r.applied).toEqual(["world:x@1.1.0"]);
  });

  describe("size and time limits", () => {
    const small = { manifestBytes: 400, signatureBytes: 200, bundleBytes: 64, bundleTimeoutMs: 300 };

    it.each<[string, () => void, string]>([
      ["a manifest above its limit", () => reg.publish({ modules: [], pad: "x".repeat(500) }), "[tavro·ota] manifest larger than 400 bytes — ignoring manifest"],
      ["a signature above its limit", () => (reg.publish({ modules: [] }), reg.routes.set("/manifest.json.sig", { body: "A".repeat(300) })), "[tavro·ota] manifest signature larger than 200 bytes — ignoring manifest"],
    ])("%s: offline, with its line", async (_t, serve, line) => {
      await withOldWorld();
      serve();
      const r = await sync({ limits: small }).checkAndSync();
      expect(r.online).toBe(false);
      expect(names(r.active)).toEqual(["world:old@1.0.0"]);
      expect(warned()).toContain(line);
    });

    it("a bundle above its limit, and a bundle that does not finish in time, are rejected alone with their lines", async () => {
      await withOldWorld();
      const big = reg.bundle("world:old", "1.1.0", `export default "${"x".repeat(100)}";`);
      const slow = reg.bundle("world:slow", "1.0.0", "export default 1;");
      reg.routes.set(new URL(String(slow.url)).pathname, { body: "", hold: true });
      const good = reg.bundle("world:good", "1.0.0", "export default 2;");
      reg.publish({ modules: [big, slow, good] });
      const r = await sync({ limits: { ...small, manifestBytes: 4096 } }).checkAndSync();
      expect(names(r.active)).toEqual(["world:old@1.0.0", "world:good@1.0.0"]);
      expect(r.applied).toEqual(["world:good@1.0.0"]);
      expect(warned()).toContain("[tavro·ota] world:old@1.1.0: bundle larger than 64 bytes — rejected");
      expect(warned()).toContain("[tavro·ota] world:slow@1.0.0: bundle took longer than 300 ms — rejected");
      expect(await exists(bundleFile("world:old", "1.1.0"))).toBe(false);
    });
  });

  it("cachedOnly makes no request and answers the installed list", async () => {
    await withOldWorld();
    reg.requests.length = 0;
    expect(await sync().cachedOnly()).toEqual({ online: false, active: (await store.storage.getInstalled()), applied: [] });
    expect(reg.requests).toEqual([]);
  });
});

describe("verifyManifestSignature", () => {
  it("accepts the key with white space, upper case and a leading 0x; refuses malformed keys", async () => {
    const bytes = enc.encode('{"modules":[]}');
    const sig = reg.sign(bytes);
    for (const key of [reg.publicKeyHex, ` 0x${reg.publicKeyHex.toUpperCase()}\n`]) expect(verifyManifestSignature(bytes, sig, key)).toBe(true);
    for (const key of ["", reg.publicKeyHex.slice(2), `${reg.publicKeyHex}00`, "zz".repeat(32)]) {
      expect(parsePublicKeyHex(key)).toBeNull();
      expect(verifyManifestSignature(bytes, sig, key)).toBe(false);
    }
    expect(verifyManifestSignature(bytes, sig.slice(4), reg.publicKeyHex)).toBe(false);
  });

  it("sriSha256 is sha256- and the padded base64 of the digest", () => {
    expect(sriSha256(enc.encode("abc"))).toBe("sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    expect(sriSha256(new Uint8Array())).toBe("sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  });
});

describe("FsOtaStorage", () => {
  it("a first start makes the folder; an empty list writes {}; a corrupt list reads as empty", async () => {
    expect(await store.storage.getInstalled()).toEqual([]);
    expect(await exists(join(store.dir, "tavro-ota/bundles"))).toBe(true);
    await store.storage.setInstalled([]);
    expect(await readFile(join(store.dir, "tavro-ota/installed.json"), "utf8")).toBe("{}");
    await writeFile(join(store.dir, "tavro-ota/installed.json"), '{"world:a":');
    expect(await store.storage.getInstalled()).toEqual([]);
  });

  it("keeps one entry per name, the later version in the first one's place; drops entries outside the accepted form", async () => {
    await store.storage.setInstalled([
      { name: "world:a", version: "1.0.0" },
      { name: "world:b", version: "1.0.0" },
      { name: "world:a", version: "2.0.0" },
    ]);
    expect(names(await store.storage.getInstalled())).toEqual(["world:a@2.0.0", "world:b@1.0.0"]);
    await writeFile(join(store.dir, "tavro-ota/installed.json"), JSON.stringify({ "world:..": "1.0.0", "world:c": "1.0.0/../x", "world:d": "1.0.0" }));
    expect(await store.storage.getInstalled()).toEqual([{ name: "world:d", version: "1.0.0" }]);
  });

  it("bundleUrl answers none for a removed file and for names outside the form", async () => {
    await store.storage.putBundle("world:x", "1.2.0", enc.encode("x"));
    expect(await store.storage.bundleUrl("world:x", "1.2.0")).toMatch(/tavro-ota\/bundles\/world%253Ax\/1\.2\.0\.js$/);
    await store.storage.deleteBundle("world:x", "1.2.0");
    expect(await store.storage.bundleUrl("world:x", "1.2.0")).toBeNull();
    expect(await store.storage.bundleUrl("world:..", "1.0.0")).toBeNull();
    await expect(store.storage.putBundle("world:x", "../1.0.0", enc.encode("x"))).rejects.toThrow();
  });

  it("a failure to find the data folder is not remembered", async () => {
    let calls = 0;
    const flaky = new FsOtaStorage({ ...store.fs, appDataDir: async () => (++calls === 1 ? Promise.reject(new Error("not yet")) : store.dir) });
    expect(await flaky.getInstalled()).toEqual([]);
    await flaky.setInstalled([{ name: "world:a", version: "1.0.0" }]);
    expect(names(await flaky.getInstalled())).toEqual(["world:a@1.0.0"]);
  });

  it("a reader during a rewrite of the list or the serial meets the old one or the new one, never a torn file", async () => {
    await store.storage.setInstalled([{ name: "world:a", version: "1.0.0" }]);
    await store.storage.setSerial(4);
    // The other window reads at the moment the text is written.
    const seen: string[] = [];
    const reading = new FsOtaStorage({
      ...store.fs,
      writeTextFile: async (path: string, data: string) => {
        const wrote = await store.fs.writeTextFile(path, data);
        seen.push(names(await store.storage.getInstalled()).join(","), String(await store.storage.getSerial()));
        return wrote;
      },
    });
    await reading.setInstalled([{ name: "world:a", version: "1.0.0" }, { name: "world:b", version: "1.0.0" }]);
    await reading.setSerial(5);
    expect(seen).toEqual(["world:a@1.0.0", "4", "world:a@1.0.0,world:b@1.0.0", "4"]);
    expect(names(await store.storage.getInstalled())).toEqual(["world:a@1.0.0", "world:b@1.0.0"]);
    expect(await store.storage.getSerial()).toBe(5);
  });

  it("a write failure of the list is reported, not raised", async () => {
    await mkdir(join(store.dir, "tavro-ota/installed.json/x"), { recursive: true });
    await store.storage.setInstalled([{ name: "world:a", version: "1.0.0" }]);
    expect(warned()).toContain("[tavro·ota] failed to persist installed map");
  });
});

describe("module names and versions", () => {
  it.each([
    ["engine-core", true],
    ["world:a", true],
    ["field:signature-2", true],
    ["visual:" + "a".repeat(64), true],
    ["visual:" + "a".repeat(65), false],
    ["world:", false],
    ["world:..", false],
    ["world:a.b", false],
    ["world:A", false],
    ["engine", false],
    ["world:a%2F", false],
  ])("name %s: %s", (name, ok) => expect(isValidModuleName(name)).toBe(ok));

  it.each([
    ["1.2.0", true],
    ["0.0.0", true],
    ["10.20.30", true],
    ["1.2", false],
    ["1.2.0-beta", false],
    [" 1.2.0", false],
    ["1.02.0", false],
    ["1.0.0/../../x", false],
    ["..", false],
  ])("version %s: %s", (v, ok) => expect(isValidModuleVersion(v)).toBe(ok));
});
