// click-player SINK COUNT PERIOD_MS: plays COUNT kicks PERIOD_MS apart into the PulseAudio
// sink SINK, in 10 ms blocks of silence and kick, and prints one line per kick,
// "<unix microseconds> <kick number> <stream latency in microseconds>", taken when the
// block that starts the kick has been handed to the sound server. The stream asks for a
// 10 ms buffer, so a kick is heard about that long after its line.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;  // 10 ms
constexpr int kKickFrames = kRate / 20;  // 50 ms

long long unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: click-player SINK COUNT PERIOD_MS\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const int period_blocks = std::max(10, std::atoi(argv[3]) / 10);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(kBlock * 2 * sizeof(float));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "click-player", PA_STREAM_PLAYBACK, argv[1], "kicks", &spec, nullptr, &attr, &err);
  if (!s) {
    std::fprintf(stderr, "click-player: %s\n", pa_strerror(err));
    return 1;
  }
  // A kick: a decaying 55 Hz body under a short bright click, loud enough for any onset test.
  std::vector<float> kick(kKickFrames);
  for (int i = 0; i < kKickFrames; ++i) {
    double t = double(i) / kRate;
    double body = std::sin(2 * M_PI * 55 * t) * std::exp(-t / 0.03);
    double click = i < kRate / 500 ? ((i * 7919) % 200 - 100) / 100.0 * (1 - double(i) / (kRate / 500)) : 0;
    kick[i] = static_cast<float>(0.85 * body + 0.4 * click);
  }
  std::vector<float> block(kBlock * 2);
  const int total_blocks = (count + 1) * period_blocks;
  int kick_pos = -1;  // frame of the current kick being played, -1 when none
  int kicks = 0;
  for (int b = 0; b < total_blocks; ++b) {
    bool starts = b >= period_blocks && b % period_blocks == 0 && kicks < count;
    if (starts) kick_pos = 0;
    for (int i = 0; i < kBlock; ++i) {
      float v = 0;
      if (kick_pos >= 0) {
        v = kick[kick_pos++];
        if (kick_pos >= kKickFrames) kick_pos = -1;
      }
      block[2 * i] = block[2 * i + 1] = v;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
      std::fprintf(stderr, "click-player: %s\n", pa_strerror(err));
      break;
    }
    if (starts) {
      pa_usec_t lat = pa_simple_get_latency(s, &err);
      std::printf("%lld %d %llu\n", unix_us(), kicks++, static_cast<unsigned long long>(lat));
      std::fflush(stdout);
    }
  }
  pa_simple_drain(s, &err);
  pa_simple_free(s);
  return 0;
}
