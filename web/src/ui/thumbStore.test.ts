// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, callsOf, host, resetHost, settle } from "../test/libraryHost";

vi.mock("../host", async () => (await import("../test/libraryHost")).hostModule);

type Thumbs = typeof import("./thumbStore");
const DIR = `${APP_DATA}/tavro-media/thumbs`;
const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);

// jsdom has no 2D canvas or image encoder: a stand-in context records the draws, and the
// encoder answers fixed JPEG bytes (or nothing, when told to).
const canvasFake = { draws: [] as unknown[][], encodes: [] as unknown[][], noContext: false, noBlob: false };

beforeEach(() => {
  resetHost();
  canvasFake.draws = [];
  canvasFake.encodes = [];
  canvasFake.noContext = false;
  canvasFake.noBlob = false;
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    if (canvasFake.noContext) return null;
    const small = this;
    return { drawImage: (...args: unknown[]) => canvasFake.draws.push([small.width, small.height, ...args]) } as never;
  });
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation(function (cb: BlobCallback, type?: string, q?: unknown) {
    canvasFake.encodes.push([type, q]);
    const blob = canvasFake.noBlob ? null : ({ arrayBuffer: async () => JPEG.slice().buffer } as unknown as Blob);
    queueMicrotask(() => cb(blob));
  });
});
afterEach(() => vi.restoreAllMocks());

async function load(): Promise<Thumbs> {
  vi.resetModules();
  return import("./thumbStore");
}

function file(name: string): void {
  host.state.dirs.add(APP_DATA);
  host.state.dirs.add(`${APP_DATA}/tavro-media`);
  host.state.dirs.add(DIR);
  host.state.files.set(`${DIR}/${name}`, new Uint8Array([1]));
}

const preview = () => document.createElement("canvas");
const url = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;

/** Ticks one world at the given loop times, all eligible, letting saves finish between. */
async function ticks(t: Thumbs, canvas: HTMLCanvasElement, id: string, times: number[], eligible = true): Promise<void> {
  for (const now of times) {
    t.thumbTick(canvas, id, eligible, now);
    await settle(30);
  }
}

describe("fallback art", () => {
  it.each([
    ["abc", 234, 338],
    ["", 0, 70],
    // The hash passes 2^32 and wraps.
    ["calibration-grid", 121, 292],
  ])("the id %j gives hues %i and %i", async (id, h1, h2) => {
    const t = await load();
    expect(t.gradientHues(id)).toEqual([h1, h2]);
    expect(t.gradientFor(id)).toBe(`linear-gradient(130deg, hsl(${h1} 62% 30%), hsl(${h2} 70% 42%))`);
  });
});

describe("boot scan", () => {
  it("takes every .jpg as a world's picture and ignores other names", async () => {
    for (const n of ["neon-pulse.jpg", "a.b.jpg", "upper.JPG", ".jpg", "notes.txt", "a%2F..%2Fb.jpg", "bad%E0.jpg"]) file(n);
    const t = await load();
    await t.hydrateThumbs();
    expect(t.thumbUrl("neon-pulse")).toBe(url(`${DIR}/neon-pulse.jpg`));
    expect(t.thumbUrl("a.b")).toBe(url(`${DIR}/a.b.jpg`));
    expect(t.thumbUrl("a/../b")).toBe(url(`${DIR}/a%2F..%2Fb.jpg`));
    expect(t.thumbUrl("upper")).toBeNull();
    expect(t.thumbsVersion()).toBe(1);
    expect(host.state.diag).toEqual(["tick: thumbs hydrated — 3 cached"]);
  });

  it("finds nothing in a missing folder and raises no version", async () => {
    const t = await load();
    await t.hydrateThumbs();
    expect(host.state.diag).toEqual(["tick: thumbs hydrated — 0 cached"]);
    expect(t.thumbsVersion()).toBe(0);
  });

  it("logs a failed scan and still takes pictures afterwards", async () => {
    file("x.jpg");
    host.state.fail.set("plugin:fs|read_dir", "Permission denied (os error 13)");
    const t = await load();
    await t.hydrateThumbs();
    expect(host.state.diag).toEqual(["err: thumbs hydrate: Permission denied (os error 13)"]);
    await ticks(t, preview(), "abyss", [0, 5000]);
    expect(t.thumbUrl("abyss")).toBe(url(`${DIR}/abyss.jpg`));
  });
});

describe("taking pictures", () => {
  it("photographs a world after five seconds on stage, once, as a 320×180 JPEG", async () => {
    const t = await load();
    const canvas = preview();
    t.thumbTick(canvas, "abyss", true, 0);
    await settle();
    expect(canvasFake.draws).toEqual([]); // nothing before the boot scan ends
    await t.hydrateThumbs();
    let bumps = 0;
    t.subscribeThumbs(() => bumps++);
    await ticks(t, canvas, "abyss", [1000, 3000, 5999]);
    expect(canvasFake.draws).toEqual([]);
    await ticks(t, canvas, "abyss", [6000]);
    expect(canvasFake.draws).toEqual([[320, 180, canvas, 0, 0, 320, 180]]);
    expect(canvasFake.encodes).toEqual([["image/jpeg", 0.82]]);
    expect(host.state.files.get(`${DIR}/abyss.jpg`)).toEqual(JPEG);
    expect(t.thumbUrl("abyss")).toBe(url(`${DIR}/abyss.jpg`));
    expect(bumps).toBe(1);
    expect(host.state.diag.at(-1)).toBe("tick: thumbnail captured for 'abyss'");
    await ticks(t, canvas, "abyss", [20000, 40000]);
    expect(canvasFake.draws.length).toBe(1);
  });

  it("restarts the five seconds after a cross-fade", async () => {
    const t = await load();
    await t.hydrateThumbs();
    const canvas = preview();
    await ticks(t, canvas, "abyss", [0, 4900]);
    await ticks(t, canvas, "abyss", [4950], false); // a fade begins
    await ticks(t, canvas, "verdant", [8000], false);
    await ticks(t, canvas, "verdant", [9000, 13999]);
    expect(canvasFake.draws).toEqual([]);
    await ticks(t, canvas, "verdant", [14000]);
    expect(t.thumbUrl("verdant")).not.toBeNull();
    expect(t.thumbUrl("abyss")).toBeNull();
  });

  it("keeps the file inside the thumbs folder whatever the world id holds", async () => {
    const t = await load();
    await t.hydrateThumbs();
    await ticks(t, preview(), "../../../.config/autostart/x", [0, 5000]);
    const [written] = callsOf("plugin:fs|write_file");
    expect(written.path).toBe(`${DIR}/..%2F..%2F..%2F.config%2Fautostart%2Fx.jpg`);
    // A later start maps the file back to the same world.
    const again = await load();
    await again.hydrateThumbs();
    expect(again.thumbUrl("../../../.config/autostart/x")).toBe(url(written.path as string));
  });

  it("tries again on the next tick when there is no 2D context or no encoded image", async () => {
    const t = await load();
    await t.hydrateThumbs();
    const canvas = preview();
    canvasFake.noContext = true;
    await ticks(t, canvas, "abyss", [0, 5000, 5016]);
    canvasFake.noContext = false;
    canvasFake.noBlob = true;
    await ticks(t, canvas, "abyss", [5033]);
    expect(t.thumbUrl("abyss")).toBeNull();
    canvasFake.noBlob = false;
    await ticks(t, canvas, "abyss", [5050]);
    expect(t.thumbUrl("abyss")).not.toBeNull();
    expect(host.state.diag.filter((l) => l.startsWith("err:"))).toEqual([]);
  });

  it("backs off after a refused save instead of failing on every tick", async () => {
    const t = await load();
    await t.hydrateThumbs();
    host.state.readOnly.add(`${APP_DATA}/tavro-media`);
    const canvas = preview();
    const errors = () => host.state.diag.filter((l) => l.startsWith("err: thumbnail save"));
    await ticks(t, canvas, "abyss", [0, 5000, 5016, 5033, 10000, 34000]);
    expect(errors()).toEqual([`err: thumbnail save 'abyss': Read-only file system (os error 30): ${DIR}`]);
    // The pause holds for every world: the folder is the problem, not the world.
    await ticks(t, canvas, "verdant", [20000, 25000, 34999]);
    expect(errors().length).toBe(1);
    // Then one more try, and a doubled pause after it.
    await ticks(t, canvas, "verdant", [35000]);
    expect(errors().length).toBe(2);
    await ticks(t, canvas, "verdant", [94999]);
    expect(errors().length).toBe(2);
    // Once writing works again, the picture is taken at the end of the pause.
    host.state.readOnly.clear();
    await ticks(t, canvas, "verdant", [95000]);
    expect(t.thumbUrl("verdant")).toBe(url(`${DIR}/verdant.jpg`));
    expect(errors().length).toBe(2);
  });
});

describe("pictures and the renderer that drew them", () => {
  const standInMode = { id: "three", attach() {}, update() {}, render() {}, dispose() {} };
  /** Records who draws `id` the way the control window's mode factory does. */
  async function drawnBy(id: string, mode: "stand-in" | "own" | "failed"): Promise<void> {
    const { recordDrawers } = await import("./thumbDrawers");
    const { WORLDS, modeKey } = await import("@tavro/engine");
    const world = WORLDS.find((w) => w.id === id)!;
    const look = { catalogueMode: (x: string) => WORLDS.find((w) => w.id === x)?.mode, modeKey };
    // The 3D world factory's mark on a fallback instance (its STAND_IN).
    if (mode === "stand-in") recordDrawers(() => Object.defineProperty({ ...standInMode }, Symbol.for("tavro.standIn"), { value: true }), look)(world);
    else if (mode === "own") recordDrawers(() => ({ ...standInMode }), look)(world);
    else recordDrawers(() => ({ ...standInMode, id: "starfield" }), look)({ ...world, mode: "starfield" });
  }

  it.each([
    ["coral-reef", "stand-in"],
    ["abyss", "failed"],
  ] as const)("never photographs %s while a %s draws it", async (id, how) => {
    const t = await load();
    await t.hydrateThumbs();
    await drawnBy(id, how);
    await ticks(t, preview(), id, [0, 5000, 6000, 12000]);
    expect(canvasFake.draws).toEqual([]);
    expect(t.thumbUrl(id)).toBeNull();
  });

  it("takes a 3D world's old picture again once the world draws itself, then keeps it across starts", async () => {
    file("coral-reef.jpg");
    file("neon-pulse.jpg");
    const t = await load();
    await t.hydrateThumbs();
    await drawnBy("coral-reef", "own");
    await drawnBy("neon-pulse", "own");
    await ticks(t, preview(), "neon-pulse", [0, 6000]);
    expect(canvasFake.draws).toEqual([]); // an older 2D picture stays
    await ticks(t, preview(), "coral-reef", [0, 6000]);
    expect(canvasFake.draws.length).toBe(1);
    expect(host.state.files.get(`${DIR}/coral-reef.jpg`)).toEqual(JPEG);
    expect(JSON.parse(new TextDecoder().decode(host.state.files.get(`${DIR}/renderers.json`)))).toEqual({ "coral-reef": "three:reef" });

    const again = await load();
    await again.hydrateThumbs();
    await drawnBy("coral-reef", "own");
    await ticks(again, preview(), "coral-reef", [0, 6000, 12000]);
    expect(canvasFake.draws.length).toBe(1);
  });
});

