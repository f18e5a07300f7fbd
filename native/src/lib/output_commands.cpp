// Commands of the output window and its feed statistics.
#include "output_commands.hpp"

#include "analytics/analytics.hpp"
#include "framework/app.hpp"
#include "output/mod/gtk_window_ops.hpp"
#include "output/mod/window.hpp"
#include "output/stats.hpp"

namespace tavro {

using fw::ArgType;
using fw::Kind;

// Registers the output window's commands. Each handler looks up the state it needs or builds its
// window operations per call, so nothing is captured at registration.
void register_output_commands(fw::Dispatcher& d) {
  d.add({"list_monitors", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::Value {
           output::GtkWindowOps ops(inv.app(), "output");
           return output::monitor_list_json(ops);
         }});
  // Reports the presented flag rather than whether the window exists, since closing only takes the
  // window off the screen. Without a managed WindowState the answer is false.
  d.add({"output_is_open", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           auto ws = inv.app().try_state<WindowState>();
           return ws && ws->presented.load();
         }});
  d.add({"open_output_window", Kind::Sync, {{"monitor", ArgType::Integer, true}},
         [](fw::Invocation& inv) -> fw::json {
           output::GtkWindowOps ops(inv.app(), "output");
           output::OutputEnv env = output::output_env(inv.app(), ops);
           auto monitor = inv.opt_i64("monitor");
           output::open_output(env, monitor);
           // Tracked after open_output returns, so a throw there records no event. A call without
           // a monitor is recorded with null, which keeps it apart from monitor 0.
           analytics::track_analytics(inv.app(), "output_opened",
                                      {{"monitor", monitor ? fw::json(*monitor) : fw::json(nullptr)}});
           return nullptr;
         }});
  d.add({"close_output_window", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           output::GtkWindowOps ops(inv.app(), "output");
           output::OutputEnv env = output::output_env(inv.app(), ops);
           output::close_output(env);
           return nullptr;
         }});
  // Window capture needs no permission here, and the local sender is always built in.
  d.add({"capture_permission_granted", Kind::Sync, {}, [](fw::Invocation&) -> fw::json { return true; }});
  d.add({"local_share_available", Kind::Sync, {}, [](fw::Invocation&) -> fw::json { return true; }});
  // When the state or its statistics object is absent, a default OutputStats is serialised, so the
  // caller gets an answer of the same form instead of an error.
  d.add({"output_stats", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::Value {
           auto out = inv.app().try_state<OutputState>();
           OutputStats s = out && out->stats ? out->stats->read() : OutputStats{};
           return output_stats_json(s);
         }});
}

}  // namespace tavro
