// Living Painting: one still image laid on a finely divided plane that fills
// the view, pushed into relief by its depth map (bright = near) and slowly
// flown into by a swaying, breathing camera. Its brightest areas glow with the
// kick and the intensity, distance fog lets the far parts recede, and spores
// drift upward in front of it. With sources, confident downbeats turn the
// fog's tint round the colour circle and flash the picture.
//
// The default image is not shipped: its load fails, the plane stays black and
// the spores, fog and camera run on over the dark background.

import * as THREE from "three";
import type { ModeInput } from "@tavro/engine";
import { ThreeWorldMode, type ProbeState } from "./base";
import { assetUrl } from "./assetUrl";
import { SourceReactor } from "./sourceReactivity";
import { glowTexture } from "./textures";

export const DEFAULT_IMG = "/scenes/mushroom-forest.webp";
export const BASE_Z = 12;
export const DEPTH_SCALE = 4.2;
const FOG_DENSITY = 0.05;
const FLAT_DEPTH = 0.4;
const SEGMENTS = 220;
const N_SPORES = 300;
const BASE_FOG = 0x0a0c12;
const PAINT_FLASH_SEC = 0.5;

/** The image to show: the page address's "img" parameter when given, else the default. */
export function imagePath(search: string): string {
  try {
    const img = new URLSearchParams(search).get("img");
    return img ? img : DEFAULT_IMG;
  } catch {
    return DEFAULT_IMG;
  }
}

/** The depth map beside an image: a final .webp, .png, .jpg or .jpeg (any case) becomes "-depth.png". */
export function depthPath(image: string): string {
  return image.replace(/\.(webp|png|jpe?g)$/i, "-depth.png");
}

/**
 * Cover fit of an image onto a screen: how much of the texture's height (v)
 * or width (u) is shown, 1 meaning all of it. Never stretches: a screen wider
 * than the image shows a band of its height, a narrower one a band of its width.
 */
export function coverFit(screenAspect: number, imageAspect: number): { u: number; v: number } {
  const a = screenAspect / imageAspect;
  return a > 1 ? { u: 1, v: 1 / a } : { u: a, v: 1 };
}

const vertexShader = /* glsl */ `
  uniform sampler2D uDepth;
  uniform float uHasDepth;
  uniform float uImageAspect;
  uniform float uScreenAspect;
  uniform float uDepthScale;
  varying vec2 vUv;
  varying float vViewDist;
  void main() {
    vec2 uv = uv;
    float a = uScreenAspect / uImageAspect;
    if (a > 1.0) uv.y = (uv.y - 0.5) / a + 0.5;
    else uv.x = (uv.x - 0.5) * a + 0.5;
    vUv = uv;
    float d = uHasDepth > 0.5 ? texture2D(uDepth, uv).r : ${FLAT_DEPTH.toFixed(1)};
    vec3 p = position;
    // The plane faces the camera along +z; relief pushes bright (near) parts toward it.
    p.z += (d - ${FLAT_DEPTH.toFixed(1)}) * uDepthScale;
    vec4 mv = modelViewMatrix * vec4(p, 1.0);
    vViewDist = length(mv.xyz);
    gl_Position = projectionMatrix * mv;
  }`;

const fragmentShader = /* glsl */ `
  uniform sampler2D uTex;
  uniform float uPulse;
  uniform float uEnergy;
  uniform float uReady;
  uniform float uFogDensity;
  uniform vec3 uFogColor;
  varying vec2 vUv;
  varying float vViewDist;
  void main() {
    vec3 c = texture2D(uTex, vUv).rgb;
    float luma = dot(c, vec3(0.299, 0.587, 0.114));
    float mask = smoothstep(0.5, 0.92, luma);
    c += c * mask * (uPulse * 1.3 + uEnergy * 0.45);
    float f = clamp(1.0 - exp(-uFogDensity * vViewDist), 0.0, 0.8);
    c = mix(c, uFogColor, f);
    gl_FragColor = vec4(c * uReady, 1.0);
  }`;

type LoadState = "loading" | "ready" | "failed";

export class LivingPaintingWorld extends ThreeWorldMode {
  paletteHue = 0;
  paintFlash = 0;
  kick = 0;
  stroke = 0;
  shaderPulse = 0;
  shaderEnergy = 0;
  pushIn = 0;
  sporeOpacity = 0;
  imageUrl = "";
  depthUrl = "";
  image: LoadState = "loading";
  depth: LoadState = "loading";

  readonly reactor = new SourceReactor();
  plane!: THREE.Mesh;
  material!: THREE.ShaderMaterial;
  spores!: THREE.Points;
  private seeds = new Float32Array(N_SPORES);
  private readonly baseFog = new THREE.Color(BASE_FOG);
  private readonly tint = new THREE.Color();
  private disposedWorld = false;

  constructor() {
    super();
    this.bloomStrengthBase = 0.5;
    this.bloomThresholdBase = 0.6;
  }

  override build(): void {
    this.useGrade = true;
    this.grade.contrast = 1.12;
    this.grade.saturation = 1.2;
    this.grade.vignette = 0.6;
    this.grade.lift = 0;
    this.grade.tint.setRGB(1, 1, 1.02);
    this.scene.background = new THREE.Color(BASE_FOG);

    // An empty 1 × 1 texture stands in until the image arrives (the picture is
    // multiplied by ready 0 meanwhile), so the program never samples nothing.
    const blank = new THREE.DataTexture(new Uint8Array([0, 0, 0, 255]), 1, 1);
    blank.needsUpdate = true;
    const flat = new THREE.DataTexture(new Uint8Array([102, 102, 102, 255]), 1, 1);
    flat.needsUpdate = true;
    this.material = new THREE.ShaderMaterial({
      uniforms: {
        uTex: { value: blank },
        uDepth: { value: flat },
        uHasDepth: { value: 0 },
        // No image yet: an aspect of 1 keeps the cover fit finite.
        uImageAspect: { value: 1 },
        uScreenAspect: { value: this.camera.aspect },
        uDepthScale: { value: DEPTH_SCALE },
        uPulse: { value: 0 },
        uEnergy: { value: 0 },
        uReady: { value: 0 },
        uFogDensity: { value: FOG_DENSITY },
        uFogColor: { value: new THREE.Color(BASE_FOG) },
      },
      vertexShader,
      fragmentShader,
    });
    this.plane = new THREE.Mesh(new THREE.PlaneGeometry(1, 1, SEGMENTS, SEGMENTS), this.material);
    this.plane.frustumCulled = false;
    this.scene.add(this.plane);

    const search = typeof location !== "undefined" ? location.search : "";
    const image = imagePath(search);
    this.imageUrl = assetUrl(image);
    this.depthUrl = assetUrl(depthPath(image));
    const loader = new THREE.TextureLoader();
    loader.load(
      this.imageUrl,
      (tex) => {
        if (this.disposedWorld) return tex.dispose();
        tex.colorSpace = THREE.SRGBColorSpace;
        tex.minFilter = THREE.LinearFilter;
        tex.generateMipmaps = false;
        const img = tex.image as { width: number; height: number };
        const u = this.material.uniforms;
        u.uImageAspect.value = img.width > 0 && img.height > 0 ? img.width / img.height : 1;
        u.uTex.value.dispose();
        u.uTex.value = tex;
        u.uReady.value = 1;
        this.image = "ready";
      },
      undefined,
      () => {
        this.image = "failed";
      },
    );
    loader.load(
      this.depthUrl,
      (tex) => {
        if (this.disposedWorld) return tex.dispose();
        tex.minFilter = THREE.LinearFilter;
        tex.magFilter = THREE.LinearFilter;
        tex.generateMipmaps = false;
        const u = this.material.uniforms;
        u.uDepth.value.dispose();
        u.uDepth.value = tex;
        u.uHasDepth.value = 1;
        this.depth = "ready";
      },
      undefined,
      () => {
        this.depth = "failed";
      },
    );

    const pos = new Float32Array(N_SPORES * 3);
    for (let i = 0; i < N_SPORES; i++) {
      pos[i * 3] = (Math.random() * 2 - 1) * 9;
      pos[i * 3 + 1] = (Math.random() * 2 - 1) * 5.5;
      pos[i * 3 + 2] = 1 + Math.random() * 8;
      this.seeds[i] = Math.random() * Math.PI * 2;
    }
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.BufferAttribute(pos, 3));
    this.spores = new THREE.Points(
      geo,
      new THREE.PointsMaterial({
        map: glowTexture(), color: 0x8ff0d8, size: 0.16, transparent: true, opacity: 0.32, depthWrite: false, blending: THREE.AdditiveBlending,
      }),
    );
    this.spores.frustumCulled = false;
    this.scene.add(this.spores);
  }

  override tick(input: ModeInput): void {
    const dt = input.dt;
    const t = input.timeSec;
    const frame = input.frame;
    const intensity = input.render.intensity;
    const u = this.material.uniforms;

    // 1. Screen aspect.
    u.uScreenAspect.value = this.camera.aspect;

    // 2–3. Source layer and palette shift; nothing of it without sources.
    const r = this.reactor;
    r.updateFrom(input);
    this.paintFlash *= Math.exp(-dt / PAINT_FLASH_SEC);
    if (r.hasSources) {
      this.kick = Math.max(r.flash("kick"), r.flash("drums"));
      this.stroke = Math.min(0.5, 0.4 * r.high() + 0.4 * r.mid() + 0.3 * r.amp("air"));
      if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) {
        this.paletteHue = (this.paletteHue + 0.08) % 1;
        this.paintFlash = 1;
      }
    } else {
      this.kick = 0;
      this.stroke = 0;
    }

    // 4. Shader glow.
    this.shaderPulse = this.pulse + Math.min(0.5, 0.5 * this.kick + 0.4 * this.paintFlash);
    this.shaderEnergy = intensity + this.stroke;
    u.uPulse.value = this.shaderPulse;
    u.uEnergy.value = this.shaderEnergy;

    // 5. Fog tint follows the palette hue while sources arrive; else it keeps its last value.
    if (r.hasSources) {
      this.tint.setHSL(this.paletteHue, 0.55, 0.14, THREE.SRGBColorSpace);
      (u.uFogColor.value as THREE.Color).copy(this.baseFog).lerp(this.tint, 0.22);
    }

    // 6. The plane fills the view at the base distance.
    const height = 2 * Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2) * BASE_Z;
    this.plane.scale.set(height * this.camera.aspect, height, 1);

    // 7. Camera breathes in and out and sways.
    this.pushIn = (0.5 - 0.5 * Math.cos(0.06 * t)) * 5.5 * (0.7 + 0.5 * intensity);
    this.camera.position.set(0.9 * Math.sin(0.12 * t) + 0.25 * this.pulse, 0.6 * Math.cos(0.1 * t), BASE_Z - this.pushIn);
    this.camera.lookAt(0, 0, 0);

    // 8. Spores rise, sway and wrap.
    const attr = this.spores.geometry.getAttribute("position") as THREE.BufferAttribute;
    const p = attr.array as Float32Array;
    const rise = (0.3 + 0.5 * intensity) * dt;
    for (let i = 0; i < N_SPORES; i++) {
      const k = i * 3;
      p[k] += 0.3 * Math.sin(0.6 * t + this.seeds[i]) * dt;
      p[k + 1] += rise;
      if (p[k + 1] > 6) p[k + 1] -= 12;
    }
    attr.needsUpdate = true;
    this.sporeOpacity = 0.32 + 0.4 * this.pulse + Math.min(0.3, 0.3 * this.kick + 0.2 * this.stroke);
    (this.spores.material as THREE.PointsMaterial).opacity = this.sporeOpacity;
  }

  override dispose(): void {
    this.disposedWorld = true;
    super.dispose();
  }

  override probe(): ProbeState {
    const u = this.material?.uniforms;
    const fog = u ? (u.uFogColor.value as THREE.Color) : null;
    const drawn = this.spores ? Math.min(this.spores.geometry.drawRange.count, N_SPORES) : 0;
    return {
      ...super.probe(),
      paletteHue: this.paletteHue,
      paintFlash: this.paintFlash,
      kick: this.kick,
      stroke: this.stroke,
      shaderPulse: this.shaderPulse,
      shaderEnergy: this.shaderEnergy,
      pushIn: this.pushIn,
      sporeOpacity: this.sporeOpacity,
      image: this.image,
      depth: this.depth,
      imageUrl: this.imageUrl,
      depthUrl: this.depthUrl,
      uReady: u?.uReady.value ?? null,
      uHasDepth: u?.uHasDepth.value ?? null,
      uImageAspect: u?.uImageAspect.value ?? null,
      uScreenAspect: u?.uScreenAspect.value ?? null,
      fogColor: fog ? fog.getHex() : null,
      planeScale: this.plane ? [this.plane.scale.x, this.plane.scale.y] : null,
      cameraFov: this.camera.fov,
      cameraAspect: this.camera.aspect,
      camera: this.camera.position.toArray(),
      counts: {
        spores: drawn,
        planeSegments: this.plane ? (this.plane.geometry as THREE.PlaneGeometry).parameters.widthSegments : 0,
      },
    };
  }
}
