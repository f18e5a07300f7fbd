#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

namespace tavro {

class WindowCapture;

struct WindowCaptureSlot {
  std::mutex mu;
  std::optional<std::shared_ptr<WindowCapture>> capture;
};

struct WincapState {
  // One permit: a start waits for the start before it to finish.
  std::shared_ptr<std::binary_semaphore> start_lock = std::make_shared<std::binary_semaphore>(1);
  std::shared_ptr<WindowCaptureSlot> slot = std::make_shared<WindowCaptureSlot>();
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tavro
