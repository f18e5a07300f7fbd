// Shared pieces of the sender tests: the stand-in NDI runtime, a fake clock, frames.
#pragma once

#include "ndi_standin.h"
#include "output/senders/ndi.hpp"
#include "output/senders/pool.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace senders_test {

/// The stand-in runtime, opened by the same loader the host uses; its controls are looked
/// up in the same loaded library.
struct Standin {
  const tavro::NdiRuntime* rt = nullptr;
  void (*reset)();
  void (*fail_initialize)(bool);
  void (*fail_create)(bool);
  void (*set_connections)(int);
  void (*hold_create)(bool);
  void (*release_create)();
  bool (*wait_create_held)(int);
  void (*record_fn)(StandinRecord*);

  static Standin& get() {
    static Standin s = [] {
      Standin st{};
      static auto loaded = tavro::load_ndi_runtime(TAVRO_NDI_STANDIN_PATH);
      if (!loaded.value) ADD_FAILURE() << loaded.error;
      st.rt = &*loaded.value;
      void* lib = dlopen(TAVRO_NDI_STANDIN_PATH, RTLD_NOW | RTLD_NOLOAD);
      st.reset = reinterpret_cast<void (*)()>(dlsym(lib, "standin_reset"));
      st.fail_initialize = reinterpret_cast<void (*)(bool)>(dlsym(lib, "standin_fail_initialize"));
      st.fail_create = reinterpret_cast<void (*)(bool)>(dlsym(lib, "standin_fail_create"));
      st.set_connections = reinterpret_cast<void (*)(int)>(dlsym(lib, "standin_set_connections"));
      st.hold_create = reinterpret_cast<void (*)(bool)>(dlsym(lib, "standin_hold_create"));
      st.release_create = reinterpret_cast<void (*)()>(dlsym(lib, "standin_release_create"));
      st.wait_create_held = reinterpret_cast<bool (*)(int)>(dlsym(lib, "standin_wait_create_held"));
      st.record_fn = reinterpret_cast<void (*)(StandinRecord*)>(dlsym(lib, "standin_record"));
      return st;
    }();
    return s;
  }
  StandinRecord record() const {
    StandinRecord r{};
    record_fn(&r);
    return r;
  }
};

/// A monotonic clock that moves only when told; safe to read and move from many threads.
struct FakeClock {
  std::atomic<int64_t> ns{3'600'000'000'000};
  tavro::MonoClock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns.fetch_add(d.count()); }
};

/// A local share name of this test process only: test processes run side by side.
inline std::string unique_share_name(const char* what) {
  return std::string("TAVRO Zive test ") + what + " " + std::to_string(getpid());
}

/// width x height pixels of 4 bytes, each pixel (x, y, row parity, 255) modulo 256, with
/// rows pitch bytes apart.
inline std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint32_t pitch, uint8_t salt = 0) {
  std::vector<uint8_t> px(static_cast<std::size_t>(pitch) * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &px[static_cast<std::size_t>(pitch) * y + x * 4];
      p[0] = static_cast<uint8_t>(x + salt);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x * 7 + y * 13) ^ salt);
      p[3] = 255;
    }
  return px;
}

}  // namespace senders_test
