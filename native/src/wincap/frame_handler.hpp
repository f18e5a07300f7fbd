// What happens to each captured picture of the output window: cropped to the window's
// content, brought to 1920x1080 (scaled on the CPU unless it already is that size), made
// opaque, handed to the sender pool, and counted into a one-second statistics window.
#pragma once

#include "output/senders/pool.hpp"
#include "output/senders/types.hpp"
#include "output/state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro {

inline constexpr uint32_t kOutputWidth = 1920;
inline constexpr uint32_t kOutputHeight = 1080;

/// One captured picture, valid while the frame is held.
struct CapturedFrame {
  int32_t content_width = 0;  // the window's size when the picture was taken
  int32_t content_height = 0;
  uint8_t* pixels = nullptr;  // B,G,R,x rows of the capture buffer, which may exceed the content
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  std::shared_ptr<void> hold;  // keeps the buffer alive while the frame is held
};

/// Where a session's frames come from: the X11 capture of one window, or a test's fake.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  /// The newest picture, or nothing (none waiting, or it could not be read).
  virtual std::optional<CapturedFrame> try_get_next_frame() = 0;
  /// Re-makes the capture buffers for a new window size; false when that failed.
  virtual bool recreate(int32_t width, int32_t height) = 0;
};

/// Scaling set made for one input size; its output buffer is what gets sent.
struct Scaler {
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  std::vector<uint8_t> output;  // kOutputWidth x kOutputHeight x 4, rows tightly packed
};

struct FrameHandlerState {
  std::chrono::steady_clock::time_point window_start;
  std::shared_ptr<SenderPool> senders;
  std::shared_ptr<SharedOutputStats> stats;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t session_generation = 0;
  int32_t pool_width = 0;
  int32_t pool_height = 0;
  std::optional<Scaler> scaler;
  bool scaler_unavailable = false;
  std::vector<uint8_t> opaque_row;  // 0xFF bytes, one per pixel of the widest frame so far
  uint64_t frames = 0;
  double ndi_ms_sum = 0;
  double spout_ms_sum = 0;
  int32_t last_ndi_connections = 0;
  bool last_ndi_active = false;
  bool last_spout_active = false;
};

/// One session's handler: its state behind the handler lock.
class FrameHandler {
 public:
  FrameHandler(std::shared_ptr<SenderPool> senders, std::shared_ptr<SharedOutputStats> stats,
               std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t session_generation, int32_t pool_width,
               int32_t pool_height, MonoClock now = {});

  std::mutex mu;
  FrameHandlerState state;
  MonoClock now;
};

/// Handles one frame announcement of the source; whatever becomes of the frame, it returns
/// normally. Frames of a generation that is no longer current are dropped untouched.
void on_frame_arrived(FrameHandler& handler, CaptureSource* pool);

/// Scales the crop of a picture to kOutputWidth x kOutputHeight with the scaler cached for
/// that crop size; nullptr when it cannot (the frame then goes out at its crop size).
/// Called with the handler lock held.
const uint8_t* scale_to_1080p(FrameHandlerState& st, const uint8_t* pixels, uint32_t pitch, uint32_t width,
                              uint32_t height);

/// Sets the fourth byte of every pixel to 255: captured pictures carry padding there.
void force_opaque(FrameHandlerState& st, uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch);

}  // namespace tavro
