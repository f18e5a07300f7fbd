#pragma once

#include "framework/dispatch.hpp"

namespace tavro {

/// The output window's commands (placement, monitors, capabilities) and output_stats.
void register_output_commands(fw::Dispatcher& d);

}  // namespace tavro
