#pragma once

#include "framework/dispatch.hpp"

#include <string>

namespace tavro {

/// world_state_push/latest, overlay_update, toggle_blackout, notify_quarantine, reload_output.
void register_relay_commands(fw::Dispatcher& d);

#ifdef TAVRO_TEST_HOOKS
/// Commands that only the test build has.
void register_test_commands(fw::Dispatcher& d);
#endif

}  // namespace tavro
