// Paints a canvas opaque black through whatever context it already holds: the post
// effects' WebGL2 or WebGL context, or the 2D context the visual host falls back to when
// the effects cannot start.
type AnyContext = WebGL2RenderingContext | WebGLRenderingContext | CanvasRenderingContext2D;

const known = new WeakMap<HTMLCanvasElement, AnyContext>();

function contextOf(canvas: HTMLCanvasElement): AnyContext | null {
  const cached = known.get(canvas);
  if (cached) return cached;
  // Asking for a kind other than the one a canvas holds answers null without creating
  // anything, so the probe finds the existing context.
  const ctx =
    (canvas.getContext("webgl2") as WebGL2RenderingContext | null) ??
    (canvas.getContext("webgl") as WebGLRenderingContext | null) ??
    (canvas.getContext("2d") as CanvasRenderingContext2D | null);
  if (ctx) known.set(canvas, ctx);
  return ctx;
}

export function blackOut(canvas: HTMLCanvasElement): void {
  const ctx = contextOf(canvas);
  if (!ctx) return;
  if ("fillRect" in ctx) {
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.restore();
    return;
  }
  const gl = ctx;
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.disable(gl.SCISSOR_TEST);
  gl.colorMask(true, true, true, true);
  gl.clearColor(0, 0, 0, 1);
  gl.clear(gl.COLOR_BUFFER_BIT);
}
