// The key cases of the analyser on generated music: each analyses up to 24 s of sound, so
// they stand in two files (keyOfMusic.test.ts and keyOfMusicLoops.test.ts) that the test workers share.
import { MusicalAnalyzer, NOTE_NAMES, type MusicalFrame } from "@tavro/engine";
import { SIM_RATE, framesOf } from "./spectrumSim";

export const KEYS = (["major", "minor"] as const).flatMap((mode) =>
  Array.from({ length: 12 }, (_, t) => [`${NOTE_NAMES[t]} ${mode}`, t, mode] as const),
);
export const keyName = (tonic: number, mode: string) => `${NOTE_NAMES[tonic]} ${mode}`;

/** The analyser's last frame over `track`, handing each frame on the way to `onFrame`. */
export function keysOf(track: Float32Array, onFrame?: (f: MusicalFrame, t: number) => void): MusicalFrame {
  const a = new MusicalAnalyzer();
  let f: MusicalFrame | undefined;
  for (const { t, bins } of framesOf(track)) {
    f = a.update(bins, bins, SIM_RATE, t);
    onFrame?.(f, t);
  }
  return f!;
}
