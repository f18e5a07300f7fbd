// Source layers that several worlds share word for word, each exactly zero while
// no sources arrive, so that such a world is its voice-driven self alone: the
// grove layer of the walk worlds (Elderwood, Magical Forest, Lost Valley) and the surge layer
// of the snow roads (Alpine Pass, Snow Pass). Each writes its reads onto the
// world, where its probe and tests read them, after updating the reactor.

import type { MusicalFrame } from "@tavro/engine";
import type { SourceReactor } from "../sourceReactivity";

/** A downbeat the beat grid trusts while the music is audible. */
const lockedDownbeat = (r: SourceReactor, frame: MusicalFrame): boolean => r.onDownbeat && r.beatConfidence > 0.4 && frame.energy > 0.02;

/** The source layer's reads, kept on the world itself (its probe and tests read them there). */
export interface GroveSources {
  groveFlash: number;
  kickHit: number;
  bassGlow: number;
  airShimmer: number;
  midAccent: number;
}

/**
 * What a layer reads from the step: a world hands its `ModeInput`, as a number handed to a
 * call the compiler does not inline (these often are not, in a large step) is boxed on the
 * heap, every frame.
 */
export interface LayerStep {
  frame: MusicalFrame;
  dt: number;
}

/** The grove flash decays over 0.5 s and fires on a locked downbeat; kick, bass, air and mid reads. */
export function groveSourceLayer(s: GroveSources, r: SourceReactor, input: LayerStep): void {
  const frame = input.frame;
  const dt = input.dt;
  r.updateFrom(input);
  s.groveFlash *= Math.exp(-dt / 0.5);
  if (r.hasSources) {
    if (lockedDownbeat(r, frame)) s.groveFlash = 1;
    s.kickHit = Math.max(r.flash("kick"), r.flash("drums"));
    s.bassGlow = r.amp("bass") + 0.5 * r.flash("bass");
    s.airShimmer = r.high();
    s.midAccent = r.mid();
  } else {
    s.groveFlash = 0;
    s.kickHit = 0;
    s.bassGlow = 0;
    s.airShimmer = 0;
    s.midAccent = 0;
  }
}

export interface SurgeSources {
  kick: number;
  bassGlow: number;
  air: number;
  surge: number;
}

/** The surge decays over 0.5 s and fires on a locked downbeat; kick, bass (at most 0.8) and air reads. */
export function surgeSourceLayer(s: SurgeSources, r: SourceReactor, input: LayerStep): void {
  const frame = input.frame;
  const dt = input.dt;
  r.updateFrom(input);
  s.surge *= Math.exp(-dt / 0.5);
  if (r.hasSources) {
    s.kick = Math.max(r.flash("kick"), r.flash("drums"));
    s.bassGlow = Math.min(0.8, r.amp("bass") + 0.5 * r.flash("bass"));
    s.air = r.high();
    if (lockedDownbeat(r, frame)) s.surge = 1;
  } else {
    s.kick = s.bassGlow = s.air = s.surge = 0;
  }
}
