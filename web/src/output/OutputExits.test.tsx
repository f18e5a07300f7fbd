// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

const calls: string[] = [];
let openAnswer = false;

vi.mock("../host", async (importOriginal) => {
  const real = await importOriginal<typeof import("../host")>();
  return {
    ...real,
    invoke: vi.fn((cmd: string) => {
      calls.push(cmd);
      return Promise.resolve(cmd === "output_is_open" ? openAnswer : null);
    }),
  };
});

const { OutputExits } = await import("./OutputExits");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const closes = () => calls.filter((c) => c === "close_output_window").length;
const hostEvent = (event: string) => window.__TAVRO_IPC__!.dispatch(event, null);
const button = () => host.querySelector<HTMLButtonElement>(".output-close");

beforeEach(async () => {
  vi.useFakeTimers();
  calls.length = 0;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe("OutputExits", () => {
  it("Escape and a double-click close the output; other keys do not", async () => {
    openAnswer = true;
    await act(async () => root.render(<OutputExits />));
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    expect(closes()).toBe(0);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    window.dispatchEvent(new MouseEvent("dblclick"));
    expect(closes()).toBe(2);
  });

  it("the close button shows while presented, for 2.5 s after the mouse moved", async () => {
    openAnswer = false;
    await act(async () => root.render(<OutputExits />));
    await act(async () => window.dispatchEvent(new MouseEvent("mousemove")));
    expect(button()).toBeNull();

    await act(async () => hostEvent("output-opened"));
    expect(button()!.textContent).toBe("Close output (Esc)");
    await act(async () => vi.advanceTimersByTime(2400));
    await act(async () => window.dispatchEvent(new MouseEvent("mousemove")));
    await act(async () => vi.advanceTimersByTime(2400));
    expect(button()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(100));
    expect(button()).toBeNull();

    await act(async () => window.dispatchEvent(new MouseEvent("mousemove")));
    await act(async () => button()!.click());
    expect(closes()).toBe(1);
    await act(async () => hostEvent("output-closed"));
    expect(button()).toBeNull();
  });
});
