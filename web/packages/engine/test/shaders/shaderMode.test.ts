import { describe, expect, it } from "vitest";
import {
  FALLBACK_RENDER_PARAMS,
  getShader,
  PostFX,
  SHADERS,
  ShaderMode,
  ShaderUniforms,
  type ModeCanvas,
  type RenderParams,
} from "@tavro/engine";
import { event, musicFrame, voice } from "../visualModes/recording";

const look = (over: Partial<RenderParams> = {}): RenderParams => ({ ...FALLBACK_RENDER_PARAMS, ...over });

describe("shader table", () => {
  it("holds the nine scenes in order, the first standing in for an unknown id", () => {
    expect(SHADERS.map((s) => s.id)).toEqual(["tunnel", "silk", "cityride", "symphony", "willow", "spires", "burners", "mandala", "kaleido"]);
    expect(getShader("nope")).toBe(SHADERS[0]);
    for (const s of SHADERS) {
      for (const p of s.params) expect(s.frag).toContain(`uniform float uP_${p.name};`);
      expect(s.frag).toContain("vec3 scene(vec2 p)");
    }
  });
});

describe("scene uniforms", () => {
  it("without voices every channel is amp 0, pan 0, tonal 0.5, and flashes decay", () => {
    const u = new ShaderUniforms(getShader("burners"));
    u.update(musicFrame(0, [voice(3, { amp: 0.7, pan: -0.4, tonal: 0.9, onset: true, onsetStrength: 0.2 })]), look(), 0.05, 0, 64, 36);
    expect(u.vFlash[0]).toBeCloseTo(0.4, 6); // a weak onset still flashes at 0.4
    u.update(musicFrame(0.05), look(), 0.05, 0.05, 64, 36);
    expect(Array.from(u.vAmp)).toEqual(new Array(16).fill(0));
    expect(Array.from(u.vPan)).toEqual(new Array(16).fill(0));
    expect(Array.from(u.vTonal)).toEqual(new Array(16).fill(0.5));
    expect(u.vFlash[0]).toBeCloseTo(0.4 * Math.exp(-0.05 / 0.15), 6);
  });

  it("works the frame and the look into the uniform table", () => {
    const u = new ShaderUniforms(getShader("kaleido"));
    const frame = musicFrame(2.5, [voice(0, { amp: 0.5, pan: 1 }), voice(1, { amp: 0.5, pan: 0 })], [event({ amp: 0.3 }), event({ amp: 0.6 })], {
      buildArc: 1.4,
      cal: { energy: 0.7, bass: 0.2, brightness: 0.9, panSpread: 0, onsetDensity: 0, tonality: 0, dynamics: 0, width: 0, voices: 0 },
    });
    u.update(frame, look({ hueBase: -30, hueRange: 400, saturation: 120, lightness: 55, intensity: 0.8, richness: 0.3 }), 0.1, 2.5, 320, 180);
    expect(u).toMatchObject({ time: 2.5, energy: 0.7, bass: 0.2, bright: 0.9, build: 1, onset: 0.6, intensity: 0.8, rich: 0.3, pan: 0.5, hueRange: 1, sat: 1, light: 0.55 });
    expect(u.resolution).toEqual([320, 180]);
    expect(u.hue).toBeCloseTo(330 / 360, 12);
    u.update(musicFrame(2.6), look(), 0.1, 2.6, 320, 180);
    expect(u.onset).toBeCloseTo(0.6 * Math.exp(-0.1 / 0.12), 12);
    expect(u.build).toBe(0.5);
  });

  it("takes a scene parameter from the look's shader parameters, else its declared default", () => {
    const u = new ShaderUniforms(getShader("kaleido"));
    u.update(musicFrame(0), look({ shaderParams: { segments: 8 } }), 0.016, 0, 1, 1);
    expect(Array.from(u.params)).toEqual([8, 1]);
    u.update(musicFrame(0), look(), 0.016, 0, 1, 1);
    expect(Array.from(u.params)).toEqual([6, 1]);
  });
});

/** Just enough of a WebGL context to fail where a test asks it to. */
function fakeGL(fail: { compile?: string; link?: "null" | string; from?: number }) {
  let compiles = 0;
  return {
    VERTEX_SHADER: 1, FRAGMENT_SHADER: 2, COMPILE_STATUS: 3, LINK_STATUS: 4,
    createShader: () => ({}),
    shaderSource() {},
    compileShader() {},
    getShaderParameter: () => ++compiles <= (fail.from ?? 0) || fail.compile === undefined,
    getShaderInfoLog: () => fail.compile ?? "",
    deleteShader() {},
    createProgram: () => (fail.link === "null" ? null : {}),
    attachShader() {},
    bindAttribLocation() {},
    linkProgram() {},
    getProgramParameter: () => fail.link === undefined,
    getProgramInfoLog: () => fail.link ?? "",
    deleteProgram() {},
  };
}
const canvasWith = (gl: object | null, only = "webgl") =>
  ({ getContext: (kind: string) => (kind === only ? gl : null) }) as unknown as ModeCanvas;

describe("compile and link failures", () => {
  it.each([
    ["no WebGL", null, "shader: WebGL unavailable"],
    ["a compile error", fakeGL({ compile: "ERROR: 0:12: 'x' : undeclared" }), "shader 'spires' failed to compile: ERROR: 0:12: 'x' : undeclared"],
    ["a link error", fakeGL({ link: "bad varyings" }), "shader 'spires' failed to compile: bad varyings"],
    ["no program object", fakeGL({ link: "null" }), "shader 'spires' failed to link"],
  ])("the shader mode reports %s", (_n, gl, message) => {
    expect(() => new ShaderMode(getShader("spires")).attach(canvasWith(gl))).toThrow(new Error(message));
  });

  it.each([
    ["no WebGL", null, "PostFX: WebGL unavailable"],
    ["the bright stage", fakeGL({ compile: "boom" }), "PostFX bright: boom"],
    ["the blur stage", fakeGL({ compile: "boom", from: 2 }), "PostFX blur: boom"],
    ["the composite stage", fakeGL({ compile: "boom", from: 4 }), "PostFX composite: boom"],
    ["no program object", fakeGL({ link: "null" }), "PostFX: program link failed"],
  ])("the post effects report %s", (_n, gl, message) => {
    expect(() => new PostFX(canvasWith(gl, "webgl2"))).toThrow(new Error(message));
  });
});
