// The finishing chain of every picture: bloom from a blurred bright pass at a
// quarter of the size, a radial chromatic aberration that kicks on hits,
// exposure that breathes with the music, a soft highlight roll-off, a vignette
// and animated grain. Every failure is thrown from the constructor, so a
// caller can fall back to plain copies before the first frame.

import {
  bindFullscreenTriangle,
  createFullscreenTriangle,
  FULLSCREEN_VERTEX,
  getGLContext,
  linkProgram,
  type GL,
} from "../internal/gl";
import type { ModeCanvas } from "../visualModes/contract";

export interface PostFXParams {
  /** Seconds; animates the grain. */
  time: number;
  /** 0..1; lifts bloom and exposure. */
  intensity: number;
  /** 0..1 hit pulse; kicks the aberration. */
  pulse: number;
  threshold?: number;
  bloom?: number;
  vignette?: number;
  grain?: number;
  /** Pixels at the edges. */
  aberration?: number;
}

export const POSTFX_DEFAULTS = Object.freeze({ threshold: 0.45, bloom: 0.85, vignette: 0.42, grain: 0.05, aberration: 1.6 });

/** What the chain can take as its picture. */
export type PostFXSource = TexImageSource;

const HASH = `float hash(vec2 p) {
  return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453123);
}`;

const BRIGHT = `precision highp float;
varying vec2 vUv;
uniform sampler2D uScene;
uniform float uThreshold;
void main() {
  vec3 c = texture2D(uScene, vUv).rgb;
  float luma = dot(c, vec3(0.299, 0.587, 0.114));
  gl_FragColor = vec4(c * smoothstep(uThreshold, uThreshold + 0.35, luma), 1.0);
}`;

// Nine-tap Gaussian read with five linearly filtered samples.
const BLUR = `precision highp float;
varying vec2 vUv;
uniform sampler2D uSrc;
uniform vec2 uStep;
void main() {
  vec3 c = texture2D(uSrc, vUv).rgb * 0.227027;
  c += texture2D(uSrc, vUv + uStep * 1.3846153846).rgb * 0.3162162162;
  c += texture2D(uSrc, vUv - uStep * 1.3846153846).rgb * 0.3162162162;
  c += texture2D(uSrc, vUv + uStep * 3.2307692308).rgb * 0.0702702703;
  c += texture2D(uSrc, vUv - uStep * 3.2307692308).rgb * 0.0702702703;
  gl_FragColor = vec4(c, 1.0);
}`;

const COMPOSITE = `precision highp float;
varying vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform vec2 uResolution;
uniform float uTime;
uniform float uIntensity;
uniform float uPulse;
uniform float uBloomAmt;
uniform float uVignette;
uniform float uGrain;
uniform float uAberration;
${HASH}
void main() {
  vec2 c = vUv - 0.5;
  float r2 = dot(c, c);
  vec2 off = c * (uAberration * (0.6 + uPulse * 1.6) / uResolution.x) * smoothstep(0.0, 0.5, r2) * 4.0;
  vec3 col;
  col.r = texture2D(uScene, vUv + off).r;
  col.g = texture2D(uScene, vUv).g;
  col.b = texture2D(uScene, vUv - off).b;
  col += texture2D(uBloom, vUv).rgb * uBloomAmt * (0.75 + uIntensity * 0.6);
  col *= 0.92 + uIntensity * 0.22;
  col = col / (1.0 + col * 0.18);
  col *= 1.0 - uVignette * smoothstep(0.12, 0.62, r2);
  col += (hash(vUv * uResolution + fract(uTime) * 1024.0) - 0.5) * uGrain;
  gl_FragColor = vec4(col, 1.0);
}`;

interface Target {
  tex: WebGLTexture;
  fbo: WebGLFramebuffer;
}

export class PostFX {
  private gl: GL;
  private vao: WebGLVertexArrayObject | null = null;
  private buffer: WebGLBuffer | null;
  private bright: WebGLProgram;
  private blur: WebGLProgram;
  private composite: WebGLProgram;
  private scene: WebGLTexture;
  private a: Target | null = null;
  private b: Target | null = null;
  private tw = 0;
  private th = 0;

  /** `attrs` adds context attributes beside alpha and antialias off. */
  constructor(
    private readonly canvas: ModeCanvas,
    attrs: WebGLContextAttributes = {},
  ) {
    const ctx = getGLContext(canvas, true, { alpha: false, antialias: false, ...attrs });
    if (!ctx) throw new Error("PostFX: WebGL unavailable");
    const gl = ctx.gl;
    this.gl = gl;
    const made: WebGLProgram[] = [];
    const program = (stage: string, frag: string): WebGLProgram => {
      let log: string | null = null;
      const p = linkProgram(gl, FULLSCREEN_VERTEX, frag, (l) => (log = l));
      if (!p) {
        for (const m of made) gl.deleteProgram(m);
        throw new Error(log !== null ? `PostFX ${stage}: ${log}` : "PostFX: program link failed");
      }
      made.push(p);
      return p;
    };
    this.bright = program("bright", BRIGHT);
    this.blur = program("blur", BLUR);
    this.composite = program("composite", COMPOSITE);
    if (ctx.isWebGL2) {
      const gl2 = gl as WebGL2RenderingContext;
      this.vao = gl2.createVertexArray();
      gl2.bindVertexArray(this.vao);
    }
    this.buffer = createFullscreenTriangle(gl, this.bright);
    const scene = this.texture(1, 1);
    if (!scene) {
      this.dispose();
      throw new Error("PostFX: texture alloc failed");
    }
    this.scene = scene;
  }

  private texture(w: number, h: number): WebGLTexture | null {
    const gl = this.gl;
    const tex = gl.createTexture();
    if (!tex) return null;
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    return tex;
  }

  private target(w: number, h: number): Target {
    const gl = this.gl;
    const tex = this.texture(w, h);
    if (!tex) throw new Error("PostFX: texture alloc failed");
    const fbo = gl.createFramebuffer();
    if (!fbo) {
      gl.deleteTexture(tex);
      throw new Error("PostFX: fbo alloc failed");
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    const ok = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!ok && !gl.isContextLost()) {
      gl.deleteFramebuffer(fbo);
      gl.deleteTexture(tex);
      throw new Error("PostFX: fbo alloc failed");
    }
    return { tex, fbo };
  }

  private dropTargets(): void {
    const gl = this.gl;
    for (const t of [this.a, this.b]) {
      if (!t) continue;
      gl.deleteFramebuffer(t.fbo);
      gl.deleteTexture(t.tex);
    }
    this.a = this.b = null;
  }

  /** Size of the blur targets: a quarter of the picture, never below 1 × 1. */
  get targetSize(): [number, number] {
    return [this.tw, this.th];
  }

  render(source: PostFXSource, w: number, h: number, params: PostFXParams): void {
    const gl = this.gl;
    const W = Math.max(1, Math.floor(w));
    const H = Math.max(1, Math.floor(h));
    const tw = Math.max(1, Math.floor(W / 4));
    const th = Math.max(1, Math.floor(H / 4));
    if (!this.a || !this.b || tw !== this.tw || th !== this.th) {
      this.dropTargets();
      this.a = this.target(tw, th);
      this.b = this.target(tw, th);
      this.tw = tw;
      this.th = th;
    }
    const threshold = params.threshold ?? POSTFX_DEFAULTS.threshold;
    const bloom = params.bloom ?? POSTFX_DEFAULTS.bloom;
    const vignette = params.vignette ?? POSTFX_DEFAULTS.vignette;
    const grain = params.grain ?? POSTFX_DEFAULTS.grain;
    const aberration = params.aberration ?? POSTFX_DEFAULTS.aberration;

    if (this.vao) (gl as WebGL2RenderingContext).bindVertexArray(this.vao);
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.BLEND);

    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.scene);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);

    // Bright pass into A.
    this.pass(this.bright, this.a.fbo, tw, th);
    this.sampler(this.bright, "uScene", 0, this.scene);
    gl.uniform1f(this.loc(this.bright, "uThreshold"), threshold);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    // Horizontal A → B, vertical B → A.
    this.pass(this.blur, this.b.fbo, tw, th);
    this.sampler(this.blur, "uSrc", 0, this.a.tex);
    gl.uniform2f(this.loc(this.blur, "uStep"), 1 / tw, 0);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    this.pass(this.blur, this.a.fbo, tw, th);
    this.sampler(this.blur, "uSrc", 0, this.b.tex);
    gl.uniform2f(this.loc(this.blur, "uStep"), 0, 1 / th);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    const p = this.composite;
    this.pass(p, null, W, H);
    this.sampler(p, "uScene", 0, this.scene);
    this.sampler(p, "uBloom", 1, this.a.tex);
    const loc = (n: string) => this.loc(p, n);
    gl.uniform2f(loc("uResolution"), W, H);
    gl.uniform1f(loc("uTime"), params.time);
    gl.uniform1f(loc("uIntensity"), params.intensity);
    gl.uniform1f(loc("uPulse"), params.pulse);
    gl.uniform1f(loc("uBloomAmt"), bloom);
    gl.uniform1f(loc("uVignette"), vignette);
    gl.uniform1f(loc("uGrain"), grain);
    gl.uniform1f(loc("uAberration"), aberration);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, null);
    gl.activeTexture(gl.TEXTURE0);
    if (this.vao) (gl as WebGL2RenderingContext).bindVertexArray(null);
  }

  private pass(program: WebGLProgram, fbo: WebGLFramebuffer | null, w: number, h: number): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.viewport(0, 0, w, h);
    gl.useProgram(program);
    if (!this.vao && this.buffer) bindFullscreenTriangle(gl, program, this.buffer);
  }

  private sampler(program: WebGLProgram, name: string, unit: number, tex: WebGLTexture): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.uniform1i(this.loc(program, name), unit);
  }

  /** Uniform locations are asked of the driver once per program and name, not per frame. */
  private readonly locations = new Map<WebGLProgram, Map<string, WebGLUniformLocation | null>>();
  private loc(program: WebGLProgram, name: string): WebGLUniformLocation | null {
    let byName = this.locations.get(program);
    if (!byName) this.locations.set(program, (byName = new Map()));
    let l = byName.get(name);
    if (l === undefined) byName.set(name, (l = this.gl.getUniformLocation(program, name)));
    return l;
  }

  dispose(): void {
    const gl = this.gl;
    this.dropTargets();
    if (this.scene) gl.deleteTexture(this.scene);
    for (const p of [this.bright, this.blur, this.composite]) if (p) gl.deleteProgram(p);
    if (this.buffer) gl.deleteBuffer(this.buffer);
    if (this.vao) (gl as WebGL2RenderingContext).deleteVertexArray(this.vao);
    this.buffer = null;
    this.vao = null;
  }
}

const COPY = `precision mediump float;
varying vec2 vUv;
uniform sampler2D uScene;
void main() {
  gl_FragColor = vec4(texture2D(uScene, vUv).rgb, 1.0);
}`;

/**
 * The picture without effects, through the canvas's WebGL context: for a chain that
 * failed after its canvas took a WebGL context, which then has no 2D context to copy into.
 */
export class PlainCopy {
  private readonly gl: GL;
  private readonly program: WebGLProgram;
  private readonly buffer: WebGLBuffer | null;
  private readonly tex: WebGLTexture | null;
  private readonly uScene: WebGLUniformLocation | null;

  constructor(canvas: ModeCanvas) {
    const ctx = getGLContext(canvas, true, { alpha: false, antialias: false });
    if (!ctx) throw new Error("PlainCopy: WebGL unavailable");
    const gl = ctx.gl;
    let log = "";
    const program = linkProgram(gl, FULLSCREEN_VERTEX, COPY, (l) => (log = l));
    if (!program) throw new Error(`PlainCopy: ${log || "program link failed"}`);
    this.gl = gl;
    this.program = program;
    this.buffer = createFullscreenTriangle(gl, program);
    this.uScene = gl.getUniformLocation(program, "uScene");
    this.tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  }

  render(source: PostFXSource, w: number, h: number): void {
    const gl = this.gl;
    if (gl.isContextLost() || !this.buffer) return;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, Math.max(1, Math.floor(w)), Math.max(1, Math.floor(h)));
    gl.useProgram(this.program);
    bindFullscreenTriangle(gl, this.program, this.buffer);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.uniform1i(this.uScene, 0);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  dispose(): void {
    const gl = this.gl;
    if (gl.isContextLost()) return;
    gl.deleteTexture(this.tex);
    gl.deleteBuffer(this.buffer);
    gl.deleteProgram(this.program);
  }
}
