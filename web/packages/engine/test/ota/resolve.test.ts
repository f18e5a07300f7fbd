import { describe, expect, it } from "vitest";
import { ENGINE_CONTRACTS, resolveModules, type InstalledModule, type ManifestEntry } from "@tavro/engine";

const e = (name: string, version: string, extra: Partial<ManifestEntry> = {}): ManifestEntry => ({
  name,
  version,
  url: `https://r.example/${name}/${version}.js`,
  integrity: `sha256-${name}-${version}`,
  ...extra,
});
const i = (name: string, version: string): InstalledModule => ({ name, version });

describe("resolveModules", () => {
  it.each<[string, ManifestEntry[], InstalledModule[], string[]]>([
    ["newest of two, nothing installed", [e("world:a", "1.0.0"), e("world:a", "1.2.0")], [], ["world:a@1.2.0 install"]],
    ["newer than installed", [e("world:a", "1.3.0")], [i("world:a", "1.2.0")], ["world:a@1.3.0 update"]],
    ["only older offered: keep", [e("world:a", "1.1.0")], [i("world:a", "1.2.0")], ["world:a@1.2.0 keep"]],
    ["same version: keep", [e("world:a", "1.2.0")], [i("world:a", "1.2.0")], ["world:a@1.2.0 keep"]],
    [
      "incompatible newest gives way to an older compatible one",
      [e("world:a", "2.0.0", { requires: { engineApi: "^2.0.0" } }), e("world:a", "1.1.0", { requires: { engineApi: "^1.4.0" } })],
      [],
      ["world:a@1.1.0 install"],
    ],
    ["nothing compatible, nothing installed: not resolved", [e("world:a", "2.0.0", { requires: { engineApi: "^2.0.0" } })], [], []],
    [
      "nothing compatible, installed: keep",
      [e("world:a", "2.0.0", { requires: { engineApi: "^2.0.0" } })],
      [i("world:a", "1.0.0")],
      ["world:a@1.0.0 keep"],
    ],
    ["an unknown contract is no candidate", [e("world:a", "1.0.0", { requires: { holoDeck: "*" } })], [], []],
    ["unlisted installed drops out", [e("world:b", "1.0.0")], [i("world:a", "1.0.0")], ["world:b@1.0.0 install"]],
    [
      "manifest order first, then installed names; duplicates once",
      [e("field:z", "1.0.0"), e("engine-core", "0.9.1"), e("field:z", "1.0.1")],
      [i("world:q", "1.0.0"), i("engine-core", "0.9.0")],
      ["field:z@1.0.1 install", "engine-core@0.9.1 update"],
    ],
    ["a parsable version ranks above an unparsable one", [e("world:a", "1.0.0-beta"), e("world:a", "0.1.0")], [], ["world:a@0.1.0 install"]],
    ["entries without name or version texts are skipped", [{ name: 5, version: "1.0.0" } as never, e("world:a", "1.0.0")], [], ["world:a@1.0.0 install"]],
  ])("%s", (_title, modules, installed, expected) => {
    const got = resolveModules({ modules }, installed, ENGINE_CONTRACTS).map((r) => `${r.name}@${r.version} ${r.action}`);
    expect(got).toEqual(expected);
  });

  it("takes url and integrity of the chosen entry; keep takes them from the entry of exactly that version", () => {
    const [install] = resolveModules({ modules: [e("world:a", "1.2.0"), e("world:a", "1.0.0")] }, [], ENGINE_CONTRACTS);
    expect(install).toMatchObject({ url: "https://r.example/world:a/1.2.0.js", integrity: "sha256-world:a-1.2.0" });
    const [kept] = resolveModules({ modules: [e("world:a", "1.0.0"), e("world:a", "0.9.0")] }, [i("world:a", "1.0.0")], ENGINE_CONTRACTS);
    expect(kept).toMatchObject({ action: "keep", url: "https://r.example/world:a/1.0.0.js", integrity: "sha256-world:a-1.0.0" });
    const [bare] = resolveModules({ modules: [e("world:a", "0.9.0")] }, [i("world:a", "1.0.0")], ENGINE_CONTRACTS);
    expect(bare).toMatchObject({ action: "keep", url: "", integrity: undefined });
  });

  it("equal versions keep manifest order", () => {
    const [r] = resolveModules({ modules: [e("world:a", "1.0.0", { url: "first" }), e("world:a", "1.0.0", { url: "second" })] }, [], ENGINE_CONTRACTS);
    expect(r.url).toBe("first");
  });
});
