// Test page of the picture rig: mounts the visual host (with the front end's
// mode factory) on a page canvas and steps it with a scripted sequence of
// musical frames on virtual time: frame i is at i / 60 s, whatever the wall
// clock does, so pictures are repeatable and slow software rendering only
// makes a run take longer. The test drives it through `window.rig`.

import {
  endGlows,
  hsla,
  modeKey,
  GLOW_HUE_STEP,
  GLOW_SAT_STEP,
  PaintCache,
  paintGlow,
  PostFX,
  registerVisualFactory,
  registerWorld,
  silentCalibratedFeatures,
  SyntheticMusic,
  VisualHost,
  WORLDS,
  worldRenderParams,
  type DirectorState,
  type ModeCanvas,
  type MusicalFrame,
  type SpectralVoice,
  type VisualMode,
  type World,
} from "@tavro/engine";
import { otaModeFactory } from "@tavro/ota-client";

// Called through .call on page canvases; typed by context name only, since the WebGPU typings
// of the 3D add-ons make the method's last overload the WebGPU one.
const realGetContext = HTMLCanvasElement.prototype.getContext as (this: HTMLCanvasElement, id: string) => RenderingContext | null;

export type MusicKind = "demo" | "silence" | "hits";
/** One kind for the whole run, or sections each starting at `from` seconds. */
export type MusicScript = MusicKind | { from: number; music: MusicKind }[];

export interface MountOptions {
  width?: number;
  height?: number;
  /** "real": the post-effects chain; "fail": its start is made to fail (the output canvas already holds a 2D context). */
  postfx?: "real" | "fail" | "fail-after-gl";
  /** Hide WebGL2 from the renderers' canvases, as on a WebGL1-only machine. */
  webgl1?: boolean;
  freezeOutgoing?: boolean;
}

export interface RunOptions {
  frames: number;
  world: string | World;
  next?: string | World | null;
  prewarm?: string | World | null;
  blend?: number;
  music?: MusicScript;
  /** Size per frame (index within this run), for resize tests. */
  size?: (i: number) => [number, number];
}

export interface PictureStats {
  width: number;
  height: number;
  /** Mean of R, G, B over the picture, 0..255. */
  mean: number;
  /** Every fourth pixel's RGB, for comparisons in the test. */
  sample: number[];
}

const silentFrame = (t: number): MusicalFrame => ({
  timeSec: t, voices: [], panEvents: [], energy: 0, width: 0, bass: 0, brightness: 0, panSpread: 0, tonality: 0,
  dynamics: 0, onsetDensity: 0, activeVoices: 0, buildArc: 0, chroma: new Array(12).fill(0),
  key: { tonic: 0, mode: "major", strength: 0 }, cal: { ...silentCalibratedFeatures(), energy: 0, bass: 0, brightness: 0 },
});

/** Every voice sounding, all onsets on each half second: a loud, busy passage. */
function hitsFrame(t: number, prevT: number): MusicalFrame {
  const onset = Math.floor(t * 2) > Math.floor(prevT * 2);
  const voices: SpectralVoice[] = Array.from({ length: 16 }, (_, i) => ({
    index: i, freq: i / 16, amp: 0.6, pan: Math.sin(i * 1.3) * 0.8, logCrest: 1.78, tonal: (i % 3) / 2, onset, onsetStrength: onset ? 0.9 : 0,
  }));
  const f = silentFrame(t);
  f.voices = voices;
  f.panEvents = onset ? voices.map((v) => ({ voice: v.index, pan: v.pan, freq: v.freq, amp: v.amp, tonal: v.tonal, timeSec: t })) : [];
  f.cal = { ...f.cal, energy: 0.9, bass: 0.8, brightness: 0.7 };
  f.buildArc = 0.5;
  return f;
}


const worldOf = (w: string | World): World => {
  if (typeof w !== "string") return w;
  const found = WORLDS.find((x) => x.id === w);
  if (!found) throw new Error(`no world ${w}`);
  return found;
};

class PictureRig {
  host: VisualHost | null = null;
  output: HTMLCanvasElement | null = null;
  postfx: PostFX | null = null;
  errors: [string, string][] = [];
  /** Render key → the canvas its renderer attached to (the latest one). */
  canvases = new Map<string, ModeCanvas>();
  /** Render key → the kind of context on that canvas after attaching. */
  contexts = new Map<string, string>();
  private frameIndex = 0;
  private demo = new SyntheticMusic();
  private lastT = 0;
  private opts: Required<Pick<MountOptions, "width" | "height">> = { width: 160, height: 90 };

  mount(options: MountOptions = {}): void {
    this.unmount();
    this.opts = { width: options.width ?? 160, height: options.height ?? 90 };
    this.errors = [];
    this.canvases.clear();
    this.contexts.clear();
    this.frameIndex = 0;
    this.demo = new SyntheticMusic();
    const output = document.createElement("canvas");
    document.body.appendChild(output);
    this.output = output;
    if (options.postfx === "fail") output.getContext("2d");
    const webgl1 = !!options.webgl1;
    this.host = new VisualHost({
      createCanvas: (w, h) => {
        const c = document.createElement("canvas");
        c.width = Math.max(1, w);
        c.height = Math.max(1, h);
        if (webgl1) {
          const real = c.getContext.bind(c) as (k: string, a?: unknown) => RenderingContext | null;
          (c as unknown as { getContext: unknown }).getContext = (k: string, a?: unknown) => (k === "webgl2" ? null : real(k, a));
        }
        return c;
      },
      modeFactory: (world) => this.watch(world, otaModeFactory(world)),
      postfxFactory: (canvas) => {
        if (options.postfx === "fail-after-gl") {
          // A chain that took the canvas's WebGL context and then failed (a shader that would not compile).
          (canvas as HTMLCanvasElement).getContext("webgl2");
          throw new Error("PostFX composite: compile failed");
        }
        return (this.postfx = new PostFX(canvas));
      },
      onModeError: (key, err) => this.errors.push([key, err instanceof Error ? err.message : String(err)]),
      freezeOutgoing: options.freezeOutgoing,
    });
    this.host.attach(output);
  }

  private watch(world: World, mode: VisualMode): VisualMode {
    const key = modeKey(world);
    const attach = mode.attach.bind(mode);
    mode.attach = (canvas: ModeCanvas) => {
      attach(canvas);
      this.canvases.set(key, canvas);
      const c = canvas as HTMLCanvasElement;
      const real = realGetContext;
      const kind = real.call(c, "2d") ? "2d" : real.call(c, "webgl2") ? "webgl2" : real.call(c, "webgl") ? "webgl" : "none";
      this.contexts.set(key, kind);
    };
    return mode;
  }

  private frame(t: number, music: MusicScript): MusicalFrame {
    let kind: MusicKind = "silence";
    if (typeof music === "string") kind = music;
    else for (const s of music) if (t >= s.from) kind = s.music;
    const prev = this.lastT;
    this.lastT = t;
    // The groove is asked every frame so its beat crossings stay in step across sections.
    const demo = this.demo.frame(t);
    return kind === "demo" ? demo : kind === "hits" ? hitsFrame(t, prev) : silentFrame(t);
  }

  /** Steps `frames` frames on virtual time and returns statistics of the last picture. */
  run(o: RunOptions): PictureStats {
    const host = this.host;
    if (!host) throw new Error("mount first");
    const world = worldOf(o.world);
    const next = o.next ? worldOf(o.next) : null;
    const prewarm = o.prewarm ? worldOf(o.prewarm) : null;
    const dt = 1 / 60;
    let w = this.opts.width;
    let h = this.opts.height;
    for (let i = 0; i < o.frames; i++) {
      const t = this.frameIndex++ / 60;
      const frame = this.frame(t, o.music ?? "demo");
      const intensity = Math.min(1, frame.cal.energy * 0.8 + 0.1);
      const dir: DirectorState = {
        archetype: world.archetype,
        membership: { mainstream: 0.2, acoustic: 0.2, bassGroove: 0.2, mellow: 0.2, extreme: 0.2 },
        world, nextWorld: next, prewarmWorld: prewarm, blend: o.blend ?? 0,
        intensity, density: 0.5, richness: 0.6, buildArc: frame.buildArc,
        render: worldRenderParams(world, intensity, 0.5, 0.6),
      };
      if (o.size) [w, h] = o.size(i);
      host.update(frame, dir, dt, t, w, h);
      host.render();
    }
    return this.stats();
  }

  /** The output picture, read back in the task that drew it. */
  stats(): PictureStats {
    const src = this.output!;
    const c = document.createElement("canvas");
    c.width = src.width;
    c.height = src.height;
    const ctx = c.getContext("2d", { willReadFrequently: true })!;
    ctx.drawImage(src, 0, 0);
    const data = ctx.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    const sample: number[] = [];
    for (let i = 0; i < data.length; i += 4) {
      sum += data[i] + data[i + 1] + data[i + 2];
      if ((i / 4) % 4 === 0) sample.push(data[i], data[i + 1], data[i + 2]);
    }
    return { width: c.width, height: c.height, mean: sum / (3 * (data.length / 4)), sample };
  }

  /**
   * Paints the same additive glows twice on a dark 160 × 90 canvas: once with
   * a gradient and a path made for each, once through a paint cache; returns
   * both pictures' RGB, how many gradients the cache made and how many
   * different glows there are.
   */
  glowPair(): { direct: number[]; cached: number[]; made: number; distinct: number } {
    const marks = Array.from({ length: 40 }, (_, i) => ({
      x: 8 + ((i * 37) % 150), y: 6 + ((i * 23) % 80), r: 3 + (i % 7) * 4,
      h: 130.3 + (i % 5) * 41.7, s: 55.25 + (i % 3) * 12.1, l: 60, edge: i % 2 ? -6 : -10,
      a: 0.2 + (i % 4) * 0.15, mid: i % 3 === 0 ? 0.1 + (i % 4) * 0.1 : -1,
    }));
    // The cache keeps glows to steps of hue and saturation; the direct painting takes the same steps.
    const step = (v: number, by: number) => Math.round(v / by) * by;
    const hue = (m: (typeof marks)[number]) => step(m.h, GLOW_HUE_STEP);
    const sat = (m: (typeof marks)[number]) => step(m.s, GLOW_SAT_STEP);
    const paint = (cached: boolean) => {
      const c = document.createElement("canvas");
      c.width = 160;
      c.height = 90;
      const ctx = c.getContext("2d", { willReadFrequently: true })!;
      ctx.fillStyle = "rgb(6, 8, 14)";
      ctx.fillRect(0, 0, 160, 90);
      ctx.globalCompositeOperation = "lighter";
      const cache = new PaintCache();
      let made = 0;
      const create = ctx.createRadialGradient.bind(ctx);
      ctx.createRadialGradient = (...a: Parameters<typeof create>) => (made++, create(...a));
      for (const m of marks) {
        for (let pass = 0; pass < 2; pass++) {
          if (cached) {
            paintGlow(ctx, cache.glow(ctx, m.h, m.s, m.l, m.edge, m.mid, 0.55), m.x, m.y, m.r, m.a);
            continue;
          }
          const g = ctx.createRadialGradient(m.x, m.y, 0, m.x, m.y, m.r);
          g.addColorStop(0, hsla(hue(m), sat(m), m.l, m.a));
          if (m.mid >= 0) g.addColorStop(m.mid, hsla(hue(m), sat(m), m.l, m.a * 0.55));
          g.addColorStop(1, hsla(hue(m), sat(m), m.l + m.edge, 0));
          ctx.fillStyle = g;
          ctx.beginPath();
          ctx.arc(m.x, m.y, m.r, 0, Math.PI * 2);
          ctx.fill();
        }
      }
      endGlows(ctx);
      ctx.globalCompositeOperation = "source-over";
      const data = ctx.getImageData(0, 0, 160, 90).data;
      const rgb: number[] = [];
      for (let i = 0; i < data.length; i += 4) rgb.push(data[i], data[i + 1], data[i + 2]);
      return { rgb, made };
    };
    const direct = paint(false);
    const cached = paint(true);
    const distinct = new Set(marks.map((m) => [hue(m), sat(m), m.l, m.edge, m.mid].join())).size;
    return { direct: direct.rgb, cached: cached.rgb, made: cached.made, distinct };
  }

  /** Loses the WebGL context of a renderer's canvas, as a driver reset would. */
  loseContext(key: string): boolean {
    const c = this.canvases.get(key) as HTMLCanvasElement | undefined;
    if (!c) return false;
    // Listeners run in the order they were added: the renderer's own has run when this one does.
    c.addEventListener("webglcontextlost", () => this.contextsLost++, { once: true });
    const real = realGetContext;
    const gl = (real.call(c, "webgl2") ?? real.call(c, "webgl")) as WebGLRenderingContext | null;
    const ext = gl?.getExtension("WEBGL_lose_context");
    ext?.loseContext();
    return !!ext;
  }

  /** How many renderer contexts lost by `loseContext` have announced it. */
  contextsLost = 0;

  private outputExt: WEBGL_lose_context | null = null;
  /** How many times the output's context came back. */
  outputRestored = 0;

  /** Loses the output canvas's own WebGL context. */
  loseOutput(): boolean {
    const c = this.output!;
    c.addEventListener("webglcontextrestored", () => this.outputRestored++);
    const gl = (realGetContext.call(c, "webgl2") ?? realGetContext.call(c, "webgl")) as WebGLRenderingContext | null;
    this.outputExt = gl?.getExtension("WEBGL_lose_context") ?? null;
    this.outputExt?.loseContext();
    return !!this.outputExt;
  }

  restoreOutput(): void {
    this.outputExt?.restoreContext();
  }

  unmount(): void {
    this.host?.dispose();
    this.host = null;
    this.postfx = null;
    if (this.output) {
      // The output canvas is ours here: give its context back so runs do not pile up contexts.
      const gl = (realGetContext.call(this.output, "webgl2") ?? realGetContext.call(this.output, "webgl")) as WebGLRenderingContext | null;
      gl?.getExtension("WEBGL_lose_context")?.loseContext();
      this.output.remove();
      this.output = null;
    }
  }
}

// Two worlds of their own render keys that draw the very same picture: a fade
// between them must look like either.
registerVisualFactory("twin", () => otaModeFactory({ ...WORLDS.find((w) => w.id === "liquid-dream")!, id: "twin-shader" }));
for (const id of ["twin-a", "twin-b"]) {
  registerWorld({ ...WORLDS.find((w) => w.id === "liquid-dream")!, id, name: id, mode: "twin" });
}

const rig = new PictureRig();
(window as unknown as { rig: PictureRig }).rig = rig;
(window as unknown as { rigReady: boolean }).rigReady = true;
