// The output window's placements (parked sliver, presented full-screen) and its lifecycle:
// present, close, the close request, and the delayed re-park after every close.
#pragma once

#include "framework/dispatch.hpp"
#include "output/window/window_ops.hpp"
#include "output/state.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace fw {
class App;
}

namespace tavro::output {

inline constexpr uint32_t kParkedWidth = 1920;
inline constexpr uint32_t kParkedHeight = 1080;
/// Width of the strip left on screen: the window stays mapped and capturable.
inline constexpr int32_t kParkedVisible = 8;
/// Where the window parks when no display is known.
inline constexpr int32_t kParkedFallbackX = 8;
inline constexpr int32_t kParkedFallbackY = 300;
/// Leaving full-screen takes the window manager a moment; parking waits for it.
inline constexpr std::chrono::milliseconds kReparkDelay{900};

struct ParkPosition {
  int32_t x;
  int32_t y;
  bool operator==(const ParkPosition&) const = default;
};

/// The parked position: at the right edge of the rightmost display, so that the sliver
/// never lies on a display that shows the program (a projector extends the desktop to the
/// right of the primary display). Falls back to the primary display, then to (8, 300).
ParkPosition park_position(const std::optional<std::vector<Monitor>>& monitors,
                           const std::optional<Monitor>& primary);

/// What the lifecycle needs of the application; the real one is made by `output_env`.
struct OutputEnv {
  WindowOps* ops = nullptr;
  std::shared_ptr<WindowState> window_state;
  std::shared_ptr<SenderPool> senders;
  /// Sends an event without payload to one window; failures are dropped.
  std::function<void(const char* label, const char* event)> emit;
  /// Parks the window now (main thread).
  std::function<void()> park;
  /// Runs fn on the main thread after the delay, without blocking the caller.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> later;
};

/// Puts the window into the parked placement; every failure is ignored.
void park_window(WindowOps& ops);
/// Presents the window full-screen on display `monitor` (an index into the monitor list),
/// or where it stands when none is given. Throws fw::CommandError with the text the page shows.
void open_output(OutputEnv& env, std::optional<int64_t> monitor);
/// Leaves full-screen, releases the capture's senders, tells both windows, re-parks later.
void close_output(OutputEnv& env);
/// The output window's own close request (the window itself is kept by the caller).
void close_requested(OutputEnv& env);
/// Waits kReparkDelay, then parks on the main thread unless the window was presented again.
void repark_output_later(OutputEnv& env);

/// The `list_monitors` answer: name, width, height, x, y, scale, in that order per display.
fw::ordered_json monitor_list_json(WindowOps& ops);

// The application's side: the GTK window "output" and the managed states.

/// The lifecycle's environment in the running application. Main thread only.
OutputEnv output_env(fw::App& app, WindowOps& ops);
/// Parks window "output"; nothing when it does not exist. Main thread only.
void park_output_tiny(fw::App& app);
/// The output window's close request, as the window-event handler receives it.
void handle_output_close_request(fw::App& app);

}  // namespace tavro::output
