// Start, stop and roll-back of the page's capture over a fake host and a fake audio graph.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The first case of the file loads the whole engine; on a busy machine that takes a while.

let startReply: () => Promise<unknown> = async () => ({ sample_rate: 48000, channels: 2 });

vi.mock("../host", () => import("../test/hostFake"));
const { fake } = await import("../test/hostFake");
const calls = fake.calls;
const channels = fake.channels;

class FakeNode {
  connected: unknown[] = [];
  port = { posted: [] as [unknown, unknown[]][], postMessage: (m: unknown, t: unknown[]) => this.port.posted.push([m, t]) };
  connect(n: unknown) {
    this.connected.push(n);
    return n;
  }
}
class FakeGain extends FakeNode {
  gain = { value: 1 };
}
let addModule: (url: string) => Promise<void> = async () => {};
const contexts: FakeContext[] = [];
class FakeContext {
  state = "running";
  closed = 0;
  destination = new FakeNode();
  audioWorklet = { addModule: (url: string) => addModule(url) };
  constructor(public opts: { sampleRate: number }) {
    contexts.push(this);
  }
  get sampleRate() {
    return this.opts.sampleRate;
  }
  createGain() {
    return new FakeGain();
  }
  createChannelSplitter() {
    return new FakeNode();
  }
  createAnalyser() {
    return Object.assign(new FakeNode(), { frequencyBinCount: 1024, fftSize: 2048 });
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    this.closed++;
    this.state = "closed";
    return Promise.resolve();
  }
}
const workletNodes: { ctx: FakeContext; name: string; opts: unknown; node: FakeNode }[] = [];

beforeEach(() => {
  fake.reset();
  fake.reply = (cmd) => (cmd === "audio_start" ? startReply() : Promise.resolve(null));
  contexts.length = 0;
  workletNodes.length = 0;
  startReply = async () => ({ sample_rate: 48000, channels: 2 });
  addModule = async () => {};
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal(
    "AudioWorkletNode",
    class extends FakeNode {
      constructor(ctx: FakeContext, name: string, opts: unknown) {
        super();
        workletNodes.push({ ctx, name, opts, node: this });
      }
    },
  );
});
afterEach(() => vi.unstubAllGlobals());

describe("nativeCapture", () => {
  it("starts into a muted worklet graph and forwards chunks with their buffers transferred", async () => {
    const nc = await import("./nativeCapture");
    await nc.startCapture("pid:42");
    expect(calls.map((c) => c.cmd)).toEqual(["audio_stop", "audio_start"]);
    expect(calls[1].args.sourceId).toBe("pid:42");
    expect(nc.captureActive()).toBe(true);
    const [w] = workletNodes;
    expect(w.name).toBe("native-pcm");
    expect(w.opts).toEqual({
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { targetMs: 40 },
    });
    const gain = w.node.connected.find((n) => n instanceof FakeGain) as FakeGain;
    expect(gain.gain.value).toBe(0);
    expect(gain.connected).toEqual([w.ctx.destination]);
    expect(nc.stereo().ctx).toBe(w.ctx);

    const buf = new Float32Array([0.5, -0.5]).buffer;
    channels[0].onmessage(buf);
    const [msg, transfer] = w.node.port.posted[0] as [{ pcm: Float32Array; channels: number }, unknown[]];
    expect(Array.from(msg.pcm)).toEqual([0.5, -0.5]);
    expect(msg.channels).toBe(2);
    expect(transfer).toEqual([buf]);

    await nc.stopCapture();
    expect(nc.captureActive()).toBe(false);
    expect(w.ctx.closed).toBeGreaterThan(0);
    expect(channels[0].closed).toBe(true);
    expect(calls.at(-1)!.cmd).toBe("audio_stop");
  });

  it("rolls back completely when the host or the graph fails", async () => {
    const nc = await import("./nativeCapture");
    const cases: { name: string; arrange: () => void; error: unknown; contexts: number }[] = [
      {
        name: "host refuses",
        arrange: () => (startReply = async () => Promise.reject("capture device not found: x")),
        error: "capture device not found: x",
        contexts: 0,
      },
      {
        name: "worklet does not load",
        arrange: () => (addModule = async () => Promise.reject(new Error("load failed"))),
        error: new Error("load failed"),
        contexts: 1,
      },
    ];
    for (const c of cases) {
      calls.length = 0;
      contexts.length = 0;
      startReply = async () => ({ sample_rate: 48000, channels: 2 });
      addModule = async () => {};
      c.arrange();
      await expect(nc.startCapture("cap:x"), c.name).rejects.toEqual(c.error);
      expect(nc.captureActive(), c.name).toBe(false);
      expect(calls.map((x) => x.cmd), c.name).toEqual(["audio_stop", "audio_start", "audio_stop"]);
      expect(contexts.length, c.name).toBe(c.contexts);
      for (const ctx of contexts) expect(ctx.closed, c.name).toBeGreaterThan(0);
      expect(channels.at(-1)!.closed, c.name).toBe(true);
    }
  });

  it("a start overtaken by a stop leaves nothing running", async () => {
    const nc = await import("./nativeCapture");
    let release: (v: unknown) => void = () => {};
    startReply = () => new Promise((r) => (release = r));
    const pending = nc.startCapture("system");
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toContain("audio_start"));
    await nc.stopCapture();
    release({ sample_rate: 48000, channels: 2 });
    await pending;
    expect(nc.captureActive()).toBe(false);
    expect(contexts.every((c) => c.closed > 0)).toBe(true);
  });

  it("a start that fails after a newer start overtook it leaves the newer capture running", async () => {
    const nc = await import("./nativeCapture");
    let fail: (e: unknown) => void = () => {};
    startReply = () => new Promise((_, reject) => (fail = reject));
    const first = nc.startCapture("system");
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toContain("audio_start"));
    startReply = async () => ({ sample_rate: 48000, channels: 2 });
    await nc.startCapture("cap:x");
    const before = calls.length;
    fail("audio capture stopped before it started");
    await expect(first).rejects.toBe("audio capture stopped before it started");
    expect(calls.slice(before).map((c) => c.cmd)).toEqual([]);
    expect(nc.captureActive()).toBe(true);
  });
});

describe("nativeCapture: the analyser", () => {
  it("is the live engine's, not the bundled one's", async () => {
    vi.resetModules();
    const ota = await import("@tavro/ota-client");
    class LiveAnalyser extends ota.BUNDLED_ENGINE.StereoAnalyser {}
    ota.setEngine({ ...ota.BUNDLED_ENGINE, StereoAnalyser: LiveAnalyser });
    try {
      const nc = await import("./nativeCapture");
      await nc.startCapture("pid:7");
      expect(nc.stereo()).toBeInstanceOf(LiveAnalyser);
      await nc.stopCapture();
    } finally {
      ota.setEngine(ota.BUNDLED_ENGINE);
    }
  });
});
