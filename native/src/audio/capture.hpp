// Source listing and the capture thread, independent of the sound server (see backend.hpp)
// and of the web-view framework, so both can be driven from tests.
#pragma once

#include "audio/backend.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro::audio {

/// One entry of the source picker.
struct AudioSource {
  std::string id;
  std::string name;
  bool is_default = false;
};

using Clock = std::chrono::steady_clock;

/// Where a capture's output goes. Called from the capture thread.
struct CaptureSinks {
  /// Sends one chunk of exactly kChunkBytes to the page.
  std::function<void(const uint8_t*, std::size_t)> send;
  /// Tells the control window that a started capture ended with an error.
  std::function<void(const std::string&)> lost;
  /// Writes one line to standard error.
  std::function<void(const std::string&)> error_line;
};

struct CaptureTiming {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds ready_poll{50};
  std::chrono::milliseconds setup_deadline{12000};
  /// Longest wait for audio before the thread looks at its run flag again.
  std::chrono::milliseconds flag_check{500};
};

/// The picker's name of a program, from its executable's path when that could be read.
std::string program_name(uint32_t pid, const std::optional<std::string>& image_path);

/// "system" first, then the capture devices, then each playing program once (this process
/// and its children left out).
std::vector<AudioSource> list_sources(Backend& backend);

/// What a source id asks for; unknown ids and malformed process ids mean the system output.
Target parse_source_id(const std::string& id);

/// Starts a capture thread "tavro-audio" and waits until audio flows. Throws
/// std::runtime_error with the text for the page. The thread runs until *running is lowered.
void start_capture(std::shared_ptr<Backend> backend, const std::string& source_id, CaptureSinks sinks,
                   std::shared_ptr<std::atomic<bool>> running, const CaptureTiming& timing = {});

}  // namespace tavro::audio
