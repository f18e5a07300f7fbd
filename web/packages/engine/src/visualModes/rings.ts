// "rings": rings expanding from a centre that follows the stereo image, with a
// glowing core that breathes with the intensity.

import { clamp01 } from "../analysis/calibration";
import type { ModeInput } from "./contract";
import { Canvas2DMode, type Canvas2DContext } from "./canvas2d";
import { compactInPlace, endGlows, fillBackground, noteHue, overallPan, PaintCache, paintGlow } from "./draw";

export const RINGS = Object.freeze({ cap: 240, trail: 0.3 });

export interface Ring {
  /** Centre at birth, canvas fractions. */
  cx: number;
  cy: number;
  r: number;
  age: number;
  life: number;
  hue: number;
  sat: number;
  width0: number;
}

export class RingsMode extends Canvas2DMode {
  readonly id = "rings";
  readonly rings: Ring[] = [];
  cx = 0.5;
  cy = 0.5;
  core = 0;
  private readonly paints = new PaintCache();

  protected step(input: ModeInput): void {
    const { frame, render, dt } = input;
    this.cx = 0.5 + overallPan(frame.voices) * 0.12;
    this.cy = 0.5;
    this.core += (render.intensity - this.core) * clamp01(dt / 0.15);
    for (const e of frame.panEvents) {
      if (this.rings.length > RINGS.cap) break;
      this.rings.push({
        cx: this.cx,
        cy: this.cy,
        r: 0.02,
        age: 0,
        life: 0.6 + e.amp * 0.7 + (1 - e.freq) * 0.4,
        hue: noteHue(render, e.freq),
        sat: render.saturation * (0.6 + 0.4 * e.tonal),
        width0: 2 + e.amp * 8 + (1 - e.freq) * 6,
      });
    }
    const grow = (0.7 + render.intensity * 0.8) * dt;
    compactInPlace(this.rings, (ring) => {
      ring.age += dt;
      ring.r += grow;
      return ring.age <= ring.life;
    });
  }

  protected paint(ctx: Canvas2DContext): void {
    const w = this.width;
    const h = this.height;
    const r = this.render2d;
    fillBackground(ctx, r.bg, RINGS.trail, w, h);
    ctx.globalCompositeOperation = "lighter";
    const m = Math.min(w, h);
    const coreR = this.core * 0.12 * m;
    if (coreR > 1 && this.core > 0.01) {
      const x = this.cx * w;
      const y = this.cy * h;
      paintGlow(ctx, this.paints.glow(ctx, r.hueBase, r.saturation, r.lightness), x, y, coreR, this.core * 0.6);
      endGlows(ctx);
    }
    for (const ring of this.rings) {
      const k = ring.age / ring.life;
      ctx.strokeStyle = this.paints.colour(ring.hue, ring.sat, r.lightness);
      ctx.globalAlpha = (1 - k) * (1 - k) * 0.8;
      ctx.lineWidth = Math.max(1, ring.width0 * (1 - k));
      ctx.beginPath();
      ctx.arc(ring.cx * w, ring.cy * h, ring.r * 0.9 * m, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
  }
}
