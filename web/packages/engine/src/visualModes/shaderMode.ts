// The shader family: one full-screen fragment shader per world, fed the
// musical uniforms every step. Uniform values are worked out on the CPU in
// `ShaderUniforms` (no GL needed), and only set when the program uses them.

import { clamp01 } from "../analysis/calibration";
import type { MusicalFrame } from "../analysis/frame";
import type { RenderParams } from "../director/world";
import {
  bindFullscreenTriangle,
  createFullscreenTriangle,
  FULLSCREEN_VERTEX,
  getGLContext,
  linkProgram,
  type GL,
} from "../internal/gl";
import { sceneFragment, VOICE_CHANNELS } from "../shaders/preamble";
import type { ShaderScene } from "../shaders/scenes";
import type { ModeCanvas, ModeInput, VisualMode } from "./contract";
import { overallPan } from "./draw";

const ONSET_DECAY_SEC = 0.12;
const FLASH_DECAY_SEC = 0.15;
const FLASH_FLOOR = 0.4;

/** The values of every scene uniform for the current step. */
export class ShaderUniforms {
  resolution = [1, 1];
  time = 0;
  energy = 0;
  bass = 0;
  bright = 0;
  build = 0.5;
  onset = 0;
  intensity = 0;
  rich = 0.5;
  pan = 0;
  hue = 0;
  hueRange = 0;
  sat = 0;
  light = 0;
  readonly vAmp = new Float32Array(VOICE_CHANNELS);
  readonly vPan = new Float32Array(VOICE_CHANNELS);
  readonly vTonal = new Float32Array(VOICE_CHANNELS).fill(0.5);
  readonly vFlash = new Float32Array(VOICE_CHANNELS);
  /** One value per declared scene parameter, in declaration order. */
  readonly params: Float32Array;

  constructor(private readonly scene: ShaderScene) {
    this.params = new Float32Array(scene.params.length);
    scene.params.forEach((p, i) => (this.params[i] = p.value));
  }

  update(frame: MusicalFrame, render: RenderParams, dt: number, timeSec: number, width: number, height: number): void {
    this.resolution[0] = width;
    this.resolution[1] = height;
    this.time = timeSec;
    this.energy = frame.cal.energy;
    this.bass = frame.cal.bass;
    this.bright = frame.cal.brightness;
    this.build = clamp01(frame.buildArc * 0.5 + 0.5);
    let hit = 0;
    for (const e of frame.panEvents) if (e.amp > hit) hit = e.amp;
    this.onset = Math.max(hit, this.onset * Math.exp(-dt / ONSET_DECAY_SEC));
    this.intensity = render.intensity;
    this.rich = render.richness;
    this.pan = overallPan(frame.voices);
    const h = render.hueBase % 360;
    this.hue = (h < 0 ? h + 360 : h) / 360;
    this.hueRange = clamp01(render.hueRange / 360);
    this.sat = clamp01(render.saturation / 100);
    this.light = clamp01(render.lightness / 100);

    const flashKeep = Math.exp(-dt / FLASH_DECAY_SEC);
    const voices = frame.voices;
    for (let i = 0; i < VOICE_CHANNELS; i++) {
      const v = i < voices.length ? voices[i] : undefined;
      this.vAmp[i] = v ? v.amp : 0;
      this.vPan[i] = v ? v.pan : 0;
      this.vTonal[i] = v ? v.tonal : 0.5;
      const hitFlash = v && v.onset ? Math.max(FLASH_FLOOR, v.onsetStrength) : 0;
      this.vFlash[i] = Math.max(hitFlash, this.vFlash[i] * flashKeep);
    }

    const over = render.shaderParams;
    const declared = this.scene.params;
    for (let i = 0; i < declared.length; i++) {
      const name = declared[i].name;
      this.params[i] = over && Object.hasOwn(over, name) ? over[name] : declared[i].value;
    }
  }
}

type Loc = WebGLUniformLocation | null;

export class ShaderMode implements VisualMode {
  readonly id = "shader";
  readonly uniforms: ShaderUniforms;
  private gl: GL | null = null;
  private canvas: ModeCanvas | null = null;
  private program: WebGLProgram | null = null;
  private buffer: WebGLBuffer | null = null;
  private vao: WebGLVertexArrayObject | null = null;
  private locs: Record<string, Loc> = {};
  private paramLocs: Loc[] = [];

  constructor(readonly scene: ShaderScene) {
    this.uniforms = new ShaderUniforms(scene);
  }

  attach(canvas: ModeCanvas): void {
    const ctx = getGLContext(canvas, true);
    if (!ctx) throw new Error("shader: WebGL unavailable");
    const { gl, isWebGL2 } = ctx;
    const id = this.scene.id;
    let log: string | null = null;
    const program = linkProgram(gl, FULLSCREEN_VERTEX, sceneFragment(this.scene.frag), (l) => (log = l));
    if (!program) {
      if (log !== null) throw new Error(`shader '${id}' failed to compile: ${log}`);
      throw new Error(`shader '${id}' failed to link`);
    }
    this.gl = gl;
    this.canvas = canvas;
    this.program = program;
    if (isWebGL2) {
      // Our own vertex array: another renderer on this context cannot disturb the attribute state.
      const gl2 = gl as WebGL2RenderingContext;
      this.vao = gl2.createVertexArray();
      gl2.bindVertexArray(this.vao);
    }
    this.buffer = createFullscreenTriangle(gl, program);
    if (this.vao) (gl as WebGL2RenderingContext).bindVertexArray(null);

    const at = (name: string): Loc => gl.getUniformLocation(program, name);
    const arr = (name: string): Loc => at(name) ?? at(name + "[0]");
    this.locs = {
      uResolution: at("uResolution"),
      uTime: at("uTime"),
      uEnergy: at("uEnergy"),
      uBass: at("uBass"),
      uBright: at("uBright"),
      uBuild: at("uBuild"),
      uOnset: at("uOnset"),
      uIntensity: at("uIntensity"),
      uRich: at("uRich"),
      uPan: at("uPan"),
      uHue: at("uHue"),
      uHueRange: at("uHueRange"),
      uSat: at("uSat"),
      uLight: at("uLight"),
      uVAmp: arr("uVAmp"),
      uVPan: arr("uVPan"),
      uVTonal: arr("uVTonal"),
      uVFlash: arr("uVFlash"),
    };
    this.paramLocs = this.scene.params.map((p) => at("uP_" + p.name));
  }

  update(input: ModeInput): void {
    this.uniforms.update(input.frame, input.render, input.dt, input.timeSec, input.width, input.height);
  }

  render(): void {
    const gl = this.gl;
    const program = this.program;
    const canvas = this.canvas;
    if (!gl || !program || !canvas) return;
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.useProgram(program);
    if (this.vao) (gl as WebGL2RenderingContext).bindVertexArray(this.vao);
    else if (this.buffer) bindFullscreenTriangle(gl, program, this.buffer);
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.BLEND);

    const u = this.uniforms;
    const l = this.locs;
    if (l.uResolution) gl.uniform2f(l.uResolution, u.resolution[0], u.resolution[1]);
    const f = (loc: Loc, v: number) => {
      if (loc) gl.uniform1f(loc, v);
    };
    f(l.uTime, u.time);
    f(l.uEnergy, u.energy);
    f(l.uBass, u.bass);
    f(l.uBright, u.bright);
    f(l.uBuild, u.build);
    f(l.uOnset, u.onset);
    f(l.uIntensity, u.intensity);
    f(l.uRich, u.rich);
    f(l.uPan, u.pan);
    f(l.uHue, u.hue);
    f(l.uHueRange, u.hueRange);
    f(l.uSat, u.sat);
    f(l.uLight, u.light);
    if (l.uVAmp) gl.uniform1fv(l.uVAmp, u.vAmp);
    if (l.uVPan) gl.uniform1fv(l.uVPan, u.vPan);
    if (l.uVTonal) gl.uniform1fv(l.uVTonal, u.vTonal);
    if (l.uVFlash) gl.uniform1fv(l.uVFlash, u.vFlash);
    for (let i = 0; i < this.paramLocs.length; i++) f(this.paramLocs[i], u.params[i]);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (this.vao) (gl as WebGL2RenderingContext).bindVertexArray(null);
  }

  dispose(): void {
    const gl = this.gl;
    if (gl) {
      if (this.program) gl.deleteProgram(this.program);
      if (this.buffer) gl.deleteBuffer(this.buffer);
      if (this.vao) (gl as WebGL2RenderingContext).deleteVertexArray(this.vao);
    }
    this.program = null;
    this.buffer = null;
    this.vao = null;
    this.gl = null;
    this.canvas = null;
  }
}
