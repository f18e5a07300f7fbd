// The drawing host of the layered pipeline: one WebGL2 context on a canvas,
// the composite program and a full-screen quad; each layer is one draw,
// blended source-alpha over the ones before it.

import { COMPOSITE_FLOAT_UNIFORMS, COMPOSITE_FRAGMENT_SRC, COMPOSITE_VERTEX_SRC } from "./compositeShader";

export type RigKind = "static" | "travel" | "pan";
const RIG_INDEX: Record<RigKind, number> = { static: 0, travel: 1, pan: 2 };

export type CompositeUniforms = Partial<Record<string, number>>;

export interface HostCanvas {
  width: number;
  height: number;
  clientWidth?: number;
  clientHeight?: number;
  getContext(kind: "webgl2", attrs?: WebGLContextAttributes): WebGL2RenderingContext | null;
}

function compile(gl: WebGL2RenderingContext, type: number, src: string): WebGLShader {
  const sh = gl.createShader(type);
  if (!sh) throw new Error("composite shader failed: no shader object");
  gl.shaderSource(sh, src);
  gl.compileShader(sh);
  if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(sh) ?? "";
    gl.deleteShader(sh);
    throw new Error("composite shader failed: " + log);
  }
  return sh;
}

export class EngineHost {
  readonly gl: WebGL2RenderingContext;
  quality = 1;
  private readonly program: WebGLProgram;
  private readonly vao: WebGLVertexArrayObject | null;
  private readonly buffer: WebGLBuffer | null;
  private readonly floats = new Map<string, WebGLUniformLocation | null>();
  private readonly uSource: WebGLUniformLocation | null;
  private readonly uResolution: WebGLUniformLocation | null;
  private readonly uRigKind: WebGLUniformLocation | null;

  constructor(readonly canvas: HostCanvas) {
    const gl = canvas.getContext("webgl2", { premultipliedAlpha: false, alpha: false, preserveDrawingBuffer: true });
    if (!gl) throw new Error("WebGL2 is required for the visual engine");
    this.gl = gl;
    const vs = compile(gl, gl.VERTEX_SHADER, COMPOSITE_VERTEX_SRC);
    const fs = compile(gl, gl.FRAGMENT_SHADER, COMPOSITE_FRAGMENT_SRC);
    const program = gl.createProgram();
    if (!program) throw new Error("composite shader failed: composite program link failed");
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.bindAttribLocation(program, 0, "aPos");
    gl.linkProgram(program);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(program) || "composite program link failed";
      gl.deleteProgram(program);
      throw new Error("composite shader failed: " + log);
    }
    this.program = program;
    for (const name of COMPOSITE_FLOAT_UNIFORMS) this.floats.set(name, gl.getUniformLocation(program, name));
    this.uSource = gl.getUniformLocation(program, "uSource");
    this.uResolution = gl.getUniformLocation(program, "uResolution");
    this.uRigKind = gl.getUniformLocation(program, "uRigKind");
    this.vao = gl.createVertexArray();
    gl.bindVertexArray(this.vao);
    this.buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.bindVertexArray(null);
  }

  setQuality(scale: number): void {
    this.quality = Number.isFinite(scale) ? Math.min(1, Math.max(0.25, scale)) : 1;
  }

  /** Sizes the canvas to its box at this quality and clears to opaque black. */
  beginFrame(): void {
    const { gl, canvas } = this;
    const dpr = (globalThis as { devicePixelRatio?: number }).devicePixelRatio ?? 1;
    const cw = canvas.clientWidth ?? canvas.width;
    const ch = canvas.clientHeight ?? canvas.height;
    const w = Math.max(1, Math.floor(cw * dpr * this.quality));
    const h = Math.max(1, Math.floor(ch * dpr * this.quality));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  drawLayer(texture: WebGLTexture | null, rigKind: RigKind | string, uniforms: CompositeUniforms): void {
    const { gl } = this;
    gl.useProgram(this.program);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.uniform1i(this.uSource, 0);
    gl.uniform2f(this.uResolution, this.canvas.width, this.canvas.height);
    gl.uniform1i(this.uRigKind, RIG_INDEX[rigKind as RigKind] ?? 0);
    for (const [name, loc] of this.floats) {
      const v = uniforms[name];
      if (loc) gl.uniform1f(loc, typeof v === "number" && Number.isFinite(v) ? v : 0);
    }
    gl.bindVertexArray(this.vao);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    gl.bindVertexArray(null);
  }

  dispose(): void {
    const { gl } = this;
    gl.deleteProgram(this.program);
    gl.deleteBuffer(this.buffer);
    gl.deleteVertexArray(this.vao);
  }
}
