// The worlds' source layer with sources present: a confident downbeat surges,
// a bass stem swells, a kick or drum hit flashes and a hi-hat shimmers. Each
// world is stepped beside a twin that hears the same music without sources, so
// any difference in what it shows comes from the source layer alone. The
// reactor reads sources by id, so each stem here is named for what it is.
import { describe, expect, it } from "vitest";
import type { MusicalFrame, SourceFrame } from "@tavro/engine";
import { source, stepper } from "./worldFrame";
import { BeachWorld } from "../src/beach";
import { ReefWorld } from "../src/reef";
import { RiverWorld } from "../src/river";
import { PaintedCanyonWorld } from "../src/paintedCanyon";

type Beat = NonNullable<MusicalFrame["beat"]>;
const beat = (onDownbeat: boolean, confidence = 0.9): Beat => ({
  bpm: 120, confidence, beatPhase: 0, barPhase: 0, onBeat: onDownbeat, onDownbeat, barIndex: 1,
});
/** A pad that is present but quiet: the layer is on, yet nothing in it hits. */
const pad = (): SourceFrame => source("pad", "pad", 0.2);

interface TideLayer { tideSurge: number; bassSwell: number; kickHit: number; airShimmer: number; kickWave: { z: number } }

// Each world's picture value that the surge and the swell both raise.
const tideWorlds: [string, () => TideLayer, (w: TideLayer) => number][] = [
  ["Caribbean Shore", () => new BeachWorld() as unknown as TideLayer, (w) => (w as unknown as { sea: { material: { emissiveIntensity: number } } }).sea.material.emissiveIntensity],
  ["Coral Reef", () => new ReefWorld() as unknown as TideLayer, (w) => (w as unknown as { layers: { mat: { color: { r: number } } }[] }).layers[0].mat.color.r],
  ["River Run", () => new RiverWorld() as unknown as TideLayer, (w) => (w as unknown as { churn: number }).churn],
];

/** Steps `n` frames of the same music into a world with `sources` and its twin without. */
function twins<W>(make: () => W) {
  const a = make();
  const b = make();
  const withS = stepper(a);
  const without = stepper(b);
  return {
    a, b,
    step(over: Partial<MusicalFrame>, n = 1) {
      const { sources, ...music } = over;
      for (let i = 0; i < n; i++) {
        withS({ ...music, sources });
        without(music);
      }
    },
  };
}

describe.each(tideWorlds)("%s source layer", (_name, make, look) => {
  it("a confident downbeat with enough energy sets the tide surge, which decays with 0.5 s", () => {
    const t = twins(make);
    t.step({ sources: [pad()], beat: beat(false) }, 10);
    t.step({ sources: [pad()], beat: beat(true) });
    expect(t.a.tideSurge).toBe(1);
    expect(t.b.tideSurge).toBe(0);
    expect(look(t.a)).toBeGreaterThan(look(t.b));
    t.step({ sources: [pad()], beat: beat(false) }, 30);
    expect(t.a.tideSurge).toBeCloseTo(Math.exp(-1), 2);
  });

  it.each([
    ["an unsure beat", { beat: beat(true, 0.3) }],
    ["a near-silent frame", { beat: beat(true), energy: 0.01 }],
  ])("%s does not surge", (_case, over) => {
    const t = twins(make);
    t.step({ sources: [pad()], ...over });
    expect(t.a.tideSurge).toBe(0);
  });

  it("a bass stem swells with its level and its hit, capped at 0.5", () => {
    const t = twins(make);
    t.step({ sources: [source("bass", "bass", 0.3)] }, 60);
    expect(t.a.bassSwell).toBeCloseTo(0.3, 3);
    expect(look(t.a)).toBeGreaterThan(look(t.b));
    t.step({ sources: [source("bass", "bass", 0.3, true)] });
    expect(t.a.bassSwell).toBe(0.5);
  });

  it.each([["kick"], ["drums"]])("a %s hit is the kick and starts a kick wave", (kind) => {
    const t = twins(make);
    // Let the start-up wave run out of its gap so a new one may start.
    t.step({ sources: [pad()] }, 200);
    t.step({ sources: [source(kind, kind, 0.6, true)] });
    expect(t.a.kickHit).toBeCloseTo(0.9, 6);
    expect(t.a.kickWave.z).toBeLessThan(10);
    expect(t.b.kickHit).toBe(0);
    expect(t.b.kickWave.z).toBeGreaterThan(200);
  });

  it("a hi-hat hit shimmers; a bass hit does not", () => {
    const t = twins(make);
    t.step({ sources: [source("hats", "hats", 0.4, true), source("bass", "bass", 0.4, true)] });
    expect(t.a.airShimmer).toBeCloseTo(0.9, 6);
    const u = twins(make);
    u.step({ sources: [source("bass", "bass", 0.4, true)] });
    expect(u.a.airShimmer).toBe(0);
  });
});

describe("Painted Canyon source layer", () => {
  const make = () => new PaintedCanyonWorld();

  it("a confident downbeat flashes the drive: mesas and the station sign glow brighter, decaying with 0.4 s", () => {
    const t = twins(make);
    t.step({ sources: [pad()], beat: beat(false) }, 10);
    t.step({ sources: [pad()], beat: beat(true) });
    expect(t.a.layer.driveFlash).toBe(1);
    expect(t.b.layer.driveFlash).toBe(0);
    expect(t.a.signGlow).toBeGreaterThan(t.b.signGlow);
    for (let L = 0; L < 3; L++) expect(t.a.mesaGlow[L]).toBeGreaterThan(t.b.mesaGlow[L]);
    t.step({ sources: [pad()], beat: beat(false) }, 24);
    expect(t.a.layer.driveFlash).toBeCloseTo(Math.exp(-1), 2);
  });

  it.each([
    ["an unsure beat", { beat: beat(true, 0.3) }],
    ["a near-silent frame", { beat: beat(true), energy: 0.01 }],
  ])("%s does not flash the drive", (_case, over) => {
    const t = twins(make);
    t.step({ sources: [pad()], ...over });
    expect(t.a.layer.driveFlash).toBe(0);
  });

  it("the bass glow follows the bass stem's level and hit, capped at 0.6; a kick or drum hit is the kick", () => {
    const t = twins(make);
    t.step({ sources: [source("bass", "bass", 0.3)] }, 60);
    expect(t.a.layer.bassGlow).toBeCloseTo(0.3, 3);
    t.step({ sources: [source("bass", "bass", 0.3, true), source("drums", "drums", 0.5, true)] });
    expect(t.a.layer.bassGlow).toBe(0.6);
    expect(t.a.layer.kick).toBeCloseTo(0.9, 6);
    expect(t.b.layer.kick).toBe(0);
  });

  it("a confident beat pumps by its confidence; the air sparkles on a hi-hat", () => {
    const t = twins(make);
    t.step({ sources: [source("hats", "hats", 0.3, true)], beat: { ...beat(false), onBeat: true, confidence: 0.8 } });
    expect(t.a.layer.beatPump).toBeCloseTo(0.8, 6);
    expect(t.a.layer.airSparkle).toBeCloseTo(0.9, 6);
    expect(t.b.layer.beatPump).toBe(0);
  });
});
