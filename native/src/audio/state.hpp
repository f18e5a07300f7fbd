#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro {

/// The capture in progress is reached only through its run flag: lowering it ends the
/// capture thread, which is never joined.
struct AudioCapture {
  std::shared_ptr<std::atomic<bool>> running;
};

struct AudioState {
  std::mutex mu;
  std::optional<AudioCapture> capture;
};

}  // namespace tavro
