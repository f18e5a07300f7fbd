// The control window's only way to change the performance settings: memory and view first,
// a coalesced store write, the local controller and build knobs, and a coalesced message
// to the output window, which rebuilds its controller on every message it gets.
import { emitTo } from "../host";
import { services } from "../world/services";
import { savePerfSettings, type PerfSettings } from "./settings";

export const PERF_EVENT = "perf-settings";
export const BROADCAST_MS = 100;

export interface PerfApplierDeps {
  /** The view's state and reference. */
  setSettings(next: PerfSettings): void;
  /** The control window's controller. */
  controller(): { apply(s: PerfSettings): void };
  /** Where the calibration window starts (page clock, ms), for `recalibrate`. */
  calibStart?: { current: number };
  now?: () => number;
}

export interface PerfApplier {
  applyPerf(next: PerfSettings): void;
  /** Forgets the tier; the engine loop classifies the machine again after 25 s of show work. */
  recalibrate(settings: PerfSettings): void;
  /** Sends the settings to the output window now (when it opens, or is found presented). */
  sendNow(s: PerfSettings): void;
  dispose(): void;
}

function send(s: PerfSettings): void {
  emitTo("output", PERF_EVENT, s).catch(() => {});
}

export function createPerfApplier(deps: PerfApplierDeps): PerfApplier {
  let current: PerfSettings | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const applyPerf = (next: PerfSettings) => {
    current = next;
    deps.setSettings(next);
    savePerfSettings(next);
    deps.controller().apply(next);
    services.setWorldDetail(next.worldDetail);
    services.setLowEnd(next.lowEndFx);
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (current) send(current);
    }, BROADCAST_MS);
  };

  return {
    applyPerf,
    recalibrate(settings) {
      if (deps.calibStart) deps.calibStart.current = (deps.now ?? (() => performance.now()))();
      applyPerf({ ...settings, tier: null });
    },
    sendNow: send,
    dispose() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
