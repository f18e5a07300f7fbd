// Output subsystem state shared by the frame paths, the window capture and the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "output/senders/frame_receiver.hpp"
#include "output/senders/pool.hpp"

namespace tavro {

/// The output statistics record; field order is the order of the page's record.
struct OutputStats {
  bool connected = false;
  std::string transport;
  uint32_t width = 0;
  uint32_t height = 0;
  double rx_fps = 0;
  double rx_mbps = 0;
  double e2e_avg_ms = 0;
  double e2e_max_ms = 0;
  bool ndi_avail = false;
  bool ndi_active = false;
  double ndi_avg_ms = 0;
  int32_t ndi_connections = 0;
  bool syphon_avail = false;
  bool syphon_active = false;
  double syphon_avg_ms = 0;
  bool spout_avail = false;
  bool spout_active = false;
  double spout_avg_ms = 0;
  double flip_avg_ms = 0;
  uint64_t gaps = 0;
  uint64_t total_frames = 0;
};

/// The one statistics record of the process. Frame paths replace it whole once a second;
/// readers take a copy. Each path notes every frame it handles, so the record ages the same
/// way whichever path wrote it.
struct SharedOutputStats {
  using Clock = std::chrono::steady_clock;
  /// A feed without a frame for this long reads as stalled, whatever the last window said.
  static constexpr Clock::duration kStaleAfter = std::chrono::seconds(2);
  enum class Path : int { Wincap = 0, Ipc = 1 };

  std::mutex mu;
  OutputStats stats;

  /// Marks a frame's arrival on one path. Lock-free, so a frame path may call it per frame.
  void note_frame(Path path, Clock::time_point t = Clock::now()) {
    last_frame_[static_cast<int>(path)].store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  /// Replaces the record with a window's figures; the closing frame counts as arrived. A
  /// posted-frame window does not replace a live capture's record: the capture feeds the
  /// senders, and a page's stray frames say nothing about that feed.
  void publish(const OutputStats& s, Clock::time_point t = Clock::now()) {
    const Path path = s.transport == "wincap" ? Path::Wincap : Path::Ipc;
    {
      std::lock_guard lk(mu);
      bool capture_live = stats.transport == "wincap" && stats.connected && fresh(Path::Wincap, t);
      if (!(path == Path::Ipc && capture_live)) stats = s;
    }
    note_frame(path, t);
  }
  /// A copy of the record as of `now`: publication needs a frame, so without ageing a feed
  /// that stopped would keep reading connected at its last rate forever.
  OutputStats read(Clock::time_point now = Clock::now()) {
    OutputStats copy;
    {
      std::lock_guard lk(mu);
      copy = stats;
    }
    if (copy.transport.empty()) return copy;
    const Path path = copy.transport == "wincap" ? Path::Wincap : Path::Ipc;
    if (!fresh(path, now)) {
      copy.connected = false;
      copy.rx_fps = 0;
    }
    return copy;
  }

 private:
  static constexpr int64_t kNoFrame = INT64_MIN;
  bool fresh(Path path, Clock::time_point now) const {
    int64_t last = last_frame_[static_cast<int>(path)].load(std::memory_order_relaxed);
    return last != kNoFrame && now.time_since_epoch().count() - last < kStaleAfter.count();
  }
  std::atomic<int64_t> last_frame_[2] = {kNoFrame, kNoFrame};
};

/// The output state: the shared statistics and sender pool, and the receiver of posted
/// frames behind its own lock (taken before the pool's lock, which comes before the
/// statistics lock).
struct OutputState {
  std::shared_ptr<SharedOutputStats> stats;
  std::shared_ptr<SenderPool> senders;
  std::mutex receiver_mu;
  FrameReceiver receiver;

  OutputState(std::shared_ptr<SharedOutputStats> st, std::shared_ptr<SenderPool> pool, MonoClock now = {})
      : stats(st), senders(pool), receiver(pool, st, std::move(now)) {}
};

/// Whether the output window is presented (full-screen on a display) rather than parked.
struct WindowState {
  std::atomic<bool> presented{false};
};

}  // namespace tavro
