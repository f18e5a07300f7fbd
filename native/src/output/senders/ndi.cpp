/*
 * Finds the NDI library at run time, binds the functions it needs and sends frames through them.
 * Candidate paths are tried in order, and the first library with all the functions serves the
 * whole process. Senders are then created on that runtime and hold a pointer to it. A separate
 * step supplies a default transport configuration when the user has none.
 */
#include "ndi.hpp"

#include "framework/io.hpp"
#include "app/diag.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tavro {

namespace {

// Adds a name that is not found to missing and carries on, so that one error can list them all.
template <class F>
bool bind(void* lib, const char* sym, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, sym));
  if (!out) missing += missing.empty() ? sym : std::string(", ") + sym;
  return out != nullptr;
}

}  // namespace

Made<std::optional<NdiRuntime>> load_ndi_runtime(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    return {std::nullopt, e ? e : "cannot open " + path};
  }
  NdiRuntime rt{};
  std::string missing;
  bind(lib, "NDIlib_initialize", rt.initialize, missing);
  bind(lib, "NDIlib_send_create", rt.send_create, missing);
  bind(lib, "NDIlib_send_send_video_v2", rt.send_send_video_v2, missing);
  bind(lib, "NDIlib_send_get_no_connections", rt.send_get_no_connections, missing);
  bind(lib, "NDIlib_send_destroy", rt.send_destroy, missing);
  if (!missing.empty()) {
    dlclose(lib);
    return {std::nullopt, path + " lacks " + missing};
  }
  // The library stays open from here on, since the function pointers in rt lead into it.
  rt.path = path;
  return {std::move(rt), {}};
}

std::vector<std::string> ndi_runtime_candidates() {
  static const char* const kNames[] = {"libndi.so.6", "libndi.so.5", "libndi.so"};
  std::vector<std::string> out;
  for (const char* var : {"NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5"}) {
    const char* dir = std::getenv(var);
    // Only absolute folders count; an unset, empty or relative value is passed over.
    if (!dir || dir[0] != '/') continue;
    for (const char* n : kNames) out.push_back((std::filesystem::path(dir) / n).string());
  }
  // Names without a folder come last and leave the search to dlopen, so a folder named in the
  // environment wins.
  for (const char* n : kNames) out.push_back(n);
  return out;
}

// The search runs once, and its result, found or not, holds until the process ends. The pointer
// leads to a static object, so it stays valid for callers.
const NdiRuntime* installed_ndi_runtime() {
  static std::optional<NdiRuntime> rt;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tried;
    for (const auto& c : ndi_runtime_candidates()) {
      auto got = load_ndi_runtime(c);
      if (got.value) {
        rt = std::move(got.value);
        write_stdout_line("[ndi] runtime " + rt->path + "\n");
        return;
      }
    }
    write_stdout_line("[ndi] runtime not installed (libndi.so.6): NDI output unavailable\n");
  });
  return rt ? &*rt : nullptr;
}

NdiVideoFrameV2 ndi_video_frame(const SenderFrame& f) {
  NdiVideoFrameV2 v{};
  v.xres = static_cast<int32_t>(f.width);
  v.yres = static_cast<int32_t>(f.height);
  v.fourcc = f.bgra ? kNdiFourccBgra : kNdiFourccRgba;
  // 60000 / 1000 states a rate of 60 frames per second, whatever the real pace of the frames.
  v.frame_rate_n = 60000;
  v.frame_rate_d = 1000;
  v.picture_aspect_ratio = static_cast<float>(f.width) / static_cast<float>(f.height);
  v.frame_format_type = kNdiProgressive;
  v.timecode = kNdiSynthesizeTimecode;
  // The struct's pointer is not const, hence the cast; the pixels are not copied here.
  v.p_data = const_cast<uint8_t*>(f.pixels);
  v.line_stride_in_bytes = static_cast<int32_t>(f.stride());
  v.p_metadata = nullptr;
  v.timestamp = 0;
  return v;
}

void NdiSender::send(const SenderFrame& f) const {
  NdiVideoFrameV2 v = ndi_video_frame(f);
  rt_->send_send_video_v2(handle_, &v);
}

// The sender keeps the address of rt, so rt must outlive it.
Made<NdiSender> create_ndi_sender(const NdiRuntime& rt, const std::string& name) {
  if (!rt.initialize()) return {{}, "NDIlib_initialize failed (CPU unsupported?)"};
  std::string text = name;  // NUL-terminated for the call
  NdiSendCreate settings{text.c_str(), nullptr, false, false};
  void* h = rt.send_create(&settings);
  if (!h) return {{}, "NDIlib_send_create returned null"};
  return {NdiSender(&rt, h), {}};
}

// A configuration in the user's home folder takes precedence and ends this early. Otherwise the
// variable is set only once the folder and file exist, so a failed write leaves the environment
// unchanged.
void apply_ndi_transport_default(const std::string& app_data_dir) {
  namespace fs = std::filesystem;
  // The user's own configuration lives where the runtime looks for it on this platform.
  if (const char* home = std::getenv("HOME")) {
    struct stat st {};
    if (::stat((fs::path(home) / ".ndi" / "ndi-config.v1.json").c_str(), &st) == 0) return;
  }
  fs::path dir = fs::path(app_data_dir) / "ndi";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return;
  // An empty result from write_file counts as success.
  if (!fw::write_file((dir / "ndi-config.v1.json").string(), kNdiTransportConfig, false).empty()) return;
  ::setenv("NDI_CONFIG_DIR", dir.c_str(), 1);
  write_stdout_line("[ndi] transport default applied (rudp off): " + dir.string() + "\n");
}

}  // namespace tavro
