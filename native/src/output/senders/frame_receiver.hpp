// The posted-frame path: raw frames from a page, checked, counted, optionally dumped,
// turned the right way up and handed to the sender pool as posted frames.
#pragma once

#include "app/build_flags.hpp"
#include "pool.hpp"
#include "types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct SharedOutputStats;

/// The 24-byte little-endian header in front of every posted frame's pixels.
struct OutputFrameHeader {
  uint32_t magic = 0;
  uint32_t sequence = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t flags = 0;   // bit 0: rows are bottom-up
  double send_ms = 0;   // the page's clock when the frame was drawn
};

inline constexpr std::size_t kOutputFrameHeaderSize = 24;
inline constexpr uint32_t kOutputFrameMagic = 0x54415646;  // "TAVF" read big-endian
inline constexpr uint32_t kOutputFrameBottomUp = 1;
inline constexpr uint64_t kDumpFrameNumber = 30;

/// Reads the header; nullopt when the body is shorter than the header.
std::optional<OutputFrameHeader> parse_output_frame_header(const uint8_t* body, std::size_t len);

/// Gaps that one sequence number adds after the last one: numbers skipped going forward;
/// a repeated, earlier or wrapped-round number adds nothing.
inline uint32_t sequence_gap(uint32_t last, uint32_t seq) {
  uint32_t d = seq > last ? seq - last : 0;
  return d >= 1 ? d - 1 : 0;
}

/// Whether the frame dump may write `path`: only below the application data folder or the
/// temporary folder, with symbolic links in the existing part of the path resolved first.
bool dump_path_allowed(const std::string& path);

/// Writes a frame as a binary P6 PPM, top row first; reports failures as
/// "[output] frame dump failed: ...". rows are width*4 bytes of R,G,B,A.
void dump_frame_ppm(const std::string& path, const OutputFrameHeader& h, const uint8_t* pixels);

/// The one receiver of posted frames. Not locked itself: its owner's receiver lock is held
/// around every call.
class FrameReceiver {
 public:
  /// `dump` honours TAVRO_DUMP_FRAME; only development builds do.
  FrameReceiver(std::shared_ptr<SenderPool> senders, std::shared_ptr<SharedOutputStats> stats, MonoClock now = {},
                bool dump = kDevTools);

  /// Pairs the page's clock (ms) with now; replaces any earlier pairing.
  void sync(double t_js);
  /// Processes one body; frames that fail the checks are dropped.
  void receive(const uint8_t* body, std::size_t len);

  uint64_t gaps() const { return gaps_; }
  uint64_t total_frames() const { return total_frames_; }

 private:
  void publish(const OutputFrameHeader& h, std::chrono::steady_clock::time_point now);
  void reset_window(std::chrono::steady_clock::time_point now);

  std::shared_ptr<SenderPool> senders_;
  std::shared_ptr<SharedOutputStats> stats_;
  MonoClock now_;
  bool dump_;

  std::vector<uint8_t> flip_;
  std::optional<uint32_t> last_seq_;
  std::chrono::steady_clock::time_point window_start_;
  uint64_t frames_ = 0, bytes_ = 0;
  double lat_sum_ = 0, lat_max_ = 0;
  double ndi_sum_ = 0, syphon_sum_ = 0, spout_sum_ = 0, flip_sum_ = 0;
  int32_t last_connections_ = 0;
  bool last_ndi_active_ = false, last_syphon_active_ = false, last_spout_active_ = false;
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> clock_base_;
  uint64_t gaps_ = 0;
  uint64_t total_frames_ = 0;
};

/// `receive_output_frame`: the receiver lock is held by the caller.
inline void receive_output_frame(FrameReceiver& r, const uint8_t* body, std::size_t len) { r.receive(body, len); }

}  // namespace tavro
