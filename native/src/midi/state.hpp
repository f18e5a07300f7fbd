#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace tavro {

class MidiConnection;

struct MidiState {
  std::mutex mu;
  std::optional<std::shared_ptr<MidiConnection>> connection;
};

}  // namespace tavro
