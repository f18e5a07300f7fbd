// Mounts the control window's engine loop once with the world view and stops it on unmount.
// The loop reads every live value through the view's references, so it never restarts.
import { useEffect } from "react";
import { EngineLoop, type EngineLoopDeps } from "./engineLoop";
import { pageDrivers, type LoopDrivers } from "./frameDrivers";

export type { EngineActions, EngineLoopDeps } from "./engineLoop";

export function useEngineLoop(deps: EngineLoopDeps, drivers: LoopDrivers = pageDrivers): void {
  useEffect(() => {
    const canvas = deps.canvasRef.current;
    if (!canvas) return;
    const loop = new EngineLoop(canvas, deps, drivers);
    return () => loop.stop();
    // Mounted once: later values arrive through the references.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
