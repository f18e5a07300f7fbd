// The Controls view: the keyboard card and the MIDI card side by side.
import { MidiSection } from "../../midi/MidiSection";
import type { MidiAction } from "../../midi/midiMap";
import { ControlsMatrix } from "../../keymap/ControlsMatrix";

export function ControlsView({ midiActions }: { midiActions: readonly MidiAction[] }) {
  return (
    <div className="controls-view">
      <ControlsMatrix />
      <div className="v-card controls-card">
        <h3>MIDI</h3>
        <MidiSection actions={midiActions} />
      </div>
    </div>
  );
}
