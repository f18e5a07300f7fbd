// Turns the director's state into pixels: one visual mode per render key (the
// world on screen, the incoming world of a cross-fade and a world built ahead
// of its cut), a cross-fade composited on a 2D scene canvas, and the post
// effects onto the output canvas. A renderer that fails never stops the show:
// it is reported once and its world shows as a starfield. A renderer whose WebGL
// context the browser took back is built again, unreported.

import type { MusicalFrame } from "../analysis/frame";
import { modeKey, worldRenderParams } from "../director/catalogue";
import type { DirectorState, World } from "../director/world";
import { releaseCanvasContext } from "../internal/gl";
import { PlainCopy, PostFX, type PostFXParams, type PostFXSource } from "../postfx/postfx";
import type { Canvas2DContext } from "../visualModes/canvas2d";
import type { ModeCanvas, ModeInput, VisualMode } from "../visualModes/contract";
import { createMode } from "../visualModes/registry";

/** What the host needs of a post-effects chain. */
export interface PostEffects {
  render(source: PostFXSource, w: number, h: number, params: PostFXParams): void;
  dispose(): void;
}

export interface VisualHostOptions {
  /** Makes the per-mode canvases and the scene canvas. */
  createCanvas?: (w: number, h: number) => ModeCanvas;
  modeFactory?: (world: World) => VisualMode;
  /** May throw; the host then copies frames without effects. */
  postfxFactory?: (canvas: ModeCanvas) => PostEffects;
  /** Told about every renderer that fails, and about post effects that cannot start (key "postfx"). */
  onModeError?: (key: string, error: unknown) => void;
  /** The outgoing world stops once the incoming one is ready; its last picture is faded out. */
  freezeOutgoing?: boolean;
}

interface Slot {
  mode: VisualMode;
  canvas: ModeCanvas;
  /** Set by the canvas's context-loss event; the slot is built again on the next update. */
  lost: boolean;
  unwatch: () => void;
  world: World;
  /** The starfield standing in for a failed renderer: its own failure propagates. */
  standIn: boolean;
}

/** The bloom 3D worlds get: they carry their own. */
const THREE_POSTFX = Object.freeze({ bloom: 0.3, threshold: 0.82 });
const PULSE_DECAY_SEC = 0.12;
/**
 * What one step gives the starts in progress, ms: the world on screen goes on at its pace and
 * a start still moves on by at least one piece a step, so it ends however busy the page is.
 */
const START_SHARE_MS = 8;

function defaultCanvas(w: number, h: number): ModeCanvas {
  const width = Math.max(1, Math.floor(w));
  const height = Math.max(1, Math.floor(h));
  if (typeof document !== "undefined") {
    const c = document.createElement("canvas");
    c.width = width;
    c.height = height;
    return c;
  }
  return new OffscreenCanvas(width, height);
}

type Drawable = CanvasImageSource & { width: number; height: number };

export class VisualHost {
  private readonly createCanvas: (w: number, h: number) => ModeCanvas;
  private readonly modeFactory: (world: World) => VisualMode;
  private readonly postfxFactory: (canvas: ModeCanvas) => PostEffects;
  private readonly onModeError: (key: string, error: unknown) => void;
  private readonly freezeOutgoing: boolean;

  private readonly slots = new Map<string, Slot>();
  private scene: ModeCanvas | null = null;
  private sceneCtx: Canvas2DContext | null = null;
  private output: ModeCanvas | null = null;
  private postfx: PostEffects | null = null;
  private outputCtx: Canvas2DContext | null = null;
  /** The picture without effects through the output's WebGL context, when the chain failed after taking it. */
  private plain: PlainCopy | null = null;
  /** The output canvas's WebGL context is lost: nothing can draw until it is restored. */
  private outputLost = false;
  private unwatchOutput: () => void = () => {};
  /** Holds a 2D renderer's picture while its canvas is resized. */
  private scratch: ModeCanvas | null = null;
  private w = 1;
  private h = 1;
  private outKey = "";
  private inKey: string | null = null;
  private preKey: string | null = null;
  private blend = 0;
  private pulse = 0;
  private intensity = 0;
  private time = 0;

  constructor(options: VisualHostOptions = {}) {
    this.createCanvas = options.createCanvas ?? defaultCanvas;
    this.modeFactory = options.modeFactory ?? ((world) => createMode(world));
    this.postfxFactory = options.postfxFactory ?? ((canvas) => new PostFX(canvas));
    this.onModeError = options.onModeError ?? (() => {});
    this.freezeOutgoing = options.freezeOutgoing ?? false;
  }

  attach(canvas: ModeCanvas): void {
    this.output = canvas;
    this.startFinish(canvas);
    const target = canvas as Partial<EventTarget>;
    if (typeof target.addEventListener === "function" && typeof target.removeEventListener === "function") {
      const onLost = (ev?: Event) => {
        // Without this the browser never gives the context back.
        ev?.preventDefault?.();
        if (this.outputLost) return;
        this.outputLost = true;
        this.onModeError("postfx", new Error("output WebGL context lost"));
      };
      const onRestored = () => {
        if (!this.outputLost || this.output !== canvas) return;
        this.outputLost = false;
        // Everything the chain held went with the old context (deleting its objects in
        // the new one would only draw warnings): forget it and build it again.
        this.postfx = null;
        this.plain = null;
        this.outputCtx = null;
        this.startFinish(canvas);
      };
      target.addEventListener("webglcontextlost", onLost);
      target.addEventListener("webglcontextrestored", onRestored);
      this.unwatchOutput = () => {
        target.removeEventListener!("webglcontextlost", onLost);
        target.removeEventListener!("webglcontextrestored", onRestored);
      };
    }
  }

  /**
   * The post-effects chain on the output canvas, else a plain copy: through a 2D context,
   * or through the WebGL context that the failed chain already took (which leaves the
   * canvas no 2D one), so a failed chain still leaves a picture.
   */
  private startFinish(canvas: ModeCanvas): void {
    try {
      this.postfx = this.postfxFactory(canvas);
      return;
    } catch (err) {
      this.postfx = null;
      this.onModeError("postfx", err);
    }
    this.outputCtx = canvas.getContext("2d") as Canvas2DContext | null;
    if (this.outputCtx) return;
    try {
      this.plain = new PlainCopy(canvas);
    } catch {
      this.plain = null;
    }
  }

  private dropFinish(): void {
    try {
      this.postfx?.dispose();
      this.plain?.dispose();
    } catch {
      // Its context is gone; so are its resources.
    }
    this.postfx = null;
    this.plain = null;
    this.outputCtx = null;
  }

  update(frame: MusicalFrame, dir: DirectorState, dt: number, timeSec: number, w: number, h: number): void {
    this.w = Math.max(1, Math.floor(w));
    this.h = Math.max(1, Math.floor(h));
    this.time = timeSec;
    this.intensity = dir.intensity;
    let hit = 0;
    for (const e of frame.panEvents) if (e.amp > hit) hit = e.amp;
    this.pulse = Math.max(hit, this.pulse * Math.exp(-dt / PULSE_DECAY_SEC));

    const outKey = modeKey(dir.world);
    const inKey = dir.nextWorld ? modeKey(dir.nextWorld) : null;
    const preKey = dir.prewarmWorld ? modeKey(dir.prewarmWorld) : null;
    this.outKey = outKey;
    this.inKey = inKey;
    this.preKey = preKey;
    this.blend = dir.blend;
    const different = inKey !== null && inKey !== outKey;

    for (const [key, slot] of this.slots) {
      if (key !== outKey && key !== inKey && key !== preKey) this.drop(key, slot);
    }
    for (const [key, slot] of this.slots) if (slot.lost) this.replaceLost(key, slot);

    if (preKey !== null && preKey !== outKey && preKey !== inKey && dir.prewarmWorld) this.ensure(dir.prewarmWorld);

    const input = (world: World | null, look: DirectorState["render"]): ModeInput => ({
      frame,
      render: world ? worldRenderParams(world, dir.intensity, dir.density, dir.richness) : look,
      dt,
      timeSec,
      width: this.w,
      height: this.h,
    });

    this.ensure(dir.world);
    if (different && dir.nextWorld) {
      const incoming = this.ensure(dir.nextWorld);
      const frozen = this.freezeOutgoing && incoming.mode.isReady !== false;
      if (!frozen) this.guarded(outKey, (m) => m.update(input(dir.world, dir.render)));
      this.guarded(inKey, (m) => m.update(input(dir.nextWorld, dir.render)));
    } else {
      this.guarded(outKey, (m) => m.update(input(null, dir.render)));
    }
    this.prepareStarts();
  }

  /**
   * The step's share for the starts in progress: the world on screen first, then the
   * incoming one, then the one built ahead. The first of them always moves on; the others
   * take what is left of the share.
   */
  private prepareStarts(): void {
    const end = performance.now() + START_SHARE_MS;
    let first = true;
    for (let i = 0; i < 3; i++) {
      const key = i === 0 ? this.outKey : i === 1 ? this.inKey : this.preKey;
      if (key === null || (i > 0 && key === this.outKey) || (i === 2 && key === this.inKey)) continue;
      const mode = this.slots.get(key)?.mode;
      if (!mode || mode.isReady !== false || !mode.prepare) continue;
      const left = end - performance.now();
      if (!first && left <= 0) return;
      first = false;
      this.guarded(key, (m) => m.prepare?.(Math.max(0, left)));
    }
  }

  /**
   * Runs a call on the slot's renderer. A renderer that throws while running is treated
   * like one that failed to attach: reported once, replaced by the starfield, which
   * takes the same call at once. The starfield's own failure propagates.
   */
  private guarded(key: string, call: (mode: VisualMode) => void): void {
    const slot = this.slots.get(key);
    if (!slot) return;
    try {
      call(slot.mode);
    } catch (err) {
      if (slot.standIn) throw err;
      this.onModeError(key, err);
      slot.unwatch();
      this.discard(slot.mode, slot.canvas);
      const stand = this.fallback(key, slot.world);
      this.slots.set(key, stand);
      call(stand.mode);
    }
  }

  render(): void {
    const out = this.slots.get(this.outKey);
    const output = this.output;
    if (!out || !output) return;
    const w = this.w;
    const h = this.h;

    if (!this.scene) {
      this.scene = this.createCanvas(w, h);
      this.sceneCtx = this.scene.getContext("2d") as Canvas2DContext | null;
    }
    const ctx = this.sceneCtx;
    if (!ctx) throw new Error("VisualHost: 2D context unavailable for the scene canvas");
    const scene = this.scene;
    if (scene.width !== w || scene.height !== h) {
      scene.width = w;
      scene.height = h;
    }
    ctx.clearRect(0, 0, w, h);

    const inKey = this.inKey !== null && this.inKey !== this.outKey ? this.inKey : null;
    const incoming = inKey !== null ? this.slots.get(inKey) : undefined;
    if (inKey !== null && incoming && incoming.mode.isReady !== false) {
      if (!this.freezeOutgoing) this.guarded(this.outKey, (m) => m.render());
      this.guarded(inKey, (m) => m.render());
      // The outgoing picture stays at full strength under the incoming one, so a fade
      // between two equal pictures keeps its brightness all the way through.
      ctx.globalAlpha = 1;
      ctx.drawImage(this.slots.get(this.outKey)!.canvas as Drawable, 0, 0, w, h);
      ctx.globalAlpha = this.blend;
      ctx.drawImage(this.slots.get(inKey)!.canvas as Drawable, 0, 0, w, h);
      ctx.globalAlpha = 1;
    } else {
      this.guarded(this.outKey, (m) => m.render());
      ctx.drawImage(this.slots.get(this.outKey)!.canvas as Drawable, 0, 0);
    }

    if (output.width !== w || output.height !== h) {
      output.width = w;
      output.height = h;
    }
    if (this.outputLost) return;
    if (this.postfx) {
      const params: PostFXParams = { time: this.time, intensity: this.intensity, pulse: this.pulse };
      if (this.outKey.startsWith("three:")) Object.assign(params, THREE_POSTFX);
      this.postfx.render(scene as PostFXSource, w, h, params);
    } else if (this.outputCtx) {
      this.outputCtx.clearRect(0, 0, w, h);
      this.outputCtx.drawImage(scene as Drawable, 0, 0);
    } else if (this.plain) {
      this.plain.render(scene as PostFXSource, w, h);
    }
  }

  /** The render keys in play: the outgoing key, and the incoming key when it differs. */
  activeModes(): string[] {
    const keys: string[] = [];
    if (this.outKey) keys.push(this.outKey);
    if (this.inKey !== null && this.inKey !== this.outKey) keys.push(this.inKey);
    return keys;
  }

  /** True while the incoming world has a renderer that cannot draw yet. */
  awaitingBuild(): boolean {
    if (this.inKey === null || this.inKey === this.outKey) return false;
    const slot = this.slots.get(this.inKey);
    return !!slot && slot.mode.isReady === false;
  }

  dispose(): void {
    for (const [key, slot] of this.slots) this.drop(key, slot);
    this.unwatchOutput();
    this.unwatchOutput = () => {};
    this.dropFinish();
    this.output = null;
    this.scratch = null;
    this.scene = null;
    this.sceneCtx = null;
  }

  private ensure(world: World): Slot {
    const key = modeKey(world);
    let slot = this.slots.get(key);
    if (slot) {
      if (slot.canvas.width !== this.w || slot.canvas.height !== this.h) this.resizeKeeping(slot.canvas);
      return slot;
    }
    const canvas = this.createCanvas(this.w, this.h);
    const mode = this.modeFactory(world);
    try {
      mode.attach(canvas);
      slot = this.slot(key, world, mode, canvas);
    } catch (err) {
      this.onModeError(key, err);
      this.discard(mode, canvas);
      slot = this.fallback(key, world);
    }
    this.slots.set(key, slot);
    return slot;
  }

  /**
   * Resizes a renderer's canvas to the current size. A 2D canvas keeps its picture,
   * scaled: the trail-based modes paint over their last frame, and a quality step of the
   * governor must not wipe their trails. (A WebGL canvas has no 2D context to ask.)
   */
  private resizeKeeping(canvas: ModeCanvas): void {
    const ow = canvas.width;
    const oh = canvas.height;
    let ctx: Canvas2DContext | null = null;
    try {
      ctx = canvas.getContext("2d") as Canvas2DContext | null;
    } catch {
      ctx = null;
    }
    if (ctx && ow > 0 && oh > 0) {
      const scratch = (this.scratch ??= this.createCanvas(ow, oh));
      if (scratch.width !== ow || scratch.height !== oh) {
        scratch.width = ow;
        scratch.height = oh;
      }
      const sctx = scratch.getContext("2d") as Canvas2DContext | null;
      if (sctx) {
        sctx.clearRect(0, 0, ow, oh);
        sctx.drawImage(canvas as Drawable, 0, 0);
        canvas.width = this.w;
        canvas.height = this.h;
        ctx.drawImage(scratch as Drawable, 0, 0, ow, oh, 0, 0, this.w, this.h);
        return;
      }
    }
    canvas.width = this.w;
    canvas.height = this.h;
  }

  /**
   * The starfield in place of a world whose renderer failed, on a canvas of its
   * own: the failed renderer may have taken the first canvas's only context kind.
   */
  private fallback(key: string, world: World): Slot {
    const canvas = this.createCanvas(this.w, this.h);
    const mode = this.modeFactory({ ...world, mode: "starfield" });
    mode.attach(canvas);
    const slot = this.slot(key, world, mode, canvas);
    slot.standIn = true;
    return slot;
  }

  private slot(key: string, world: World, mode: VisualMode, canvas: ModeCanvas): Slot {
    const slot: Slot = { mode, canvas, lost: false, unwatch: () => {}, world, standIn: false };
    const target = canvas as Partial<EventTarget>;
    if (typeof target.addEventListener === "function" && typeof target.removeEventListener === "function") {
      const onLost = () => {
        if (this.slots.get(key) === slot) slot.lost = true;
      };
      target.addEventListener("webglcontextlost", onLost);
      slot.unwatch = () => target.removeEventListener!("webglcontextlost", onLost);
    }
    return slot;
  }

  /**
   * A renderer whose context was lost has not failed: the browser takes contexts back
   * (too many live at once, a driver reset) from renderers that work. It is built again
   * on a fresh canvas and nobody is told; only a rebuild that then fails to attach is
   * reported. A stand-in stays a stand-in.
   */
  private replaceLost(key: string, slot: Slot): void {
    slot.unwatch();
    this.discard(slot.mode, slot.canvas);
    this.slots.delete(key);
    if (slot.standIn) this.slots.set(key, this.fallback(key, slot.world));
    else this.ensure(slot.world);
  }

  private drop(key: string, slot: Slot): void {
    this.slots.delete(key);
    slot.unwatch();
    slot.mode.dispose();
    releaseCanvasContext(slot.canvas);
  }

  private discard(mode: VisualMode, canvas: ModeCanvas): void {
    try {
      mode.dispose();
    } catch {
      // Half-built after its failure; what it leaves goes with its canvas.
    }
    releaseCanvasContext(canvas);
  }
}
