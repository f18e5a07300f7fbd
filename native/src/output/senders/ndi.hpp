// The NDI sender: the runtime library opened at run time when it is installed, the five
// calls the host makes of it, and the runtime's configuration file.
#pragma once

#include "types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// The runtime's own records, declared here in the runtime's field order.
struct NdiSendCreate {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
};

inline constexpr uint32_t kNdiFourccBgra = 0x41524742;  // 'B','G','R','A' in byte order
inline constexpr uint32_t kNdiFourccRgba = 0x41424752;
inline constexpr int32_t kNdiProgressive = 1;
inline constexpr int64_t kNdiSynthesizeTimecode = INT64_MAX;

struct NdiVideoFrameV2 {
  int32_t xres;
  int32_t yres;
  uint32_t fourcc;
  int32_t frame_rate_n;
  int32_t frame_rate_d;
  float picture_aspect_ratio;
  int32_t frame_format_type;
  int64_t timecode;
  uint8_t* p_data;
  int32_t line_stride_in_bytes;
  const char* p_metadata;
  int64_t timestamp;
};

/// The five entry points of a loaded runtime.
struct NdiRuntime {
  bool (*initialize)();
  void* (*send_create)(const NdiSendCreate*);
  void (*send_send_video_v2)(void*, const NdiVideoFrameV2*);
  int (*send_get_no_connections)(void*, uint32_t timeout_ms);
  void (*send_destroy)(void*);
  std::string path;  // the library file that was opened
};

/// Opens one runtime library file; the error names what was missing. The library stays
/// loaded for the life of the process.
Made<std::optional<NdiRuntime>> load_ndi_runtime(const std::string& path);

/// Where the runtime is looked for, in order: the runtime folders named by
/// NDI_RUNTIME_DIR_V6 and NDI_RUNTIME_DIR_V5, then the system's library search path.
std::vector<std::string> ndi_runtime_candidates();

/// The installed runtime, looked for once per process; nullptr when none is installed, in
/// which case NDI is unavailable and one "[ndi]" line says so.
const NdiRuntime* installed_ndi_runtime();

/// An NDI sender, destroyed with its runtime when the handle goes.
class NdiSender {
 public:
  NdiSender() = default;
  NdiSender(const NdiRuntime* rt, void* handle) : rt_(rt), handle_(handle) {}
  NdiSender(NdiSender&& o) noexcept : rt_(o.rt_), handle_(std::exchange(o.handle_, nullptr)) {}
  NdiSender& operator=(NdiSender&& o) noexcept {
    if (this != &o) {
      reset();
      rt_ = o.rt_;
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  ~NdiSender() { reset(); }
  void reset() {
    if (handle_) rt_->send_destroy(std::exchange(handle_, nullptr));
  }
  explicit operator bool() const { return handle_ != nullptr; }
  void send(const SenderFrame& f) const;
  int32_t connections() const { return rt_->send_get_no_connections(handle_, 0); }

 private:
  const NdiRuntime* rt_ = nullptr;
  void* handle_ = nullptr;
};

/// Starts the runtime (asked on every attempt) and makes a sender with that name.
Made<NdiSender> create_ndi_sender(const NdiRuntime& rt, const std::string& name);

/// The video frame record for one frame: declared 60 fps progressive, timecode synthesized.
NdiVideoFrameV2 ndi_video_frame(const SenderFrame& f);

/// The runtime configuration that switches the reliable-UDP transport off.
inline constexpr std::string_view kNdiTransportConfig = R"({"ndi":{"rudp":{"send":false,"recv":false}}})";

/// Unless the user keeps their own $HOME/.ndi/ndi-config.v1.json, writes our configuration
/// into <app_data>/ndi and points NDI_CONFIG_DIR there. Failures end it silently. Calls
/// setenv, so it runs before any other thread of the process exists.
void apply_ndi_transport_default(const std::string& app_data_dir);

}  // namespace tavro
