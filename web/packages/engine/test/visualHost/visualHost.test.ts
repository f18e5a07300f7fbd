import { afterEach, describe, expect, it, vi } from "vitest";
import {
  modeKey,
  StarfieldMode,
  VisualHost,
  WORLDS,
  worldRenderParams,
  type DirectorState,
  type ModeCanvas,
  type ModeInput,
  type PostEffects,
  type PostFXParams,
  type VisualMode,
  type World,
} from "@tavro/engine";
import { event, FakeCanvas, musicFrame } from "../visualModes/recording";

/** A renderer that records what the host does with it. */
class FakeMode implements VisualMode {
  updates: ModeInput[] = [];
  renders = 0;
  disposed = false;
  canvas: FakeCanvas | null = null;
  isReady?: boolean;
  /** Throws from this call on, once it has run `throwAfter` times. */
  throwIn: "update" | "render" | null = null;
  throwAfter = 0;
  constructor(
    readonly id: string,
    private readonly failAttach = false,
  ) {}
  attach(canvas: ModeCanvas): void {
    if (this.failAttach) throw new Error(`${this.id} cannot start`);
    this.canvas = canvas as unknown as FakeCanvas;
  }
  update(input: ModeInput): void {
    if (this.throwIn === "update" && this.updates.length >= this.throwAfter) throw new Error(`${this.id} update broke`);
    this.updates.push(input);
  }
  render(): void {
    if (this.throwIn === "render" && this.renders >= this.throwAfter) throw new Error(`${this.id} render broke`);
    this.renders++;
  }
  dispose(): void {
    this.disposed = true;
  }
  /** The budgets of the host's `prepare` calls; each call takes `prepareCost` ms of `clock`. */
  prepares: number[] = [];
  prepareCost = 0;
  prepare(budgetMs: number): void {
    this.prepares.push(budgetMs);
    clock.now += this.prepareCost;
  }
}

/** The page's clock as the host reads it: only a fake mode's work moves it. */
const clock = { now: 0 };

const byId = (id: string): World => WORLDS.find((w) => w.id === id)!;
const STARS = byId("neon-pulse"); // starfield
const AURORA = byId("aurora-drift");
const TUNNEL = byId("hyperdrive"); // shader:tunnel
const SILK = byId("liquid-dream"); // shader:silk
const REEF = byId("coral-reef"); // three:reef

function dir(world: World, over: Partial<DirectorState> = {}): DirectorState {
  return {
    archetype: world.archetype,
    membership: { mainstream: 1, acoustic: 0, bassGroove: 0, mellow: 0, extreme: 0 },
    world,
    nextWorld: null,
    prewarmWorld: null,
    blend: 0,
    intensity: 0.4,
    density: 0.3,
    richness: 0.6,
    buildArc: 0,
    render: { ...worldRenderParams(world, 0.4, 0.3, 0.6), hueBase: 123 },
    ...over,
  };
}

interface Rig {
  host: VisualHost;
  made: FakeMode[];
  canvases: FakeCanvas[];
  errors: [string, string][];
  output: FakeCanvas;
  frames: PostFXParams[];
  step(d: DirectorState, dt?: number): void;
  byKey(key: string): FakeMode[];
}

function rig(opts: { fail?: (w: World) => boolean; notReady?: Set<string>; freezeOutgoing?: boolean; postfxThrows?: boolean } = {}): Rig {
  const made: FakeMode[] = [];
  const keys = new Map<FakeMode, string>();
  const canvases: FakeCanvas[] = [];
  const errors: [string, string][] = [];
  const frames: PostFXParams[] = [];
  const host = new VisualHost({
    createCanvas: (w, h) => {
      const c = new FakeCanvas(w, h);
      canvases.push(c);
      return c.asCanvas;
    },
    modeFactory: (world) => {
      const m = new FakeMode(world.mode, opts.fail?.(world) ?? false);
      if (opts.notReady?.has(modeKey(world))) m.isReady = false;
      made.push(m);
      keys.set(m, modeKey(world));
      return m;
    },
    postfxFactory: (): PostEffects => {
      if (opts.postfxThrows) throw new Error("PostFX: WebGL unavailable");
      return { render: (_s, _w, _h, p) => frames.push(p), dispose: () => {} };
    },
    onModeError: (key, err) => errors.push([key, (err as Error).message]),
    freezeOutgoing: opts.freezeOutgoing,
  });
  const output = new FakeCanvas(1, 1);
  host.attach(output.asCanvas);
  let t = 0;
  return {
    host, made, canvases, errors, output, frames,
    step(d, dt = 1 / 60) {
      t += dt;
      host.update(musicFrame(t), d, dt, t, 320, 180);
      host.render();
    },
    byKey: (key) => made.filter((m) => keys.get(m) === key),
  };
}

const sceneCtx = (r: Rig) => r.canvases.find((c) => !r.made.some((m) => m.canvas === c) && c.ctx!.ops("clearRect").length > 0)!.ctx!;

describe("slots", () => {
  it("a shared 2D grammar morphs on one renderer with the director's look, without a composite", () => {
    const r = rig();
    const d = dir(STARS, { nextWorld: { ...AURORA, mode: "starfield", id: "other" }, blend: 0.5 });
    r.step(d);
    expect(r.made).toHaveLength(1);
    expect(r.made[0].updates[0].render).toBe(d.render);
    expect(r.host.activeModes()).toEqual(["starfield"]);
    expect(sceneCtx(r).ops("drawImage")).toHaveLength(1);
  });

  it("renderers of different keys get their own worlds' looks and are composited", () => {
    const r = rig();
    r.step(dir(TUNNEL, { nextWorld: SILK, blend: 0.25 }));
    const [out, inc] = r.made;
    expect(out.updates[0].render).toEqual(worldRenderParams(TUNNEL, 0.4, 0.3, 0.6));
    expect(inc.updates[0].render).toEqual(worldRenderParams(SILK, 0.4, 0.3, 0.6));
    expect(out.updates[0]).toMatchObject({ width: 320, height: 180, dt: 1 / 60 });
    expect(r.host.activeModes()).toEqual(["shader:tunnel", "shader:silk"]);
    // The outgoing picture at full strength, the incoming over it at the blend.
    const draws = sceneCtx(r).ops("drawImage");
    expect(draws.map((c) => [c.args[0], c.globalAlpha, c.args.slice(1)])).toEqual([
      [out.canvas, 1, [0, 0, 320, 180]],
      [inc.canvas, 0.25, [0, 0, 320, 180]],
    ]);
  });

  it("builds a pre-warmed world without updating it and disposes whatever the director stops naming", () => {
    const r = rig();
    r.step(dir(STARS, { prewarmWorld: TUNNEL }));
    const [stars] = r.byKey("starfield");
    const [tunnel] = r.byKey("shader:tunnel");
    expect(tunnel.canvas).not.toBeNull();
    expect(tunnel.updates).toHaveLength(0);
    expect(tunnel.renders).toBe(0);
    r.step(dir(STARS, { nextWorld: TUNNEL, blend: 0.1 }));
    expect(r.made).toHaveLength(2);
    expect(tunnel.updates).toHaveLength(1);
    r.step(dir(TUNNEL));
    expect(stars.disposed).toBe(true);
    r.step(dir(TUNNEL, { prewarmWorld: SILK }));
    r.step(dir(TUNNEL));
    expect(r.byKey("shader:silk")[0].disposed).toBe(true);
    expect(tunnel.disposed).toBe(false);
    r.host.dispose();
    expect(tunnel.disposed).toBe(true);
  });

  it("resizes slot canvases to the picture and keeps them", () => {
    const r = rig();
    r.step(dir(STARS));
    r.host.update(musicFrame(1), dir(STARS), 1 / 60, 1, 641.7, 0);
    const c = r.made[0].canvas!;
    expect([c.width, c.height]).toEqual([641, 1]);
    expect(r.made).toHaveLength(1);
  });
});

describe("failures", () => {
  it("a renderer that cannot attach is reported once and its world shows as a starfield on a canvas of its own", () => {
    const r = rig({ fail: (w) => w.mode === "shader" });
    for (let i = 0; i < 5; i++) r.step(dir(TUNNEL));
    expect(r.errors).toEqual([["shader:tunnel", "shader cannot start"]]);
    expect(r.made.map((m) => m.id)).toEqual(["shader", "starfield"]);
    const [failed, stand] = r.made;
    expect(failed.disposed).toBe(true);
    expect(stand.updates).toHaveLength(5);
    expect(stand.canvas).not.toBe(failed.canvas);
    expect(r.host.activeModes()).toEqual(["shader:tunnel"]);
  });

  it("with the real starfield as the stand-in, the failed world still draws", () => {
    const canvases: FakeCanvas[] = [];
    const host = new VisualHost({
      createCanvas: (w, h) => {
        const c = new FakeCanvas(w, h);
        canvases.push(c);
        return c.asCanvas;
      },
      modeFactory: (w) => (w.mode === "starfield" ? new StarfieldMode() : new FakeMode(w.mode, true)),
      postfxFactory: () => {
        throw new Error("no WebGL here");
      },
    });
    const output = new FakeCanvas();
    host.attach(output.asCanvas);
    for (let i = 0; i < 3; i++) {
      host.update(musicFrame(i / 60, [], [event({ amp: 1 })]), dir(TUNNEL), 1 / 60, i / 60, 64, 36);
      host.render();
    }
    // The stand-in painted its canvas, the scene took that canvas, and the output took the scene.
    const [, standCanvas, scene] = canvases;
    const painted = standCanvas.ctx!.ops("fillRect").length + standCanvas.ctx!.ops("fill").length + standCanvas.ctx!.ops("drawImage").length;
    expect(painted).toBeGreaterThan(0);
    expect(scene.ctx!.ops("drawImage").map((op) => op.args[0])).toContain(standCanvas);
    expect(output.ctx!.ops("drawImage").map((op) => op.args[0])).toContain(scene);
  });

  it.each(["update", "render"] as const)("a renderer that throws in %s is said once and replaced by the starfield, which takes the same call", (where) => {
    const r = rig();
    r.step(dir(TUNNEL));
    const shader = r.made[0];
    shader.throwIn = where;
    shader.throwAfter = 2;
    for (let i = 0; i < 60; i++) r.step(dir(TUNNEL));
    expect(r.errors).toEqual([["shader:tunnel", `shader ${where} broke`]]);
    expect(shader.disposed).toBe(true);
    expect(r.made.map((m) => m.id)).toEqual(["shader", "starfield"]);
    const stand = r.made[1];
    if (where === "update") expect(stand.updates).toHaveLength(59);
    else expect(stand.renders).toBe(59);
    expect(sceneCtx(r).ops("drawImage").at(-1)!.args[0]).toBe(stand.canvas);
  });

  it("a stand-in that throws as well reaches the caller", () => {
    const r = rig();
    r.step(dir(TUNNEL));
    r.made[0].throwIn = "update";
    const orig = r.host.update.bind(r.host);
    let first = true;
    r.host.update = (...args: Parameters<VisualHost["update"]>) => {
      orig(...args);
      if (first) {
        first = false;
        const stand = r.made[1];
        stand.throwIn = "update";
      }
    };
    r.step(dir(TUNNEL));
    expect(() => r.step(dir(TUNNEL))).toThrow("starfield update broke");
  });

  it("a lost WebGL context is no failure: every world in play is built again on a fresh canvas, unreported", () => {
    const r = rig();
    const d = dir(TUNNEL, { nextWorld: SILK, blend: 0.4, prewarmWorld: REEF });
    r.step(d);
    const first = [...r.made];
    expect(first.map((m) => m.id)).toEqual(["three", "shader", "shader"]);
    for (const m of first) {
      m.canvas!.dispatch("webglcontextlost");
      m.canvas!.dispatch("webglcontextlost");
    }
    for (let i = 0; i < 3; i++) r.step(d);
    expect(r.errors).toEqual([]);
    expect(first.every((m) => m.disposed)).toBe(true);
    expect(first.map((m) => m.canvas!.listenerCount("webglcontextlost"))).toEqual([0, 0, 0]);
    // The same renderers again, not starfields, each drawing from the next update on.
    expect(r.made.slice(3).map((m) => m.id)).toEqual(["three", "shader", "shader"]);
    expect(r.byKey("shader:tunnel")[1].updates).toHaveLength(3);
    expect(r.byKey("shader:silk")[1].updates).toHaveLength(3);
    expect(r.made.slice(3).every((m) => m.canvas !== null && !first.some((f) => f.canvas === m.canvas))).toBe(true);
  });

  it("a rebuild after a lost context that cannot attach is a failure: said once, shown as a starfield", () => {
    let broken = false;
    const r = rig({ fail: (w) => broken && w.mode === TUNNEL.mode });
    r.step(dir(TUNNEL));
    broken = true;
    r.made[0].canvas!.dispatch("webglcontextlost");
    r.step(dir(TUNNEL));
    r.step(dir(TUNNEL));
    expect(r.errors).toEqual([["shader:tunnel", "shader cannot start"]]);
    expect(r.made.map((m) => m.id)).toEqual(["shader", "shader", "starfield"]);
  });

  it("the output's own context loss is said once, pauses the finish and rebuilds the post effects on restore", () => {
    let built = 0;
    const errors: string[] = [];
    const finished: number[] = [];
    const host = new VisualHost({
      createCanvas: (w, h) => new FakeCanvas(w, h).asCanvas,
      modeFactory: (w) => new FakeMode(w.mode),
      postfxFactory: () => {
        const n = ++built;
        return { render: () => finished.push(n), dispose: () => {} };
      },
      onModeError: (key, err) => errors.push(`${key}: ${(err as Error).message}`),
    });
    const output = new FakeCanvas();
    host.attach(output.asCanvas);
    const step = () => {
      host.update(musicFrame(0), dir(TUNNEL), 1 / 60, 0, 64, 36);
      host.render();
    };
    step();
    output.dispatch("webglcontextlost");
    output.dispatch("webglcontextlost");
    step();
    step();
    output.dispatch("webglcontextrestored");
    step();
    expect(errors).toEqual(["postfx: output WebGL context lost"]);
    expect(finished).toEqual([1, 2]);
    host.dispose();
    expect(output.listenerCount("webglcontextlost")).toBe(0);
    expect(output.listenerCount("webglcontextrestored")).toBe(0);
  });

  it("a loss after the slot is gone is ignored", () => {
    const r = rig();
    r.step(dir(TUNNEL));
    r.step(dir(SILK));
    r.made[0].canvas!.dispatch("webglcontextlost");
    r.step(dir(SILK));
    expect(r.errors).toEqual([]);
  });

  it("post effects that cannot start are reported under \"postfx\" and frames are copied as they are", () => {
    const r = rig({ postfxThrows: true });
    r.step(dir(STARS));
    expect(r.errors).toEqual([["postfx", "PostFX: WebGL unavailable"]]);
    const out = r.output.ctx!;
    expect(out.calls.map((c) => c.op)).toEqual(["clearRect", "drawImage"]);
    expect([r.output.width, r.output.height]).toEqual([320, 180]);
  });

  it("without a 2D context for the scene canvas, render throws", () => {
    const host = new VisualHost({
      createCanvas: (w, h) => new FakeCanvas(w, h, false).asCanvas,
      modeFactory: (w) => new FakeMode(w.mode),
      postfxFactory: () => ({ render() {}, dispose() {} }),
    });
    host.attach(new FakeCanvas().asCanvas);
    host.update(musicFrame(0), dir(STARS), 1 / 60, 0, 64, 36);
    expect(() => host.render()).toThrow(new Error("VisualHost: 2D context unavailable for the scene canvas"));
  });

  it("an error of the mode factory itself reaches the caller", () => {
    const host = new VisualHost({
      modeFactory: () => {
        throw new Error("no such family");
      },
      postfxFactory: () => ({ render() {}, dispose() {} }),
      createCanvas: (w, h) => new FakeCanvas(w, h).asCanvas,
    });
    expect(() => host.update(musicFrame(0), dir(STARS), 1 / 60, 0, 64, 36)).toThrow("no such family");
  });
});

describe("building and freezing", () => {
  afterEach(() => vi.restoreAllMocks());

  it("each step gives the starts in progress a share of 8 ms: on screen, incoming, built ahead; the first always moves on", () => {
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    const STARSHIP = byId("starship");
    const VALLEY = byId("lost-valley");
    const r = rig({ notReady: new Set(["three:reef", "three:starship", "three:dinos"]) });
    const d = dir(REEF, { nextWorld: STARSHIP, prewarmWorld: VALLEY, blend: 0.2 });
    const [reef, ship, valley] = [REEF, STARSHIP, VALLEY].map((w) => {
      r.step(d);
      return r.byKey(modeKey(w))[0];
    });
    for (const m of [reef, ship, valley]) m.prepares.length = 0;
    const share = (costs: number[]) => {
      [reef, ship, valley].forEach((m, i) => (m.prepareCost = costs[i]));
      r.step(d);
      const got = [reef, ship, valley].map((m) => m.prepares.slice());
      for (const m of [reef, ship, valley]) m.prepares.length = 0;
      return got;
    };
    // What is left of the share goes on down the line; a piece longer than the share still runs.
    expect(share([3, 3, 3])).toEqual([[8], [5], [2]]);
    expect(share([20, 3, 3])).toEqual([[8], [], []]);
    reef.isReady = true;
    expect(share([0, 20, 3])).toEqual([[], [8], []]);
    ship.isReady = true;
    expect(share([0, 0, 30])).toEqual([[], [], [8]]);
    valley.isReady = true;
    expect(share([0, 0, 0])).toEqual([[], [], []]);
  });

  it("awaitingBuild holds while the incoming renderer is not ready; the outgoing shows alone until it is", () => {
    const r = rig({ notReady: new Set(["three:reef"]) });
    r.step(dir(STARS));
    expect(r.host.awaitingBuild()).toBe(false);
    r.step(dir(STARS, { nextWorld: REEF, blend: 0.3 }));
    expect(r.host.awaitingBuild()).toBe(true);
    const reef = r.byKey("three:reef")[0];
    expect(reef.updates).toHaveLength(1);
    expect(reef.renders).toBe(0);
    expect(sceneCtx(r).ops("drawImage").at(-1)!.args).toEqual([r.made[0].canvas, 0, 0]);
    reef.isReady = true;
    r.step(dir(STARS, { nextWorld: REEF, blend: 0.4 }));
    expect(r.host.awaitingBuild()).toBe(false);
    expect(reef.renders).toBe(1);
    expect(sceneCtx(r).ops("drawImage").at(-1)!.globalAlpha).toBe(0.4);
  });

  it("freezeOutgoing stops the outgoing world once the incoming one is ready and still draws its last picture", () => {
    const r = rig({ freezeOutgoing: true, notReady: new Set(["shader:silk"]) });
    r.step(dir(TUNNEL));
    r.step(dir(TUNNEL, { nextWorld: SILK, blend: 0.2 }));
    const [tunnel, silk] = r.made;
    expect([tunnel.updates.length, tunnel.renders]).toEqual([2, 2]);
    silk.isReady = true;
    r.step(dir(TUNNEL, { nextWorld: SILK, blend: 0.5 }));
    r.step(dir(TUNNEL, { nextWorld: SILK, blend: 0.6 }));
    expect([tunnel.updates.length, tunnel.renders]).toEqual([2, 2]);
    expect(silk.renders).toBe(2);
    const last = sceneCtx(r).ops("drawImage").slice(-2);
    expect(last.map((c) => c.args[0])).toEqual([tunnel.canvas, silk.canvas]);
  });

  it("the post effects get time, intensity and the hit pulse, and a 3D world's own bloom settings", () => {
    const r = rig();
    r.host.update(musicFrame(1, [], [event({ amp: 0.8 })]), dir(STARS), 0.1, 1, 320, 180);
    r.host.render();
    r.host.update(musicFrame(1.1), dir(REEF), 0.1, 1.1, 320, 180);
    r.host.render();
    expect(r.frames[0]).toEqual({ time: 1, intensity: 0.4, pulse: 0.8 });
    expect(r.frames[1].pulse).toBeCloseTo(0.8 * Math.exp(-0.1 / 0.12), 12);
    expect(r.frames[1]).toMatchObject({ bloom: 0.3, threshold: 0.82 });
  });

  it("renders nothing before the first update or without an output canvas", () => {
    const r = rig();
    r.host.render();
    expect(r.canvases).toHaveLength(0);
    expect(r.host.activeModes()).toEqual([]);
  });
});

describe("releaseCanvasContext", () => {
  const canvasWith = (held: "2d" | "webgl2" | null) => {
    const asked: string[] = [];
    let lost = 0;
    const gl = { isContextLost: () => false, getExtension: () => ({ loseContext: () => lost++ }) };
    let kind = held;
    const c = {
      asked,
      lost: () => lost,
      getContext(k: string) {
        asked.push(k);
        if (kind === null) kind = k as "2d" | "webgl2"; // a canvas with none makes the one asked for
        if (k !== kind) return null;
        return k === "2d" ? {} : gl;
      },
    };
    return c;
  };

  it.each([
    ["no context: makes no WebGL one (it could push out a live one)", null, ["2d"], 0],
    ["a 2D context: left as it is", "2d", ["2d"], 0],
    ["a WebGL2 context: given back", "webgl2", ["2d", "webgl2"], 1],
  ] as const)("a canvas with %s", async (_l, held, asked, lost) => {
    const { releaseCanvasContext } = await import("../../src/internal/gl");
    const c = canvasWith(held);
    releaseCanvasContext(c);
    expect(c.asked).toEqual(asked);
    expect(c.lost()).toBe(lost);
  });
});

describe("VisualHost: a quality step", () => {
  it("keeps a 2D renderer's picture, scaled to the new size, so trails survive", () => {
    const r = rig();
    r.host.update(musicFrame(0), dir(STARS), 1 / 60, 0, 320, 180);
    r.host.render();
    const slot = r.made[0].canvas!;
    r.host.update(musicFrame(0.02), dir(STARS), 1 / 60, 0.02, 288, 160);
    expect([slot.width, slot.height]).toEqual([288, 160]);
    const back = slot.ctx!.ops("drawImage").at(-1)!;
    expect(back.args.slice(1)).toEqual([0, 0, 320, 180, 0, 0, 288, 160]);
    const scratch = back.args[0] as FakeCanvas;
    expect(scratch.ctx!.ops("drawImage").at(-1)!.args[0]).toBe(slot);
  });
});
