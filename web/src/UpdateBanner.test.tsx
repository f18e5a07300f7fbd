// @vitest-environment jsdom
// The update banner over a fake host whose updater answers as the test says; the progress
// events travel through a real page channel.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFakeHost, type FakeHost } from "./test/fakeHost";
import { hostRef as ref } from "./test/routedHost";
import { byText, click, mount, step, type Mounted } from "./test/dom";
import type { Channel } from "./host";

vi.mock("./host", async (orig) => (await import("./test/routedHost")).routedHost(await orig<typeof import("./host")>()));

let host: FakeHost;
let m: Mounted | null = null;
let channel: Channel | null;
let finish: { resolve: () => void; reject: (e: string) => void };

beforeEach(() => {
  host = makeFakeHost();
  ref.host = host;
  channel = null;
  host.on("plugin:updater|check", () => ({ rid: 7, version: "1.3.0", currentVersion: "1.2.1", body: null, date: null }));
  host.on(
    "plugin:updater|download_and_install",
    (a) =>
      new Promise<null>((resolve, reject) => {
        channel = a.onEvent as Channel;
        finish = { resolve: () => resolve(null), reject };
      }),
  );
  host.on("plugin:process|restart", () => null);
  vi.resetModules();
});
afterEach(async () => {
  await m?.unmount();
  m = null;
});

async function banner(devBuild = false) {
  const { UpdateBanner } = await import("./UpdateBanner");
  m = await mount(<UpdateBanner devBuild={devBuild} />);
  await step();
  return m.container;
}

function send(ev: unknown) {
  channel!.onmessage(new TextEncoder().encode(JSON.stringify(ev)).buffer as ArrayBuffer);
}

const shown = (c: HTMLElement) => c.querySelector(".update-banner")?.textContent ?? null;

describe("UpdateBanner", () => {
  it("offers the update, shows whole-percent progress, and reaches ready", async () => {
    const c = await banner();
    expect(shown(c)).toBe("TAVRO Zive v1.3.0 is available.Update & restart");
    expect(host.diag()).toContain("update available: v1.3.0");
    await click(byText(c, "button", "Update & restart"));
    expect(host.sent("plugin:updater|download_and_install")[0].rid).toBe(7);
    expect(shown(c)).toBe("Downloading v1.3.0… 0%");
    expect(c.querySelector("button")).toBeNull();
    await step(() => send({ event: "Started", data: { contentLength: 3000 } }));
    await step(() => send({ event: "Progress", data: { chunkLength: 1000 } }));
    expect(shown(c)).toBe("Downloading v1.3.0… 33%");
    await step(() => send({ event: "Progress", data: { chunkLength: 1015 } }));
    expect(shown(c)).toBe("Downloading v1.3.0… 67%");
    await step(() => send({ event: "Progress", data: { chunkLength: 985 } }));
    expect(shown(c)).toBe("Downloading v1.3.0… 100%");
    await step(() => finish.resolve());
    expect(shown(c)).toBe("v1.3.0 installed.Restart now");
    await click(byText(c, "button", "Restart now"));
    expect(host.sent("plugin:process|restart")).toHaveLength(1);
  });

  it("without a content length the progress stays at 0 %", async () => {
    const c = await banner();
    await click(byText(c, "button", "Update & restart"));
    await step(() => send({ event: "Started", data: { contentLength: null } }));
    for (let i = 0; i < 5; i++) await step(() => send({ event: "Progress", data: { chunkLength: 4096 } }));
    expect(shown(c)).toBe("Downloading v1.3.0… 0%");
  });

  it("a failed install is logged and the offer comes back for a retry", async () => {
    const c = await banner();
    await click(byText(c, "button", "Update & restart"));
    await step(() => finish.reject("the release archive does not match its signature"));
    expect(host.diag()).toContain("update install failed: the release archive does not match its signature");
    expect(shown(c)).toBe("TAVRO Zive v1.3.0 is available.Update & restart");
    await click(byText(c, "button", "Update & restart"));
    expect(host.sent("plugin:updater|download_and_install")).toHaveLength(2);
    expect(shown(c)).toBe("Downloading v1.3.0… 0%");
  });

  it("draws nothing when there is no update, when the check fails, or in a development build", async () => {
    const cases: [string, () => unknown, boolean, string | null][] = [
      ["no update", () => null, false, null],
      [
        "check fails",
        () => {
          throw "cannot fetch the release manifest";
        },
        false,
        "update check failed: cannot fetch the release manifest",
      ],
      ["development build", () => ({ rid: 1, version: "9.0.0", currentVersion: "1.2.1" }), true, null],
    ];
    for (const [what, answer, dev, line] of cases) {
      host = makeFakeHost();
      ref.host = host;
      host.on("plugin:updater|check", answer);
      await m?.unmount();
      vi.resetModules();
      const c = await banner(dev);
      expect(c.querySelector(".update-banner"), what).toBeNull();
      expect(host.sent("plugin:updater|check").length, what).toBe(dev ? 0 : 1);
      expect(host.diag().filter((l) => l.startsWith("update")), what).toEqual(line ? [line] : []);
    }
  });
});
