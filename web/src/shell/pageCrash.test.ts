// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "../test/fakeHost";

const ref = vi.hoisted(() => ({ host: null as unknown as FakeHost, label: "main" }));
vi.mock("../host", async (orig) => ({
  ...(await orig<typeof import("../host")>()),
  listen: (e: string, cb: never) => ref.host.listen(e, cb),
  windowLabel: () => ref.label,
}));

beforeEach(() => {
  ref.host = makeFakeHost();
  vi.resetModules();
});

describe("a page whose web process died", () => {
  it("shows one warning in the control window per crash text, and nothing in the output window", async () => {
    const cases = [
      { label: "main", payload: { window: "output", reason: "crashed" }, want: ["The output window's page crashed and was reloaded."] },
      { label: "main", payload: { window: "main", reason: "exceeded its memory limit" }, want: ["The control window's page exceeded its memory limit and was reloaded."] },
      { label: "main", payload: "not a record", want: [] },
      { label: "output", payload: { window: "output", reason: "crashed" }, want: [] },
    ];
    for (const c of cases) {
      ref.host = makeFakeHost();
      ref.label = c.label;
      vi.resetModules();
      const alerts = await import("./alerts");
      await import("./pageCrash");
      await Promise.resolve();
      ref.host.emit("page-crashed", c.payload);
      ref.host.emit("page-crashed", c.payload);
      expect(alerts.activeAlerts().map((a) => a.text), JSON.stringify(c)).toEqual(c.want);
      expect(alerts.activeAlerts().every((a) => a.severity === "warn")).toBe(true);
    }
  });
});
