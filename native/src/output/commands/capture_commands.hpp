// The window-capture commands: `wincap_start` (one start at a time, the old capture dropped
// first, a thread "tavro-wincap" per capture, at most 12 s waiting for its report) and
// `wincap_stop`.
#pragma once

#include "wincap/session.hpp"
#include "wincap/state.hpp"

#include "framework/dispatch.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace tavro {

/// The X window id of the web-view window with that label, or the error text: "no window
/// '<label>'" when there is none.
using WindowLookup = std::function<Made<unsigned long>(const std::string& label)>;

struct WincapControl {
  WindowLookup lookup;
  CaptureStarter start;  // the X11 capture when empty
  std::chrono::milliseconds report_timeout{12000};
  std::chrono::milliseconds stop_poll{500};  // how long a stopped session may go on
  MonoClock now;                             // of the frame handlers; steady_clock when empty
};

/// Starts the capture of the window with that label, replacing a running one. nullopt
/// once the capture runs, else the text the page gets.
std::optional<std::string> wincap_start(WincapState& st, const std::shared_ptr<SharedOutputStats>& stats,
                                        const std::shared_ptr<SenderPool>& senders, const std::string& label,
                                        const WincapControl& ctl);

/// Stops the running capture, if any; its frames reach nothing from the moment this returns.
void wincap_stop(WincapState& st);

/// The framework's windows, looked up on the main thread.
Made<unsigned long> lookup_x11_window(fw::App& app, const std::string& label);

void register_wincap_commands(fw::Dispatcher& d, WincapControl ctl = {});

}  // namespace tavro
