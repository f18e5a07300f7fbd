// Wire messages with which a sending host shares a track's identity, beat
// hints and source snapshots with a receiving host. Everything here arrives
// from another program, so every field is checked before it is believed.

import type { SourceFrame } from "./frame";
import { validateTrackMap, type TrackMap, type TrackMapGridClass } from "./trackMap";

export const CAST_PROTOCOL_VERSION = 1;
export const CAST_MAX_HINTS = 100000;
export const CAST_MAX_TEXT = 512;
export const CAST_MAX_SOURCES = 32;
export const CAST_PROVENANCES: readonly string[] = Object.freeze(["real-stem", "estimated-band", "manual"]);

export interface CastIdentity {
  title?: string;
  artist?: string;
  isrc?: string;
  audioSha256?: string;
}

export interface CastMeta {
  v: 1;
  k: "meta";
  sampleRate: number;
  startSample: number;
  durationSec?: number;
  identity?: CastIdentity;
}

export interface CastHints {
  v: 1;
  k: "hints";
  beats: number[];
  downbeats?: number[];
}

export interface CastSources {
  v: 1;
  k: "sources";
  atSample: number;
  sources: SourceFrame[];
}

export type CastMessage = CastMeta | CastHints | CastSources;
export type CastValidation = { ok: true; msg: CastMessage } | { ok: false; reason: string };

const IDENTITY_FIELDS = ["title", "artist", "isrc", "audioSha256"] as const;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const isSampleIndex = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const isText = (v: unknown): v is string => typeof v === "string" && v.length <= CAST_MAX_TEXT;
const isUnit = (v: unknown): boolean => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 1;
/** Names every plain object inherits (`toString`, `__proto__`…) would shadow lookups by id. */
const inherited = (id: string): boolean => id in Object.prototype;

function strictlyIncreasingIndices(v: unknown[]): boolean {
  for (let i = 0; i < v.length; i++) {
    if (!isSampleIndex(v[i])) return false;
    if (i > 0 && (v[i] as number) <= (v[i - 1] as number)) return false;
  }
  return true;
}

function validSource(s: unknown): boolean {
  if (!isObject(s)) return false;
  const id = s.id;
  if (typeof id !== "string" || id.length < 1 || id.length > CAST_MAX_TEXT || inherited(id)) return false;
  if (!isText(s.label) || !isText(s.kind)) return false;
  if (typeof s.provenance !== "string" || !CAST_PROVENANCES.includes(s.provenance)) return false;
  if (typeof s.active !== "boolean" || typeof s.onset !== "boolean") return false;
  for (const k of ["confidence", "amp", "onsetStrength", "brightness", "hue"]) if (!isUnit(s[k])) return false;
  const pan = s.pan;
  return typeof pan === "number" && Number.isFinite(pan) && pan >= -1 && pan <= 1;
}

function copySource(s: Record<string, unknown>): SourceFrame {
  return {
    id: s.id as string,
    label: s.label as string,
    kind: s.kind as string,
    provenance: s.provenance as SourceFrame["provenance"],
    confidence: s.confidence as number,
    active: s.active as boolean,
    amp: s.amp as number,
    onset: s.onset as boolean,
    onsetStrength: s.onsetStrength as number,
    pan: s.pan as number,
    brightness: s.brightness as number,
    hue: s.hue as number,
  };
}

const fail = (reason: string): CastValidation => ({ ok: false, reason });

/** Checks one received message; the first failing rule names the reason. */
export function validateCastMessage(raw: unknown): CastValidation {
  if (!isObject(raw)) return fail("not an object");
  if (raw.v !== CAST_PROTOCOL_VERSION) return fail("unknown cast version " + String(raw.v));
  const k = raw.k;
  if (k === "meta") {
    const { sampleRate, startSample, durationSec, identity } = raw;
    if (typeof sampleRate !== "number" || !Number.isFinite(sampleRate) || sampleRate <= 0) return fail("bad sampleRate");
    if (!isSampleIndex(startSample)) return fail("bad startSample");
    if (durationSec !== undefined && (typeof durationSec !== "number" || !Number.isFinite(durationSec) || durationSec <= 0)) {
      return fail("bad durationSec");
    }
    const msg: CastMeta = { v: 1, k: "meta", sampleRate, startSample };
    if (durationSec !== undefined) msg.durationSec = durationSec as number;
    if (identity !== undefined) {
      if (!isObject(identity)) return fail("bad identity");
      const id: CastIdentity = {};
      for (const f of IDENTITY_FIELDS) {
        const v = identity[f];
        if (v === undefined) continue;
        if (!isText(v)) return fail("bad identity");
        id[f] = v;
      }
      msg.identity = id;
    }
    return { ok: true, msg };
  }
  if (k === "hints") {
    const { beats, downbeats } = raw;
    if (!Array.isArray(beats) || beats.length < 2) return fail("hints.beats missing/short");
    if (beats.length > CAST_MAX_HINTS) return fail("hints.beats too large");
    if (!beats.every(isSampleIndex)) return fail("hints.beats has bad entries (want non-negative integer sample indices)");
    if (!strictlyIncreasingIndices(beats)) return fail("hints.beats not strictly increasing");
    const msg: CastHints = { v: 1, k: "hints", beats: beats.slice() };
    if (downbeats !== undefined) {
      if (!Array.isArray(downbeats) || downbeats.length > CAST_MAX_HINTS || !strictlyIncreasingIndices(downbeats)) {
        return fail("hints.downbeats invalid");
      }
      const set = new Set<number>(beats);
      if (!downbeats.every((d) => set.has(d))) return fail("hints.downbeats not a subset of beats");
      msg.downbeats = downbeats.slice();
    }
    return { ok: true, msg };
  }
  if (k === "sources") {
    const { atSample, sources } = raw;
    if (!isSampleIndex(atSample)) return fail("bad atSample");
    if (!Array.isArray(sources) || sources.length === 0) return fail("sources missing/empty");
    if (sources.length > CAST_MAX_SOURCES) return fail("sources too large");
    if (!sources.every(validSource)) return fail("sources has invalid entries (want full SourceFrames, ranges checked)");
    const ids = new Set(sources.map((s) => (s as SourceFrame).id));
    if (ids.size !== sources.length) return fail("sources has duplicate ids");
    return { ok: true, msg: { v: 1, k: "sources", atSample, sources: sources.map((s) => copySource(s as Record<string, unknown>)) } };
  }
  return fail("unknown message kind " + String(k));
}

export function streamSampleToTrackSec(sample: number, meta: Pick<CastMeta, "startSample" | "sampleRate">): number {
  return (sample - meta.startSample) / meta.sampleRate;
}

const round3 = (x: number) => Math.round(x * 1000) / 1000;
const MIN_GAP_SEC = 0.2;
const MAX_GAP_SEC = 2.5;

/** Beat and bar hints as a track map, or null when they describe no usable grid. */
export function hintsToTrackMap(hints: CastHints, meta: CastMeta): TrackMap | null {
  if (!(meta.sampleRate > 0)) return null;
  const beats: number[] = [];
  for (const s of hints.beats) {
    const t = round3(streamSampleToTrackSec(s, meta));
    if (!Number.isFinite(t) || t < 0) continue;
    if (meta.durationSec !== undefined && t > meta.durationSec) continue;
    if (beats.length > 0 && t <= beats[beats.length - 1]) continue;
    beats.push(t);
  }
  if (beats.length < 2) return null;
  const kept = new Set(beats);
  const downbeats: number[] = [];
  for (const s of hints.downbeats ?? []) {
    const t = round3(streamSampleToTrackSec(s, meta));
    if (!(t >= 0) || !kept.has(t)) continue;
    if (downbeats.length > 0 && t <= downbeats[downbeats.length - 1]) continue;
    downbeats.push(t);
  }
  const gaps: number[] = [];
  for (let i = 1; i < beats.length; i++) {
    const g = beats[i] - beats[i - 1];
    if (g > MIN_GAP_SEC && g < MAX_GAP_SEC) gaps.push(g);
  }
  if (gaps.length === 0) return null;
  gaps.sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  if (!(median > 0)) return null;
  let ss = 0;
  for (const g of gaps) ss += (g - median) * (g - median);
  const cv = Math.sqrt(ss / gaps.length) / median;
  const cls: TrackMapGridClass = cv < 0.02 ? "tight" : cv < 0.06 ? "steady" : cv < 0.15 ? "loose" : "rubato";
  const bpm = Math.round((60 / median) * 100) / 100;
  const grid: TrackMap["grid"] = { bpm, class: cls, beats };
  if (downbeats.length >= 2) grid!.downbeats = downbeats;
  const durationSec = meta.durationSec ?? round3(beats[beats.length - 1] + 60 / bpm);
  const r = validateTrackMap({ v: 1, durationSec, source: "cast/1", grid });
  return r.ok ? r.map : null;
}
