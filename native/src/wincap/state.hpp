// The window-capture control state: the one-permit start lock, the running capture and the
// generation counter that every start and stop bumps.
#pragma once

#include "wincap/channels.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro {

/// A lock with one permit that serves its waiters in arrival order, so two starts issued
/// together run in the order they came.
class FifoLock {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    uint64_t mine = next_++;
    cv_.wait(lk, [&] { return serving_ == mine; });
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

/// The running capture: nothing but the sending end of its thread's stop channel. Dropping
/// it is the one way a capture is told to stop.
class WindowCapture {
 public:
  explicit WindowCapture(StopSender stop) : stop_(std::move(stop)) {}

 private:
  StopSender stop_;
};

struct WindowCaptureSlot {
  std::mutex mu;
  std::optional<WindowCapture> capture;
};

struct WincapState {
  std::shared_ptr<FifoLock> start_lock = std::make_shared<FifoLock>();
  std::shared_ptr<WindowCaptureSlot> current = std::make_shared<WindowCaptureSlot>();
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tavro
