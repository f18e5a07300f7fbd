import { describe, expect, it, vi } from "vitest";

vi.mock("../host", () => ({ invoke: vi.fn(() => Promise.resolve(null)), listen: vi.fn() }));
vi.mock("../overlay/store", () => ({ toggleLogo: vi.fn(), toggleMessageAt: vi.fn() }));

const { handleFixedKey } = await import("./fixedKeys");

function press(code: string, mods: Partial<KeyboardEvent> = {}, target: unknown = null) {
  return { code, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, target, ...mods } as KeyboardEvent;
}

describe("the show's fixed keys", () => {
  it.each([
    ["Digit1", {}, "logo", 0],
    ["Digit9", {}, "logo", 8],
    ["Digit0", {}, "logo", 9],
    ["Digit5", { shiftKey: true }, "message", 0],
    ["Digit7", { shiftKey: true }, "message", 2],
  ] as const)("%s %o → %s %i", (code, mods, kind, n) => {
    const deps = { outputOpen: () => false, toggleLogo: vi.fn(), toggleMessageAt: vi.fn(), closeOutput: vi.fn() };
    expect(handleFixedKey(press(code, mods), deps)).toBe(true);
    const fn = kind === "logo" ? deps.toggleLogo : deps.toggleMessageAt;
    expect(fn).toHaveBeenCalledWith(n);
  });

  it.each([
    ["Digit1", { ctrlKey: true }],
    ["Digit4", { shiftKey: true }], // pads come with the key bindings
    ["KeyA", {}],
    ["Escape", {}], // nothing presented
  ] as const)("leaves %s %o alone", (code, mods) => {
    const deps = { outputOpen: () => false, toggleLogo: vi.fn(), toggleMessageAt: vi.fn(), closeOutput: vi.fn() };
    expect(handleFixedKey(press(code, mods), deps)).toBe(false);
    expect(deps.toggleLogo).not.toHaveBeenCalled();
    expect(deps.closeOutput).not.toHaveBeenCalled();
  });

  it("ignores keys typed into a field and closes a presented output on Escape", () => {
    const deps = { outputOpen: () => true, toggleLogo: vi.fn(), toggleMessageAt: vi.fn(), closeOutput: vi.fn() };
    expect(handleFixedKey(press("Digit1", {}, { tagName: "INPUT" }), deps)).toBe(false);
    expect(handleFixedKey(press("Escape"), deps)).toBe(true);
    expect(deps.closeOutput).toHaveBeenCalledTimes(1);
  });
});
