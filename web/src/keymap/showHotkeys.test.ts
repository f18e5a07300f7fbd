import { describe, expect, it, vi } from "vitest";

vi.mock("../host", () => import("../test/hostFake"));
vi.mock("../overlay/store", () => ({ toggleLogo: vi.fn(), toggleMessageAt: vi.fn(), resendMarquee: vi.fn() }));
vi.mock("../library/pads", () => ({ padWorlds: () => [] }));

const { handleShowKey } = await import("./showHotkeys");
const km = await import("./index");

function press(code: string, mods: Partial<KeyboardEvent> = {}, target: unknown = null) {
  return {
    code,
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    target,
    preventDefault: vi.fn(),
    ...mods,
  } as unknown as KeyboardEvent & { preventDefault: ReturnType<typeof vi.fn> };
}

function rig({ presented = false, pads = ["w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"] } = {}) {
  const deps = {
    outputPresented: () => presented,
    transition: vi.fn(),
    onPad: vi.fn(),
    goPrev: vi.fn(),
    toggleBlackout: vi.fn(),
    togglePinCurrent: vi.fn(),
    toggleRunSelected: vi.fn(),
    toggleOutput: vi.fn(),
  };
  const sv = {
    toggleLogo: vi.fn(),
    toggleMessageAt: vi.fn(),
    resendMarquee: vi.fn(),
    padWorldIds: vi.fn(() => pads),
    closeOutput: vi.fn(),
  };
  return { deps, sv };
}

type Mods = Partial<KeyboardEvent>;

describe("the show keys", () => {
  it.each<[string, Mods, string | null, string, unknown[]]>([
    ["Digit1", {}, "logo 1", "toggleLogo", [0]],
    ["Digit9", {}, "logo 9", "toggleLogo", [8]],
    ["Digit0", {}, "logo 10", "toggleLogo", [9]],
    ["Digit5", { shiftKey: true }, "message 1", "toggleMessageAt", [0]],
    ["Digit7", { shiftKey: true }, "message 3", "toggleMessageAt", [2]],
    // With Shift the other modifiers are not looked at.
    ["Digit5", { shiftKey: true, ctrlKey: true }, "message 1", "toggleMessageAt", [0]],
    ["Digit1", { shiftKey: true }, "pad 1", "onPad", ["w1"]],
    ["Digit4", { shiftKey: true }, "pad 4", "onPad", ["w4"]],
    ["Digit2", { shiftKey: true, altKey: true }, "pad 2", "onPad", ["w2"]],
    ["Space", {}, "next", "transition", []],
    ["Backspace", {}, "prev", "goPrev", []],
    ["KeyB", {}, "blackout", "toggleBlackout", []],
    ["KeyP", {}, "pin", "togglePinCurrent", []],
    ["KeyR", {}, "runPlaylist", "toggleRunSelected", []],
    ["KeyO", {}, "output", "toggleOutput", []],
    ["KeyM", {}, "marquee", "resendMarquee", []],
  ])("%s %o runs %s", (code, mods, ran, fn, args) => {
    const { deps, sv } = rig();
    const e = press(code, mods);
    expect(handleShowKey(e, deps, sv)).toBe(ran);
    const all = { ...deps, ...sv } as unknown as Record<string, ReturnType<typeof vi.fn>>;
    expect(all[fn]).toHaveBeenCalledTimes(1);
    expect(all[fn]).toHaveBeenCalledWith(...args);
    // Only the key that runs `next` loses its default handling (Space would scroll).
    expect(e.preventDefault).toHaveBeenCalledTimes(code === "Space" ? 1 : 0);
  });

  it.each<[string, Mods]>([
    ["Digit8", { shiftKey: true }],
    ["Digit9", { shiftKey: true }],
    ["Digit0", { shiftKey: true }],
    ["Digit1", { ctrlKey: true }],
    ["Digit1", { altKey: true }],
    ["Digit1", { metaKey: true }],
    ["KeyB", { shiftKey: true }],
    ["KeyB", { ctrlKey: true }],
    ["Escape", {}], // nothing presented and nothing bound to it
    ["KeyZ", {}],
  ])("%s %o runs nothing", (code, mods) => {
    const { deps, sv } = rig();
    expect(handleShowKey(press(code, mods), deps, sv)).toBeNull();
    for (const f of [...Object.values(deps), ...Object.values(sv)])
      if (vi.isMockFunction(f) && f !== sv.padWorldIds) expect(f).not.toHaveBeenCalled();
  });

  it.each(["INPUT", "SELECT", "TEXTAREA"])("leaves keys typed into %s alone, Space included", (tagName) => {
    const { deps, sv } = rig({ presented: true });
    for (const code of ["Space", "Digit1", "Escape", "KeyB"]) {
      const e = press(code, { shiftKey: false }, { tagName });
      expect(handleShowKey(e, deps, sv)).toBeNull();
      expect(e.preventDefault).not.toHaveBeenCalled();
    }
    expect(deps.transition).not.toHaveBeenCalled();
    expect(sv.closeOutput).not.toHaveBeenCalled();
  });

  it("takes Escape off a presented output before any binding", () => {
    const { deps, sv } = rig({ presented: true });
    expect(handleShowKey(press("Escape"), deps, sv)).toBe("close-output");
    expect(sv.closeOutput).toHaveBeenCalledTimes(1);
  });

  it("reaches only the pads that exist, reading them at each press", () => {
    const { deps, sv } = rig({ pads: ["only"] });
    expect(handleShowKey(press("Digit2", { shiftKey: true }), deps, sv)).toBeNull();
    expect(handleShowKey(press("Digit1", { shiftKey: true }), deps, sv)).toBe("pad 1");
    expect(deps.onPad).toHaveBeenCalledWith("only");
    expect(sv.padWorldIds).toHaveBeenCalledTimes(2);
  });

  it("follows the keyboard map; a stored digit never fires as an action", () => {
    const { deps, sv } = rig();
    km.setKey("blackout", "KeyX");
    expect(handleShowKey(press("KeyB"), deps, sv)).toBeNull();
    expect(handleShowKey(press("KeyX"), deps, sv)).toBe("blackout");
    expect(deps.toggleBlackout).toHaveBeenCalledTimes(1);
    // Escape can be stored by hand; with nothing presented it runs the bound action.
    km.setKey("pin", "Escape");
    expect(handleShowKey(press("Escape"), deps, sv)).toBe("pin");
  });
});
