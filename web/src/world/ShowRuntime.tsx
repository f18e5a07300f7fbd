// The control window's show without its shell: the preview canvas with the engine loop,
// its references and the performance settings. The output window follows it.
import { useMemo, useRef, useState } from "react";
import type { World } from "@tavro/engine";
import { createPerfApplier } from "../perf/applyPerf";
import { loadPerfSettings, QualityController, type PerfSettings } from "../perf/settings";
import { loadQuarantine } from "../perf/watchdog";
import type { EngineActions } from "./engineLoop";
import { useEngineLoop } from "./useEngineLoop";

export function ShowRuntime() {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, setQuarantined] = useState<string[]>(() => loadQuarantine());
  const [, setPerf] = useState<PerfSettings>(() => loadPerfSettings());
  const perfRef = useRef<PerfSettings>(loadPerfSettings());
  const controllerRef = useRef(new QualityController(perfRef.current));
  const calibStartRef = useRef(performance.now());
  const applier = useMemo(
    () =>
      createPerfApplier({
        setSettings: (next) => {
          perfRef.current = next;
          setPerf(next);
        },
        controller: () => controllerRef.current,
        calibStart: calibStartRef,
      }),
    [],
  );
  const pinnedIdRef = useRef<string | null>(null);
  const actionsRef = useRef<EngineActions | null>(null);

  useEngineLoop({
    canvasRef,
    perfRef,
    controllerRef,
    outputOpenRef: useRef(false),
    blackoutRef: useRef(false),
    pinnedIdRef,
    setlistIdRef: useRef<number | null>(null),
    dirWorldRef: useRef<World | null>(null),
    dirIncomingRef: useRef<{ id: string; blend: number } | null>(null),
    lastWorldIdRef: useRef<string | null>(null),
    historyRef: useRef<string[]>([]),
    suppressHistoryRef: useRef(false),
    calibStartRef,
    actionsRef,
    releasePin: () => {
      pinnedIdRef.current = null;
      actionsRef.current?.refreshPool();
    },
    applyPerf: applier.applyPerf,
    setError,
    setQuarantined,
  });

  return (
    <div className="show-runtime">
      <canvas ref={canvasRef} className="show-stage" />
      {error && <p className="show-error">{error}</p>}
    </div>
  );
}
