// The page commands of the video senders and the posted-frame path.
#pragma once

#include "app/build_flags.hpp"

#include "framework/dispatch.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

/// Records a usage event (event name, properties); the analytics service plugs in here.
using UsageTracker = std::function<void(fw::App&, const std::string& event, const fw::json& props)>;

/// sender_set_enabled, output_sync and output_frame.
/// `posted_frames` adds `output_sync` and `output_frame`, which only development builds have.
void register_sender_commands(fw::Dispatcher& d, UsageTracker track = {}, bool posted_frames = kDevTools);

}  // namespace tavro
