// @vitest-environment jsdom
// The boot of both windows over a host whose every answer the test releases by hand.
import { beforeEach, describe, expect, it, vi } from "vitest";

// The first case of a file loads the whole engine; on a busy machine that takes a while.

interface Held {
  cmd: string;
  args: Record<string, unknown>;
  release: () => void;
  fail: (why: string) => void;
}

const boot = vi.hoisted(() => ({
  held: [] as Held[],
  rendered: 0,
}));

vi.mock("./host", () => import("./test/hostFake"));
/** The shared fake host; the mock's module outlives the module resets, so it is reset here. */
let host: (typeof import("./test/hostFake"))["fake"];
vi.mock("react-dom/client", () => ({
  createRoot: () => ({
    render: () => {
      boot.rendered += 1;
    },
  }),
}));

async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

function releaseAll(except?: (h: Held) => boolean): Held[] {
  const kept: Held[] = [];
  for (const h of boot.held.splice(0)) {
    if (except?.(h)) kept.push(h);
    else h.release();
  }
  boot.held.push(...kept);
  return kept;
}

const keyOf = (h: Held) => (h.cmd === "store_get_setting" ? `get ${String(h.args.key)}` : h.cmd);

beforeEach(async () => {
  vi.resetModules();
  host = ((await import("./host")) as unknown as typeof import("./test/hostFake")).fake;
  host.reset();
  host.reply = (cmd, args) =>
    cmd === "output_diag" ? Promise.resolve(null) : new Promise((resolve, reject) => boot.held.push({ cmd, args, release: () => resolve(null), fail: reject }));
  boot.held = [];
  boot.rendered = 0;
  document.body.innerHTML = '<div id="root"></div>';
});

describe("boot", () => {
  it("the output window runs its cached modules, then registers the app worlds; reads perf.v1 and renders; no network, no account", async () => {
    host.label = "output";
    await import("./main");
    const { Engine } = await import("@tavro/ota-client");
    await settle();
    expect(boot.held.map(keyOf)).toEqual(["ota_registry_settings", "get perf.v1"]);
    // The app worlds wait for the module pass, which may swap the engine.
    expect(Engine.WORLDS.some((w) => w.id === "source-field")).toBe(false);
    expect(boot.rendered).toBe(0);
    for (let round = 0; round < 6 && boot.rendered === 0; round++) {
      releaseAll();
      await settle();
    }
    expect(boot.rendered).toBe(1);
    expect(Engine.WORLDS.some((w) => w.id === "source-field")).toBe(true);
    const asked = new Set(host.calls.map((c) => c.cmd));
    for (const cmd of ["reload_output", "account_status", "library_meta"]) expect(asked.has(cmd)).toBe(false);
  });

  it("the control window starts every step together and renders only when the last has settled", async () => {
    host.label = "main";
    await import("./main");
    const { Engine } = await import("@tavro/ota-client");
    await settle();
    const asked = boot.held.map(keyOf);
    expect(asked).toEqual(
      expect.arrayContaining([
        "ota_registry_settings",
        "get overlays.logos.v1",
        "get overlays.messages.v1",
        "get overlays.marquee.v1",
        "get react.v1",
        "get perf.v1",
        "get perf.quarantine.v1",
        "get midi.v3",
        "get midi.v2",
        "get onboard.v3",
        "get device.id",
        "get analytics.enabled",
        "get remote.flags",
        "account_status",
        "library_meta",
        "setlists_all",
      ]),
    );
    expect(asked).not.toContain("reload_output");
    // The module pass runs first; the app worlds are in the engine before the output window
    // is asked to reload.
    for (let round = 0; round < 8 && !boot.held.some((h) => h.cmd === "reload_output"); round++) {
      releaseAll((h) => h.cmd === "reload_output" || !h.cmd.startsWith("plugin:") && h.cmd !== "ota_registry_settings");
      await settle();
    }
    expect(boot.held.some((h) => h.cmd === "reload_output")).toBe(true);
    expect(Engine.WORLDS.some((w) => w.id === "source-field")).toBe(true);
    for (const last of ["account_status", "reload_output", "get react.v1", "get remote.flags"]) {
      // The overlay step resolves its folders after its reads, and the thumbnail scan (which
      // the render does not wait for) walks its folder; release those as they come.
      for (let round = 0; round < 6; round++) {
        releaseAll((h) => keyOf(h) === last);
        await settle();
      }
      if (boot.held.length > 0) break;
    }
    expect(boot.held).toHaveLength(1);
    expect(boot.rendered).toBe(0);
    releaseAll();
    await settle();
    expect(boot.rendered).toBe(1);
  });

  it("a failed reload of the output window is ignored, and the render waits for it", async () => {
    host.label = "main";
    await import("./main");
    await settle();
    for (let round = 0; round < 8 && !boot.held.some((h) => h.cmd === "reload_output"); round++) {
      releaseAll((h) => h.cmd !== "ota_registry_settings" && !h.cmd.startsWith("plugin:"));
      await settle();
    }
    const reload = boot.held.find((h) => h.cmd === "reload_output")!;
    boot.held.splice(boot.held.indexOf(reload), 1);
    for (let i = 0; i < 4; i++) {
      releaseAll();
      await settle();
    }
    expect(boot.rendered).toBe(0);
    reload.fail("no output window");
    await settle();
    expect(boot.rendered).toBe(1);
  });

  it("a step failing without catching renders at once, while the others go on", async () => {
    host.label = "main";
    host.listenThrows = "account-updated";
    await import("./main");
    await settle();
    expect(boot.rendered).toBe(1);
    expect(boot.held.length).toBeGreaterThan(0);
    releaseAll();
    await settle();
    expect(boot.rendered).toBe(1);
  });
});
