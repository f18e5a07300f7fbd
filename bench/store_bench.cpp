// store_set_setting through the real dispatcher, its strand and a real database file:
// calls per second and latency from dispatch to reply.
#include "framework/app.hpp"
#include "app/startup.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;

// Converts a clock duration to fractional milliseconds, so times under a millisecond are not
// rounded to zero.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The number goes into the value's last field, so consecutive calls write different text under the
// same key.
fw::Request set_request(int i) {
  // A settings value of the size the performance settings have.
  std::string value = R"({"mode":"auto","qualityFloor":0.6,"qualityCeiling":1,"manualQuality":0.8,"targetFps":60,)"
                      R"("worldDetail":1,"lowEndFx":false,"tier":)" + std::to_string(i) + "}";
  return fw::Request{"store_set_setting", {{"key", "perf.v1"}, {"value", value}}, "main", {}, false};
}

// Takes lat by value because it sorts it. A percentile is the element at p * (size - 1), cut to a
// whole index: with 10000 samples p50 is element 4999 and p99 is element 9899.
void report(const char* mode, Clock::duration total, std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[static_cast<std::size_t>(p * (lat.size() - 1))]; };
  std::printf("%-10s %6d calls  %9.0f calls/s  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", mode, kCalls,
              kCalls / std::chrono::duration<double>(total).count(), pct(0.5), pct(0.99), lat.back());
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tavro-store-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters inside tmpl itself, which is why it is handed the
  // writable buffer.
  fs::path dir = mkdtemp(tmpl.data());
  {
    fw::App app;
    tavro::OpenedStore o = tavro::open_store_in(dir.string());
    if (!o.store) {
      std::fprintf(stderr, "store: %s\n", o.error.c_str());
      return 1;
    }
    app.manage<tavro::Store>(o.store);
    tavro::register_commands(app.dispatcher());
    std::printf("store_set_setting through the dispatcher, database in %s\n", dir.c_str());

    // One call at a time: the latency a single write sees.
    {
      std::vector<double> lat;
      lat.reserve(kCalls);
      std::mutex mu;
      std::condition_variable cv;
      auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        bool done = false;
        auto t0 = Clock::now();
        // The callback captures done and t0's neighbours by reference. That holds because the loop
        // waits for done before the iteration, and with it the variable, ends.
        app.dispatcher().dispatch(set_request(i), [&](fw::Outcome out) {
          if (!out.ok) std::fprintf(stderr, "failed: %s\n", out.error.c_str());
          std::lock_guard lk(mu);
          done = true;
          cv.notify_one();
        });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done; });
        // Taken after the wait returns, so waking this thread is part of the latency.
        lat.push_back(ms(Clock::now() - t0));
      }
      report("sequential", Clock::now() - start, std::move(lat));
    }

    // All issued back to back, as the page does: queueing on the strand included.
    {
      // Both vectors have their full size before the first call, so each callback writes its own
      // slot and nothing reallocates under it.
      std::vector<Clock::time_point> sent(kCalls), answered(kCalls);
      std::mutex mu;
      std::condition_variable cv;
      int left = kCalls;
      auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        sent[i] = Clock::now();
        // i is captured by value since the loop has moved on by the time most replies come.
        app.dispatcher().dispatch(set_request(i), [&, i](fw::Outcome) {
          answered[i] = Clock::now();
          std::lock_guard lk(mu);
          // Notifying with the lock held keeps this thread from leaving the wait, and destroying
          // cv, while the callback still uses it. The same lock makes every answered slot visible
          // here once left is 0.
          if (--left == 0) cv.notify_one();
        });
      }
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return left == 0; });
      std::vector<double> lat(kCalls);
      for (int i = 0; i < kCalls; ++i) lat[i] = ms(answered[i] - sent[i]);
      report("burst", Clock::now() - start, std::move(lat));
    }
  }
  // The inner block has ended by now, so the application and its store are gone before their
  // directory is removed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
