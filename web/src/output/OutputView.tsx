// The output window's page: the program picture, whether the window is parked for the
// feeds or presented on a display. What this page draws is what every receiver sees.
import { useEffect, useMemo, useRef, useState } from "react";
import { diag } from "../diag";
import { invoke, listen, type UnlistenFn } from "../host";
import { hostDrivers, pageDrivers, type LoopDrivers } from "../world/frameDrivers";
import { OverlayLayer } from "../overlay/OverlayLayer";
import type { OverlayBroadcast } from "../overlay/store";
import { activateStoredWorldInPlace } from "../ota";
import { QUARANTINE_CLEARED_EVENT } from "../perf/watchdog";
import { OutputLoop } from "./outputLoop";
import "./OutputView.css";

const CURSOR_MS = 2500;

function closeOutput(): void {
  invoke("close_output_window").catch(() => {});
}

/** The program canvas keeps its drawing buffer: measured on this platform, a frame and a
 *  blackout reach the capture sooner that way, with the same picture (bench/onset-latency.mjs).
 *  Test builds can turn it off, for the benchmark's comparison. */
function outputDrivers(): LoopDrivers {
  let preserve = true;
  try {
    preserve = !(window.__TAVRO_INTERNALS__?.testHooks === true && localStorage.getItem(PRESERVE_KEY) === "0");
  } catch {
    // No storage: the default.
  }
  return preserve ? hostDrivers({ preserveDrawingBuffer: true }) : pageDrivers;
}
const PRESERVE_KEY = "tavro.bench.preserveDrawingBuffer";

export function OutputView({ drivers: given }: { drivers?: LoopDrivers }) {
  const drivers = useMemo(() => given ?? outputDrivers(), [given]);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [overlay, setOverlay] = useState<unknown>(null);
  const [blacked, setBlacked] = useState(false);
  const [isFullscreen, setFullscreen] = useState(false);
  const [cursorRero, setCursorRero] = useState(false);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    let live = true;
    const loop = new OutputLoop(canvas, drivers, {
      onBlackout: (on) => setBlacked(on),
      visible: () => document.visibilityState !== "hidden",
      activateWorld: (id) => void activateStoredWorldInPlace(id),
    });
    // The benchmarks read the output's drawing and onset times through the test build's surface.
    if (globalThis.__tavroTest) {
      const hooks = globalThis.__tavroTest as Record<string, unknown>;
      hooks.outputFrames = () => loop.drawnFrames();
      hooks.outputOnsets = () => loop.onsetTimes();
    }
    const rebase = () => loop.setBase(window.innerWidth, window.innerHeight, window.devicePixelRatio);
    rebase();

    const unlisten: UnlistenFn[] = [];
    const on = <T,>(event: string, cb: (payload: T) => void) =>
      listen<T>(event, (e) => cb(e.payload)).then(
        (u) => (live ? unlisten.push(u) : u()),
        () => {},
      );
    on<unknown>("overlay-state", (p) => setOverlay(p));
    on<unknown>("perf-settings", (p) => loop.applySettings(p));
    on<unknown>(QUARANTINE_CLEARED_EVENT, () => loop.quarantineCleared());
    on<unknown>("output-opened", () => {
      setFullscreen(true);
      rebase();
    });
    on<unknown>("output-closed", () => {
      setFullscreen(false);
      rebase();
    });
    invoke<boolean>("output_is_open").then(
      (open) => {
        if (!live) return;
        setFullscreen(open === true);
        rebase();
      },
      () => {},
    );

    const onVisibility = () => {
      if (document.visibilityState === "hidden") loop.dropState();
    };
    const onKey = (e: KeyboardEvent) => {
      diag(`tick: output key '${e.key}'`);
      if (e.key === "Escape") closeOutput();
      else if (e.code === "KeyB") invoke("toggle_blackout").catch(() => {});
    };
    let cursorTimer: ReturnType<typeof setTimeout> | undefined;
    const onMove = () => {
      setCursorRero(true);
      clearTimeout(cursorTimer);
      cursorTimer = setTimeout(() => setCursorRero(false), CURSOR_MS);
    };
    window.addEventListener("resize", rebase);
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("keydown", onKey);
    // Works even when the borderless full-screen window never gets keyboard focus.
    window.addEventListener("dblclick", closeOutput);
    window.addEventListener("mousemove", onMove);
    return () => {
      live = false;
      loop.stop();
      for (const u of unlisten) u();
      clearTimeout(cursorTimer);
      window.removeEventListener("resize", rebase);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("dblclick", closeOutput);
      window.removeEventListener("mousemove", onMove);
    };
  }, [drivers]);

  return (
    <div className="output-root">
      <canvas ref={canvasRef} className="output-canvas" />
      <div className="output-overlay" data-blacked={blacked ? "true" : "false"} data-has-overlay={overlay ? "true" : "false"}>
        <OverlayLayer state={overlay as OverlayBroadcast | null} blackout={blacked} />
      </div>
      {isFullscreen && cursorRero && (
        <button type="button" className="output-close" title="Close output (Esc)" onClick={closeOutput}>
          ✕
        </button>
      )}
    </div>
  );
}
