#include "output/mod/gtk_window_ops.hpp"

#include "framework/app.hpp"

#include <gtk/gtk.h>

#include <climits>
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

// What was last asked of the window, kept on the window itself: the operations are
// separate calls, and the window manager may have altered what it was given.
constexpr const char* kWantX = "tavro-want-x";
constexpr const char* kWantY = "tavro-want-y";
constexpr const char* kUnmanaged = "tavro-unmanaged";

bool wanted_position(GtkWindow* w, int& x, int& y) {
  if (!g_object_get_data(G_OBJECT(w), kWantX)) return false;
  x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kWantX)) - 1 + INT32_MIN / 2;
  y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kWantY));
  return true;
}

void remember_position(GtkWindow* w, int x, int y) {
  // Stored offset so that a zero x is not a null pointer.
  g_object_set_data(G_OBJECT(w), kWantX, GINT_TO_POINTER(x + 1 - INT32_MIN / 2));
  g_object_set_data(G_OBJECT(w), kWantY, GINT_TO_POINTER(y));
}

// Wishes for the hints that the window manager keeps in its own state; they are applied
// again whenever the window changes hands (below).
constexpr const char* kWishAbove = "tavro-wish-above";
constexpr const char* kWishSticky = "tavro-wish-sticky";
constexpr const char* kWishSkipTaskbar = "tavro-wish-skip-taskbar";
constexpr const char* kRemapPending = "tavro-remap-pending";
constexpr const char* kShowAfterRemap = "tavro-show-after-remap";

bool flag(GtkWindow* w, const char* key) { return g_object_get_data(G_OBJECT(w), key) != nullptr; }
void set_flag(GtkWindow* w, const char* key, bool on) {
  g_object_set_data(G_OBJECT(w), key, on ? GINT_TO_POINTER(1) : nullptr);
}

// Whether a window manager still holds the window: it keeps WM_STATE on the windows it
// manages and takes it away (or marks it withdrawn) once it has let go.
bool held_by_window_manager(GdkWindow* gw) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  GdkAtom wm_state = gdk_atom_intern_static_string("WM_STATE");
  gboolean found = gdk_property_get(gw, wm_state, wm_state, 0, 2, FALSE, &type, &format, &length, &data);
  bool held = found && data && format == 32 && length >= static_cast<gint>(sizeof(long)) &&
              reinterpret_cast<long*>(data)[0] != 0;  // 0: WithdrawnState
  g_free(data);
  return held;
}

void apply_hand_over(GtkWindow* w) {
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gw = gtk_widget_get_window(widget);
  bool unmanaged = flag(w, kUnmanaged);
  gdk_window_set_override_redirect(gw, unmanaged);
  // While unmapped these set the state the window is mapped with.
  gtk_window_set_keep_above(w, flag(w, kWishAbove));
  if (flag(w, kWishSticky))
    gtk_window_stick(w);
  else
    gtk_window_unstick(w);
  gtk_window_set_skip_taskbar_hint(w, flag(w, kWishSkipTaskbar));
  int x, y;
  bool place = unmanaged && wanted_position(w, x, y);
  if (place) gtk_window_move(w, x, y);
  if (flag(w, kShowAfterRemap)) gtk_widget_show(widget);
  set_flag(w, kShowAfterRemap, false);
  // GTK believes the window already stands where it was last asked to; the window manager
  // had moved it, so the X window is moved directly.
  if (place) gdk_window_move(gw, x, y);
}

// A click-through window is one the window manager must not touch: window managers keep
// part of every managed window on screen (openbox: a tenth of it), which would pull the
// parked sliver well into the desktop. So while click-through the window is taken out of
// their hands (override-redirect) and stands exactly where it was put; leaving
// click-through hands it back, so that full-screen, focus and stacking work again. The
// redirect flag only counts when the window is mapped, and a managed window may only be
// mapped again once the window manager has let go of it, or the two race for it.
void set_unmanaged(GtkWindow* w, bool on) {
  if (flag(w, kUnmanaged) == on) return;
  GtkWidget* widget = GTK_WIDGET(w);
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  set_flag(w, kUnmanaged, on);
  if (flag(w, kRemapPending)) return;  // the pending hand-over applies the newest wish
  if (gtk_widget_get_mapped(widget)) {
    set_flag(w, kShowAfterRemap, true);
    gtk_widget_hide(widget);
  }
  if (!held_by_window_manager(gw)) {
    apply_hand_over(w);
    return;
  }
  set_flag(w, kRemapPending, true);
  g_object_ref(w);
  struct Wait {
    GtkWindow* w;
    int polls;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer p) -> gboolean {
        auto* wait = static_cast<Wait*>(p);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(wait->w));
        // A window manager that never answers must not keep the window off screen.
        if (gw && held_by_window_manager(gw) && ++wait->polls < 200) return G_SOURCE_CONTINUE;
        set_flag(wait->w, kRemapPending, false);
        if (gw) apply_hand_over(wait->w);
        return G_SOURCE_REMOVE;
      },
      new Wait{w, 0},
      [](gpointer p) {
        auto* wait = static_cast<Wait*>(p);
        g_object_unref(wait->w);
        delete wait;
      });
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
  if (!on) {
    gtk_window_unfullscreen(w);
    return std::nullopt;
  }
  // The window manager may have placed the window elsewhere than asked; full-screen goes to
  // the display that was asked for.
  int x, y;
  GdkDisplay* d = gdk_display_get_default();
  if (d && wanted_position(w, x, y)) {
    GdkMonitor* target = gdk_display_get_monitor_at_point(d, x, y);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      if (gdk_display_get_monitor(d, i) == target) {
        gtk_window_fullscreen_on_monitor(w, gtk_window_get_screen(w), i);
        return std::nullopt;
      }
    }
  }
  gtk_window_fullscreen(w);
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
  remember_position(w, to_app_pixels(w, x), to_app_pixels(w, y));
  gtk_window_move(w, to_app_pixels(w, x), to_app_pixels(w, y));
  return std::nullopt;
}

OpError GtkWindowOps::set_always_on_top(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  set_flag(w, kWishAbove, on);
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
  set_unmanaged(w, on);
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
  set_flag(w, kWishSkipTaskbar, on);
  gtk_window_set_skip_taskbar_hint(w, on);
  return std::nullopt;
}

OpError GtkWindowOps::set_visible_on_all_workspaces(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  set_flag(w, kWishSticky, on);
  if (on)
    gtk_window_stick(w);
  else
    gtk_window_unstick(w);
  return std::nullopt;
}

OpError GtkWindowOps::show() {
  GtkWindow* w = window();
  if (!w) return kGone;
  // While the window changes hands it is shown as soon as the hand-over is done.
  if (flag(w, kRemapPending))
    set_flag(w, kShowAfterRemap, true);
  else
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
