#!/usr/bin/env node
// Makes the environment images of the 3D worlds into web/public/env (embedded with the rest of
// the front end): two Radiance skies of 1024 × 512 with a sun brighter than 1, a midday one
// and a sunset one, and a 2:1 painted flower field as a JPEG. They are drawn here from a fixed
// seed, so every build embeds the same bytes; the JPEG goes through ImageMagick.
//   node scripts/make-env-images.mjs [out-folder]
import { execFileSync } from "node:child_process";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "..", "web", "public", "env"));
const W = 1024;
const H = 512;

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const mix = (a, b, t) => a + (b - a) * t;
const mix3 = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];
const smooth = (e0, e1, x) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

/** An equirectangular sky: rows run from the zenith (top) to the nadir, columns once around. */
function sky({ zenith, horizon, ground, sun, sunAz, sunEl, sunRadiance, glow }) {
  const px = new Float32Array(W * H * 3);
  const sd = [Math.cos(sunEl) * Math.sin(sunAz), Math.sin(sunEl), Math.cos(sunEl) * Math.cos(sunAz)];
  for (let y = 0; y < H; y++) {
    const el = Math.PI / 2 - ((y + 0.5) / H) * Math.PI;
    for (let x = 0; x < W; x++) {
      const az = ((x + 0.5) / W) * Math.PI * 2;
      let c;
      if (el >= 0) {
        c = mix3(horizon, zenith, Math.pow(Math.sin(el), 0.55));
      } else {
        c = mix3(horizon, ground, smooth(0, 0.12, -el));
      }
      const d = [Math.cos(el) * Math.sin(az), Math.sin(el), Math.cos(el) * Math.cos(az)];
      const cos = d[0] * sd[0] + d[1] * sd[1] + d[2] * sd[2];
      const ang = Math.acos(Math.min(1, Math.max(-1, cos)));
      // Disc of about 1.2°, then a soft halo that warms the sky around it.
      const disc = ang < 0.021 ? sunRadiance : 0;
      const halo = glow * Math.exp(-ang * 9) + glow * 0.25 * Math.exp(-ang * 2.2);
      const i = (y * W + x) * 3;
      px[i] = c[0] + (disc + halo) * sun[0];
      px[i + 1] = c[1] + (disc + halo) * sun[1];
      px[i + 2] = c[2] + (disc + halo) * sun[2];
    }
  }
  return px;
}

/** Radiance RGBE with run-length scanlines (what three's loader and every reader expect of a
 *  1024-wide file whose first pixel reads 2, 2, …). */
function rgbe(px) {
  const head = Buffer.from(`#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y ${H} +X ${W}\n`, "ascii");
  const parts = [head];
  const line = [new Uint8Array(W), new Uint8Array(W), new Uint8Array(W), new Uint8Array(W)];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 3;
      const v = Math.max(px[i], px[i + 1], px[i + 2]);
      if (v < 1e-32) {
        line[0][x] = line[1][x] = line[2][x] = line[3][x] = 0;
        continue;
      }
      const e = Math.ceil(Math.log2(v * (1 + 1e-9)));
      const scale = 256 / Math.pow(2, e);
      line[0][x] = Math.min(255, Math.floor(px[i] * scale));
      line[1][x] = Math.min(255, Math.floor(px[i + 1] * scale));
      line[2][x] = Math.min(255, Math.floor(px[i + 2] * scale));
      line[3][x] = e + 128;
    }
    const bytes = [2, 2, W >> 8, W & 255];
    for (const ch of line) {
      let x = 0;
      while (x < W) {
        let run = 1;
        while (x + run < W && run < 127 && ch[x + run] === ch[x]) run++;
        if (run >= 4) {
          bytes.push(128 + run, ch[x]);
          x += run;
          continue;
        }
        // A literal stretch up to the next run of four or more.
        const start = x;
        while (x < W && x - start < 128) {
          let r = 1;
          while (x + r < W && r < 4 && ch[x + r] === ch[x]) r++;
          if (r >= 4) break;
          x++;
        }
        bytes.push(x - start);
        for (let k = start; k < x; k++) bytes.push(ch[k]);
      }
    }
    parts.push(Buffer.from(bytes));
  }
  return Buffer.concat(parts);
}

/** A painted field of flowers under a summer sky, 2:1, as 8-bit RGB. */
function field() {
  const fw = 2048;
  const fh = 1024;
  const px = new Uint8Array(fw * fh * 3);
  const rnd = mulberry32(7);
  const horizon = fh * 0.5;
  for (let y = 0; y < fh; y++) {
    for (let x = 0; x < fw; x++) {
      let c;
      if (y < horizon) {
        const t = y / horizon;
        c = mix3([70, 130, 205], [190, 215, 235], Math.pow(t, 1.6));
      } else {
        const t = (y - horizon) / (fh - horizon);
        c = mix3([120, 160, 90], [40, 95, 35], Math.pow(t, 0.7));
        const n = Math.sin(x * 0.021 + y * 0.013) * Math.sin(x * 0.007 - y * 0.03);
        c = [c[0] + n * 12, c[1] + n * 16, c[2] + n * 8];
      }
      const i = (y * fw + x) * 3;
      px[i] = c[0];
      px[i + 1] = c[1];
      px[i + 2] = c[2];
    }
  }
  // Soft clouds, then flowers: small dabs near the horizon, larger ones nearer the viewer.
  const dab = (cx, cy, r, col, a) => {
    for (let y = Math.max(0, Math.floor(cy - r)); y < Math.min(fh, Math.ceil(cy + r)); y++) {
      for (let x = Math.floor(cx - r); x < Math.ceil(cx + r); x++) {
        const d = Math.hypot(x - cx, y - cy) / r;
        if (d >= 1) continue;
        const xx = ((x % fw) + fw) % fw;
        const i = (y * fw + xx) * 3;
        const k = a * (1 - d * d);
        px[i] = mix(px[i], col[0], k);
        px[i + 1] = mix(px[i + 1], col[1], k);
        px[i + 2] = mix(px[i + 2], col[2], k);
      }
    }
  };
  for (let n = 0; n < 60; n++) {
    const cx = rnd() * fw;
    const cy = horizon * (0.15 + rnd() * 0.6);
    for (let k = 0; k < 8; k++) dab(cx + (rnd() - 0.5) * 160, cy + (rnd() - 0.5) * 40, 30 + rnd() * 50, [250, 250, 252], 0.35);
  }
  const colours = [[230, 40, 60], [250, 200, 40], [250, 250, 245], [190, 70, 200], [255, 130, 40], [90, 110, 230]];
  for (let n = 0; n < 26000; n++) {
    const t = Math.pow(rnd(), 1.8);
    const cy = horizon + 4 + t * (fh - horizon - 6);
    const r = 1.2 + t * 9 * (0.6 + rnd() * 0.4);
    dab(rnd() * fw, cy, r, colours[Math.floor(rnd() * colours.length)], 0.95);
  }
  return { px, fw, fh };
}

function writeAtomic(path, bytes) {
  writeFileSync(`${path}.part`, bytes);
  renameSync(`${path}.part`, path);
}

mkdirSync(out, { recursive: true });
writeAtomic(
  join(out, "farm_field_puresky_1k.hdr"),
  rgbe(
    sky({
      zenith: [0.12, 0.3, 0.78],
      horizon: [0.7, 0.82, 0.95],
      ground: [0.18, 0.22, 0.12],
      sun: [1, 0.96, 0.88],
      sunAz: 0.9,
      sunEl: 0.62,
      sunRadiance: 60,
      glow: 0.6,
    }),
  ),
);
writeAtomic(
  join(out, "qwantani_sunset_puresky_1k.hdr"),
  rgbe(
    sky({
      zenith: [0.1, 0.14, 0.38],
      horizon: [0.95, 0.55, 0.3],
      ground: [0.12, 0.08, 0.06],
      sun: [1, 0.62, 0.3],
      sunAz: 4.1,
      sunEl: 0.04,
      sunRadiance: 40,
      glow: 1.1,
    }),
  ),
);
const f = field();
const ppm = Buffer.concat([Buffer.from(`P6\n${f.fw} ${f.fh}\n255\n`, "ascii"), Buffer.from(f.px)]);
const jpg = execFileSync("convert", ["ppm:-", "-strip", "-quality", "85", "jpg:-"], { input: ppm, maxBuffer: 64 << 20 });
writeAtomic(join(out, "wildflower_field.jpg"), jpg);
console.log(`wrote the environment images into ${out}`);
