import { describe, expect, it } from "vitest";
import { LISTENER_MAGIC, parseStudentWeights } from "@tavro/engine";
import { runStudent } from "../../src/analysis/listener";

/** A weights blob for the given shape, floats from `fill(index)`. */
function blob(ch: number, bands: number, dils: number[], fill: (i: number) => number = () => 0, extra = 0): Uint8Array {
  const count = ch * bands * 3 + ch + dils.length * (3 * ch * ch + 3 * ch) + 2 * ch + 2;
  const bytes = new Uint8Array(20 + 4 * dils.length + 4 * count + extra);
  const v = new DataView(bytes.buffer);
  [LISTENER_MAGIC, 1, ch, bands, dils.length, ...dils].forEach((x, i) => v.setUint32(4 * i, x, true));
  for (let i = 0; i < count; i++) v.setFloat32(20 + 4 * dils.length + 4 * i, fill(i), true);
  return bytes;
}

describe("listener weights: the blob", () => {
  it("reads the header and lays out the parts in order", () => {
    const m = parseStudentWeights(blob(4, 8, [1, 2], (i) => i))!;
    expect(m).toMatchObject({ ch: 4, bands: 8, dils: [1, 2] });
    expect(m.offsets).toEqual({
      inpW: 0,
      inpB: 96,
      blocks: [
        { convW: 100, convB: 148, normW: 152, normB: 156 },
        { convW: 160, convB: 208, normW: 212, normB: 216 },
      ],
      headW: 220,
      headB: 228,
    });
    expect(m.data.length).toBe(230);
    expect(m.data[229]).toBe(229);
    expect(new TextDecoder().decode(blob(4, 8, [1]).subarray(0, 4))).toBe("TAVS");
  });

  it.each([
    ["one byte too long", blob(4, 8, [1], () => 0, 1)],
    ["one byte too short", blob(4, 8, [1]).subarray(0, blob(4, 8, [1]).length - 1)],
    ["shorter than the header", new Uint8Array(19)],
    ["another magic", (() => { const b = blob(4, 8, [1]); b[0] = 0; return b; })()],
    ["version 2", (() => { const b = blob(4, 8, [1]); b[4] = 2; return b; })()],
    ["6 channels", blob(6, 8, [1])],
    ["516 channels", blob(516, 8, [1]).subarray(0, 24)],
    ["7 bands", blob(4, 7, [1])],
    ["no blocks", blob(4, 8, [])],
    ["a dilation of 0", blob(4, 8, [0])],
    ["a dilation of 4097", blob(4, 8, [4097])],
    ["a NaN weight", blob(4, 8, [1], (i) => (i === 50 ? NaN : 0))],
    ["an infinite weight", blob(4, 8, [1], (i) => (i === 0 ? Infinity : 0))],
  ])("refuses a blob %s", (_name, bytes) => {
    expect(parseStudentWeights(bytes)).toBeNull();
  });
});

describe("listener weights: the network", () => {
  it("runs a hand-made network: dilated taps with zero padding, group norm, ELU and both heads", () => {
    // 4 channels, 8 bands, one block of dilation 2, 3 frames.
    const ch = 4;
    const bands = 8;
    const floats = new Float32Array(ch * bands * 3 + ch + 3 * ch * ch + 3 * ch + 2 * ch + 2);
    const inpW = (o: number, i: number, tap: number) => (o * bands + i) * 3 + tap;
    const blockAt = ch * bands * 3 + ch;
    const convW = (o: number, i: number, tap: number) => blockAt + (o * ch + i) * 3 + tap;
    const normW = blockAt + 3 * ch * ch + ch;
    const normB = normW + ch;
    const headW = normB + ch;
    const headB = headW + 2 * ch;
    // input convolution: channel c copies band c
    for (let c = 0; c < ch; c++) floats[inpW(c, c, 1)] = 1;
    // block: channel 0 = x[t] + x[t−2]; channel 1 = x[t+2]; norm scale 2, shift 0.5 on channel 0
    floats[convW(0, 0, 1)] = 1;
    floats[convW(0, 0, 0)] = 1;
    floats[convW(1, 1, 2)] = 1;
    floats[normW + 0] = 2;
    floats[normB + 0] = 0.5;
    floats[normW + 1] = 1;
    // beat head reads channel 0; downbeat head reads channel 1 with bias −1
    floats[headW + 0] = 1;
    floats[headW + ch + 1] = 1;
    floats[headB + 1] = -1;
    const b = blob(ch, bands, [2], (i) => floats[i]);
    const model = parseStudentWeights(b)!;
    const frames = new Float32Array(3 * bands);
    [1, 2, 3].forEach((v, t) => (frames[t * bands + 0] = v));
    [0, 0, 6].forEach((v, t) => (frames[t * bands + 1] = v));
    const { beat, down } = runStudent(model, frames, 3);

    const sig = (x: number) => 1 / (1 + Math.exp(-x));
    const elu = (y: number) => (y > 0 ? y : Math.exp(y) - 1);
    // channel 0: conv gives 1, 2, 3 + 1 = 4; mean 7/3, E[x²] 7, variance 14/9
    const sd0 = Math.sqrt(14 / 9 + 0.00001);
    const c0 = [1, 2, 4].map((x, t) => [1, 2, 3][t] + elu(((x - 7 / 3) / sd0) * 2 + 0.5));
    // channel 1: conv gives 6, 0, 0 (taps past the end left out); mean 2, variance 8
    const sd1 = Math.sqrt(8 + 0.00001);
    const c1 = [6, 0, 0].map((x, t) => [0, 0, 6][t] + elu((x - 2) / sd1));
    Array.from(beat).forEach((v, t) => expect(v).toBeCloseTo(sig(c0[t]), 5));
    Array.from(down).forEach((v, t) => expect(v).toBeCloseTo(sig(c1[t] - 1), 5));
    // the same worked out to four places
    expect(Array.from(beat, (v) => v.toFixed(4))).toEqual(["0.5484", "0.8772", "0.9979"]);
    expect(Array.from(down, (v) => v.toFixed(4))).toEqual(["0.6021", "0.1814", "0.9889"]);
  });

  it("answers no frames, or fewer values than frames, with zero activations", () => {
    const model = parseStudentWeights(blob(4, 8, [1]))!;
    expect(runStudent(model, new Float32Array(0), 0)).toEqual({ beat: new Float32Array(0), down: new Float32Array(0) });
    expect(Array.from(runStudent(model, new Float32Array(8), 2).beat)).toEqual([0, 0]);
  });
});
