// Set-piece logs keep the latest entries only: a world running all night does
// not grow them by one entry per eruption or flight.
import { describe, expect, it } from "vitest";
import { stepper } from "./worldFrame";
import { SET_PIECE_LOG, VolcanoWorld } from "../src/volcano";
import { FIRED_LOG, StarfarerWorld } from "../src/starfarer";

describe("set-piece logs are bounded", () => {
  it("Volcano Isle's eruption log keeps the latest eruptions", () => {
    const w = new VolcanoWorld();
    const step = stepper(w, {}, 0.1);
    // Overdue eruptions come every so often without any drop; run long enough for many.
    let last = -1;
    for (let i = 0; i < 10 * 60 * 60 && w.eruptions.length < SET_PIECE_LOG; i++) step();
    expect(w.eruptions.length).toBe(SET_PIECE_LOG);
    last = w.eruptions[SET_PIECE_LOG - 1].t;
    const first = w.eruptions[0].t;
    for (let i = 0; i < 10 * 60 * 20 && w.eruptions[0].t === first; i++) step();
    expect(w.eruptions.length).toBe(SET_PIECE_LOG);
    expect(w.eruptions[0].t).toBeGreaterThan(first);
    expect(w.eruptions[SET_PIECE_LOG - 2].t).toBeGreaterThanOrEqual(last);
  });

  it("Starfarer's fired list keeps the latest set pieces", () => {
    const w = new StarfarerWorld();
    const step = stepper(w, {}, 0.1);
    for (let i = 0; i < 10 * 60 * 60 && w.fired.length < FIRED_LOG; i++) step();
    expect(w.fired.length).toBe(FIRED_LOG);
    const first = w.fired[0].at;
    for (let i = 0; i < 10 * 60 * 20 && w.fired[0].at === first; i++) step();
    expect(w.fired.length).toBe(FIRED_LOG);
    expect(w.fired[0].at).toBeGreaterThan(first);
  });
});
