// The coach tour's state: a welcome card, five steps over the real controls, each satisfied
// by the real action, and a closing card. Advancing never waits for a gate; a met gate only
// confirms. The seen marker makes the tour start by itself once per installation.
import { showState } from "../show/showStore";
import { kvGet, kvSet } from "../settingsKv";
import { setView } from "./navStore";
import { versionStore } from "../versionStore";

export type Gate = "audio" | "pads" | "transport" | "output";
export type Placement = "left" | "right" | "top" | "bottom";
export type OnboardingPhase = "idle" | "welcome" | "touring" | "finale";

export interface CoachStep {
  target: string;
  placement: Placement;
  title: string;
  body: string;
  gate?: Gate;
  done?: string;
}

export const SEEN_KEY = "onboard.v3";

export const COACH_STEPS: readonly CoachStep[] = [
  {
    target: '[data-tour="audio"]',
    placement: "left",
    title: "Start here — let TAVRO hear you",
    body:
      "Pick where your music is playing. The instant it hears sound, every world reacts. " +
      "(It listens through the sound server, PulseAudio or PipeWire, with no permission prompt.)",
    gate: "audio",
    done: "We hear you — your visuals are alive",
  },
  {
    target: '[data-tour="library"]',
    placement: "right",
    title: "40 worlds live in your Library",
    body: "Browse every world and star your favorites — the ones you star drop onto your pads for one-tap access.",
    done: "Have a look whenever you like",
  },
  {
    target: '[data-tour="pads"]',
    placement: "top",
    title: "Your worlds, one tap away",
    body: "Your starred worlds sit here as pads. Tap one — or press ⇧1–⇧4 — to jump straight to it.",
    gate: "pads",
    done: "Jumped to that world",
  },
  {
    target: '[data-tour="transport"]',
    placement: "top",
    title: "Your live moves",
    body: "Next cuts to a new world on the beat · Pin holds one · Blackout kills to black, signal intact. Try one now.",
    gate: "transport",
    done: "Nicely done",
  },
  {
    target: '[data-tour="outputs"]',
    placement: "left",
    title: "Own the screen",
    body:
      "Open Output puts the show fullscreen on your display and lights you ON AIR. " +
      "NDI and the local shared-memory feed stream it onward.",
    gate: "output",
    done: "You're on air",
  },
];

let phase: OnboardingPhase = "idle";
let stepIdx = 0;
let gates = new Set<Gate>();
const changes = versionStore();

function notify(): void {
  changes.notify();
}

function markSeen(): void {
  kvSet(SEEN_KEY, 1);
}

export function onboardingPhase(): OnboardingPhase {
  return phase;
}

export function onboardingStepIdx(): number {
  return stepIdx;
}

export function onboardingVersion(): number {
  return changes.version();
}

export function subscribeOnboarding(listener: () => void): () => void {
  return changes.subscribe(listener);
}

/** First run, and the About card's replay: the welcome card with every gate cleared. */
export function startTour(): void {
  phase = "welcome";
  stepIdx = 0;
  gates = new Set();
  notify();
}

/** "Show me around": every gated control lives on the show page. */
export function beginSteps(): void {
  phase = "touring";
  stepIdx = 0;
  setView("show");
  notify();
}

export function goStep(index: number): void {
  if (index >= COACH_STEPS.length) {
    finishTour();
    return;
  }
  stepIdx = Math.max(0, index);
  setView("show");
  notify();
}

export function skipTour(): void {
  phase = "idle";
  markSeen();
  notify();
}

export function finishTour(): void {
  phase = "finale";
  markSeen();
  notify();
}

export function dismissFinale(): void {
  phase = "idle";
  notify();
}

/** Starts the tour when this installation has never seen it. */
export function maybeAutoStartTour(): void {
  if (kvGet(SEEN_KEY) === undefined) startTour();
}

/** A real action was performed; only counts while touring, once per gate and run. */
export function markOnboardingAction(gate: Gate): void {
  if (phase !== "touring" || gates.has(gate)) return;
  gates.add(gate);
  notify();
}

export function gateMet(step: CoachStep): boolean {
  if (!step.gate) return true;
  if (step.gate === "audio" && showState().hud.audioRero) return true;
  return gates.has(step.gate);
}
