// Small WebGL helpers shared by the shader scenes and the post effects: one way
// to ask for a context, compile, link and bind the full-screen triangle.

import type { ModeCanvas } from "../visualModes/contract";

export type GL = WebGLRenderingContext | WebGL2RenderingContext;

export interface GLContext {
  gl: GL;
  isWebGL2: boolean;
}

type AnyContextCanvas = { getContext(kind: string, attrs?: unknown): unknown };

/** WebGL2 first when preferred, then WebGL, then the experimental context; null when none. */
export function getGLContext(canvas: ModeCanvas, preferWebGL2: boolean, attrs?: WebGLContextAttributes): GLContext | null {
  const c = canvas as unknown as AnyContextCanvas;
  const kinds = preferWebGL2 ? ["webgl2", "webgl", "experimental-webgl"] : ["webgl", "experimental-webgl"];
  for (const kind of kinds) {
    let gl: unknown = null;
    try {
      gl = c.getContext(kind, attrs);
    } catch {
      gl = null;
    }
    if (gl) return { gl: gl as GL, isWebGL2: kind === "webgl2" };
  }
  return null;
}

const HAS_PRECISION = /^\s*precision\s+(lowp|mediump|highp)\s+float\s*;/m;

/** Compiles one stage; on failure reports the driver's log and yields null. */
export function compileShader(gl: GL, type: number, source: string, onError: (log: string) => void): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) {
    onError("Shader compile failed");
    return null;
  }
  const text = type === gl.FRAGMENT_SHADER && !HAS_PRECISION.test(source) ? "precision mediump float;\n" + source : source;
  gl.shaderSource(shader, text);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader) || "Shader compile failed";
    gl.deleteShader(shader);
    onError(log);
    return null;
  }
  return shader;
}

/** Compiles both stages and links them; on failure reports the log and yields null. */
export function linkProgram(gl: GL, vertex: string, fragment: string, onError: (log: string) => void): WebGLProgram | null {
  const vs = compileShader(gl, gl.VERTEX_SHADER, vertex, onError);
  if (!vs) return null;
  const fs = compileShader(gl, gl.FRAGMENT_SHADER, fragment, onError);
  if (!fs) {
    gl.deleteShader(vs);
    return null;
  }
  const program = gl.createProgram();
  if (!program) {
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    return null;
  }
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.bindAttribLocation(program, 0, "aPos");
  gl.linkProgram(program);
  // The program keeps what it needs; the stages can go.
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    const log = gl.getProgramInfoLog(program) || "Shader link failed";
    gl.deleteProgram(program);
    onError(log);
    return null;
  }
  return program;
}

/** Shared vertex stage: one attribute "aPos", uv = position × 0.5 + 0.5. */
export const FULLSCREEN_VERTEX = `attribute vec2 aPos;
varying vec2 vUv;
void main() {
  vUv = aPos * 0.5 + 0.5;
  gl_Position = vec4(aPos, 0.0, 1.0);
}
`;

const TRIANGLE = new Float32Array([-1, -1, 3, -1, -1, 3]);

/** One buffer holding a triangle that covers the viewport, bound to "aPos" as two floats. */
export function createFullscreenTriangle(gl: GL, program: WebGLProgram): WebGLBuffer | null {
  const buffer = gl.createBuffer();
  if (!buffer) return null;
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, TRIANGLE, gl.STATIC_DRAW);
  bindFullscreenTriangle(gl, program, buffer);
  return buffer;
}

/** Points "aPos" of `program` at the triangle buffer. */
export function bindFullscreenTriangle(gl: GL, program: WebGLProgram, buffer: WebGLBuffer): void {
  const loc = gl.getAttribLocation(program, "aPos");
  if (loc < 0) return;
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.enableVertexAttribArray(loc);
  gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
}

/**
 * Gives a canvas's WebGL context back to the page at once instead of at garbage
 * collection: a page keeps only a few live contexts, and the oldest is dropped
 * when a new one would exceed them. Only for canvases the caller owns; a canvas
 * with a 2D context or none is left as it is.
 */
export function releaseCanvasContext(canvas: unknown): void {
  const c = canvas as { getContext?: (kind: string) => unknown } | null;
  if (!c || typeof c.getContext !== "function") return;
  // Asking a canvas with no context for a WebGL one would make one, which can push out the
  // oldest live context (the output's own). A 2D context costs no WebGL slot: a canvas
  // that can give one holds no WebGL context, and this canvas is being given up anyway.
  let has2d: unknown = null;
  try {
    has2d = c.getContext("2d");
  } catch {
    has2d = null;
  }
  if (has2d) return;
  for (const kind of ["webgl2", "webgl"]) {
    let gl: GL | null = null;
    try {
      gl = c.getContext(kind) as GL | null;
    } catch {
      gl = null;
    }
    if (!gl || typeof gl.getExtension !== "function") continue;
    try {
      if (!gl.isContextLost()) gl.getExtension("WEBGL_lose_context")?.loseContext();
    } catch {
      // Already gone: the collector frees it.
    }
    return;
  }
}
