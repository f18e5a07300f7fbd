// What the visuals listen to. Picking a source captures at once; the demo entry stops the
// capture so that the engine plays its synthetic groove.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { listSources, startCapture, stopCapture, type AudioSource } from "../audio/nativeCapture";
import { listen } from "../host";
import { pushAlert } from "../shell/alerts";
import { BANDS, bandOn, reactVersion, subscribeReact, toggleBand } from "./reactStore";
import { errorText } from "../errorText";

const OFF = "off";

export function AudioSection({ onError }: { onError: (text: string) => void }) {
  const [sources, setSources] = useState<AudioSource[]>([]);
  const [selected, setSelected] = useState(OFF);
  const [capturing, setCapturing] = useState(false);
  // The entry of the source being captured, as it was when picked. A program is listed only
  // while it has a stream open, so a later listing can lack it while its capture goes on; a
  // picker whose value has no option would show the demo entry instead.
  const [picked, setPicked] = useState<AudioSource | null>(null);
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;
  // Picks that arrive while an earlier one is still starting: only the newest may settle.
  const pickGen = useRef(0);

  useEffect(() => {
    let live = true;
    listSources().then(
      (list) => live && setSources(list),
      (e: unknown) => live && onErrorRef.current(errorText(e)),
    );
    let unlisten: (() => void) | null = null;
    listen<unknown>("audio-lost", (e) => {
      pushAlert("warn", `Audio capture lost (${String(e.payload)}) — running on the demo groove.`);
      pickGen.current += 1;
      setCapturing(false);
      setSelected(OFF);
      void stopCapture();
    }).then(
      (u) => (live ? (unlisten = u) : u()),
      (e: unknown) => onErrorRef.current(errorText(e)),
    );
    return () => {
      live = false;
      unlisten?.();
      pickGen.current += 1;
      // No capture may run without a view that owns it.
      void stopCapture();
    };
  }, []);

  const pick = async (id: string) => {
    const gen = ++pickGen.current;
    setSelected(id);
    setPicked(sources.find((s) => s.id === id) ?? null);
    try {
      if (id === OFF) {
        await stopCapture();
        if (gen === pickGen.current) setCapturing(false);
        return;
      }
      await startCapture(id);
      if (gen !== pickGen.current) return;
      setCapturing(true);
      listSources().then(
        (list) => gen === pickGen.current && setSources(list),
        () => {},
      );
    } catch (e) {
      if (gen !== pickGen.current) return;
      onErrorRef.current(errorText(e));
      setCapturing(false);
      setSelected(OFF);
    }
  };

  return (
    <div className="audio-section">
      <div className="audio-row">
        <span className="audio-label">Signal</span>
        <span className={capturing ? "audio-status" : "audio-status off"}>{capturing ? "native capture" : "synthetic groove"}</span>
      </div>
      <select className="audio-picker" value={selected} onChange={(e) => void pick(e.target.value)}>
        <option value={OFF}>Demo — synthetic groove</option>
        {(picked && selected === picked.id && !sources.some((s) => s.id === picked.id) ? [...sources, picked] : sources).map((s) => (
          <option key={s.id} value={s.id}>
            {s.name}
          </option>
        ))}
      </select>
      {!capturing && (
        <p className="audio-hint">
          Pick a source to react to real audio: the system output, one program, or an input. It is read from the sound
          server (PulseAudio or PipeWire) without any permission prompt, and no microphone is opened unless you pick one.
        </p>
      )}
    </div>
  );
}

export function AudioCard({ onError }: { onError: (text: string) => void }) {
  useSyncExternalStore(subscribeReact, reactVersion);
  return (
    <div className="v-card audio-card" data-tour="audio">
      <h3>AUDIO</h3>
      <AudioSection onError={onError} />
      <div className="rc-label">FOCUS VISUAL REACTIVITY ON</div>
      <div className="rc-row">
        {BANDS.map((b) => (
          <button key={b} type="button" className={bandOn(b) ? "rc on" : "rc"} aria-pressed={bandOn(b)} onClick={() => toggleBand(b)}>
            {b.toUpperCase()}
          </button>
        ))}
      </div>
      <p className="rc-hint">Focus steering arrives with the next engine update — picks are saved.</p>
    </div>
  );
}
