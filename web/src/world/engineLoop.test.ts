// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DirectorState, MusicalFrame } from "@tavro/engine";

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const { kvSet } = await import("../settingsKv");
const { EngineLoop, previewSize } = await import("./engineLoop");
const { workerTicker } = await import("./frameDrivers");
const { installShowServices, resetShowServices } = await import("./services");
const { showState } = await import("../show/showStore");
const { ManualPage } = await import("../test/page");
const { Engine } = await import("@tavro/ota-client");
type Deps = import("./engineLoop").EngineLoopDeps;
type PerfSettings = import("../perf/settings").PerfSettings;

/** Manual page: a clock, animation frames and worker ticks advanced by the test. */
class Page extends ManualPage {
  constructor() {
    super({ now: 1000 });
  }
  /** Animation frames every `ms` for `sec` seconds. */
  frames(sec: number, ms = 16): void {
    for (let t = 0; t < sec * 1000; t += ms) {
      this.now += ms;
      this.frame();
    }
  }
  /** Only worker ticks (a covered window) for `sec` seconds. */
  ticks(sec: number): void {
    for (let t = 0; t < sec * 1000; t += 16) {
      this.now += 16;
      this.tick();
    }
  }
}

const { loopDeps, ref } = await import("../test/loopDeps");

/** A stage canvas whose only context is a 2D one that records its black fills. */
function stageCanvas(): HTMLCanvasElement & { blackFills: number } {
  const c = document.createElement("canvas") as HTMLCanvasElement & { blackFills: number };
  c.blackFills = 0;
  const ctx = {
    fillStyle: "",
    globalAlpha: 1,
    globalCompositeOperation: "source-over",
    save() {},
    restore() {},
    setTransform() {},
    fillRect() {
      if (ctx.fillStyle === "#000") c.blackFills++;
    },
  };
  c.getContext = ((kind: string) => (kind === "2d" ? ctx : null)) as typeof c.getContext;
  return c;
}

const makeDeps = (over: Partial<Deps> = {}): Deps => loopDeps(stageCanvas(), 1000, over);

const pushes = () => fake.callsOf("world_state_push").map((c) => c.args.state as Record<string, unknown>);
const diagLines = () => fake.callsOf("output_diag").map((c) => c.args.text as string);
const gaps = (xs: number[]) => xs.slice(1).map((x, i) => Math.round((x - xs[i]) * 1000));

let page: Page;
let loop: InstanceType<typeof EngineLoop> | null = null;
const start = (deps: Deps) => (loop = new EngineLoop(deps.canvasRef.current!, deps, page.drivers));

beforeEach(() => {
  fake.reset();
  kvSet("perf.quarantine.v1", null);
  page = new Page();
});
afterEach(() => {
  loop?.stop();
  loop = null;
  resetShowServices();
});

describe("pacing", () => {
  it("pushes every display frame while frames are fresh, with a preview every second step", () => {
    start(makeDeps());
    page.frames(1);
    const ts = pushes().map((s) => s.t as number);
    expect(ts.length).toBe(63);
    for (const g of gaps(ts)) expect(g).toBe(16);
    expect(page.drawn.length).toBe(Math.ceil(63 / 2));
    // No layout here: the half size.
    expect(page.drawn.every((r) => r.w === 960 && r.h === 540)).toBe(true);
  });

  it("a costly preview is drawn less often and never costs a push or an analysis", () => {
    // Each preview takes 100 ms of the page's time (a software renderer); frames keep coming.
    page.drivers.createHost = () => {
      let last: { world: string; w: number; h: number; dt: number } | null = null;
      return {
        attach: () => {},
        update: (_f: MusicalFrame, dir: DirectorState, dt: number, _t: number, w: number, h: number) => {
          last = { world: dir.world.id, w, h, dt };
        },
        render: () => {
          page.now += 100;
          if (last) page.drawn.push(last);
        },
        dispose: () => {},
      };
    };
    const deps = makeDeps();
    start(deps);
    const update = vi.spyOn(loop!.current.run, "update");
    for (let i = 0; i < 120; i++) page.frames(0.016);
    // Every frame was analysed, advanced and pushed.
    expect(update.mock.calls).toHaveLength(120);
    expect(pushes().length).toBeGreaterThanOrEqual(120);
    // At most a quarter of the time went to the preview: one in at least four 100 ms draws' worth.
    const spent = page.drawn.length * 100;
    const elapsed = page.now - 1000;
    expect(spent / elapsed).toBeLessThanOrEqual(0.3);
    expect(page.drawn.length).toBeGreaterThanOrEqual(3);
  });

  it("shows the world its label names at once, though building the last one took seconds", () => {
    // Building a renderer takes 2 s of the page's time (3D on a software renderer); drawing one, 5 ms.
    const built = new Set<string>();
    page.drivers.createHost = () => {
      let last: { world: string; w: number; h: number; dt: number } | null = null;
      return {
        attach: () => {},
        update: (_f: MusicalFrame, dir: DirectorState, dt: number, _t: number, w: number, h: number) => {
          last = { world: dir.world.id, w, h, dt };
          for (const world of [dir.world, dir.nextWorld, dir.prewarmWorld]) {
            if (world && !built.has(world.id)) {
              built.add(world.id);
              page.now += 2000;
            }
          }
        },
        render: () => {
          page.now += 5;
          if (last) page.drawn.push(last);
        },
        dispose: () => {},
      };
    };
    const deps = makeDeps();
    start(deps);
    page.frames(1);
    const first = deps.dirWorldRef.current!.id;
    const other = Engine.WORLDS.find((w) => w.id !== first && w.mode !== Engine.WORLDS.find((x) => x.id === first)!.mode)!;
    deps.actionsRef.current!.goTo(other.id);
    page.frames(0.1);
    expect(showState().worldName).toBe(other.name);
    expect(page.drawn.at(-1)!.world).toBe(other.id);
    // The builds did not slow the pacing: previews keep coming every few frames.
    const before = page.drawn.length;
    page.frames(1);
    expect(page.drawn.length - before).toBeGreaterThanOrEqual(20);
    expect(page.drawn.at(-1)!.world).toBe(other.id);
  });

  it("draws the preview no faster than the output renders", () => {
    const deps = makeDeps({ outputFpsRef: ref(8) });
    start(deps);
    page.frames(2);
    expect(pushes().length).toBeGreaterThanOrEqual(120);
    // 8 output frames a second: at most 17 previews in 2 s.
    expect(page.drawn.length).toBeLessThanOrEqual(17);
    expect(page.drawn.length).toBeGreaterThanOrEqual(14);
  });

  it("sizes the preview to the stage it is shown in", () => {
    expect(
      [
        [0, 0, 1],
        [400, 225, 1],
        [400, 225, 2],
        [1200, 675, 1],
        [100, 56, 1],
        [401, 226, NaN],
      ].map(([w, h, dpr]) => previewSize(w, h, dpr)),
    ).toEqual([
      { w: 960, h: 540 },
      { w: 400, h: 224 },
      { w: 800, h: 452 },
      { w: 960, h: 540 },
      { w: 320, h: 180 },
      { w: 400, h: 228 },
    ]);
  });

  it("covered (no frames): steps on the ticker at 60 Hz, pushes every 80+ ms and draws nothing", () => {
    start(makeDeps());
    page.frames(0.1);
    const drawn = page.drawn.length;
    const before = pushes().length;
    page.ticks(2);
    const ts = pushes().slice(before).map((s) => s.t as number);
    // Stale after 250 ms, then one push per 96 ms (six 16 ms ticks).
    for (const g of gaps(ts)) expect(g).toBe(96);
    expect(ts.length).toBeGreaterThanOrEqual(18);
    expect(page.drawn.length).toBe(drawn);
  });

  it("a worker tick never steps while frames are fresh", () => {
    start(makeDeps());
    const update = vi.spyOn(loop!.current.run, "update");
    page.frames(0.2);
    const n = update.mock.calls.length;
    page.ticks(0.2); // the first 250 ms of ticks still see fresh frames
    expect(update.mock.calls.length).toBe(n);
  });

  it("stops pushing at 200 unanswered pushes and goes on as replies come home", async () => {
    const replies: (() => void)[] = [];
    fake.reply = (cmd) => (cmd === "world_state_push" ? new Promise((r) => replies.push(() => r(null))) : Promise.resolve(null));
    start(makeDeps());
    page.frames(10);
    expect(pushes()).toHaveLength(200);
    replies.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    page.frames(0.1);
    expect(pushes()).toHaveLength(201);
    page.frames(1);
    expect(pushes()).toHaveLength(201);
  });
});

describe("a step", () => {
  it("after a long stall gets dt 0.05 while the governor is fed the real elapsed time", () => {
    const deps = makeDeps();
    start(deps);
    page.frames(0.1);
    const tick = vi.spyOn(deps.controllerRef.current, "tick");
    const update = vi.spyOn(loop!.current.run, "update");
    page.now += 3000;
    fake.calls.length = 0;
    page.frames(0.016);
    expect(tick.mock.calls[0][0]).toBeCloseTo(3.016, 9);
    expect(update.mock.calls[0][1]).toBe(0.05);
    expect(pushes()[0].dt).toBe(0.05);
  });

  it("pushes world ids, not world records, with the blackout flag", () => {
    const deps = makeDeps({ pinnedIdRef: ref("abyss") });
    start(deps);
    deps.blackoutRef.current = true;
    page.frames(0.1);
    const s = pushes().at(-1)!;
    expect(s).toMatchObject({ worldId: "abyss", nextWorldId: null, prewarmWorldId: null, blackout: true });
    expect(Object.keys(s.dir as object)).not.toContain("world");
    expect(Object.keys(s.dir as object)).not.toContain("nextWorld");
    expect(s.frame).toHaveProperty("cal");
  });

  it("during blackout draws no world and takes no thumbnails, while pushes go on", () => {
    const thumbs: string[] = [];
    installShowServices({ thumbTick: (_c, id) => thumbs.push(id) });
    const deps = makeDeps();
    start(deps);
    page.frames(0.5);
    expect(thumbs.length).toBeGreaterThan(0);
    deps.blackoutRef.current = true;
    const drawn = page.drawn.length;
    const shots = thumbs.length;
    const sent = pushes().length;
    page.frames(1);
    expect(page.drawn.length).toBe(drawn);
    expect((deps.canvasRef.current as ReturnType<typeof stageCanvas>).blackFills).toBe(32);
    expect(thumbs.length).toBe(shots);
    expect(pushes().length).toBeGreaterThan(sent + 25);
  });

  it("a failing step reports and the loop goes on", () => {
    const errors: (string | null)[] = [];
    const deps = makeDeps({ setError: (e) => errors.push(e) });
    start(deps);
    vi.spyOn(loop!.current.run, "update").mockImplementationOnce(() => {
      throw new Error("boom");
    });
    page.frames(0.1);
    expect(errors).toEqual(["boom"]);
    expect(diagLines()).toContain("err: world loop died: boom");
    expect(pushes().length).toBeGreaterThan(0);
  });

  it("keeps the show snapshot and prints a heartbeat once a second", () => {
    start(makeDeps({ pinnedIdRef: ref("abyss") }));
    page.frames(2.1);
    expect(showState()).toMatchObject({ worldName: "Abyss", currentWorldId: "abyss", nextWorldName: null });
    const beats = diagLines().filter((l) => l.startsWith("tick: audio="));
    expect(beats).toHaveLength(2);
    expect(beats[0]).toMatch(/^tick: audio=synthetic energy=\d\.\d\d bass=\d\.\d\d (bpm=\d+@\d\.\d\d )?q=\d\.\d\d fps=\d+ mode=auto tier=calibrating world=Abyss$/);
  });
});

describe("live capture", () => {
  it("tells the analysis once for each step that finds new breaks of the captured sound", () => {
    let breaks = 0;
    installShowServices({ captureActive: () => true, stereo: () => ({ readChannels: () => null }), feedBreaks: () => breaks });
    const told = vi.spyOn(Engine.MusicalAnalyzer.prototype, "feedBreak");
    start(makeDeps());
    page.frames(0.1);
    expect(told).not.toHaveBeenCalled();
    breaks = 3; // several since the last step: one notice
    page.frames(0.016);
    expect(told).toHaveBeenCalledTimes(1);
    page.frames(0.2);
    expect(told).toHaveBeenCalledTimes(1);
    breaks = 4;
    page.frames(0.016);
    expect(told).toHaveBeenCalledTimes(2);
    told.mockRestore();
  });

  it("times the live analysis by the capture's clock and everything else by the page's", () => {
    installShowServices({ captureActive: () => true, stereo: () => ({ readChannels: () => null }), captureClock: (t) => t - 0.25 });
    const read = vi.spyOn(Engine.MusicalAnalyzer.prototype, "updateFromAnalyser");
    start(makeDeps());
    page.frames(0.05);
    const times = read.mock.calls.map((c) => c[1]);
    const ts = pushes().map((s) => s.t as number);
    expect(times.length).toBeGreaterThan(0);
    expect(times[times.length - 1]).toBeCloseTo(page.now / 1000 - 0.25, 9);
    expect(ts[ts.length - 1]).toBeCloseTo(page.now / 1000, 9);
    read.mockRestore();
  });
});

describe("world history", () => {
  it("records each previous world, skips a Back jump's change, and keeps at most 24", () => {
    const deps = makeDeps({ pinnedIdRef: ref("coral-reef") });
    start(deps);
    page.frames(0.05);
    const ids = ["abyss", "verdant", "gem-cave", "dune-sea"];
    const seen: string[] = [deps.lastWorldIdRef.current!];
    for (const id of ids) {
      deps.actionsRef.current!.goTo(id);
      page.frames(0.05);
      seen.push(id);
    }
    expect(deps.historyRef.current).toEqual(seen.slice(0, -1));
    // Back: the world view takes the last entry off and flags the change.
    const back = deps.historyRef.current.pop()!;
    deps.suppressHistoryRef.current = true;
    deps.actionsRef.current!.goTo(back);
    page.frames(0.05);
    expect(deps.historyRef.current).toEqual(seen.slice(0, -2));
    expect(deps.suppressHistoryRef.current).toBe(false);
    deps.actionsRef.current!.goTo("abyss");
    page.frames(0.05);
    expect(deps.historyRef.current.at(-1)).toBe(back);

    for (let i = 0; i < 40; i++) {
      deps.actionsRef.current!.goTo(i % 2 ? "verdant" : "abyss");
      page.frames(0.05);
    }
    expect(deps.historyRef.current).toHaveLength(24);
  });
});

describe("calibration", () => {
  it("classifies the machine only after 25 s of representative work, restarting while the output is shown or blacked out", () => {
    const applied: PerfSettings[] = [];
    const deps = makeDeps();
    deps.applyPerf = (s) => {
      applied.push(s);
      deps.perfRef.current = s;
    };
    start(deps);
    page.frames(10);
    deps.outputOpenRef.current = true;
    page.frames(5);
    deps.outputOpenRef.current = false;
    page.frames(20);
    deps.blackoutRef.current = true;
    page.frames(2);
    deps.blackoutRef.current = false;
    page.frames(24);
    expect(applied).toEqual([]);
    page.frames(2.5);
    expect(applied).toHaveLength(1);
    // A machine this fast settles high.
    expect(applied[0]).toMatchObject({ tier: "high", worldDetail: 1, lowEndFx: false, qualityFloor: 0.7 });
    expect(diagLines()).toContain("tick: calibration settled q=1.00 → tier 'high'");
  });
});

describe("the journey under the performer's hands", () => {
  /** Runs the auto journey until a world is settled on screen; returns its id. */
  function settled(deps: Deps): string {
    page.frames(0.5);
    return deps.dirWorldRef.current!.id;
  }

  it.each([
    ["a favourite or hidden toggle", (d: Deps) => d.actionsRef.current!.refreshPool()],
    [
      "a stopped setlist",
      (d: Deps) => {
        d.setlistIdRef.current = null;
        d.actionsRef.current!.refreshPool();
      },
    ],
    [
      "a cleared quarantine",
      (d: Deps) => {
        kvSet("perf.quarantine.v1", { ids: [] });
        d.actionsRef.current!.refreshPool();
      },
    ],
  ])("%s changes no world on screen", (_n, move) => {
    const deps = makeDeps();
    start(deps);
    const id = settled(deps);
    move(deps);
    page.frames(15);
    expect(page.drawn.slice(-15 * 30).every((r) => r.world === id)).toBe(true);
    expect(deps.dirIncomingRef.current).toBeNull();
  });

  it("a released pin keeps the pinned world on screen", () => {
    const deps = makeDeps({ pinnedIdRef: ref("abyss") });
    start(deps);
    page.frames(1);
    deps.pinnedIdRef.current = null;
    deps.actionsRef.current!.refreshPool();
    page.frames(15);
    expect(loop!.current.kind).toBe("auto");
    expect(deps.dirWorldRef.current!.id).toBe("abyss");
    expect(deps.dirIncomingRef.current).toBeNull();
  });

  it("a quarantine report for the world on screen records it and moves the show elsewhere at once", () => {
    const lists: string[][] = [];
    const deps = makeDeps({ setQuarantined: (ids) => lists.push(ids) });
    start(deps);
    const id = settled(deps);
    fake.emit("world-quarantined", id);
    expect(lists).toEqual([[id]]);
    expect(diagLines()).toContain(`tick: WATCHDOG quarantined '${id}' (reported by output window)`);
    const write = fake.callsOf("store_set_setting").at(-1)!;
    expect(write.args).toEqual({ key: "perf.quarantine.v1", value: JSON.stringify({ ids: [id] }) });
    page.frames(0.05);
    expect(deps.dirWorldRef.current!.id).not.toBe(id);
  });

  it("a quarantine report keeps a pinned world pinned", () => {
    const deps = makeDeps({ pinnedIdRef: ref("abyss") });
    start(deps);
    page.frames(0.1);
    fake.emit("world-quarantined", "abyss");
    page.frames(1);
    expect(deps.dirWorldRef.current!.id).toBe("abyss");
  });

  it("Next: the auto journey cross-fades; a pin is released first; after a Back jump a fresh auto journey resumes", () => {
    const releases: number[] = [];
    const deps = makeDeps({
      pinnedIdRef: ref("abyss"),
      releasePin: () => {
        releases.push(1);
        deps.pinnedIdRef.current = null;
        deps.actionsRef.current!.refreshPool();
      },
    });
    start(deps);
    page.frames(0.1);
    deps.actionsRef.current!.transition();
    expect(releases).toHaveLength(1);
    expect(loop!.current.kind).toBe("auto");
    page.frames(6);
    // The cut lands within a bar or so and cross-fades away from the pinned world.
    expect(page.drawn.some((r) => r.world !== "abyss") || deps.dirIncomingRef.current !== null).toBe(true);

    deps.actionsRef.current!.goTo("verdant");
    page.frames(0.05);
    expect(loop!.current.kind).toBe("rotation");
    deps.actionsRef.current!.transition();
    expect(loop!.current.kind).toBe("auto");
  });

  it("Next in a running setlist is a hard cut to the next entry", () => {
    installShowServices({ getSetlist: (id) => (id === 7 ? { id: 7, name: "S", hold_sec: 60, items: ["abyss", "verdant", "gem-cave"] } : null) });
    const deps = makeDeps({ setlistIdRef: ref(7) });
    start(deps);
    page.frames(0.1);
    expect(deps.dirWorldRef.current!.id).toBe("abyss");
    deps.actionsRef.current!.transition();
    page.frames(0.05);
    expect(deps.dirWorldRef.current!.id).toBe("verdant");
    expect(deps.dirIncomingRef.current).toBeNull();
  });
});

describe("unmount", () => {
  it("stops both drivers, the ticker and the quarantine listener", async () => {
    const deps = makeDeps();
    start(deps);
    loop!.stop();
    await Promise.resolve();
    const n = pushes().length;
    page.frames(0.5);
    page.ticks(1);
    expect(pushes().length).toBe(n);
    expect(page.tickerStopped).toBe(true);
    expect(fake.listeners.get("world-quarantined")?.size ?? 0).toBe(0);
  });
});

describe("the ticker worker", () => {
  class FailingWorker {
    static made: FailingWorker[] = [];
    onmessage: (() => void) | null = null;
    onerror: ((e: { message: string }) => void) | null = null;
    terminated = false;
    constructor() {
      FailingWorker.made.push(this);
    }
    terminate() {
      this.terminated = true;
    }
  }

  it("keeps one tick in flight: a page busy for a second finds one tick waiting, not sixty", async () => {
    vi.useFakeTimers();
    const posted: unknown[] = [];
    const scope = { postMessage: (m: unknown) => posted.push(m), onmessage: null as ((ev: unknown) => void) | null };
    vi.stubGlobal("self", scope);
    try {
      vi.resetModules();
      await import("./ticker.worker");
      vi.advanceTimersByTime(1000);
      expect(posted).toHaveLength(1);
      scope.onmessage!({});
      vi.advanceTimersByTime(16);
      expect(posted).toHaveLength(2);
    } finally {
      vi.clearAllTimers();
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it("answers each tick once handled, a tick whose step throws included", () => {
    class EchoWorker {
      static made: EchoWorker[] = [];
      onmessage: (() => void) | null = null;
      onerror: (() => void) | null = null;
      answers = 0;
      constructor() {
        EchoWorker.made.push(this);
      }
      postMessage() {
        this.answers++;
      }
      terminate() {}
    }
    EchoWorker.made = [];
    vi.stubGlobal("Worker", EchoWorker);
    try {
      let ticks = 0;
      const stop = workerTicker(() => {
        ticks++;
        if (ticks === 2) throw new Error("a step that fails");
      });
      const w = EchoWorker.made[0];
      w.onmessage!();
      expect(() => w.onmessage!()).toThrow("a step that fails");
      expect([ticks, w.answers]).toEqual([2, 2]);
      stop();
      w.onmessage!();
      expect(w.answers).toBe(2);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    ["cannot be constructed", true],
    ["fails to load after construction", false],
  ])("that %s hands over to a page timer with one line", (_label, throws) => {
    vi.useFakeTimers();
    FailingWorker.made = [];
    const Ctor = throws
      ? function () {
          throw new Error("no workers here");
        }
      : FailingWorker;
    vi.stubGlobal("Worker", Ctor);
    try {
      let ticks = 0;
      const stop = workerTicker(() => ticks++);
      const w = FailingWorker.made[0];
      w?.onerror?.({ message: "module script failed" });
      w?.onerror?.({ message: "module script failed" });
      expect(w?.terminated ?? true).toBe(true);
      vi.advanceTimersByTime(160);
      expect(ticks).toBe(10);
      stop();
      vi.advanceTimersByTime(160);
      expect(ticks).toBe(10);
      const lines = diagLines().filter((l) => l.startsWith("err: ticker worker unavailable"));
      expect(lines).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
