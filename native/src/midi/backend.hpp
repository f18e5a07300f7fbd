// The seam between MIDI input and the machine's MIDI system. The real implementation is
// RtMidi on the ALSA sequencer (JACK for the system tests, which have no sound hardware);
// tests inject bytes through a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro::midi {

/// A failure to open a port; the text is what the page shows.
struct OpenFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One input port as the MIDI system reports it. `address` tells apart two ports of the same
/// name (the sequencer's "client:port"); it changes when a device is plugged in again.
struct PortRef {
  std::string name;
  std::string address;
  bool operator==(const PortRef&) const = default;
};

/// Called with each whole message the port delivers, on the MIDI system's thread.
using MessageFn = std::function<void(const uint8_t* bytes, std::size_t size)>;
/// Called once, on a thread of the backend, when the open port leaves the system.
using GoneFn = std::function<void()>;

/// An open input. Destroying it closes the port; after that no callback runs for it.
class Input {
 public:
  virtual ~Input() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  /// The input ports now present, in the system's order; empty when there is no MIDI system.
  virtual std::vector<PortRef> ports() = 0;
  /// Opens the port with system-exclusive, timing and active-sensing messages filtered out.
  /// Throws OpenFailure: "invalid port" when the port is no longer present.
  virtual std::unique_ptr<Input> open(const PortRef& port, const std::string& connection_name, MessageFn on_message,
                                      GoneFn on_gone) = 0;
};

enum class Api { Alsa, Jack };

/// RtMidi on the given MIDI system; ALSA on a performer's machine.
std::shared_ptr<Backend> make_rtmidi_backend(Api api);

}  // namespace tavro::midi
