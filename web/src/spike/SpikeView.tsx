// The measurement page of the posted-frame path (development builds, "#spike"): draws the
// test pattern at 1920x1080, streams every frame to the host and shows the page's rates and
// drops beside the host's output statistics.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../host";
import { FrameStreamer, type StreamerStats } from "./frameStreamer";
import { TestPattern } from "./testPattern";
import { errorText } from "../errorText";
import { workerTicker } from "../world/frameDrivers";

export const WIDTH = 1920;
export const HEIGHT = 1080;
const STALL_MS = 250;

interface HostStats {
  transport?: string;
  rx_fps?: number;
  rx_mbps?: number;
  e2e_avg_ms?: number;
  e2e_max_ms?: number;
  ndi_avail?: boolean;
  ndi_active?: boolean;
  ndi_avg_ms?: number;
  ndi_connections?: number;
  syphon_avail?: boolean;
  syphon_active?: boolean;
  syphon_avg_ms?: number;
  gaps?: number;
}

export interface SpikeDrivers {
  startTicker(onTick: () => void): () => void;
}

const dash = "\u2014";
const f1 = (n: number | undefined) => (n === undefined ? dash : n.toFixed(1));
const f2 = (n: number | undefined) => (n === undefined ? dash : n.toFixed(2));

export function ndiRow(s: HostStats | null): string {
  if (!s || s.ndi_active === undefined) return dash;
  if (s.ndi_active) return `sending \u00b7 ${f2(s.ndi_avg_ms)} ms/frame \u00b7 ${s.ndi_connections ?? 0} receiver(s)`;
  return s.ndi_avail ? "idle" : "unavailable";
}

export function syphonRow(s: HostStats | null): string {
  if (!s || s.syphon_active === undefined) return dash;
  if (s.syphon_active) return `publishing \u00b7 ${f2(s.syphon_avg_ms)} ms/frame`;
  return s.syphon_avail ? "idle" : "unavailable";
}

const pageDrivers: SpikeDrivers = { startTicker: workerTicker };

export function SpikeView({ drivers = pageDrivers }: { drivers?: SpikeDrivers }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [noGl, setNoGl] = useState(false);
  const [renderFps, setRenderFps] = useState(0);
  const [stats, setStats] = useState<StreamerStats | null>(null);
  const [host, setHost] = useState<HostStats | null>(null);

  useEffect(() => {
    const canvas = canvasRef.current!;
    const gl = canvas.getContext("webgl2", {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: false,
      powerPreference: "high-performance",
    });
    if (!gl) {
      setNoGl(true);
      return;
    }
    let pattern: TestPattern;
    let streamer: FrameStreamer;
    try {
      pattern = new TestPattern(gl, WIDTH, HEIGHT);
      streamer = new FrameStreamer(gl, WIDTH, HEIGHT, { bottomUp: false });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    let frameId = 0;
    let frames = 0;
    let lastUpdate = performance.now();
    let lastRaf = performance.now();
    let stalled = false;
    let dead = false;
    let raf = 0;

    const step = () => {
      if (dead) return;
      try {
        pattern.draw(performance.now() / 1000, frameId);
        streamer.capture(frameId);
      } catch (e) {
        dead = true;
        streamer.report(`err: render loop died: ${errorText(e)}`);
        setError(errorText(e));
        return;
      }
      frameId += 1;
      frames += 1;
      const now = performance.now();
      if (now - lastUpdate >= 1000) {
        setRenderFps((frames * 1000) / (now - lastUpdate));
        setStats({ ...streamer.stats() });
        frames = 0;
        lastUpdate = now;
      }
    };
    const onFrame = () => {
      lastRaf = performance.now();
      if (stalled) {
        stalled = false;
        streamer.report("tick: RAF resumed");
      }
      step();
      raf = requestAnimationFrame(onFrame);
    };
    raf = requestAnimationFrame(onFrame);
    const stopTicker = drivers.startTicker(() => {
      if (performance.now() - lastRaf <= STALL_MS) return;
      if (!stalled) {
        stalled = true;
        streamer.report("tick: RAF stalled \u2014 worker ticks driving");
      }
      step();
    });
    const timer = setInterval(() => {
      streamer.report(`tick: ${streamer.debugLine()}`);
      invoke<HostStats>("output_stats").then(setHost, () => {});
    }, 1000);

    return () => {
      dead = true;
      cancelAnimationFrame(raf);
      stopTicker();
      clearInterval(timer);
      streamer.dispose();
      pattern.dispose();
    };
  }, [drivers]);

  return (
    <div className="spike-view">
      <h2>
        Output spike {dash} {WIDTH}×{HEIGHT}
      </h2>
      {noGl && <p>WebGL2 unavailable</p>}
      {error && <p className="spike-error">{error}</p>}
      <canvas ref={canvasRef} width={WIDTH} height={HEIGHT} style={{ width: 480, height: 270 }} />
      <table>
        <tbody>
          <tr>
            <th colSpan={2}>Webview</th>
          </tr>
          <tr>
            <td>render / capture / sent fps</td>
            <td>
              {renderFps.toFixed(1)} / {stats ? stats.captureFps.toFixed(1) : dash} / {stats ? stats.sentFps.toFixed(1) : dash}
            </td>
          </tr>
          <tr>
            <td>drops (send / stall)</td>
            <td>
              {stats?.sendDrops ?? 0} / {stats?.stallDrops ?? 0}
            </td>
          </tr>
          <tr>
            <th colSpan={2}>Host pipeline</th>
          </tr>
          <tr>
            <td>rx ({host?.transport ?? dash})</td>
            <td>
              {f1(host?.rx_fps)} fps · {host?.rx_mbps === undefined ? dash : host.rx_mbps.toFixed(0)} MB/s
            </td>
          </tr>
          <tr>
            <td>end-to-end latency</td>
            <td>
              {f1(host?.e2e_avg_ms)} ms avg · {f1(host?.e2e_max_ms)} ms max
            </td>
          </tr>
          <tr>
            <td>NDI</td>
            <td>{ndiRow(host)}</td>
          </tr>
          <tr>
            <td>Syphon</td>
            <td>{syphonRow(host)}</td>
          </tr>
          <tr>
            <td>frame gaps</td>
            <td>{host?.gaps ?? dash}</td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}
