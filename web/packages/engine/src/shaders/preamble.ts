// The text every scene is compiled with: the musical uniforms, the palette and
// the noise helpers in front of the scene, and the main function behind it.
// Written in GLSL ES 1.00 so the same text runs on WebGL2 and WebGL1; the voice
// arrays are only indexed by loop counters, which ES 1.00 requires.

export const VOICE_CHANNELS = 16;

export const SHADER_PREAMBLE = `precision highp float;
varying vec2 vUv;
uniform vec2 uResolution;
uniform float uTime;
uniform float uEnergy;
uniform float uBass;
uniform float uBright;
uniform float uBuild;
uniform float uOnset;
uniform float uIntensity;
uniform float uRich;
uniform float uPan;
uniform float uHue;
uniform float uHueRange;
uniform float uSat;
uniform float uLight;
uniform float uVAmp[16];
uniform float uVPan[16];
uniform float uVTonal[16];
uniform float uVFlash[16];

vec3 hsl2rgb(vec3 c) {
  vec3 k = clamp(abs(mod(c.x * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
  return c.z + c.y * (k - 0.5) * (1.0 - abs(2.0 * c.z - 1.0));
}
// The world palette: t in 0..1 walks across the world's hue range.
vec3 pal(float t) {
  return hsl2rgb(vec3(fract(uHue + (t - 0.5) * uHueRange), uSat, uLight));
}
float hash(vec2 p) {
  return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453123);
}
float vnoise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  float a = hash(i);
  float b = hash(i + vec2(1.0, 0.0));
  float c = hash(i + vec2(0.0, 1.0));
  float d = hash(i + vec2(1.0, 1.0));
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}
float fbm(vec2 p) {
  float s = 0.0;
  float w = 0.5;
  for (int i = 0; i < 5; i++) {
    s += w * vnoise(p);
    p = p * 2.03 + vec2(7.3, 11.7);
    w *= 0.55;
  }
  return s;
}
`;

export const SHADER_MAIN = `
void main() {
  vec2 p = vUv - 0.5;
  p.x *= uResolution.x / max(1.0, uResolution.y);
  gl_FragColor = vec4(clamp(scene(p), 0.0, 1.0), 1.0);
}
`;

/** The full fragment stage of a scene. */
export function sceneFragment(frag: string): string {
  return SHADER_PREAMBLE + "\n" + frag + "\n" + SHADER_MAIN;
}
