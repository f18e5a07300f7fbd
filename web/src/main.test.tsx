// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

const boot = vi.hoisted(() => ({
  label: "main",
  asked: [] as string[],
  rendered: false,
  answer: new Map<string, () => void>(),
}));

vi.mock("./host", () => ({
  windowLabel: () => boot.label,
  invoke: vi.fn((cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd !== "store_get_setting") return Promise.resolve(null);
    boot.asked.push(args.key as string);
    return new Promise((resolve) => boot.answer.set(args.key as string, () => resolve(null)));
  }),
}));
vi.mock("react-dom/client", () => ({
  createRoot: () => ({
    render: () => {
      boot.rendered = true;
    },
  }),
}));

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.resetModules();
  boot.asked = [];
  boot.rendered = false;
  boot.answer.clear();
  document.body.innerHTML = '<div id="root"></div>';
});

describe("boot", () => {
  it.each([
    ["output", ["perf.v1"]],
    [
      "main",
      ["perf.v1", "perf.quarantine.v1", "midi.v3", "midi.v2", "onboard.v3", "device.id", "analytics.enabled", "remote.flags"],
    ],
  ])("the %s window renders only after its settings keys are loaded", async (label, keys) => {
    boot.label = label;
    await import("./main");
    await settle();
    expect(boot.asked).toEqual(keys);
    const [last, ...rest] = [...boot.answer.values()].reverse();
    for (const answer of rest) answer();
    await settle();
    expect(boot.rendered).toBe(false);
    last();
    await settle();
    expect(boot.rendered).toBe(true);
  });
});
