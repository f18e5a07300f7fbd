// A layered visual: media layers drawn in order, each with a motion rig and
// audio bindings driving its effect targets.

import type { AudioFrame } from "./analysis/audioFrame";
import type { EngineHost, RigKind } from "./host";
import { ReactiveRuntime, type Binding, type EffectTargets, type ReactiveTuning, DEFAULT_TARGETS } from "./reactive";
import { createSource, type LayerSource, type SourceSpec } from "./source";

export interface LayerRig {
  kind: RigKind;
  baseSpeed: number;
  path?: { turn: number };
}

export interface LayerSpec {
  source: SourceSpec;
  rig: LayerRig;
  reactive?: Binding[];
}

export interface VisualSpec {
  layers: LayerSpec[];
}

export interface LayerState {
  spec: LayerSpec;
  source: LayerSource;
  runtime: ReactiveRuntime;
  targets: EffectTargets;
  phase: number;
  pan: number;
  turn: number;
}

/** One step of a layer's motion rig. */
export function advanceRig(layer: Pick<LayerState, "phase" | "pan" | "turn">, rig: LayerRig, targets: EffectTargets, dt: number): void {
  const speed = (Number.isFinite(rig.baseSpeed) ? rig.baseSpeed : 0) * (1 + targets.cameraSpeed);
  const step = Number.isFinite(dt) && dt > 0 ? dt : 0;
  layer.phase += speed * step;
  layer.pan = (((layer.pan + speed * step * 0.05) % 1) + 1) % 1;
  const pathTurn = rig.path?.turn ?? 0;
  layer.turn = Math.sin(layer.phase * 0.5) * targets.cameraTurn * 0.2 + Math.sin(layer.phase * pathTurn * 0.1) * 0.15;
}

export class VisualInstance {
  readonly layers: LayerState[] = [];

  constructor(readonly spec: VisualSpec) {}

  async init(gl: WebGL2RenderingContext): Promise<void> {
    for (const spec of this.spec.layers) {
      const source = createSource(spec.source);
      await source.load(gl);
      this.layers.push({ spec, source, runtime: new ReactiveRuntime(spec.reactive ?? []), targets: { ...DEFAULT_TARGETS }, phase: 0, pan: 0, turn: 0 });
    }
  }

  update(ctx: { audio: AudioFrame }, dt: number, tuning?: ReactiveTuning): void {
    for (const layer of this.layers) {
      layer.targets = layer.runtime.evaluate(ctx.audio, tuning);
      advanceRig(layer, layer.spec.rig, layer.targets, dt);
    }
  }

  render(host: EngineHost, timeSec: number): void {
    host.beginFrame();
    for (const layer of this.layers) {
      layer.source.update();
      const t = layer.targets;
      host.drawLayer(layer.source.texture(), layer.spec.rig.kind, {
        uTime: timeSec,
        uSourceAspect: layer.source.aspect(),
        uFitCover: layer.spec.source.fit === "contain" ? 0 : 1,
        uTravel: 1.5 * (0.5 - 0.5 * Math.cos(layer.phase)),
        uPan: layer.pan,
        uTurn: layer.turn,
        uZoom: t.zoom,
        uScale: t.scale,
        uRotation: t.rotation,
        uShake: t.shake,
        uDisplacement: t.displacement,
        uPixelate: t.pixelate,
        uBrightness: t.brightness,
        uContrast: t.contrast,
        uSaturation: t.saturation,
        uHue: t.hue,
        uInvert: t.invert,
        uVignette: t.vignette,
        uRgbSplit: t.rgbSplit,
        uStrobe: t.strobe,
        uBloom: t.bloom,
        uOpacity: t.opacity,
      });
    }
  }

  dispose(): void {
    for (const layer of this.layers) layer.source.dispose();
    this.layers.length = 0;
  }
}
