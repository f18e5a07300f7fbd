import type { BeatGridState, MusicalFrame } from "@tavro/engine";

/** The record's four invariants; returns the broken ones (empty when sound). */
export function invariantFaults(frame: MusicalFrame): string[] {
  const faults: string[] = [];
  frame.voices.forEach((v, i) => {
    if (v.index !== i) faults.push(`voice at ${i} has index ${v.index}`);
    if (i > 0 && v.freq < frame.voices[i - 1].freq) faults.push(`voice ${i} is below voice ${i - 1}`);
  });
  for (const e of frame.panEvents) {
    if (!frame.voices[e.voice]?.onset) faults.push(`pan event for voice ${e.voice} without its onset`);
  }
  if (frame.beat) faults.push(...beatFaults(frame.beat));
  return faults;
}

export function beatFaults(beat: BeatGridState): string[] {
  const faults: string[] = [];
  if (beat.onDownbeat && !beat.onBeat) faults.push("downbeat without beat");
  if (beat.bpm === 0 && beat.confidence !== 0) faults.push("no tempo but confidence");
  return faults;
}
