// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DATA_DIR, makeFakeHost, type FakeHost } from "../test/fakeHost";

type Store = typeof import("./store");
let S: Store;
let host: FakeHost;

/** A new store module talking to `to` alone: a save still pending in an earlier test's store
 *  (its debounce runs on real timers) lands in that test's host, never in a later one's. */
async function load(to: FakeHost): Promise<Store> {
  vi.resetModules();
  vi.doMock("../host", async (orig) => ({
    ...(await orig<typeof import("../host")>()),
    invoke: (cmd: string, args?: Record<string, unknown>) => to.invoke(cmd, args),
    listen: (e: string, cb: never) => to.listen(e, cb),
  }));
  return import("./store");
}

async function fresh(settings: Record<string, unknown> = {}): Promise<void> {
  host = makeFakeHost();
  for (const [k, v] of Object.entries(settings)) host.settings.set(k, JSON.stringify(v));
  S = await load(host);
  await S.hydrateOverlays();
}

const LOGOS = `${DATA_DIR}/tavro-media/logos`;
const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);

function broadcasts() {
  return host.sent("overlay_update").map((a) => a.state as import("./store").OverlayBroadcast);
}
const lastBroadcast = () => broadcasts().at(-1)!;

beforeEach(() => fresh());
afterEach(() => vi.useRealTimers());

describe("canned messages", () => {
  it("holds at most three, even when added programmatically, and stores them", () => {
    for (const t of ["one", "  two  ", "", "three", "four"]) S.addMessage(t, "once");
    expect(S.cannedMessages().map((m) => [m.id, m.text])).toEqual([
      [1, "one"],
      [2, "two"],
      [3, "three"],
    ]);
    expect(JSON.parse(host.settings.get("overlays.messages.v1")!)).toHaveLength(3);
  });

  it("numbers runs by serial: an edit of the showing loop restarts it, a style change does not", () => {
    S.addMessage("loop me", "loop");
    S.addMessage("other", "once");
    const [loop] = S.cannedMessages();
    S.toggleMessage(loop.id);
    expect(lastBroadcast().marquee).toEqual({ text: "loop me", mode: "loop", id: 1 });
    S.setMarqueeStyle({ color: "#ff0000", sizeVw: 6 });
    expect(lastBroadcast().marquee).toEqual({ text: "loop me", mode: "loop", id: 1 });
    expect(lastBroadcast().marqueeStyle).toEqual({ font: "display", color: "#ff0000", sizeVw: 6, bottomPct: 12 });
    S.updateMessage(loop.id, { text: "new words" });
    expect(lastBroadcast().marquee).toEqual({ text: "new words", mode: "loop", id: 2 });
    S.toggleMessageAt(1);
    expect(lastBroadcast().marquee).toMatchObject({ text: "other", mode: "once", id: 3 });
    S.toggleMessageAt(1);
    expect(lastBroadcast().marquee).toBeNull();
    expect(S.activeMessage()).toBeNull();
    expect(host.diag()).toContain('tick: marquee loop "loop me"');
  });

  it("a once message stops counting as active after 9.5 s without another broadcast", async () => {
    vi.useFakeTimers();
    await fresh();
    S.addMessage("hello", "once");
    S.toggleMessageAt(0);
    const sent = broadcasts().length;
    vi.advanceTimersByTime(9499);
    expect(S.activeMessage()).toBe(1);
    vi.advanceTimersByTime(1);
    expect(S.activeMessage()).toBeNull();
    expect(broadcasts()).toHaveLength(sent);
  });

  it("writes edits once, 400 ms after the last keystroke, with the text current then", async () => {
    vi.useFakeTimers();
    await fresh();
    S.addMessage("a", "once");
    const writes = () => host.sent("store_set_setting").filter((a) => a.key === "overlays.messages.v1").length;
    const before = writes();
    S.updateMessage(1, { text: "ab" });
    vi.advanceTimersByTime(300);
    S.updateMessage(1, { text: "abc" });
    vi.advanceTimersByTime(399);
    expect(writes()).toBe(before);
    vi.advanceTimersByTime(1);
    await Promise.resolve();
    expect(writes()).toBe(before + 1);
    expect(JSON.parse(host.settings.get("overlays.messages.v1")!)[0].text).toBe("abc");
  });

  it("ad-hoc marquee and the marquee key", () => {
    S.resendMarquee();
    expect(broadcasts()).toHaveLength(0);
    S.sendMarquee("   ");
    expect(broadcasts()).toHaveLength(0);
    S.sendMarquee("  last call  ");
    expect(lastBroadcast().marquee).toEqual({ text: "last call", mode: "once", id: 1 });
    expect(S.lastMarqueeText()).toBe("last call");
    S.resendMarquee();
    expect(lastBroadcast().marquee).toEqual({ text: "last call", mode: "once", id: 2 });
    S.addMessage("looping", "loop");
    S.toggleMessageAt(0);
    S.resendMarquee(); // stops the active canned message rather than resending
    expect(lastBroadcast().marquee).toBeNull();
    expect(host.diag()).toContain('tick: marquee sent: "last call"');
  });
});

describe("logos", () => {
  it("accepts PNG in capitals under the logo folder and refuses GIF", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    expect(await S.uploadLogo(2, "Brand.PNG", png)).toBe(true);
    const name = `logo-2-${(1_700_000_000_000).toString(36)}.png`;
    expect([...host.files.keys()]).toEqual([`${LOGOS}/${name}`]);
    expect(S.logoSlots()[2]).toEqual({ file: name, size: 14, pos: "br" });
    expect(S.logoUrls()[2]).toBe(`asset://localhost/${encodeURIComponent(`${LOGOS}/${name}`)}`);
    expect(JSON.parse(host.settings.get("overlays.logos.v1")!)[2]).toEqual({ file: name, size: 14, pos: "br" });
    expect(host.diag()).toContain(`tick: logo uploaded to slot 3 (${name})`);

    expect(await S.uploadLogo(3, "anim.gif", png)).toBe(false);
    expect(await S.uploadLogo(3, "noextension", png)).toBe(false);
    expect(S.logoSlots()[3]).toBeNull();
    expect(host.files.size).toBe(1);
    expect(host.diag()).toContain("tick: logo rejected (anim.gif) — png, svg, jpg or webp only");
    vi.restoreAllMocks();
  });

  it("a new upload replaces the slot's file and keeps its size and position", async () => {
    const now = vi.spyOn(Date, "now").mockReturnValue(1000);
    await S.uploadLogo(0, "a.png", png);
    S.configureLogo(0, { size: 30, pos: "tl" });
    now.mockReturnValue(2000);
    await S.uploadLogo(0, "b.svg", png);
    expect([...host.files.keys()]).toEqual([`${LOGOS}/logo-0-${(2000).toString(36)}.svg`]);
    expect(S.logoSlots()[0]).toMatchObject({ size: 30, pos: "tl" });
    vi.restoreAllMocks();
  });

  it("a failed write leaves the slot as it was", async () => {
    host.on("plugin:fs|write_file", () => {
      throw "disk full";
    });
    expect(await S.uploadLogo(1, "a.png", png)).toBe(false);
    expect(S.logoSlots()[1]).toBeNull();
  });

  it("one logo shows at a time; removing the showing one hides it on the program", async () => {
    await S.uploadLogo(0, "a.png", png);
    await S.uploadLogo(1, "b.webp", png);
    S.toggleLogo(5); // empty slot
    expect(broadcasts()).toHaveLength(0);
    S.toggleLogo(0);
    expect(lastBroadcast().logo).toEqual({ url: S.logoUrls()[0], size: 14, pos: "br" });
    S.toggleLogo(1);
    expect(S.activeLogoIndex()).toBe(1);
    expect(lastBroadcast().logo?.url).toBe(S.logoUrls()[1]);
    S.configureLogo(1, { size: 99 });
    expect(lastBroadcast().logo?.size).toBe(40);
    await S.clearLogo(1);
    expect(S.activeLogoIndex()).toBeNull();
    expect(lastBroadcast().logo).toBeNull();
    expect(host.files.size).toBe(1);
  });

  it("hydrates older file-only entries and never resolves or removes a name it did not write", async () => {
    await fresh({
      "overlays.logos.v1": [{ file: "old.png" }, { file: "../../tavro.db", size: 20, pos: "tl" }, null, 7],
      "overlays.messages.v1": [{ id: 4, text: "hi", mode: "loop" }, { id: 9, text: "yo", mode: "once" }],
      "overlays.marquee.v1": { color: "gold", font: "mono" },
    });
    host.files.set(`${DATA_DIR}/tavro.db`, png);
    host.files.set(`${LOGOS}/old.png`, png);
    expect(S.logoSlots().slice(0, 4)).toEqual([{ file: "old.png", size: 14, pos: "br" }, { file: "../../tavro.db", size: 20, pos: "tl" }, null, null]);
    expect(S.logoUrls()[0]).toContain(encodeURIComponent(`${LOGOS}/old.png`));
    expect(S.logoUrls()[1]).toBeNull();
    expect(S.getMarqueeStyle()).toEqual({ font: "mono", color: "gold", sizeVw: 4, bottomPct: 12 });
    await S.clearLogo(1);
    await S.clearLogo(0);
    expect(host.files.has(`${DATA_DIR}/tavro.db`)).toBe(true);
    expect(host.files.has(`${LOGOS}/old.png`)).toBe(true);
    S.addMessage("third", "once");
    expect(S.cannedMessages().at(-1)!.id).toBe(10);
  });

  it("a failed hydration keeps what was read and says so", async () => {
    host = makeFakeHost();
    host.on("store_get_setting", () => {
      throw "store closed";
    });
    S = await load(host);
    await S.hydrateOverlays();
    expect(host.diag()).toContain("err: overlays hydrate: store closed");
    expect(S.getMarqueeStyle()).toEqual(S.DEFAULT_MARQUEE_STYLE);
  });
});

it("hands each change to local listeners first, then to the host, in the same run", () => {
  const order: string[] = [];
  S.onOverlayBroadcast((s) => order.push(`local ${s.marquee?.id}`));
  host.on("overlay_update", (a) => {
    order.push(`host ${(a.state as { marquee: { id: number } }).marquee.id}`);
    return null;
  });
  S.sendMarquee("a");
  S.sendMarquee("b");
  expect(order).toEqual(["local 1", "host 1", "local 2", "host 2"]);
});
