// Canvas painters of Midnight Drive: building facades with their lit-window
// maps, the asphalt (colour, roughness with puddles, the glowing paint), the
// storefront strip, word signs in the display face and the train's window band.
// Everything is painted from Math.random at build, so a seeded run paints the
// same city every time.

import { canvas, type Canvas, type Ctx } from "./textures";

export type FacadeKind = "glass" | "brick" | "office";
export const FACADE_KINDS: readonly FacadeKind[] = ["glass", "brick", "office"];

const rand = (a: number, b: number) => a + Math.random() * (b - a);

/** A lit window's colour: warm, cool or pale, each with its own alpha range. */
function litColour(): string {
  const r = Math.random();
  if (r < 0.55) return `rgba(255,206,148,${rand(0.5, 1).toFixed(3)})`;
  if (r < 0.8) return `rgba(190,214,255,${rand(0.4, 0.9).toFixed(3)})`;
  return `rgba(255,240,220,${rand(0.25, 0.55).toFixed(3)})`;
}

const FACADE_W = 256;
const FACADE_H = 1024;

interface Pane {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The facade's window grid (the albedo draws it dark; the window maps light some of it). */
function panes(kind: FacadeKind): Pane[][] {
  const rows: Pane[][] = [];
  if (kind === "glass") {
    for (let y = 0; y + 22 <= FACADE_H; y += 22) {
      const row: Pane[] = [];
      for (let x = 1; x + 14 <= FACADE_W; x += 16) row.push({ x, y: y + 2, w: 14, h: 20 });
      rows.push(row);
    }
  } else if (kind === "brick") {
    for (let y = 8; y + 24 <= FACADE_H; y += 34) {
      const row: Pane[] = [];
      for (let x = 6; x + 18 <= FACADE_W; x += 30) row.push({ x, y, w: 18, h: 24 });
      rows.push(row);
    }
  } else {
    for (let y = 14; y + 14 <= FACADE_H; y += 30) {
      const row: Pane[] = [];
      for (let x = 2; x + 18 <= FACADE_W; x += 22) row.push({ x, y, w: 18, h: 14 });
      rows.push(row);
    }
  }
  return rows;
}

function paintAlbedo(kind: FacadeKind, grid: Pane[][]): Canvas {
  const [c, ctx] = canvas(FACADE_W, FACADE_H);
  if (kind === "glass") {
    const g = ctx.createLinearGradient(0, 0, FACADE_W, FACADE_H);
    g.addColorStop(0, "#1c2a44");
    g.addColorStop(1, "#0c1424");
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, FACADE_W, FACADE_H);
    ctx.fillStyle = "#05080f";
    for (let y = 0; y < FACADE_H; y += 22) ctx.fillRect(0, y, FACADE_W, 2);
    ctx.fillStyle = "rgba(120,150,200,0.12)";
    for (const row of grid) for (const p of row) ctx.fillRect(p.x, p.y, p.w, p.h);
  } else if (kind === "brick") {
    ctx.fillStyle = "#5a3426";
    ctx.fillRect(0, 0, FACADE_W, FACADE_H);
    for (let i = 0; i < 2600; i++) {
      const v = Math.floor(rand(60, 120));
      ctx.fillStyle = `rgb(${v + 20},${Math.floor(v * 0.55)},${Math.floor(v * 0.4)})`;
      ctx.fillRect(Math.random() * FACADE_W, Math.random() * FACADE_H, rand(3, 7), 2);
    }
    for (const row of grid) {
      for (const p of row) {
        ctx.fillStyle = "#140c0a";
        ctx.fillRect(p.x, p.y, p.w, p.h);
        ctx.fillStyle = "#8a7a6a";
        ctx.fillRect(p.x - 1, p.y + p.h, p.w + 2, 2); // sill
      }
    }
  } else {
    ctx.fillStyle = "#50545c";
    ctx.fillRect(0, 0, FACADE_W, FACADE_H);
    ctx.fillStyle = "#3a3d44";
    for (let y = 0; y < FACADE_H; y += 30) ctx.fillRect(0, y, FACADE_W, 12); // spandrels
    ctx.fillStyle = "#15181e";
    for (const row of grid) for (const p of row) ctx.fillRect(p.x, p.y, p.w, p.h);
  }
  return c;
}

function paintWindows(kind: FacadeKind, grid: Pane[][]): Canvas {
  const [c, ctx] = canvas(FACADE_W, FACADE_H);
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, FACADE_W, FACADE_H);
  for (const row of grid) {
    if (kind === "glass" && Math.random() >= 0.7) continue;
    for (const p of row) {
      if (kind === "glass") {
        if (Math.random() >= 0.3) continue;
        const half = Math.random() < 0.3;
        ctx.fillStyle = litColour();
        ctx.fillRect(p.x, p.y + (half ? p.h / 2 : 0), p.w, half ? p.h / 2 : p.h);
      } else if (kind === "brick") {
        if (Math.random() >= 0.34) continue;
        const curtain = Math.random() < 0.4;
        ctx.fillStyle = litColour();
        ctx.fillRect(p.x, p.y, curtain ? p.w / 2 : p.w, p.h);
      } else {
        if (Math.random() >= 0.26) continue;
        ctx.fillStyle = litColour();
        ctx.fillRect(p.x, p.y, p.w, p.h);
      }
    }
  }
  return c;
}

/** One albedo and three independently lit window maps of a building kind. */
export function paintFacade(kind: FacadeKind): { albedo: Canvas; windows: [Canvas, Canvas, Canvas] } {
  const grid = panes(kind);
  const albedo = paintAlbedo(kind, grid);
  return { albedo, windows: [paintWindows(kind, grid), paintWindows(kind, grid), paintWindows(kind, grid)] };
}

const ROAD_W = 256;
const ROAD_H = 1024;
/** Lane centres across the road canvas (two lanes each way of one carriageway). */
const LANES = [48, 100, 156, 208];

function roadMarkings(ctx: Ctx, colour: string): void {
  ctx.fillStyle = colour;
  for (let y = 0; y < ROAD_H; y += 56) ctx.fillRect(ROAD_W / 2 - 3, y, 6, 34);
  ctx.fillRect(8, 0, 4, ROAD_H);
  ctx.fillRect(ROAD_W - 12, 0, 4, ROAD_H);
}

/** Asphalt colour, roughness (dark puddles shine) and the glowing paint alone. */
export function paintAsphalt(): { colour: Canvas; roughness: Canvas; lines: Canvas } {
  const [colour, c] = canvas(ROAD_W, ROAD_H);
  c.fillStyle = "#26272b";
  c.fillRect(0, 0, ROAD_W, ROAD_H);
  for (let i = 0; i < 9000; i++) {
    const v = Math.floor(rand(40, 110));
    c.fillStyle = `rgb(${v},${v},${v + 4})`;
    c.fillRect(Math.random() * ROAD_W, Math.random() * ROAD_H, 2, 2);
  }
  c.fillStyle = "rgba(10,10,12,0.35)";
  for (const x of LANES) {
    c.fillRect(x - 14, 0, 7, ROAD_H);
    c.fillRect(x + 7, 0, 7, ROAD_H);
  }
  roadMarkings(c, "#d8d2bc");
  c.strokeStyle = "rgba(8,8,10,0.8)";
  c.lineWidth = 1;
  for (let i = 0; i < 26; i++) {
    let x = Math.random() * ROAD_W;
    let y = Math.random() * ROAD_H;
    c.beginPath();
    c.moveTo(x, y);
    for (let k = 0; k < 5; k++) {
      x += rand(-10, 10);
      y += rand(4, 16);
      c.lineTo(x, y);
    }
    c.stroke();
  }

  const [roughness, r] = canvas(ROAD_W, ROAD_H);
  r.fillStyle = "#c8c8c8";
  r.fillRect(0, 0, ROAD_W, ROAD_H);
  r.fillStyle = "#1a1a1a";
  for (let i = 0; i < 44; i++) {
    r.beginPath();
    r.ellipse(Math.random() * ROAD_W, Math.random() * ROAD_H, rand(8, 26), rand(14, 50), 0, 0, Math.PI * 2);
    r.fill();
  }

  const [lines, l] = canvas(ROAD_W, ROAD_H);
  l.fillStyle = "#000";
  l.fillRect(0, 0, ROAD_W, ROAD_H);
  roadMarkings(l, "#fff");
  return { colour, roughness, lines };
}

const AWNINGS: [string, string][] = [
  ["#a3272a", "#e8d8c8"],
  ["#23704a", "#e0e8d8"],
  ["#5a2f86", "#e4d8f0"],
  ["#9a7424", "#f0e4c0"],
];

/** A row of shops, each with an awning; three in four lit behind their windows and door. */
export function paintStorefront(): Canvas {
  const [c, ctx] = canvas(512, 128);
  ctx.fillStyle = "#0b0c10";
  ctx.fillRect(0, 0, 512, 128);
  let x = 0;
  while (x < 512) {
    const w = Math.min(512 - x, Math.floor(rand(70, 130)));
    const [a, b] = AWNINGS[Math.floor(Math.random() * AWNINGS.length)];
    for (let s = 0; s < w; s += 10) {
      ctx.fillStyle = (s / 10) % 2 === 0 ? a : b;
      ctx.fillRect(x + s, 0, Math.min(10, w - s), 18);
    }
    if (Math.random() < 0.75) {
      const warm = Math.random() < 0.6;
      ctx.fillStyle = warm ? "rgba(255,200,140,0.9)" : "rgba(190,215,255,0.85)";
      for (let wx = x + 4; wx + 20 <= x + w - 22; wx += 26) ctx.fillRect(wx, 28, 20, 80);
      ctx.fillStyle = warm ? "rgba(255,226,180,1)" : "rgba(215,230,255,1)";
      ctx.fillRect(x + w - 18, 40, 14, 88);
    }
    ctx.fillStyle = "#050506";
    ctx.fillRect(x + w - 1, 0, 1, 128);
    x += w;
  }
  return c;
}

/** Largest size of the word sign's face (46 px, 2 px less at a time) that fits 224 px, never below 18. */
export function fitWordSize(measure: (px: number) => number): number {
  let px = 46;
  while (px > 18 && measure(px) > 224) px -= 2;
  return px;
}

/** The display face the signs are lettered in. */
export const SIGN_FONT = "Changa";

/** A word sign: dark panel, the word glowing then sharp, and a rounded underline. */
export function paintWordSign(word: string, family = `${SIGN_FONT}, sans-serif`, target?: Canvas): Canvas {
  const [c, ctx] = target ? [target, target.getContext("2d") as Ctx] : canvas(256, 128);
  ctx.save();
  ctx.clearRect(0, 0, 256, 128);
  ctx.fillStyle = "#0a0b10";
  ctx.fillRect(0, 0, 256, 128);
  const px = fitWordSize((size) => {
    ctx.font = `700 ${size}px ${family}`;
    return ctx.measureText(word).width;
  });
  ctx.font = `700 ${px}px ${family}`;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillStyle = "#fff";
  ctx.shadowColor = "#fff";
  ctx.shadowBlur = 14;
  ctx.fillText(word, 128, 56);
  ctx.shadowBlur = 0;
  ctx.fillText(word, 128, 56);
  ctx.strokeStyle = "#fff";
  ctx.lineWidth = 4;
  ctx.lineCap = "round";
  ctx.beginPath();
  ctx.moveTo(48, 98);
  ctx.lineTo(208, 98);
  ctx.stroke();
  ctx.restore();
  return c;
}

/** The train's window band: 31 warm windows on black. */
export function paintTrainWindows(): Canvas {
  const [c, ctx] = canvas(512, 32);
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, 512, 32);
  for (let i = 0; i < 31; i++) {
    ctx.fillStyle = `rgba(255,214,160,${rand(0.5, 1).toFixed(3)})`;
    ctx.fillRect(3 + i * 16.4, 9, 11, 14);
  }
  return c;
}
