// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "./test/fakeHost";
import { hostRef as ref } from "./test/routedHost";

vi.mock("./host", async (orig) => (await import("./test/routedHost")).routedHost(await orig<typeof import("./host")>()));

let host: FakeHost;
let F: typeof import("./remoteFlags");

async function boot(stored?: string): Promise<void> {
  host = makeFakeHost();
  ref.host = host;
  vi.resetModules();
  if (stored !== undefined) host.settings.set("remote.flags", stored);
  const kv = await import("./settingsKv");
  await kv.hydrateSettingsKv(["remote.flags"]);
  F = await import("./remoteFlags");
  F.initRemoteFlags();
  await Promise.resolve();
}

describe("remote flags", () => {
  beforeEach(() => boot());

  it("is on only for JSON true, from the stored setting until an event replaces it", async () => {
    await boot(JSON.stringify({ a: 1, b: true, c: "true", d: { e: true } }));
    expect(["a", "b", "c", "d", "missing", "toString"].map((n) => F.flag(n))).toEqual([false, true, false, false, false, false]);
    const seen: number[] = [];
    const off = F.subscribeFlags(() => seen.push(F.flagsVersion()));
    host.emit("remote-flags", { a: true });
    expect([F.flag("a"), F.flag("b")]).toEqual([true, false]);
    off();
    host.emit("remote-flags", {});
    expect(F.flag("a")).toBe(false);
    expect(seen).toEqual([1]);
    expect(host.diag()).toEqual(expect.arrayContaining(['tick: remote flags \u2014 {"a":true}', "tick: remote flags \u2014 {}"]));
  });

  it("reads nothing usable from a stored value that is not an object", async () => {
    for (const stored of ["[true]", '"b"', "7", "null", "not json"]) {
      await boot(stored);
      expect(F.flag("b")).toBe(false);
    }
  });

  it("an event that arrives before the first question wins over the stored value", async () => {
    await boot(JSON.stringify({ b: true }));
    host.emit("remote-flags", { x: true });
    expect([F.flag("b"), F.flag("x")]).toEqual([false, true]);
  });
});
