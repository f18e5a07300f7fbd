// "nebula": soft breathing orbs born at each onset's stereo position and
// register, drifting slowly upwards.

import type { ModeInput } from "./contract";
import { Canvas2DMode, type Canvas2DContext } from "./canvas2d";
import { compactInPlace, endGlows, expandPan, fillBackground, noteHue, PaintCache, paintGlow } from "./draw";

export const NEBULA = Object.freeze({ cap: 120, trail: 0.1 });

export interface Orb {
  x: number;
  y: number;
  vx: number;
  vy: number;
  age: number;
  life: number;
  hue: number;
  sat: number;
  size: number;
}

export class NebulaMode extends Canvas2DMode {
  readonly id = "nebula";
  readonly orbs: Orb[] = [];
  private readonly paints = new PaintCache();

  constructor(private readonly random: () => number = Math.random) {
    super();
  }

  protected step(input: ModeInput): void {
    const { frame, render, dt } = input;
    const rnd = this.random;
    for (const e of frame.panEvents) {
      if (this.orbs.length > NEBULA.cap) break;
      this.orbs.push({
        x: 0.5 + expandPan(e.pan) * 0.4,
        y: 1 - e.freq,
        vx: (rnd() - 0.5) * 0.02,
        vy: (rnd() - 0.5) * 0.01 - 0.004,
        age: 0,
        life: 2.5 + rnd() * 2.5,
        hue: noteHue(render, e.freq),
        sat: render.saturation * (0.5 + 0.4 * e.tonal),
        size: 0.12 + e.amp * 0.18,
      });
    }
    compactInPlace(this.orbs, (o) => {
      o.age += dt;
      o.x += o.vx * dt;
      o.y += o.vy * dt;
      return o.age <= o.life;
    });
  }

  protected paint(ctx: Canvas2DContext): void {
    const w = this.width;
    const h = this.height;
    const r = this.render2d;
    fillBackground(ctx, r.bg, NEBULA.trail, w, h);
    ctx.globalCompositeOperation = "lighter";
    const m = Math.min(w, h);
    for (const o of this.orbs) {
      const env = Math.sin(Math.PI * Math.min(1, o.age / o.life));
      const alpha = env * 0.35;
      if (alpha <= 0.001) continue;
      const x = o.x * w;
      const y = o.y * h;
      const radius = o.size * m * (0.7 + 0.5 * env);
      paintGlow(ctx, this.paints.glow(ctx, o.hue, o.sat, r.lightness, -10), x, y, radius, alpha);
    }
    endGlows(ctx);
    ctx.globalCompositeOperation = "source-over";
  }
}
