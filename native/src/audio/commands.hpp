// The audio commands: audio_list_sources, audio_start, audio_stop.
#pragma once

#include "audio/capture.hpp"
#include "framework/app.hpp"

#include <functional>
#include <memory>

namespace tavro {

struct AudioServices {
  std::shared_ptr<audio::Backend> backend;
  audio::CaptureTiming timing;
  /// Where one capture's chunks, loss event and error line go; the application by default.
  std::function<audio::CaptureSinks(fw::App&, const fw::ChannelRef&)> sinks;
};

/// Registers the commands on the sound server of the session.
void register_audio_commands(fw::Dispatcher& d);
/// Registers the commands on the given services (tests pass a scripted backend).
void register_audio_commands(fw::Dispatcher& d, AudioServices services);

/// The JSON records the page receives.
fw::json to_json(const audio::AudioSource& s);

}  // namespace tavro
