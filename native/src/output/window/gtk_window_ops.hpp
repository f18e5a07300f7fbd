// Window operations on a GTK 3 window of the application (X11), monitors from GDK.
#pragma once

#include "output/window/window_ops.hpp"

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace fw {
class App;
}

namespace tavro::output {

/// Addresses the window by label at every call, so a window that goes away is noticed.
/// Main thread only, like GTK itself.
class GtkWindowOps : public WindowOps {
 public:
  GtkWindowOps(fw::App& app, std::string label) : app_(app), label_(std::move(label)) {}

  bool exists() override;
  OpError set_fullscreen(bool on) override;
  OpError set_size_physical(uint32_t width, uint32_t height) override;
  OpError set_size_logical(double width, double height) override;
  OpError set_position(int32_t x, int32_t y) override;
  OpError set_always_on_top(bool on) override;
  OpError set_ignore_cursor_events(bool on) override;
  OpError set_shadow(bool on) override;
  OpError set_skip_taskbar(bool on) override;
  OpError set_visible_on_all_workspaces(bool on) override;
  OpError show() override;
  OpError set_focus() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<std::vector<Monitor>> available_monitors() override;

  /// Whether the window is on screen or only hidden while it changes hands with the window
  /// manager, to be shown again once that is done.
  bool is_shown();

 private:
  GtkWindow* window();
  fw::App& app_;
  std::string label_;
};

}  // namespace tavro::output
