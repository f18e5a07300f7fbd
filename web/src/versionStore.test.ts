import { describe, expect, it, vi } from "vitest";
import { versionStore } from "./versionStore";

describe("versionStore", () => {
  it("moves the version on every change and tells the listeners subscribed at that moment", () => {
    const s = versionStore();
    const a = vi.fn();
    const b = vi.fn();
    const offA = s.subscribe(a);
    s.subscribe(b);
    expect(s.version()).toBe(0);
    s.notify();
    expect(s.version()).toBe(1);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1]);
    offA();
    s.notify();
    expect(s.version()).toBe(2);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 2]);
  });

  it("still tells a listener that another one unsubscribes during the same change", () => {
    const s = versionStore();
    const late = vi.fn();
    let offLate = () => {};
    s.subscribe(() => offLate());
    offLate = s.subscribe(late);
    s.notify();
    expect(late).toHaveBeenCalledTimes(1);
    s.notify();
    expect(late).toHaveBeenCalledTimes(1);
  });
});
