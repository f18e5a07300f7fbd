// The painters of Painted Canyon: banded rock strata, the desert road set,
// the petroglyph panel, the fuel-station sign and the hoodoo's lathe profile.
// Strata and road are drawn with the seeded generator, so a seed always gives
// the same rock.

import * as THREE from "three";
import { canvas, lcg, type Canvas, type Ctx } from "./textures";
import { SIGN_FONT } from "./nightcityTextures";

export const STRATA_W = 128;
export const STRATA_H = 512;

/** Seven red-brown rock colours of the bands. */
export const STRATA_COLOURS = ["#8c3b22", "#a4502c", "#b86a3e", "#6e2e1c", "#c8855a", "#93462a", "#d49a6a"];

/** The strata of one seed: horizontal bands 8 … 42 px high in the seven rock colours, then 60 dark specks. */
export function paintStrata(seed: number): Canvas {
  const [c, ctx] = canvas(STRATA_W, STRATA_H);
  const rnd = lcg(977 * seed + 13);
  let y = 0;
  while (y < STRATA_H) {
    const h = Math.round(8 + rnd() * 34);
    ctx.fillStyle = STRATA_COLOURS[Math.min(6, Math.floor(rnd() * 7))];
    ctx.fillRect(0, y, STRATA_W, h);
    y += h;
  }
  ctx.fillStyle = "rgba(40,16,10,0.7)";
  for (let i = 0; i < 60; i++) {
    const x = rnd() * STRATA_W;
    const sy = rnd() * STRATA_H;
    const r = 1 + rnd() * 2.5;
    ctx.beginPath();
    ctx.arc(x, sy, r, 0, Math.PI * 2);
    ctx.fill();
  }
  return c;
}

export const ROAD_W = 256;
export const ROAD_H = 1024;
const SHOULDER_PX = 46;
const DASH_PX = 32;
const DASH_EVERY_PX = 60;

function roadDashes(ctx: Ctx): void {
  ctx.fillStyle = "#f0dc8a";
  for (let y = 0; y < ROAD_H; y += DASH_EVERY_PX) ctx.fillRect(ROAD_W / 2 - 3, y, 6, DASH_PX);
}

/** The desert road set: colour (asphalt, sandy shoulders, cracks, dashes), the dashes alone, a flat roughness. */
export function paintDesertRoad(): { color: Canvas; emissive: Canvas; roughness: Canvas } {
  const rnd = lcg(4242);
  const [color, ctx] = canvas(ROAD_W, ROAD_H);
  ctx.fillStyle = "#2a2624";
  ctx.fillRect(0, 0, ROAD_W, ROAD_H);
  for (let i = 0; i < 8000; i++) {
    const v = Math.floor(30 + rnd() * 60);
    ctx.fillStyle = `rgb(${v},${v - 4},${v - 8})`;
    ctx.fillRect(rnd() * ROAD_W, rnd() * ROAD_H, 1.5, 1.5);
  }
  for (const [x0, x1] of [
    [0, SHOULDER_PX],
    [ROAD_W, ROAD_W - SHOULDER_PX],
  ]) {
    const g = ctx.createLinearGradient(x0, 0, x1, 0);
    g.addColorStop(0, "rgba(196,150,104,1)");
    g.addColorStop(1, "rgba(196,150,104,0)");
    ctx.fillStyle = g;
    ctx.fillRect(Math.min(x0, x1), 0, SHOULDER_PX, ROAD_H);
  }
  ctx.strokeStyle = "#000";
  ctx.lineWidth = 1.2;
  for (let i = 0; i < 22; i++) {
    let x = SHOULDER_PX + rnd() * (ROAD_W - 2 * SHOULDER_PX);
    let y = rnd() * ROAD_H;
    ctx.beginPath();
    ctx.moveTo(x, y);
    for (let s = 0; s < 5; s++) {
      x += (rnd() - 0.5) * 24;
      y += (rnd() - 0.5) * 40;
      ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
  roadDashes(ctx);

  const [emissive, ectx] = canvas(ROAD_W, ROAD_H);
  ectx.fillStyle = "#000";
  ectx.fillRect(0, 0, ROAD_W, ROAD_H);
  roadDashes(ectx);

  const [roughness, rctx] = canvas(8, 8);
  rctx.fillStyle = "#d8d8d8";
  rctx.fillRect(0, 0, 8, 8);
  return { color, emissive, roughness };
}

/** 128²: a spiral, a sun with eight rays, a stick figure and a zigzag in white on black. */
export function paintPetroglyphs(): Canvas {
  const [c, ctx] = canvas(128, 128);
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, 128, 128);
  ctx.strokeStyle = "#fff";
  ctx.lineWidth = 3;
  ctx.lineCap = "round";
  ctx.beginPath();
  for (let a = 0; a < Math.PI * 6; a += 0.2) {
    const r = 2 + a * 1.3;
    const x = 32 + Math.cos(a) * r;
    const y = 32 + Math.sin(a) * r;
    if (a === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(96, 30, 9, 0, Math.PI * 2);
  for (let k = 0; k < 8; k++) {
    const a = (k / 8) * Math.PI * 2;
    ctx.moveTo(96 + Math.cos(a) * 13, 30 + Math.sin(a) * 13);
    ctx.lineTo(96 + Math.cos(a) * 22, 30 + Math.sin(a) * 22);
  }
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(34, 74, 6, 0, Math.PI * 2);
  ctx.moveTo(34, 80);
  ctx.lineTo(34, 102);
  ctx.moveTo(20, 88);
  ctx.lineTo(48, 88);
  ctx.moveTo(34, 102);
  ctx.lineTo(24, 118);
  ctx.moveTo(34, 102);
  ctx.lineTo(44, 118);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(70, 100);
  for (let k = 1; k <= 6; k++) ctx.lineTo(70 + k * 8, k % 2 === 1 ? 82 : 100);
  ctx.stroke();
  return c;
}

/** The two lines of the fuel station's brand. */
export const SIGN_LINES = ["SUNDOWN", "FUEL · FOOD"] as const;
/** The weight and face the sign is lettered in; the face must be loaded before painting. */
export const STATION_SIGN_FACE = `700 44px ${SIGN_FONT}`;

/** The station sign: two lines in white with a soft glow, on a 256 × 128 dark canvas. */
export function paintStationSign(target?: Canvas): Canvas {
  const [c, ctx] = target ? [target, target.getContext("2d") as Ctx] : canvas(256, 128);
  ctx.save();
  ctx.fillStyle = "#0c0a0a";
  ctx.fillRect(0, 0, 256, 128);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillStyle = "#fff";
  ctx.shadowColor = "#fff";
  const lines: [string, number, number][] = [
    [SIGN_LINES[0], 44, 44],
    [SIGN_LINES[1], 28, 94],
  ];
  for (const [text, px, y] of lines) {
    ctx.font = `700 ${px}px ${SIGN_FONT}, sans-serif`;
    ctx.shadowBlur = 12;
    ctx.fillText(text, 128, y, 236);
    ctx.shadowBlur = 0;
    ctx.fillText(text, 128, y, 236);
  }
  ctx.restore();
  return c;
}

/** A canvas as a colour texture. */
export function colourTexture(c: Canvas, repeat = false): THREE.CanvasTexture {
  const t = new THREE.CanvasTexture(c as HTMLCanvasElement);
  t.colorSpace = THREE.SRGBColorSpace;
  if (repeat) {
    t.wrapS = THREE.RepeatWrapping;
    t.wrapT = THREE.RepeatWrapping;
  }
  return t;
}

/** The hoodoo: radius 2 at the foot, an eroded waist of 0.7 at 4.4, a capstone bulge of 1.5 at 6.6, top at 8.4. */
export const HOODOO_PROFILE: readonly [number, number][] = [
  [2, 0],
  [1.7, 1.2],
  [1.15, 2.8],
  [0.7, 4.4],
  [1.05, 5.6],
  [1.5, 6.6],
  [1.3, 7.5],
  [0.7, 8.15],
  [0.001, 8.4],
];

/** The hoodoo's 9-sided lathe, its surface displaced by 0.16·sin(5.1x + 2.7y + 3.3z) outward. */
export function hoodooGeometry(): THREE.BufferGeometry {
  const geo = new THREE.LatheGeometry(
    HOODOO_PROFILE.map(([r, y]) => new THREE.Vector2(r, y)),
    9,
  );
  const pos = geo.getAttribute("position") as THREE.BufferAttribute;
  for (let i = 0; i < pos.count; i++) {
    const x = pos.getX(i);
    const y = pos.getY(i);
    const z = pos.getZ(i);
    const r = Math.hypot(x, z);
    if (r < 1e-3) continue;
    const d = 0.16 * Math.sin(5.1 * x + 2.7 * y + 3.3 * z);
    pos.setXYZ(i, x + (x / r) * d, y, z + (z / r) * d);
  }
  geo.computeVertexNormals();
  return geo;
}
