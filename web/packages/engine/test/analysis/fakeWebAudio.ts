// A small stand-in for the Web Audio nodes the stereo analyser touches; the
// machine running the tests has no sound card and Node has no Web Audio.

export class FakeNode {
  readonly connections: { to: unknown; output?: number }[] = [];
  constructor(readonly kind: string) {}
  connect(to: unknown, output?: number): unknown {
    this.connections.push(output === undefined ? { to } : { to, output });
    return to;
  }
}

export class FakeAnalyser extends FakeNode {
  private size = 2048;
  smoothingTimeConstant = 0.8;
  minDecibels = -100;
  maxDecibels = -30;
  bytes = new Uint8Array(1024);
  reads = 0;
  constructor() {
    super("analyser");
  }
  get fftSize(): number {
    return this.size;
  }
  set fftSize(v: number) {
    this.size = v;
  }
  get frequencyBinCount(): number {
    return this.size / 2;
  }
  getByteFrequencyData(out: Uint8Array): void {
    this.reads++;
    out.fill(0);
    out.set(this.bytes.subarray(0, Math.min(out.length, this.bytes.length)));
  }
}

export class FakeContext {
  state: "suspended" | "running" | "closed";
  sampleRate = 48000;
  currentTime = 0;
  readonly destination = new FakeNode("destination");
  readonly analysers: FakeAnalyser[] = [];
  readonly splitters: { node: FakeNode; outputs: number }[] = [];
  readonly sources: FakeNode[] = [];
  resumes = 0;
  closes = 0;
  closeFails = false;
  failSource = false;
  constructor(state: "suspended" | "running" = "running") {
    this.state = state;
  }
  createChannelSplitter(outputs: number): FakeNode {
    const node = new FakeNode("splitter");
    this.splitters.push({ node, outputs });
    return node;
  }
  createAnalyser(): FakeAnalyser {
    const a = new FakeAnalyser();
    this.analysers.push(a);
    return a;
  }
  private source(kind: string): FakeNode {
    if (this.failSource) throw new Error("InvalidStateError");
    const s = new FakeNode(kind);
    this.sources.push(s);
    return s;
  }
  createMediaElementSource(_el: unknown): FakeNode {
    return this.source("element");
  }
  createMediaStreamSource(_s: unknown): FakeNode {
    return this.source("stream");
  }
  resume(): Promise<void> {
    this.resumes++;
    return Promise.resolve();
  }
  close(): Promise<void> {
    this.closes++;
    if (this.closeFails) return Promise.reject(new Error("close failed"));
    this.state = "closed";
    return Promise.resolve();
  }
}

export class FakeTrack {
  stopped = false;
  constructor(readonly kind: "audio" | "video") {}
  stop(): void {
    this.stopped = true;
  }
}

export class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getAudioTracks(): FakeTrack[] {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  getTracks(): FakeTrack[] {
    return this.tracks;
  }
}

export class FakeTarget {
  readonly listeners = new Map<string, Set<() => void>>();
  addEventListener(type: string, fn: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: () => void): void {
    this.listeners.get(type)?.delete(fn);
  }
  count(type: string): number {
    return this.listeners.get(type)?.size ?? 0;
  }
  fire(type: string): void {
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn();
  }
}

export class FakeMedia extends FakeTarget {
  muted = true;
  volume = 0.2;
  captureStream?: () => FakeStream;
  override addEventListener(type: string, fn: () => void, opts?: { once?: boolean }): void {
    if (opts?.once) {
      const wrapped = () => {
        this.removeEventListener(type, wrapped);
        fn();
      };
      super.addEventListener(type, wrapped);
    } else super.addEventListener(type, fn);
  }
}
