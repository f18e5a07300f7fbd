import { describe, expect, it } from "vitest";
import { CAST_PROTOCOL_VERSION, hintsToTrackMap, streamSampleToTrackSec, validateCastMessage, type CastHints, type CastMeta } from "@tavro/engine";

const source = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  label: id,
  kind: "perc",
  provenance: "real-stem",
  confidence: 1,
  active: true,
  amp: 0.5,
  onset: false,
  onsetStrength: 0,
  pan: 0,
  brightness: 0.3,
  hue: 0.1,
  ...over,
});
const meta = (over: Record<string, unknown> = {}) => ({ v: 1, k: "meta", sampleRate: 48000, startSample: 0, ...over });
const hints = (over: Record<string, unknown> = {}) => ({ v: 1, k: "hints", beats: [0, 24000, 48000], ...over });
const sources = (over: Record<string, unknown> = {}) => ({ v: 1, k: "sources", atSample: 10, sources: [source("kick")], ...over });

describe("cast protocol: message validation", () => {
  it.each([
    ["null", null, "not an object"],
    ["an array", [1], "not an object"],
    ["version 2", { v: 2, k: "meta" }, "unknown cast version 2"],
    ["no version", { k: "meta" }, "unknown cast version undefined"],
    ["rate 0", meta({ sampleRate: 0 }), "bad sampleRate"],
    ["rate NaN", meta({ sampleRate: NaN }), "bad sampleRate"],
    ["a negative start", meta({ startSample: -1 }), "bad startSample"],
    ["a fractional start", meta({ startSample: 1.5 }), "bad startSample"],
    ["a start past exact integers", meta({ startSample: 2 ** 53 }), "bad startSample"],
    ["duration 0", meta({ durationSec: 0 }), "bad durationSec"],
    ["identity a string", meta({ identity: "x" }), "bad identity"],
    ["a title of 513 characters", meta({ identity: { title: "x".repeat(513) } }), "bad identity"],
    ["one beat", hints({ beats: [0] }), "hints.beats missing/short"],
    ["beats not an array", hints({ beats: "0,1" }), "hints.beats missing/short"],
    ["100001 beats", hints({ beats: Array.from({ length: 100001 }, (_, i) => i) }), "hints.beats too large"],
    ["a negative beat", hints({ beats: [0, -5] }), "hints.beats has bad entries (want non-negative integer sample indices)"],
    ["a text beat", hints({ beats: [0, "5"] }), "hints.beats has bad entries (want non-negative integer sample indices)"],
    ["equal beats", hints({ beats: [0, 5, 5] }), "hints.beats not strictly increasing"],
    ["downbeats decreasing", hints({ downbeats: [24000, 0] }), "hints.downbeats invalid"],
    ["downbeats not an array", hints({ downbeats: 0 }), "hints.downbeats invalid"],
    ["a downbeat off the beats", hints({ downbeats: [0, 100] }), "hints.downbeats not a subset of beats"],
    ["a bad snapshot sample", sources({ atSample: -1 }), "bad atSample"],
    ["no sources", sources({ sources: [] }), "sources missing/empty"],
    ["33 sources", sources({ sources: Array.from({ length: 33 }, (_, i) => source(`s${i}`)) }), "sources too large"],
    ["a source without pan", sources({ sources: [{ ...source("kick"), pan: undefined }] }), "sources has invalid entries (want full SourceFrames, ranges checked)"],
    ["amp above 1", sources({ sources: [source("kick", { amp: 1.01 })] }), "sources has invalid entries (want full SourceFrames, ranges checked)"],
    ["an unknown provenance", sources({ sources: [source("kick", { provenance: "guess" })] }), "sources has invalid entries (want full SourceFrames, ranges checked)"],
    ["an id every object inherits", sources({ sources: [source("toString")] }), "sources has invalid entries (want full SourceFrames, ranges checked)"],
    ["an empty id", sources({ sources: [source("")] }), "sources has invalid entries (want full SourceFrames, ranges checked)"],
    ["two kicks", sources({ sources: [source("kick"), source("kick")] }), "sources has duplicate ids"],
    ["kind tempo", { v: 1, k: "tempo" }, "unknown message kind tempo"],
  ])("refuses %s", (_name, raw, reason) => {
    expect(validateCastMessage(raw)).toEqual({ ok: false, reason });
  });

  it("accepts each kind and hands back a copy holding only known fields", () => {
    const m = validateCastMessage(meta({ durationSec: 180, identity: { title: "T", isrc: "X" }, extra: 1 }));
    expect(m).toEqual({ ok: true, msg: { v: CAST_PROTOCOL_VERSION, k: "meta", sampleRate: 48000, startSample: 0, durationSec: 180, identity: { title: "T", isrc: "X" } } });
    expect(validateCastMessage(hints({ downbeats: [0, 48000] }))).toEqual({ ok: true, msg: { v: 1, k: "hints", beats: [0, 24000, 48000], downbeats: [0, 48000] } });
    const s = validateCastMessage(sources({ sources: [{ ...source("kick"), junk: true }, source("bass")] }));
    expect(s.ok && s.msg.k === "sources" && s.msg.sources.map((x) => Object.keys(x).length)).toEqual([12, 12]);
  });
});

describe("cast protocol: hints to a track map", () => {
  const m = (over: Partial<CastMeta> = {}): CastMeta => ({ v: 1, k: "meta", sampleRate: 48000, startSample: 48000, ...over });
  const h = (beats: number[], downbeats?: number[]): CastHints => ({ v: 1, k: "hints", beats, ...(downbeats ? { downbeats } : {}) });

  it("turns stream samples into track seconds from the track's start", () => {
    expect(streamSampleToTrackSec(72000, m())).toBe(0.5);
  });

  it("reads steady 120 BPM hints as a tight grid with their bars", () => {
    const beats = Array.from({ length: 41 }, (_, i) => 48000 + i * 24000);
    const map = hintsToTrackMap(h(beats, beats.filter((_, i) => i % 4 === 0)), m())!;
    expect(map).toMatchObject({ v: 1, source: "cast/1", durationSec: 20.5, grid: { bpm: 120, class: "tight" } });
    expect(map.grid!.beats).toHaveLength(41);
    expect(map.grid!.downbeats).toEqual([0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20]);
  });

  it.each([
    ["±1 % jitter", 0.01, "tight"],
    ["±4 % jitter", 0.04, "steady"],
    ["±10 % jitter", 0.1, "loose"],
    ["±30 % jitter", 0.3, "rubato"],
  ])("classes %s as %s", (_name, jitter, cls) => {
    const beats: number[] = [];
    for (let i = 0, t = 48000; i < 64; i++, t += Math.round(24000 * (1 + (i % 2 ? jitter : -jitter)))) beats.push(t);
    expect(hintsToTrackMap(h(beats), m())?.grid?.class).toBe(cls);
  });

  it("drops beats before the start, after the duration and those whose rounded times collide", () => {
    const map = hintsToTrackMap(h([0, 48000, 48010, 72000, 96000, 480000]), m({ durationSec: 2 }))!;
    expect(map.grid!.beats).toEqual([0, 0.5, 1]); // 48010 rounds to 0.000 as well; 480000 is past 2 s
    expect(map.durationSec).toBe(2);
  });

  it("gives none for fewer than two beats in the track or no usable gap", () => {
    expect(hintsToTrackMap(h([0, 24000]), m())).toBeNull();
    expect(hintsToTrackMap(h([48000, 48000 + 5 * 48000]), m())).toBeNull(); // one 5 s gap
    expect(hintsToTrackMap(h([48000, 72000]), m({ sampleRate: 0 }))).toBeNull();
  });
});
