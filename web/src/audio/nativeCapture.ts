// The host's PCM capture as a live Web Audio signal for the stereo analyser. Chunks from
// the host's byte channel go to the "native-pcm" worklet, whose jitter buffer keeps about
// 40 ms of cushion; the graph ends in a gain of 0, so nothing is heard.
import type { StereoAnalyser } from "@tavro/engine";
import { Engine } from "@tavro/ota-client";
import { Channel, invoke } from "../host";
import { CaptureClock } from "./captureClock";

export interface AudioSource {
  id: string;
  name: string;
  is_default: boolean;
}

export interface AudioStarted {
  sample_rate: number;
  channels: number;
}

/** Cushion of the jitter buffer: low latency, yet enough for a busy main thread. */
const TARGET_MS = 40;
const WORKLET_URL = "/native-pcm-worklet.js";

let ctx: AudioContext | null = null;
let channel: Channel | null = null;
let analyser: StereoAnalyser | null = null;
/** Bumped by every stop, so a start that was overtaken while it waited backs out. */
let generation = 0;
/** Breaks of the sound the jitter buffer reported, over every capture of this page. */
let breaks = 0;
const clock = new CaptureClock();

export function listSources(): Promise<AudioSource[]> {
  return invoke<AudioSource[]>("audio_list_sources");
}

export function captureActive(): boolean {
  return ctx !== null;
}

/** How often the capture's sound broke: its jitter buffer ran dry, jumped ahead or restarted. */
export function feedBreaks(): number {
  return breaks;
}

/** The analysis clock of the capture at page time `pageSec`: the captured stream's own time. */
export function captureClock(pageSec: number): number {
  return clock.at(pageSec, ctx ? ctx.currentTime : NaN);
}

/** The window's one stereo analyser, of the engine live when it is first needed. */
export function stereo(): StereoAnalyser {
  if (!analyser) analyser = new Engine.StereoAnalyser();
  return analyser;
}

function closeQuietly(c: AudioContext | null): void {
  if (!c) return;
  try {
    c.close().catch(() => {});
  } catch {
    // already closed
  }
}

export async function startCapture(sourceId: string): Promise<void> {
  await stopCapture();
  const gen = ++generation;
  const ch = new Channel();
  let node: AudioWorkletNode | null = null;
  let channels = 2;
  let next: AudioContext | null = null;
  // Chunks that arrive before the worklet exists are dropped.
  ch.onmessage = (buf: ArrayBuffer) => {
    if (node) node.port.postMessage({ pcm: new Float32Array(buf), channels }, [buf]);
  };
  const overtaken = () => gen !== generation;
  try {
    const started = await invoke<AudioStarted>("audio_start", { sourceId, pcm: ch });
    if (overtaken()) {
      ch.close();
      return;
    }
    next = new AudioContext({ sampleRate: started.sample_rate });
    await next.audioWorklet.addModule(WORKLET_URL);
    if (overtaken()) {
      ch.close();
      closeQuietly(next);
      return;
    }
    const worklet = new AudioWorkletNode(next, "native-pcm", {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { targetMs: TARGET_MS },
    });
    clock.restart(next.sampleRate);
    worklet.port.onmessage = (e: MessageEvent) => {
      const m = e.data as { type?: unknown; frame?: unknown; stream?: unknown; broke?: unknown } | null;
      if (m?.type !== "clock") return;
      clock.report(Number(m.frame), Number(m.stream));
      if (m.broke === true) breaks++;
    };
    const mute = next.createGain();
    mute.gain.value = 0;
    worklet.connect(mute);
    mute.connect(next.destination);
    channels = started.channels;
    node = worklet;
    stereo().attachSource(next, worklet);
    if (next.state === "suspended") next.resume().catch(() => {});
    ctx = next;
    channel = ch;
  } catch (err) {
    node = null;
    ch.close();
    if (analyser && analyser.ctx === next) analyser.detach();
    closeQuietly(next);
    // A start overtaken by a stop or a newer start leaves the host alone: the later request
    // has already ended this start's capture, and a stop now would end the newer one.
    if (!overtaken()) {
      // No capture may run without a page to take it.
      try {
        await invoke("audio_stop");
      } catch {
        // nothing was running
      }
    }
    throw err;
  }
}

export async function stopCapture(): Promise<void> {
  generation++;
  analyser?.detach();
  closeQuietly(ctx);
  ctx = null;
  channel?.close();
  channel = null;
  try {
    await invoke("audio_stop");
  } catch {
    // the host has nothing to stop
  }
}

// The system tests drive the capture through the real page.
if (typeof window !== "undefined" && window.__TAVRO_INTERNALS__?.testHooks && globalThis.__tavroTest) {
  (globalThis.__tavroTest as Record<string, unknown>).nativeCapture = {
    listSources,
    startCapture,
    stopCapture,
    captureActive,
    stereo,
  };
}
