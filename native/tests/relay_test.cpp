// The world-state bus and the window relays, through the real dispatcher and app object
// (no windows: events queue for the main loop, which these tests do not run).
#include "framework/app.hpp"
#include "app/app_config.hpp"
#include "app/startup.hpp"
#include "app/world_state_bus.hpp"
#include "output/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using fw::json;
using fw::Outcome;

namespace {

// Each test process gets its own application data folder: ctest runs the tests side by
// side, and a store being created by another process is not this test's subject.
std::string private_data_home() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("tavro-relay-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    setenv("XDG_DATA_HOME", d.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(private_data_home()); });
    return d;
  }();
  return dir;
}

struct Host {
  std::string data = private_data_home();
  fw::App app;
  Host() {
    app.set_context(tavro::create_app_context());
    for (auto& p : tavro::app_plugins()) app.add_plugin(std::move(p));
    app.manage(std::make_shared<tavro::WindowState>());
    EXPECT_FALSE(tavro::setup_app(app).has_value());
    tavro::register_commands(app.dispatcher());
  }
  Outcome call(const std::string& cmd, json args, const std::string& label) {
    Outcome got = Outcome::failure("no reply");
    fw::Request r;
    r.cmd = cmd;
    r.args = std::move(args);
    r.label = label;
    app.dispatch_request(std::move(r), [&](Outcome o) { got = std::move(o); });
    return got;
  }
};

}  // namespace

TEST(WorldStateBus, NewestValueWinsAndPullsRepeat) {
  Host h;
  EXPECT_TRUE(h.call("world_state_latest", json::object(), "output").value.is_null());
  EXPECT_TRUE(h.call("world_state_push", {{"state", {{"t", 1}}}}, "main").ok);
  EXPECT_TRUE(h.call("world_state_push", {{"state", {{"t", 2}, {"worldId", "nope"}}}}, "main").ok);
  json want = {{"t", 2}, {"worldId", "nope"}};
  EXPECT_EQ(h.call("world_state_latest", json::object(), "output").value, want);
  EXPECT_EQ(h.call("world_state_latest", json::object(), "output").value, want);
  // Any JSON value is kept as given, null included.
  EXPECT_TRUE(h.call("world_state_push", {{"state", nullptr}}, "main").ok);
  EXPECT_TRUE(h.call("world_state_latest", json::object(), "output").value.is_null());
  EXPECT_TRUE(h.call("world_state_push", {{"state", json::array({1, "x"})}}, "main").ok);
  EXPECT_EQ(h.call("world_state_latest", json::object(), "output").value, json::array({1, "x"}));
}

// The output window keeps one pull waiting; it is answered by the push that follows it,
// or at once when the bus already holds something newer than the window has.
TEST(WorldStateBus, WaitingPullIsAnsweredByTheNextPush) {
  Host h;
  std::vector<json> got;
  auto wait = [&](int64_t after, const std::string& label = "output") {
    fw::Request r;
    r.cmd = "world_state_next";
    r.args = {{"after", after}};
    r.label = label;
    h.app.dispatch_request(std::move(r), [&](Outcome o) {
      EXPECT_TRUE(o.ok) << o.error;
      got.push_back(o.value);
    });
  };
  wait(-1);
  EXPECT_TRUE(got.empty());  // nothing pushed: no answer yet
  EXPECT_TRUE(h.call("world_state_push", {{"state", {{"t", 1}}}}, "main").ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json({{"gen", 1}, {"state", {{"t", 1}}}}));
  wait(1);
  EXPECT_EQ(got.size(), 1u);  // up to date: parked
  EXPECT_TRUE(h.call("world_state_push", {{"state", {{"t", 2}}}}, "main").ok);
  EXPECT_TRUE(h.call("world_state_push", {{"state", {{"t", 3}}}}, "main").ok);
  ASSERT_EQ(got.size(), 2u);  // one answer per wait, never a backlog
  EXPECT_EQ(got[1], json({{"gen", 2}, {"state", {{"t", 2}}}}));
  wait(2);  // behind the newest: answered at once with it
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], json({{"gen", 3}, {"state", {{"t", 3}}}}));
  // Two pulls waiting (a reloaded page's old one and its new one): one push answers both.
  wait(3);
  wait(3);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(h.call("world_state_push", {{"state", nullptr}}, "main").ok);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], json({{"gen", 4}, {"state", nullptr}}));
  EXPECT_EQ(got[4], got[3]);
  // Waiters never pile up: past the limit the oldest is answered at once.
  for (std::size_t i = 0; i <= tavro::WorldStateBus::kMaxWaiters; ++i) wait(4);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5]["gen"], 4);
  // The latest pull still sees the same value.
  EXPECT_TRUE(h.call("world_state_latest", json::object(), "output").value.is_null());
  Outcome refused = h.call("world_state_next", {{"after", 0}}, "main");
  EXPECT_EQ(refused.error, "world_state_next is only accepted from the window \"output\"");
  Outcome bad = h.call("world_state_next", json::object(), "output");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args `after` for command `world_state_next`", 0), 0u) << bad.error;
}

TEST(WorldStateBus, PullsForLaterPushesAreAnsweredOneByOne) {
  // A page busy drawing while pushes arrive keeps pulls waiting for the next few pushes: each
  // is answered by its own push, so the newest state is among the answers it finds when free.
  tavro::WorldStateBus bus;
  std::vector<json> got;
  auto wait = [&](int64_t after) { bus.wait_newer(after, [&](json v) { got.push_back(std::move(v)); }); };
  bus.push({{"t", 1}});
  for (int64_t after = 1; after <= 3; ++after) wait(after);
  EXPECT_TRUE(got.empty());
  for (int t = 2; t <= 5; ++t) bus.push({{"t", t}});
  ASSERT_EQ(got.size(), 3u);  // the fourth push found no pull waiting
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], json({{"gen", i + 2}, {"state", {{"t", i + 2}}}}));
  // Asking for what is already there, or less, is answered at once with the newest.
  wait(3);
  wait(-1);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3]["gen"], 5);
  EXPECT_EQ(got[4]["gen"], 5);
}

TEST(Relays, ArgumentErrorsAndSenders) {
  Host h;
  struct Case {
    const char* cmd;
    json args;
    const char* label;
    bool ok;
    std::string error;
  } cases[] = {
      {"notify_quarantine", json::object(), "output", false,
       "invalid args `worldId` for command `notify_quarantine`: command notify_quarantine missing required key worldId"},
      {"notify_quarantine", {{"worldId", 7}}, "output", false,
       "invalid args `worldId` for command `notify_quarantine`: invalid type: integer `7`, expected a string"},
      {"notify_quarantine", {{"worldId", "unknown-world"}}, "output", true, ""},
      {"notify_quarantine", {{"worldId", "w"}}, "main", false,
       "notify_quarantine is only accepted from the window \"output\""},
      {"world_state_push", json::object(), "main", false,
       "invalid args `state` for command `world_state_push`: command world_state_push missing required key state"},
      {"world_state_push", {{"state", 1}}, "output", false,
       "world_state_push is only accepted from the window \"main\""},
      {"world_state_latest", json::object(), "main", false,
       "world_state_latest is only accepted from the window \"output\""},
      {"overlay_update", {{"state", nullptr}}, "main", true, ""},
      {"overlay_update", {{"state", nullptr}}, "output", false,
       "overlay_update is only accepted from the window \"main\""},
      {"toggle_blackout", json::object(), "output", true, ""},
      {"toggle_blackout", {{"extra", 1}}, "main", false, "toggle_blackout is only accepted from the window \"output\""},
      {"reload_output", json::object(), "main", true, ""},  // no windows here: nothing to reload
  };
  for (const auto& c : cases) {
    Outcome o = h.call(c.cmd, c.args, c.label);
    EXPECT_EQ(o.ok, c.ok) << c.cmd << " from " << c.label;
    EXPECT_EQ(o.error, c.error) << c.cmd << " from " << c.label;
    if (c.ok) {
      EXPECT_TRUE(o.value.is_null()) << c.cmd;
    }
  }
}

TEST(Acl, PluginCommandsAreCheckedAgainstTheGrants) {
  Host h;
  EXPECT_EQ(tavro::granted_commands().size(), 110u);
  struct Case {
    const char* cmd;
    json args;
    bool ok;
    std::string error;
  } cases[] = {
      {"plugin:shell|execute", json::object(), false, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:window|set_size", json::object(), false, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:fs|copy_file", json::object(), false, "Command plugin:fs|copy_file not allowed by ACL"},
      {"plugin:tray|new", json::object(), false, "Command tray|new is not supported on this platform"},
      {"plugin:app|version", json::object(), true, ""},
      {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, true, ""},
      {"plugin:event|emit", {{"event", "audio-lost"}, {"payload", "x"}}, false,
       "event audio-lost is reserved for the host"},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "deep-link://new-url"}}, false,
       "event deep-link://new-url is reserved for the host"},
      {"plugin:event|emit_to", {{"target", "output"}, {"event", "perf-settings"}, {"payload", {{"q", 1}}}}, true, ""},
  };
  for (const auto& c : cases) {
    Outcome o = h.call(c.cmd, c.args, "main");
    EXPECT_EQ(o.ok, c.ok) << c.cmd;
    EXPECT_EQ(o.error, c.error) << c.cmd;
  }
  EXPECT_EQ(h.call("plugin:app|version", json::object(), "main").value, "1.2.1");
  EXPECT_EQ(h.call("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, "main").value, "/a/c");
}
