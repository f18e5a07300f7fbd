// local-share-read NAME [WAIT_MS]: waits for a frame of the local share sender NAME and
// prints "width height format frames fnv1a64-of-pixels" on one line; exit 1 without one.
#include "local_share_reader.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: local-share-read NAME [WAIT_MS]\n");
    return 2;
  }
  long wait_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
  tavro::LocalShareReader reader(argv[1]);
  tavro::LocalShareFrame f;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!reader.read(f)) {
    if (std::chrono::steady_clock::now() > until) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : f.pixels) h = (h ^ b) * 1099511628211ull;
  std::printf("%u %u %u %llu %016llx\n", f.width, f.height, f.format, static_cast<unsigned long long>(f.frames),
              static_cast<unsigned long long>(h));
  return 0;
}
