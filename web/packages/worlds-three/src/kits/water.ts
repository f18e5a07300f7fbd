// The tide layer of the water worlds (Moonlit Lake, Abyss, Coral Reef, Caribbean Shore,
// River Run): what their identified sources add on top of the voice-driven picture. A
// confident downbeat with some energy sends a tide surge that dies away with 0.5 s, the
// bass swells the water, a kick or drum hit flashes, the hats and air shimmer. Every value
// is exactly 0 while no sources arrive, so a world without them draws what it drew before
// sources existed. The values live on the world itself (its probe and tests read them
// there); each world decides what they drive and how much bloom they add. Also the sky
// those worlds mix toward the palette, which Drone Show's night shares.

import * as THREE from "three";
import type { MusicalFrame, RenderParams } from "@tavro/engine";
import type { ReactorStep, SourceReactor } from "../sourceReactivity";

/** The tide layer's readings, kept as fields of the world. */
export interface TideLayer {
  tideSurge: number;
  bassSwell: number;
  kickHit: number;
  airShimmer: number;
}

/** What one tide step reads: a world's `ModeInput` has both. */
export interface TideStep extends ReactorStep {
  frame: MusicalFrame;
}

/**
 * Steps `reactor` by one frame and writes the tide layer into `w`. It takes the world's
 * input rather than its frame and step time: a number handed to a call the compiler does
 * not inline (a world's large step often does not inline this one) is boxed, every frame.
 */
export function updateTide(w: TideLayer, reactor: SourceReactor, input: TideStep): void {
  const r = reactor;
  const frame = input.frame;
  const dt = input.dt;
  r.updateFrom(input);
  w.tideSurge *= Math.exp(-dt / 0.5);
  if (r.hasSources) {
    if (r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02) w.tideSurge = 1;
    w.bassSwell = Math.min(0.5, r.amp("bass") + 0.4 * r.flash("bass"));
    w.kickHit = Math.max(r.flash("kick"), r.flash("drums"));
    w.airShimmer = r.high();
  } else {
    w.tideSurge = 0;
    w.bassSwell = 0;
    w.kickHit = 0;
    w.airShimmer = 0;
  }
}

/** The build's tension, 0..1, from the frame's build arc. */
export function buildTension(frame: MusicalFrame): number {
  return Math.min(1, Math.max(0, frame.buildArc));
}

/**
 * The bloom the tide adds: the surge and the swell by the world's own gains, and the
 * build's tension by 0.15.
 */
export function tideBloom(bloom: { strength: number } | null, w: TideLayer, surge: number, swell: number, tension: number): void {
  if (bloom) bloom.strength += surge * w.tideSurge + swell * w.bassSwell + 0.15 * tension;
}

/**
 * The sky of a world that lights its water (or night) itself (Moonlit Lake, Abyss,
 * Caribbean Shore, and Drone Show's night over the palace): its own colour mixed `mix` of
 * the way toward the palette's background, which is also the fog's colour. The mix is
 * worked out again only when the background moves: the colour conversion hands its
 * numbers to calls that box them, and the background holds still for a whole world.
 */
export class BackdropSky {
  /** The background the sky was last mixed for. */
  private readonly key = { r: NaN, g: NaN, b: NaN };
  private readonly bg = new THREE.Color();

  /** `sky` is the colour the scene shows (its background); `base` the world's own. */
  constructor(
    readonly sky: THREE.Color,
    private readonly base: THREE.Color,
    private readonly mix: number,
  ) {}

  update(render: RenderParams, fog: THREE.FogExp2): void {
    const bg = render.bg;
    const key = this.key;
    if (bg.r !== key.r || bg.g !== key.g || bg.b !== key.b) {
      key.r = bg.r;
      key.g = bg.g;
      key.b = bg.b;
      this.bg.setRGB(bg.r / 255, bg.g / 255, bg.b / 255, THREE.SRGBColorSpace);
      this.sky.copy(this.base).lerp(this.bg, this.mix);
    }
    fog.color.copy(this.sky);
  }
}
