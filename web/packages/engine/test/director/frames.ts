// Hand-made musical frames and a manual-advance driver: the director and the
// rotation are stepped frame by frame at 60 fps with chosen features, grid and
// map readings.

import {
  silentCalibratedFeatures,
  type Archetype,
  type BeatGridState,
  type CalibratedFeatures,
  type DirectorState,
  type MapReading,
  type MusicalFrame,
  type World,
} from "@tavro/engine";

export const FPS = 60;
export const DT = 1 / FPS;

export interface FrameSpec {
  cal?: Partial<CalibratedFeatures>;
  buildArc?: number;
  beat?: BeatGridState;
  map?: MapReading;
}

/** Neutral features: every calibrated axis at 0.5, so the section tracker stays quiet. */
export function frameAt(timeSec: number, spec: FrameSpec = {}): MusicalFrame {
  const cal: CalibratedFeatures = {
    ...silentCalibratedFeatures(),
    energy: 0.5,
    dynamics: 0.5,
    voices: 0.5,
    ...spec.cal,
  };
  return {
    timeSec,
    voices: [],
    panEvents: [],
    energy: cal.energy,
    width: cal.width,
    bass: cal.bass,
    brightness: cal.brightness,
    panSpread: cal.panSpread,
    tonality: cal.tonality,
    dynamics: cal.dynamics,
    onsetDensity: cal.onsetDensity,
    activeVoices: 0,
    buildArc: spec.buildArc ?? 0,
    chroma: new Array(12).fill(0),
    key: { tonic: 0, mode: "major", strength: 0 },
    cal,
    ...(spec.beat ? { beat: spec.beat } : {}),
    ...(spec.map ? { map: spec.map } : {}),
  };
}

/** A steady 4/4 grid anchored at t = 0: bar n starts at n bars' time. */
export function gridAt(t: number, prevT: number, bpm: number, confidence = 0.9): BeatGridState {
  const beats = (t * bpm) / 60;
  const prevBeats = (prevT * bpm) / 60;
  const bars = beats / 4;
  return {
    bpm,
    confidence,
    beatPhase: beats - Math.floor(beats),
    barPhase: bars - Math.floor(bars),
    onBeat: Math.floor(beats) > Math.floor(prevBeats),
    onDownbeat: Math.floor(bars) > Math.floor(prevBeats / 4),
    barIndex: Math.floor(bars),
  };
}

export interface Step {
  i: number;
  t: number;
  state: DirectorState;
}

export interface Runner {
  update(frame: MusicalFrame, dt?: number): DirectorState;
}

/**
 * Steps `run` over frames fromFrame..toFrame-1 (t = i / 60); `spec` builds each
 * frame, `before` may act on the runner first (a manual request).
 */
export function drive(
  run: Runner,
  fromFrame: number,
  toFrame: number,
  spec: (t: number, i: number) => FrameSpec = () => ({}),
  before?: (t: number, i: number) => void,
): Step[] {
  const steps: Step[] = [];
  for (let i = fromFrame; i < toFrame; i++) {
    const t = i / FPS;
    before?.(t, i);
    steps.push({ i, t, state: run.update(frameAt(t, spec(t, i)), DT) });
  }
  return steps;
}

/** Steps on which a cross-fade began (a cut fired). */
export function cuts(steps: Step[]): Step[] {
  return steps.filter((s, k) => s.state.nextWorld !== null && (k === 0 ? true : steps[k - 1].state.nextWorld === null));
}

/** A world of the given archetype whose intrinsic energy is `energy` (travel energy 0, scatter solved). */
export function worldOfEnergy(id: string, energy: number, archetype: Archetype = "mellow", extra: Partial<World> = {}): World {
  const arch: Record<Archetype, number> = { extreme: 1, mainstream: 0.72, bassGroove: 0.66, mellow: 0.34, acoustic: 0.26 };
  return {
    id,
    name: id,
    archetype,
    mode: "starfield",
    palette: { hueBase: 0, hueRange: 0, saturation: 50, lightness: 50, bg: { r: 0, g: 0, b: 0 } },
    motion: { travelBase: 1, travelEnergy: 0, scatter: (energy - arch[archetype] * 0.72) / 0.1, starDensity: 1 },
    ...extra,
  };
}

/** Small deterministic generator (mulberry32) for seeded runs. */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
