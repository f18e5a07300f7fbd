// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { consumeNewBadgeLoad, isNewWorld, markNewWorlds } from "@tavro/ota-client";

const KEY = "tavro.ota.newWorlds";
const stored = () => localStorage.getItem(KEY);

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("NEW badges", () => {
  it("marks with three loads and counts one off per consumed load", () => {
    markNewWorlds(["a", "b"]);
    consumeNewBadgeLoad();
    expect(JSON.parse(stored()!)).toEqual({ a: 2, b: 2 });
    expect(isNewWorld("a")).toBe(true);
    expect(isNewWorld("c")).toBe(false);
    consumeNewBadgeLoad();
    expect(isNewWorld("a")).toBe(true);
    consumeNewBadgeLoad();
    expect(isNewWorld("a")).toBe(false);
    expect(JSON.parse(stored()!)).toEqual({});
  });

  it("re-marking resets the count; an empty mark writes nothing", () => {
    markNewWorlds([]);
    expect(stored()).toBeNull();
    markNewWorlds(["a"]);
    consumeNewBadgeLoad();
    markNewWorlds(["a"]);
    expect(JSON.parse(stored()!)).toEqual({ a: 3 });
  });

  it("consuming an empty store writes nothing back", () => {
    const set = vi.spyOn(Storage.prototype, "setItem");
    consumeNewBadgeLoad();
    localStorage.setItem(KEY, "{}");
    set.mockClear();
    consumeNewBadgeLoad();
    expect(set).not.toHaveBeenCalled();
  });

  it.each(["not json", "[1,2]", "null", "7"])("reads %j as an empty store", (raw) => {
    localStorage.setItem(KEY, raw);
    expect(isNewWorld("0")).toBe(false);
    markNewWorlds(["a"]);
    expect(JSON.parse(stored()!)).toEqual({ a: 3 });
  });

  it("ignores a failed write", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => markNewWorlds(["a"])).not.toThrow();
    expect(() => consumeNewBadgeLoad()).not.toThrow();
    expect(isNewWorld("a")).toBe(false);
  });
});
