/*
 * Mixes one round of tap buffers into the queue: a first pass drops late audio and measures what
 * each tap holds, the length to hand out is chosen from that, and a second pass adds the samples
 * and records what live taps missed. Leftover audio and the behind counts carry over to the next
 * call.
 */
#include "audio/program_mix.hpp"

#include <algorithm>
#include <cstring>

namespace tavro::audio {

void mix_taps(const std::vector<MixTap*>& taps, std::vector<uint8_t>& queue, std::size_t frame_bytes,
              std::size_t wait_bytes, std::size_t idle_bytes) {
  auto whole = [&](std::size_t n) { return n - n % frame_bytes; };
  std::size_t most = 0;
  std::size_t least_live = SIZE_MAX;
  for (MixTap* t : taps) {
    // Audio of a stretch already handed out without this tap is late: drop it.
    if (t->behind > 0 && !t->buf.empty()) {
      std::size_t drop = whole(std::min(t->behind, t->buf.size()));
      t->buf.erase(t->buf.begin(), t->buf.begin() + static_cast<std::ptrdiff_t>(drop));
      t->behind -= drop;
      if (t->behind < frame_bytes) t->behind = 0;
    }
    if (!t->buf.empty()) t->live = true;
    std::size_t have = whole(t->buf.size());
    most = std::max(most, have);
    if (t->live) least_live = std::min(least_live, have);
  }
  if (most == 0) return;
  std::size_t n = least_live == SIZE_MAX ? most : least_live;
  // With wait_bytes 7680, live taps holding 11520 and 0 bytes give n = 3840, and the empty one
  // falls 3840 behind.
  if (most - n > wait_bytes) n = whole(most - wait_bytes);
  if (n == 0) return;

  std::size_t base = queue.size();
  queue.resize(base + n, 0);
  for (MixTap* t : taps) {
    std::size_t m = std::min(n, whole(t->buf.size()));
    for (std::size_t k = 0; k < m; k += sizeof(float)) {
      float a, b;
      // Copied through memcpy because the byte buffers hold no float objects to point at.
      std::memcpy(&a, queue.data() + base + k, sizeof a);
      std::memcpy(&b, t->buf.data() + k, sizeof b);
      a += b;
      std::memcpy(queue.data() + base + k, &a, sizeof a);
    }
    t->buf.erase(t->buf.begin(), t->buf.begin() + static_cast<std::ptrdiff_t>(m));
    if (m < n && t->live) {
      t->behind += n - m;
      if (t->behind > idle_bytes) {
        t->live = false;
        t->behind = 0;
      }
    }
  }
}

}  // namespace tavro::audio
