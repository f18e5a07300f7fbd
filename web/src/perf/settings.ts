// Rendering guardrails shared by both windows: the stored settings with their load rules,
// the machine tiers and presets, and the quality controller that keeps a governor inside
// the performer's bounds. The control window is the only writer of "perf.v1"; the output
// window follows through the "perf-settings" message.
import { PerfGovernor } from "@tavro/engine";
import { kvGet, kvSetDebounced } from "../settingsKv";

export type PerfMode = "auto" | "manual";
export type Tier = "high" | "medium" | "low";
export type PresetId = "smooth" | "balanced" | "sharp";

export interface PerfSettings {
  mode: PerfMode;
  qualityFloor: number;
  qualityCeiling: number;
  manualQuality: number;
  targetFps: 60 | 30;
  worldDetail: number;
  lowEndFx: boolean;
  tier: Tier | null;
  /** Keys stored beside these are carried along unchanged. */
  [extra: string]: unknown;
}

export const PERF_KEY = "perf.v1";

export const DEFAULT_PERF: Readonly<PerfSettings> = Object.freeze({
  mode: "auto",
  qualityFloor: 0.6,
  qualityCeiling: 1,
  manualQuality: 0.8,
  targetFps: 60,
  worldDetail: 1,
  lowEndFx: false,
  tier: null,
});

const clamp = (x: number, lo: number, hi: number) => (x < lo ? lo : x > hi ? hi : x);

function scale(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? clamp(v, 0.2, 1) : fallback;
}

function isTier(v: unknown): v is Tier {
  return v === "high" || v === "medium" || v === "low";
}

/** Settings from any stored value: corrupt fields take their defaults or are clamped. */
export function normalizePerf(raw: unknown): PerfSettings {
  const src = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  return {
    ...src,
    mode: src.mode === "manual" ? "manual" : "auto",
    qualityFloor: scale(src.qualityFloor, DEFAULT_PERF.qualityFloor),
    qualityCeiling: scale(src.qualityCeiling, DEFAULT_PERF.qualityCeiling),
    manualQuality: scale(src.manualQuality, DEFAULT_PERF.manualQuality),
    targetFps: src.targetFps === 30 ? 30 : 60,
    worldDetail: scale(src.worldDetail, DEFAULT_PERF.worldDetail),
    lowEndFx: Boolean(src.lowEndFx),
    tier: isTier(src.tier) ? src.tier : null,
  };
}

export function loadPerfSettings(): PerfSettings {
  return normalizePerf(kvGet(PERF_KEY));
}

/** One store write per slider drag, carrying the settings current when it fires. */
export function savePerfSettings(s: PerfSettings): void {
  kvSetDebounced(PERF_KEY, s);
}

/** The floor as every user of it reads it: never above the ceiling. */
export function effectiveFloor(s: Pick<PerfSettings, "qualityFloor" | "qualityCeiling">): number {
  return Math.min(s.qualityFloor, s.qualityCeiling);
}

export interface TierValues {
  worldDetail: number;
  lowEndFx: boolean;
  qualityFloor: number;
}

const TIERS: Readonly<Record<Tier, Readonly<TierValues>>> = Object.freeze({
  high: Object.freeze({ worldDetail: 1, lowEndFx: false, qualityFloor: 0.7 }),
  medium: Object.freeze({ worldDetail: 0.8, lowEndFx: false, qualityFloor: 0.6 }),
  low: Object.freeze({ worldDetail: 0.6, lowEndFx: true, qualityFloor: 0.5 }),
});

/** The recommended values of a tier; calibration applies them once. */
export function tierSettings(tier: Tier): TierValues {
  return { ...TIERS[tier] };
}

/** The tier of a settled, un-clamped governor quality. */
export function classifyTier(q: number): Tier {
  if (q >= 0.92) return "high";
  if (q >= 0.72) return "medium";
  return "low";
}

export const PRESET_ORDER: readonly PresetId[] = ["smooth", "balanced", "sharp"];

export const PRESET_INFO: Readonly<Record<PresetId, { label: string; detail: string }>> = Object.freeze({
  smooth: { label: "Smooth motion", detail: "Trades sharpness and detail before it ever trades frames." },
  balanced: { label: "Balanced", detail: "Calibrated for this machine — the recommended show setting." },
  sharp: { label: "Sharpness", detail: "Full detail and a high resolution floor; heavy worlds may drop frames." },
});

export type PresetValues = Pick<
  PerfSettings,
  "mode" | "targetFps" | "qualityCeiling" | "qualityFloor" | "worldDetail" | "lowEndFx"
>;

/** A preset's values for a tier (medium while the tier is unknown); overlay them on the settings. */
export function presetSettings(preset: PresetId, tier: Tier | null): PresetValues {
  const t = TIERS[tier ?? "medium"];
  const base = { mode: "auto", targetFps: 60, qualityCeiling: 1 } as const;
  switch (preset) {
    case "smooth":
      return { ...base, qualityFloor: 0.4, worldDetail: Math.max(0.4, t.worldDetail - 0.2), lowEndFx: true };
    case "balanced":
      return { ...base, qualityFloor: t.qualityFloor, worldDetail: t.worldDetail, lowEndFx: t.lowEndFx };
    case "sharp":
      return { ...base, qualityFloor: Math.max(t.qualityFloor, 0.7), worldDetail: 1, lowEndFx: false };
  }
}

const near = (a: number, b: number) => Math.abs(a - b) < 0.01;

/** The first preset the settings equal (for their own tier), or null when hand-tuned. */
export function matchPreset(s: PerfSettings): PresetId | null {
  for (const id of PRESET_ORDER) {
    const p = presetSettings(id, s.tier);
    if (
      p.mode === s.mode &&
      p.targetFps === s.targetFps &&
      p.lowEndFx === s.lowEndFx &&
      near(p.qualityCeiling, s.qualityCeiling) &&
      near(p.qualityFloor, s.qualityFloor) &&
      near(p.worldDetail, s.worldDetail)
    ) {
      return id;
    }
  }
  return null;
}

/** The governor inside the performer's guardrails. */
export class QualityController {
  private settings: PerfSettings;
  private governor: PerfGovernor;

  constructor(settings: PerfSettings) {
    this.settings = settings;
    this.governor = QualityController.build(settings, 1);
  }

  private static build(s: PerfSettings, start: number): PerfGovernor {
    const k = s.targetFps === 30 ? 0.5 : 1;
    return new PerfGovernor({
      start: Math.min(start, s.qualityCeiling),
      lowFps: 50 * k,
      highFps: 57 * k,
      floor: effectiveFloor(s),
      warmupSec: 2.5,
    });
  }

  /** The governor fixes its bounds when built, so a new one starts where the old one was. */
  apply(settings: PerfSettings): void {
    this.settings = settings;
    this.governor = QualityController.build(settings, this.governor.quality);
  }

  /** Always measures with the real step time, so the frame rate is known in either mode. */
  tick(realDt: number): number {
    const q = this.governor.tick(realDt);
    const s = this.settings;
    if (s.mode === "manual") return clamp(s.manualQuality, 0.2, 1);
    return clamp(q, effectiveFloor(s), s.qualityCeiling);
  }

  get fps(): number {
    return this.governor.fps;
  }

  get rawQuality(): number {
    return this.governor.quality;
  }
}
