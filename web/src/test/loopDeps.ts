// What the control's engine loop is handed on a test page: the stage canvas the test made,
// the default performance settings, and every other holder empty or idle.
import type { World } from "@tavro/engine";
import { DEFAULT_PERF, QualityController } from "../perf/settings";
import type { EngineLoopDeps } from "../world/engineLoop";

export const ref = <T,>(current: T) => ({ current });

export function loopDeps(canvas: HTMLCanvasElement, calibStart: number, over: Partial<EngineLoopDeps> = {}): EngineLoopDeps {
  const perf = { ...DEFAULT_PERF };
  return {
    canvasRef: ref<HTMLCanvasElement | null>(canvas),
    perfRef: ref(perf),
    controllerRef: ref(new QualityController(perf)),
    outputOpenRef: ref(false),
    blackoutRef: ref(false),
    pinnedIdRef: ref<string | null>(null),
    setlistIdRef: ref<number | null>(null),
    dirWorldRef: ref<World | null>(null),
    dirIncomingRef: ref<{ id: string; blend: number } | null>(null),
    lastWorldIdRef: ref<string | null>(null),
    historyRef: ref<string[]>([]),
    suppressHistoryRef: ref(false),
    calibStartRef: ref(calibStart),
    actionsRef: ref(null),
    releasePin: () => {},
    applyPerf: () => {},
    setError: () => {},
    setQuarantined: () => {},
    ...over,
  };
}
