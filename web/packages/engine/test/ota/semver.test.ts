import { describe, expect, it } from "vitest";
import { cmpSemver, contractsOk, ENGINE_BUILD, ENGINE_CONTRACTS, MUSICAL_FRAME_VERSION, parseSemver, satisfies } from "@tavro/engine";

describe("satisfies", () => {
  it.each<[string, string, boolean]>([
    ["1.5.0", "", true],
    ["1.5.0", "*", true],
    ["not-a-version", "*", true],
    ["not-a-version", " ", true],
    ["1.5.0-beta", ">=1.0.0", false],
    ["1.5.0", ">=1.5.0", true],
    ["1.4.9", ">=1.5.0", false],
    ["2.0.0", ">=1.5.0", true],
    ["1.5.3", "^1.4.0", true],
    ["1.3.9", "^1.4.0", false],
    ["2.0.0", "^1.4.0", false],
    ["1.5.0", "^1.2.0", true],
    ["1.5.0", "^2.0.0", false],
    ["0.9.0", "^0.1.0", true],
    ["1.0.0", "^0.1.0", false],
    ["1.0.0", "^0.x", false],
    ["0.9.0", "^0.x", false],
    ["1.5.0", "~1.4.0", false],
    ["1.4.7", "~1.4.0", true],
    ["1.4.0", "~1.4.2", false],
    ["1.5.0", "~1.x", false],
    ["1.5.0", "1.5.0", true],
    ["1.5.0", " 1.5.0 ", true],
    ["1.5.0", "1.5", false],
    ["1.5.1", "1.5.0", false],
    [" 1.10.0 ", ">=1.9.0", true],
  ])("%s satisfies %j: %s", (version, range, ok) => {
    expect(satisfies(version, range)).toBe(ok);
  });
});

describe("versions", () => {
  it("parses exactly three decimal numbers after trimming", () => {
    expect(parseSemver(" 1.2.3 ")).toEqual({ major: 1, minor: 2, patch: 3 });
    for (const bad of ["1.2", "1.2.3-rc.1", "v1.2.3", "1.2.x", ""]) expect(parseSemver(bad)).toBeNull();
  });

  it("compares numerically; parsable ranks above unparsable", () => {
    expect(cmpSemver("1.10.0", "1.9.9")).toBeGreaterThan(0);
    expect(cmpSemver("1.2.3", "1.2.3")).toBe(0);
    expect(cmpSemver("0.0.1", "junk")).toBeGreaterThan(0);
    expect(cmpSemver("junk", "0.0.1")).toBeLessThan(0);
    expect(cmpSemver("junk", "other")).toBe(0);
  });

  it("checks requirements against contracts", () => {
    expect(contractsOk(undefined, ENGINE_CONTRACTS)).toBe(true);
    expect(contractsOk({ engineApi: "^1.4.0", MusicalFrame: ">=1.1.0" }, ENGINE_CONTRACTS)).toBe(true);
    expect(contractsOk({ engineApi: "^1.4.0", fluxApi: "*" }, ENGINE_CONTRACTS)).toBe(false);
    expect(contractsOk({ toString: "*" }, ENGINE_CONTRACTS)).toBe(false);
  });

  it("offers this build's contracts", () => {
    expect(ENGINE_CONTRACTS).toEqual({ MusicalFrame: "1.2.0", worldProtocol: "1.1.0", engineApi: "1.5.0", castProtocol: "1.1.0" });
    expect(ENGINE_CONTRACTS.MusicalFrame).toBe(MUSICAL_FRAME_VERSION);
    expect(ENGINE_BUILD).toBe("0.9.0");
  });
});
