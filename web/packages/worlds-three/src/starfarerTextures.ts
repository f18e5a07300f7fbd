// Planet surfaces for Starfarer: 256 × 128 equirectangular canvases painted
// from a seeded generator (seed·1303 + 17), so a planet looks the same every
// time it is built. With baked textures on, the same pictures come from files.

import * as THREE from "three";
import { assetUrl } from "./assetUrl";
import { useBakedTextures } from "./base";
import { lcg } from "./textures";

export type PlanetKind = "gas" | "rock" | "ice" | "lava" | "ocean";
export const PLANET_KINDS: readonly PlanetKind[] = ["gas", "rock", "ice", "lava", "ocean"];
export const PLANET_W = 256;
export const PLANET_H = 128;

type Ctx = CanvasRenderingContext2D;

function disc(ctx: Ctx, x: number, y: number, r: number, fill: string): void {
  ctx.fillStyle = fill;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
}

/** A random polyline of `steps` steps of up to `reach` pixels. */
function polyline(ctx: Ctx, rnd: () => number, steps: number, reach: number, stroke: string, width: number): void {
  let x = rnd() * PLANET_W;
  let y = rnd() * PLANET_H;
  ctx.strokeStyle = stroke;
  ctx.lineWidth = width;
  ctx.beginPath();
  ctx.moveTo(x, y);
  for (let s = 0; s < steps; s++) {
    x += (rnd() - 0.5) * 2 * reach;
    y += (rnd() - 0.5) * reach;
    ctx.lineTo(x, y);
  }
  ctx.stroke();
}

function specks(ctx: Ctx, rnd: () => number, n: number, light: number, dark: number): void {
  for (let i = 0; i < n; i++) {
    const v = Math.round(dark + rnd() * (light - dark));
    ctx.fillStyle = `rgba(${v},${v},${v},${(0.15 + rnd() * 0.35).toFixed(3)})`;
    ctx.fillRect(rnd() * PLANET_W, rnd() * PLANET_H, 1, 1);
  }
}

/** Paints planet `kind` of `seed` onto a canvas of its own. */
export function paintPlanet(kind: PlanetKind, seed: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = PLANET_W;
  c.height = PLANET_H;
  const ctx = c.getContext("2d")!;
  const rnd = lcg(seed * 1303 + 17);
  const W = PLANET_W;
  const H = PLANET_H;
  switch (kind) {
    case "gas": {
      const hues = [[196, 160, 118], [168, 122, 84], [214, 190, 150], [132, 96, 70]];
      for (let y = 0; y < H; ) {
        const h = 4 + Math.floor(rnd() * 15);
        const [r, g, b] = hues[Math.floor(rnd() * 4) % 4];
        const k = 0.7 + rnd() * 0.3;
        ctx.fillStyle = `rgb(${Math.round(r * k)},${Math.round(g * k)},${Math.round(b * k)})`;
        ctx.fillRect(0, y, W, h);
        y += h;
      }
      for (let i = 0; i < 5; i++) {
        const x = rnd() * W;
        const y = 16 + rnd() * (H - 32);
        const rx = 5 + rnd() * 12;
        ctx.fillStyle = `rgba(${150 + Math.round(rnd() * 80)},${70 + Math.round(rnd() * 40)},40,0.8)`;
        ctx.beginPath();
        ctx.ellipse(x, y, rx, rx * 0.45, 0, 0, Math.PI * 2);
        ctx.fill();
      }
      break;
    }
    case "rock": {
      ctx.fillStyle = "rgb(112,86,64)";
      ctx.fillRect(0, 0, W, H);
      specks(ctx, rnd, 1800, 170, 40);
      for (let i = 0; i < 26; i++) {
        const x = rnd() * W;
        const y = rnd() * H;
        const r = 2 + rnd() * 7;
        disc(ctx, x, y, r, "rgba(52,38,28,0.85)");
        disc(ctx, x - r * 0.2, y - r * 0.2, r * 0.55, "rgba(150,122,96,0.8)");
      }
      break;
    }
    case "ice": {
      ctx.fillStyle = "rgb(190,206,218)";
      ctx.fillRect(0, 0, W, H);
      specks(ctx, rnd, 1200, 250, 140);
      for (let i = 0; i < 18; i++) polyline(ctx, rnd, 5, 14, "rgba(110,140,168,0.8)", 1);
      break;
    }
    case "lava": {
      ctx.fillStyle = "rgb(20,12,10)";
      ctx.fillRect(0, 0, W, H);
      for (let i = 0; i < 26; i++) polyline(ctx, rnd, 6, 16, `rgba(255,${100 + Math.round(rnd() * 60)},30,0.9)`, 2);
      for (let i = 0; i < 400; i++) {
        ctx.fillStyle = `rgba(255,${120 + Math.round(rnd() * 100)},40,${(0.3 + rnd() * 0.6).toFixed(3)})`;
        ctx.fillRect(rnd() * W, rnd() * H, 1, 1);
      }
      break;
    }
    case "ocean": {
      ctx.fillStyle = "rgb(18,52,120)";
      ctx.fillRect(0, 0, W, H);
      for (let i = 0; i < 14; i++) {
        let x = rnd() * W;
        let y = 14 + rnd() * (H - 28);
        const green = `rgb(${50 + Math.round(rnd() * 40)},${110 + Math.round(rnd() * 50)},${50 + Math.round(rnd() * 30)})`;
        for (let b = 0; b < 7; b++) {
          const r = 3 + rnd() * 8;
          // Blobs near the seam are drawn on both sides so continents wrap.
          for (const dx of [-W, 0, W]) disc(ctx, x + dx, y, r, green);
          x += (rnd() - 0.5) * 14;
          y += (rnd() - 0.5) * 8;
        }
      }
      for (let i = 0; i < 24; i++) {
        ctx.fillStyle = `rgba(255,255,255,${(0.25 + rnd() * 0.35).toFixed(3)})`;
        ctx.beginPath();
        ctx.ellipse(rnd() * W, rnd() * H, 8 + rnd() * 20, 1 + rnd() * 2, 0, 0, Math.PI * 2);
        ctx.fill();
      }
      break;
    }
  }
  return c;
}

/** The planet's own texture (never shared): painted, or loaded from a file with baked textures on. */
export function planetTexture(kind: PlanetKind, seed: number): THREE.Texture {
  const tex = useBakedTextures()
    ? new THREE.TextureLoader().load(assetUrl(`/textures/starfarer/${kind}-${seed}.png`))
    : new THREE.CanvasTexture(paintPlanet(kind, seed));
  tex.colorSpace = THREE.SRGBColorSpace;
  return tex;
}
