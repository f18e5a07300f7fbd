// Test page of the control window's frame: the real shell, show page, setlist builder,
// performance card and coach tour with the application's style sheets, over a stand-in host
// that answers the store's commands. Driven by the test through `window.shellPage`.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { makeBareHost } from "../../../src/test/fakeHost";
import { hydrateLibrary } from "../../../src/library/store";
import { hydrateSettingsKv, CONTROL_BOOT_KEYS } from "../../../src/settingsKv";
import { appWorlds } from "../../../src/worlds";
import { AppShell } from "../../../src/shell/AppShell";
import { AboutCard } from "../../../src/shell/AboutCard";
import { setView } from "../../../src/shell/navStore";
import { beginSteps, goStep, onboardingStepIdx, startTour } from "../../../src/shell/onboarding";
import { ShowPage } from "../../../src/show/ShowPage";
import { patchShow } from "../../../src/show/showStore";
import { PlaylistsView } from "../../../src/playlists/PlaylistsView";
import { PerformanceSection } from "../../../src/world/sections/PerformanceSection";
import { DEFAULT_PERF, presetSettings, type PerfSettings, type PresetId } from "../../../src/perf/settings";
import "../../../src/UpdateBanner.css";
// Last, as the application's entry loads it.
import "../../../src/styles.css";

declare global {
  interface Window {
    shellPage: unknown;
    rigReady: boolean;
  }
}

// Every command not answered here resolves with null, as a host with nothing stored would.
const host = makeBareHost(() => null);
const worlds = appWorlds();
host.on("library_meta", () => worlds.slice(0, 8).map((w) => ({ world_id: w.id, favorite: true, hidden: false })));
// A setlist long enough that its builder scrolls in any window.
host.on("setlists_all", () => [
  { id: 1, name: "Friday set", hold_sec: 60, items: worlds.map((w) => w.id).concat(worlds.map((w) => w.id)) },
]);
host.on("store_get_setting", (a) => (a.key === "onboard.v3" ? "1" : null));
host.on("list_monitors", () => [{ name: "Built-in", width: 1920, height: 1080, x: 0, y: 0, scale: 1 }]);
host.on("audio_list_sources", () => []);
window.webkit = {
  messageHandlers: {
    tavro: {
      async postMessage(msg: unknown) {
        const { cmd, args } = JSON.parse(msg as string) as { cmd: string; args: Record<string, unknown> };
        try {
          return { ok: true, value: await host.invoke(cmd, args) };
        } catch (e) {
          return { ok: false, error: String(e) };
        }
      },
    },
  },
};

let applyPerf: (s: PerfSettings) => void = () => {};

function Page() {
  const [perf, setPerf] = useState<PerfSettings>({ ...DEFAULT_PERF });
  const [quarantined, setQuarantined] = useState<string[]>(worlds.slice(0, 2).map((w) => w.id));
  applyPerf = setPerf;
  const none = <div />;
  return (
    <div className="control-root">
      <AppShell
        outputOpen={false}
        error={null}
        views={{
          show: (
            <ShowPage
              canvasRef={{ current: null }}
              pinnedId={null}
              activeSetlistId={null}
              blackout={false}
              outputOpen={false}
              monitorIndex={0}
              onNextWorld={() => {}}
              onPrevWorld={() => {}}
              togglePinCurrent={() => {}}
              toggleBlackout={() => {}}
              toggleOutput={() => {}}
              onPad={() => {}}
              setError={() => {}}
              setMonitorIndex={() => {}}
              onRunSetlist={() => {}}
            />
          ),
          library: none,
          playlists: <PlaylistsView activeSetlistId={null} onRunSetlist={() => {}} quarantined={quarantined} />,
          overlays: none,
          controls: none,
          system: (
            <>
              <div className="v-card">
                <h3>PERFORMANCE</h3>
                <PerformanceSection
                  settings={perf}
                  onApply={setPerf}
                  quarantined={quarantined}
                  onClearQuarantine={() => setQuarantined([])}
                  onRecalibrate={() => setPerf({ ...perf, tier: null })}
                  onBuildKnobChanged={() => {}}
                />
              </div>
              <AboutCard />
            </>
          ),
          account: none,
        }}
      />
    </div>
  );
}

/** Paints the stage canvas one flat colour, standing in for a world's picture. */
function paintStage(color: string): void {
  const c = document.querySelector<HTMLCanvasElement>(".stage-canvas");
  if (!c) return;
  const r = c.getBoundingClientRect();
  c.width = Math.max(1, Math.round(r.width));
  c.height = Math.max(1, Math.round(r.height));
  const g = c.getContext("2d")!;
  g.fillStyle = color;
  g.fillRect(0, 0, c.width, c.height);
}

void Promise.all([hydrateLibrary(), hydrateSettingsKv(CONTROL_BOOT_KEYS)]).then(() => {
  createRoot(document.getElementById("root")!).render(<Page />);
  window.shellPage = {
    setView,
    startTour,
    beginSteps,
    goStep,
    stepIdx: onboardingStepIdx,
    patchShow,
    paintStage,
    /** The settings of a preset for a tier, as the card's own button applies them. */
    setPerf: (preset: PresetId, tier: PerfSettings["tier"]) =>
      applyPerf({ ...DEFAULT_PERF, ...presetSettings(preset, tier), tier }),
  };
  window.rigReady = true;
});
