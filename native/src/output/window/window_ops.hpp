// The window operations and monitor queries that place the output window, behind a seam:
// the GTK implementation drives the real window, tests record the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::output {

/// One display, in physical pixels on the virtual desktop.
struct Monitor {
  std::optional<std::string> name;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1.0;
};

/// nullopt on success, else the failure's text.
using OpError = std::optional<std::string>;

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  /// Whether the output window exists.
  virtual bool exists() = 0;

  virtual OpError set_fullscreen(bool on) = 0;
  virtual OpError set_size_physical(uint32_t width, uint32_t height) = 0;
  virtual OpError set_size_logical(double width, double height) = 0;
  virtual OpError set_position(int32_t x, int32_t y) = 0;  // physical
  virtual OpError set_always_on_top(bool on) = 0;
  /// Click-through: pointer events pass to whatever lies below.
  virtual OpError set_ignore_cursor_events(bool on) = 0;
  virtual OpError set_shadow(bool on) = 0;
  virtual OpError set_skip_taskbar(bool on) = 0;
  virtual OpError set_visible_on_all_workspaces(bool on) = 0;
  virtual OpError show() = 0;
  virtual OpError set_focus() = 0;

  /// The primary display; nullopt when there is none or the query fails.
  virtual std::optional<Monitor> primary_monitor() = 0;
  /// Every display in the platform's order; nullopt when the query fails.
  virtual std::optional<std::vector<Monitor>> available_monitors() = 0;
};

}  // namespace tavro::output
