import { describe, expect, it } from "vitest";
import { kickOverPad, runGrid, withDropouts, withSilences } from "./steadyKick";

const CADENCES: [string, (rnd: () => number) => number][] = [
  ["at every display frame (60 fps)", () => 1 / 60],
  ["at 60 fps with one frame in five 50 ms", (rnd) => (rnd() < 0.2 ? 0.05 : 1 / 60)],
  ["at 30 fps with 33-53 ms frames", (rnd) => 1 / 30 + rnd() * 0.02],
];

// A minute of a steady 120 BPM kick over a pad, read as the live capture reads it: the grid
// must hold the tempo and its confidence, or the director's beat cuts and the BPM chip
// come and go on the most regular music there is.
describe("beat grid on a steady kick, whole chain at the live capture's cadence", { timeout: 120000 }, () => {
  const music = kickOverPad(120, 60);
  // The 10-20 fps cadence of bench/steadyKick.bench.ts is measured there only: at 50-100 ms
  // frames the analyser's window misses the kick's click often enough to drop beats.
  it.each(CADENCES)("%s: locked within 10 s, confidence over 0.5 for the rest of the minute", (_name, nextDt) => {
    const r = runGrid(music, 120, nextDt);
    expect(r.lockedAt, JSON.stringify(r.perSecond)).toBeGreaterThan(0);
    expect(r.lockedAt).toBeLessThan(10);
    expect(r.minConfAfter10, JSON.stringify(r.perSecond)).toBeGreaterThan(0.5);
  });
});

// The same kick as a starved page plays it: its jitter buffer runs dry and the sound stops
// dead for 60-300 ms every two seconds or so, now between kicks, now over one. The sound
// coming back rises in every voice at once, with the click of the cut; read as a hit, it
// fires at a random time and sets a peak that keeps the next kicks from firing.
describe("beat grid on a steady kick through dropouts of the audio feed", { timeout: 120000 }, () => {
  // [start, length] s; kicks sound at 0.1 + 0.5·k
  const gaps: [number, number][] = [
    [1.2, 0.15], [3.55, 0.3], [5.05, 0.3], [7.27, 0.08], [9.6, 0.25], [11.25, 0.1], [13.7, 0.15],
    [15.1, 0.25], [17.62, 0.23], [19.2, 0.15], [21.7, 0.15], [23.05, 0.3], [25.75, 0.1], [27.2, 0.15],
  ];
  const music = withSilences(kickOverPad(120, 30), gaps);
  /** The kick a frame at `t` reads, or -1: the page plays 40 ms late and the window spans 43 ms. */
  const kickRead = (t: number) => {
    const k = Math.round((t - 0.1 - 0.07) / 0.5);
    const off = t - (0.1 + k * 0.5);
    return off >= 0.02 && off <= 0.12 ? k : -1;
  };
  /** Kicks from 3 s on that no gap cuts into or follows within 0.1 s. */
  const whole = Array.from({ length: 60 }, (_, k) => k).filter((k) => {
    const at = 0.1 + k * 0.5;
    return at > 3 && at < 29.5 && !gaps.some(([s, len]) => at + 0.1 > s && at < s + len + 0.1);
  });

  /** The pad is struck again every 4 s, a hit of the music too. */
  const padRead = (t: number) => {
    const off = t - 4 * Math.round((t - 0.07) / 4);
    return off >= 0.02 && off <= 0.12;
  };

  it.each(CADENCES)("%s: every global onset after the first half second falls on a kick or the pad", (_name, nextDt) => {
    const r = runGrid(music, 120, nextDt);
    expect(r.onsets.filter((t) => t > 0.5 && kickRead(t) < 0 && !padRead(t)), "onsets off the music's hits").toEqual([]);
  });

  it("at 60 fps every kick the dropouts leave whole fires", () => {
    const fired = new Set(runGrid(music, 120, () => 1 / 60).onsets.map(kickRead));
    expect(whole.filter((k) => !fired.has(k)), "kicks left whole without an onset").toHaveLength(0);
  });

  it("music that stops dead and comes back on a kick is counted again from its second kick", () => {
    // Sound returns with the kick at 12.1 s; that kick reads as the comeback, the next ones as kicks.
    const paused = withSilences(kickOverPad(120, 16), [[10.35, 1.75]]);
    const fired = new Set(runGrid(paused, 120, () => 1 / 60).onsets.map(kickRead));
    expect([25, 26, 27, 28].filter((k) => !fired.has(k)), "kicks after the pause without an onset").toEqual([]);
  });

  // The bench's dropouts: 60-300 ms every 1.5-4 s over the minute.
  const dropped = withDropouts(kickOverPad(120, 60));
  it.each([CADENCES[0], CADENCES[2]])("%s: locked within 10 s, confidence over 0.5 for the rest of the minute", (_name, nextDt) => {
    const r = runGrid(dropped, 120, nextDt);
    expect(r.lockedAt, JSON.stringify(r.perSecond)).toBeGreaterThan(0);
    expect(r.lockedAt).toBeLessThan(10);
    expect(r.minConfAfter10, JSON.stringify(r.perSecond)).toBeGreaterThan(0.5);
  });
});
