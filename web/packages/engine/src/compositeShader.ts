// The one shader every media layer is drawn through: fit, motion rig,
// transform, distortions, colour grade, strobe and opacity.

export const COMPOSITE_FLOAT_UNIFORMS: readonly string[] = Object.freeze([
  "uTime", "uSourceAspect", "uFitCover", "uTravel", "uPan", "uTurn", "uZoom", "uScale", "uRotation", "uShake",
  "uDisplacement", "uPixelate", "uBrightness", "uContrast", "uSaturation", "uHue", "uInvert", "uVignette",
  "uRgbSplit", "uStrobe", "uBloom", "uOpacity",
]);

export const COMPOSITE_VERTEX_SRC = `#version 300 es
in vec2 aPos;
out vec2 vUv;
void main() {
  vUv = aPos * 0.5 + 0.5;
  gl_Position = vec4(aPos, 0.0, 1.0);
}
`;

export const COMPOSITE_FRAGMENT_SRC = `#version 300 es
precision highp float;
in vec2 vUv;
out vec4 outColor;
uniform sampler2D uSource;
uniform vec2 uResolution;
uniform int uRigKind;
${COMPOSITE_FLOAT_UNIFORMS.map((u) => `uniform float ${u};`).join("\n")}

vec3 hueRotate(vec3 c, float a) {
  const vec3 k = vec3(0.57735);
  float ca = cos(a);
  return c * ca + cross(k, c) * sin(a) + k * dot(k, c) * (1.0 - ca);
}

void main() {
  vec2 uv = vUv;
  float screenAspect = uResolution.x / max(1.0, uResolution.y);
  float ratio = uSourceAspect / screenAspect;
  if (uFitCover > 0.5) {
    if (ratio > 1.0) uv.x = (uv.x - 0.5) / ratio + 0.5;
    else uv.y = (uv.y - 0.5) * ratio + 0.5;
  } else {
    if (ratio > 1.0) uv.y = (uv.y - 0.5) * ratio + 0.5;
    else uv.x = (uv.x - 0.5) / ratio + 0.5;
  }
  bool outside = uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0;

  if (uRigKind == 1) {
    vec2 c = vec2(0.5 + uTurn, 0.5);
    uv = (uv - c) / (1.0 + uTravel) + c;
  } else if (uRigKind == 2) {
    uv.x = fract(uv.x + uPan);
  }

  uv = (uv - 0.5) / max(0.0001, uScale * uZoom);
  float cr = cos(uRotation);
  float sr = sin(uRotation);
  uv = mat2(cr, sr, -sr, cr) * uv + 0.5;

  if (uShake > 0.0) uv += vec2(sin(80.0 * uTime), cos(73.0 * uTime)) * uShake * 0.012;
  if (uDisplacement > 0.0) {
    uv.x += sin(20.0 * uv.y + 3.0 * uTime) * uDisplacement * 0.03;
    uv.y += cos(20.0 * uv.x + 2.0 * uTime) * uDisplacement * 0.03;
  }
  if (uPixelate > 0.0) {
    float n = mix(512.0, 24.0, clamp(uPixelate, 0.0, 1.0));
    uv = (floor(uv * n) + 0.5) / n;
  }

  vec3 col = texture(uSource, uv).rgb;
  if (uRgbSplit > 0.0) {
    col.r = texture(uSource, uv + vec2(0.01 * uRgbSplit, 0.0)).r;
    col.b = texture(uSource, uv - vec2(0.01 * uRgbSplit, 0.0)).b;
  }

  col = (col - 0.5) * uContrast + 0.5;
  float l = dot(col, vec3(0.299, 0.587, 0.114));
  col = mix(vec3(l), col, uSaturation);
  col = hueRotate(col, uHue);
  col *= uBrightness;
  col = mix(col, 1.0 - col, clamp(uInvert, 0.0, 1.0));
  if (uBloom > 0.0) col += smoothstep(0.6, 1.0, l) * uBloom;
  col = mix(col, vec3(1.0), clamp(uStrobe, 0.0, 1.0));
  if (uVignette > 0.0) col *= 1.0 - smoothstep(0.4, 0.9, distance(vUv, vec2(0.5))) * uVignette;
  if (outside && uFitCover < 0.5) col = vec3(0.0);
  outColor = vec4(clamp(col, 0.0, 1.0), uOpacity);
}
`;
