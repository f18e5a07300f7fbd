// The output window's render loop: pulls the control window's newest world state (a few
// requests waiting at the host, each answered by its own push), rebuilds the world records from their ids in this window's own
// catalogue, renders at a resolution its own governor chooses, blacks out on request and
// judges worlds with the watchdog. It holds no show logic.
import type { DirectorState, MusicalFrame, World } from "@tavro/engine";
import { Engine, otaModeFactory } from "@tavro/ota-client";
import { diag } from "../diag";
import { errorText } from "../errorText";
import { invoke } from "../host";
import { effectiveFloor, loadPerfSettings, normalizePerf, QualityController, type PerfSettings } from "../perf/settings";
import { WatchdogMeter } from "../perf/watchdog";
import { FrameSchedule, STEP_CLAMP_SEC, type LoopDrivers, type PreviewHost } from "../world/frameDrivers";
import { services } from "../world/services";
import { DrawnEvents, type WireOnset } from "../world/stepEvents";
import { blackOut } from "./blackOut";

export const STREAM_WIDTH = 1920;
export const STREAM_HEIGHT = 1080;
const HEARTBEAT_MS = 1000;
/** Pulls kept waiting for the next pushes: at the control's 60 pushes a second they cover an output frame of about 130 ms. */
export const WAIT_DEPTH = 8;

/** Every render dimension is a multiple of 4 and at least 4. */
export function round4(n: number): number {
  return Math.max(4, Math.round(n / 4) * 4);
}

export interface WorldStatePayload {
  frame: MusicalFrame;
  dir: DirectorState;
  dt: number;
  t: number;
  blackout: boolean;
  /** The control loop's step number; null from a sender that numbers none. */
  seq: number | null;
  /** The recent steps' numbered onset flags; null from a sender that sends none. */
  onsets: WireOnset[] | null;
}

export interface OutputLoopOptions {
  /** Told when an accepted state changes the blackout flag. */
  onBlackout?(on: boolean): void;
  /** Whether the page is visible (the watchdog judges only then). */
  visible?(): boolean;
  /** Asked once per world id that a state names and this window's catalogue lacks. */
  activateWorld?(id: string): void;
}

type Rec = Record<string, unknown>;
const isRec = (x: unknown): x is Rec => x !== null && typeof x === "object" && !Array.isArray(x);

function isWireOnset(o: unknown): o is WireOnset {
  if (!isRec(o) || typeof o.seq !== "number" || typeof o.strength !== "number") return false;
  return typeof o.voice === "number" || typeof o.source === "string";
}

function worldById(id: unknown): World | null {
  if (typeof id !== "string") return null;
  return Engine.WORLDS.find((w) => w.id === id) ?? null;
}

/** The output always governs: it trades resolution before motion, whatever the control window's mode. */
function outputSettings(s: PerfSettings): PerfSettings {
  return { ...s, mode: "auto" };
}

export class OutputLoop {
  private readonly canvas: HTMLCanvasElement;
  private readonly drivers: LoopDrivers;
  private readonly opts: OutputLoopOptions;
  private readonly host: PreviewHost;
  private readonly meter = new WatchdogMeter();
  private perfNow: PerfSettings;
  private controller: QualityController;
  private state: WorldStatePayload | null = null;
  private readonly drawnEvents = new DrawnEvents();
  private blacked = false;
  private pulling = false;
  /** Pulls waiting at the host, each answered by the push it asked for. */
  private waiting = 0;
  /** The push the next waiting pull asks to be newer than. */
  private nextAfter = -1;
  /** Moves when the state is dropped: answers to pulls asked before then are not taken. */
  private epoch = 0;
  /** Whether the host answers waiting pulls; until it has, each step pulls too. */
  private waits: boolean | null = null;
  /** The bus generation of the newest answer; -1 before any. */
  private gen = -1;
  private disposed = false;
  private last: number;
  private lastBeat: number;
  private frames = 0;
  private baseW = STREAM_WIDTH;
  private baseH = STREAM_HEIGHT;
  private schedule: FrameSchedule | null = null;
  /** Steps that drew and the main-thread time they took since the loop began; the longest since it was last read. */
  private readonly drawn = { frames: 0, totalMs: 0, maxMs: 0 };
  /** Latency measurements (test builds): when states carrying a new audible onset were taken and then drawn. */
  private onsets: { taken: number[]; drawn: number[] } | null = null;
  private onsetSeq = -1;
  private onsetUndrawn = false;
  /** World ids this window has asked to activate. */
  private readonly asked = new Set<string>();

  constructor(canvas: HTMLCanvasElement, drivers: LoopDrivers, opts: OutputLoopOptions = {}) {
    this.canvas = canvas;
    this.drivers = drivers;
    this.opts = opts;
    this.perfNow = outputSettings(loadPerfSettings());
    services.setWorldDetail(this.perfNow.worldDetail);
    services.setLowEnd(this.perfNow.lowEndFx);
    this.controller = new QualityController(this.perfNow);
    this.host = drivers.createHost((key, err) => {
      diag(`err: output renderer '${key}' failed: ${errorText(err)}`);
      this.benchFailed(key);
    });
    this.host.attach(canvas);
    const now = drivers.now();
    this.last = now;
    this.lastBeat = now;
    this.schedule = new FrameSchedule(drivers, () => this.step(), now);
  }

  stop(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.schedule?.stop();
    try {
      this.host.dispose();
    } catch {
      // Going away with the page.
    }
  }

  /** The render base in pixels; 0 sizes (not laid out yet) read as the stream size. */
  setBase(innerW: number, innerH: number, dpr: number): void {
    const k = dpr > 0 && Number.isFinite(dpr) ? dpr : 1;
    this.baseW = round4((innerW > 0 ? innerW : STREAM_WIDTH) * k);
    this.baseH = round4((innerH > 0 ? innerH : STREAM_HEIGHT) * k);
  }

  /** New settings from the control window; the controller keeps its converged quality. */
  applySettings(raw: unknown): void {
    this.perfNow = outputSettings(normalizePerf(raw));
    this.controller.apply(this.perfNow);
    services.setWorldDetail(this.perfNow.worldDetail);
    services.setLowEnd(this.perfNow.lowEndFx);
  }

  /** A hidden page renders nothing until a new state arrives. */
  dropState(): void {
    this.state = null;
    this.drawnEvents.restart();
    this.gen = -1;
    this.nextAfter = -1;
    // Pulls still waiting at the host asked for pushes after the dropped state; once shown,
    // the page asks afresh for the newest at once.
    this.epoch++;
    this.waiting = 0;
  }

  /** Steps that drew since the loop began and their main-thread time; the longest since the last call. */
  drawnFrames(): { frames: number; totalMs: number; maxMs: number } {
    const read = { ...this.drawn };
    this.drawn.maxMs = 0;
    return read;
  }

  /**
   * Wall-clock times (ms) since the last call at which a state carrying a new onset above
   * 0.05 was taken from the host, and at which the frame drawing it ended. The first call
   * starts the recording; nothing is recorded before it.
   */
  onsetTimes(): { taken: number[]; drawn: number[] } {
    const read = this.onsets ?? { taken: [], drawn: [] };
    this.onsets = { taken: [], drawn: [] };
    return read;
  }

  private wall(): number {
    return performance.timeOrigin + performance.now();
  }

  /** The performer cleared the list: a world whose renderer fails again is benched again. */
  quarantineCleared(): void {
    this.meter.forgetFailed();
  }

  get settings(): PerfSettings {
    return this.perfNow;
  }

  get accepted(): WorldStatePayload | null {
    return this.state;
  }

  /** A renderer that failed benches its world, as one that cannot hold the frame rate. */
  private benchFailed(key: string): void {
    const dir = this.state?.dir;
    if (!dir) return;
    const world = [dir.world, dir.nextWorld, dir.prewarmWorld].find((w) => w && Engine.modeKey(w) === key);
    if (!world) return;
    const id = this.meter.failed(world.id);
    if (id === null) return;
    diag(`tick: WATCHDOG (output) quarantined '${world.name}' — its renderer failed`);
    invoke("notify_quarantine", { worldId: id }).catch(() => {});
  }

  private pull(): void {
    if (this.pulling || this.disposed) return;
    this.pulling = true;
    let p: Promise<unknown>;
    try {
      p = invoke("world_state_latest");
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      (v) => {
        this.pulling = false;
        // Once pulls wait at the host, an answer of the older kind is never the newer one.
        if (!this.disposed && this.waits !== true) this.accept(v);
      },
      () => {
        this.pulling = false;
      },
    );
  }

  /**
   * Keeps pulls waiting at the host for the next pushes, one pull per push: the newest state
   * is here before the frame that draws it starts, instead of being asked for at the start of
   * that frame and arriving after its work. A page busy drawing while several pushes arrive
   * finds the newest among the answers it takes when it is free; with a single waiting pull it
   * would find the first push's state and need another round trip for the newest, which on a
   * slow machine lands after the next frame has begun. Until an answer has told the page where
   * the host stands, one pull waits, so a fresh page is not answered the same state many times.
   */
  private wait(): void {
    if (this.disposed || this.waits === false) return;
    const depth = this.waits === true && this.gen >= 0 ? WAIT_DEPTH : 1;
    while (this.waiting < depth) {
      const after = Math.max(this.nextAfter, this.gen);
      this.nextAfter = after + 1;
      this.waiting++;
      const epoch = this.epoch;
      let p: Promise<unknown>;
      try {
        p = invoke("world_state_next", { after });
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then(
        (v) => {
          if (epoch !== this.epoch) return;
          this.waiting--;
          if (this.disposed) return;
          if (!isRec(v) || typeof v.gen !== "number") {
            this.waits = false;
            return;
          }
          this.waits = true;
          // Hidden, the answer is not taken and no pull waits: the page draws nothing until
          // it is shown, and its next step asks afresh.
          if (this.opts.visible && !this.opts.visible()) return;
          // Answers come in push order; one that brings nothing newer than what was taken
          // (another of the same push) is dropped.
          if (v.gen > this.gen) {
            this.gen = v.gen;
            this.accept(v.state);
          }
          // An answer that was not for a newer push (the host let an old pull go) waits for
          // the next step instead of asking again at once.
          if (v.gen > after) this.wait();
        },
        () => {
          if (epoch !== this.epoch) return;
          this.waiting--;
          this.waits = false;
        },
      );
    }
  }

  /**
   * A world this window does not know yet (downloaded by the control window after this
   * window's boot) is activated in place; until it is, its states are not taken.
   */
  private lookUp(id: unknown): World | null {
    const world = worldById(id);
    if (!world && typeof id === "string" && id !== "" && this.opts.activateWorld && !this.asked.has(id)) {
      this.asked.add(id);
      this.opts.activateWorld(id);
    }
    return world;
  }

  /** Anything that is not a state of a world this window knows keeps the last good state. */
  private accept(v: unknown): void {
    if (!isRec(v)) return;
    const world = this.lookUp(v.worldId);
    if (!world) return;
    const frame = v.frame;
    const dir = v.dir;
    if (!isRec(frame) || !Array.isArray(frame.voices) || !Array.isArray(frame.panEvents) || !isRec(frame.cal)) return;
    if (!isRec(dir) || !isRec(dir.render)) return;
    const blackout = v.blackout === true;
    const seq = typeof v.seq === "number" && Number.isFinite(v.seq) ? v.seq : null;
    if (this.onsets) this.traceTaken(frame.panEvents, seq);
    this.state = {
      frame: frame as unknown as MusicalFrame,
      dir: {
        ...(dir as unknown as DirectorState),
        world,
        nextWorld: this.lookUp(v.nextWorldId),
        prewarmWorld: this.lookUp(v.prewarmWorldId),
      },
      dt: typeof v.dt === "number" ? v.dt : 0,
      t: typeof v.t === "number" ? v.t : 0,
      blackout,
      seq,
      onsets: Array.isArray(v.onsets) ? v.onsets.filter(isWireOnset) : null,
    };
    if (blackout !== this.blacked) {
      this.blacked = blackout;
      this.opts.onBlackout?.(blackout);
    }
  }

  private traceTaken(events: unknown[], seq: number | null): void {
    // A control page loaded again numbers its steps from 1: its events are all new.
    if (seq !== null && seq < this.onsetSeq) this.onsetSeq = -1;
    let fresh = false;
    for (const e of events) {
      if (!isRec(e) || typeof e.seq !== "number" || e.seq <= this.onsetSeq) continue;
      this.onsetSeq = e.seq;
      if (typeof e.amp === "number" && e.amp > 0.05) fresh = true;
    }
    if (!fresh) return;
    this.onsets!.taken.push(this.wall());
    this.onsetUndrawn = true;
  }

  step(): void {
    const now = this.drivers.now();
    try {
      // Hidden, nothing is drawn and nothing pulled: a pull would bring the dropped state
      // straight back, and the worker ticker keeps stepping a hidden page.
      if (this.opts.visible && !this.opts.visible()) {
        this.dropState();
        this.last = now;
        return;
      }
      this.wait();
      if (this.waits !== true) this.pull();
      const state = this.state;
      if (!state) {
        // The first real frame must not hand the governor the whole wait.
        this.last = now;
        return;
      }
      const realDt = (now - this.last) / 1000;
      const dt = Math.min(STEP_CLAMP_SEC, realDt);
      this.last = now;
      const q = this.controller.tick(realDt);
      const rw = round4(this.baseW * q);
      const rh = round4(this.baseH * q);
      if (state.blackout) {
        blackOut(this.canvas);
        this.drawnEvents.skip(state.seq);
        return;
      }
      this.host.update(this.drawnEvents.frameFor(state.frame, state.seq, state.onsets), state.dir, dt, now / 1000, rw, rh);
      this.host.render();
      if (this.onsets && this.onsetUndrawn) {
        this.onsetUndrawn = false;
        this.onsets.drawn.push(this.wall());
      }
      const took = this.drivers.now() - now;
      this.drawn.frames++;
      this.drawn.totalMs += took;
      if (took > this.drawn.maxMs) this.drawn.maxMs = took;

      const perf = this.perfNow;
      const floor = effectiveFloor(perf);
      const world = state.dir.world;
      const tripped = this.meter.feed({
        worldId: world.id,
        dt: realDt,
        fps: this.controller.fps,
        targetFps: perf.targetFps,
        q,
        floor,
        // With floor = ceiling the performer fixed the resolution: a miss measures the settings.
        eligible: (this.opts.visible?.() ?? true) && floor < perf.qualityCeiling,
      });
      if (tripped !== null) {
        diag(`tick: WATCHDOG (output) quarantined '${world.name}' — below ${perf.targetFps}fps at floor quality for 10s`);
        invoke("notify_quarantine", { worldId: tripped }).catch(() => {});
      }

      this.frames++;
      if (now - this.lastBeat > HEARTBEAT_MS) {
        this.lastBeat = now;
        diag(`tick: output window ${this.frames} fps q=${q.toFixed(2)} ${rw}x${rh} st=${state.t.toFixed(1)}`);
        this.frames = 0;
      }
    } catch (e) {
      diag(`err: output view: ${errorText(e)}`);
    }
  }
}
