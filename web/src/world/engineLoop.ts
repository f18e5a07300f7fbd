// The control window's heartbeat: analysis (or the demo groove), the journey, the world
// history, the world-state pushes to the output window, the stage preview, the show
// snapshot, the first-run calibration and the once-a-second heartbeat line. Driven by
// animation frames, with a worker ticker that steps only while frames are stale, so a
// covered window keeps the output fed and a visible one never steps twice per frame.
import type { DirectorState, MusicalFrame, World } from "@tavro/engine";
import { Engine, otaModeFactory } from "@tavro/ota-client";
import { diag } from "../diag";
import { invoke, listen, type UnlistenFn } from "../host";
import { blackOut } from "../output/blackOut";
import { addQuarantine } from "../perf/watchdog";
import { classifyTier, tierSettings, type PerfSettings, type QualityController } from "../perf/settings";
import { patchShow } from "../show/showStore";
import { buildJourney, goToJourney, jumpJourney, perceivedWorldId, rotationNextJourney, type Journey } from "./journey";
import { services } from "./services";
import { StepEvents } from "./stepEvents";
import { worldStateWire } from "./wire";
import { errorText } from "../errorText";
import { FrameSchedule, pageDrivers, STEP_CLAMP_SEC, type LoopDrivers, type PreviewHost } from "./frameDrivers";

export const WIDTH = 1920;
export const HEIGHT = 1080;
export const PREVIEW_WIDTH = 960;
export const PREVIEW_HEIGHT = 540;
export const CALIBRATION_MS = 25_000;
/** Fresh frames push every step: each display frame's analysis goes out as soon as it is
 *  made (the floor only stops a display faster than 120 Hz from pushing more often). */
export const PUSH_GAP_FRESH_MS = 8;
export const PUSH_GAP_STALE_MS = 80;
export const MAX_OUTSTANDING_PUSHES = 200;
export const HISTORY_CAP = 24;
/** The preview is drawn no more often than every second display frame. */
export const PREVIEW_MIN_GAP_MS = 30;
/** Share of the page's time the preview may take: a costly preview is drawn less often,
 *  so the analysis and the pushes keep every display frame. */
export const PREVIEW_SHARE = 0.25;
/** The smallest preview: the thumbnails are snapshots of it. */
export const PREVIEW_MIN_WIDTH = 320;
export const PREVIEW_MIN_HEIGHT = 180;
const HEARTBEAT_MS = 1000;

export interface Ref<T> {
  current: T;
}

export interface EngineActions {
  /** Next: a cross-fade on the bar in the auto journey, a cut inside a setlist. */
  transition(): void;
  /** Rebuilds the journey for the current pin, setlist and pool. */
  refreshPool(): void;
  /** A hard jump to a world (Back). */
  goTo(worldId: string): void;
}

export interface EngineLoopDeps {
  canvasRef: Ref<HTMLCanvasElement | null>;
  perfRef: Ref<PerfSettings>;
  controllerRef: Ref<QualityController>;
  outputOpenRef: Ref<boolean>;
  blackoutRef: Ref<boolean>;
  pinnedIdRef: Ref<string | null>;
  setlistIdRef: Ref<number | null>;
  dirWorldRef: Ref<World | null>;
  dirIncomingRef: Ref<{ id: string; blend: number } | null>;
  lastWorldIdRef: Ref<string | null>;
  historyRef: Ref<string[]>;
  suppressHistoryRef: Ref<boolean>;
  calibStartRef: Ref<number>;
  actionsRef: Ref<EngineActions | null>;
  /** The output's measured frame rate, 0 while unknown: the preview never outpaces it. */
  outputFpsRef?: Ref<number>;
  releasePin(): void;
  applyPerf(next: PerfSettings): void;
  setError(text: string | null): void;
  setQuarantined(ids: string[]): void;
}

const round4 = (n: number) => Math.max(4, Math.round(n / 4) * 4);

/** The preview's drawing size for a stage shown at cssW × cssH: its own pixels, between
 *  the thumbnail size and half the stream size; the half size while it has no layout. */
export function previewSize(cssW: number, cssH: number, dpr: number): { w: number; h: number } {
  const k = dpr > 0 && Number.isFinite(dpr) ? dpr : 1;
  if (!(cssW > 0 && cssH > 0)) return { w: PREVIEW_WIDTH, h: PREVIEW_HEIGHT };
  return {
    w: Math.min(PREVIEW_WIDTH, Math.max(PREVIEW_MIN_WIDTH, round4(cssW * k))),
    h: Math.min(PREVIEW_HEIGHT, Math.max(PREVIEW_MIN_HEIGHT, round4(cssH * k))),
  };
}

export class EngineLoop {
  private readonly deps: EngineLoopDeps;
  private readonly drivers: LoopDrivers;
  private readonly canvas: HTMLCanvasElement;
  private journey: Journey;
  private readonly analyzer: InstanceType<typeof Engine.MusicalAnalyzer>;
  /** The capture's break count the analysis was last told of. */
  private feedBreaks = 0;
  private readonly demo: InstanceType<typeof Engine.SyntheticMusic>;
  private readonly host: PreviewHost;
  private disposed = false;
  private schedule: FrameSchedule | null = null;
  private unlisten: UnlistenFn | null = null;

  private last: number;
  private lastBeat: number;
  private lastPush = -Infinity;
  private pushOutstanding = 0;
  private lastPreview = -Infinity;
  /** Smoothed time one preview takes, in ms. */
  private previewCost = 0;
  private previewDt = 0;
  private previewW = PREVIEW_WIDTH;
  private previewH = PREVIEW_HEIGHT;
  private resizeObserver: ResizeObserver | null = null;
  /** One-frame events of every step, so the preview and the pushes skip none. */
  private readonly events = new StepEvents();
  private lastPushedSeq = 0;
  private lastPreviewSeq = 0;
  /** The worlds of the last preview drawn: on screen (null after blackout), incoming, pre-warmed. */
  private previewed: { id: string | null; next: string | null; pre: string | null } = { id: null, next: null, pre: null };
  private shownName: string | null = null;
  private shownNext: string | null | undefined = undefined;
  private readonly settle = () => {
    this.pushOutstanding--;
  };

  constructor(canvas: HTMLCanvasElement, deps: EngineLoopDeps, drivers: LoopDrivers = pageDrivers) {
    this.deps = deps;
    this.drivers = drivers;
    this.canvas = canvas;
    diag("tick: engine loop mounted");
    canvas.width = WIDTH;
    canvas.height = HEIGHT;

    const perf = deps.perfRef.current;
    services.setWorldDetail(perf.worldDetail);
    services.setLowEnd(perf.lowEndFx);

    this.analyzer = new Engine.MusicalAnalyzer({ detectSources: true });
    this.demo = new Engine.SyntheticMusic();
    this.journey = buildJourney({
      pinnedId: deps.pinnedIdRef.current,
      setlistId: deps.setlistIdRef.current,
      currentWorldId: this.rebuildStartId(),
    });
    this.host = drivers.createHost((key, err) => diag(`err: renderer '${key}' failed, fallback: ${errorText(err)}`));
    this.host.attach(canvas);
    this.watchShownSize(canvas);

    const now = drivers.now();
    this.last = now;
    this.lastBeat = now;

    deps.actionsRef.current = {
      transition: () => this.transition(),
      refreshPool: () => this.refreshPool(),
      goTo: (id) => this.goTo(id),
    };
    listen<unknown>("world-quarantined", (e) => this.onQuarantined(e.payload)).then(
      (u) => {
        if (this.disposed) u();
        else this.unlisten = u;
      },
      () => {},
    );
    this.schedule = new FrameSchedule(drivers, () => this.step(), now);
  }

  stop(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.schedule?.stop();
    this.unlisten?.();
    this.unlisten = null;
    this.resizeObserver?.disconnect();
    this.resizeObserver = null;
    if (this.deps.actionsRef.current) this.deps.actionsRef.current = null;
    try {
      this.host.dispose();
    } catch (e) {
      diag(`err: world loop dispose: ${errorText(e)}`);
    }
  }

  /** The journey in use (tests and the world view's status). */
  get current(): Journey {
    return this.journey;
  }

  /** The stage's shown size, kept by an observer: reading layout every step would cost. */
  private watchShownSize(canvas: HTMLCanvasElement): void {
    if (typeof ResizeObserver === "undefined") return;
    const dpr = () => (typeof devicePixelRatio === "number" ? devicePixelRatio : 1);
    try {
      this.resizeObserver = new ResizeObserver((entries) => {
        const r = entries[entries.length - 1]?.contentRect;
        if (!r) return;
        const size = previewSize(r.width, r.height, dpr());
        this.previewW = size.w;
        this.previewH = size.h;
      });
      this.resizeObserver.observe(canvas);
    } catch {
      this.resizeObserver = null;
    }
  }

  /** How long after the last preview the next one may be drawn. */
  private previewGap(): number {
    const fps = this.deps.outputFpsRef?.current ?? 0;
    const outputInterval = fps > 0 ? 1000 / fps : 0;
    return Math.max(PREVIEW_MIN_GAP_MS, outputInterval, this.previewCost / PREVIEW_SHARE);
  }

  /** The world a rebuild should keep on screen. */
  private rebuildStartId(): string | null {
    return perceivedWorldId(this.deps.dirWorldRef.current, this.deps.dirIncomingRef.current);
  }

  private refreshPool(): void {
    this.journey = buildJourney({
      pinnedId: this.deps.pinnedIdRef.current,
      setlistId: this.deps.setlistIdRef.current,
      currentWorldId: this.rebuildStartId(),
    });
  }

  private transition(): void {
    const d = this.deps;
    if (d.pinnedIdRef.current !== null) d.releasePin();
    if (this.journey.kind === "auto") {
      this.journey.run.requestTransition();
      return;
    }
    const next = rotationNextJourney(d.setlistIdRef.current, d.pinnedIdRef.current, d.dirWorldRef.current?.id ?? null);
    if (next) this.journey = next;
    else if (d.pinnedIdRef.current === null && d.setlistIdRef.current === null) this.refreshPool();
  }

  private goTo(worldId: string): void {
    const d = this.deps;
    this.journey =
      goToJourney(d.setlistIdRef.current, worldId) ??
      jumpJourney(worldId) ??
      buildJourney({ pinnedId: d.pinnedIdRef.current, setlistId: d.setlistIdRef.current, currentWorldId: this.rebuildStartId(), startAtId: worldId });
  }

  private onQuarantined(payload: unknown): void {
    if (this.disposed) return;
    const id = String(payload);
    diag(`tick: WATCHDOG quarantined '${id}' (reported by output window)`);
    this.deps.setQuarantined(addQuarantine(id));
    this.refreshPool();
  }

  step(): void {
    const d = this.deps;
    const now = this.drivers.now();
    try {
      const realDt = (now - this.last) / 1000;
      const dt = Math.min(STEP_CLAMP_SEC, realDt);
      this.last = now;
      const t = now / 1000;
      const live = services.captureActive();
      if (live) {
        // A break of the captured sound since the last step is not a hit of the music.
        const breaks = services.feedBreaks();
        if (breaks !== this.feedBreaks) {
          this.feedBreaks = breaks;
          if (typeof this.analyzer.feedBreak === "function") this.analyzer.feedBreak();
        }
      }
      // Live music is timed by the captured stream, not by when the page got to read it.
      const frame = live ? this.analyzer.updateFromAnalyser(services.stereo(), services.captureClock(t)) : this.demo.frame(t);
      // What is played during a blackout is not shown when it lifts.
      const blackout = d.blackoutRef.current;
      const seq = this.events.record(frame, t, blackout);

      const dir = this.journey.run.update(frame, dt);
      d.dirWorldRef.current = dir.world;
      d.dirIncomingRef.current = dir.nextWorld ? { id: dir.nextWorld.id, blend: dir.blend } : null;

      const id = dir.world.id;
      if (id !== d.lastWorldIdRef.current) {
        const prev = d.lastWorldIdRef.current;
        if (prev !== null && !d.suppressHistoryRef.current) {
          const h = d.historyRef.current;
          h.push(prev);
          while (h.length > HISTORY_CAP) h.shift();
        }
        d.suppressHistoryRef.current = false;
        d.lastWorldIdRef.current = id;
      }

      const controller = d.controllerRef.current;
      const q = controller.tick(realDt);

      const fresh = this.schedule?.fresh(now) ?? true;
      const gap = fresh ? PUSH_GAP_FRESH_MS : PUSH_GAP_STALE_MS;
      if (now - this.lastPush > gap && this.pushOutstanding < MAX_OUTSTANDING_PUSHES) {
        this.lastPush = now;
        this.pushOutstanding++;
        let reply: Promise<unknown>;
        try {
          const wire = this.events.wire(frame, this.lastPushedSeq);
          this.lastPushedSeq = seq;
          reply = invoke("world_state_push", { state: worldStateWire(wire.frame, dir, dt, t, blackout, seq, wire.onsets) });
        } catch (e) {
          reply = Promise.reject(e);
        }
        reply.then(this.settle, this.settle);
      }

      // The preview comes after the push, at the size the stage shows, no faster than the
      // output and within its share of the page's time. Drawing into a covered window's
      // context stalls the loop, so nothing is drawn while frames are stale.
      // A change of the worlds in play is drawn at once, whatever the pacing: the stage
      // must show the world its label names, not the one before it. That draw builds the
      // new renderers, a one-off cost that says nothing about the next draws: counted, one
      // slow build (seconds on a software renderer) would hold the old picture for four
      // times as long.
      this.previewDt += dt;
      const seen = this.previewed;
      const nextId = dir.nextWorld?.id ?? null;
      const preId = dir.prewarmWorld?.id ?? null;
      const changed = !blackout && (seen.id !== id || seen.next !== nextId || seen.pre !== preId);
      if (fresh && (changed || now - this.lastPreview >= this.previewGap())) {
        this.lastPreview = now;
        seen.id = blackout ? null : id;
        seen.next = nextId;
        seen.pre = preId;
        if (blackout) {
          blackOut(this.canvas);
        } else {
          const t0 = this.drivers.now();
          const merged = this.events.frameSince(frame, this.lastPreviewSeq);
          this.host.update(merged, dir, Math.min(0.1, this.previewDt), t, this.previewW, this.previewH);
          this.host.render();
          services.thumbTick(this.canvas, id, dir.nextWorld === null && q >= 0.6, now);
          const cost = this.drivers.now() - t0;
          if (!changed) this.previewCost = this.previewCost === 0 ? cost : this.previewCost * 0.8 + cost * 0.2;
        }
        this.previewDt = 0;
        this.lastPreviewSeq = seq;
      } else if (!fresh) {
        // Covered, nothing is seen: the first preview after it shows what plays from then on.
        this.lastPreviewSeq = seq;
      }

      if (dir.world.name !== this.shownName) {
        this.shownName = dir.world.name;
        patchShow({ worldName: dir.world.name, currentWorldId: id });
      }
      const upNext = dir.nextWorld?.name ?? dir.prewarmWorld?.name ?? null;
      const nextName = upNext === dir.world.name ? null : upNext;
      if (nextName !== this.shownNext) {
        this.shownNext = nextName;
        patchShow({ nextWorldName: nextName });
      }

      if (now - this.lastBeat > HEARTBEAT_MS) {
        this.lastBeat = now;
        patchShow({
          quality: q,
          hud: { bpm: frame.beat?.bpm ?? 0, bpmConfidence: frame.beat?.confidence ?? 0, audioRero: live },
        });
        this.calibrate(now);
        diag(this.heartbeat(frame, dir, q, live));
      }
    } catch (e) {
      const text = errorText(e);
      diag(`err: world loop died: ${text}`);
      d.setError(text);
    }
  }

  private calibrate(now: number): void {
    const d = this.deps;
    const representative = !d.outputOpenRef.current && !d.blackoutRef.current;
    if (!representative) {
      d.calibStartRef.current = now;
      return;
    }
    const perf = d.perfRef.current;
    if (perf.tier !== null || now - d.calibStartRef.current <= CALIBRATION_MS) return;
    const settled = d.controllerRef.current.rawQuality;
    const tier = classifyTier(settled);
    diag(`tick: calibration settled q=${settled.toFixed(2)} → tier '${tier}'`);
    d.applyPerf({ ...perf, ...tierSettings(tier), tier });
  }

  private heartbeat(frame: MusicalFrame, dir: DirectorState, q: number, live: boolean): string {
    const d = this.deps;
    const perf = d.perfRef.current;
    let line = `tick: audio=${live ? "rero" : "synthetic"} energy=${frame.cal.energy.toFixed(2)} bass=${frame.cal.bass.toFixed(2)} `;
    if (frame.beat) line += `bpm=${frame.beat.bpm.toFixed(0)}@${frame.beat.confidence.toFixed(2)} `;
    line += `q=${q.toFixed(2)} fps=${d.controllerRef.current.fps.toFixed(0)}`;
    line += ` mode=${perf.mode} tier=${perf.tier ?? "calibrating"}`;
    line += ` world=${dir.world.name}`;
    if (d.outputOpenRef.current) line += " (output window live)";
    return line;
  }
}
