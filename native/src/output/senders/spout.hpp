// The host side of the local share sender (spout_shim).
#pragma once

#include "spout_shim/spout_shim.h"
#include "types.hpp"

#include <memory>

namespace tavro {

struct LocalShareSenderDeleter {
  void operator()(LocalShareSender* s) const { spout_sender_destroy(s); }
};
using LocalShareSenderHandle = std::unique_ptr<LocalShareSender, LocalShareSenderDeleter>;

/// A sender for the pixels of that source: B,G,R,A for window capture, R,G,B,A for posted
/// frames.
Made<LocalShareSenderHandle> create_spout_sender(const std::string& name, FrameSource source);

}  // namespace tavro
