#pragma once

#include "midi/backend.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

/// The open input port. Dropping the last handle closes the port.
struct MidiConnection {
  midi::PortRef port;
  std::unique_ptr<midi::Input> input;
};

struct MidiState {
  std::mutex mu;
  std::optional<std::shared_ptr<MidiConnection>> connection;
};

}  // namespace tavro
