// Worlds that give an instrument its own effect match the source by its kind,
// so a cast source named "kit-1" of kind "drums" drives what a source named
// "drums" would; a source's id is only its name.
import { describe, expect, it } from "vitest";
import type { MusicalFrame } from "@tavro/engine";
import { source, stepper } from "./worldFrame";
import { GemCaveWorld } from "../src/gemcave";
import { StormWorld } from "../src/storm";
import { SubwayWorld } from "../src/subway";
import { DroneShowWorld } from "../src/drones";

const hit = (id: string, kind: string): Partial<MusicalFrame> => ({ sources: [source(id, kind, 0.6, true)] });
const quiet = (id: string, kind: string): Partial<MusicalFrame> => ({ sources: [source(id, kind, 0.6, false)] });

describe("sources are matched by kind", () => {
  it.each([
    ["kit-1", "drums", 2],
    ["kit-2", "kick", 2],
    ["voice", "vocals", 4],
  ])("Gem Cave: %s of kind %s lights gem %i", (id, kind, gem) => {
    const step = stepper(new GemCaveWorld());
    const w = step(hit(id, kind)) as unknown as { hits: ({ id: string } | null)[] };
    expect(w.hits[gem]?.id).toBe(id);
    expect(w.hits.filter((h) => h !== null)).toHaveLength(1);
  });

  // A kind is whatever a caster sends: names every object inherits match nothing either.
  it.each(["perc", "constructor", "toString", "__proto__"])("Gem Cave: a source of kind %s lights nothing, whatever the id", (kind) => {
    const step = stepper(new GemCaveWorld());
    const w = step(hit("drums", kind)) as unknown as { hits: unknown[] };
    expect(w.hits.every((h) => h === null)).toBe(true);
  });

  it.each([
    ["kit-1", "drums", 1],
    ["hh", "hats", 1],
    ["drums", "pad", 0],
    ["drums", "constructor", 0],
    ["drums", "hasOwnProperty", 0],
  ])("Storm Front: %s of kind %s strikes %i time(s)", (id, kind, n) => {
    const w = new StormWorld();
    const step = stepper(w, { intensity: 1 });
    // Let the rain build up before the onset.
    for (let i = 0; i < 600; i++) step(quiet(id, kind));
    const before = w.strikes.source;
    step(hit(id, kind));
    expect(w.strikes.source - before).toBe(n);
  });

  it.each([
    ["kit-1", "drums", 1],
    ["k", "kick", 1],
    ["kick", "bass", 0],
  ])("Source Code Subway: %s of kind %s is a low hit: %i", (id, kind, n) => {
    const w = new SubwayWorld();
    const step = stepper(w);
    step(hit(id, kind));
    expect(w.lowHit).toBe(n);
  });

  it.each([
    ["kit-1", "drums", 1],
    ["low", "bass", 1],
    ["kick", "vocals", 0],
  ])("Drone Show: %s of kind %s sends a ripple: %i", (id, kind, n) => {
    const w = new DroneShowWorld();
    const step = stepper(w);
    // Past the ripple's start-up radius so a source onset may restart it.
    for (let i = 0; i < 120; i++) step(quiet(id, kind));
    const before = w.ripples.source;
    step(hit(id, kind));
    expect(w.ripples.source - before).toBe(n);
  });
});
