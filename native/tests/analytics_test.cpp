// Usage events and remote flags against collectors and config servers of the test's own on
// 127.0.0.1, with the real store for the two settings.
#include "analytics/analytics.hpp"
#include "flags/flags.hpp"
#include "framework/app.hpp"
#include "loopback_server.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using fw::json;
using testing_http::LoopbackServer;
using testing_http::Reply;
namespace an = tavro::analytics;
namespace fl = tavro::flags;

namespace {

using tavro::testing::TempDir;

// A pipe posting to a test collector, with its settings in a real store.
struct Collector {
  TempDir dir;
  fw::App app;
  std::shared_ptr<tavro::Store> store;
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while app, mu and lines, which its callbacks use, still
  // exist.
  std::unique_ptr<an::Pipe> pipe;

  // An empty base sends the events to the collector's own server; a test passes another address
  // when delivery has to fail.
  explicit Collector(std::string base = {}) {
    tavro::OpenedStore o = tavro::open_store_in(dir.path.string());
    store = o.store;
    // The setting functions take the app and find the store through it, so the store must be
    // managed before the first event is tracked.
    app.manage<tavro::Store>(store);
    an::Deps d;
    d.read_setting = [this](const std::string& k) { return tavro::get_setting(app, k); };
    // A stored text that is_device_id_text accepts is kept; otherwise a new id is made and stored.
    // The store holds JSON text, so the id is dumped with its quotes and parsed back to the bare
    // string for the event.
    d.device_id = [this] {
      return json::parse(tavro::get_or_init_setting(app, "device.id", an::is_device_id_text,
                                                    [] { return json(an::new_device_id()).dump(); }))
          .get<std::string>();
    };
    d.post = an::post_event;
    // The pipe's thread writes lines while the test thread reads them, hence the lock here and the
    // copy that log() returns.
    d.out = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
    d.app_version = "1.2.1";
    pipe = std::make_unique<an::Pipe>(tavro::AnalyticsSettings{base.empty() ? srv.base() : base, "phc_test_key"},
                                      std::move(d));
  }
  // Throws when request i has not arrived, so a test calls wait_requests first.
  json body(std::size_t i) { return json::parse(srv.requests().at(i).body); }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Looks every 10 ms for up to 15 s. The last call after the loop catches a condition that came
// true during the final sleep.
bool wait_until(const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (f()) return true;
  return f();
}

}  // namespace

TEST(Analytics, EventNameRule) {
  const std::string ok48(48, 'a');
  // The rows pin the rule down: 1 to 48 characters, each a lower-case ASCII letter, a digit or an
  // underscore. A leading digit is allowed, and 49 characters are one too many.
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {{"", false},          {std::string(49, 'a'), false}, {"View_opened", false}, {"view-opened", false},
              {"view opened", false}, {"vi\xC3\xA9w", false},         {ok48, true},          {"a_1_z", true},
              {"0", true}};
  for (const auto& r : rows) EXPECT_EQ(an::valid_event_name(r.name), r.ok) << r.name;
}

TEST(Analytics, EventBodyIsSortedAndTheCallersPropertiesWin) {
  // The caller's "app" replaces the common value "tavro-live", while app_version and os are still
  // added. Comparing the dumped text rather than the json value also checks the order of the keys.
  json e = an::build_event("k", "view_opened", "dev-1", "1.2.1", json{{"view", "show"}, {"app", "x"}});
  EXPECT_EQ(e.dump(), R"({"api_key":"k","distinct_id":"dev-1","event":"view_opened","properties":)"
                      R"({"app":"x","app_version":"1.2.1","os":"linux","view":"show"}})");
  // Properties that are not an object, or are too large, leave only the common ones.
  const json common = {{"app", "tavro-live"}, {"app_version", "1.2.1"}, {"os", "linux"}};
  // In the last case the text alone has kMaxPropertiesBytes characters, and the ten of {"big":""}
  // around it take the object over the limit.
  for (const json& props : {json::array({1, 2}), json("text"), json{{"big", std::string(an::kMaxPropertiesBytes, 'x')}}})
    EXPECT_EQ(an::build_event("k", "e", "d", "1.2.1", props)["properties"], common) << props.dump().substr(0, 40);
}

TEST(Analytics, DeviceIdsAreVersion4Uuids) {
  // The fixed 4 is the version digit of a UUID, and the first digit of the fourth group, 8, 9, a
  // or b, carries its variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = an::new_device_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated id would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
  // The text must be JSON for a string that is not empty: abc without quotes is not JSON, and 42
  // and null are JSON but not strings.
  for (auto [text, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"\"abc\"", true}, {"\"\"", false}, {"abc", false}, {"42", false}, {"null", false}})
    EXPECT_EQ(an::is_device_id_text(text), ok) << text;
}

TEST(Analytics, EventsReachTheCollectorInOrderWithOneDeviceId) {
  Collector c;
  // The answers are queued before the first event is tracked, because the test server answers 500
  // when its queue is empty.
  for (int i = 0; i < 3; ++i) c.srv.reply(Reply::json(200, "{}"));
  c.pipe->track("app_launched", json::object());
  c.pipe->track("output_opened", json{{"monitor", nullptr}});
  c.pipe->track("sender_toggled", json{{"kind", "ndi"}, {"enabled", false}});
  // Delivery happens on the pipe's thread, so the requests have to be awaited before they are
  // read.
  ASSERT_TRUE(c.srv.wait_requests(3));
  auto reqs = c.srv.requests();
  EXPECT_EQ(reqs[0].request_line, "POST /capture/ HTTP/1.1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(c.body(0)["event"], "app_launched");
  EXPECT_EQ(c.body(1)["properties"]["monitor"], nullptr);
  EXPECT_EQ(c.body(2)["properties"]["enabled"], false);
  EXPECT_EQ(c.body(0)["api_key"], "phc_test_key");
  // The id was made once and stored as a JSON string.
  const std::string id = c.body(0)["distinct_id"];
  EXPECT_EQ(c.body(2)["distinct_id"], id);
  EXPECT_EQ(tavro::get_setting(c.app, "device.id").value(), json(id).dump());
  // The line is written after the first answer has come back, which can be later than the arrival
  // of the requests. Three deliveries still give one line.
  ASSERT_TRUE(wait_until([&] { return !c.log().empty(); }));
  EXPECT_EQ(c.log(), std::vector<std::string>{"[analytics] first event delivered\n"});
}

TEST(Analytics, TheSwitchAndTheStoredId) {
  // Both texts go into the store as they stand and are read as JSON, so "\"false\"" is a string
  // while "false" is the boolean.
  struct Row {
    const char* enabled;  // nullptr: absent
    const char* stored_id;
    bool sent;
  } rows[] = {
      {"false", nullptr, false},        // off: nothing leaves, no id is made
      {"\"false\"", nullptr, true},      // the text "false" is not the value false
      {"true", "\"kept-id\"", true},
      {nullptr, "not json", true},       // replaced by a new id
  };
  for (const auto& r : rows) {
    // Each row gets its own store and server, so no setting or id from one row reaches the next.
    Collector c;
    c.srv.reply(Reply::json(200, "{}"));
    c.srv.reply(Reply::json(200, "{}"));
    if (r.enabled) tavro::set_setting(c.app, "analytics.enabled", r.enabled);
    if (r.stored_id) tavro::set_setting(c.app, "device.id", r.stored_id);
    c.pipe->track("app_launched", json::object());
    if (!r.sent) {
      // A second event after switching on shows the first one was never queued.
      tavro::set_setting(c.app, "analytics.enabled", "true");
      // This has to be checked before the second event, which is sent with the switch on and makes
      // an id.
      EXPECT_EQ(tavro::get_setting(c.app, "device.id"), std::nullopt);
      c.pipe->track("view_opened", json{{"view", "show"}});
      ASSERT_TRUE(c.srv.wait_requests(1));
      EXPECT_EQ(c.body(0)["event"], "view_opened");
      continue;
    }
    ASSERT_TRUE(c.srv.wait_requests(1)) << r.enabled;
    std::string id = c.body(0)["distinct_id"];
    // The usable id is kept as it was. The other rows get a new UUID, which is 36 characters long:
    // 32 hex digits and 4 hyphens.
    if (r.stored_id && std::string(r.stored_id) == "\"kept-id\"") EXPECT_EQ(id, "kept-id");
    else EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(tavro::get_setting(c.app, "device.id").value(), json(id).dump());
  }
}

TEST(Analytics, AnUnreachableCollectorIsReportedOnceThenSilent) {
  Collector c("http://127.0.0.1:" + std::to_string(testing_http::closed_port()));
  for (int i = 0; i < 3; ++i) c.pipe->track("app_launched", json::object());
  ASSERT_TRUE(wait_until([&] { return !c.log().empty(); }));
  // Let the other two fail as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto log = c.log();
  ASSERT_EQ(log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix; the
  // reason after it depends on how the connection failed.
  EXPECT_EQ(log[0].rfind("[analytics] delivery failed (dropping): ", 0), 0u) << log[0];
  // The key travels in the body of each event, and the log line must not repeat it.
  EXPECT_EQ(log[0].find("phc_test_key"), std::string::npos);
}

TEST(Analytics, AnErrorStatusIsAFailedDelivery) {
  Collector c;
  c.srv.reply(Reply::json(500, "{}"));
  c.pipe->track("app_launched", json::object());
  ASSERT_TRUE(wait_until([&] { return !c.log().empty(); }));
  EXPECT_EQ(c.log()[0], "[analytics] delivery failed (dropping): HTTP status 500\n");
}

TEST(Analytics, AnOversizedAnswerIsAFailedDelivery) {
  Collector c;
  // Status 200 is not enough for a delivery to count: this body is 16385 spaces, one byte over the
  // limit.
  c.srv.reply(Reply::json(200, std::string(an::kMaxCaptureAnswerBytes + 1, ' ')));
  c.pipe->track("app_launched", json::object());
  ASSERT_TRUE(wait_until([&] { return !c.log().empty(); }));
  EXPECT_EQ(c.log()[0], "[analytics] delivery failed (dropping): the answer is larger than 16384 bytes\n");
}

TEST(Analytics, AFullQueueDropsTheOldestAndSaysSoOnce) {
  std::mutex gate;
  // Taken before the pipe exists, so that the first delivery is certain to block in post().
  std::unique_lock hold(gate);
  std::vector<std::string> posted, lines;
  std::mutex mu;
  an::Deps d;
  // No setting is stored, and an absent switch counts as on.
  d.read_setting = [](const std::string&) { return std::nullopt; };
  d.device_id = [] { return std::string("d"); };
  d.post = [&](const std::string&, const std::string& body) -> std::optional<std::string> {
    std::lock_guard g(gate);  // the first delivery waits here until the test lets go
    std::lock_guard lk(mu);
    posted.push_back(json::parse(body)["properties"]["n"].dump());
    return std::nullopt;
  };
  d.out = [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  };
  auto pipe = std::make_unique<an::Pipe>(tavro::AnalyticsSettings{"http://127.0.0.1:1", "k"}, std::move(d));
  // Fifty more events than the queue can hold, so fifty have to be dropped.
  const int total = static_cast<int>(an::kQueueLimit) + 50;
  // This event is already in delivery when the queue fills up. It takes no place in the queue and
  // cannot be dropped.
  pipe->track("e", json{{"n", -1}});
  // The thread has taken the first event off the queue and waits in post().
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < total; ++i) pipe->track("e", json{{"n", i}});
  hold.unlock();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    // The event -1 that was in delivery, plus a full queue of survivors.
    return posted.size() == an::kQueueLimit + 1;
  }));
  std::lock_guard lk(mu);
  // posted[0] is the event -1. Events 0 to 49 were dropped as the oldest, so the next one
  // delivered is 50, and the last is the newest one tracked.
  EXPECT_EQ(posted[1], std::to_string(total - static_cast<int>(an::kQueueLimit)));
  EXPECT_EQ(posted.back(), std::to_string(total - 1));
  // Fifty drops in one go, one line in the log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[analytics] queue full: dropping the oldest events\n"), 1);
}

TEST(RemoteFlags, DocumentsThatChangeTheFlagsAndDocumentsThatDoNot) {
  // The second column is the text to store, and nullopt means that the document leaves the flags
  // alone. An empty flags object is still a change, while null, a list or a string is not. Keys
  // are sorted at every depth and spaces removed, but a list such as [2, 1] keeps its order.
  struct Row {
    const char* body;
    std::optional<std::string> flags;
  } rows[] = {
      {R"({"flags":{"b":true,"a":1}})", R"({"a":1,"b":true})"},
      {R"({"flags":{}})", "{}"},
      {R"({"flags":{"z":{"y":1,"x":[2, 1]}}, "other": 3})", R"({"z":{"x":[2,1],"y":1}})"},
      {R"({"other":1})", std::nullopt},
      {R"({"flags":[1]})", std::nullopt},
      {R"({"flags":"on"})", std::nullopt},
      {R"({"flags":null})", std::nullopt},
      {R"([{"flags":{}}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(fl::flags_from_document(r.body), r.flags) << r.body;
}

namespace {

// Records what one fetch does. The fetch runs on the calling thread, so the vectors need no lock
// and can be read as soon as run() returns.
struct FlagsRun {
  std::vector<std::pair<std::string, std::string>> stored;
  std::vector<std::string> lines;
  std::vector<json> events;
  void run(const std::string& base) {
    fl::Deps d;
    d.base = base;
    // The real HTTP request is used; the store, the log and the event are the parts that are
    // replaced.
    d.get = fl::get_config_document;
    d.store = [this](const std::string& k, const std::string& v) { stored.emplace_back(k, v); };
    d.out = [this](const std::string& l) { lines.push_back(l); };
    d.emit = [this](const json& j) { events.push_back(j); };
    fl::fetch_remote_flags(d);
  }
  bool nothing() const { return stored.empty() && lines.empty() && events.empty(); }
};

}  // namespace

TEST(RemoteFlags, AGoodAnswerIsStoredLoggedAndSentSorted) {
  LoopbackServer srv;
  srv.reply(Reply::json(200, R"({"flags":{"b":true,"a":1}})"));
  FlagsRun r;
  r.run(srv.base());
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].request_line, "GET /v1/config HTTP/1.1");
  EXPECT_EQ(r.stored, (std::vector<std::pair<std::string, std::string>>{{"remote.flags", R"({"a":1,"b":true})"}}));
  EXPECT_EQ(r.lines, std::vector<std::string>{"[flags] remote flags: {\"a\":1,\"b\":true}\n"});
  ASSERT_EQ(r.events.size(), 1u);
  // The event carries the flags as a JSON object, while the store gets the same flags as text.
  EXPECT_EQ(r.events[0].dump(), R"({"a":1,"b":true})");
}

TEST(RemoteFlags, AnAnswerPastTheSizeLimitIsRefused) {
  // A well-formed document, one byte too long and one at the limit.
  auto document = [](std::size_t size) {
    std::string head = R"({"flags":{"a":true},"pad":")", tail = "\"}";
    // The padding fills what head and tail leave, so the whole document is exactly size bytes:
    // head has 27 and tail 2, so a size of 100 takes 71 x's.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  LoopbackServer srv;
  // Answers are served in the order they are queued, so the first run gets the document that is
  // too long. Both are valid JSON with the same flags, which leaves the length as the one
  // difference.
  srv.reply(Reply::json(200, document(fl::kMaxConfigBytes + 1)));
  srv.reply(Reply::json(200, document(fl::kMaxConfigBytes)));
  FlagsRun over;
  over.run(srv.base());
  EXPECT_TRUE(over.nothing());
  FlagsRun at;
  at.run(srv.base());
  ASSERT_EQ(at.stored.size(), 1u);
  EXPECT_EQ(at.stored[0].second, R"({"a":true})");
  // The last argument is the size limit in bytes. The error names the size and not the status 500.
  tavro::HttpAnswer a = tavro::http_call(srv.base(), std::nullopt, 2000, 10);
  EXPECT_FALSE(a.ok);  // the queue is empty: a 500 whose body is still over 10 bytes
  EXPECT_EQ(a.error, "the answer is larger than 10 bytes");
}

TEST(RemoteFlags, FailuresChangeNothingAndPrintNothing) {
  {
    LoopbackServer srv;
    // The first two answers carry usable flags, so the status alone must rule them out; the next
    // two have status 200 and unusable documents.
    srv.reply(Reply::json(404, R"({"flags":{"a":true}})"));
    srv.reply(Reply::json(500, R"({"flags":{"a":true}})"));
    srv.reply(Reply::json(200, R"({"flags":[true]})"));
    srv.reply(Reply::json(200, R"({"nothing":true})"));
    for (int i = 0; i < 4; ++i) {
      FlagsRun r;
      r.run(srv.base());
      EXPECT_TRUE(r.nothing()) << i;
    }
    // Four runs and four requests: a failed fetch is not tried again.
    EXPECT_EQ(srv.requests().size(), 4u);
  }
  {
    // A service that never answers is given up after 5 s.
    LoopbackServer srv;
    srv.reply({Reply::Silent});
    FlagsRun r;
    auto t0 = std::chrono::steady_clock::now();
    r.run(srv.base());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.nothing());
    // The lower bound shows that the fetch really waited, with 100 ms of slack below the 5 s; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
  }
  for (const std::string base : {"http://127.0.0.1:" + std::to_string(testing_http::closed_port()), std::string(),
                                 std::string("http://example.com")}) {
    FlagsRun r;
    r.run(base);  // unreachable, none configured, plain http off the machine
    EXPECT_TRUE(r.nothing()) << base;
  }
}
