// One capture session of one window, as the capture thread sees it: made by a start, taken
// down when it goes.
#pragma once

#include "output/senders/pool.hpp"
#include "output/senders/types.hpp"
#include "output/state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavro {

/// What a session is built from; the handles are handed on to its frame handler.
struct CaptureInputs {
  unsigned long window = 0;  // the X window id
  std::shared_ptr<SharedOutputStats> stats;
  std::shared_ptr<SenderPool> senders;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t session_generation = 0;
  MonoClock now;  // steady_clock when empty
};

/// A running session. Its end of life stops the frames and releases everything it made.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
};

using CaptureStarter = std::function<Made<std::unique_ptr<CaptureSession>>(const CaptureInputs&)>;

}  // namespace tavro
