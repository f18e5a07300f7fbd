#include "output/window/gtk_window_ops.hpp"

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

// What was last asked of the window, kept on the window itself: the operations are
// separate calls, and the window manager may have altered what it was given. The hints it
// keeps in its own state are applied again whenever the window changes hands (below).
struct Wishes {
  bool has_position = false;
  int x = 0, y = 0;  // application pixels
  bool above = false;
  bool sticky = false;
  bool skip_taskbar = false;
  bool unmanaged = false;
  bool remap_pending = false;  // waiting for the window manager to let go
  bool show_after_remap = false;
  bool focus_after_remap = false;
};

Wishes& wishes(GtkWindow* w) {
  static const char* const key = "tavro-output-wishes";
  auto* found = static_cast<Wishes*>(g_object_get_data(G_OBJECT(w), key));
  if (found) return *found;
  auto* made = new Wishes();
  g_object_set_data_full(G_OBJECT(w), key, made, [](gpointer p) { delete static_cast<Wishes*>(p); });
  return *made;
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
  Wishes& want = wishes(w);
  gdk_window_set_override_redirect(gw, want.unmanaged);
  // While unmapped these set the state the window is mapped with.
  gtk_window_set_keep_above(w, want.above);
  if (want.sticky)
    gtk_window_stick(w);
  else
    gtk_window_unstick(w);
  gtk_window_set_skip_taskbar_hint(w, want.skip_taskbar);
  bool place = want.unmanaged && want.has_position;
  if (place) gtk_window_move(w, want.x, want.y);
  if (want.show_after_remap) gtk_widget_show(widget);
  if (want.focus_after_remap) gtk_window_present(w);
  want.show_after_remap = want.focus_after_remap = false;
  // GTK believes the window already stands where it was last asked to; the window manager
  // had moved it, so the X window is moved directly.
  if (place) gdk_window_move(gw, want.x, want.y);
}

// A click-through window is one the window manager must not touch: window managers keep
// part of every managed window on screen (openbox: a tenth of it), which would pull the
// parked sliver well into the desktop. So while click-through the window is taken out of
// their hands (override-redirect) and stands exactly where it was put; leaving
// click-through hands it back, so that full-screen, focus and stacking work again. The
// redirect flag only counts when the window is mapped, and a managed window may only be
// mapped again once the window manager has let go of it, or the two race for it.
void set_unmanaged(GtkWindow* w, bool on) {
  Wishes& want = wishes(w);
  if (want.unmanaged == on) return;
  GtkWidget* widget = GTK_WIDGET(w);
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  want.unmanaged = on;
  if (want.remap_pending) return;  // the pending hand-over applies the newest wish
  if (gtk_widget_get_mapped(widget)) {
    want.show_after_remap = true;
    gtk_widget_hide(widget);
  }
  if (!held_by_window_manager(gw)) {
    apply_hand_over(w);
    return;
  }
  want.remap_pending = true;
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
        // A window manager that never answers must not keep the window off screen for long.
        if (gw && held_by_window_manager(gw) && ++wait->polls < 200) return G_SOURCE_CONTINUE;
        wishes(wait->w).remap_pending = false;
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
  const Wishes& want = wishes(w);
  GdkDisplay* d = gdk_display_get_default();
  if (d && want.has_position) {
    GdkMonitor* target = gdk_display_get_monitor_at_point(d, want.x, want.y);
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
  Wishes& want = wishes(w);
  want.has_position = true;
  want.x = to_app_pixels(w, x);
  want.y = to_app_pixels(w, y);
  gtk_window_move(w, want.x, want.y);
  return std::nullopt;
}

OpError GtkWindowOps::set_always_on_top(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  wishes(w).above = on;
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
  wishes(w).skip_taskbar = on;
  gtk_window_set_skip_taskbar_hint(w, on);
  return std::nullopt;
}

OpError GtkWindowOps::set_visible_on_all_workspaces(bool on) {
  GtkWindow* w = window();
  if (!w) return kGone;
  wishes(w).sticky = on;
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
  Wishes& want = wishes(w);
  if (want.remap_pending)
    want.show_after_remap = true;
  else
    gtk_widget_show(GTK_WIDGET(w));
  return std::nullopt;
}

bool GtkWindowOps::is_shown() {
  GtkWindow* w = window();
  if (!w) return false;
  return gtk_widget_get_visible(GTK_WIDGET(w)) || wishes(w).show_after_remap;
}

OpError GtkWindowOps::set_focus() {
  GtkWindow* w = window();
  if (!w) return kGone;
  // Presenting maps the window: not while the window manager is still letting go of it.
  Wishes& want = wishes(w);
  if (want.remap_pending) {
    want.show_after_remap = want.focus_after_remap = true;
    return std::nullopt;
  }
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
