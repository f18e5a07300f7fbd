// The output window's placements and lifecycle over a recording fake of the window
// operations and a hand-driven timer; the statistics record and the commands through the
// real dispatcher.
#include "framework/app.hpp"
#include "app/app_config.hpp"
#include "app/startup.hpp"
#include "output/window/window.hpp"
#include "output/senders/pool.hpp"
#include "output/state.hpp"
#include "output/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

using tavro::output::Monitor;
using tavro::output::OpError;
using tavro::output::OutputEnv;
using tavro::output::ParkPosition;
using Calls = std::vector<std::string>;

namespace {

// Each changing call goes through op(), which logs one line such as "size 1920x1080". The queries
// (exists and the two monitor lookups) leave no line, so an empty log means that nothing was asked
// of the window, not that nothing was looked up.
class FakeOps : public tavro::output::WindowOps {
 public:
  bool window_exists = true;
  Calls calls;
  // The key is the bare operation name without its argument, so "size" fails set_size_physical at
  // whatever dimensions, while "logical size" is a separate key.
  std::map<std::string, std::string> failing;  // operation → its error text
  // No value stands for a list query that failed, which differs from an empty list: open_output
  // answers the first with "the display list is unavailable" and the second with "0 displays
  // connected".
  std::optional<std::vector<Monitor>> monitors = std::vector<Monitor>{};
  std::optional<Monitor> primary;

  bool exists() override { return window_exists; }
  OpError set_fullscreen(bool on) override { return op("fullscreen", on ? "true" : "false"); }
  OpError set_size_physical(uint32_t w, uint32_t h) override {
    return op("size", std::to_string(w) + "x" + std::to_string(h));
  }
  OpError set_size_logical(double w, double h) override {
    // The casts keep the log line short: std::to_string on the double 960.0 would give
    // "960.000000". A fraction is cut off, so a logged size cannot show one.
    return op("logical size", std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  OpError set_position(int32_t x, int32_t y) override {
    return op("position", std::to_string(x) + "," + std::to_string(y));
  }
  OpError set_always_on_top(bool on) override { return op("on top", on ? "true" : "false"); }
  OpError set_ignore_cursor_events(bool on) override { return op("click-through", on ? "true" : "false"); }
  OpError set_shadow(bool on) override { return op("shadow", on ? "true" : "false"); }
  OpError set_skip_taskbar(bool on) override { return op("skip taskbar", on ? "true" : "false"); }
  OpError set_visible_on_all_workspaces(bool on) override { return op("all workspaces", on ? "true" : "false"); }
  OpError show() override { return op("show", ""); }
  OpError set_focus() override { return op("focus", ""); }
  std::optional<Monitor> primary_monitor() override { return primary; }
  std::optional<std::vector<Monitor>> available_monitors() override { return monitors; }

 private:
  // The call is logged before its failure is looked up, so a refused operation appears in the log
  // just like one that worked. Tests that compare whole sequences under injected failures depend
  // on this order.
  OpError op(const std::string& name, const std::string& arg) {
    calls.push_back(arg.empty() ? name : name + " " + arg);
    auto it = failing.find(name);
    if (it != failing.end()) return it->second;
    return std::nullopt;
  }
};

// The main thread's timer, driven by hand: closures run when their time has come.
struct Timers {
  int64_t now_ms = 0;
  // Pairs of absolute due time on this clock and closure, in the order they were scheduled rather
  // than sorted by time.
  std::vector<std::pair<int64_t, std::function<void()>>> pending;
  // Runs one closure per pass, the earliest that is due by the end of the step, then scans again
  // from the start, because a closure may schedule another that is due within the same step. With
  // equal times the strict comparison keeps the one scheduled first.
  void advance(int64_t ms) {
    int64_t until = now_ms + ms;
    for (;;) {
      auto due = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->first <= until && (due == pending.end() || it->first < due->first)) due = it;
      if (due == pending.end()) break;
      // The clock stands at the closure's own due time while it runs, so a delay it asks for
      // counts from there and not from the end of the step.
      now_ms = due->first;
      // The closure is moved out and its entry erased before it runs, since it may append to the
      // vector and so invalidate the iterator.
      auto fn = std::move(due->second);
      pending.erase(due);
      fn();
    }
    // The clock reaches the end of the step even when nothing was due, so advancing by 899 and
    // then by 1 lands exactly on 900.
    now_ms = until;
  }
};

// The full parking sequence for a single 2560x1440 display at the origin: x is 2560 - 8 = 2552,
// and y is (1440 - 1080) / 2 = 180, which centres the 1080-high window. The position has to stay
// at index 2, because parked_at() replaces that entry.
const Calls kParkAt2552_180 = {"fullscreen false", "size 1920x1080", "position 2552,180", "on top true",
                               "click-through true", "shadow false", "skip taskbar true", "all workspaces true",
                               "show"};

// Pass std::nullopt as the name for a display that reports none. The scale is left as Monitor sets
// it.
Monitor display(int32_t x, int32_t y, uint32_t w, uint32_t h, std::optional<std::string> name = "screen") {
  Monitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  return m;
}

// A pool with no NDI runtime and the local share off: frames make no sender, but the pool
// still records which source owns it, and says so on standard output.
std::shared_ptr<tavro::SenderPool> quiet_pool() {
  tavro::SenderPoolOptions o;
  o.name = "output-window-test";
  o.ndi_runtime = []() -> const tavro::NdiRuntime* { return nullptr; };
  auto p = std::make_shared<tavro::SenderPool>(o);
  p->local_enabled = false;
  return p;
}

// Makes `source` the pool's owner with one frame, as its frame path would.
void own_pool(tavro::SenderPool& p, tavro::FrameSource source) {
  uint8_t px[4] = {};
  // The flag is made to match the source for this one send and restored below, so a test's own
  // setting of capture_owns survives the helper.
  bool was = p.capture_owns.exchange(source == tavro::FrameSource::Wincap);
  // The pool's ownership line is swallowed here so that it cannot end up in a test's own capture.
  // GoogleTest allows one stdout capture at a time, so this helper must be called before a test
  // starts capturing, not during it.
  testing::internal::CaptureStdout();
  tavro::send_to_senders(p, source, tavro::SenderFrame{true, 1, 1, 4, px});
  testing::internal::GetCapturedStdout();
  p.capture_owns = was;
}

// Binds an OutputEnv to the fakes, with two displays side by side: index 0 at the origin and index
// 1 starting at x = 2560. The closures in env hold `this`, so a Rig must stay where it was built
// and not be copied or moved.
struct Rig {
  FakeOps ops;
  Timers timers;
  Calls events;
  std::shared_ptr<tavro::WindowState> state = std::make_shared<tavro::WindowState>();
  std::shared_ptr<tavro::SenderPool> senders = quiet_pool();
  OutputEnv env;

  Rig() {
    ops.monitors = std::vector<Monitor>{display(0, 0, 2560, 1440, "DP-1"), display(2560, 0, 1920, 1080, "HDMI-1")};
    ops.primary = (*ops.monitors)[0];
    env.ops = &ops;
    env.window_state = state;
    env.senders = senders;
    // One entry per emitted event, window label first, so the expected lists also fix the order in
    // which the windows are told.
    env.emit = [this](const char* label, const char* event) { events.push_back(std::string(label) + " " + event); };
    env.park = [this]() { tavro::output::park_window(ops); };
    // The delay becomes an absolute time on the fake clock. Nothing runs until a test advances
    // that clock.
    env.later = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      timers.pending.emplace_back(timers.now_ms + d.count(), std::move(fn));
    };
  }
  // Hands over the log and leaves it empty, so each check sees just the operations since the
  // previous take.
  Calls take_calls() { return std::exchange(ops.calls, {}); }
};

Calls parked_at(const std::string& position) {
  Calls c = kParkAt2552_180;
  c[2] = "position " + position;
  return c;
}

}  // namespace

// The expected x is the right edge of the display reaching furthest right, less 8. The expected y
// is that display's top plus half of what its height exceeds 1080. For 2560x1600 at (100, 50) that
// gives 100 + 2560 - 8 = 2652 and 50 + 260 = 310. Displays lower than 1080 expect 0 here: 720 does
// not give -180. The order of the list must not matter, a tie on the right edge goes to the
// primary, and with no display known the fixed place {8, 300} is used.
TEST(OutputPlacement, ParkPositionFromMonitorLayouts) {
  using Monitors = std::optional<std::vector<Monitor>>;
  Monitor primary_hd = display(0, 0, 1920, 1080);
  struct Case {
    const char* layout;
    Monitors monitors;
    std::optional<Monitor> primary;
    ParkPosition want;
  } cases[] = {
      {"no display known", std::nullopt, std::nullopt, {8, 300}},
      {"empty list, no primary", std::vector<Monitor>{}, std::nullopt, {8, 300}},
      {"one 2560x1440", std::vector<Monitor>{display(0, 0, 2560, 1440)}, display(0, 0, 2560, 1440), {2552, 180}},
      {"one 1366x768", std::vector<Monitor>{display(0, 0, 1366, 768)}, display(0, 0, 1366, 768), {1358, 0}},
      {"list query fails, primary known", std::nullopt, display(0, 0, 2560, 1440), {2552, 180}},
      {"one display, none primary", std::vector<Monitor>{display(0, 0, 1920, 1080)}, std::nullopt, {1912, 0}},
      {"projector right of the primary",
       std::vector<Monitor>{primary_hd, display(1920, 0, 1280, 720)}, primary_hd, {3192, 0}},
      {"projector listed first", std::vector<Monitor>{display(1920, 0, 1280, 720), primary_hd}, primary_hd, {3192, 0}},
      {"display left of the primary", std::vector<Monitor>{display(-1280, 0, 1280, 1024), primary_hd}, primary_hd,
       {1912, 0}},
      {"portrait display right, raised",
       std::vector<Monitor>{primary_hd, display(1920, -420, 1080, 1920)}, primary_hd, {2992, 0}},
      {"stacked displays, same right edge: the primary",
       std::vector<Monitor>{display(0, -1440, 1920, 1440), primary_hd}, primary_hd, {1912, 0}},
      {"primary not at the origin", std::vector<Monitor>{display(100, 50, 2560, 1600)}, display(100, 50, 2560, 1600),
       {2652, 310}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavro::output::park_position(c.monitors, c.primary), c.want) << c.layout;
}

TEST(OutputPlacement, ParkSendsEveryOperationInOrderAndIgnoresFailures) {
  Rig r;
  // Replaces the rig's two displays with one, because the second would move the parking place to
  // its own right edge.
  r.ops.monitors = std::vector<Monitor>{display(0, 0, 2560, 1440)};
  tavro::output::park_window(r.ops);
  EXPECT_EQ(r.take_calls(), kParkAt2552_180);

  // A failing operation does not stop the ones after it.
  r.ops.failing = {{"size", "no"}, {"on top", "no"}, {"show", "no"}};
  tavro::output::park_window(r.ops);
  EXPECT_EQ(r.take_calls(), kParkAt2552_180);

  // Without a window not even an attempt may be made: an attempt that failed would still have been
  // logged.
  r.ops.window_exists = false;
  tavro::output::park_window(r.ops);
  EXPECT_TRUE(r.ops.calls.empty());
}

TEST(OutputLifecycle, OpenPresentsOnTheChosenDisplay) {
  Rig r;
  // Cleared first, so that finding it true below shows that open_output set it.
  r.senders->capture_owns = false;
  tavro::output::open_output(r.env, 1);
  // The first three calls undo what parking set. The size and position come before show and
  // fullscreen, so the window is already on the chosen display when it goes full-screen. 2560,0 is
  // the origin of display 1.
  EXPECT_EQ(r.take_calls(), (Calls{"on top false", "click-through false", "all workspaces false",
                                   "logical size 960x540", "position 2560,0", "show", "fullscreen true", "focus"}));
  EXPECT_TRUE(r.state->presented.load());
  EXPECT_TRUE(r.senders->capture_owns.load());
  EXPECT_EQ(r.events, (Calls{"main output-opened", "output output-opened"}));

  // Without a chosen display the window goes full-screen where it stands.
  Rig bare;
  tavro::output::open_output(bare.env, std::nullopt);
  // The same sequence less the position call: with no index given, the window is not moved.
  EXPECT_EQ(bare.take_calls(), (Calls{"on top false", "click-through false", "all workspaces false",
                                      "logical size 960x540", "show", "fullscreen true", "focus"}));
  EXPECT_TRUE(bare.state->presented.load());
  EXPECT_EQ(bare.events.size(), 2u);
}

// Each refusal has to come before the first window operation, because the checks below demand an
// empty log, no events and an unset flag. Valid indices run from 0 to the count less one, so 2 is
// already out of range with two displays.
TEST(OutputLifecycle, OpenRefusesWithoutTouchingTheWindow) {
  struct Case {
    const char* what;
    std::function<void(FakeOps&)> prepare;
    std::optional<int64_t> monitor;
    std::string error;
  } cases[] = {
      {"no output window", [](FakeOps& o) { o.window_exists = false; }, 0, "output window missing from config"},
      {"index equal to the count", [](FakeOps&) {}, 2, "no display with index 2 (2 displays connected)"},
      {"negative index", [](FakeOps&) {}, -1, "no display with index -1 (2 displays connected)"},
      {"no display at all", [](FakeOps& o) { o.monitors = std::vector<Monitor>{}; }, 0,
       "no display with index 0 (0 displays connected)"},
      {"display list unavailable", [](FakeOps& o) { o.monitors = std::nullopt; }, 0,
       "no display with index 0 (the display list is unavailable)"},
  };
  for (const auto& c : cases) {
    Rig r;
    c.prepare(r.ops);
    try {
      tavro::output::open_output(r.env, c.monitor);
      // Reached just when open_output returns normally. Without this line a missing exception
      // would let the case pass.
      ADD_FAILURE() << c.what << ": opened";
    } catch (const fw::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    EXPECT_TRUE(r.ops.calls.empty()) << c.what;
    EXPECT_FALSE(r.state->presented.load()) << c.what;
    EXPECT_TRUE(r.events.empty()) << c.what;
  }
}

// Covers a refusal at three different stages of presenting. The injected failure stays in force
// while the window is parked again, so the parking call of the same name is refused too, and the
// sequence must still run to its end.
TEST(OutputLifecycle, AFailedPresentParksTheWindowAgain) {
  for (const char* failing : {"position", "show", "fullscreen"}) {
    Rig r;
    r.ops.failing = {{failing, std::string(failing) + " refused"}};
    try {
      tavro::output::open_output(r.env, 0);
      ADD_FAILURE() << failing << ": opened";
    } catch (const fw::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(failing) + " refused");
    }
    Calls calls = r.take_calls();
    // The sliver goes to the right edge of the rightmost display (the projector, here).
    const Calls parked = parked_at("4472,0");
    // Guards the subtraction below, which would step in front of the log's beginning if fewer
    // calls had been made than parking needs.
    ASSERT_GE(calls.size(), parked.size()) << failing;
    // How many calls come before the parking depends on which one was refused, so just the end of
    // the log is compared.
    Calls tail(calls.end() - static_cast<std::ptrdiff_t>(parked.size()), calls.end());
    EXPECT_EQ(tail, parked) << failing;
    EXPECT_FALSE(r.state->presented.load()) << failing;
    EXPECT_TRUE(r.events.empty()) << failing;
  }

  // A failed second present of a presented window leaves the show where it is.
  Rig r;
  tavro::output::open_output(r.env, 0);
  r.take_calls();
  r.ops.failing = {{"fullscreen", "busy"}};
  EXPECT_THROW(tavro::output::open_output(r.env, 1), fw::CommandError);
  Calls calls = r.take_calls();
  // The refused call being the last one shows that no parking followed it, unlike after a failed
  // first present.
  EXPECT_EQ(calls.back(), "fullscreen true");
  EXPECT_TRUE(r.state->presented.load());
}

// Closing has two stages. At once it leaves full-screen, clears the presented flag, releases the
// senders and emits both events; 900 ms later the timer parks the window.
TEST(OutputLifecycle, CloseReleasesTellsBothWindowsAndParksLater) {
  Rig r;
  tavro::output::open_output(r.env, 1);
  r.take_calls();
  r.events.clear();
  own_pool(*r.senders, tavro::FrameSource::Wincap);
  // Opening had set this flag, so it is cleared here to let the check below show that closing sets
  // it again.
  r.senders->capture_owns = false;

  testing::internal::CaptureStdout();
  tavro::output::close_output(r.env);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] released by Wincap\n");
  EXPECT_EQ(r.take_calls(), (Calls{"fullscreen false"}));
  EXPECT_FALSE(r.state->presented.load());
  EXPECT_TRUE(r.senders->capture_owns.load());
  EXPECT_EQ(r.events, (Calls{"main output-closed", "output output-closed"}));

  // Pins the delay from both sides: nothing at 899 ms, the whole parking sequence at 900.
  r.timers.advance(899);
  EXPECT_TRUE(r.ops.calls.empty());
  r.timers.advance(1);
  EXPECT_EQ(r.take_calls(), parked_at("4472,0"));

  // Senders made for the posted-frame path are not the capture's to release.
  own_pool(*r.senders, tavro::FrameSource::Ipc);
  // This capture starts after own_pool(), which runs a capture of its own. The empty result shows
  // that a pool owned by the Ipc source is left alone.
  testing::internal::CaptureStdout();
  tavro::output::close_output(r.env);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The close at 0 schedules parking for 900 and the reopen comes at 500, so when the closure runs
// at 900 the window is presented again and must stay untouched. Reopening does not cancel the
// timer; the state found when it fires decides.
TEST(OutputLifecycle, ReopenWithinTheDelayStaysPresented) {
  Rig r;
  tavro::output::open_output(r.env, 1);
  tavro::output::close_output(r.env);
  r.timers.advance(500);
  tavro::output::open_output(r.env, 1);
  r.take_calls();
  r.timers.advance(400);  // the close's repark fires now and finds the window presented
  EXPECT_TRUE(r.ops.calls.empty());
  EXPECT_TRUE(r.state->presented.load());
  // Shows that the closure did run and chose to do nothing, rather than still waiting.
  EXPECT_TRUE(r.timers.pending.empty());

  // Two closes within the delay park twice; the second repeats the first.
  tavro::output::close_output(r.env);
  r.timers.advance(300);
  // The closes come at 900 and 1200 on the fake clock, so their closures are due at 1800 and 2100.
  // Advancing by 900 from 1200 reaches both.
  tavro::output::close_output(r.env);
  r.take_calls();
  r.timers.advance(900);
  const Calls once = parked_at("4472,0");
  Calls twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(r.take_calls(), twice);
}

TEST(OutputLifecycle, CloseRequestActsAsCloseAndWithoutAWindowStillTells) {
  Rig r;
  tavro::output::open_output(r.env, 0);
  r.take_calls();
  r.events.clear();
  own_pool(*r.senders, tavro::FrameSource::Wincap);
  testing::internal::CaptureStdout();
  tavro::output::close_requested(r.env);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] released by Wincap\n");
  EXPECT_FALSE(r.state->presented.load());
  EXPECT_EQ(r.take_calls(), (Calls{"fullscreen false"}));
  EXPECT_EQ(r.events, (Calls{"main output-closed", "output output-closed"}));
  r.timers.advance(900);
  EXPECT_EQ(r.take_calls(), parked_at("4472,0"));

  Rig gone;
  gone.ops.window_exists = false;
  // Set by hand, since open_output refuses without a window. Closing must still clear the flag and
  // emit both events, though no operation can be logged.
  gone.state->presented = true;
  tavro::output::close_output(gone.env);
  gone.timers.advance(900);
  EXPECT_TRUE(gone.ops.calls.empty());
  EXPECT_FALSE(gone.state->presented.load());
  EXPECT_EQ(gone.events, (Calls{"main output-closed", "output output-closed"}));
}

// Compares the dumped text rather than parsed values, because the key order is part of what is
// checked. The display without a name is listed with an empty string, and the whole-number scale 2
// prints as 2.0 since it is floating point.
TEST(OutputPlacement, MonitorListKeepsOrderAndDeclaredKeys) {
  FakeOps ops;
  Monitor hidpi = display(2560, -200, 3840, 2160, std::nullopt);
  hidpi.scale = 2;
  Monitor odd = display(0, 0, 1366, 768, "eDP-1");
  odd.scale = 1.25;
  ops.monitors = std::vector<Monitor>{odd, hidpi};
  EXPECT_EQ(tavro::output::monitor_list_json(ops).dump(),
            R"([{"name":"eDP-1","width":1366,"height":768,"x":0,"y":0,"scale":1.25},)"
            R"({"name":"","width":3840,"height":2160,"x":2560,"y":-200,"scale":2.0}])");
  // A failed list query gives an empty array here, not null or an error.
  ops.monitors = std::nullopt;
  EXPECT_EQ(tavro::output::monitor_list_json(ops).dump(), "[]");
}

namespace {

// The record before any frame, as exact text. Counts print as 0 and floating-point fields as 0.0,
// so changing a field's type or place breaks the comparison.
const char* const kEmptyStats =
    R"({"connected":false,"transport":"","width":0,"height":0,"rx_fps":0.0,"rx_mbps":0.0,"e2e_avg_ms":0.0,)"
    R"("e2e_max_ms":0.0,"ndi_avail":false,"ndi_active":false,"ndi_avg_ms":0.0,"ndi_connections":0,)"
    R"("syphon_avail":false,"syphon_active":false,"syphon_avg_ms":0.0,"spout_avail":false,"spout_active":false,)"
    R"("spout_avg_ms":0.0,"flip_avg_ms":0.0,"gaps":0,"total_frames":0})";

// A plausible capture record. One third has no finite decimal form, so it also shows how many
// digits the output keeps. Fields not set here keep their defaults.
tavro::OutputStats capture_window() {
  tavro::OutputStats s;
  s.connected = true;
  s.transport = "wincap";
  s.width = 1920;
  s.height = 1080;
  s.rx_fps = 59.94;
  s.ndi_avail = true;
  s.ndi_active = true;
  s.ndi_avg_ms = 1.0 / 3.0;
  s.ndi_connections = 2;
  s.spout_avail = true;
  s.spout_active = true;
  s.spout_avg_ms = 0.25;
  return s;
}

}  // namespace

TEST(OutputStats, SerialisedInDeclaredOrder) {
  EXPECT_EQ(tavro::output_stats_json(tavro::OutputStats{}).dump(), kEmptyStats);

  tavro::OutputStats s = capture_window();
  // The values from here on are the edges: a negative connection count must keep its sign,
  // infinity and NaN become null because JSON has no number for them, and 18446744073709551615,
  // the largest 64-bit unsigned value, must not pass through a double or a signed type.
  s.ndi_connections = -1;
  s.e2e_max_ms = std::numeric_limits<double>::infinity();
  s.flip_avg_ms = std::nan("");
  s.gaps = 18446744073709551615ull;
  EXPECT_EQ(tavro::output_stats_json(s).dump(),
            R"({"connected":true,"transport":"wincap","width":1920,"height":1080,"rx_fps":59.94,"rx_mbps":0.0,)"
            R"("e2e_avg_ms":0.0,"e2e_max_ms":null,"ndi_avail":true,"ndi_active":true,)"
            R"("ndi_avg_ms":0.3333333333333333,"ndi_connections":-1,"syphon_avail":false,"syphon_active":false,)"
            R"("syphon_avg_ms":0.0,"spout_avail":true,"spout_active":true,"spout_avg_ms":0.25,"flip_avg_ms":null,)"
            R"("gaps":18446744073709551615,"total_frames":0})");
}

TEST(OutputStats, AFeedWithoutFramesAges) {
  using namespace std::chrono_literals;
  tavro::SharedOutputStats shared;
  auto t0 = std::chrono::steady_clock::now();
  // Before any frame the start-up record stands, however long ago start-up was.
  EXPECT_EQ(tavro::output_stats_json(shared.read(t0 + 1h)).dump(), kEmptyStats);

  shared.publish(capture_window(), t0);
  // The age limit is 2 s and is exclusive: 1999 ms after the last frame the record is still live,
  // and at exactly 2 s it is stale.
  tavro::OutputStats fresh = shared.read(t0 + 1999ms);
  EXPECT_TRUE(fresh.connected);
  EXPECT_DOUBLE_EQ(fresh.rx_fps, 59.94);

  tavro::OutputStats stale = shared.read(t0 + 2s);
  // Ageing overrides the connected flag and the receive rate in the copy handed out.
  EXPECT_FALSE(stale.connected);
  EXPECT_EQ(stale.rx_fps, 0.0);
  // The rest of the last window stays readable.
  EXPECT_EQ(stale.transport, "wincap");
  EXPECT_EQ(stale.ndi_connections, 2);
  EXPECT_EQ(stale.width, 1920u);

  // A frame that does not close a window still counts as the feed being alive.
  shared.note_frame(tavro::SharedOutputStats::Path::Wincap, t0 + 1500ms);
  EXPECT_TRUE(shared.read(t0 + 3s).connected);
  EXPECT_FALSE(shared.read(t0 + 3500ms).connected);
  // The stored record itself is untouched by reading.
  std::lock_guard lk(shared.mu);
  EXPECT_TRUE(shared.stats.connected);
}

// On the timeline the last captured frame is at 0. A posted window at 1 s is dropped, because the
// capture is then 1 s old, while the same window at 3 s is taken, because the capture has passed
// the 2 s limit.
TEST(OutputStats, PostedFramesSayNothingAboutALiveCapture) {
  using namespace std::chrono_literals;
  using Path = tavro::SharedOutputStats::Path;
  tavro::SharedOutputStats shared;
  auto t0 = std::chrono::steady_clock::now();
  shared.publish(capture_window(), t0);
  // A page's stray posted frames: their slow window neither replaces the live capture's
  // record nor keeps a stopped capture looking alive.
  tavro::OutputStats stray;
  stray.connected = true;
  stray.transport = "ipc";
  stray.rx_fps = 0.2;
  shared.note_frame(Path::Ipc, t0 + 500ms);
  shared.publish(stray, t0 + 1s);
  tavro::OutputStats live = shared.read(t0 + 1500ms);
  EXPECT_EQ(live.transport, "wincap");
  EXPECT_DOUBLE_EQ(live.rx_fps, 59.94);
  // A posted frame at the very moment of the read must not refresh the age, which still counts
  // from the captured frame at 0.
  shared.note_frame(Path::Ipc, t0 + 2500ms);
  EXPECT_FALSE(shared.read(t0 + 2500ms).connected) << "no captured frame for 2.5 s";
  // Once the capture has gone quiet, the posted-frame path writes as before.
  shared.publish(stray, t0 + 3s);
  tavro::OutputStats now_ipc = shared.read(t0 + 3s);
  EXPECT_EQ(now_ipc.transport, "ipc");
  EXPECT_TRUE(now_ipc.connected);
}

namespace {

// An app with the real command table and the managed state, but no windows. A command's answer
// thus comes from its own checks or from the dispatcher.
struct Host {
  fw::App app;
  std::shared_ptr<tavro::OutputState> output =
      std::make_shared<tavro::OutputState>(std::make_shared<tavro::SharedOutputStats>(), quiet_pool());
  Host() {
    app.set_context(tavro::create_app_context());
    app.manage(output);
    app.manage(std::make_shared<tavro::WindowState>());
    tavro::register_commands(app.dispatcher());
  }
  // The reply is written through a reference to a local, so this works only for commands that
  // answer before dispatch_request returns. "no reply" stays as the result when the callback was
  // not called by then.
  fw::Outcome call(const std::string& cmd, fw::json args = fw::json::object()) {
    fw::Outcome got = fw::Outcome::failure("no reply");
    fw::Request r;
    r.cmd = cmd;
    r.args = std::move(args);
    r.label = "main";
    app.dispatch_request(std::move(r), [&](fw::Outcome o) { got = std::move(o); });
    return got;
  }
};

}  // namespace

// Without windows (no display in unit tests): what the commands answer on their own.
TEST(OutputCommands, AnswersWithoutAnOutputWindow) {
  Host h;
  fw::Outcome stats = h.call("output_stats");
  ASSERT_TRUE(stats.ok);
  ASSERT_TRUE(stats.text.has_value());
  // The text is compared for its key order and number format; the parsed value beside it is
  // checked through one field.
  EXPECT_EQ(*stats.text, kEmptyStats);
  EXPECT_EQ(stats.value["transport"], "");

  // The null values in the failing rows are fillers that are not compared. An absent, null or 0
  // monitor gets through argument reading and fails on the missing window, while the string "0" is
  // rejected earlier with a type error. Command names are case-sensitive, and an argument the
  // command does not know is ignored.
  struct Case {
    const char* cmd;
    fw::json args;
    bool ok;
    fw::json value;
    std::string error;
  } cases[] = {
      {"output_is_open", fw::json::object(), true, false, ""},
      {"capture_permission_granted", fw::json::object(), true, true, ""},
      {"local_share_available", {{"anything", 1}}, true, true, ""},
      {"open_output_window", fw::json::object(), false, nullptr, "output window missing from config"},
      {"open_output_window", {{"monitor", nullptr}}, false, nullptr, "output window missing from config"},
      {"open_output_window", {{"monitor", 0}}, false, nullptr, "output window missing from config"},
      {"open_output_window", {{"monitor", "0"}}, false, nullptr,
       "invalid args `monitor` for command `open_output_window`: invalid type: string \"0\", expected i64"},
      {"Output_Is_Open", fw::json::object(), false, nullptr, "Command Output_Is_Open not found"},
  };
  for (const auto& c : cases) {
    fw::Outcome o = h.call(c.cmd, c.args);
    EXPECT_EQ(o.ok, c.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(o.error, c.error) << c.cmd << " " << c.args.dump();
    if (c.ok) EXPECT_EQ(o.value, c.value) << c.cmd;
  }
  // None of the refused opens above may leave the state marked as presented.
  EXPECT_FALSE(h.app.state<tavro::WindowState>().presented.load());
}
