// The performance card: three presets for most performers, the benched worlds, and an
// advanced panel over the raw values. Every change goes through `onApply`.
import { useState } from "react";
import { matchPreset, PRESET_INFO, PRESET_ORDER, presetSettings, type PerfSettings } from "../../perf/settings";
import "./performance.css";

export interface PerformanceSectionProps {
  settings: PerfSettings;
  onApply(next: PerfSettings): void;
  quarantined: readonly string[];
  onClearQuarantine(): void;
  onRecalibrate(): void;
  /** A build-time knob changed: cross-fade to a fresh world built with it. */
  onBuildKnobChanged(): void;
}

const pct = (v: number) => Math.round(v * 100);

export function PerformanceSection(props: PerformanceSectionProps) {
  const { settings: s, onApply, quarantined } = props;
  const [advanced, setAdvanced] = useState(false);
  const active = matchPreset(s);
  const set = (patch: Partial<PerfSettings>) => onApply({ ...s, ...patch });
  const slider = (label: string, value: number, min: number, key: keyof PerfSettings, onRelease?: () => void) => (
    <label className="perf-slider">
      <span>
        {label} {pct(value)}%
      </span>
      <input
        type="range"
        min={min}
        max={100}
        value={pct(value)}
        onChange={(e) => set({ [key]: Number(e.currentTarget.value) / 100 })}
        onPointerUp={onRelease}
        onKeyUp={onRelease}
      />
    </label>
  );

  return (
    <div className="perf-section">
      <div className="perf-row">
        <span className="perf-label">Optimize for</span>
        {PRESET_ORDER.map((id) => (
          <button
            key={id}
            type="button"
            className={id === active ? "perf-preset active" : "perf-preset"}
            aria-pressed={id === active}
            onClick={() => set(presetSettings(id, s.tier))}
          >
            {PRESET_INFO[id].label}
          </button>
        ))}
      </div>
      <p className="perf-detail">{active ? PRESET_INFO[active].detail : "Custom — hand-tuned in Advanced. Pick a preset to reset."}</p>

      {quarantined.length > 0 && (
        <div className="perf-benched">
          <span>
            Benched (couldn't hold frame-rate): {quarantined.length} world{quarantined.length === 1 ? "" : "s"}
          </span>
          <button type="button" onClick={props.onClearQuarantine}>
            Give another chance
          </button>
        </div>
      )}

      <button type="button" className="perf-advanced-toggle" onClick={() => setAdvanced(!advanced)}>
        {advanced ? "Hide advanced ▴" : "Advanced ▾"}
      </button>

      {advanced && (
        <div className="perf-advanced">
          <div className="perf-row">
            <span className="perf-label">Mode</span>
            <button type="button" aria-pressed={s.mode === "auto"} onClick={() => set({ mode: "auto" })}>
              Auto
            </button>
            <button type="button" aria-pressed={s.mode === "manual"} onClick={() => set({ mode: "manual" })}>
              Manual
            </button>
          </div>
          {s.mode === "auto" ? (
            <>
              {slider("Floor", s.qualityFloor, 30, "qualityFloor")}
              {slider("Ceiling", s.qualityCeiling, 40, "qualityCeiling")}
            </>
          ) : (
            slider("Quality", s.manualQuality, 20, "manualQuality")
          )}
          {slider("World detail", s.worldDetail, 20, "worldDetail", props.onBuildKnobChanged)}
          <label className="perf-toggle">
            <input
              type="checkbox"
              checked={s.lowEndFx}
              onChange={(e) => {
                set({ lowEndFx: e.currentTarget.checked });
                props.onBuildKnobChanged();
              }}
            />
            Low-end FX (strip shadows + occlusion)
          </label>
          <div className="perf-row">
            <span className="perf-label">Target fps</span>
            <button type="button" aria-pressed={s.targetFps === 60} onClick={() => set({ targetFps: 60 })}>
              60
            </button>
            <button type="button" aria-pressed={s.targetFps === 30} onClick={() => set({ targetFps: 30 })}>
              30
            </button>
          </div>
          <div className="perf-row">
            <span className="perf-label">Machine tier</span>
            <span className={s.tier ? "perf-tier" : "perf-tier pending"}>{s.tier ?? "calibrating…"}</span>
            <button type="button" onClick={props.onRecalibrate}>
              Recalibrate
            </button>
          </div>
          <p className="perf-hint">
            Detail and FX changes cross-fade to a fresh world at the new settings so you can see the difference immediately.
          </p>
        </div>
      )}
    </div>
  );
}
