// Text labels as sprites: bold system sans-serif on a transparent canvas of
// the world's own, freed with the world.

import * as THREE from "three";

/** `text` in bold `px` system sans-serif, white at `alpha`, as a sprite `height` units high. */
export function textSprite(text: string, height: number, px: number, alpha: number): THREE.Sprite {
  const font = `bold ${px}px system-ui, sans-serif`;
  const lineH = Math.ceil(px * 1.36);
  const c = document.createElement("canvas");
  let ctx = c.getContext("2d")!;
  ctx.font = font;
  const w = Math.max(8, Math.ceil(ctx.measureText(text).width) + 16);
  c.width = w;
  c.height = lineH;
  ctx = c.getContext("2d")!;
  ctx.font = font;
  ctx.fillStyle = `rgba(255,255,255,${alpha})`;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, w / 2, lineH / 2);
  const tex = new THREE.CanvasTexture(c);
  tex.colorSpace = THREE.SRGBColorSpace;
  const s = new THREE.Sprite(new THREE.SpriteMaterial({ map: tex, transparent: true, depthWrite: false }));
  s.scale.set((height * w) / lineH, height, 1);
  return s;
}
