// The seam between audio capture and the sound server. The real implementation talks to
// PulseAudio (or PipeWire's PulseAudio server) through libpulse; tests script a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro::audio {

/// Capture format the page expects: 48 kHz, two interleaved 32-bit little-endian floats.
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint16_t kChannels = 2;
inline constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
/// One message on the page's channel: 480 frames, 10 ms.
inline constexpr std::size_t kChunkBytes = 480 * kFrameBytes;

/// A failure of the sound server; the text is what the page and the log show.
struct CaptureFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An input that is not the monitor of an output: microphone, line input, interface.
struct CaptureDevice {
  std::string id;    // the server's source name
  std::string name;  // its description, for the picker
};

struct Inventory {
  std::vector<CaptureDevice> devices;  // in the server's order
  /// The process id of each playing stream, in the server's order; 0 when the stream
  /// does not say which process it belongs to. Duplicates are left in.
  std::vector<uint32_t> stream_pids;
};

enum class TargetKind { System, Device, Program };

struct Target {
  TargetKind kind = TargetKind::System;
  std::string device;  // Device: the source name
  uint32_t pid = 0;    // Program: the root of the process tree to follow
};

/// A running capture. Destroying it stops the stream.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Waits at most max_wait for audio and appends what arrived to queue as interleaved
  /// stereo float frames (silence as zero bytes). Returning with nothing appended is not
  /// an error. Throws CaptureFailure when the capture cannot go on.
  virtual void pump(std::vector<uint8_t>& queue, std::chrono::milliseconds max_wait) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  /// What can be captured. An unreachable server gives an empty inventory.
  virtual Inventory inventory() = 0;
  /// The full path of a process's executable, when it can be read.
  virtual std::optional<std::string> image_path(uint32_t pid) = 0;
  virtual std::optional<uint32_t> parent_pid(uint32_t pid) = 0;
  virtual uint32_t own_pid() = 0;
  /// Opens and starts a capture of the target at the page's format. Throws CaptureFailure
  /// with the server's error text, or "capture device not found: " + id.
  virtual std::unique_ptr<Stream> open(const Target& target) = 0;
};

/// Whether `pid` is `root` or below it in the process tree, going up through `parent_of`
/// (pid → its parent, nullopt when unknown). Process trees are shallow; the bound only
/// guards against a cycle in a racing /proc read.
template <class ParentOf>
bool descends_from(uint32_t pid, uint32_t root, ParentOf&& parent_of) {
  for (int depth = 0; depth < 128 && pid != 0; depth++) {
    if (pid == root) return true;
    std::optional<uint32_t> parent = parent_of(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

/// The libpulse backend.
std::shared_ptr<Backend> make_pulse_backend();

}  // namespace tavro::audio
