/*
 * Takes posted frames apart, checks them and passes their pixels to the sender pool with the top
 * row first. Along the way it adds up timings, bytes and sequence gaps in a window of at least one
 * second. The first accepted frame to arrive after that second prints a line, publishes the
 * statistics and starts a new window. A clock pairing from sync is needed before latency can be
 * measured. All state sits in the receiver without a lock, so calls must not overlap.
 */
#include "frame_receiver.hpp"

#include "framework/encoding.hpp"
#include "framework/io.hpp"
#include "app/diag.hpp"
#include "output/state.hpp"

#include "app/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavro {

namespace {

// memcpy is used because p may not be aligned for T. The caller must have checked that sizeof(T)
// bytes are there.
template <class T>
T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the host is little-endian, like the page
  return v;
}


std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

// Checks the length only; comparing the magic number and the pixel size is left to receive.
std::optional<OutputFrameHeader> parse_output_frame_header(const uint8_t* body, std::size_t len) {
  if (len < kOutputFrameHeaderSize) return std::nullopt;
  OutputFrameHeader h;
  h.magic = read_le<uint32_t>(body);
  h.sequence = read_le<uint32_t>(body + 4);
  h.width = read_le<uint16_t>(body + 8);
  h.height = read_le<uint16_t>(body + 10);
  h.flags = read_le<uint32_t>(body + 12);
  h.send_ms = read_le<double>(body + 16);
  return h;
}

bool dump_path_allowed(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || target.empty()) return false;
  std::vector<fs::path> roots;
  if (auto data = app_data_dir()) roots.emplace_back(*data);
  // On failure this yields an empty path, which the loop skips.
  roots.push_back(fs::temp_directory_path(ec));
  // For the root /tmp, /tmp/a.ppm matches both root components and has one more, so it passes;
  // /tmp itself matches but has no more and fails.
  for (const fs::path& r : roots) {
    if (r.empty()) continue;
    const fs::path root = fs::weakly_canonical(r, ec);
    if (ec) continue;
    // Below the root, never the root itself: component by component, so "/tmpx" is not "/tmp".
    auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (end == root.end() && std::distance(root.begin(), root.end()) < std::distance(target.begin(), target.end()))
      return true;
  }
  return false;
}

// Reads height rows of width * 4 bytes without checking, so the caller must have compared the
// body's length with the header first, as receive does.
void dump_frame_ppm(const std::string& path, const OutputFrameHeader& h, const uint8_t* pixels) {
  auto failed = [](int err) { fw::stderr_line(std::string("[output] frame dump failed: ") + std::strerror(err)); };
  if (!dump_path_allowed(path)) {
    fw::stderr_line("[output] frame dump failed: the path must lie under the application data folder or the "
                    "temporary folder");
    return;
  }
  // No link is followed at the last step either, so the file cannot be swapped for one elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    failed(err);
    return;
  }
  // The stream uses this local buffer until it is closed, so every way out from here must call
  // fclose before returning.
  char buffer[8192];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  std::string head = "P6\n" + std::to_string(h.width) + " " + std::to_string(h.height) + "\n255\n";
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  const bool bottom_up = h.flags & kOutputFrameBottomUp;
  const std::size_t row = static_cast<std::size_t>(h.width) * 4;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(h.width) * 3);
  for (uint32_t y = 0; ok && y < h.height; ++y) {
    // The header goes out first and rows follow from the top. With a height of 3 and bottom-up
    // rows, y = 0 reads stored row 2. Three of every four bytes are copied, which leaves out
    // alpha.
    const uint8_t* src = pixels + row * (bottom_up ? h.height - 1 - y : y);
    for (uint32_t x = 0; x < h.width; ++x) std::memcpy(&rgb[x * 3], src + x * 4, 3);
    ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  }
  if (!ok) {
    int err = errno;
    std::fclose(f);
    failed(err);
    return;
  }
  std::fclose(f);
  write_stdout_line("[output] dumped frame " + std::to_string(h.sequence) + " to " + path + "\n");
}

FrameReceiver::FrameReceiver(std::shared_ptr<SenderPool> senders, std::shared_ptr<SharedOutputStats> stats,
                             MonoClock now, bool dump)
    : senders_(std::move(senders)), stats_(std::move(stats)), now_(std::move(now)), dump_(dump) {
  // Must come before the first call of now_ below, since an empty clock cannot be called.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  window_start_ = now_();
}

void FrameReceiver::sync(double t_js) { clock_base_ = std::make_pair(now_(), t_js); }

// Every check comes before any counter changes, so a dropped body leaves the statistics alone. Its
// sequence number is not remembered either, so it shows up as a gap when the next good frame
// arrives.
void FrameReceiver::receive(const uint8_t* body, std::size_t len) {
  auto hdr = parse_output_frame_header(body, len);
  if (!hdr) return;
  if (hdr->magic != kOutputFrameMagic) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", hdr->magic);
    write_stdout_line(std::string("[output] bad magic 0x") + hex + " \u2014 dropping\n");
    return;
  }
  // Worked out in 64 bits, as two 16-bit sides times 4 can exceed 32 bits. 1920x1080 needs 8294400
  // bytes after the header. The subtraction below cannot wrap, because the parser has already
  // refused bodies shorter than the header; extra bytes at the end are accepted.
  const uint64_t need = uint64_t{hdr->width} * 4 * hdr->height;
  if (len - kOutputFrameHeaderSize < need) return;

  // Going from 5 to 9 adds 3. After a page restarts its numbering nothing is added, and counting
  // goes on from the new number.
  if (last_seq_) gaps_ += sequence_gap(*last_seq_, hdr->sequence);
  last_seq_ = hdr->sequence;

  const uint8_t* pixels = body + kOutputFrameHeaderSize;
  total_frames_ += 1;
  // total_frames_ is not reset with the window, so this matches one frame in the receiver's life.
  // The dump comes before the flip and gets the rows as posted, because it reads the bottom-up
  // flag itself.
  if (dump_ && total_frames_ == kDumpFrameNumber) {
    const char* path = std::getenv("TAVRO_DUMP_FRAME");
    if (path && fw::valid_utf8(path)) dump_frame_ppm(path, *hdr, pixels);
  }

  if (hdr->flags & kOutputFrameBottomUp) {
    auto t0 = now_();
    // The buffer is kept between frames, so frames of the same size need no new allocation.
    flip_.resize(need);
    const std::size_t row = std::size_t{hdr->width} * 4;
    for (uint32_t i = 0; i < hdr->height; ++i)
      std::memcpy(flip_.data() + row * (hdr->height - 1 - i), pixels + row * i, row);
    flip_sum_ += duration_ms(now_() - t0);
    pixels = flip_.data();
  }

  SenderFrame frame{false, hdr->width, hdr->height, 0, pixels};
  SendReport rep = send_to_senders(*senders_, FrameSource::Ipc, frame);
  ndi_sum_ += rep.ndi_ms;
  syphon_sum_ += rep.syphon_ms;
  spout_sum_ += rep.spout_ms;
  last_connections_ = rep.ndi_connections;
  last_ndi_active_ = rep.ndi_active;
  last_syphon_active_ = rep.syphon_active;
  last_spout_active_ = rep.spout_active;

  auto now = now_();
  if (clock_base_) {
    // Page time now, minus page time at sending. If sync paired 1000 ms and 25 ms have passed
    // since, a frame stamped 1010 took 25 + 1000 - 1010 = 15 ms.
    double e2e = duration_ms(now - clock_base_->first) + clock_base_->second - hdr->send_ms;
    lat_sum_ += e2e;
    if (e2e > lat_max_) lat_max_ = e2e;
  }
  frames_ += 1;
  bytes_ += len;
  stats_->note_frame(SharedOutputStats::Path::Ipc, now);  // keeps the feed reading alive between publications

  // Only an arriving frame can close the window, so it may last longer than a second; publish
  // divides by its real length. 60 frames in 1.2 s are 50 fps.
  if (now - window_start_ >= std::chrono::seconds(1)) publish(*hdr, now);
}

void FrameReceiver::publish(const OutputFrameHeader& h, std::chrono::steady_clock::time_point now) {
  const double seconds = duration_s(now - window_start_);
  const double n = static_cast<double>(frames_ ? frames_ : 1);
  const double fps = static_cast<double>(frames_) / seconds;
  const double mbps = static_cast<double>(bytes_) / seconds / 1e6;
  const double lat_avg = lat_sum_ / n;
  const double ndi_avg = ndi_sum_ / n, syphon_avg = syphon_sum_ / n, spout_avg = spout_sum_ / n;
  const double flip_avg = flip_sum_ / n;

  write_stdout_line("[output/ipc] " + std::to_string(h.width) + "x" + std::to_string(h.height) + " rx " +
                    fmt("%.1f", fps) + " fps " + fmt("%.0f", mbps) + " MB/s | e2e " + fmt("%.1f", lat_avg) +
                    "ms avg / " + fmt("%.1f", lat_max_) + "ms max | ndi " + fmt("%.2f", ndi_avg) + "ms (" +
                    std::to_string(last_connections_) + " conn) | syphon " + fmt("%.2f", syphon_avg) +
                    "ms | spout " + fmt("%.2f", spout_avg) + "ms | flip " + fmt("%.2f", flip_avg) + "ms | gaps " +
                    std::to_string(gaps_) + "\n");

  OutputStats s;
  s.connected = true;
  s.transport = "ipc";
  s.width = h.width;
  s.height = h.height;
  s.rx_fps = fps;
  s.rx_mbps = mbps;
  s.e2e_avg_ms = lat_avg;
  s.e2e_max_ms = lat_max_;
  s.ndi_avail = senders_->ndi_runtime() != nullptr;
  s.ndi_active = last_ndi_active_;
  s.ndi_avg_ms = ndi_avg;
  s.ndi_connections = last_connections_;
  s.syphon_avail = false;
  s.syphon_active = last_syphon_active_;
  s.syphon_avg_ms = syphon_avg;
  s.spout_avail = true;
  s.spout_active = last_spout_active_;
  s.spout_avg_ms = spout_avg;
  s.flip_avg_ms = flip_avg;
  // Gaps and total frames run over the receiver's whole life, unlike the averages above.
  s.gaps = gaps_;
  s.total_frames = total_frames_;
  stats_->publish(s, now);
  reset_window(now);
}

// Leaves the clock pairing, the last sequence number and the running totals alone, so latency and
// gap counting carry on across windows.
void FrameReceiver::reset_window(std::chrono::steady_clock::time_point now) {
  window_start_ = now;
  frames_ = bytes_ = 0;
  lat_sum_ = lat_max_ = 0;
  ndi_sum_ = syphon_sum_ = spout_sum_ = flip_sum_ = 0;
  last_connections_ = 0;
  last_ndi_active_ = last_syphon_active_ = last_spout_active_ = false;
}

}  // namespace tavro
