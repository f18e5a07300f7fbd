// "aurora": one waving ribbon per voice at the height of its register, swelling
// with the voice's level and flaring on its onsets.

import { clamp01 } from "../analysis/calibration";
import type { ModeInput } from "./contract";
import { Canvas2DMode, type Canvas2DContext } from "./canvas2d";
import { fillBackground, noteHue, overallPan, PaintCache } from "./draw";

export const AURORA = Object.freeze({ trail: 0.18, defaultVoices: 16 });

export class AuroraMode extends Canvas2DMode {
  readonly id = "aurora";
  amp = new Float32Array(AURORA.defaultVoices);
  flash = new Float32Array(AURORA.defaultVoices);
  freq = new Float32Array(AURORA.defaultVoices);
  pan = 0;
  time = 0;
  private readonly paints = new PaintCache();

  protected step(input: ModeInput): void {
    const { frame, dt } = input;
    const voices = frame.voices;
    const n = voices.length || AURORA.defaultVoices;
    if (n !== this.amp.length) {
      this.amp = new Float32Array(n);
      this.flash = new Float32Array(n);
      this.freq = new Float32Array(n);
    }
    const k = clamp01(dt / 0.3);
    const keep = Math.exp(-dt / 0.25);
    for (let i = 0; i < n; i++) {
      const v = voices[i];
      this.amp[i] += ((v ? v.amp : 0) - this.amp[i]) * k;
      this.flash[i] *= keep;
      if (v?.onset) this.flash[i] = 1;
      this.freq[i] = v ? v.freq : (i + 0.5) / n;
    }
    this.pan += (overallPan(voices) - this.pan) * 0.05;
    this.time = input.timeSec;
  }

  protected paint(ctx: Canvas2DContext): void {
    const w = this.width;
    const h = this.height;
    const r = this.render2d;
    fillBackground(ctx, r.bg, AURORA.trail, w, h);
    ctx.globalCompositeOperation = "lighter";
    const step = Math.max(4, Math.floor(w / 120));
    for (let i = 0; i < this.amp.length; i++) {
      const amp = this.amp[i];
      const flash = this.flash[i];
      if (amp < 0.01 && flash < 0.01) continue;
      const freq = this.freq[i];
      const y0 = (1 - freq) * h;
      const a = 10 + amp * 60;
      const cycles = 1.5 + freq * 3;
      const phase = this.time * (0.6 + freq * 1.2) + this.pan * 2;
      ctx.strokeStyle = this.paints.colour(noteHue(r, freq), r.saturation, r.lightness);
      ctx.globalAlpha = clamp01(amp * 0.5 + flash * 0.5);
      ctx.lineWidth = 2 + amp * 40 + flash * 20;
      ctx.beginPath();
      for (let x = 0; ; x += step) {
        const xx = Math.min(x, w);
        const y = y0 + Math.sin((xx / Math.max(1, w)) * cycles * Math.PI * 2 + phase) * a;
        if (x === 0) ctx.moveTo(xx, y);
        else ctx.lineTo(xx, y);
        if (xx >= w) break;
      }
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
  }
}
