#include "output/mod/gtk_window_ops.hpp"

#include "framework/app.hpp"

#include <gtk/gtk.h>

#include <cmath>

namespace tavro::output {

namespace {

const char* const kGone = "the output window is gone";

Monitor from_gdk(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);  // application pixels
  int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.width = static_cast<uint32_t>(std::max(0, g.width * scale));
  out.height = static_cast<uint32_t>(std::max(0, g.height * scale));
  out.x = g.x * scale;
  out.y = g.y * scale;
  out.scale = scale;
  return out;
}

// GTK places and sizes in application pixels; the callers speak physical pixels.
int to_app_pixels(GtkWindow* w, double physical) {
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  return static_cast<int>(std::lround(physical / scale));
}

}  // namespace

GtkWindow* GtkWindowOps::window() {
  fw::Window* w = app_.window(label_);
  return w && w->gtk_window() ? GTK_WINDOW(w->gtk_window()) : nullptr;
}

bool GtkWindowOps::exists() { return window() != nullptr; }

OpError GtkWindowOps::set_fullscreen(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  if (on)
    gtk_window_fullscreen(w);
  else
    gtk_window_unfullscreen(w);
  return std::nullopt;
}

OpError GtkWindowOps::set_size_physical(uint32_t width, uint32_t height) {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_resize(w, std::max(1, to_app_pixels(w, width)), std::max(1, to_app_pixels(w, height)));
  return std::nullopt;
}

OpError GtkWindowOps::set_size_logical(double width, double height) {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(width))), std::max(1, static_cast<int>(std::lround(height))));
  return std::nullopt;
}

OpError GtkWindowOps::set_position(int32_t x, int32_t y) {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_move(w, to_app_pixels(w, x), to_app_pixels(w, y));
  return std::nullopt;
}

OpError GtkWindowOps::set_always_on_top(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_set_keep_above(w, on);
  return std::nullopt;
}

OpError GtkWindowOps::set_ignore_cursor_events(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  // An empty input shape lets the pointer through to the windows below; no shape restores
  // the whole window.
  if (on) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
  }
  return std::nullopt;
}

OpError GtkWindowOps::set_shadow(bool) {
  // An undecorated X11 window draws no shadow of its own; nothing to switch.
  if (!window()) return kGone;
  return std::nullopt;
}

OpError GtkWindowOps::set_skip_taskbar(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_set_skip_taskbar_hint(w, on);
  return std::nullopt;
}

OpError GtkWindowOps::set_visible_on_all_workspaces(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  if (on)
    gtk_window_stick(w);
  else
    gtk_window_unstick(w);
  return std::nullopt;
}

OpError GtkWindowOps::show() {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_widget_show(GTK_WIDGET(w));
  return std::nullopt;
}

OpError GtkWindowOps::set_focus() {
  GtkWindow* w = window();
  if (!w) return kGone;
  gtk_window_present(w);
  return std::nullopt;
}

std::optional<Monitor> GtkWindowOps::primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) return std::nullopt;
  return from_gdk(m);
}

std::optional<std::vector<Monitor>> GtkWindowOps::available_monitors() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  std::vector<Monitor> list;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) list.push_back(from_gdk(m));
  return list;
}

}  // namespace tavro::output
