// What the code worlds (Digital Rain, Source Code, Source Subway) share beside their glyph
// paintings: their bloom and, for the two indoor ones, ambient occlusion and a green-cast
// grade; drops that in turn freeze time (every glyph scroll all but stops, then races
// back) or glitch the scene, and the time scale that freeze gives every glyph scroll. The
// envelopes live on the world itself, where its probe and tests read them.

import * as THREE from "three";
import type { SectionEvent, SectionStep, SectionTracker } from "@tavro/engine";
import type { ThreeWorldMode } from "../base";
import { pieceStep, type PieceStep } from "./glow";

/** The night the code worlds stand in: their background and fog. */
export const CODE_NIGHT = 0x010604;
/** The pale green a glitch washes the picture towards. */
export const GLITCH_TINT = 0xc8ffd8;

/**
 * The code worlds' look, set at construction (ambient occlusion must be known before the
 * world attaches): a strong bloom over a faint environment; with `grade`, ambient
 * occlusion and a grade that pushes contrast and tints green, with the world's own
 * vignette and lift.
 */
export function codeLook(w: ThreeWorldMode, grade?: { vignette: number; lift: number }): void {
  w.bloomThresholdBase = 0.35;
  w.bloomStrengthBase = 0.7;
  w.envIntensity = 0.1;
  if (!grade) return;
  w.useAO = true;
  w.useGrade = true;
  w.grade = { contrast: 1.24, saturation: 1.12, vignette: grade.vignette, lift: grade.lift, tint: new THREE.Color(0.94, 1.07, 0.98) };
}

/** The freeze and glitch envelopes (0..1) and how many drops have played. */
export interface FreezeGlitch {
  wake: number;
  glitch: number;
  dropFlip: number;
}

/**
 * One step: the freeze fades with 1.4 s and the glitch with 1.6 s; the section tracker
 * reads the frame, and a drop starts the freeze and the glitch in turn. Returns the
 * tracker's own event (rewritten by its next step) for the world's own section set pieces.
 */
export function freezeOrGlitch(w: FreezeGlitch, sections: SectionTracker, input: SectionStep): SectionEvent {
  const dt = input.dt;
  w.wake *= Math.exp(-dt / 1.4);
  w.glitch *= Math.exp(-dt / 1.6);
  // The whole step rather than its time: a number handed to a call that is not inlined is boxed.
  const ev = sections.trackFrom(input);
  if (ev.change && ev.kind === "drop") {
    if (w.dropFlip % 2 === 0) w.wake = 1;
    else w.glitch = 1;
    w.dropFlip++;
  }
  return ev;
}

/** Time scale of every glyph scroll: all but stopped while the freeze is fresh, then racing back; the build adds to both latter states. */
export function glyphTimeScale(wake: number, tension: number): number {
  if (wake > 0.55) return 0.04;
  if (wake > 0.05) return 1 + 4 * (0.55 - wake) + 0.8 * tension;
  return 1 + 0.8 * tension;
}

/** `t` repeating rx × ry times across its surface. */
export function repeating<T extends THREE.Texture>(t: T, rx: number, ry: number): T {
  t.wrapS = THREE.RepeatWrapping;
  t.wrapT = THREE.RepeatWrapping;
  t.repeat.set(rx, ry);
  return t;
}

/** What a code world's piece drive reads in one step: the voice's step and the glyph time scale. */
export interface CodeStep extends PieceStep {
  scale: number;
}

/** A fresh code step record (numbers stored from the start, so the fields hold numbers unboxed). */
export function codeStep(): CodeStep {
  return { ...pieceStep(), scale: 0.5 };
}
