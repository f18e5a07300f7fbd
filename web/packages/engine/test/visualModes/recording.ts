// A recording stand-in for the 2D canvas context (the test machine has no
// canvas), a canvas that hands it out and can announce a lost WebGL context,
// and small frame builders for the renderers.

import {
  silentCalibratedFeatures,
  type MusicalFrame,
  type ModeCanvas,
  type PanEvent,
  type SpectralVoice,
} from "@tavro/engine";

export interface Call {
  op: string;
  args: unknown[];
  fillStyle: unknown;
  strokeStyle: unknown;
  lineWidth: number;
  globalAlpha: number;
  composite: string;
  /** The transform's a, b, c, d, e, f. */
  transform: number[];
}

export class RecordingGradient {
  stops: [number, string][] = [];
  constructor(readonly args: number[]) {}
  addColorStop(at: number, colour: string): void {
    this.stops.push([at, colour]);
  }
}

export class RecordingContext {
  calls: Call[] = [];
  fillStyle: unknown = "#000";
  strokeStyle: unknown = "#000";
  lineWidth = 1;
  globalAlpha = 1;
  globalCompositeOperation = "source-over";
  transform = [1, 0, 0, 1, 0, 0];
  private rec(op: string, args: unknown[]): void {
    this.calls.push({
      op,
      args,
      fillStyle: this.fillStyle,
      strokeStyle: this.strokeStyle,
      lineWidth: this.lineWidth,
      globalAlpha: this.globalAlpha,
      composite: this.globalCompositeOperation,
      transform: this.transform,
    });
  }
  fillRect(...a: number[]) { this.rec("fillRect", a); }
  clearRect(...a: number[]) { this.rec("clearRect", a); }
  beginPath() { this.rec("beginPath", []); }
  closePath() { this.rec("closePath", []); }
  moveTo(...a: number[]) { this.rec("moveTo", a); }
  lineTo(...a: number[]) { this.rec("lineTo", a); }
  arc(...a: number[]) { this.rec("arc", a); }
  fill() { this.rec("fill", []); }
  setTransform(...a: number[]) { this.transform = a; }
  stroke() { this.rec("stroke", []); }
  drawImage(...a: unknown[]) { this.rec("drawImage", a); }
  createRadialGradient(...a: number[]) {
    const g = new RecordingGradient(a);
    this.rec("createRadialGradient", [g]);
    return g;
  }
  ops(name: string): Call[] {
    return this.calls.filter((c) => c.op === name);
  }
  gradients(): RecordingGradient[] {
    return this.ops("createRadialGradient").map((c) => c.args[0] as RecordingGradient);
  }
  reset(): void {
    this.calls = [];
  }
}

/** A canvas with a recording 2D context (or none), able to fire "webglcontextlost". */
export class FakeCanvas {
  ctx: RecordingContext | null;
  private listeners = new Map<string, Set<() => void>>();
  constructor(
    public width = 1,
    public height = 1,
    has2d = true,
  ) {
    this.ctx = has2d ? new RecordingContext() : null;
  }
  getContext(kind: string): unknown {
    return kind === "2d" ? this.ctx : null;
  }
  addEventListener(type: string, fn: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: () => void): void {
    this.listeners.get(type)?.delete(fn);
  }
  dispatch(type: string): void {
    for (const fn of this.listeners.get(type) ?? []) fn();
  }
  listenerCount(type: string): number {
    return this.listeners.get(type)?.size ?? 0;
  }
  get asCanvas(): ModeCanvas {
    return this as unknown as ModeCanvas;
  }
}

export function voice(index: number, over: Partial<SpectralVoice> = {}): SpectralVoice {
  return { index, freq: index / 16, amp: 0, pan: 0, logCrest: 1.78, tonal: 0.5, onset: false, onsetStrength: 0, ...over };
}

export function event(over: Partial<PanEvent> = {}): PanEvent {
  return { voice: 0, pan: 0, freq: 0.5, amp: 0.5, tonal: 0.5, timeSec: 0, ...over };
}

/** A frame with the given voices and pan events; every calibrated feature neutral. */
export function musicFrame(timeSec: number, voices: SpectralVoice[] = [], panEvents: PanEvent[] = [], over: Partial<MusicalFrame> = {}): MusicalFrame {
  const cal = silentCalibratedFeatures();
  return {
    timeSec,
    voices,
    panEvents,
    energy: 0,
    width: 0.5,
    bass: 0,
    brightness: 0,
    panSpread: 0,
    tonality: 0,
    dynamics: 0,
    onsetDensity: 0,
    activeVoices: voices.length,
    buildArc: 0,
    chroma: new Array(12).fill(0),
    key: { tonic: 0, mode: "major", strength: 0 },
    cal,
    ...over,
  };
}

/** Always the same draw: jitter terms (r × 2 − 1) vanish at 0.5. */
export const constant = (v: number) => () => v;

/** Plays back the listed draws, then repeats the last one. */
export function draws(values: number[]): () => number {
  let i = 0;
  return () => values[Math.min(i++, values.length - 1)];
}
