// Output subsystem state shared by the frame paths, the window capture and the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
/// readers take a copy.
struct SharedOutputStats {
  using Clock = std::chrono::steady_clock;
  /// A feed without a frame for this long reads as stalled, whatever the last window said.
  static constexpr Clock::duration kStaleAfter = std::chrono::seconds(2);

  std::mutex mu;
  OutputStats stats;

  /// Marks a frame's arrival. Lock-free, so a frame path may call it for every frame.
  void note_frame(Clock::time_point t = Clock::now()) {
    last_frame_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  /// Replaces the record with a window's figures; the closing frame counts as arrived.
  void publish(const OutputStats& s, Clock::time_point t = Clock::now()) {
    {
      std::lock_guard lk(mu);
      stats = s;
    }
    note_frame(t);
  }
  /// A copy of the record as of `now`: publication needs a frame, so without ageing a feed
  /// that stopped would keep reading connected at its last rate forever.
  OutputStats read(Clock::time_point now = Clock::now()) {
    OutputStats copy;
    {
      std::lock_guard lk(mu);
      copy = stats;
    }
    int64_t last = last_frame_.load(std::memory_order_relaxed);
    if (last != kNoFrame && now.time_since_epoch().count() - last >= kStaleAfter.count()) {
      copy.connected = false;
      copy.rx_fps = 0;
    }
    return copy;
  }

 private:
  static constexpr int64_t kNoFrame = INT64_MIN;
  std::atomic<int64_t> last_frame_{kNoFrame};
};

class NdiSender;
class LocalSender;

/// The video senders behind one mutex; created lazily on the first frame that needs them.
struct SenderPool {
  std::unique_ptr<NdiSender, void (*)(NdiSender*)> ndi{nullptr, [](NdiSender*) {}};
  std::unique_ptr<LocalSender, void (*)(LocalSender*)> spout{nullptr, [](LocalSender*) {}};
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<std::string> owner;
};

struct SharedSenderPool {
  std::mutex mu;
  SenderPool pool;
  std::atomic<bool> ndi{true};
  std::atomic<bool> local{true};
  std::atomic<bool> capture_owns{false};
};

/// Drops the senders made for `source` ("Wincap" or "Ipc") so that its next frame makes
/// them afresh; senders of another owner stay.
inline void release_senders(SharedSenderPool& p, std::string_view source) {
  std::lock_guard lk(p.mu);
  if (!p.pool.owner || *p.pool.owner != source) return;
  p.pool.ndi.reset();
  p.pool.spout.reset();
  p.pool.owner.reset();
}

/// Receiver of frames posted by the page, with its clock pairing and one-second window.
struct FrameReceiver {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t gaps = 0;
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> clock_pair;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
};

struct OutputState {
  std::shared_ptr<SharedOutputStats> stats;
  std::shared_ptr<SharedSenderPool> senders;
  std::mutex receiver_mu;
  FrameReceiver receiver;
};

/// Whether the output window is presented (full-screen on a display) rather than parked.
struct WindowState {
  std::atomic<bool> presented{false};
};

}  // namespace tavro
