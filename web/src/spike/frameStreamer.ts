// Streams frames drawn on a WebGL2 context to the host's posted-frame path. Pixels are read
// into pixel-pack buffers and fetched only once their fence has signalled, so the GPU never
// waits on a read-back; when the ring, the send buffers or the host fall behind, frames are
// dropped here and counted, never queued.
import { errorText } from "../errorText";
import { invoke, invokeRaw } from "../host";

export const HEADER_LEN = 24;
export const FRAME_MAGIC = 0x54415646;
export const PBO_COUNT = 6;
export const SEND_POOL = 4;
export const MAX_IN_FLIGHT = 3;

export interface StreamerStats {
  captureFps: number;
  sentFps: number;
  sendDrops: number;
  stallDrops: number;
  connected: boolean;
  gpuWaitMs: number;
}

export interface StreamerHost {
  now(): number;
  sync(tJs: number): Promise<unknown>;
  postFrame(body: Uint8Array): Promise<unknown>;
  report(text: string): void;
}

interface Pending {
  slot: number;
  sync: WebGLSync;
  frameId: number;
  tRender: number;
  w: number;
  h: number;
}

const pageHost: StreamerHost = {
  now: () => performance.now(),
  sync: (tJs) => invoke("output_sync", { tJs }),
  postFrame: (body) => invokeRaw("output_frame", body),
  report: (text) => {
    invoke("output_diag", { text }).catch(() => {});
  },
};

export class FrameStreamer {
  private readonly gl: WebGL2RenderingContext;
  private readonly maxWidth: number;
  private readonly maxHeight: number;
  private readonly bottomUp: boolean;
  private readonly host: StreamerHost;
  private readonly ring: WebGLBuffer[] = [];
  private readonly freeSlots: number[] = [];
  private readonly pending: Pending[] = [];
  private readonly sendPool: Uint8Array[] = [];
  private inFlight = 0;
  private captured = 0;
  private sent = 0;
  private sendDrops = 0;
  private stallDrops = 0;
  private capturedTotal = 0;
  private sentTotal = 0;
  private waitSum = 0;
  private waitCount = 0;
  private windowStart: number;
  private disposed = false;
  private last: StreamerStats = { captureFps: 0, sentFps: 0, sendDrops: 0, stallDrops: 0, connected: true, gpuWaitMs: 0 };

  constructor(
    gl: WebGL2RenderingContext,
    maxWidth: number,
    maxHeight: number,
    opts: { bottomUp?: boolean } = {},
    host: StreamerHost = pageHost,
  ) {
    this.gl = gl;
    this.maxWidth = maxWidth;
    this.maxHeight = maxHeight;
    this.bottomUp = opts.bottomUp ?? false;
    this.host = host;
    const frameBytes = maxWidth * maxHeight * 4;
    for (let i = 0; i < PBO_COUNT; i++) {
      const buf = gl.createBuffer()!;
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, buf);
      gl.bufferData(gl.PIXEL_PACK_BUFFER, frameBytes, gl.STREAM_READ);
      this.ring.push(buf);
      this.freeSlots.push(i);
    }
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    for (let i = 0; i < SEND_POOL; i++) this.sendPool.push(new Uint8Array(HEADER_LEN + frameBytes));
    this.windowStart = host.now();
    host.sync(host.now()).catch(() => {});
  }

  /** Call right after a frame is drawn, on the same context. */
  capture(frameId: number, w = this.maxWidth, h = this.maxHeight): void {
    if (this.disposed) return;
    this.drain();
    if (w > this.maxWidth || h > this.maxHeight) {
      this.stallDrops += 1;
      return;
    }
    const slot = this.freeSlots.pop();
    if (slot === undefined) {
      // Every read-back is still in flight: the GPU is behind, so the frame goes at the source.
      this.stallDrops += 1;
      return;
    }
    const gl = this.gl;
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.ring[slot]!);
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, 0);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    const sync = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0)!;
    // Without the flush the fence need not signal while the window is hidden.
    gl.flush();
    this.pending.push({ slot, sync, frameId, tRender: this.host.now(), w, h });
    this.captured += 1;
    this.capturedTotal += 1;
    this.closeWindowIfDue();
  }

  stats(): StreamerStats {
    return this.last;
  }

  report(text: string): void {
    try {
      this.host.report(text);
    } catch {
      // Reporting is best effort.
    }
  }

  debugLine(): string {
    const head = this.pending[0];
    const state = head ? (this.signalled(head.sync) ? "signaled" : "pending") : "none";
    return (
      `cap=${this.capturedTotal} sent=${this.sentTotal} stallDrops=${this.stallDrops} sendDrops=${this.sendDrops} ` +
      `inflight=${this.pending.length} sending=${this.inFlight} head=${state}`
    );
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const gl = this.gl;
    for (const p of this.pending) gl.deleteSync(p.sync);
    this.pending.length = 0;
    for (const b of this.ring) gl.deleteBuffer(b);
    this.ring.length = 0;
    this.freeSlots.length = 0;
  }

  private signalled(sync: WebGLSync): boolean {
    const gl = this.gl;
    return gl.getSyncParameter(sync, gl.SYNC_STATUS) === gl.SIGNALED;
  }

  private drain(): void {
    const gl = this.gl;
    while (this.pending.length > 0 && this.signalled(this.pending[0]!.sync)) {
      const p = this.pending.shift()!;
      gl.deleteSync(p.sync);
      this.waitSum += this.host.now() - p.tRender;
      this.waitCount += 1;
      if (this.sendPool.length === 0 || this.inFlight >= MAX_IN_FLIGHT) {
        this.sendDrops += 1;
        this.freeSlots.push(p.slot);
        continue;
      }
      const buf = this.sendPool.pop()!;
      const bytes = p.w * p.h * 4;
      const head = new DataView(buf.buffer, buf.byteOffset, HEADER_LEN);
      head.setUint32(0, FRAME_MAGIC, true);
      head.setUint32(4, p.frameId >>> 0, true);
      head.setUint16(8, p.w, true);
      head.setUint16(10, p.h, true);
      head.setUint32(12, this.bottomUp ? 1 : 0, true);
      head.setFloat64(16, p.tRender, true);
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, this.ring[p.slot]!);
      gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, buf, HEADER_LEN, bytes);
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
      // The slot is free again at once: the ring never waits for the host.
      this.freeSlots.push(p.slot);
      this.inFlight += 1;
      const settle = () => {
        this.inFlight -= 1;
        this.sendPool.push(buf);
      };
      let posted: Promise<unknown>;
      try {
        posted = this.host.postFrame(buf.subarray(0, HEADER_LEN + bytes));
      } catch (e) {
        posted = Promise.reject(e);
      }
      posted.then(settle, (e: unknown) => {
        this.report(`err: output_frame: ${errorText(e)}`);
        settle();
      });
      this.sent += 1;
      this.sentTotal += 1;
    }
  }

  private closeWindowIfDue(): void {
    const now = this.host.now();
    const seconds = (now - this.windowStart) / 1000;
    if (seconds < 1) return;
    this.last = {
      captureFps: this.captured / seconds,
      sentFps: this.sent / seconds,
      sendDrops: this.sendDrops,
      stallDrops: this.stallDrops,
      connected: true,
      gpuWaitMs: this.waitCount > 0 ? this.waitSum / this.waitCount : 0,
    };
    this.captured = 0;
    this.sent = 0;
    this.waitSum = 0;
    this.waitCount = 0;
    this.windowStart = now;
  }
}
