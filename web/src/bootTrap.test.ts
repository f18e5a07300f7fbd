import { describe, expect, it, vi } from "vitest";

vi.mock("./host", () => import("./test/hostFake"));
const { fake } = await import("./test/hostFake");
/** The diagnostic lines sent to the host. */
const sent = () => fake.callsOf("output_diag").map((c) => c.args.text);

class FakeWindow extends EventTarget {}
(globalThis as unknown as { window: EventTarget }).window = new FakeWindow();

const { errorWithStack } = await import("./bootTrap");

function fire(type: string, init: Record<string, unknown>) {
  const ev = new Event(type);
  Object.assign(ev, init);
  window.dispatchEvent(ev);
}

describe("bootTrap", () => {
  it("reports window errors with their place", () => {
    fake.reset();
    fire("error", { message: "boom", filename: "tavro://localhost/assets/index-x.js", lineno: 3, colno: 9 });
    expect(sent()).toEqual(["err: window.onerror: boom @ tavro://localhost/assets/index-x.js:3:9"]);
  });

  it.each([
    ["a plain reason", "nope", "err: unhandled rejection: nope"],
    ["a host message string", "Command x not found", "err: unhandled rejection: Command x not found"],
  ])("reports %s as it is", (_name, reason, line) => {
    fake.reset();
    fire("unhandledrejection", { reason });
    expect(sent()).toEqual([line]);
  });

  it("keeps a stack that already names the error, and names it when the stack does not", () => {
    const v8 = new Error("bad");
    v8.stack = "Error: bad\n    at f (x.js:1:1)";
    expect(errorWithStack(v8)).toBe("Error: bad\n    at f (x.js:1:1)");
    const jsc = new TypeError("worse");
    jsc.stack = "f@x.js:1:1\nglobal code@x.js:2:2";
    expect(errorWithStack(jsc)).toBe("TypeError: worse\nf@x.js:1:1\nglobal code@x.js:2:2");
    const bare = new Error("no stack");
    bare.stack = "";
    expect(errorWithStack(bare)).toBe("Error: no stack");
  });
});
