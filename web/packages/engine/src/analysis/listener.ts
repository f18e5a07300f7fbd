// Listener weights: a small temporal convolution network (dilated three-tap
// convolutions, group norm, ELU, two sigmoid heads) that reads beat and
// downbeat activations off a mel spectrogram. The weights come as a binary
// blob from outside, so the reader refuses anything not exactly the size
// its own header says.

/** The bytes "TAVS" read as a little-endian unsigned integer. */
export const LISTENER_MAGIC = 0x53564154;
export const LISTENER_VERSION = 1;
const HEADER_BYTES = 20;
const NORM_GROUPS = 4;
const NORM_EPS = 0.00001;

export interface ListenerBlockOffsets {
  convW: number;
  convB: number;
  normW: number;
  normB: number;
}

export interface ListenerModel {
  ch: number;
  bands: number;
  dils: number[];
  data: Float32Array;
  offsets: { inpW: number; inpB: number; blocks: ListenerBlockOffsets[]; headW: number; headB: number };
}

export interface ListenerActivations {
  beat: Float32Array;
  down: Float32Array;
}

/** The model in a weights blob, or null when the blob is not exactly a valid one. */
export function parseStudentWeights(buffer: ArrayBuffer | ArrayBufferView): ListenerModel | null {
  const bytes =
    buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  if (bytes.byteLength < HEADER_BYTES) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== LISTENER_MAGIC || view.getUint32(4, true) !== LISTENER_VERSION) return null;
  const ch = view.getUint32(8, true);
  const bands = view.getUint32(12, true);
  const nBlocks = view.getUint32(16, true);
  if (ch < 4 || ch > 512 || ch % 4 !== 0 || bands < 8 || bands > 256 || nBlocks < 1 || nBlocks > 32) return null;
  const tableEnd = HEADER_BYTES + 4 * nBlocks;
  if (bytes.byteLength < tableEnd) return null;
  const dils: number[] = [];
  for (let b = 0; b < nBlocks; b++) {
    const d = view.getUint32(HEADER_BYTES + 4 * b, true);
    if (d < 1 || d > 4096) return null;
    dils.push(d);
  }
  const count = ch * bands * 3 + ch + nBlocks * (3 * ch * ch + 3 * ch) + 2 * ch + 2;
  if (bytes.byteLength !== tableEnd + 4 * count) return null;
  const data = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const v = view.getFloat32(tableEnd + 4 * i, true);
    if (!Number.isFinite(v)) return null;
    data[i] = v;
  }
  let at = 0;
  const take = (n: number) => {
    const o = at;
    at += n;
    return o;
  };
  const inpW = take(ch * bands * 3);
  const inpB = take(ch);
  const blocks: ListenerBlockOffsets[] = dils.map(() => ({
    convW: take(ch * ch * 3),
    convB: take(ch),
    normW: take(ch),
    normB: take(ch),
  }));
  const headW = take(2 * ch);
  const headB = take(2);
  return { ch, bands, dils, data, offsets: { inpW, inpB, blocks, headW, headB } };
}

/** dst[o][t] = bias[o] + Σ_i w[o][i]·(src[i][t−d], src[i][t], src[i][t+d]), taps outside 0..n−1 left out. */
function conv(
  src: Float32Array,
  nIn: number,
  dst: Float32Array,
  nOut: number,
  n: number,
  d: number,
  data: Float32Array,
  wAt: number,
  bAt: number,
): void {
  for (let o = 0; o < nOut; o++) {
    const row = dst.subarray(o * n, (o + 1) * n);
    row.fill(data[bAt + o]);
    for (let i = 0; i < nIn; i++) {
      const w = wAt + (o * nIn + i) * 3;
      const w0 = data[w];
      const w1 = data[w + 1];
      const w2 = data[w + 2];
      const s = i * n;
      for (let t = 0; t < n; t++) {
        let v = w1 * src[s + t];
        if (t - d >= 0) v += w0 * src[s + t - d];
        if (t + d < n) v += w2 * src[s + t + d];
        row[t] += v;
      }
    }
  }
}

const sigmoid = (x: number) => 1 / (1 + Math.exp(-x));

/**
 * Beat and downbeat activations (0..1) of `n` frames of `model.bands` values
 * each, frame after frame in `frames`.
 */
export function runStudent(model: ListenerModel, frames: ArrayLike<number>, n: number): ListenerActivations {
  const { ch, bands, data, offsets } = model;
  const beat = new Float32Array(Math.max(0, n));
  const down = new Float32Array(Math.max(0, n));
  if (!(n > 0) || frames.length < n * bands) return { beat, down };
  const input = new Float32Array(bands * n);
  for (let t = 0; t < n; t++) for (let b = 0; b < bands; b++) input[b * n + t] = frames[t * bands + b];
  const cur = new Float32Array(ch * n);
  const tmp = new Float32Array(ch * n);
  conv(input, bands, cur, ch, n, 1, data, offsets.inpW, offsets.inpB);
  const per = ch / NORM_GROUPS;
  model.dils.forEach((d, k) => {
    const blk = offsets.blocks[k];
    conv(cur, ch, tmp, ch, n, d, data, blk.convW, blk.convB);
    for (let g = 0; g < NORM_GROUPS; g++) {
      let sum = 0;
      let sq = 0;
      for (let c = g * per; c < (g + 1) * per; c++) {
        for (let t = 0; t < n; t++) {
          const v = tmp[c * n + t];
          sum += v;
          sq += v * v;
        }
      }
      const count = per * n;
      const mean = sum / count;
      const inv = 1 / Math.sqrt(Math.max(0, sq / count - mean * mean) + NORM_EPS);
      for (let c = g * per; c < (g + 1) * per; c++) {
        const scale = data[blk.normW + c];
        const shift = data[blk.normB + c];
        for (let t = 0; t < n; t++) {
          const y = (tmp[c * n + t] - mean) * inv * scale + shift;
          cur[c * n + t] += y > 0 ? y : Math.exp(y) - 1;
        }
      }
    }
  });
  for (let t = 0; t < n; t++) {
    let zb = data[offsets.headB];
    let zd = data[offsets.headB + 1];
    for (let c = 0; c < ch; c++) {
      zb += data[offsets.headW + c] * cur[c * n + t];
      zd += data[offsets.headW + ch + c] * cur[c * n + t];
    }
    beat[t] = sigmoid(zb);
    down[t] = sigmoid(zd);
  }
  return { beat, down };
}
