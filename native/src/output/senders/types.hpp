// What the frame paths hand to the video senders and what they get back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tavro {

/// Who feeds the senders; the text form appears in log lines.
enum class FrameSource { Ipc, Wincap };

inline const char* frame_source_text(FrameSource s) { return s == FrameSource::Wincap ? "Wincap" : "Ipc"; }

/// One frame lent to the senders for the duration of a call; the pixels are not kept.
struct SenderFrame {
  bool bgra = false;  // B,G,R,A bytes per pixel; false: R,G,B,A
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;  // row step of BGRA frames; RGBA rows are always width*4 apart
  const uint8_t* pixels = nullptr;

  /// The row step the senders are given.
  uint32_t stride() const { return bgra ? pitch : width * 4; }
};

/// What one send did; all zero when the frame was not sent.
struct SendReport {
  double ndi_ms = 0;
  double syphon_ms = 0;  // there is no Syphon sender on this platform
  double spout_ms = 0;
  int32_t ndi_connections = 0;
  bool ndi_active = false;
  bool syphon_active = false;
  bool spout_active = false;
};

/// The monotonic clock, replaceable so that pacing and statistics windows can be tested.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

/// Seconds of a monotonic duration, as whole seconds plus nanoseconds / 1e9.
inline double duration_s(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

/// Milliseconds of a monotonic duration.
inline double duration_ms(std::chrono::steady_clock::duration d) { return duration_s(d) * 1000.0; }

/// A value or the error text that explains why there is none.
template <class T>
struct Made {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

}  // namespace tavro
