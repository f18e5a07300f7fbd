// The control window's root view. It owns the show's state (presented output, blackout,
// pin, running setlist, performance settings, quarantine), mounts the engine loop, runs
// the output window's lifecycle and the headless feed, watches the feed's health, and hands
// the application shell its views.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { World } from "@tavro/engine";
import { AccountCard } from "../account/AccountCard";
import { diag } from "../diag";
import { invoke, listen, type UnlistenFn } from "../host";
import { LibrarySection } from "../library/LibrarySection";
import { setlists } from "../library/store";
import { keyFor, keymapVersion, labelForCode, subscribeKeymap } from "../keymap";
import { useShowHotkeys } from "../keymap/showHotkeys";
import type { MidiAction } from "../midi/midiMap";
import { onOverlayBroadcast, toggleMessageAt } from "../overlay/store";
import { createPerfApplier } from "../perf/applyPerf";
import { loadPerfSettings, QualityController, type PerfSettings } from "../perf/settings";
import { clearQuarantine, loadQuarantine } from "../perf/watchdog";
import { PlaylistsView } from "../playlists/PlaylistsView";
import { OverlaysSetup } from "../setup/OverlaysSetup";
import { AboutCard } from "../shell/AboutCard";
import { AppShell } from "../shell/AppShell";
import { markOnboardingAction } from "../shell/onboarding";
import { pushAlert, resolveAlert } from "../shell/alerts";
import { ShowPage } from "../show/ShowPage";
import { patchShow } from "../show/showStore";
import { perceivedWorldId } from "./journey";
import { ControlsView } from "./sections/ControlsView";
import { PerformanceSection } from "./sections/PerformanceSection";
import { pageDrivers, type LoopDrivers } from "./frameDrivers";
import { useEngineLoop, type EngineActions } from "./useEngineLoop";
import { errorText } from "../errorText";

export const HEADLESS_RETRY_MS = 15_000;
export const FEED_POLL_MS = 2000;
export const STALL_TEXT = "Show output feed stalled — receivers may be frozen. Close and reopen the output.";
/** The blend from which the incoming world is the one the audience sees. */
const PERCEIVED_BLEND = 0.35;

interface OutputStatsView {
  ndi_connections?: number;
  connected?: boolean;
  rx_fps?: number;
}

/** What the views, the show hotkeys and MIDI call. */
export interface WorldHandlers {
  onPin(id: string | null): void;
  onRunSetlist(id: number | null): void;
  onPoolChanged(): void;
  onNextWorld(): void;
  togglePinCurrent(): void;
  goPrev(): void;
  onPad(worldId: string): void;
  toggleRunSelected(): void;
  toggleBlackout(): void;
  toggleOutput(): void;
  onClearQuarantine(): void;
}

export interface WorldViewProps {
  drivers?: LoopDrivers;
  /** Receives the handlers on every render (the hotkeys and MIDI bind to them). */
  handlersRef?: { current: WorldHandlers | null };
}

export function WorldView({ drivers = pageDrivers, handlersRef }: WorldViewProps = {}) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const outputFpsRef = useRef(0);
  const [outputOpen, setOutputOpen] = useState(false);
  const outputOpenRef = useRef(false);
  const [blackout, setBlackout] = useState(false);
  const blackoutRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [perf, setPerf] = useState<PerfSettings>(() => loadPerfSettings());
  const perfRef = useRef<PerfSettings>(perf);
  const controllerRef = useRef<QualityController>(null as unknown as QualityController);
  if (controllerRef.current === null) controllerRef.current = new QualityController(perfRef.current);
  const calibStartRef = useRef(performance.now());
  const [quarantined, setQuarantined] = useState<string[]>(() => loadQuarantine());
  const [pinnedId, setPinnedId] = useState<string | null>(null);
  const pinnedIdRef = useRef<string | null>(null);
  const [setlistId, setSetlistId] = useState<number | null>(null);
  const setlistIdRef = useRef<number | null>(null);
  const lastRunSetlistRef = useRef<number | null>(null);
  const [monitorIndex, setMonitorIndexState] = useState(0);
  const monitorIndexRef = useRef(0);
  const dirWorldRef = useRef<World | null>(null);
  const dirIncomingRef = useRef<{ id: string; blend: number } | null>(null);
  const lastWorldIdRef = useRef<string | null>(null);
  const historyRef = useRef<string[]>([]);
  const suppressHistoryRef = useRef(false);
  const actionsRef = useRef<EngineActions | null>(null);

  const applier = useMemo(
    () =>
      createPerfApplier({
        setSettings: (next) => {
          perfRef.current = next;
          setPerf(next);
        },
        controller: () => controllerRef.current,
        calibStart: calibStartRef,
      }),
    [],
  );
  useEffect(() => () => applier.dispose(), [applier]);

  // ---- handlers ----

  const onPin = useCallback((id: string | null) => {
    pinnedIdRef.current = id;
    setPinnedId(id);
    actionsRef.current?.refreshPool();
    diag("tick: " + (id !== null ? `pinned world '${id}'` : "pin released — resuming"));
  }, []);

  const onRunSetlist = useCallback((id: number | null) => {
    setlistIdRef.current = id;
    setSetlistId(id);
    if (id !== null) lastRunSetlistRef.current = id;
    actionsRef.current?.refreshPool();
    diag("tick: " + (id !== null ? `running setlist #${id}` : "setlist stopped — auto journey"));
  }, []);

  const onPoolChanged = useCallback(() => actionsRef.current?.refreshPool(), []);
  const onNextWorld = useCallback(() => {
    markOnboardingAction("transport");
    actionsRef.current?.transition();
  }, []);

  const togglePinCurrent = useCallback(() => {
    markOnboardingAction("transport");
    if (pinnedIdRef.current !== null) {
      onPin(null);
      return;
    }
    const id = perceivedWorldId(dirWorldRef.current, dirIncomingRef.current);
    if (id !== null) onPin(id);
  }, [onPin]);

  const goPrev = useCallback(() => {
    const incoming = dirIncomingRef.current;
    const perceived = incoming && incoming.blend >= PERCEIVED_BLEND ? incoming.id : lastWorldIdRef.current;
    const history = historyRef.current;
    while (history.length > 0 && history[history.length - 1] === perceived) history.pop();
    const target = history.pop();
    if (target === undefined) return;
    suppressHistoryRef.current = true;
    if (pinnedIdRef.current !== null) {
      onPin(target);
    } else {
      actionsRef.current?.goTo(target);
      diag(`tick: previous world → ${target}`);
    }
  }, [onPin]);

  const onPad = useCallback(
    (worldId: string) => {
      markOnboardingAction("pads");
      onPin(pinnedIdRef.current === worldId ? null : worldId);
    },
    [onPin],
  );

  const toggleRunSelected = useCallback(() => {
    if (setlistIdRef.current !== null) {
      onRunSetlist(null);
      return;
    }
    // The one that ran last, else the first setlist of the store.
    const pick = lastRunSetlistRef.current ?? setlists()[0]?.id ?? null;
    if (pick !== null) onRunSetlist(pick);
  }, [onRunSetlist]);

  const toggleBlackout = useCallback(() => {
    markOnboardingAction("transport");
    const next = !blackoutRef.current;
    blackoutRef.current = next;
    setBlackout(next);
    diag(`tick: blackout ${next ? "ON" : "off"}`);
  }, []);

  const toggleOutput = useCallback(() => {
    const cmd = outputOpenRef.current ? "close_output_window" : "open_output_window";
    invoke(cmd, { monitor: monitorIndexRef.current }).catch((e: unknown) => setError(errorText(e)));
  }, []);

  const setMonitorIndex = useCallback((i: number) => {
    monitorIndexRef.current = i;
    setMonitorIndexState(i);
  }, []);

  const onClearQuarantine = useCallback(() => {
    clearQuarantine();
    setQuarantined([]);
    actionsRef.current?.refreshPool();
    diag("tick: watchdog quarantine cleared");
  }, []);

  const onBuildKnobChanged = useCallback(() => actionsRef.current?.transition(), []);

  const releasePin = useCallback(() => {
    pinnedIdRef.current = null;
    setPinnedId(null);
    actionsRef.current?.refreshPool();
  }, []);

  // The event listeners below are installed once; they reach the newest handlers here.
  const toggleBlackoutRef = useRef(toggleBlackout);
  toggleBlackoutRef.current = toggleBlackout;

  // ---- the engine loop ----

  useEngineLoop({
    canvasRef,
    perfRef,
    controllerRef,
    outputOpenRef,
    blackoutRef,
    pinnedIdRef,
    setlistIdRef,
    dirWorldRef,
    dirIncomingRef,
    lastWorldIdRef,
    historyRef,
    suppressHistoryRef,
    calibStartRef,
    actionsRef,
    outputFpsRef,
    releasePin,
    applyPerf: applier.applyPerf,
    setError,
    setQuarantined,
  }, drivers);

  // ---- output window lifecycle and the headless feed ----

  useEffect(() => {
    let live = true;
    const unlisten: UnlistenFn[] = [];
    const on = (event: string, cb: () => void) =>
      listen(event, () => {
        if (live) cb();
      }).then(
        (u) => (live ? unlisten.push(u) : u()),
        () => {},
      );
    const setPresented = (v: boolean) => {
      outputOpenRef.current = v;
      setOutputOpen(v);
    };
    // Stopping and starting around each transition re-targets the capture cleanly.
    const restartCapture = async () => {
      await invoke("wincap_stop").catch(() => {});
      await invoke("wincap_start", { label: "output" });
    };

    on("output-opened", () => {
      setPresented(true);
      markOnboardingAction("output");
      applier.sendNow(perfRef.current);
      restartCapture().catch((e: unknown) => {
        const text = errorText(e);
        diag(`err: wincap failed — reverting output window: ${text}`);
        setError(`Output capture failed (${text}) — closed the output window so streams keep running.`);
        invoke("close_output_window").catch(() => {});
      });
    });
    on("output-closed", () => {
      setPresented(false);
      restartCapture().catch((e: unknown) => diag(`err: wincap re-park: ${errorText(e)}`));
    });
    on("request-blackout-toggle", () => toggleBlackoutRef.current());

    // The feed of the parked window starts once the platform allows the capture; it never
    // asks for the permission at launch.
    let headlessRunning = false;
    let attempting = false;
    let retry: ReturnType<typeof setInterval> | undefined;
    const attempt = async () => {
      if (!live || headlessRunning || attempting || outputOpenRef.current) return;
      attempting = true;
      try {
        const granted = await invoke<boolean>("capture_permission_granted").catch(() => false);
        if (granted !== true || !live || outputOpenRef.current) return;
        try {
          await invoke("wincap_start", { label: "output" });
          headlessRunning = true;
          clearInterval(retry);
          diag("tick: headless capture running (parked sliver)");
        } catch (e) {
          diag(`err: headless wincap start: ${errorText(e)}`);
        }
      } finally {
        attempting = false;
      }
    };
    void attempt();
    retry = setInterval(() => void attempt(), HEADLESS_RETRY_MS);

    // A control window reloaded while the output is on screen learns it here.
    invoke<boolean>("output_is_open").then(
      (open) => {
        if (!live) return;
        setPresented(open === true);
        if (open === true) applier.sendNow(perfRef.current);
      },
      () => {},
    );

    return () => {
      live = false;
      clearInterval(retry);
      for (const u of unlisten) u();
      // No capture without an owner may keep feeding the receivers.
      if (outputOpenRef.current) invoke("close_output_window").catch(() => {});
    };
  }, [applier]);

  // ---- feed watch ----

  useEffect(() => {
    let conn = 0;
    let stalledPolls = 0;
    const poll = () => {
      invoke<OutputStatsView>("output_stats").then(
        (s) => {
          const count = typeof s?.ndi_connections === "number" ? s.ndi_connections : 0;
          patchShow({ feedRero: count > 0 });
          if (count > conn) pushAlert("info", `NDI receiver connected (${count})`);
          else if (conn > 0 && count === 0) pushAlert("info", "NDI receiver disconnected");
          conn = count;
          outputFpsRef.current = s?.connected === true && typeof s.rx_fps === "number" && s.rx_fps > 0 ? s.rx_fps : 0;
          const noFrames = s?.connected !== true || !(typeof s?.rx_fps === "number" && s.rx_fps >= 1);
          if (outputOpenRef.current && noFrames) {
            // One bad poll can be the open or close transition itself.
            stalledPolls += 1;
            if (stalledPolls >= 2) pushAlert("warn", STALL_TEXT);
          } else {
            stalledPolls = 0;
            resolveAlert(STALL_TEXT);
          }
        },
        () => {},
      );
    };
    const timer = setInterval(poll, FEED_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // The stage preview shows what the output window shows.
  useEffect(() => onOverlayBroadcast((state) => patchShow({ overlay: state })), []);

  useShowHotkeys({
    outputPresented: () => outputOpenRef.current,
    transition: () => actionsRef.current?.transition(),
    onPad,
    goPrev,
    toggleBlackout,
    togglePinCurrent,
    toggleRunSelected,
    toggleOutput,
  });

  // The same operations for MIDI, in the card's order.
  const midiActions = useMemo<MidiAction[]>(
    () => [
      { id: "next", label: "next world", run: () => actionsRef.current?.transition() },
      { id: "prev", label: "previous world", run: goPrev },
      { id: "pin", label: "pin / release", run: togglePinCurrent },
      { id: "runPlaylist", label: "run / stop playlist", run: toggleRunSelected },
      { id: "blackout", label: "blackout", run: toggleBlackout },
      { id: "msg1", label: "message 1", run: () => toggleMessageAt(0) },
      { id: "msg2", label: "message 2", run: () => toggleMessageAt(1) },
      { id: "msg3", label: "message 3", run: () => toggleMessageAt(2) },
    ],
    [goPrev, togglePinCurrent, toggleRunSelected, toggleBlackout],
  );

  // The transport buttons show the bound keys.
  useSyncExternalStore(subscribeKeymap, keymapVersion);

  const views = {
    show: (
      <ShowPage
        canvasRef={canvasRef}
        pinnedId={pinnedId}
        activeSetlistId={setlistId}
        blackout={blackout}
        outputOpen={outputOpen}
        monitorIndex={monitorIndex}
        onNextWorld={onNextWorld}
        onPrevWorld={goPrev}
        togglePinCurrent={togglePinCurrent}
        toggleBlackout={toggleBlackout}
        toggleOutput={toggleOutput}
        onPad={onPad}
        setError={setError}
        setMonitorIndex={setMonitorIndex}
        onRunSetlist={onRunSetlist}
        quarantined={quarantined}
        keyLabel={(a) => labelForCode(keyFor(a))}
      />
    ),
    library: <LibrarySection pinnedId={pinnedId} onPin={onPin} quarantined={quarantined} onPoolChanged={onPoolChanged} />,
    playlists: <PlaylistsView activeSetlistId={setlistId} onRunSetlist={onRunSetlist} quarantined={quarantined} />,
    overlays: <OverlaysSetup />,
    controls: <ControlsView midiActions={midiActions} />,
    system: (
      <>
        <div className="v-card">
          <h3>PERFORMANCE</h3>
          <PerformanceSection
            settings={perf}
            onApply={applier.applyPerf}
            quarantined={quarantined}
            onClearQuarantine={onClearQuarantine}
            onRecalibrate={() => applier.recalibrate(perfRef.current)}
            onBuildKnobChanged={onBuildKnobChanged}
          />
        </div>
        <AboutCard />
      </>
    ),
    account: <AccountCard />,
  };

  if (handlersRef) {
    handlersRef.current = {
      onPin,
      onRunSetlist,
      onPoolChanged,
      onNextWorld,
      togglePinCurrent,
      goPrev,
      onPad,
      toggleRunSelected,
      toggleBlackout,
      toggleOutput,
      onClearQuarantine,
    };
  }

  return <AppShell outputOpen={outputOpen} error={error} views={views} />;
}
