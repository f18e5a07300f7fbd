// What drives both render loops, the control window's and the output's: animation frames
// while the page is shown, plus a worker ticker that keeps stepping a covered page.

import type { DirectorState, MusicalFrame } from "@tavro/engine";
import { Engine, otaModeFactory } from "@tavro/ota-client";
import { diag } from "../diag";
import { errorText } from "../errorText";
import { pageLeaving } from "../pageLife";
import { recordDrawers } from "../ui/thumbDrawers";

export const STEP_CLAMP_SEC = 0.05;
/** Animation frames older than this count as stale: the window is covered or hidden. */
export const FRESH_MS = 250;
const TICK_MS = 16;

/** What the loop draws the preview with. */
export interface PreviewHost {
  attach(canvas: HTMLCanvasElement): void;
  update(frame: MusicalFrame, dir: DirectorState, dt: number, timeSec: number, w: number, h: number): void;
  render(): void;
  dispose(): void;
}

/** The page facilities that drive the loop; replaceable where a page lacks them. */
export interface LoopDrivers {
  now(): number;
  requestFrame(cb: () => void): number;
  cancelFrame(handle: number): void;
  /** Starts a tick every 16 ms; returns its stop. */
  startTicker(onTick: () => void): () => void;
  createHost(onModeError: (key: string, error: unknown) => void): PreviewHost;
}

export function workerTicker(onTick: () => void): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  // Without workers the loop still runs on animation frames; a page timer stands in.
  const fallBack = (why: string) => {
    if (!pageLeaving()) diag(`err: ticker worker unavailable: ${why}`);
    timer = setInterval(onTick, TICK_MS);
  };
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./ticker.worker.ts", import.meta.url), { type: "module" });
    const w = worker;
    // The answer lets the worker send the next tick: ticks never queue behind a slow step.
    w.onmessage = () => {
      try {
        onTick();
      } finally {
        if (worker === w) w.postMessage(0);
      }
    };
    // A script that fails to load or run says so only after construction.
    worker.onerror = (ev) => {
      if (!worker) return;
      worker.terminate();
      worker = null;
      fallBack((ev as ErrorEvent).message || "the worker failed to load");
    };
  } catch (e) {
    worker = null;
    fallBack(errorText(e));
  }
  return () => {
    worker?.terminate();
    worker = null;
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}

/** Runs a loop's step on every animation frame, and from the ticker only while frames are
 *  stale (FRESH_MS), so a covered page keeps stepping and a shown one never steps twice per
 *  frame. Scheduling starts at construction. */
export class FrameSchedule {
  private readonly drivers: LoopDrivers;
  private readonly step: () => void;
  private stopped = false;
  /** When the newest animation frame came; the loop's start until the first. */
  private lastFrame: number;
  private handle: number;
  private readonly stopTicker: () => void;

  constructor(drivers: LoopDrivers, step: () => void, start: number) {
    this.drivers = drivers;
    this.step = step;
    this.lastFrame = start;
    this.handle = drivers.requestFrame(this.onFrame);
    this.stopTicker = drivers.startTicker(this.onTick);
  }

  /** Whether animation frames are coming: the newest is younger than FRESH_MS at `now`. */
  fresh(now: number): boolean {
    return now - this.lastFrame < FRESH_MS;
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.drivers.cancelFrame(this.handle);
    this.stopTicker();
  }

  private readonly onFrame = () => {
    if (this.stopped) return;
    this.lastFrame = this.drivers.now();
    this.step();
    // Frames are fresh until a while after the last one ended: a slow frame must not make
    // the tick that follows it step again.
    this.lastFrame = this.drivers.now();
    if (!this.stopped) this.handle = this.drivers.requestFrame(this.onFrame);
  };

  private readonly onTick = () => {
    if (this.stopped) return;
    if (this.drivers.now() - this.lastFrame > FRESH_MS) this.step();
  };
}

const DRAWER_LOOKUPS = {
  catalogueMode: (id: string) => Engine.WORLDS.find((w) => w.id === id)?.mode,
  modeKey: (w: Parameters<typeof Engine.modeKey>[0]) => Engine.modeKey(w),
};

/** The page's drivers; `contextAttrs` adds attributes to the post effects' WebGL context. */
export function hostDrivers(contextAttrs?: WebGLContextAttributes): LoopDrivers {
  return {
    now: () => performance.now(),
    requestFrame: (cb) => requestAnimationFrame(cb),
    cancelFrame: (h) => cancelAnimationFrame(h),
    startTicker: workerTicker,
    createHost: (onModeError) => {
      const opts: NonNullable<ConstructorParameters<typeof Engine.VisualHost>[0]> = {
        modeFactory: recordDrawers(otaModeFactory, DRAWER_LOOKUPS),
        onModeError,
      };
      if (contextAttrs) opts.postfxFactory = (c) => new Engine.PostFX(c, contextAttrs);
      return new Engine.VisualHost(opts) as PreviewHost;
    },
  };
}

export const pageDrivers: LoopDrivers = hostDrivers();
