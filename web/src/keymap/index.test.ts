import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const km = await import("./index");

let v0 = 0;
/** Each case starts from the defaults, loaded as at a first start. */
beforeEach(async () => {
  fake.reset();
  await km.hydrateKeymap();
  fake.reset();
  v0 = km.keymapVersion();
});

async function fresh() {
  return km;
}

function stored(map: unknown): void {
  fake.reply = (cmd) => Promise.resolve(cmd === "store_get_setting" ? (map === undefined ? null : JSON.stringify(map)) : null);
}

function lastWritten(): Record<string, string> {
  const w = fake.callsOf("store_set_setting").at(-1);
  expect(w?.args.key).toBe("keymap.v1");
  return JSON.parse(w!.args.value as string) as Record<string, string>;
}

const key = (code: string, mods: Partial<KeyboardEvent> = {}) =>
  ({ code, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...mods }) as KeyboardEvent;

describe("the keyboard map", () => {
  it.each([
    ["nothing stored", undefined, { next: "Space", blackout: "KeyB" }],
    ["an action rebound", { next: "KeyN" }, { next: "KeyN", prev: "Backspace" }],
    ["an extra key of an old version is ignored", { tune: "KeyT", pin: "KeyX" }, { pin: "KeyX" }],
    ["a value that is not a text keeps the default", { blackout: 5, output: null }, { blackout: "KeyB", output: "KeyO" }],
    ["an unbound action stays unbound", { marquee: "" }, { marquee: "" }],
    ["a stored digit is loaded", { pin: "Digit3" }, { pin: "Digit3" }],
  ] as const)("loads %s", async (_name, map, expected) => {
    const km = await fresh();
    stored(map);
    await km.hydrateKeymap();
    expect(km.keymapVersion()).toBe(v0 + 1);
    for (const [a, code] of Object.entries(expected)) expect(km.keyFor(a as never)).toBe(code);
  });

  it("keeps the defaults when loading fails, without a version change", async () => {
    const km = await fresh();
    for (const reply of [() => Promise.reject("store unavailable"), () => Promise.resolve("{not json")]) {
      fake.reply = reply;
      await km.hydrateKeymap();
    }
    expect(km.keymapVersion()).toBe(v0);
    expect(km.keyFor("next")).toBe("Space");
    const d = fake.callsOf("output_diag").map((c) => c.args.text);
    expect(d[0]).toBe("err: keymap hydrate: store unavailable");
    expect(d[1]).toMatch(/^err: keymap hydrate: /);
  });

  it("moves a key from one action to another and writes the whole map", async () => {
    const km = await fresh();
    const seen: number[] = [];
    km.subscribeKeymap(() => seen.push(km.keymapVersion()));
    km.setKey("pin", "KeyB");
    expect(km.keyFor("pin")).toBe("KeyB");
    expect(km.keyFor("blackout")).toBe("");
    expect(km.labelForCode(km.keyFor("blackout"))).toBe("—");
    expect(lastWritten()).toEqual({
      next: "Space",
      prev: "Backspace",
      blackout: "",
      pin: "KeyB",
      runPlaylist: "KeyR",
      output: "KeyO",
      marquee: "KeyM",
    });
    expect(Object.keys(lastWritten())).toEqual(["next", "prev", "blackout", "pin", "runPlaylist", "output", "marquee"]);
    expect(seen).toEqual([v0 + 1]);
    // The unbound action matches no key any more; the moved one does.
    expect(km.actionForEvent(key("KeyB"))).toBe("pin");
  });

  it("refuses the digits and logs a failed write", async () => {
    const km = await fresh();
    for (const d of ["Digit0", "Digit5", "Digit9"]) km.setKey("next", d);
    expect(km.keyFor("next")).toBe("Space");
    expect(km.keymapVersion()).toBe(v0);
    expect(fake.callsOf("store_set_setting")).toHaveLength(0);
    expect(km.keyIsReserved("Digit1")).toBe(true);
    expect(km.keyIsReserved("Numpad1")).toBe(false);

    fake.reply = (cmd) => (cmd === "store_set_setting" ? Promise.reject("disk full") : Promise.resolve(null));
    km.setKey("next", "KeyN");
    await vi.waitFor(() =>
      expect(fake.callsOf("output_diag").map((c) => c.args.text)).toContain("err: keymap save: disk full"),
    );
    expect(km.keyFor("next")).toBe("KeyN");
  });

  it.each([
    ["KeyB", {}, "blackout"],
    ["Space", {}, "next"],
    ["Backspace", {}, "prev"],
    ["KeyB", { shiftKey: true }, null],
    ["KeyB", { ctrlKey: true }, null],
    ["KeyB", { altKey: true }, null],
    ["KeyB", { metaKey: true }, null],
    ["KeyZ", {}, null],
    ["ShiftLeft", { shiftKey: true }, null],
  ] as const)("matches %s %o to %s", async (code, mods, action) => {
    const km = await fresh();
    expect(km.actionForEvent(key(code, mods))).toBe(action);
  });

  it("binds a Shift key that then never fires, since a Shift press carries Shift", async () => {
    const km = await fresh();
    km.setKey("marquee", "ShiftLeft");
    expect(km.actionForEvent(key("ShiftLeft", { shiftKey: true }))).toBeNull();
  });

  it.each([
    ["", "—"],
    ["KeyB", "B"],
    ["Digit5", "5"],
    ["Space", "Space"],
    ["Backspace", "Backspace"],
    ["ArrowLeft", "ArrowLeft"],
  ])("shows %j as %j", async (code, label) => {
    const km = await fresh();
    expect(km.labelForCode(code)).toBe(label);
  });
});
