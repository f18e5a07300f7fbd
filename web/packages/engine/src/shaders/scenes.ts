// The nine shader scenes. Each text declares its parameter uniforms and a
// `vec3 scene(vec2 p)`; p is the pixel's position around the centre, y up,
// x scaled by the aspect ratio.

export interface ShaderParam {
  name: string;
  value: number;
  min: number;
  max: number;
}

export interface ShaderScene {
  id: string;
  name: string;
  params: ShaderParam[];
  frag: string;
}

const param = (name: string, value: number, min: number, max: number): ShaderParam => ({ name, value, min, max });

const TUNNEL = `uniform float uP_speed;
uniform float uP_twist;
uniform float uP_detail;
vec3 scene(vec2 p) {
  float r = max(length(p), 0.002);
  float travel = uP_speed * (0.4 + uEnergy * 1.6 + uIntensity * 0.5);
  float depth = 0.35 / r + uTime * travel;
  float ang = atan(p.y, p.x) + depth * uP_twist * 0.18 + uPan * 1.2;
  // Mirrored angle: the noise has no seam where the angle wraps.
  float around = abs(fract(ang / 6.2831853) * 2.0 - 1.0);
  vec2 wallUv = vec2(around * 3.0, depth * 0.6) * uP_detail;
  float rock = fbm(wallUv);
  float ridge = 1.0 - abs(2.0 * fbm(wallUv * 2.1 + vec2(3.1, 1.7)) - 1.0);
  float wall = rock * 0.7 + ridge * ridge * 0.5;
  vec3 col = mix(pal(0.2) * 0.25, pal(0.6), wall) * wall;
  float rings = pow(0.5 + 0.5 * cos(depth * 3.1415926), 3.0 + 6.0 * (1.0 - uBass)) * (0.5 + uBass * 1.2);
  col += pal(0.85) * rings * 0.6;
  float beams = 0.0;
  for (int k = 0; k < 3; k++) {
    float a = uTime * 0.35 + float(k) * 2.0943951;
    float c = cos(atan(p.y, p.x) - a);
    beams += pow(max(c, 0.0), 60.0);
  }
  col += pal(0.95) * beams * (0.2 + uOnset * 1.4) * smoothstep(0.0, 0.4, r);
  // Far end: fades to dark; the fog lifts as the music builds.
  float fog = mix(0.45, 0.12, uBuild);
  col *= smoothstep(0.0, fog, r);
  col *= 0.55 + uEnergy * 0.8 + uOnset * 0.5;
  col += pal(0.5) * exp(-r * 14.0) * (0.4 + uIntensity * 0.8);
  return col;
}`;

const SILK = `uniform float uP_scale;
uniform float uP_warp;
uniform float uP_flow;
vec3 scene(vec2 p) {
  float t = uTime * uP_flow * (0.12 + uEnergy * 0.35);
  vec2 q = p * uP_scale;
  vec2 a = vec2(fbm(q + vec2(0.0, t)), fbm(q + vec2(5.2, 1.3) - t));
  vec2 b = vec2(fbm(q + uP_warp * a + vec2(1.7, 9.2) + 0.7 * t), fbm(q + uP_warp * a + vec2(8.3, 2.8) - 0.5 * t));
  float f = fbm(q + uP_warp * b);
  float bands = 0.5 + 0.5 * sin(f * 11.0 + length(b) * 5.0 + uPan * 2.0);
  vec3 col = pal(f * 0.8 + bands * 0.25) * (0.25 + f * 1.1);
  col += pal(0.9) * bands * bands * 0.35 * (0.5 + uBright);
  float sheen = pow(clamp(1.0 - abs(f - 0.55) * 4.0, 0.0, 1.0), 3.0);
  col += vec3(sheen * 0.35);
  col *= 1.0 - smoothstep(0.25, 0.85, length(p));
  return col * (0.5 + uIntensity * 0.75 + uOnset * 0.25);
}`;

const CITYRIDE = `uniform float uP_speed;
uniform float uP_hills;
uniform float uP_neon;
// One neon sign per voice on the near buildings; blur widens it for the wet-road reflection.
vec3 signs(vec2 p, float hz, float blur) {
  vec3 col = vec3(0.0);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    if (amp < 0.012 && fl < 0.02) continue;
    float fi = float(i);
    vec2 c = vec2(uVPan[i] * 0.78, hz + 0.05 + hash(vec2(fi, 3.7)) * 0.16);
    vec2 size = vec2(0.018 + amp * 0.03, 0.008 + amp * 0.014);
    vec2 d = abs(p - c) - size;
    float box = length(max(d, 0.0)) + min(max(d.x, d.y), 0.0);
    float flicker = 0.85 + 0.15 * sin(uTime * 37.0 + fi * 11.0) * step(0.7, hash(vec2(fi, floor(uTime * 8.0))));
    float shine = uP_neon * (0.35 + amp * 1.1 + fl * 1.3) * flicker;
    vec3 tint = mix(vec3(1.0), pal(fi / 16.0), 0.55 + uVTonal[i] * 0.45);
    col += tint * shine * (smoothstep(0.004 + blur, 0.0, box) * 0.8 + exp(-max(box, 0.0) * 60.0 / (1.0 + blur * 80.0)) * 0.35);
  }
  return col;
}
vec3 scene(vec2 p) {
  float drive = uTime * uP_speed * (0.6 + uEnergy * 1.4);
  float hz = -0.08 + uP_hills * 0.035 * sin(drive * 0.23);
  vec3 col;
  if (p.y >= hz) {
    float h = p.y - hz;
    col = mix(pal(0.85) * 0.3, vec3(0.01, 0.01, 0.03), smoothstep(0.0, 0.45, h));
    col += pal(0.9) * 0.25 * exp(-h * 14.0);
    float s = hash(floor(p * 150.0));
    col += vec3(step(0.993, s) * smoothstep(0.08, 0.3, h) * (0.6 + 0.4 * sin(uTime * 3.0 + s * 40.0)));
    float md = length(p - vec2(0.55, 0.32));
    col += vec3(0.95, 0.93, 0.85) * smoothstep(0.046, 0.04, md) + vec3(0.25, 0.25, 0.3) * exp(-md * 9.0) * 0.5;
    for (int l = 0; l < 3; l++) {
      float fl = float(l);
      float x = p.x * (4.0 + fl * 2.0) + drive * (0.08 + fl * 0.14);
      float cell = floor(x);
      float bh = (0.05 + 0.17 * hash(vec2(cell, fl * 7.0))) * (0.55 + fl * 0.3);
      if (h < bh) {
        col = mix(pal(0.7) * 0.1, vec3(0.015, 0.012, 0.03), fl / 2.0);
        if (l == 2) {
          vec2 w = vec2(fract(x) * 6.0, h * 70.0);
          vec2 wc = floor(w);
          float lit = step(0.55, hash(wc + cell * 13.0)) * step(0.25, fract(w.x)) * step(0.3, fract(w.y));
          float hot = step(0.95, hash(wc + cell * 5.0));
          col += pal(0.15) * lit * (0.25 + uEnergy * 0.6) * (1.0 + hot * uOnset * 2.0);
        }
      }
    }
    col += signs(p, hz, 0.0);
  } else {
    float d = hz - p.y;
    float z = 0.1 / d;
    float bend = sin(drive * 0.1) * 0.02 * z * z;
    float xw = p.x * z * 2.2 - bend;
    col = vec3(0.02, 0.02, 0.035) + pal(0.6) * 0.02;
    if (abs(xw) < 1.1) {
      col = vec3(0.035, 0.035, 0.05);
      float dash = step(abs(xw), 0.03) * step(0.5, fract(z * 0.5 + drive));
      col += vec3(0.9, 0.85, 0.6) * dash * (0.3 + uEnergy * 0.8);
      float edge = smoothstep(0.05, 0.0, abs(abs(xw) - 1.0));
      col += pal(0.4) * edge * (0.3 + uBass * 0.9);
      // Wet asphalt mirrors the signs.
      col += signs(vec2(p.x, 2.0 * hz - p.y), hz, 0.01 + d * 0.05) * 0.35;
    }
    col *= smoothstep(0.0, 0.02, d) * 0.7 + 0.3;
    for (int k = 0; k < 3; k++) {
      float zc = mix(30.0, 0.6, fract(drive * 0.2 + float(k) * 0.33));
      float yc = hz - 0.1 / zc;
      float xc = (-0.5 + sin(drive * 0.1) * 0.02 * zc * zc) / (zc * 2.2);
      float sp = 0.25 / (zc * 2.2);
      float rr = 0.004 + 0.02 / zc;
      float g = exp(-length(p - vec2(xc - sp, yc)) / rr) + exp(-length(p - vec2(xc + sp, yc)) / rr);
      col += vec3(1.0, 0.95, 0.8) * g * 0.8;
    }
  }
  return col;
}`;

const SYMPHONY = `uniform float uP_drape;
uniform float uP_shafts;
uniform float uP_dust;
vec3 scene(vec2 p) {
  vec3 col = pal(0.1) * 0.06 * (1.0 - smoothstep(-0.5, 0.5, p.y));
  col += pal(0.05) * (0.06 + uBass * 0.22) * (0.5 + uRich * 0.7) * smoothstep(0.1, -0.5, p.y);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    if (amp < 0.01 && fl < 0.015) continue;
    float fi = float(i);
    vec3 c = pal(fi / 16.0);
    float height = -0.36 + fi / 15.0 * 0.72;
    float sway = uP_drape * (0.018 + amp * 0.075);
    float y = height - 0.05 * uP_drape * (1.0 - p.x * p.x) + sway * sin(p.x * 7.0 + uTime * (2.0 + fi * 0.2) + fi);
    float dist = abs(p.y - y);
    float thick = 0.0015 + amp * 0.006;
    float shine = 0.4 + amp * 1.1 + fl * 0.9;
    float halo = exp(-dist * 70.0 / (0.55 + uRich * 0.45));
    col += c * shine * (smoothstep(thick * 2.0, 0.0, dist) + halo * 0.25);
    float sx = uVPan[i] * 0.8;
    float shaft = exp(-abs(p.x - sx - (p.y - 0.5) * 0.15) * 30.0) * smoothstep(-0.5, 0.5, p.y);
    col += c * shaft * fl * uP_shafts * 0.5;
  }
  float motes = pow(vnoise(p * 90.0 + vec2(uTime * 0.3, uTime * 0.7)), 14.0);
  col += pal(0.3) * motes * (0.15 + uRich * 0.85) * uP_dust * 3.0;
  return col;
}`;

const WILLOW = `uniform float uP_wind;
uniform float uP_droop;
uniform float uP_glow;
vec3 scene(vec2 p) {
  vec3 col = mix(vec3(0.01, 0.02, 0.04), pal(0.7) * 0.12, smoothstep(-0.5, 0.5, p.y));
  float md = length(p - vec2(0.5, 0.3));
  col += vec3(0.9, 0.92, 0.85) * smoothstep(0.05, 0.044, md) + vec3(0.2, 0.22, 0.3) * exp(-md * 7.0) * 0.5;
  float wind = uP_wind * (0.3 + uEnergy * 0.8 + max(0.0, uBuild - 0.5) * 1.6);
  vec2 crown = vec2(-0.05, 0.34);
  // Trunk with a moonlit rim on the moon's side.
  float tx = p.x - crown.x - 0.02 * sin(p.y * 6.0);
  float trunkW = 0.03 + 0.02 * smoothstep(0.3, -0.45, p.y);
  if (abs(tx) < trunkW && p.y < crown.y) {
    col = vec3(0.012, 0.01, 0.01) + vec3(0.35, 0.38, 0.45) * smoothstep(trunkW * 0.5, trunkW, tx) * 0.5;
  }
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    float fi = float(i);
    float dir = (hash(vec2(fi, 1.3)) - 0.5) * 1.6;
    float len = (0.45 + 0.25 * hash(vec2(fi, 4.1))) * uP_droop;
    float down = crown.y - p.y;
    if (down < 0.0 || down > len) continue;
    float k = down / len;
    float x = crown.x + dir * (0.12 + 0.25 * k) * sqrt(k) + uVPan[i] * 0.18
      + wind * 0.04 * k * k * sin(uTime * 1.3 + fi * 0.7 + k * 2.0);
    float dist = abs(p.x - x);
    float thick = 0.002 + amp * 0.005;
    float beads = 0.6 + 0.4 * pow(0.5 + 0.5 * sin(down * 120.0 + fi), 4.0);
    float shine = 0.30 + amp + fl * 0.5;
    vec3 c = pal(fi / 16.0);
    col += c * shine * beads * (smoothstep(thick * 2.0, 0.0, dist) + exp(-dist * 90.0) * 0.15);
    float glint = exp(-abs(k - (1.0 - fl)) * 30.0) * fl;
    col += vec3(1.0) * glint * exp(-dist * 160.0) * 1.5;
  }
  float grass = -0.42 + uBass * 0.035 + 0.01 * vnoise(vec2(p.x * 40.0, uTime * 0.5));
  if (p.y < grass) col = vec3(0.01, 0.025, 0.015) + pal(0.35) * 0.03;
  col += pal(0.3) * exp(-abs(p.y - grass) * 80.0) * (0.1 + uBass * 0.3);
  vec2 ff = p * 18.0 + vec2(uTime * 0.2, sin(uTime * 0.3) * 0.5);
  float fly = pow(vnoise(ff), 20.0) * (0.5 + 0.5 * sin(uTime * 4.0 + hash(floor(ff)) * 30.0));
  col += vec3(0.8, 1.0, 0.5) * fly * (0.2 + uRich * 0.9) * uP_glow * 4.0;
  return col;
}`;

const SPIRES = `uniform float uP_spread;
uniform float uP_girth;
uniform float uP_reflect;
vec3 towers(vec2 p, float floorY) {
  vec3 col = vec3(0.0);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    float fi = float(i);
    float x = uVPan[i] * uP_spread;
    float h = 0.04 + amp * 0.62 * (1.0 + fl * 0.25);
    float w = uP_girth * (0.010 + amp * 0.014);
    float up = p.y - floorY;
    vec3 c = pal(fi / 16.0);
    float inside = step(abs(p.x - x), w) * step(0.0, up) * step(up, h);
    float bands = 0.55 + 0.45 * step(0.5, fract(up * 90.0));
    col += c * inside * bands * (0.35 + amp * 0.8);
    float packet = exp(-abs(up - (1.0 - fl) * h) * 60.0) * fl * inside;
    col += vec3(1.0) * packet * 1.5;
    float beacon = exp(-length(p - vec2(x, floorY + h)) * 90.0) * (0.3 + fl * 1.5);
    col += c * beacon;
  }
  return col;
}
vec3 scene(vec2 p) {
  float floorY = -0.22;
  vec3 col = mix(pal(0.8) * 0.18, vec3(0.01, 0.01, 0.03), smoothstep(floorY, 0.5, p.y));
  col += pal(0.6) * fbm(p * 3.0 + vec2(uTime * 0.03, 0.0)) * 0.08;
  if (p.y >= floorY) {
    col += towers(p, floorY);
  } else {
    col = vec3(0.01, 0.01, 0.02) + towers(vec2(p.x, 2.0 * floorY - p.y), floorY) * uP_reflect * 0.6;
  }
  col += pal(0.5) * exp(-abs(p.y - floorY) * 120.0) * (0.25 + uBass * 0.5);
  return col;
}`;

const BURNERS = `uniform float uP_spread;
uniform float uP_lick;
uniform float uP_reflect;
vec3 flames(vec2 p, float rail) {
  vec3 col = vec3(0.0);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    float tonal = uVTonal[i];
    float fi = float(i);
    float x = ((fi + 0.5) / 16.0 - 0.5) * 2.0 * uP_spread;
    float a7 = pow(amp, 0.7);
    float h = 0.022 + a7 * 0.62 * (1.0 + fl * 0.6);
    float up = p.y - rail;
    float k = clamp(up / h, 0.0, 1.0);
    float bendAmt = uP_lick * (1.4 - tonal * 0.8);
    float wob = (vnoise(vec2(fi * 3.1, up * 9.0 - uTime * 4.0)) - 0.5) * bendAmt * 0.06 * k;
    float w = 0.022 * (1.0 - k * k) * (0.6 + a7);
    float dx = abs(p.x - x - wob);
    float body = smoothstep(w, w * 0.3, dx) * step(0.0, up) * step(up, h);
    vec3 c = mix(pal(fi / 16.0), vec3(1.0, 0.55, 0.15), 0.35);
    c = mix(c, vec3(0.2, 0.45, 1.0), tonal * pow(1.0 - k, 6.0));
    float shine = 0.30 + a7 * 1.1 + fl * 1.1;
    col += c * body * shine;
    col += vec3(1.0, 0.95, 0.85) * body * smoothstep(0.5, 0.0, k) * smoothstep(w * 0.5, 0.0, dx) * shine * 0.6;
    vec2 e = vec2(x + (hash(vec2(fi, floor(uTime * 6.0))) - 0.5) * 0.05, rail + h + fl * 0.05);
    col += vec3(1.0, 0.6, 0.2) * exp(-length(p - e) * 220.0) * fl * 1.5;
    col += vec3(0.3, 0.5, 1.0) * exp(-length(p - vec2(x, rail + 0.004)) * 300.0) * (0.20 + amp * 0.8);
  }
  return col;
}
vec3 scene(vec2 p) {
  float rail = -0.25;
  vec3 col = vec3(0.01, 0.008, 0.012) + pal(0.7) * fbm(p * 2.5 + vec2(0.0, -uTime * 0.08)) * 0.08;
  if (p.y >= rail) {
    col += flames(p, rail);
    col += vec3(0.25, 0.25, 0.28) * smoothstep(0.006, 0.0, abs(p.y - rail));
  } else {
    col = vec3(0.012, 0.01, 0.014);
    col += flames(vec2(p.x, 2.0 * rail - p.y), rail) * uP_reflect * 0.5;
    col += pal(0.1) * exp(-(rail - p.y) * 10.0) * (0.08 + uBass * 0.30);
  }
  return col;
}`;

const MANDALA = `uniform float uP_petals;
uniform float uP_zoom;
uniform float uP_lattice;
vec3 scene(vec2 p) {
  vec2 q = p / uP_zoom;
  float r = length(q);
  float a = atan(q.y, q.x);
  vec3 col = vec3(0.0);
  // Flower-of-life lattice: three families of waves 60 degrees apart.
  float s = 0.0;
  for (int k = 0; k < 3; k++) {
    float th = float(k) * 1.0471976;
    s += cos(dot(q, vec2(cos(th), sin(th))) * 40.0);
  }
  float dots = smoothstep(2.4, 3.0, s) * (0.3 + uBass * 0.9);
  col += pal(0.5) * (dots + smoothstep(0.3, 0.0, abs(s - 1.0)) * 0.08) * uP_lattice * 0.6;
  float spin = uTime * (0.25 + uEnergy * 0.9);
  for (int i = 0; i < 16; i++) {
    float amp = uVAmp[i];
    float fl = uVFlash[i];
    float fi = float(i);
    float radius = 0.085 + fi * 0.052 * (1.0 + uEnergy * 0.06);
    float dir = mod(fi, 2.0) < 0.5 ? 1.0 : -1.0;
    float petal = cos(uP_petals * a + dir * spin);
    float w = 0.006 + amp * 0.014 + fl * 0.008;
    float ringR = radius + 0.012 * petal;
    float d = abs(r - ringR);
    float shine = 0.18 + amp * 1.5 + fl * 1.6;
    vec3 c = pal(fi / 16.0);
    col += c * shine * (smoothstep(w, 0.0, d) + exp(-d * 120.0) * 0.2);
    col += vec3(1.0) * pow(max(petal, 0.0), 24.0) * exp(-d * 200.0) * fl * 1.5;
  }
  float seed = 0.04 * (1.0 + uBass * 0.5 + uOnset * 0.4);
  col += pal(0.5) * (smoothstep(seed, seed * 0.6, r) + exp(-r * 25.0) * 0.5) * (0.4 + uBass * 0.6 + uOnset * 0.8);
  return col * (0.75 + uIntensity * 0.45 + uBuild * 0.15);
}`;

const KALEIDO = `uniform float uP_segments;
uniform float uP_zoom;
vec3 scene(vec2 p) {
  float n = max(2.0, floor(uP_segments + 0.5));
  float r = length(p);
  float wedge = 6.2831853 / n;
  float a = atan(p.y, p.x) + uTime * 0.05;
  a = mod(a, wedge);
  a = abs(a - wedge * 0.5);
  float t = uTime * (0.18 + uEnergy * 0.5);
  float pulse = 1.0 + uBass * 0.12 * sin(r * 18.0 - uTime * 4.0);
  vec2 q = vec2(cos(a), sin(a)) * r * pulse / uP_zoom;
  float f = fbm(q * 4.0 + vec2(t, -t * 0.7));
  float facets = fract(f * 7.0);
  float edge = smoothstep(0.0, 0.08, facets) * smoothstep(1.0, 0.92, facets);
  vec3 col = pal(f + floor(f * 7.0) * 0.07) * (0.3 + facets * 0.8) * edge;
  float sparkle = pow(hash(floor(q * 70.0) + floor(uTime * 6.0)), 60.0);
  col += vec3(sparkle) * (uOnset * 2.2 + uIntensity * 0.3);
  col *= 1.0 - smoothstep(0.3, 0.75, r);
  return col * (0.5 + uIntensity * 0.7);
}`;

/** The scenes in table order; the first is the fallback for an unknown id. */
export const SHADERS: readonly ShaderScene[] = Object.freeze([
  { id: "tunnel", name: "Tunnel", params: [param("speed", 1, 0.2, 3), param("twist", 1, 0, 4), param("detail", 1, 0.4, 3)], frag: TUNNEL },
  { id: "silk", name: "Silk", params: [param("scale", 2.6, 1, 6), param("warp", 1.8, 0.3, 4), param("flow", 1, 0.2, 3)], frag: SILK },
  { id: "cityride", name: "City Ride", params: [param("speed", 1, 0.2, 3), param("hills", 1, 0, 2), param("neon", 1, 0, 2)], frag: CITYRIDE },
  { id: "symphony", name: "Symphony", params: [param("drape", 1, 0.4, 2), param("shafts", 1, 0, 2), param("dust", 1, 0, 2)], frag: SYMPHONY },
  { id: "willow", name: "Willow", params: [param("wind", 1, 0, 2.5), param("droop", 1, 0.4, 1.8), param("glow", 1, 0, 2)], frag: WILLOW },
  { id: "spires", name: "Spires", params: [param("spread", 0.75, 0.3, 1), param("girth", 1, 0.5, 2), param("reflect", 0.45, 0, 1)], frag: SPIRES },
  { id: "burners", name: "Burners", params: [param("spread", 0.8, 0.3, 1), param("lick", 1, 0.2, 2), param("reflect", 0.5, 0, 1)], frag: BURNERS },
  { id: "mandala", name: "Mandala", params: [param("petals", 8, 5, 14), param("zoom", 1, 0.6, 1.8), param("lattice", 1, 0, 2)], frag: MANDALA },
  { id: "kaleido", name: "Kaleidoscope", params: [param("segments", 6, 3, 12), param("zoom", 1, 0.5, 2.5)], frag: KALEIDO },
]);

/** The scene with that id; the first scene when the id is unknown or absent. */
export function getShader(id: string | undefined): ShaderScene {
  return SHADERS.find((s) => s.id === id) ?? SHADERS[0];
}
