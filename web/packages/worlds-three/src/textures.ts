// Procedural textures many worlds use: generated once per page, shared by
// every world and flagged so that disposing a world never frees them. A world
// that needs a private copy clones one; the clone is the world's own.

import * as THREE from "three";
import { SHARED_FLAG, useBakedTextures } from "./base";

const cache = new Map<string, THREE.CanvasTexture>();

export type Canvas = HTMLCanvasElement | OffscreenCanvas;
export type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export function canvas(w: number, h: number): [Canvas, Ctx] {
  const c: Canvas =
    typeof document !== "undefined" ? Object.assign(document.createElement("canvas"), { width: w, height: h }) : new OffscreenCanvas(w, h);
  const ctx = c.getContext("2d") as Ctx | null;
  if (!ctx) throw new Error("textures: no 2D canvas context");
  return [c, ctx];
}

/** The generators' random numbers: s ← (s × 1103515245 + 12345) masked to 31 bits, value s / (2³¹ − 1). */
export function lcg(seed: number): () => number {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) & 0x7fffffff;
    return s / 2147483647;
  };
}

/** Texture.clone copies userData; a world's clone must not carry the shared flag, or it would never be freed. */
function ownClone(this: THREE.CanvasTexture): THREE.CanvasTexture {
  const copy = THREE.CanvasTexture.prototype.clone.call(this) as THREE.CanvasTexture;
  delete copy.userData[SHARED_FLAG];
  return copy;
}

function shared(key: string, make: () => THREE.CanvasTexture): THREE.CanvasTexture {
  let t = cache.get(key);
  if (!t) {
    t = make();
    t.userData[SHARED_FLAG] = true;
    t.clone = ownClone;
    t.needsUpdate = true;
    cache.set(key, t);
  }
  return t;
}

/** Paints the soft round glow (white, 1 at the centre, 0.45 at 35 % of the radius, 0 at the rim). */
export function paintGlow(size = 128): Canvas {
  const [c, ctx] = canvas(size, size);
  const r = size / 2;
  const g = ctx.createRadialGradient(r, r, 0, r, r, r);
  g.addColorStop(0, "rgba(255,255,255,1)");
  g.addColorStop(0.35, "rgba(255,255,255,0.45)");
  g.addColorStop(1, "rgba(255,255,255,0)");
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, size, size);
  return c;
}

export function glowTexture(): THREE.CanvasTexture {
  return shared("glow", () => new THREE.CanvasTexture(paintGlow()));
}

function greyTexture(c: Canvas): THREE.CanvasTexture {
  const t = new THREE.CanvasTexture(c);
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  return t;
}

function putGrey(ctx: Ctx, size: number, value: (i: number) => number): void {
  const img = ctx.createImageData(size, size);
  const d = img.data;
  for (let i = 0; i < size * size; i++) {
    const v = value(i);
    d[i * 4] = v;
    d[i * 4 + 1] = v;
    d[i * 4 + 2] = v;
    d[i * 4 + 3] = 255;
  }
  ctx.putImageData(img, 0, 0);
}

export function bumpTexture(scale = 1): THREE.CanvasTexture {
  return shared(`bump:${scale}`, () => {
    const S = 256;
    const rnd = lcg(7);
    const noise = new Float32Array(S * S);
    for (let i = 0; i < noise.length; i++) noise[i] = rnd();
    const [c, ctx] = canvas(S, S);
    putGrey(ctx, S, (i) => {
      const x = i % S;
      const y = (i / S) | 0;
      let sum = 0;
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) sum += noise[((y + dy + S) % S) * S + ((x + dx + S) % S)];
      }
      return Math.min(255, Math.max(0, 128 + (sum / 9 - 0.5) * 220 * scale));
    });
    return greyTexture(c);
  });
}

export function causticTexture(size = 256, cells = 9): THREE.CanvasTexture {
  return shared(`caustic:${size}:${cells}`, () => {
    const rnd = lcg(1337);
    const n = cells * cells;
    const px = new Float32Array(n);
    const py = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      px[i] = rnd() * size;
      py[i] = rnd() * size;
    }
    const half = size / 2;
    const cell = size / cells;
    const [c, ctx] = canvas(size, size);
    putGrey(ctx, size, (i) => {
      const x = i % size;
      const y = (i / size) | 0;
      let d1 = Infinity;
      let d2 = Infinity;
      for (let k = 0; k < n; k++) {
        let dx = Math.abs(px[k] - x);
        let dy = Math.abs(py[k] - y);
        if (dx > half) dx = size - dx;
        if (dy > half) dy = size - dy;
        const d = dx * dx + dy * dy;
        if (d < d1) {
          d2 = d1;
          d1 = d;
        } else if (d < d2) d2 = d;
      }
      const edge = 1 - Math.min(1, ((Math.sqrt(d2) - Math.sqrt(d1)) / cell) * 1.6);
      return Math.pow(Math.max(0, edge), 2.2) * 255;
    });
    return greyTexture(c);
  });
}

export function nebulaTexture(seed = 1): THREE.CanvasTexture {
  return shared(`nebula:${seed}`, () => {
    const S = useBakedTextures() ? 96 : 256;
    const k = S / 256;
    const rnd = lcg(seed);
    const [c, ctx] = canvas(S, S);
    for (let i = 0; i < 46; i++) {
      const x = (40 + rnd() * 176) * k;
      const y = (40 + rnd() * 176) * k;
      const r = (14 + rnd() * 58) * k;
      const a = 0.04 + rnd() * 0.1;
      const g = ctx.createRadialGradient(x, y, 0, x, y, r);
      g.addColorStop(0, `rgba(255,255,255,${a})`);
      g.addColorStop(1, "rgba(255,255,255,0)");
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fill();
    }
    return new THREE.CanvasTexture(c);
  });
}
