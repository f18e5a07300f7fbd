#pragma once

#include "framework/dispatch.hpp"

#include <string>

namespace tavro {

/// world_state_push/latest, overlay_update, toggle_blackout, notify_quarantine, reload_output.
void register_relay_commands(fw::Dispatcher& d);

#ifdef TAVRO_TEST_HOOKS
/// Commands that only the test build has.
void register_test_commands(fw::Dispatcher& d);

/// A window's test scenario runs once, at its first page load; a reload that the host
/// itself asks for (the control window's boot reloads the output window) runs it again.
void rearm_test_scenario(const std::string& label);
#endif

}  // namespace tavro
