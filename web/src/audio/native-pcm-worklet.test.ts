// The jitter buffer of the public worklet file, run under a small AudioWorklet shim.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const SR = 48000;
const Q = 128;

interface Port {
  posted: unknown[];
  onmessage: ((e: { data: unknown; ports?: unknown[] }) => void) | null;
  postMessage(m: unknown): void;
}
interface Processor {
  port: Port;
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
  avail: number;
  primed: boolean;
  stats: boolean;
  target: number;
  tol: number;
  max: number;
  size: number;
}
type ProcessorClass = new (options?: unknown) => Processor;

function loadProcessor(sampleRate = SR): ProcessorClass {
  const src = readFileSync(new URL("../../public/native-pcm-worklet.js", import.meta.url), "utf8");
  const registered = new Map<string, ProcessorClass>();
  class AudioWorkletProcessor {
    port: Port = {
      posted: [],
      onmessage: null,
      postMessage(m: unknown) {
        this.posted.push(m);
      },
    };
  }
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", src)(
    AudioWorkletProcessor,
    (name: string, cls: ProcessorClass) => registered.set(name, cls),
    sampleRate,
  );
  const cls = registered.get("native-pcm");
  if (!cls) throw new Error("native-pcm not registered");
  return cls;
}

const NativePcm = loadProcessor();

/** A processor with the application's 40 ms cushion and a counter of frames fed. */
function rig(targetMs: number | null = 40) {
  const p = new NativePcm(targetMs === null ? {} : { processorOptions: { targetMs } });
  let written = 0;
  return {
    p,
    get written() {
      return written;
    },
    /** Feeds frames whose left sample is their index (right: minus the index). */
    feed(frames: number, channels = 2) {
      const s = new Float32Array(frames * channels);
      for (let f = 0; f < frames; f++) {
        s[f * channels] = written + f;
        if (channels > 1) s[f * channels + 1] = -(written + f);
      }
      written += frames;
      p.port.onmessage!({ data: { pcm: s, channels } });
    },
    feedValue(frames: number, l: number, r: number) {
      const s = new Float32Array(frames * 2);
      for (let f = 0; f < frames; f++) {
        s[2 * f] = l;
        s[2 * f + 1] = r;
      }
      written += frames;
      p.port.onmessage!({ data: { pcm: s, channels: 2 } });
    },
    quantum() {
      const L = new Float32Array(Q);
      const R = new Float32Array(Q);
      expect(p.process([], [[L, R]])).toBe(true);
      return { L, R };
    },
  };
}

/** Primed on exactly the cushion, one quantum played: 1792 frames left. */
function primed() {
  const r = rig();
  r.feed(1920);
  r.quantum();
  expect(r.p.primed).toBe(true);
  expect(r.p.avail).toBe(1792);
  return r;
}

describe("native-pcm jitter buffer", () => {
  it("sizes its ring and thresholds from the cushion", () => {
    const cases: [number | null, number, number, number, number][] = [
      // targetMs, target, tol, max, size
      [40, 1920, 1440, 7680, 96000],
      [null, 5760, 1440, 11520, 96000],
      [1, 256, 1440, 6016, 96000],
      [2000, 96000, 1440, 101760, 149760],
    ];
    for (const [ms, target, tol, max, size] of cases) {
      const { p } = rig(ms);
      expect([p.target, p.tol, p.max, p.size], `targetMs ${ms}`).toEqual([target, tol, max, size]);
    }
  });

  it("drops, repeats or jumps by occupancy, at most one frame per quantum", () => {
    // occupancy before the quantum -> frames consumed by it, and whether the last frame repeats
    const cases: { occ: number; consumed: number; repeat: boolean; note: string }[] = [
      { occ: 1920, consumed: 128, repeat: false, note: "on the cushion" },
      { occ: 3360, consumed: 128, repeat: false, note: "at target + tol" },
      { occ: 3361, consumed: 129, repeat: false, note: "above target + tol: drop one" },
      { occ: 7680, consumed: 129, repeat: false, note: "at max: drift control only" },
      { occ: 480, consumed: 128, repeat: false, note: "at target - tol" },
      { occ: 479, consumed: 127, repeat: true, note: "below target - tol: repeat one" },
    ];
    for (const c of cases) {
      const r = primed();
      const before = r.written - r.p.avail; // index of the next frame to play
      if (c.occ > 1792) r.feed(c.occ - 1792);
      else {
        // drain to the wanted occupancy without drift corrections in the way
        r.p.avail = c.occ;
      }
      const { L, R } = r.quantum();
      expect(c.occ - r.p.avail, c.note).toBe(c.consumed);
      const first = c.consumed === 129 ? before + 1 : before;
      expect(L[0], c.note).toBe(first);
      expect(R[0], c.note).toBe(-first);
      if (c.repeat) expect(L[Q - 1], c.note).toBe(L[Q - 2]);
      else expect(L[Q - 1] - L[Q - 2], c.note).toBe(1);
    }
  });

  it("jumps back to the cushion above max and after a burst that overran the ring", () => {
    for (const burst of [7681 - 1792, 96000, 100000]) {
      const r = primed();
      r.feed(burst);
      expect(r.p.avail).toBe(Math.min(96000, 1792 + burst));
      const { L } = r.quantum();
      // the newest 1920 frames remain; playing starts at their first
      expect(L[0], `burst ${burst}`).toBe(r.written - 1920);
      expect(r.p.avail).toBe(1920 - 128);
    }
  });

  it("primes on the cushion, skipping a connect-time burst", () => {
    const r = rig();
    r.feed(1919);
    expect(r.quantum().L.every((v) => v === 0)).toBe(true);
    expect(r.p.primed).toBe(false);
    r.feed(2000);
    const { L } = r.quantum();
    expect(r.p.primed).toBe(true);
    expect(L[0]).toBe(r.written - 1920);
  });

  it("conceals an underrun by a decaying repeat, then un-primes after more than the cushion", () => {
    const r = rig();
    r.feedValue(1920, 1, 0.5);
    const out: number[] = [];
    const outR: number[] = [];
    let unprimedAt = -1;
    for (let q = 0; q < 40 && unprimedAt < 0; q++) {
      const { L, R } = r.quantum();
      out.push(...L);
      outR.push(...R);
      if (!r.p.primed) unprimedAt = out.length;
    }
    const firstConcealed = out.findIndex((v) => v < 1);
    expect(firstConcealed).toBeGreaterThan(0);
    expect(out[firstConcealed]).toBeCloseTo(0.85, 6);
    expect(out[firstConcealed + 1]).toBeCloseTo(0.85 * 0.85, 6);
    expect(outR[firstConcealed]).toBeCloseTo(0.425, 6);
    // more than 1920 concealed frames un-prime, within the quantum that crosses the line
    const concealed = unprimedAt - firstConcealed;
    expect(concealed).toBeGreaterThan(1920);
    expect(concealed).toBeLessThanOrEqual(1920 + Q);

    // silent until the cushion is back, then playing again
    r.feed(1000);
    expect(r.quantum().L.every((v) => v === 0)).toBe(true);
    r.feed(920);
    const { L } = r.quantum();
    expect(r.p.primed).toBe(true);
    expect(L[0]).toBe(r.written - 1920);
  });

  it("duplicates a mono feed to both channels and takes raw buffers on a feed port", () => {
    const r = rig();
    r.feed(1920, 1);
    const { L, R } = r.quantum();
    expect(L[5]).toBe(5);
    expect(R[5]).toBe(5);

    const p = new NativePcm({ processorOptions: { targetMs: 40 } });
    const port: { onmessage: ((e: { data: unknown }) => void) | null } = { onmessage: null };
    p.port.onmessage!({ data: { type: "feedPort", channels: 2 }, ports: [port] });
    const s = new Float32Array(1920 * 2).map((_, i) => (i % 2 ? -1 : 1) * Math.floor(i / 2));
    port.onmessage!({ data: s.buffer });
    const out = [new Float32Array(Q), new Float32Array(Q)];
    p.process([], [out]);
    expect([out[0][3], out[1][3]]).toEqual([3, -3]);
  });

  it("reports its latency about once a second when asked to, and no latency otherwise", () => {
    const stats = (posted: unknown[]) => posted.filter((m) => (m as { type?: string }).type === "stat");
    const r = primed();
    const asked = new NativePcm({ processorOptions: { targetMs: 40, stats: true } });
    r.p.stats = asked.stats; // the same processor, built the way a debugging page would
    for (let q = 0; q < 375; q++) {
      if (r.p.avail < 1920) r.feed(128);
      r.quantum();
    }
    expect(stats(r.p.port.posted)).toHaveLength(1);
    expect(stats(r.p.port.posted)[0]).toEqual({ type: "stat", latencyMs: Math.round((r.p.avail / SR) * 1000), primed: true });

    const quiet = primed();
    for (let q = 1; q < 750; q++) {
      if (quiet.p.avail < 1920) quiet.feed(128);
      quiet.quantum();
    }
    expect(stats(quiet.p.port.posted)).toHaveLength(0);
  });

  it("tells the page which stream frame it played to, every 8 quanta, through drops, repeats, gaps and jumps", () => {
    const clocks = (r: ReturnType<typeof rig>) =>
      r.p.port.posted.filter((m) => (m as { type?: string }).type === "clock") as { frame: number; stream: number; broke: boolean }[];
    const r = rig();
    r.feed(1920);
    r.quantum(); // starts on the cushion: reported at once
    for (let q = 0; q < 16; q++) {
      r.feed(q % 4 === 0 ? 600 : 0);
      r.quantum();
    }
    const c = clocks(r);
    expect(c.map((m) => m.broke)).toEqual([true, false, false]);
    // The stream position is what was fed less what waits: drops and repeats move it by what
    // they consumed, not by what was output.
    expect(c[c.length - 1].stream).toBe(r.written - r.p.avail);
    // Each report names the context's frame after its quantum (none here: the shim has no clock).
    expect(c.map((m) => m.frame)).toEqual([128, 128, 128]);
  });

  it("tells the page where the sound broke: a start, a run dry, a jump; not a drop or a repeat", () => {
    const breaks = (r: ReturnType<typeof rig>) => r.p.port.posted.filter((m) => (m as { broke?: boolean }).broke === true).length;
    const r = rig();
    r.feed(1000);
    r.quantum();
    expect(breaks(r), "waiting for the cushion").toBe(0);
    r.feed(920);
    r.quantum();
    expect(breaks(r), "started on the cushion").toBe(1);
    // Held near the cushion, now above the slack (drops), now below it (repeats).
    for (let q = 0; q < 40; q++) {
      if (q % 2 === 0) r.feed(q < 20 ? 400 : 40);
      r.quantum();
    }
    expect(breaks(r), "drops and repeats").toBe(1);
    while (r.p.avail >= 256) r.quantum();
    const beforeDry = breaks(r);
    for (let q = 0; q < 4; q++) r.quantum();
    expect(breaks(r) - beforeDry, "ran dry: one notice for the whole gap").toBe(1);
    r.feed(1920);
    r.quantum();
    expect(breaks(r) - beforeDry, "started again").toBe(2);
    r.feed(8000);
    r.quantum();
    expect(breaks(r) - beforeDry, "jumped back to the cushion").toBe(3);
  });
});
