/*
 * Checks how the dispatcher finds a command, checks its arguments, runs it on the right executor
 * and passes on its result or error. Most tests send a request through call, which expects the
 * reply before dispatch returns. The test of the pools uses queues that run when told to, so it
 * can look at the state between queueing and running. The last test uses a whole fw::App with real
 * threads.
 */
#include "framework/dispatch.hpp"
#include "framework/app.hpp"
#include "app/startup.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

using fw::ArgType;
using fw::Command;
using fw::Dispatcher;
using fw::json;
using fw::Kind;
using fw::Outcome;
using fw::Request;

namespace {

using tavro::testing::QueueExecutor;

// Works for Sync commands and for requests that fail before they are queued. The callback writes
// to locals of this function, so the reply has to come before dispatch returns. If none comes, the
// result is the failure no reply, which matches no expected text.
Outcome call(const Dispatcher& d, const std::string& cmd, json args, const std::string& label = "main") {
  Outcome got = Outcome::failure("no reply");
  bool replied = false;
  Request r;
  r.cmd = cmd;
  r.args = std::move(args);
  r.label = label;
  d.dispatch(std::move(r), [&](Outcome o) {
    got = std::move(o);
    replied = true;
  });
  EXPECT_TRUE(replied) << cmd << " did not reply synchronously";
  return got;
}

// Holds the program's own commands together with small samples, so that argument types can be
// tested without the work a real command would do.
Dispatcher table_with_samples() {
  Dispatcher d;
  tavro::register_commands(d);
  // Stand-ins with the argument shapes of commands that later subsystems register.
  d.add({"sample_int", Kind::Sync, {{"id", ArgType::Integer}, {"name", ArgType::String}},
         [](fw::Invocation& inv) -> json { return inv.i64("id"); }});
  // The third field marks the argument as optional. The command then has to tell absent from
  // present itself, through opt_i64.
  d.add({"sample_optional", Kind::Sync, {{"monitor", ArgType::Integer, true}},
         [](fw::Invocation& inv) -> json {
           auto m = inv.opt_i64("monitor");
           return m ? json(*m) : json("none");
         }});
  d.add({"sample_list", Kind::Sync, {{"items", ArgType::StringList}},
         [](fw::Invocation& inv) -> json { return inv.str_list("items").size(); }});
  // The text of a CommandError becomes the error of the reply as it stands, without the prefix
  // that argument errors get.
  d.add({"sample_fails", Kind::Sync, {}, [](fw::Invocation&) -> json { throw fw::CommandError("no such thing"); }});
  return d;
}

}  // namespace

// Compares whole error texts, so a change in wording shows up here. Names of commands and keys
// match exactly: Output_Diag is unknown, and hold_sec does not stand in for holdSec.
TEST(Dispatcher, ErrorTexts) {
  Dispatcher d = table_with_samples();
  struct Case {
    const char* cmd;
    json args;
    // The wording depends on the cause. 18446744073709551615 is an integer but larger than the i64
    // maximum of 9223372036854775807, so it is an invalid value, while 1.5 or "1" is an invalid
    // type. In a list the first bad element is reported under the key of the list: ["a", 2]
    // complains about integer 2.
    std::string error;
  } cases[] = {
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"Output_Diag", {{"text", "x"}}, "Command Output_Diag not found"},
      {"output_diag", json::object(),
       "invalid args `text` for command `output_diag`: command output_diag missing required key text"},
      {"output_diag", {{"text", nullptr}},
       "invalid args `text` for command `output_diag`: invalid type: null, expected a string"},
      {"output_diag", {{"text", 3}},
       "invalid args `text` for command `output_diag`: invalid type: integer `3`, expected a string"},
      {"sample_int", {{"id", 1.5}, {"name", "a"}},
       "invalid args `id` for command `sample_int`: invalid type: floating point `1.5`, expected i64"},
      {"sample_int", {{"id", "1"}, {"name", "a"}},
       "invalid args `id` for command `sample_int`: invalid type: string \"1\", expected i64"},
      // Arguments are read in parameter order: the first failure answers.
      {"sample_int", {{"name", 2}},
       "invalid args `id` for command `sample_int`: command sample_int missing required key id"},
      {"sample_list", {{"items", json::array({"a", 2})}},
       "invalid args `items` for command `sample_list`: invalid type: integer `2`, expected a string"},
      {"sample_fails", json::object(), "no such thing"},
      // Store commands: arguments are checked before the store is touched.
      {"store_get_setting", json::object(),
       "invalid args `key` for command `store_get_setting`: command store_get_setting missing required key key"},
      {"store_set_setting", {{"key", "perf.v1"}, {"value", {{"mode", "auto"}}}},
       "invalid args `value` for command `store_set_setting`: invalid type: map, expected a string"},
      {"store_set_setting", {{"key", "perf.v1"}},
       "invalid args `value` for command `store_set_setting`: command store_set_setting missing required key value"},
      {"library_set_meta", {{"favorite", true}},
       "invalid args `worldId` for command `library_set_meta`: command library_set_meta missing required key worldId"},
      {"library_set_meta", {{"worldId", "dune"}, {"favorite", 1}},
       "invalid args `favorite` for command `library_set_meta`: invalid type: integer `1`, expected a boolean"},
      {"library_set_meta", {{"worldId", "dune"}, {"hidden", "true"}},
       "invalid args `hidden` for command `library_set_meta`: invalid type: string \"true\", expected a boolean"},
      {"setlist_create", {{"name", nullptr}},
       "invalid args `name` for command `setlist_create`: invalid type: null, expected a string"},
      {"setlist_rename", {{"id", "1"}, {"name", "x"}},
       "invalid args `id` for command `setlist_rename`: invalid type: string \"1\", expected i64"},
      {"setlist_set_hold", {{"id", 1}, {"holdSec", 4.5}},
       "invalid args `holdSec` for command `setlist_set_hold`: invalid type: floating point `4.5`, expected i64"},
      {"setlist_set_hold", {{"id", 1}, {"hold_sec", 45}},
       "invalid args `holdSec` for command `setlist_set_hold`: command setlist_set_hold missing required key holdSec"},
      {"setlist_delete", {{"id", 18446744073709551615ull}},
       "invalid args `id` for command `setlist_delete`: invalid value: integer `18446744073709551615`, expected i64"},
      {"setlist_set_items", {{"id", 1}, {"items", "a"}},
       "invalid args `items` for command `setlist_set_items`: invalid type: string \"a\", expected a sequence"},
      {"setlist_set_items", {{"id", 1}, {"items", {"a", nullptr}}},
       "invalid args `items` for command `setlist_set_items`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    Outcome o = call(d, c.cmd, c.args);
    EXPECT_FALSE(o.ok) << c.cmd;
    // The arguments are added to the message because several cases share a command name.
    EXPECT_EQ(o.error, c.error) << c.cmd << " " << c.args.dump();
  }
}

// Optional covers a missing key and an explicit null. A value of the wrong type is still an error
// and is not treated as absent.
TEST(Dispatcher, OptionalArgumentsTakeAbsentAndNullAlike) {
  Dispatcher d = table_with_samples();
  EXPECT_EQ(call(d, "sample_optional", json::object()).value, "none");
  EXPECT_EQ(call(d, "sample_optional", {{"monitor", nullptr}}).value, "none");
  EXPECT_EQ(call(d, "sample_optional", {{"monitor", 2}}).value, 2);
  Outcome bad = call(d, "sample_optional", {{"monitor", 0.5}});
  EXPECT_EQ(bad.error,
            "invalid args `monitor` for command `sample_optional`: invalid type: floating point `0.5`, expected i64");
}

// Arguments are checked inside dispatch, and just the valid requests go to the executor for their
// kind. The queues hold the jobs until run_all, so the test can see what was queued before
// anything has run.
TEST(Dispatcher, TaskCommandsRunOnTheirPoolAfterArgumentChecks) {
  Dispatcher d;
  QueueExecutor task, blocking;
  // Set before the first dispatch, since the Task and Blocking commands below have to land in
  // these two queues.
  d.set_executors(&task, &blocking);
  int ran = 0;
  d.add({"t", Kind::Task, {{"n", ArgType::Integer}}, [&](fw::Invocation& inv) -> json {
           ++ran;
           return inv.i64("n") * 2;
         }});
  d.add({"b", Kind::Blocking, {}, [&](fw::Invocation&) -> json { return "blocked"; }});

  std::vector<Outcome> replies;
  auto collect = [&](Outcome o) { replies.push_back(o); };
  // The reply for this one comes from run_all further down, so the callback and the list it fills
  // must still exist then.
  d.dispatch(Request{"t", {{"n", 21}}, "main", {}, false}, collect);
  d.dispatch(Request{"t", json::object(), "main", {}, false}, collect);  // fails at once, never queued
  d.dispatch(Request{"b", json::object(), "main", {}, false}, collect);
  // One reply so far, from the request without n; the two valid ones are still waiting.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, "invalid args `n` for command `t`: command t missing required key n");
  EXPECT_EQ(task.q.size(), 1u);
  EXPECT_EQ(blocking.q.size(), 1u);
  // Running the task queue first fixes the order of the replies: 21 * 2 = 42 at index 1, then the
  // blocking command at index 2.
  task.run_all();
  blocking.run_all();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].value, 42);
  EXPECT_EQ(replies[2].value, "blocked");
  // Two requests named t, but the function ran once: the one with the missing key did not reach
  // it.
  EXPECT_EQ(ran, 1);
}

// Success without a result is a null value with ok set, so ok, not the value, tells it from a
// failure.
TEST(Dispatcher, OutputDiagAnswersNull) {
  Dispatcher d = table_with_samples();
  Outcome o = call(d, "output_diag", {{"text", "tick: hello"}});
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
}

// An ordered_json keeps the order in which its fields were added, and that order must survive up
// to the text that is sent. A plain json sorts its keys, so alpha comes before zeta although it
// was written second.
TEST(Dispatcher, RecordsKeepTheirDeclaredFieldOrderOnTheWire) {
  Dispatcher d;
  d.add({"record", Kind::Sync, {}, [](fw::Invocation&) -> fw::Value {
           fw::ordered_json r;
           r["sample_rate"] = 48000;
           r["channels"] = 2;
           r["avg"] = 0.0;
           return r;
         }});
  d.add({"plain", Kind::Sync, {}, [](fw::Invocation&) -> json { return {{"zeta", 1}, {"alpha", 2}}; }});
  Outcome rec = call(d, "record", json::object());
  // avg stays 0.0 and does not turn into the integer 0.
  EXPECT_EQ(rec.value_text(), R"({"sample_rate":48000,"channels":2,"avg":0.0})");
  // Besides its text the result can still be read by key.
  EXPECT_EQ(rec.value["channels"], 2);
  EXPECT_EQ(call(d, "plain", json::object()).value_text(), R"({"alpha":2,"zeta":1})");
}

TEST(Dispatcher, WaitingCommandsHoldNoPoolThread) {
  // Twenty blocking commands that wait for each other: on a fixed pool smaller than twenty
  // they would never all run. Meanwhile a task command still answers.
  fw::App app;
  std::mutex mu;
  std::condition_variable cv;
  // Changed and read under mu by the commands, which run on different threads.
  int waiting = 0;
  constexpr int kStarts = 20;
  app.dispatcher().add({"wait_all", Kind::Blocking, {}, [&](fw::Invocation&) -> json {
                          std::unique_lock lk(mu);
                          ++waiting;
                          cv.notify_all();
                          // The command that brings the count to 20 finds the condition true and
                          // does not sleep; its notification wakes the others. If fewer than 20
                          // run at once, the wait ends after 20 s with false, and that false
                          // becomes the reply.
                          return cv.wait_for(lk, std::chrono::seconds(20), [&] { return waiting >= kStarts; });
                        }});
  app.dispatcher().add({"quick", Kind::Task, {}, [](fw::Invocation&) -> json { return "done"; }});
  std::vector<std::future<Outcome>> replies;
  for (int i = 0; i < kStarts; ++i) {
    // A promise cannot be copied and has to live on after this round of the loop, so the reply
    // callback shares ownership of it.
    auto p = std::make_shared<std::promise<Outcome>>();
    replies.push_back(p->get_future());
    app.dispatcher().dispatch(Request{"wait_all", json::object(), "main", {}, false},
                              [p](Outcome o) { p->set_value(std::move(o)); });
  }
  auto quick = std::make_shared<std::promise<Outcome>>();
  auto quick_f = quick->get_future();
  app.dispatcher().dispatch(Request{"quick", json::object(), "main", {}, false},
                            [quick](Outcome o) { quick->set_value(std::move(o)); });
  // Waited for before the blocking replies, so a task command stuck behind them shows up here.
  ASSERT_EQ(quick_f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(quick_f.get().value, "done");
  for (auto& r : replies) {
    // Longer than the 20 s inside the command, so one that gave up can still answer, and the next
    // check shows its false.
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.get().value, true);
  }
}
