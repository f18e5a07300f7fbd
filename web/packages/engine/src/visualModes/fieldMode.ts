// The spatial-field family: the frame's voices become the field's bands, and
// the field paints over a background fill at its preset's trail opacity.

import { getPreset, type SpatialPreset } from "../generative/presets";
import { SpatialField, type SpatialBand, type SpatialBands } from "../generative/spatialField";
import type { ModeInput } from "./contract";
import { Canvas2DMode, type Canvas2DContext } from "./canvas2d";
import { fillBackground } from "./draw";

export class SpatialFieldMode extends Canvas2DMode {
  readonly id = "field";
  readonly field: SpatialField;
  readonly preset: SpatialPreset;
  private readonly bands: SpatialBands = { voices: [], width: 0 };
  private time = 0;
  private dt = 0;

  constructor(fieldId?: string, random: () => number = Math.random) {
    super();
    this.preset = getPreset(fieldId);
    this.field = new SpatialField(random);
  }

  protected step(input: ModeInput): void {
    const { frame } = input;
    const voices = frame.voices;
    const out = this.bands.voices;
    // Band records are reused; only a change in the voice count reshapes the list.
    while (out.length < voices.length) out.push({ amp: 0, pan: 0, flatness: 0 } as SpatialBand);
    out.length = voices.length;
    for (let i = 0; i < voices.length; i++) {
      out[i].amp = voices[i].amp;
      out[i].pan = voices[i].pan;
      out[i].flatness = 1 - voices[i].tonal;
    }
    this.bands.width = frame.width;
    this.time = frame.timeSec;
    this.dt = input.dt;
    this.field.update(this.bands, this.preset, frame.timeSec, null, frame.sources);
  }

  protected paint(ctx: Canvas2DContext): void {
    fillBackground(ctx, this.render2d.bg, this.preset.trail, this.width, this.height);
    this.field.render(ctx, this.width, this.height, this.time, this.dt);
  }
}
