// Painted maps of the planet seen from orbit: oceans and nine continents with
// city lights on a separate black canvas, and a cloud cover. Painted once per
// build; with baked textures on, the same three maps come from files.

import * as THREE from "three";
import { assetUrl } from "./assetUrl";
import { useBakedTextures } from "./base";

export const PLANET_W = 2048;
export const PLANET_H = 1024;
export const CLOUD_W = 1024;
export const CLOUD_H = 512;

const rand = (a: number, b: number) => a + Math.random() * (b - a);

function canvas(w: number, h: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return [c, c.getContext("2d")!];
}

/** Draws at x and, near the seam, once more on the other side, so shapes wrap horizontally. */
function wrapped(w: number, x: number, r: number, draw: (x: number) => void): void {
  draw(x);
  if (x - r < 0) draw(x + w);
  if (x + r > w) draw(x - w);
}

export function paintPlanet(): { surface: HTMLCanvasElement; cities: HTMLCanvasElement } {
  const W = PLANET_W;
  const H = PLANET_H;
  const [surface, ctx] = canvas(W, H);
  const [cities, cty] = canvas(W, H);
  const ocean = ctx.createLinearGradient(0, 0, 0, H);
  ocean.addColorStop(0, "#0a1f4a");
  ocean.addColorStop(0.5, "#1f5a9c");
  ocean.addColorStop(1, "#0a1f4a");
  ctx.fillStyle = ocean;
  ctx.fillRect(0, 0, W, H);
  cty.fillStyle = "#000";
  cty.fillRect(0, 0, W, H);

  const tints = ["#5a7a3c", "#8a7a4e"];
  for (let c = 0; c < 9; c++) {
    const tint = tints[Math.random() < 0.5 ? 0 : 1];
    let x = Math.random() * W;
    let y = rand(0.18, 0.82) * H;
    for (let b = 0; b < 26; b++) {
      const r = rand(28, 88);
      const rot = Math.random() * Math.PI;
      ctx.fillStyle = tint;
      wrapped(W, x, r * 1.5, (bx) => {
        ctx.beginPath();
        ctx.ellipse(bx, y, r * 1.5, r, rot, 0, Math.PI * 2);
        ctx.fill();
      });
      if (Math.random() < 0.6) {
        for (let k = 0; k < 22; k++) {
          const lx = (x + rand(-r, r) + W) % W;
          const ly = y + rand(-r, r) * 0.7;
          const size = Math.random() < 0.1 ? 2.4 : 1.2;
          cty.fillStyle = `rgba(255,206,140,${rand(0.3, 0.8).toFixed(3)})`;
          cty.fillRect(lx, ly, size, size);
        }
      }
      x = (x + rand(-70, 70) + W) % W;
      y = Math.min(0.88 * H, Math.max(0.12 * H, y + rand(-50, 50)));
    }
  }
  const band = Math.round(0.025 * H);
  ctx.fillStyle = "#f2f6fa";
  ctx.fillRect(0, 0, W, band);
  ctx.fillRect(0, H - band, W, band);
  return { surface, cities };
}

export function paintClouds(): HTMLCanvasElement {
  const [c, ctx] = canvas(CLOUD_W, CLOUD_H);
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, CLOUD_W, CLOUD_H);
  for (let i = 0; i < 150; i++) {
    const x = Math.random() * CLOUD_W;
    const y = Math.random() * CLOUD_H;
    const r = rand(8, 44);
    const a = rand(0.04, 0.14);
    wrapped(CLOUD_W, x, r * 2.2, (cx) => {
      ctx.save();
      ctx.translate(cx, y);
      ctx.scale(2.2, 1);
      const g = ctx.createRadialGradient(0, 0, 0, 0, 0, r);
      g.addColorStop(0, `rgba(255,255,255,${a.toFixed(3)})`);
      g.addColorStop(1, "rgba(255,255,255,0)");
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(0, 0, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
    });
  }
  return c;
}

/** The world's own three maps (never shared): planet, city lights, clouds. */
export function orbitTextures(): { planet: THREE.Texture; cities: THREE.Texture; clouds: THREE.Texture } {
  if (useBakedTextures()) {
    const loader = new THREE.TextureLoader();
    const planet = loader.load(assetUrl("/textures/earth-orbit/planet-map.png"));
    const cities = loader.load(assetUrl("/textures/earth-orbit/cities.png"));
    planet.colorSpace = THREE.SRGBColorSpace;
    cities.colorSpace = THREE.SRGBColorSpace;
    return { planet, cities, clouds: loader.load(assetUrl("/textures/earth-orbit/clouds.png")) };
  }
  const { surface, cities } = paintPlanet();
  const planet = new THREE.CanvasTexture(surface);
  planet.colorSpace = THREE.SRGBColorSpace;
  const city = new THREE.CanvasTexture(cities);
  city.colorSpace = THREE.SRGBColorSpace;
  return { planet, cities: city, clouds: new THREE.CanvasTexture(paintClouds()) };
}
