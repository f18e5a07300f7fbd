// The capture commands' control: start lock, generation, capture thread and its report,
// with scripted window lookups and capture sessions in place of the X server.
#include "output/commands/capture_commands.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

/// A gate the scripted capture start waits at, and a log of what happened in which order.
struct Script {
  // Guards open, log, inputs and thread_names, which the capture threads and the test both use.
  std::mutex mu;
  // Serves both the gate and the waits on the log, so changes wake all waiters: waking just one
  // could pick the wrong one.
  std::condition_variable cv;
  bool open = true;
  // Holds "start N", with N the session's generation, and "ended" for each session destroyed.
  std::vector<std::string> log;
  std::vector<CaptureInputs> inputs;
  std::vector<std::string> thread_names;
  std::atomic<int> sessions_ended{0};
  std::string fail;  // a start failure text to report

  void note(const std::string& s) {
    std::lock_guard lk(mu);
    log.push_back(s);
    cv.notify_all();
  }
  void set_open(bool o) {
    std::lock_guard lk(mu);
    open = o;
    cv.notify_all();
  }
  // Any entry counts, "ended" as well as "start N". Returns false when the time runs out first.
  bool wait_for_log(std::size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return log.size() >= n; });
  }
  // Polls, because the count is raised outside the lock and without a notification.
  bool wait_ended(int n, std::chrono::milliseconds t = 3s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (sessions_ended.load() < n)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }
};

// Holds the script: a session may end on its thread after the test has finished.
struct Session : CaptureSession {
  std::shared_ptr<Script> s;
  explicit Session(std::shared_ptr<Script> s) : s(std::move(s)) {}
  // The log entry comes before the count, so once wait_ended() returns true the matching "ended"
  // is in the log.
  ~Session() override {
    s->note("ended");
    s->sessions_ended.fetch_add(1);
  }
};

/// Waits until at most `left` capture threads of this process remain, so that what the
/// others do on their way out has been done.
bool wait_capture_threads(std::size_t left, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::size_t n = 0;
    // Linux keeps one folder here per thread of the process, with the thread's name in comm. A
    // thread that goes between the listing and the open gives an empty name and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "tavro-wincap") ++n;
    }
    if (n <= left) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The count covers the whole process, so a capture thread still ending from an earlier test is
// waited for too.
bool wait_capture_threads_gone(std::chrono::milliseconds within) { return wait_capture_threads(0, within); }

struct Rig {
  WincapState st;
  std::shared_ptr<SharedOutputStats> stats = std::make_shared<SharedOutputStats>();
  std::shared_ptr<SenderPool> senders = std::make_shared<SenderPool>();
  // Must be declared before script, which refers to the object it holds.
  std::shared_ptr<Script> script_p = std::make_shared<Script>();
  Script& script = *script_p;
  WincapControl ctl;

  Rig() {
    ctl.report_timeout = 2s;
    ctl.stop_poll = 20ms;
    // Knows a single window, "output" with id 0x2a; other labels give an error text and no window.
    ctl.lookup = [](const std::string& label) -> Made<unsigned long> {
      if (label == "output") return {0x2a, {}};
      return {0, "no window '" + label + "'"};
    };
    // Captures the shared script and not the Rig, because a capture thread can still be in here
    // after the test and its Rig are gone.
    ctl.start = [sp = script_p](const CaptureInputs& in) -> Made<std::unique_ptr<CaptureSession>> {
      Script& script = *sp;
      // 16 bytes is the Linux limit for a thread name, closing zero included.
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::unique_lock lk(script.mu);
        // Recorded before the gate, so a test can see that a start has been reached while it is
        // still held there. Waiting releases the lock, which lets set_open() in.
        script.inputs.push_back(in);
        script.thread_names.push_back(name);
        script.log.push_back("start " + std::to_string(in.session_generation));
        script.cv.notify_all();
        script.cv.wait(lk, [&] { return script.open; });
      }
      if (!script.fail.empty()) return {nullptr, script.fail};
      return {std::make_unique<Session>(sp), {}};
    };
    std::lock_guard lk(stats->mu);
    // Starts out true so that a test can see whether an ending capture clears it.
    stats->stats.connected = true;
  }
  // An empty result means the capture started; otherwise it is the failure text.
  std::optional<std::string> start(const std::string& label = "output") {
    return wincap_start(st, stats, senders, label, ctl);
  }
  bool connected() {
    std::lock_guard lk(stats->mu);
    return stats->stats.connected;
  }
  bool stored() {
    std::lock_guard lk(st.current->mu);
    return st.current->capture.has_value();
  }
};

}  // namespace

TEST(WincapControl, AStartRunsTheCaptureOnItsOwnThreadAndAStopEndsIt) {
  Rig rig;
  testing::internal::CaptureStdout();
  EXPECT_EQ(rig.start(), std::nullopt);
  // An ASSERT, since the lines below index the first element.
  ASSERT_EQ(rig.script.inputs.size(), 1u);
  EXPECT_EQ(rig.script.thread_names[0], "tavro-wincap");
  EXPECT_EQ(rig.script.inputs[0].window, 0x2au);
  EXPECT_EQ(rig.script.inputs[0].session_generation, 1u);
  EXPECT_EQ(rig.st.generation->load(), 1u);
  EXPECT_EQ(rig.script.inputs[0].senders, rig.senders);
  EXPECT_EQ(rig.script.inputs[0].stats, rig.stats);
  EXPECT_TRUE(rig.stored());

  wincap_stop(rig.st);
  EXPECT_EQ(rig.st.generation->load(), 2u);
  EXPECT_FALSE(rig.stored());
  ASSERT_TRUE(rig.script.wait_ended(1));
  // Waits for the thread to be gone before reading the output and the record, so that anything it
  // does on its way out is seen.
  EXPECT_TRUE(wait_capture_threads_gone(20s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[wincap] capturing window 0x2a \u2192 NDI/Spout (CPU scale to 1920x1080)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[wincap] stopped\n"), std::string::npos) << out;
  // The stop moved the generation on, so the ending thread leaves the record alone.
  EXPECT_TRUE(rig.connected());
}

TEST(WincapControl, OnlyACaptureStillCurrentClearsConnectedOnItsWayOut) {
  Rig rig;
  EXPECT_EQ(rig.start(), std::nullopt);
  {
    // Dropped without a newer start or stop: its generation is still the current one.
    std::lock_guard lk(rig.st.current->mu);
    // Emptying the slot directly, instead of through wincap_stop, ends the session but leaves the
    // generation at 1.
    rig.st.current->capture.reset();
  }
  ASSERT_TRUE(rig.script.wait_ended(1));
  // The session can be counted as ended before its thread clears the flag, so the flag gets up to
  // 100 waits of 5 ms.
  for (int i = 0; i < 100 && rig.connected(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(rig.connected());
}

TEST(WincapControl, StopWithoutACaptureOnlyMovesTheGenerationWhichWraps) {
  Rig rig;
  // The largest 64-bit value plus one wraps to 0, which is well defined for unsigned numbers.
  rig.st.generation->store(UINT64_MAX);
  wincap_stop(rig.st);
  EXPECT_EQ(rig.st.generation->load(), 0u);
  EXPECT_FALSE(rig.stored());
}

TEST(WincapControl, AStartThatCannotStartStillStopsTheRunningCapture) {
  struct Case {
    const char* what;
    std::string label;
    std::string fail;
    std::string answer;
    bool starts_thread;
  } cases[] = {
      {"unknown label", "x", "", "no window 'x'", false},
      {"the session's own failure, unchanged", "output", "BadWindow (invalid Window parameter) (0x00000003)",
       "BadWindow (invalid Window parameter) (0x00000003)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.start(), std::nullopt);
    // Set after the first start has succeeded, so only the second one runs into it.
    rig.script.fail = c.fail;
    EXPECT_EQ(rig.start(c.label), c.answer);
    // The generation moves to 2 even for an unknown label, so the old capture is given up before
    // the new one is known to work.
    EXPECT_EQ(rig.st.generation->load(), 2u);
    EXPECT_TRUE(rig.script.wait_ended(1)) << "the first capture was stopped";
    // The scripted start records its inputs before it fails, so a session failure counts as a
    // second start, while an unknown label never gets that far.
    EXPECT_EQ(rig.script.inputs.size(), c.starts_thread ? 2u : 1u);
    EXPECT_TRUE(wait_capture_threads_gone(20s));
    std::string out = testing::internal::GetCapturedStdout();
    // A failed start writes nothing of its own.
    EXPECT_EQ(out.find("[wincap] capturing"), out.rfind("[wincap] capturing")) << out;
  }
}

TEST(WincapControl, AThrowingStartIsReportedAsItsText) {
  Rig rig;
  // An exception leaving a thread's function would end the process, so getting the text back shows
  // that it is caught and reported.
  rig.ctl.start = [](const CaptureInputs&) -> Made<std::unique_ptr<CaptureSession>> {
    throw std::runtime_error("cannot open X display ':99'");
  };
  EXPECT_EQ(rig.start(), "cannot open X display ':99'");
}

TEST(WincapControl, ASlowStartTimesOutAndItsLateCaptureIsDroppedUnfed) {
  Rig rig;
  rig.ctl.report_timeout = 150ms;
  // With the gate closed the session cannot come up, so no report reaches the waiting start before
  // its 150 ms are over.
  rig.script.set_open(false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.start(), "timed out starting window capture");
  // Only the lower bound is checked; an upper one would fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // The capture thread may reach its start only now, on a busy machine.
  ASSERT_TRUE(rig.script.wait_for_log(1, 20s));
  uint64_t late_generation;
  {
    std::lock_guard lk(rig.script.mu);
    ASSERT_EQ(rig.script.inputs.size(), 1u);
    late_generation = rig.script.inputs[0].session_generation;
  }
  // Frames of the late capture are of a past generation from here on.
  EXPECT_NE(rig.st.generation->load(), late_generation);
  EXPECT_FALSE(rig.stored());

  testing::internal::CaptureStdout();
  // Only now is the session made, long after the caller was told of the timeout; nobody wants it,
  // so it must end by itself.
  rig.script.set_open(true);
  EXPECT_TRUE(rig.script.wait_ended(1, 20s)) << "the late capture ends as soon as it is up";
  EXPECT_TRUE(wait_capture_threads_gone(20s));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rig.connected()) << "a capture of a past generation leaves the record alone";
}

TEST(WincapControl, TwoStartsTogetherRunOneAfterTheOther) {
  Rig rig;
  rig.script.set_open(false);
  auto first = std::async(std::launch::async, [&] { return rig.start(); });
  ASSERT_TRUE(rig.script.wait_for_log(1));  // the first start's capture is starting
  auto second = std::async(std::launch::async, [&] { return rig.start(); });
  // Gives the second start time to overtake wrongly. If it is merely slow to run, the check below
  // still passes.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(rig.script.mu);
    EXPECT_EQ(rig.script.log, (std::vector<std::string>{"start 1"})) << "the second start waits for the first";
  }
  testing::internal::CaptureStdout();
  rig.script.set_open(true);
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(second.get(), std::nullopt);
  ASSERT_TRUE(rig.script.wait_ended(1));
  // One thread may remain: the second capture is meant to be running.
  EXPECT_TRUE(wait_capture_threads(1, 20s)) << "the first capture's thread ends; the second's runs";
  testing::internal::GetCapturedStdout();
  std::lock_guard lk(rig.script.mu);
  // The second start dropped the first capture and started its own.
  EXPECT_EQ(rig.script.log[0], "start 1");
  // Searched for instead of read at index 1, because the first session's "ended" may be logged
  // before or after it.
  EXPECT_NE(std::find(rig.script.log.begin(), rig.script.log.end(), "start 2"), rig.script.log.end());
  EXPECT_EQ(rig.st.generation->load(), 2u);
  wincap_stop(rig.st);
}

TEST(WincapControl, AStopDuringTheWaitStopsTheNewCaptureOnceItIsUp) {
  Rig rig;
  rig.script.set_open(false);
  testing::internal::CaptureStdout();
  auto started = std::async(std::launch::async, [&] { return rig.start(); });
  ASSERT_TRUE(rig.script.wait_for_log(1));
  // The capture is still held at the gate, so there is no session to drop yet; the stop can only
  // leave its mark by moving the generation to 2.
  wincap_stop(rig.st);
  EXPECT_EQ(rig.st.generation->load(), 2u);
  rig.script.set_open(true);
  // The start still answers success, since the session did come up; the stop shows in the session
  // ending right after.
  EXPECT_EQ(started.get(), std::nullopt);
  EXPECT_TRUE(rig.script.wait_ended(1));
  EXPECT_TRUE(wait_capture_threads_gone(20s));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rig.connected());
}
