// The grammars of the spatial field: which bands of the spectrum become
// presences and which spawn particles, and how those look and move.

export type EmitterShape = "circle" | "ring" | "star" | "square" | "triangle";
export type EmitterMotion = "static" | "outward" | "rise" | "fall" | "drift";

export interface Emitter {
  name: string;
  mode?: "presence" | "fountain";
  /** Fractions of the voice list, low to high. */
  bandFrom: number;
  bandTo: number;
  shape: EmitterShape;
  /** Degrees, or "frequency": (1 − freq) × 280, violet for low sounds to red for high. */
  hue: number | "frequency";
  size: number;
  motion: EmitterMotion;
  speed: number;
  life: number;
  /** Rise in band amplitude that counts as a hit. */
  spawnThreshold: number;
  /** Chance per step of one extra particle is amp × rate. */
  spawnRate: number;
  countPerHit: number;
  glow: number;
  /** Take the signal from this stem instead of the band. */
  stem?: string;
}

export interface SpatialPreset {
  id: string;
  name: string;
  /** Opacity of the background fill each frame; lower leaves longer trails. */
  trail: number;
  emitters: Emitter[];
}

const presence = (name: string, from: number, to: number, hue: number | "frequency", size: number, glow: number): Emitter => ({
  name, mode: "presence", bandFrom: from, bandTo: to, shape: "circle", hue, size,
  motion: "static", speed: 0, life: 0, spawnThreshold: 0, spawnRate: 0, countPerHit: 0, glow,
});

const particle = (
  name: string, from: number, to: number, shape: EmitterShape, hue: number | "frequency", size: number, motion: EmitterMotion,
  speed: number, life: number, threshold: number, rate: number, perHit: number, glow: number,
): Emitter => ({
  name, bandFrom: from, bandTo: to, shape, hue, size, motion, speed, life,
  spawnThreshold: threshold, spawnRate: rate, countPerHit: perHit, glow,
});

const fountain = (
  name: string, from: number, to: number, hue: number | "frequency", size: number,
  speed: number, life: number, threshold: number, rate: number, perHit: number, glow: number,
): Emitter => ({ ...particle(name, from, to, "circle", hue, size, "static", speed, life, threshold, rate, perHit, glow), mode: "fountain" });

/** The first preset is the default for an unknown or absent id. */
export const PRESETS: readonly SpatialPreset[] = Object.freeze([
  {
    id: "signature", name: "Signature", trail: 0.16,
    emitters: [
      presence("bass", 0, 0.08, 285, 0.13, 1),
      particle("kick", 0, 0.09, "ring", 12, 0.06, "outward", 0, 0.9, 0.07, 0, 1, 0.6),
      presence("melody", 0.18, 0.45, "frequency", 0.08, 0.9),
      particle("snare", 0.12, 0.3, "star", 45, 0.04, "outward", 0.5, 0.7, 0.06, 0, 3, 0.7),
      particle("hats", 0.45, 0.8, "circle", 190, 0.01, "outward", 0.7, 0.5, 0.04, 0.4, 2, 0.5),
      presence("air", 0.6, 0.95, 170, 0.06, 0.8),
    ],
  },
  {
    id: "explosions", name: "Explosions", trail: 0.2,
    emitters: [
      particle("kick", 0, 0.09, "ring", 12, 0.05, "outward", 0, 0.85, 0.06, 0, 1, 0.7),
      particle("kickdebris", 0, 0.09, "circle", 20, 0.014, "outward", 0.5, 0.6, 0.06, 0, 8, 0.6),
      particle("snare", 0.12, 0.3, "star", 45, 0.03, "outward", 0.6, 0.6, 0.06, 0, 12, 0.7),
      particle("hats", 0.45, 0.8, "circle", 190, 0.012, "outward", 0.8, 0.4, 0.04, 0, 6, 0.5),
    ],
  },
  {
    id: "fountain", name: "Fountain", trail: 0.14,
    emitters: [
      fountain("bass", 0, 0.1, 285, 0.022, 0.45, 1.7, 0.04, 0.9, 3, 0.7),
      fountain("mid", 0.12, 0.45, "frequency", 0.015, 0.6, 1.4, 0.04, 1, 2, 0.6),
      fountain("high", 0.45, 0.85, 190, 0.01, 0.8, 1, 0.03, 1.2, 2, 0.5),
    ],
  },
  {
    id: "aurora", name: "Aurora Orbs", trail: 0.12,
    emitters: [
      particle("low", 0, 0.12, "circle", "frequency", 0.06, "rise", 0.05, 3.5, 0.05, 0.5, 2, 0.8),
      particle("mid", 0.12, 0.4, "circle", "frequency", 0.035, "rise", 0.08, 2.8, 0.05, 0.7, 2, 0.7),
      particle("high", 0.4, 0.85, "circle", "frequency", 0.018, "rise", 0.12, 2, 0.04, 1, 1, 0.6),
    ],
  },
  {
    id: "bursts", name: "Pulse Bursts", trail: 0.22,
    emitters: [
      particle("kick", 0, 0.12, "ring", 280, 0.05, "outward", 0, 1, 0.08, 0, 1, 0.5),
      particle("snare", 0.12, 0.4, "ring", 200, 0.035, "outward", 0, 0.9, 0.07, 0, 1, 0.5),
      particle("hats", 0.4, 0.85, "circle", 50, 0.012, "outward", 0.4, 0.7, 0.05, 0.6, 2, 0.6),
    ],
  },
  {
    id: "rainfall", name: "Spectral Rain", trail: 0.18,
    emitters: [
      particle("low", 0, 0.12, "square", "frequency", 0.03, "fall", 0.12, 3, 0.06, 0.6, 2, 0.4),
      particle("mid", 0.12, 0.4, "triangle", "frequency", 0.022, "fall", 0.18, 2.5, 0.05, 0.8, 2, 0.4),
      particle("high", 0.4, 0.85, "star", "frequency", 0.016, "fall", 0.26, 2, 0.04, 1, 1, 0.5),
    ],
  },
]);

/** The preset with that id; the first when unknown or absent. */
export function getPreset(id: string | undefined): SpatialPreset {
  return PRESETS.find((p) => p.id === id) ?? PRESETS[0];
}
