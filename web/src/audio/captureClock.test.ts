import { describe, expect, it } from "vitest";
import { CaptureClock, MAX_LAG_SEC, MAX_LEAD_SEC } from "./captureClock";

const SR = 48000;

describe("capture clock", () => {
  it("times what the analyser holds by the stream, whenever the page reads it", () => {
    const c = new CaptureClock();
    c.restart(SR);
    expect(c.at(10, 1), "no report yet: the page's clock").toBe(10);
    // The context's frame 48000 played the stream up to frame 24000 (the buffer started late).
    c.report(48000, 24000);
    const first = c.at(10.02, 1.0);
    expect(first).toBeCloseTo(10.02, 9);
    // Read 30 ms late on the page, 10 ms of context later: 10 ms of stream.
    expect(c.at(10.05, 1.01) - first).toBeCloseTo(0.01, 9);
    // The buffer ran dry for 40 ms: the context ran on, the stream did not.
    c.report(48480 + 1920, 24480);
    expect(c.at(10.1, 1.05) - first).toBeCloseTo(0.01, 9);
    // It skipped 60 ms of stream ahead: the music's own time moved on by that too.
    c.report(48480 + 2400, 24480 + 480 + 2880);
    expect(c.at(10.12, 1.06) - first).toBeCloseTo(0.02 + 0.06, 9);
  });

  it("stays within its bounds of the page's clock and never goes back", () => {
    const c = new CaptureClock();
    c.restart(SR);
    c.report(0, 0);
    expect(c.at(5, 0)).toBe(5);
    // A jump of a second of stream: held at its lead.
    c.report(0, SR);
    expect(c.at(5.01, 0)).toBeCloseTo(5.01 + MAX_LEAD_SEC, 9);
    // The context runs on for 3 s and the stream does not (the source sends nothing): the
    // clock runs on with the page, its bound behind.
    c.report(SR * 3, SR);
    expect(c.at(8, 3)).toBeCloseTo(8 - MAX_LAG_SEC, 9);
    expect(c.at(9.05, 3)).toBeCloseTo(9.05 - MAX_LAG_SEC, 9);
    // The stream comes back from where it stopped: the clock goes on from there.
    c.report(SR * 3.1, SR * 1.1);
    expect(c.at(9.1, 3.1)).toBeCloseTo(9.05 - MAX_LAG_SEC + 0.1, 9);
    // A report that would put the stream back holds the clock where it was.
    const before = c.at(9.1, 3.1);
    c.report(SR * 3.1, 0);
    expect(c.at(9.11, 3.1)).toBeGreaterThanOrEqual(before);
  });

  it("a new capture starts its stream again on the page's clock, never going back", () => {
    const c = new CaptureClock();
    c.restart(SR);
    c.report(0, 0);
    const before = c.at(20, 3);
    c.restart(SR);
    c.report(0, 0);
    const after = c.at(20.6, 0);
    expect(after).toBeGreaterThanOrEqual(before);
    expect(after).toBeCloseTo(20.6, 9);
  });
});
