// Base of the 2D canvas modes: owns the 2D context and the last input's size and
// look, and leaves the simulation and the painting to the mode.

import type { RenderParams } from "../director/world";
import { FALLBACK_RENDER_PARAMS, type ModeCanvas, type ModeInput, type VisualMode } from "./contract";

export type Canvas2DContext = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export abstract class Canvas2DMode implements VisualMode {
  abstract readonly id: string;
  protected ctx: Canvas2DContext | null = null;
  protected width = 0;
  protected height = 0;
  /** The look to draw with; the fallback until the first update. */
  protected render2d: RenderParams = FALLBACK_RENDER_PARAMS;

  attach(canvas: ModeCanvas): void {
    const ctx = canvas.getContext("2d") as Canvas2DContext | null;
    if (!ctx) throw new Error(`${this.id}: 2D context unavailable`);
    this.ctx = ctx;
  }

  update(input: ModeInput): void {
    this.width = input.width;
    this.height = input.height;
    this.render2d = input.render;
    this.step(input);
  }

  render(): void {
    if (this.ctx) this.paint(this.ctx);
  }

  dispose(): void {
    this.ctx = null;
  }

  /** The mode's own simulation step. */
  protected abstract step(input: ModeInput): void;
  /** The mode's own painting, on an attached context. */
  protected abstract paint(ctx: Canvas2DContext): void;
}
