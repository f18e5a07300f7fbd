// Which version runs, what ships inside it, the tour's replay and the usage-statistics
// switch. The switch is shared with the host, which reads it before every usage event.
import { useEffect, useState } from "react";
import { BUNDLED_ENGINE } from "@tavro/ota-client";
import { getVersion } from "../host/app";
import { kvGet, kvSet } from "../settingsKv";
import { appWorlds } from "../worlds";
import { startTour } from "./onboarding";
import "./about.css";

export const ANALYTICS_KEY = "analytics.enabled";

export function AboutCard() {
  const [version, setVersion] = useState("…");
  const [stats, setStats] = useState(() => kvGet(ANALYTICS_KEY) !== false);

  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && setVersion(`v${v}`),
      () => live && setVersion("dev"),
    );
    return () => {
      live = false;
    };
  }, []);

  const flip = () => {
    const next = !stats;
    setStats(next);
    kvSet(ANALYTICS_KEY, next);
  };

  return (
    <div className="v-card about-card">
      <h3>ABOUT</h3>
      <div className="about-row">
        <span className="about-label">TAVRO Zive</span>
        <span className="about-value about-version">{version}</span>
      </div>
      <div className="about-row">
        <span className="about-label">Visual engine</span>
        <span className="about-value">engineApi {BUNDLED_ENGINE.ENGINE_CONTRACTS.engineApi}</span>
      </div>
      <div className="about-row">
        <span className="about-label">Worlds</span>
        <span className="about-value">{appWorlds().length} available</span>
      </div>
      <div className="about-row">
        <span className="about-label">Guided tour</span>
        <button type="button" className="about-replay" onClick={startTour}>
          Replay
        </button>
      </div>
      <div className="about-row">
        <span className="about-label">Anonymous usage stats</span>
        <button
          type="button"
          role="switch"
          aria-checked={stats}
          className={stats ? "about-switch on" : "about-switch"}
          onClick={flip}
        >
          <span className="about-knob" />
        </button>
      </div>
      <p className="about-hint">
        Usage stats are anonymous feature counts (no audio, no content) and help decide what gets built next. Off means
        off — nothing is sent.
      </p>
    </div>
  );
}
