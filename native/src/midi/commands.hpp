// The MIDI commands: midi_list_inputs, midi_start, midi_stop, and the "midi-note" event.
#pragma once

#include "framework/app.hpp"
#include "midi/backend.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro {

struct MidiServices {
  std::shared_ptr<midi::Backend> backend;
  /// Where a note goes; "midi-note" to the control window by default. Called on the MIDI
  /// system's thread.
  std::function<void(fw::App&, const fw::json& note)> emit;
  /// Records a usage event; nothing by default.
  std::function<void(fw::App&, const std::string& event, const fw::json& props)> track;
  /// Where "[midi] " lines go; standard output by default.
  std::function<void(const std::string& line)> log;
};

/// The payload of "midi-note" for a note-on with a velocity above 0; nothing for any other
/// message.
std::optional<fw::json> note_payload(const uint8_t* bytes, std::size_t size);

/// Registers the commands on the machine's MIDI system (ALSA), usage events going to `track`.
void register_midi_commands(fw::Dispatcher& d,
                            std::function<void(fw::App&, const std::string&, const fw::json&)> track = {});
/// Registers the commands on the given services (tests pass a fake backend).
void register_midi_commands(fw::Dispatcher& d, MidiServices services);

}  // namespace tavro
