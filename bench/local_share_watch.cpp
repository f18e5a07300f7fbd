// local-share-watch NAME: prints one line per new frame of the local share sender NAME,
// "<unix microseconds> <frame number> <brightest sampled channel value> <mean sampled
// channel value>", for latency measurements that need to know when the picture changed.
// Runs until killed.
#include "spout_shim/local_share_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: local-share-watch NAME\n");
    return 2;
  }
  tavro::LocalShareReader reader(argv[1]);
  tavro::LocalShareFrame f;
  uint64_t last = 0;
  for (;;) {
    if (reader.read(f) && f.frames != last) {
      last = f.frames;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      // A grid of samples is enough to tell a black picture from a lit one.
      int brightest = 0;
      uint64_t sum = 0, n = 0;
      const std::size_t stride = 4 * 37;
      for (std::size_t i = 0; i + 3 < f.pixels.size(); i += stride) {
        brightest = std::max({brightest, int(f.pixels[i]), int(f.pixels[i + 1]), int(f.pixels[i + 2])});
        sum += f.pixels[i] + f.pixels[i + 1] + f.pixels[i + 2];
        n += 3;
      }
      std::printf("%lld %llu %d %.2f\n", static_cast<long long>(us), static_cast<unsigned long long>(f.frames),
                  brightest, n ? double(sum) / double(n) : 0.0);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
