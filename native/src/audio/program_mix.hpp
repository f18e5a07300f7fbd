#pragma once
// Mixing of a program's streams. Each stream a program (or one of its children) plays is
// tapped on its own; the server renders them on one clock, but their fragments reach us in
// separate messages, so one tap often holds audio that another has not delivered yet. The
// mix keeps every stream on the same timeline: it hands out only the span every delivering
// tap holds, waits a little for one that lags, and a tap that misses a stretch skips its own
// audio of that stretch when it arrives instead of sliding later.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::audio {

struct MixTap {
  std::vector<uint8_t> buf;  // delivered, not yet mixed
  bool live = false;         // delivering: the mix waits for it
  std::size_t behind = 0;    // bytes of its timeline already handed out without it
};

/// Appends the mix of `taps` to `queue`. `wait_bytes`: how far the mix may hold back the
/// others for a lagging tap; `idle_bytes`: a tap that missed more than this is taken as
/// quiet (a paused or stalled stream) and no longer waited for until it delivers again.
void mix_taps(const std::vector<MixTap*>& taps, std::vector<uint8_t>& queue, std::size_t frame_bytes,
              std::size_t wait_bytes, std::size_t idle_bytes);

}  // namespace tavro::audio
