import { describe, expect, it } from "vitest";
import {
  Canvas2DMode,
  createMode,
  createVisual,
  expandPan,
  FALLBACK_RENDER_PARAMS,
  hasVisualFactory,
  hsla,
  overallPan,
  registerVisualFactory,
  type Canvas2DContext,
  type ModeCanvas,
  type ModeInput,
  type RenderParams,
  type VisualMode,
  type World,
} from "@tavro/engine";
import { frameAt, worldOfEnergy } from "../director/frames";

/** Records what the base hands to the mode's own steps. */
class Probe extends Canvas2DMode {
  readonly id: string;
  painted: { w: number; h: number; look: RenderParams }[] = [];
  stepped = 0;
  constructor(id = "probe") {
    super();
    this.id = id;
  }
  protected step(): void {
    this.stepped++;
  }
  protected paint(_ctx: Canvas2DContext): void {
    this.painted.push({ w: this.width, h: this.height, look: this.render2d });
  }
}

// The test machine has no canvas; a stand-in that answers (or refuses) a 2D context.
const canvas = (ctx: object | null) => ({ getContext: (kind: string) => (kind === "2d" ? ctx : null) }) as unknown as ModeCanvas;

const world = (mode: string, over: Partial<World> = {}): World => ({ ...worldOfEnergy("w", 0.5), mode, ...over });

describe("family registry", () => {
  it("serves a registered family, replaces on re-registration and falls back to the starfield", () => {
    const made: string[] = [];
    const factory = (tag: string) => (w: World): VisualMode => {
      made.push(`${tag}:${w.id}`);
      return new Probe(tag);
    };
    registerVisualFactory("starfield", factory("stars"));
    registerVisualFactory("lava", factory("lava-1"));
    registerVisualFactory("lava", factory("lava-2"));

    expect(hasVisualFactory("lava")).toBe(true);
    expect(hasVisualFactory("polka")).toBe(false);
    expect(createVisual(world("lava")).id).toBe("lava-2");
    expect(createVisual(world("polka", { id: "p" })).id).toBe("stars");
    expect(createMode).toBe(createVisual);
    expect(made).toEqual(["lava-2:w", "stars:p"]);
  });
});

describe("Canvas2DMode", () => {
  const input = (over: Partial<ModeInput> = {}): ModeInput => ({
    frame: frameAt(1),
    render: { ...FALLBACK_RENDER_PARAMS, hueBase: 10 },
    dt: 1 / 60,
    timeSec: 1,
    width: 640,
    height: 360,
    ...over,
  });

  it("draws with the fallback look at 0 × 0 before any update, then with the input's", () => {
    const m = new Probe();
    m.attach(canvas({}));
    m.render();
    m.update(input());
    m.render();
    expect(m.painted[0]).toEqual({ w: 0, h: 0, look: FALLBACK_RENDER_PARAMS });
    expect(m.painted[1]).toEqual({ w: 640, h: 360, look: input().render });
    expect(m.stepped).toBe(1);
  });

  it("says which mode lacks a 2D context, and paints nothing unattached or disposed", () => {
    const m = new Probe("rings");
    expect(() => m.attach(canvas(null))).toThrow(new Error("rings: 2D context unavailable"));
    m.render();
    m.attach(canvas({}));
    m.dispose();
    m.render();
    expect(m.painted).toEqual([]);
  });

  it("has the documented fallback look", () => {
    expect(FALLBACK_RENDER_PARAMS).toEqual({
      hueBase: 220, hueRange: 120, saturation: 70, lightness: 60, bg: { r: 8, g: 8, b: 14 },
      travelBase: 1, travelEnergy: 2, scatter: 1, starDensity: 0.9, intensity: 0, density: 0, richness: 0.5,
    });
  });
});

describe("2D drawing helpers", () => {
  it("builds unrounded hsla colours", () => {
    expect(hsla(212.5, 70.25, 60, 0.125)).toBe("hsla(212.5, 70.25%, 60%, 0.125)");
  });

  it.each([
    [0.25, undefined, 0.5],
    [-0.25, undefined, -0.5],
    [0, undefined, 0],
    [-3, undefined, -1],
    [0.5, 2, 0.25],
  ])("expands pan %f (exponent %s) to %f", (pan, e, out) => {
    expect(expandPan(pan, e)).toBeCloseTo(out, 12);
  });

  it("weighs the voices' pans by amplitude, 0 when nearly silent", () => {
    expect(overallPan([{ pan: 1, amp: 0.3 }, { pan: -1, amp: 0.1 }])).toBeCloseTo(0.5, 12);
    expect(overallPan([{ pan: 1, amp: 0.0005 }])).toBe(0);
    expect(overallPan([])).toBe(0);
  });
});
