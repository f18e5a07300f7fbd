// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DirectorState } from "@tavro/engine";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { Engine } = await import("@tavro/ota-client");
const { OutputLoop, round4, WAIT_DEPTH } = await import("./outputLoop");
const { worldStateWire } = await import("../world/wire");
const { ManualPage } = await import("../test/page");

const music = new Engine.SyntheticMusic();
function wire(worldId: string, over: Record<string, unknown> = {}) {
  const world = Engine.WORLDS.find((w) => w.id === worldId)!;
  const frame = music.frame(1);
  const dir = new Engine.WorldRotation({ pool: [world], shuffle: false }).update(frame, 0.016);
  return { ...worldStateWire(frame, dir, 0.016, 12.5, false), ...over };
}

class Page extends ManualPage {
  async frames(n: number, ms = 16): Promise<void> {
    for (let i = 0; i < n; i++) {
      this.now += ms;
      this.frame();
      await Promise.resolve();
      await Promise.resolve();
    }
  }
}

function canvas(): HTMLCanvasElement & { blackFills: number } {
  const c = document.createElement("canvas") as HTMLCanvasElement & { blackFills: number };
  c.blackFills = 0;
  const ctx = { fillStyle: "", save() {}, restore() {}, setTransform() {}, fillRect: () => ctx.fillStyle === "#000" && c.blackFills++ };
  c.getContext = ((k: string) => (k === "2d" ? ctx : null)) as typeof c.getContext;
  return c;
}

let bus: unknown = null;
let page: Page;
let loop: InstanceType<typeof OutputLoop> | null = null;
const pulls = () => fake.callsOf("world_state_latest").length;

beforeEach(() => {
  fake.reset();
  kvSet("perf.v1", null);
  fake.calls.length = 0;
  bus = null;
  fake.reply = (cmd) => Promise.resolve(cmd === "world_state_latest" ? bus : null);
  page = new Page();
});
afterEach(() => {
  loop?.stop();
  loop = null;
});

describe("OutputLoop", () => {
  it("keeps one pull in flight however slowly the host answers", async () => {
    const answers: (() => void)[] = [];
    fake.reply = (cmd) => (cmd === "world_state_latest" ? new Promise((r) => answers.push(() => r(bus))) : Promise.resolve(null));
    loop = new OutputLoop(canvas(), page.drivers);
    await page.frames(10);
    expect(pulls()).toBe(1);
    answers.shift()!();
    await page.frames(1);
    await page.frames(1);
    expect(pulls()).toBe(2);
  });

  it("renders nothing before the first state, then the named world; an unknown id or a malformed state keeps the last good one", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    await page.frames(5);
    expect(page.drawn).toEqual([]);
    bus = wire("abyss");
    await page.frames(3);
    expect(page.drawn.at(-1)!.world).toBe("abyss");
    for (const bad of [wire("abyss", { worldId: "no-such-world" }), { worldId: "verdant" }, wire("verdant", { frame: 3 }), "garbage", null]) {
      bus = bad;
      await page.frames(3);
      expect(page.drawn.at(-1)!.world).toBe("abyss");
    }
    bus = wire("verdant", { nextWorldId: "nope" });
    await page.frames(3);
    expect(page.drawn.at(-1)!.world).toBe("verdant");
    expect(loop.accepted!.dir.nextWorld).toBeNull();
  });

  it("asks once to activate a world it does not know, and draws it once it is registered", async () => {
    const asked: string[] = [];
    loop = new OutputLoop(canvas(), page.drivers, { activateWorld: (id) => asked.push(id) });
    bus = wire("abyss");
    await page.frames(3);
    const id = `late-${Date.now()}`;
    const late = { ...Engine.WORLDS.find((w) => w.id === "abyss")!, id, name: "Late" };
    bus = wire("abyss", { worldId: id, nextWorldId: "also-new" });
    await page.frames(5);
    expect(asked).toEqual([id]);
    expect(page.drawn.at(-1)!.world).toBe("abyss");
    // Activated in place: the next state naming it is taken, without a reload.
    Engine.registerWorld(late);
    await page.frames(3);
    expect(page.drawn.at(-1)!.world).toBe(id);
    expect(asked).toEqual([id, "also-new"]);
    await page.frames(5);
    expect(asked).toEqual([id, "also-new"]);
  });

  it("blacks out without rendering or judging, and tells the view on every change", async () => {
    const seen: boolean[] = [];
    const c = canvas();
    loop = new OutputLoop(c, page.drivers, { onBlackout: (on) => seen.push(on) });
    bus = wire("abyss");
    await page.frames(3);
    const drawn = page.drawn.length;
    bus = wire("abyss", { blackout: true });
    await page.frames(10);
    expect(page.drawn.length).toBe(drawn + 1);
    expect(c.blackFills).toBeGreaterThanOrEqual(8);
    bus = wire("abyss");
    await page.frames(2);
    expect(seen).toEqual([true, false]);
  });

  it("renders at the governed base in multiples of 4, 1920×1080 × device pixel ratio while the window has no size", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    loop.setBase(0, 0, 1.5);
    bus = wire("abyss");
    await page.frames(3);
    expect(page.drawn.at(-1)).toMatchObject({ w: 2880, h: 1620 });
    loop.setBase(1001, 563, 1);
    await page.frames(1);
    expect(page.drawn.at(-1)).toMatchObject({ w: 1000, h: 564 });
    expect([round4(0), round4(5), round4(6)]).toEqual([4, 4, 8]);
  });

  it("steps on ticks only while frames are stale: a slow frame is not followed by a tick's second draw", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    bus = wire("abyss");
    await page.frames(3);
    page.renderMs = 500;
    await page.frames(1);
    const drawn = page.drawn.length;
    page.now += 16;
    page.tick();
    expect(page.drawn.length).toBe(drawn);
    // A covered window: no frames for longer than the freshness limit, so ticks draw.
    page.renderMs = 0;
    page.now += 300;
    page.tick();
    expect(page.drawn.length).toBe(drawn + 1);
  });

  it("records when states with new onsets are taken and drawn, also after the control page loaded again and numbers its steps from 1", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    loop.onsetTimes();
    const hit = (seq: number, t: number) => {
      const w = wire("abyss", { seq, t });
      const frame = w.frame as { panEvents: unknown[] };
      return { ...w, frame: { ...frame, panEvents: [{ voice: 0, pan: 0, freq: 0.1, amp: 0.9, tonal: 0.3, timeSec: t, seq }] } };
    };
    for (const [seq, t] of [
      [18000, 300],
      [18001, 300.02],
      [3, 0.55],
      [4, 0.57],
    ]) {
      bus = hit(seq, t);
      await page.frames(2);
    }
    const times = loop.onsetTimes();
    expect(times.taken).toHaveLength(4);
    expect(times.drawn).toHaveLength(4);
  });

  it("follows the control window's settings but always governs", async () => {
    kvSet("perf.v1", { mode: "manual", manualQuality: 0.3 });
    loop = new OutputLoop(canvas(), page.drivers);
    expect(loop.settings.mode).toBe("auto");
    loop.applySettings({ mode: "manual", qualityFloor: 0.5, targetFps: 30 });
    expect(loop.settings).toMatchObject({ mode: "auto", qualityFloor: 0.5, targetFps: 30 });
  });

  it("a page that becomes hidden drops its state and renders nothing until a new one arrives", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    bus = wire("abyss");
    await page.frames(3);
    bus = null;
    loop.dropState();
    const drawn = page.drawn.length;
    await page.frames(5);
    expect(page.drawn.length).toBe(drawn);
  });

  it("stays dark while hidden although the control window keeps pushing, and draws again when shown", async () => {
    let visible = true;
    loop = new OutputLoop(canvas(), page.drivers, { visible: () => visible });
    bus = wire("abyss");
    await page.frames(3);
    visible = false;
    loop.dropState();
    const drawn = page.drawn.length;
    const pulled = pulls();
    await page.frames(60);
    expect(page.drawn.length).toBe(drawn);
    expect(pulls()).toBe(pulled);
    visible = true;
    await page.frames(3);
    expect(page.drawn.length).toBeGreaterThan(drawn);
  });

  it("reports a world that stays slow at the floor once per trip, and never with floor = ceiling", async () => {
    for (const [perf, expected] of [
      [{ qualityFloor: 0.9, qualityCeiling: 1 }, ["abyss"]],
      [{ qualityFloor: 1, qualityCeiling: 1 }, []],
    ] as const) {
      fake.calls.length = 0;
      kvSet("perf.v1", perf);
      loop?.stop();
      page = new Page();
      loop = new OutputLoop(canvas(), page.drivers);
      // A light world first holds 60 fps: what this machine reaches for the others.
      bus = wire("verdant");
      await page.frames(3 * 60, 16);
      bus = wire("abyss");
      // 20 fps for 16 s: the governor reaches its floor, then 10 s of stress.
      await page.frames(16 * 20, 50);
      expect(fake.callsOf("notify_quarantine").map((c) => c.args.worldId)).toEqual(expected);
    }
  });
});

/**
 * The host's bus: the newest value, and waiting pulls, each answered by the first push newer
 * than it asked for. With `hold` on, answers wait (as on a page busy drawing) until `deliver`.
 */
class FakeBus {
  gen = 0;
  value: unknown = null;
  hold = false;
  private parked: { after: number; reply: (v: unknown) => void }[] = [];
  private held: (() => void)[] = [];
  answer = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === "world_state_latest") return Promise.resolve(this.value);
    if (cmd !== "world_state_next") return Promise.resolve(null);
    const after = args.after as number;
    return new Promise((reply) => {
      if (this.gen > 0 && this.gen > after) this.send(reply, { gen: this.gen, state: this.value });
      else this.parked.push({ after, reply });
    });
  };
  push(v: unknown): void {
    this.value = v;
    this.gen++;
    const ready = this.parked.filter((p) => p.after < this.gen);
    this.parked = this.parked.filter((p) => p.after >= this.gen);
    for (const p of ready) this.send(p.reply, { gen: this.gen, state: v });
  }
  get waiting(): number {
    return this.parked.length;
  }
  deliver(): void {
    const held = this.held;
    this.held = [];
    for (const h of held) h();
  }
  private send(reply: (v: unknown) => void, v: unknown): void {
    if (this.hold) this.held.push(() => reply(v));
    else reply(v);
  }
}

describe("OutputLoop: pulls that wait at the host", () => {
  let fb: FakeBus;
  beforeEach(() => {
    fb = new FakeBus();
    fake.reply = fb.answer;
  });

  it("draws a state pushed between two frames in the very next frame, blackout included", async () => {
    const c = canvas();
    loop = new OutputLoop(c, page.drivers);
    await page.frames(3);
    expect(page.drawn).toEqual([]);
    for (const id of ["abyss", "verdant", "abyss", "dune-sea"]) {
      fb.push(wire(id));
      await Promise.resolve();
      await page.frames(1);
      expect(page.drawn.at(-1)!.world).toBe(id);
    }
    fb.push(wire("abyss", { blackout: true }));
    await Promise.resolve();
    const black = c.blackFills;
    await page.frames(1);
    expect(c.blackFills).toBe(black + 1);
    // One pull waits at a time; frames without a push ask for nothing more, and the older
    // pull per frame has stopped since the host answered a waiting one.
    const asked = fake.callsOf("world_state_next").length;
    const pulled = pulls();
    await page.frames(20);
    expect(fake.callsOf("world_state_next").length).toBe(asked);
    expect(pulls()).toBe(pulled);
  });

  it("a hidden page takes no state and asks nothing, and draws the newest one once shown", async () => {
    let visible = true;
    loop = new OutputLoop(canvas(), page.drivers, { visible: () => visible });
    fb.push(wire("abyss"));
    await page.frames(2);
    visible = false;
    fb.push(wire("verdant"));
    await page.frames(10);
    const drawn = page.drawn.length;
    const asked = fake.callsOf("world_state_next").length;
    for (let i = 0; i < 5; i++) fb.push(wire("verdant"));
    await page.frames(10);
    expect(page.drawn.length).toBe(drawn);
    expect(fake.callsOf("world_state_next").length).toBe(asked);
    visible = true;
    await page.frames(2);
    expect(page.drawn.at(-1)!.world).toBe("verdant");
  });

  it("a state this window cannot take keeps the last good one without asking in a loop", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    fb.push(wire("abyss"));
    await page.frames(2);
    fb.push(wire("abyss", { worldId: "no-such-world" }));
    await page.frames(5);
    expect(page.drawn.at(-1)!.world).toBe("abyss");
    // One pull to learn where the host stands, the pulls kept waiting, one more per push.
    expect(fake.callsOf("world_state_next").length).toBeLessThanOrEqual(1 + WAIT_DEPTH + 2);
  });

  it("a page busy drawing while several pushes arrive draws the newest of them in its next frame", async () => {
    loop = new OutputLoop(canvas(), page.drivers);
    fb.push(wire("abyss"));
    await page.frames(2);
    expect(fb.waiting).toBe(WAIT_DEPTH);
    // Answers reach the page only once its frame's work is done: four pushes meanwhile.
    fb.hold = true;
    for (const id of ["verdant", "dune-sea", "verdant", "starship"]) fb.push(wire(id));
    fb.deliver();
    await Promise.resolve();
    await page.frames(1);
    expect(page.drawn.at(-1)!.world).toBe("starship");
    // Never more pulls waiting than the depth, however many pushes come.
    for (let i = 0; i < 30; i++) fb.push(wire("abyss"));
    fb.deliver();
    await page.frames(3);
    expect(fb.waiting).toBeLessThanOrEqual(WAIT_DEPTH);
    expect(page.drawn.at(-1)!.world).toBe("abyss");
  });
});

describe("OutputLoop: failing renderers", () => {
  it("benches a world whose renderer fails, once, however often the host says so", async () => {
    const drivers = {
      ...page.drivers,
      createHost: (onModeError: (key: string, e: unknown) => void) => ({
        attach: () => {},
        update: (_f: unknown, dir: DirectorState) => onModeError(Engine.modeKey(dir.world), new Error("broke")),
        render: () => {},
        dispose: () => {},
      }),
    };
    bus = wire("hyperdrive");
    loop = new OutputLoop(canvas(), drivers);
    await page.frames(30);
    expect(fake.callsOf("notify_quarantine").map((c) => c.args.worldId)).toEqual(["hyperdrive"]);
    const lines = fake.callsOf("output_diag").map((c) => c.args.text as string);
    expect(lines.filter((l) => l.startsWith("tick: WATCHDOG (output) quarantined"))).toHaveLength(1);
    // The performer gives it another chance; it fails again and is benched again.
    loop.quarantineCleared();
    await page.frames(30);
    expect(fake.callsOf("notify_quarantine").map((c) => c.args.worldId)).toEqual(["hyperdrive", "hyperdrive"]);
  });

  it("benches nothing when the browser takes back the WebGL contexts of the worlds in play", async () => {
    const canvases: HTMLCanvasElement[] = [];
    const made: string[] = [];
    const drivers = {
      ...page.drivers,
      createHost: (onModeError: (key: string, e: unknown) => void) =>
        new Engine.VisualHost({
          createCanvas: (w, h) => {
            const c = document.createElement("canvas");
            const ctx = { globalAlpha: 1, clearRect() {}, drawImage() {} };
            c.getContext = ((k: string) => (k === "2d" ? ctx : null)) as typeof c.getContext;
            c.width = w;
            c.height = h;
            canvases.push(c);
            return c;
          },
          modeFactory: (world) => {
            made.push(world.id);
            return { id: world.mode, attach: () => {}, update: () => {}, render: () => {}, dispose: () => {} };
          },
          postfxFactory: () => ({ render: () => {}, dispose: () => {} }),
          onModeError,
        }),
    };
    bus = wire("hyperdrive", { nextWorldId: "liquid-dream", prewarmWorldId: "coral-reef" });
    loop = new OutputLoop(canvas(), drivers);
    await page.frames(5);
    expect(new Set(made)).toEqual(new Set(["hyperdrive", "liquid-dream", "coral-reef"]));
    for (const c of [...canvases]) c.dispatchEvent(new Event("webglcontextlost"));
    await page.frames(5);
    expect(fake.callsOf("notify_quarantine")).toEqual([]);
    expect(fake.callsOf("output_diag").map((c) => c.args.text as string).filter((l) => l.startsWith("err:"))).toEqual([]);
    // Each was built again, as itself.
    expect(made.filter((id) => id === "hyperdrive").length).toBeGreaterThan(1);
    expect(made.filter((id) => id === "coral-reef").length).toBeGreaterThan(1);
  });
});
