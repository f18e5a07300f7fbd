#include "frame_handler.hpp"

#include "framework/io.hpp"
#include "app/diag.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace tavro {

FrameHandler::FrameHandler(std::shared_ptr<SenderPool> senders, std::shared_ptr<SharedOutputStats> stats,
                           std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t session_generation,
                           int32_t pool_width, int32_t pool_height, MonoClock clock)
    : now(clock ? std::move(clock) : MonoClock([] { return std::chrono::steady_clock::now(); })) {
  state.window_start = now();
  state.senders = std::move(senders);
  state.stats = std::move(stats);
  state.generation = std::move(generation);
  state.session_generation = session_generation;
  state.pool_width = pool_width;
  state.pool_height = pool_height;
}

const uint8_t* scale_to_1080p(FrameHandlerState& st, const uint8_t* pixels, uint32_t pitch, uint32_t width,
                              uint32_t height) {
  if (st.scaler_unavailable) return nullptr;
  if (!st.scaler || st.scaler->input_width != width || st.scaler->input_height != height) {
    // A new window size: the output buffer is the same size whatever the input, so it is
    // carried over rather than made again.
    try {
      Scaler next;
      next.input_width = width;
      next.input_height = height;
      if (st.scaler) next.output = std::move(st.scaler->output);
      next.output.resize(static_cast<std::size_t>(kOutputWidth) * kOutputHeight * 4);
      st.scaler = std::move(next);
    } catch (const std::bad_alloc&) {
      st.scaler.reset();
      st.scaler_unavailable = true;
      fw::stderr_line("[wincap] no CPU scaler \u2014 sending native size");
      return nullptr;
    }
  }
  uint8_t* out = st.scaler->output.data();
  // Box filtering is the library's best for shrinking; when enlarging it filters bilinearly.
  int rc = libyuv::ARGBScale(pixels, static_cast<int>(pitch), static_cast<int>(width), static_cast<int>(height), out,
                             static_cast<int>(kOutputWidth * 4), static_cast<int>(kOutputWidth),
                             static_cast<int>(kOutputHeight), libyuv::kFilterBox);
  return rc == 0 ? out : nullptr;
}

void force_opaque(FrameHandlerState& st, uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch) {
  if (st.opaque_row.size() < width) st.opaque_row.assign(width, 0xFF);
  // The same row of 255s is the "Y plane" of every row (stride 0).
  libyuv::ARGBCopyYToAlpha(st.opaque_row.data(), 0, pixels, static_cast<int>(pitch), static_cast<int>(width),
                           static_cast<int>(height));
}

void on_frame_arrived(FrameHandler& h, CaptureSource* pool) {
  if (!pool) return;
  // The frame is taken before the handler lock and held until the call ends.
  std::optional<CapturedFrame> frame = pool->try_get_next_frame();
  if (!frame) return;

  std::lock_guard lk(h.mu);
  FrameHandlerState& st = h.state;
  if (st.generation->load() != st.session_generation) return;
  if (frame->content_width <= 0 || frame->content_height <= 0) return;

  if (frame->content_width != st.pool_width || frame->content_height != st.pool_height) {
    // A failure keeps the old size, so the next frame tries again; this one goes on.
    if (pool->recreate(frame->content_width, frame->content_height)) {
      st.pool_width = frame->content_width;
      st.pool_height = frame->content_height;
    }
  }
  if (!frame->pixels || frame->width == 0 || frame->height == 0) return;

  const uint32_t crop_w = std::min(frame->width, static_cast<uint32_t>(frame->content_width));
  const uint32_t crop_h = std::min(frame->height, static_cast<uint32_t>(frame->content_height));

  uint8_t* src = frame->pixels;
  uint32_t pitch = frame->pitch;
  uint32_t out_w = kOutputWidth, out_h = kOutputHeight;
  if (crop_w != kOutputWidth || crop_h != kOutputHeight) {
    if (const uint8_t* scaled = scale_to_1080p(st, frame->pixels, frame->pitch, crop_w, crop_h)) {
      src = const_cast<uint8_t*>(scaled);
      pitch = kOutputWidth * 4;
    } else {
      out_w = crop_w;
      out_h = crop_h;
    }
  }
  // Made opaque in place: the buffers belong to this session and are read by no one else.
  force_opaque(st, src, out_w, out_h, pitch);

  SenderFrame sf;
  sf.bgra = true;
  sf.width = out_w;
  sf.height = out_h;
  sf.pitch = pitch;
  sf.pixels = src;
  SendReport r = send_to_senders(*st.senders, FrameSource::Wincap, sf);

  st.ndi_ms_sum += r.ndi_ms;
  st.spout_ms_sum += r.spout_ms;
  st.last_ndi_connections = r.ndi_connections;
  st.last_ndi_active = r.ndi_active;
  st.last_spout_active = r.spout_active;
  ++st.frames;

  auto now = h.now();
  // Every captured frame keeps the feed reading alive, as on the posted-frame path.
  if (st.generation->load() == st.session_generation) st.stats->note_frame(SharedOutputStats::Path::Wincap, now);
  auto elapsed = now - st.window_start;
  if (elapsed < std::chrono::seconds(1)) return;
  const double seconds = duration_s(elapsed);
  const double n = static_cast<double>(std::max<uint64_t>(st.frames, 1));
  const double fps = static_cast<double>(st.frames) / seconds;
  const double ndi_avg = st.ndi_ms_sum / n;
  const double spout_avg = st.spout_ms_sum / n;
  char line[160];
  std::snprintf(line, sizeof line, "[wincap] %ux%u %.1f fps | ndi %.2fms (%d conn) | spout %.2fms\n", out_w, out_h,
                fps, ndi_avg, st.last_ndi_connections, spout_avg);
  write_stdout_line(line);
  if (st.generation->load() == st.session_generation) {
    OutputStats rec;
    rec.connected = true;
    rec.transport = "wincap";
    rec.width = out_w;
    rec.height = out_h;
    rec.rx_fps = fps;
    rec.ndi_avail = st.senders->ndi_runtime() != nullptr;
    rec.ndi_active = st.last_ndi_active;
    rec.ndi_avg_ms = ndi_avg;
    rec.ndi_connections = st.last_ndi_connections;
    rec.syphon_avail = false;
    rec.syphon_active = false;
    rec.spout_avail = true;
    rec.spout_active = st.last_spout_active;
    rec.spout_avg_ms = spout_avg;
    st.stats->publish(rec, now);
  }
  st.frames = 0;
  st.ndi_ms_sum = 0;
  st.spout_ms_sum = 0;
  st.window_start = now;
}

}  // namespace tavro
