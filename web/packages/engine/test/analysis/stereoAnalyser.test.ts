import { describe, expect, it } from "vitest";
import { StereoAnalyser, estimateKey } from "@tavro/engine";
import { FakeContext, FakeMedia, FakeNode, FakeStream, FakeTarget, FakeTrack, type FakeAnalyser } from "./fakeWebAudio";

type Ctx = BaseAudioContext;
const asCtx = (c: FakeContext) => c as unknown as Ctx;
const asNode = (n: FakeNode) => n as unknown as AudioNode;
const asMedia = (m: FakeMedia) => m as unknown as HTMLMediaElement;
const asStream = (s: FakeStream) => s as unknown as MediaStream;

function withSource() {
  const ctx = new FakeContext();
  const node = new FakeNode("capture");
  const an = new StereoAnalyser({ gestureTarget: null });
  an.attachSource(asCtx(ctx), asNode(node));
  const [left, right] = ctx.analysers;
  return { an, ctx, node, left, right };
}

function fill(a: FakeAnalyser, v: number, from = 0, to = a.bytes.length) {
  a.bytes.fill(v, from, to);
}

function withFactory(state: "suspended" | "running" = "running") {
  const made: FakeContext[] = [];
  const target = new FakeTarget();
  const an = new StereoAnalyser({
    createContext: () => {
      const c = new FakeContext(state);
      made.push(c);
      return c as unknown as AudioContext;
    },
    gestureTarget: target,
  });
  return { an, made, target };
}

describe("StereoAnalyser: attaching to the capture graph", () => {
  it("splits the node into left and right analysers of the fixed settings, silent", () => {
    const { ctx, node, left, right } = withSource();
    expect(ctx.splitters).toHaveLength(1);
    const splitter = ctx.splitters[0];
    expect(splitter.outputs).toBe(2);
    expect(node.connections).toEqual([{ to: splitter.node }]);
    expect(splitter.node.connections).toEqual([
      { to: left, output: 0 },
      { to: right, output: 1 },
    ]);
    for (const a of [left, right]) {
      expect([a.fftSize, a.frequencyBinCount, a.smoothingTimeConstant, a.minDecibels, a.maxDecibels]).toEqual([2048, 1024, 0.6, -100, -30]);
    }
    const all = [node, splitter.node, left, right];
    expect(all.some((n) => n.connections.some((c) => c.to === ctx.destination))).toBe(false);
  });

  it("reads nothing before attaching and after detaching, and closes the context on detach", () => {
    const an = new StereoAnalyser({ gestureTarget: null });
    expect(an.readChannels()).toBeNull();
    expect(an.readFeatures()).toBeNull();
    expect(an.read(16)).toEqual({ amp: [], pan: [], flat: [], width: 0 });
    const { an: attached, ctx } = withSource();
    expect(attached.readChannels()).not.toBeNull();
    attached.detach();
    expect(attached.readChannels()).toBeNull();
    expect(attached.read(8)).toEqual({ amp: [], pan: [], flat: [], width: 0 });
    expect(ctx.closes).toBe(1);
    attached.detach(); // twice is harmless
    expect(ctx.closes).toBe(1);
  });

  it("hands out both spectra as bytes / 255 with the context's rate, in arrays reused from call to call", () => {
    const { an, left, right, ctx } = withSource();
    left.bytes[3] = 255;
    left.bytes[4] = 51;
    right.bytes[3] = 102;
    const first = an.readChannels()!;
    expect(first.sampleRate).toBe(48000);
    expect(first.l).toHaveLength(1024);
    expect([first.l[3], first.l[4], first.r[3], first.r[4]]).toEqual([1, 0.2, 0.4, 0]);
    const l = first.l;
    left.bytes[3] = 0;
    ctx.sampleRate = 44100;
    const second = an.readChannels()!;
    expect(second).toBe(first);
    expect(second.l).toBe(l);
    expect(second.l[3]).toBe(0);
    expect(second.sampleRate).toBe(44100);
  });

  it.each([60, 120, 144])("smooths per 1/60 s of the audio clock when read %i times a second", (fps) => {
    const { an, ctx, left, right } = withSource();
    const seen: number[] = [];
    for (let i = 0; i < 5; i++) {
      ctx.currentTime = 1 + i / fps;
      an.readChannels();
      seen.push(left.smoothingTimeConstant, right.smoothingTimeConstant);
    }
    // The first read has no previous one and keeps the stated value.
    expect(seen.slice(0, 2)).toEqual([0.6, 0.6]);
    for (const k of seen.slice(2)) expect(k).toBeCloseTo(Math.pow(0.6, 60 / fps), 6);
  });

  it("re-sizes its buffers only when the bin count changes", () => {
    const { an, left, right } = withSource();
    const a = an.readChannels()!;
    left.fftSize = 512;
    right.fftSize = 512;
    const b = an.readChannels()!;
    expect(b.l).toHaveLength(256);
    expect(b.l).not.toBe(a.l);
    expect(an.readChannels()!.l).toBe(b.l);
  });

  it("replaces an earlier attachment, closing its context", () => {
    const { an, ctx } = withSource();
    const other = new FakeContext();
    an.attachSource(asCtx(other), asNode(new FakeNode("capture")));
    expect(ctx.closes).toBe(1);
    expect(an.ctx).toBe(other);
  });
});

describe("StereoAnalyser: per-band reading", () => {
  it("uses only bins 0..613 for 16 bands on 1024 bins, every band at least one bin, band 0 from bin 0", () => {
    const { an, left, right } = withSource();
    fill(left, 255, 614);
    fill(right, 255, 614);
    expect(an.read(16).amp).toEqual(new Array(16).fill(0));
    fill(left, 255);
    fill(right, 255);
    const full = an.read(16);
    expect(full.amp).toEqual(new Array(16).fill(1)); // a band with no bins would read NaN
    fill(left, 0);
    fill(right, 0);
    left.bytes[0] = 255;
    right.bytes[0] = 255;
    const low = an.read(16);
    expect(low.amp[0]).toBeCloseTo(1 / 4, 12); // band 0 is bins 0..3
    expect(low.amp.slice(1)).toEqual(new Array(15).fill(0));
    expect(an.read(64).amp.every((v) => Number.isFinite(v))).toBe(true);
  });

  it.each([
    ["a band just under 0.004 reads pan 0", 1, 0, 0],
    ["a band just over 0.004 reads its pan", 2, 0, -1],
    ["hard right", 0, 200, 1],
    ["centred", 100, 100, 0],
    ["left-leaning", 150, 50, -0.5],
  ])("%s", (_name, l, r, pan) => {
    const { an, left, right } = withSource();
    fill(left, l);
    fill(right, r);
    const bands = an.read(8);
    for (const p of bands.pan) expect(p).toBeCloseTo(pan, 12);
  });

  it("measures width over bands above 0.02 only", () => {
    const { an, left, right } = withSource();
    fill(left, 2);
    expect(an.read(16).width).toBe(0); // every band below 0.02
    fill(left, 200);
    fill(right, 0);
    expect(an.read(16).width).toBe(1);
    fill(right, 200);
    expect(an.read(16).width).toBe(0);
    fill(left, 150, 0, 14); // only bands 0 and 1 (bins 0..13) lean left
    fill(right, 50, 0, 14);
    fill(left, 2, 14);
    fill(right, 2, 14);
    const bands = an.read(16);
    expect(bands.width).toBeCloseTo(0.5, 12);
  });

  it("reads flatness 1 for an even band, 0 for a band of fewer than 3 bins", () => {
    const { an, left, right } = withSource();
    fill(left, 80);
    fill(right, 40);
    const even = an.read(16);
    expect(even.flat.every((f) => Math.abs(f - 1) < 1e-12)).toBe(true);
    const fine = an.read(64); // band 0 is bin 0 alone
    expect(fine.flat[0]).toBe(0);
    fill(left, 0);
    fill(right, 0);
    left.bytes[100] = 255;
    const peaky = an.read(16);
    const withPeak = peaky.flat.findIndex((_, b) => peaky.amp[b] > 0);
    expect(peaky.flat[withPeak]).toBeLessThan(0.5);
  });
});

describe("StereoAnalyser: features", () => {
  it("reads the features of the last read's mono spectrum without fetching, accumulating the key", () => {
    const { an, ctx, left, right } = withSource();
    // 48 kHz over 1024 bins: bin 19 sits at 445 Hz (A), bin 15 at 352 Hz (F), bin 11 at 258 Hz (C).
    left.bytes[19] = 200;
    right.bytes[19] = 100;
    left.bytes[15] = 100;
    right.bytes[15] = 100;
    left.bytes[11] = 50;
    right.bytes[11] = 50;
    an.read(16);
    const reads = left.reads;
    const f = an.readFeatures()!;
    expect(left.reads).toBe(reads);
    expect(f.pitchClass).toBe(9);
    expect(f.chroma[9]).toBe(1);
    // bytes are decibels (70 dB over 255 steps); the chroma is linear magnitude
    const below = (bytes: number) => Math.pow(10, -(bytes * 70) / 255 / 20);
    expect(f.chroma[5]).toBeCloseTo(below(50), 12);
    expect(f.chroma[0]).toBeCloseTo(below(100), 12);
    expect(f.centroid).toBeCloseTo((19 * 150 + 15 * 100 + 11 * 50) / 300 / 1023, 12);
    // the first step is 1/60 s against an 8 s time constant; three lone peaks are all pitch
    const step = 1 - Math.exp(-1 / 60 / 8);
    an.chromaAccum.forEach((v, c) => expect(v).toBeCloseTo(f.chroma[c] * step, 4));
    // Correlation ignores scale: one accumulated frame gives the frame's own key.
    const own = estimateKey(f.chroma);
    expect(f.key).toEqual({ tonic: own.tonic, mode: own.mode, strength: expect.closeTo(own.strength, 12) });
    expect(f.key).toMatchObject({ tonic: 9, mode: "minor" });
    // A second reading half a second of context time later takes half a second's share.
    (ctx as unknown as { currentTime: number }).currentTime = 10;
    an.readFeatures();
    (ctx as unknown as { currentTime: number }).currentTime = 10.05;
    const at = an.chromaAccum[9];
    an.readFeatures();
    expect(an.chromaAccum[9]).toBeCloseTo(at + (1 - at) * (1 - Math.exp(-0.05 / 8)), 4);
    an.detach();
    expect(Array.from(an.chromaAccum)).toEqual(new Array(12).fill(0));
  });

  it("reads no features with zero bins", () => {
    const { an, left, right } = withSource();
    left.fftSize = 0;
    right.fftSize = 0;
    an.read(4);
    expect(an.readFeatures()).toBeNull();
  });
});

describe("StereoAnalyser: media paths", () => {
  it("plays a media element through a new context, unmuted at full volume, and only resumes when it is attached again", () => {
    const { an, made } = withFactory();
    const media = new FakeMedia();
    an.attach(asMedia(media));
    expect([media.muted, media.volume]).toEqual([false, 1]);
    expect(made).toHaveLength(1);
    const [ctx] = made;
    const [source] = ctx.sources;
    expect(source.kind).toBe("element");
    expect(source.connections.map((c) => c.to)).toEqual([ctx.splitters[0].node, ctx.destination]);
    expect(ctx.analysers[0].smoothingTimeConstant).toBe(0.6);
    expect(an.media).toBe(media);
    const resumes = ctx.resumes;
    media.muted = true;
    an.attach(asMedia(media));
    expect(made).toHaveLength(1);
    expect(ctx.resumes).toBe(resumes + 1);
    expect(media.muted).toBe(false);
  });

  it("analyses a stream without playing it and stops its tracks on detach", () => {
    const { an, made } = withFactory();
    const tracks = [new FakeTrack("audio"), new FakeTrack("video")];
    an.attachStream(asStream(new FakeStream(tracks)));
    const [ctx] = made;
    expect(ctx.sources[0].kind).toBe("stream");
    expect(ctx.sources[0].connections.map((c) => c.to)).toEqual([ctx.splitters[0].node]);
    expect(an.readChannels()).not.toBeNull();
    an.detach();
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(ctx.closes).toBe(1);
    expect(an.stream).toBeNull();
  });

  it("unlocks a suspended context on the first pointer or key press, once", () => {
    const { an, made, target } = withFactory("suspended");
    an.attachStream(asStream(new FakeStream([new FakeTrack("audio")])));
    const [ctx] = made;
    expect(target.count("pointerdown")).toBe(1);
    expect(target.count("keydown")).toBe(1);
    const before = ctx.resumes;
    target.fire("keydown");
    expect(ctx.resumes).toBe(before + 1);
    expect(target.count("pointerdown")).toBe(0);
    expect(target.count("keydown")).toBe(0);
    target.fire("pointerdown");
    expect(ctx.resumes).toBe(before + 1);
  });

  it("drops the unlock listeners when detached before any press", () => {
    const { an, target } = withFactory("suspended");
    an.attachStream(asStream(new FakeStream([new FakeTrack("audio")])));
    an.detach();
    expect(target.count("pointerdown") + target.count("keydown")).toBe(0);
  });

  it("ignores a context that fails to close", async () => {
    const { an, made } = withFactory();
    an.attachStream(asStream(new FakeStream([])));
    made[0].closeFails = true;
    expect(() => an.detach()).not.toThrow();
    await Promise.resolve();
    expect(an.ctx).toBeNull();
  });

  it("closes the new context when the source cannot be made, and stays detached", () => {
    const made: FakeContext[] = [];
    const an = new StereoAnalyser({
      createContext: () => {
        const c = new FakeContext();
        c.failSource = true;
        made.push(c);
        return c as unknown as AudioContext;
      },
      gestureTarget: null,
    });
    expect(() => an.attach(asMedia(new FakeMedia()))).toThrow("InvalidStateError");
    expect(made[0].closes).toBe(1);
    expect(an.readChannels()).toBeNull();
    expect(an.media).toBeNull();
  });
});

describe("StereoAnalyser: audible attach", () => {
  it("analyses a captured copy of the element when it has audio", async () => {
    const { an, made } = withFactory();
    const media = new FakeMedia();
    const stream = new FakeStream([new FakeTrack("audio")]);
    media.captureStream = () => stream;
    await an.attachAudible(asMedia(media));
    expect([media.muted, media.volume]).toEqual([false, 1]);
    expect(an.stream).toBe(stream);
    expect(made[0].sources[0].kind).toBe("stream");
    expect(made[0].sources[0].connections.some((c) => c.to === made[0].destination)).toBe(false);
  });

  it("falls back to playing the element itself without a capture function", async () => {
    const { an, made } = withFactory();
    const media = new FakeMedia();
    await an.attachAudible(asMedia(media));
    expect(an.media).toBe(media);
    expect(made[0].sources[0].kind).toBe("element");
  });

  it.each([
    ["has audio by then", true, "stream"],
    ["still has none", false, "element"],
  ])("waits for canplay when the capture has no audio yet, and then the capture %s", async (_name, later, kind) => {
    const { an, made } = withFactory();
    const media = new FakeMedia();
    let ready = false;
    media.captureStream = () => new FakeStream(ready ? [new FakeTrack("audio")] : []);
    const pending = an.attachAudible(asMedia(media));
    expect(made).toHaveLength(0);
    expect(media.count("canplay")).toBe(1);
    ready = later;
    media.fire("canplay");
    await pending;
    expect(made).toHaveLength(1);
    expect(made[0].sources[0].kind).toBe(kind);
    expect(media.count("canplay")).toBe(0);
  });

  it("does not attach late over a newer attachment or a detach", async () => {
    const { an, made } = withFactory();
    const media = new FakeMedia();
    media.captureStream = () => new FakeStream([]);
    const pending = an.attachAudible(asMedia(media));
    const stream = new FakeStream([new FakeTrack("audio")]);
    an.attachStream(asStream(stream));
    media.fire("canplay");
    await pending;
    expect(made).toHaveLength(1);
    expect(an.stream).toBe(stream);
  });
});
