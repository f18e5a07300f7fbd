// An animated test pattern whose every part can be checked in a received frame: a hue ramp
// that drifts with time, a sweeping white bar, an orbiting dot, and the frame id as 16
// coloured cells along the drawing buffer's top edge.

const VERTEX = `#version 300 es
void main() {
  // One triangle that covers the viewport, its corners from the vertex index alone.
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision highp float;
uniform vec2 uSize;
uniform float uTime;
uniform float uFrame;
out vec4 outColor;

vec3 hsv(float h, float s, float v) {
  vec3 k = abs(fract(h + vec3(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0;
  return v * mix(vec3(1.0), clamp(k, 0.0, 1.0), s);
}

void main() {
  float u = gl_FragCoord.x / uSize.x;
  float v = 1.0 - gl_FragCoord.y / uSize.y;
  vec3 c = hsv(fract(0.6 * u + 0.05 * uTime), 0.75, 0.25 + 0.35 * v);
  float bar = fract(0.5 * uTime);
  c += vec3(smoothstep(0.005, 0.0, abs(u - bar)));
  vec2 centre = vec2(0.5 + 0.35 * cos(2.0 * uTime), 0.5 + 0.35 * sin(2.0 * uTime));
  vec2 d = vec2((u - centre.x) * uSize.x / uSize.y, v - centre.y);
  c += vec3(0.95, 0.9, 0.2) * smoothstep(0.035, 0.03, length(d));
  if (v < 0.045) {
    float k = floor(16.0 * u);
    float bit = mod(floor(uFrame / exp2(k)), 2.0);
    c = bit > 0.5 ? vec3(1.0, 0.45, 0.1) : vec3(0.05);
  }
  outColor = vec4(c, 1.0);
}`;

function compile(gl: WebGL2RenderingContext, type: number, src: string): WebGLShader {
  const sh = gl.createShader(type)!;
  gl.shaderSource(sh, src);
  gl.compileShader(sh);
  if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(sh) ?? "";
    gl.deleteShader(sh);
    throw new Error(`shader compile failed: ${log}`);
  }
  return sh;
}

export class TestPattern {
  private readonly gl: WebGL2RenderingContext;
  private readonly width: number;
  private readonly height: number;
  private readonly program: WebGLProgram;
  private readonly vao: WebGLVertexArrayObject | null;
  private readonly uSize: WebGLUniformLocation | null;
  private readonly uTime: WebGLUniformLocation | null;
  private readonly uFrame: WebGLUniformLocation | null;

  constructor(gl: WebGL2RenderingContext, width: number, height: number, sources = { vertex: VERTEX, fragment: FRAGMENT }) {
    this.gl = gl;
    this.width = width;
    this.height = height;
    const vs = compile(gl, gl.VERTEX_SHADER, sources.vertex);
    const fs = compile(gl, gl.FRAGMENT_SHADER, sources.fragment);
    const prog = gl.createProgram()!;
    gl.attachShader(prog, vs);
    gl.attachShader(prog, fs);
    gl.linkProgram(prog);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(prog) ?? "";
      gl.deleteProgram(prog);
      throw new Error(`program link failed: ${log}`);
    }
    this.program = prog;
    this.vao = gl.createVertexArray();
    this.uSize = gl.getUniformLocation(prog, "uSize");
    this.uTime = gl.getUniformLocation(prog, "uTime");
    this.uFrame = gl.getUniformLocation(prog, "uFrame");
  }

  draw(timeSeconds: number, frameId: number): void {
    const gl = this.gl;
    gl.viewport(0, 0, this.width, this.height);
    gl.useProgram(this.program);
    gl.bindVertexArray(this.vao);
    gl.uniform2f(this.uSize, this.width, this.height);
    gl.uniform1f(this.uTime, timeSeconds);
    // The counter shows 16 bits; keeping the value below 2^16 keeps it exact in a float.
    gl.uniform1f(this.uFrame, frameId % 65536);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.bindVertexArray(null);
  }

  dispose(): void {
    this.gl.deleteProgram(this.program);
    if (this.vao) this.gl.deleteVertexArray(this.vao);
  }
}
