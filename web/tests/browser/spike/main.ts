// Test page of the frame streamer: the real streamer and test pattern on a WebGL2 canvas,
// with a host whose answers the test releases by hand, so that requests in flight, drops
// and the posted bytes can be checked.
import { FrameStreamer, type StreamerHost } from "../../../src/spike/frameStreamer";
import { TestPattern } from "../../../src/spike/testPattern";

interface Posted {
  header: { magic: number; sequence: number; width: number; height: number; flags: number; sendMs: number };
  pixels: Uint8Array;
}

const posted: Posted[] = [];
const waiting: (() => void)[] = [];
const reports: string[] = [];
let open = 0;
let maxOpen = 0;
let autoAnswer = true;
let clock = 0;

const host: StreamerHost = {
  now: () => clock,
  sync: () => Promise.resolve(null),
  postFrame(body) {
    const v = new DataView(body.buffer, body.byteOffset, 24);
    const header = {
      magic: v.getUint32(0, true),
      sequence: v.getUint32(4, true),
      width: v.getUint16(8, true),
      height: v.getUint16(10, true),
      flags: v.getUint32(12, true),
      sendMs: v.getFloat64(16, true),
    };
    posted.push({ header, pixels: body.slice(24) });
    open += 1;
    maxOpen = Math.max(maxOpen, open);
    return new Promise((resolve) => {
      const done = () => {
        open -= 1;
        resolve(null);
      };
      if (autoAnswer) queueMicrotask(done);
      else waiting.push(done);
    });
  },
  report: (t) => reports.push(t),
};

let gl: WebGL2RenderingContext;
let streamer: FrameStreamer;
let pattern: TestPattern;
let frame = 0;

const settle = () => new Promise((r) => setTimeout(r, 20));

const rig = {
  setup(w: number, h: number, opts: { auto: boolean }) {
    const canvas = document.getElementById("c") as HTMLCanvasElement;
    canvas.width = w;
    canvas.height = h;
    gl = canvas.getContext("webgl2", { alpha: false, antialias: false, depth: false })!;
    pattern = new TestPattern(gl, w, h);
    streamer = new FrameStreamer(gl, w, h, {}, host);
    autoAnswer = opts.auto;
  },
  /** Draws and captures n frames, waiting for the GPU between them so fences can signal. */
  async frames(n: number, size?: [number, number]) {
    for (let i = 0; i < n; i++) {
      clock += 1000 / 60;
      pattern.draw(clock / 1000, frame);
      streamer.capture(frame, size?.[0], size?.[1]);
      frame += 1;
      gl.finish();
      await settle();
    }
  },
  /** Draws frames until `done` holds (fences signal when the GPU gets to them), at most `limit`. */
  async framesUntil(what: "posted" | "sendDrops", target: number, limit = 400) {
    const count = () => (what === "posted" ? posted.length : Number(/sendDrops=(\d+)/.exec(streamer.debugLine())![1]));
    for (let i = 0; i < limit && count() < target; i++) await rig.frames(1);
    return count();
  },
  answerAll() {
    while (waiting.length) waiting.shift()!();
  },
  stats: () => ({ ...streamer.stats(), debug: streamer.debugLine(), maxOpen, open, reports: [...reports] }),
  posted: () =>
    posted.map((p) => ({ header: p.header, length: p.pixels.length })),
  /** RGB of the pixel at (x, y), y counted from the top of the posted frame. */
  pixel(index: number, x: number, y: number) {
    const p = posted[index]!;
    const o = (y * p.header.width + x) * 4;
    return [p.pixels[o], p.pixels[o + 1], p.pixels[o + 2], p.pixels[o + 3]];
  },
  compileError() {
    try {
      new TestPattern(gl, 4, 4, { vertex: "#version 300 es\nvoid main() { nonsense; }", fragment: "" });
      return "";
    } catch (e) {
      return String((e as Error).message);
    }
  },
  dispose() {
    streamer.dispose();
    pattern.dispose();
  },
};

(window as unknown as { rig: typeof rig; rigReady: boolean }).rig = rig;
(window as unknown as { rigReady: boolean }).rigReady = true;
