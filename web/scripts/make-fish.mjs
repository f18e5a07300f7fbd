// Makes the reef's hero fish, public/models/fish.glb: one node holding one textured mesh
// (position, normal, tangent, one texture coordinate set; base colour, metallic-roughness
// used also for occlusion, and normal maps, all PNG), about 0.64 long along +z (head
// forward), 0.29 high and 0.14 across. Written by hand as glTF 2.0 binary so that the
// build needs no modelling tool. Run by the front end's build; `fishGlb()` gives the bytes.
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** An RGB PNG of w × h from `px(x, y)` → [r, g, b]. */
export function png(w, h, px) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b] = px(x, y);
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const LENGTH = 0.64;
const RINGS = 40;
const AROUND = 28;

/** Half height and half width of the body at u (0 tail … 1 nose). */
function profile(u) {
  const s = Math.sin(Math.PI * Math.pow(u, 0.8));
  const k = Math.pow(Math.max(0, s), 0.7);
  return [0.012 + 0.098 * k, 0.006 + 0.064 * k];
}

/** The mesh: a lofted body, then a tail fin and a dorsal fin, each a thin two-sided blade. */
export function fishMesh() {
  const pos = [];
  const nor = [];
  const tan = [];
  const uv = [];
  const idx = [];
  const z0 = -0.25;
  const z1 = LENGTH / 2;
  for (let i = 0; i <= RINGS; i++) {
    const u = i / RINGS;
    const z = z0 + (z1 - z0) * u;
    const [ry, rx] = profile(u);
    for (let j = 0; j <= AROUND; j++) {
      const a = (j / AROUND) * Math.PI * 2;
      const c = Math.cos(a);
      const s = Math.sin(a);
      pos.push(rx * c, ry * s, z);
      const n = [c / rx, s / ry, 0];
      const l = Math.hypot(...n);
      nor.push(n[0] / l, n[1] / l, n[2] / l);
      const t = [-rx * s, ry * c, 0];
      const tl = Math.hypot(...t) || 1;
      tan.push(t[0] / tl, t[1] / tl, 0, 1);
      uv.push(j / AROUND, u * 0.75);
    }
  }
  const row = AROUND + 1;
  for (let i = 0; i < RINGS; i++) {
    for (let j = 0; j < AROUND; j++) {
      const a = i * row + j;
      const b = a + row;
      idx.push(a, a + 1, b, b, a + 1, b + 1);
    }
  }
  // Fins: quads in the x = 0 plane, both faces.
  const blade = (pts) => {
    for (const side of [1, -1]) {
      const base = pos.length / 3;
      for (const [y, z, v] of pts) {
        pos.push(0, y, z);
        nor.push(side, 0, 0);
        tan.push(0, 0, 1, 1);
        uv.push(0.5 + 0.45 * v, 0.8 + 0.18 * Math.min(1, Math.abs(y) / 0.145));
      }
      const n = pts.length;
      for (let k = 1; k < n - 1; k++) {
        if (side > 0) idx.push(base, base + k, base + k + 1);
        else idx.push(base, base + k + 1, base + k);
      }
    }
  };
  blade([
    [0, -0.235, 0],
    [0.145, -0.32, 0.2],
    [0.05, -0.29, 0.5],
    [-0.05, -0.29, 0.5],
    [-0.145, -0.32, 0.8],
  ]);
  blade([
    [0.09, 0.06, 0],
    [0.145, 0.02, 0.3],
    [0.14, -0.08, 0.6],
    [0.07, -0.15, 1],
  ]);
  blade([
    [-0.07, -0.02, 0],
    [-0.1, -0.08, 0.5],
    [-0.06, -0.14, 1],
  ]);
  return { pos: new Float32Array(pos), nor: new Float32Array(nor), tan: new Float32Array(tan), uv: new Float32Array(uv), idx: new Uint16Array(idx) };
}

function textures() {
  const S = 128;
  const base = png(S, S, (x, y) => {
    // v runs tail → nose; u around the body, 0.25 the back (top), 0.75 the belly.
    const u = x / S;
    const v = y / S;
    const back = Math.max(0, Math.sin(u * Math.PI * 2));
    const scale = 0.9 + 0.1 * Math.sin(x * 1.7) * Math.sin(y * 1.9);
    const stripe = v < 0.75 && Math.sin(v * 44) > 0.85 ? 0.82 : 1;
    const fin = v >= 0.78;
    let r = 196 - 120 * back;
    let g = 200 - 96 * back;
    let b = 190 - 118 * back;
    if (fin) [r, g, b] = [150, 126, 84];
    const k = scale * stripe;
    return [Math.round(r * k), Math.round(g * k), Math.round(b * k)];
  });
  const mr = png(32, 32, (x, y) => [255, Math.round(110 + 30 * Math.sin(x + y)), y < 24 ? 90 : 10]);
  const normal = png(64, 64, (x, y) => {
    const dx = Math.sin((x / 64) * Math.PI * 16 + (y % 8 < 4 ? Math.PI : 0));
    const dy = Math.sin((y / 64) * Math.PI * 16);
    return [Math.round(128 + 22 * dx), Math.round(128 + 22 * dy), 245];
  });
  return { base, mr, normal };
}

/** The whole GLB file. */
export function fishGlb() {
  const m = fishMesh();
  const tx = textures();
  const parts = [];
  const views = [];
  let offset = 0;
  const add = (bytes, target) => {
    const b = Buffer.from(bytes.buffer ? Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength) : bytes);
    const view = { buffer: 0, byteOffset: offset, byteLength: b.length };
    if (target) view.target = target;
    views.push(view);
    parts.push(b);
    offset += b.length;
    const pad = (4 - (offset % 4)) % 4;
    if (pad) {
      parts.push(Buffer.alloc(pad));
      offset += pad;
    }
    return views.length - 1;
  };
  const n = m.pos.length / 3;
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < n; i++) {
    for (let k = 0; k < 3; k++) {
      min[k] = Math.min(min[k], m.pos[i * 3 + k]);
      max[k] = Math.max(max[k], m.pos[i * 3 + k]);
    }
  }
  const ARRAY = 34962;
  const accessors = [
    { bufferView: add(m.pos, ARRAY), componentType: 5126, count: n, type: "VEC3", min, max },
    { bufferView: add(m.nor, ARRAY), componentType: 5126, count: n, type: "VEC3" },
    { bufferView: add(m.tan, ARRAY), componentType: 5126, count: n, type: "VEC4" },
    { bufferView: add(m.uv, ARRAY), componentType: 5126, count: n, type: "VEC2" },
    { bufferView: add(m.idx, 34963), componentType: 5123, count: m.idx.length, type: "SCALAR" },
  ];
  const images = [tx.base, tx.mr, tx.normal].map((b) => ({ bufferView: add(b), mimeType: "image/png" }));
  const bin = Buffer.concat(parts);
  const json = {
    asset: { version: "2.0", generator: "tavro make-fish" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ name: "BarramundiFish", mesh: 0 }],
    meshes: [{ name: "BarramundiFish", primitives: [{ attributes: { POSITION: 0, NORMAL: 1, TANGENT: 2, TEXCOORD_0: 3 }, indices: 4, material: 0 }] }],
    materials: [
      {
        name: "fish",
        doubleSided: true,
        pbrMetallicRoughness: { baseColorTexture: { index: 0 }, metallicRoughnessTexture: { index: 1 }, metallicFactor: 1, roughnessFactor: 1 },
        normalTexture: { index: 2 },
        occlusionTexture: { index: 1 },
      },
    ],
    samplers: [{ magFilter: 9729, minFilter: 9987, wrapS: 10497, wrapT: 10497 }],
    textures: [0, 1, 2].map((i) => ({ sampler: 0, source: i })),
    images,
    accessors,
    bufferViews: views,
    buffers: [{ byteLength: bin.length }],
  };
  let js = Buffer.from(JSON.stringify(json), "utf8");
  js = Buffer.concat([js, Buffer.alloc((4 - (js.length % 4)) % 4, 0x20)]);
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x46546c67, 0);
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + js.length + 8 + bin.length, 8);
  const ch = (len, type) => {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(len, 0);
    b.writeUInt32LE(type, 4);
    return b;
  };
  return Buffer.concat([header, ch(js.length, 0x4e4f534a), js, ch(bin.length, 0x004e4942), bin]);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const out = join(dirname(fileURLToPath(import.meta.url)), "..", "public", "models", "fish.glb");
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, fishGlb());
}
