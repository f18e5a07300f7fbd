// Commands that carry the show between the control window and the output window.
#include "relay_commands.hpp"

#include "framework/app.hpp"
#include "app/world_state_bus.hpp"
#include "output/window/gtk_window_ops.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace tavro {

namespace {

using fw::ArgType;
using fw::Kind;

// Each relay has one sending window; another page's call would let it steer the show.
void require_caller(const fw::Invocation& inv, const char* label) {
  if (inv.label() != label)
    throw fw::CommandError(inv.cmd() + " is only accepted from the window \"" + label + "\"");
}

#ifdef TAVRO_TEST_HOOKS
// Latency measurements: the wall-clock time at which each pushed state that carries a new
// audible onset (a pan event above 0.05) reached the host, on the clock of the audio trace.
void trace_onset_push(const fw::json& state) {
  static FILE* f = [] {
    const char* path = std::getenv("TAVRO_PUSH_TRACE");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  static long long last_seq = -1;
  if (!f) return;
  const auto frame = state.find("frame");
  if (frame == state.end() || !frame->is_object()) return;
  const auto events = frame->find("panEvents");
  if (events == frame->end() || !events->is_array()) return;
  bool fresh = false;
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    const auto amp = e.find("amp");
    const auto seq = e.find("seq");
    if (amp == e.end() || seq == e.end() || !amp->is_number() || !seq->is_number()) continue;
    const auto n = seq->get<long long>();
    if (n <= last_seq) continue;
    last_seq = n;
    if (amp->get<double>() > 0.05) fresh = true;
  }
  if (!fresh) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(f, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000);
  std::fflush(f);
}
#endif

}  // namespace

void register_relay_commands(fw::Dispatcher& d) {
  d.add({"world_state_push", Kind::Sync, {{"state", ArgType::Value}}, [](fw::Invocation& inv) -> fw::json {
           require_caller(inv, "main");
#ifdef TAVRO_TEST_HOOKS
           trace_onset_push(inv.value("state"));
#endif
           inv.app().state<WorldStateBus>().push(inv.value("state"));
           return nullptr;
         }});
  d.add({"world_state_latest", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           require_caller(inv, "output");
           return inv.app().state<WorldStateBus>().latest();
         }});
  {
    fw::Command next{"world_state_next", Kind::Sync, {{"after", ArgType::Integer}}, nullptr};
    next.deferred = [](fw::Invocation& inv, fw::ReplyFn reply) {
      require_caller(inv, "output");
      inv.app().state<WorldStateBus>().wait_newer(inv.i64("after"),
                                                   [reply](fw::json v) { reply(fw::Outcome::success(std::move(v))); });
    };
    d.add(std::move(next));
  }
  d.add({"overlay_update", Kind::Sync, {{"state", ArgType::Value}}, [](fw::Invocation& inv) -> fw::json {
           require_caller(inv, "main");
           inv.app().emit_to("output", "overlay-state", inv.value("state"));
           return nullptr;
         }});
  d.add({"toggle_blackout", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           require_caller(inv, "output");
           inv.app().emit_to("main", "request-blackout-toggle");
           return nullptr;
         }});
  d.add({"notify_quarantine", Kind::Sync, {{"worldId", ArgType::String}}, [](fw::Invocation& inv) -> fw::json {
           require_caller(inv, "output");
           inv.app().emit_to("main", "world-quarantined", inv.str("worldId"));
           return nullptr;
         }});
  d.add({"reload_output", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           // Only an output window that is not shown at all is reloaded. The parked sliver feeds
           // the video senders and the presented window is the show on screen: both keep the
           // page they started with, so no control-window load (a restart of a crashed control
           // page included) interrupts what the feeds and the audience see. Parking and
           // presenting hide the window for a moment while the window manager lets go of it;
           // it counts as shown then too.
           fw::Window* w = inv.app().window("output");
           if (!w || output::GtkWindowOps(inv.app(), "output").is_shown()) return nullptr;
           w->eval("window.location.reload()");
           return nullptr;
         }});
}

#ifdef TAVRO_TEST_HOOKS
void register_test_commands(fw::Dispatcher& d) {
  // Sends `count` messages of `size` bytes into a page's channel from a pool thread; each
  // starts with its sequence number (little-endian) and is filled with a known pattern.
  d.add({"test_channel_burst",
         Kind::Task,
         {{"channel", ArgType::Channel}, {"count", ArgType::Integer}, {"size", ArgType::Integer}},
         [](fw::Invocation& inv) -> fw::json {
           fw::ChannelRef ch = inv.channel("channel");
           int64_t count = inv.i64("count"), size = inv.i64("size");
           if (size < 4 || size > (1 << 20) || count < 0 || count > 100000)
             throw fw::CommandError("bad burst size");
           std::vector<uint8_t> msg(static_cast<std::size_t>(size));
           for (int64_t i = 0; i < count; ++i) {
             uint32_t seq = static_cast<uint32_t>(i);
             std::memcpy(msg.data(), &seq, 4);
             for (std::size_t k = 4; k < msg.size(); ++k) msg[k] = static_cast<uint8_t>((seq + k) & 0xff);
             inv.app().channel_send(ch, msg);
           }
           return count;
         }});
}
#endif

}  // namespace tavro
