// "starfield": a flight through a field of stars, each note bursting into
// sparks at its stereo position and register.

import type { ModeInput } from "./contract";
import { Canvas2DMode, type Canvas2DContext } from "./canvas2d";
import { compactInPlace, endGlows, expandPan, fillBackground, noteHue, overallPan, PaintCache, paintGlow } from "./draw";

export const STARFIELD = Object.freeze({
  near: 0.18,
  far: 6,
  projection: 0.9,
  starRadius: 0.004,
  travelBase: 1,
  stars: 1400,
  burstCap: 680,
  spread: 2,
  trail: 0.32,
  /** Stars are painted in this many depth bands, one path and one colour each. */
  depthBands: 32,
});

export interface Burst {
  x: number;
  y: number;
  z: number;
  vx: number;
  vy: number;
  vz: number;
  age: number;
  life: number;
  hue: number;
  sat: number;
  size: number;
}

export class StarfieldMode extends Canvas2DMode {
  readonly id = "starfield";
  /** x, y, z per star; allocated once. */
  readonly stars = new Float32Array(STARFIELD.stars * 3);
  readonly bursts: Burst[] = [];
  fieldPan = 0;
  private seeded = false;
  private readonly paints = new PaintCache();
  /** Per star, the frame's screen position and radius, and its depth band (-1: off screen). */
  private readonly starX = new Float32Array(STARFIELD.stars);
  private readonly starY = new Float32Array(STARFIELD.stars);
  private readonly starR = new Float32Array(STARFIELD.stars);
  private readonly starBand = new Int8Array(STARFIELD.stars);
  private readonly bandCount = new Uint16Array(STARFIELD.depthBands);

  constructor(private readonly random: () => number = Math.random) {
    super();
  }

  protected step(input: ModeInput): void {
    const { frame, render, dt } = input;
    const rnd = this.random;
    const { near, far } = STARFIELD;
    if (!this.seeded) {
      this.seeded = true;
      for (let i = 0; i < STARFIELD.stars; i++) {
        this.stars[i * 3] = rnd() * 2 - 1;
        this.stars[i * 3 + 1] = rnd() * 2 - 1;
        this.stars[i * 3 + 2] = near + rnd() * (far - near);
      }
    }
    this.fieldPan += (overallPan(frame.voices) - this.fieldPan) * 0.08;

    const intensity = render.intensity;
    for (const e of frame.panEvents) {
      // Checked before each event: one event may carry the count past the cap.
      if (this.bursts.length > STARFIELD.burstCap) break;
      const tonal = e.tonal > 0.5;
      const sat = render.saturation * (0.55 + 0.45 * e.tonal);
      const count = tonal ? 8 : 15;
      const scatter = (tonal ? 0.8 : 1.6) * (0.5 + e.amp * 4) * render.scatter;
      const size = Math.max(0.012, (0.05 - e.freq * 0.038) * (0.7 + e.amp * 2)) * (0.7 + intensity * 0.6) * 1.35;
      const ez = 3.4 + rnd() * 2.4;
      const ex = (expandPan(e.pan) * STARFIELD.spread * ez) / 1.4;
      const ey = ((0.5 - e.freq) * 1.6 * ez) / 1.4;
      const hue = noteHue(render, e.freq);
      for (let k = 0; k < count; k++) {
        const theta = rnd() * Math.PI * 2;
        const phi = Math.acos(2 * rnd() - 1);
        const speed = scatter * (0.4 + rnd() * 0.9);
        this.bursts.push({
          x: ex,
          y: ey,
          z: ez,
          vx: Math.sin(phi) * Math.cos(theta) * speed,
          vy: Math.sin(phi) * Math.sin(theta) * speed,
          // Biased away from the viewer so sparks linger in front of the stars.
          vz: (Math.cos(phi) * 0.5 - 0.35) * speed,
          age: 0,
          life: 0.45 + rnd() * 0.4,
          hue: hue + (rnd() * 2 - 1) * 9,
          sat,
          size,
        });
      }
    }

    const travel = 1 * (render.travelBase + intensity * render.travelEnergy);
    const s = this.stars;
    for (let i = 0; i < STARFIELD.stars; i++) {
      let z = s[i * 3 + 2] - travel * dt;
      if (z < near) {
        z = far;
        s[i * 3] = rnd() * 2 - 1;
        s[i * 3 + 1] = rnd() * 2 - 1;
      }
      s[i * 3 + 2] = z;
    }

    compactInPlace(this.bursts, (b) => {
      b.age += dt;
      if (b.age > b.life) return false;
      b.x += b.vx * dt;
      b.y += b.vy * dt;
      b.z = Math.max(near, b.z + b.vz * dt);
      return true;
    });
  }

  protected paint(ctx: Canvas2DContext): void {
    const w = this.width;
    const h = this.height;
    const r = this.render2d;
    fillBackground(ctx, r.bg, STARFIELD.trail, w, h);
    ctx.globalCompositeOperation = "lighter";
    const m = Math.min(w, h);
    const cx = w / 2 + expandPan(this.fieldPan) * 0.06 * m;
    const cy = h / 2;
    const k = STARFIELD.projection * m;
    const far = STARFIELD.far;

    if (this.seeded) {
      const s = this.stars;
      const density = 0.4 + r.starDensity * 0.6;
      const { near, depthBands } = STARFIELD;
      const counts = this.bandCount;
      counts.fill(0);
      for (let i = 0; i < STARFIELD.stars; i++) {
        const z = s[i * 3 + 2];
        const px = cx + (s[i * 3] * k) / z;
        const py = cy + (s[i * 3 + 1] * k) / z;
        if (px < -50 || px > w + 50 || py < -50 || py > h + 50) {
          this.starBand[i] = -1;
          continue;
        }
        const band = Math.max(0, Math.min(depthBands - 1, Math.floor(((z - near) / (far - near)) * depthBands)));
        this.starX[i] = px;
        this.starY[i] = py;
        this.starR[i] = Math.max(0.4, (STARFIELD.starRadius / z) * m);
        this.starBand[i] = band;
        counts[band]++;
      }
      // Lightness and opacity follow depth alone: one path per depth band, in the colour of its middle.
      for (let band = 0; band < depthBands; band++) {
        if (counts[band] === 0) continue;
        const z = near + ((band + 0.5) / depthBands) * (far - near);
        ctx.fillStyle = this.paints.colour(r.hueBase, 25, 70 + (1 - z / far) * 25);
        ctx.globalAlpha = Math.min(0.8, (far - z) / far + 0.05) * density;
        ctx.beginPath();
        for (let i = 0; i < STARFIELD.stars; i++) {
          if (this.starBand[i] !== band) continue;
          const px = this.starX[i];
          const py = this.starY[i];
          const radius = this.starR[i];
          ctx.moveTo(px + radius, py);
          ctx.arc(px, py, radius, 0, Math.PI * 2);
        }
        ctx.fill();
      }
    }

    for (const b of this.bursts) {
      const t = b.age / b.life;
      const px = cx + (b.x * k) / b.z;
      const py = cy + (b.y * k) / b.z;
      const radius = Math.max(1, ((b.size * STARFIELD.projection) / b.z) * m);
      paintGlow(ctx, this.paints.glow(ctx, b.hue, b.sat, r.lightness, -6), px, py, radius, (1 - t * t) * 0.68);
    }
    endGlows(ctx);
    ctx.globalCompositeOperation = "source-over";
  }
}
