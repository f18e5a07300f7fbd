#include "output/window/window.hpp"

#include "app/diag.hpp"
#include "framework/app.hpp"
#include "output/window/gtk_window_ops.hpp"

#include <glib.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

namespace tavro::output {

namespace {

ParkPosition at_right_edge(const Monitor& m) {
  int32_t x = m.x + static_cast<int32_t>(m.width) - kParkedVisible;
  int32_t y = m.y + std::max<int32_t>(0, (static_cast<int32_t>(m.height) - static_cast<int32_t>(kParkedHeight)) / 2);
  return {x, y};
}

void emit_both(OutputEnv& env, const char* event) {
  if (!env.emit) return;
  env.emit("main", event);
  env.emit("output", event);
}

void release_capture_senders(OutputEnv& env) {
  if (!env.senders) return;
  env.senders->capture_owns.exchange(true);
  release_senders(*env.senders, FrameSource::Wincap);
}

std::string no_display_text(int64_t index, const std::optional<std::vector<Monitor>>& monitors) {
  std::string text = "no display with index " + std::to_string(index);
  if (!monitors) return text + " (the display list is unavailable)";
  return text + " (" + std::to_string(monitors->size()) + (monitors->size() == 1 ? " display" : " displays") +
         " connected)";
}

}  // namespace

ParkPosition park_position(const std::optional<std::vector<Monitor>>& monitors,
                           const std::optional<Monitor>& primary) {
  if (monitors && !monitors->empty()) {
    // The primary display wins a tie, so a mirrored pair parks as a single display would.
    const Monitor* best = nullptr;
    auto right = [](const Monitor& m) { return int64_t{m.x} + m.width; };
    for (const Monitor& m : *monitors) {
      bool is_primary = primary && m.x == primary->x && m.y == primary->y && m.width == primary->width &&
                        m.height == primary->height;
      if (!best || right(m) > right(*best) || (right(m) == right(*best) && is_primary)) best = &m;
    }
    return at_right_edge(*best);
  }
  if (primary) return at_right_edge(*primary);
  return {kParkedFallbackX, kParkedFallbackY};
}

void park_window(WindowOps& ops) {
  if (!ops.exists()) return;
  ParkPosition p = park_position(ops.available_monitors(), ops.primary_monitor());
  (void)ops.set_fullscreen(false);
  (void)ops.set_size_physical(kParkedWidth, kParkedHeight);
  (void)ops.set_position(p.x, p.y);
  (void)ops.set_always_on_top(true);
  (void)ops.set_ignore_cursor_events(true);
  (void)ops.set_shadow(false);
  (void)ops.set_skip_taskbar(true);
  (void)ops.set_visible_on_all_workspaces(true);
  (void)ops.show();
}

void open_output(OutputEnv& env, std::optional<int64_t> monitor) {
  WindowOps& ops = *env.ops;
  if (!ops.exists()) throw fw::CommandError("output window missing from config");

  // The chosen display is checked before the window changes: presenting on whatever display
  // the window happens to overlap would put the show on the performer's own screen.
  std::optional<Monitor> target;
  if (monitor) {
    auto monitors = ops.available_monitors();
    if (!monitors || *monitor < 0 || static_cast<uint64_t>(*monitor) >= monitors->size())
      throw fw::CommandError(no_display_text(*monitor, monitors));
    target = (*monitors)[static_cast<std::size_t>(*monitor)];
  }

  // A present that fails halfway would leave a window that is neither parked nor shown;
  // put it back into the parked placement so that the feeds keep their full-size picture.
  auto fail = [&](const std::string& text) {
    if (!env.window_state->presented.load() && env.park) env.park();
    throw fw::CommandError(text);
  };

  (void)ops.set_always_on_top(false);
  (void)ops.set_ignore_cursor_events(false);
  (void)ops.set_visible_on_all_workspaces(false);
  (void)ops.set_size_logical(960, 540);
  if (target) {
    if (auto err = ops.set_position(target->x, target->y)) fail(*err);
  }
  if (env.senders) env.senders->capture_owns.exchange(true);
  if (auto err = ops.show()) fail(*err);
  if (auto err = ops.set_fullscreen(true)) fail(*err);
  (void)ops.set_focus();
  env.window_state->presented.exchange(true);
  emit_both(env, "output-opened");
}

void close_output(OutputEnv& env) {
  if (env.ops->exists()) (void)env.ops->set_fullscreen(false);
  repark_output_later(env);
  release_capture_senders(env);
  env.window_state->presented.exchange(false);
  emit_both(env, "output-closed");
}

void close_requested(OutputEnv& env) {
  env.window_state->presented.exchange(false);
  if (env.ops->exists()) (void)env.ops->set_fullscreen(false);
  release_capture_senders(env);
  emit_both(env, "output-closed");
  repark_output_later(env);
}

void repark_output_later(OutputEnv& env) {
  if (!env.later) return;
  // The flag is read when the timer fires: a present within the delay wins over the close.
  env.later(kReparkDelay, [state = env.window_state, park = env.park]() {
    if (!state->presented.load() && park) park();
  });
}

fw::ordered_json monitor_list_json(WindowOps& ops) {
  fw::ordered_json list = fw::ordered_json::array();
  auto monitors = ops.available_monitors();
  if (!monitors) return list;
  for (const Monitor& m : *monitors) {
    fw::ordered_json o;
    o["name"] = m.name.value_or("");
    o["width"] = m.width;
    o["height"] = m.height;
    o["x"] = m.x;
    o["y"] = m.y;
    o["scale"] = m.scale;
    list.push_back(std::move(o));
  }
  return list;
}

OutputEnv output_env(fw::App& app, WindowOps& ops) {
  OutputEnv env;
  env.ops = &ops;
  env.window_state = app.try_state<WindowState>();
  if (!env.window_state) env.window_state = std::make_shared<WindowState>();
  if (auto out = app.try_state<OutputState>()) env.senders = out->senders;
  fw::App* a = &app;
  env.emit = [a](const char* label, const char* event) { a->emit_to(label, event); };
  env.park = [a]() { park_output_tiny(*a); };
  env.later = [a](std::chrono::milliseconds delay, std::function<void()> fn) {
#ifdef TAVRO_TEST_HOOKS
    // System tests learn here that the delay has run out, whatever the job decided: a
    // window that must stay presented shows nothing else for it.
    fn = [fn = std::move(fn)]() {
      fn();
      write_stdout_line("[output] re-park delay over\n");
    };
#endif
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([a, delay, job]() {
        std::this_thread::sleep_for(delay);
        a->run_on_main([job]() { (*job)(); });
      }).detach();
    } catch (const std::system_error&) {
      // No thread to wait on: the main loop's own timer does the same wait.
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
          [](gpointer p) -> gboolean {
            (**static_cast<std::shared_ptr<std::function<void()>>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<std::function<void()>>(job),
          [](gpointer p) { delete static_cast<std::shared_ptr<std::function<void()>>*>(p); });
    }
  };
  return env;
}

void park_output_tiny(fw::App& app) {
  GtkWindowOps ops(app, "output");
  park_window(ops);
}

void handle_output_close_request(fw::App& app) {
  GtkWindowOps ops(app, "output");
  OutputEnv env = output_env(app, ops);
  close_requested(env);
}

}  // namespace tavro::output
