// Output subsystem state shared by the frame paths, the window capture and the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  uint32_t ndi_connections = 0;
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

struct SharedOutputStats {
  std::mutex mu;
  OutputStats stats;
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
