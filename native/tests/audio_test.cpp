// Source listing and capture through the real commands and capture thread, on a scripted
// backend in place of the sound server.
#include "audio/capture.hpp"
#include "audio/commands.hpp"
#include "audio/state.hpp"
#include "framework/app.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using fw::json;
using fw::Outcome;
using tavro::audio::Backend;
using tavro::audio::CaptureFailure;
using tavro::audio::Inventory;
using tavro::audio::kChunkBytes;
using tavro::audio::Stream;
using tavro::audio::Target;
using tavro::audio::TargetKind;

namespace {

/// One scripted step of a stream's pump: deliver bytes, fail, or wait for more script.
struct Step {
  // A step with both fields set only fails: pump throws before it delivers any bytes.
  std::size_t bytes = 0;
  std::string fail;
};

/// A stream that plays its script, then idles as a silent source does: each pump waits
/// its full time without delivering anything.
struct Script {
  // Guards the fields below, which the test thread and the capture thread share. The test and the
  // stream both own the script, so the test can still read it after the stream has gone.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  // Runs on from step to step and wraps from 255 to 0, so a lost, repeated or reordered byte shows
  // up in what arrives.
  uint8_t next_byte = 0;
  int pumps = 0;
  std::chrono::milliseconds last_wait{0};
  bool destroyed = false;
  std::chrono::steady_clock::time_point destroyed_at;
  std::string thread_name;

  void push(Step s) {
    {
      std::lock_guard lk(mu);
      steps.push_back(std::move(s));
    }
    cv.notify_all();
  }
  // Returns false when the stream still exists at the end of the time given.
  bool wait_destroyed(std::chrono::milliseconds within) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return destroyed; });
  }
};

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // The time is taken here because the tests measure a stop by the moment the capture thread lets
  // go of its stream. The script outlives this destructor through s_, so notifying after the
  // unlock is in order.
  ~ScriptedStream() override {
    {
      std::lock_guard lk(s_->mu);
      s_->destroyed = true;
      s_->destroyed_at = std::chrono::steady_clock::now();
    }
    s_->cv.notify_all();
  }
  // Plays at most one step for each call. The wait gives up the lock while it sleeps, so push()
  // can add a step and wake it; if none comes within max_wait, q is left as it was.
  void pump(std::vector<uint8_t>& q, std::chrono::milliseconds max_wait) override {
    std::unique_lock lk(s_->mu);
    s_->pumps++;
    s_->last_wait = max_wait;
    if (!s_->cv.wait_for(lk, max_wait, [&] { return !s_->steps.empty(); })) return;
    Step st = s_->steps.front();
    s_->steps.pop_front();
    if (!st.fail.empty()) throw CaptureFailure(st.fail);
    for (std::size_t i = 0; i < st.bytes; i++) q.push_back(s_->next_byte++);
  }

 private:
  std::shared_ptr<Script> s_;
};

struct FakeBackend final : Backend {
  // These first four are filled in by a test before the command that reads them and are used
  // without the lock.
  Inventory inv;
  std::map<uint32_t, std::string> images;
  std::map<uint32_t, uint32_t> parents;
  uint32_t self = 100;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Target> opened;
  std::deque<std::shared_ptr<Script>> scripts;  // one per open, in order
  std::string open_fails;                       // when set, open fails with it
  bool hold_open = false;                       // open blocks until released

  Inventory inventory() override { return inv; }
  std::optional<std::string> image_path(uint32_t pid) override {
    auto it = images.find(pid);
    return it == images.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // A process that is not in the map has parent 1, so a walk up its ancestors ends outside our own
  // tree.
  std::optional<uint32_t> parent_pid(uint32_t pid) override {
    auto it = parents.find(pid);
    return it == parents.end() ? std::optional<uint32_t>(1) : std::optional<uint32_t>(it->second);
  }
  uint32_t own_pid() override { return self; }

  // Runs on the capture thread, whose name it passes on to the script. The target is recorded
  // before the hold and the failure, so opened also lists attempts that did not succeed. Linux
  // thread names take at most 16 bytes with their terminator, so the buffer is large enough.
  std::unique_ptr<Stream> open(const Target& t) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lk(mu);
    opened.push_back(t);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold_open; });
    if (!open_fails.empty()) throw CaptureFailure(open_fails);
    // Without a script the stream gets an empty one and behaves as a silent source.
    auto s = scripts.empty() ? std::make_shared<Script>() : scripts.front();
    if (!scripts.empty()) scripts.pop_front();
    s->thread_name = name;
    return std::make_unique<ScriptedStream>(s);
  }
  void release() {
    {
      std::lock_guard lk(mu);
      hold_open = false;
    }
    cv.notify_all();
  }
  // Scripts are handed out in the order they were added, one for each open that succeeds; a failed
  // open throws before it takes one.
  std::shared_ptr<Script> add_script() {
    auto s = std::make_shared<Script>();
    std::lock_guard lk(mu);
    scripts.push_back(s);
    return s;
  }
};

/// What the capture threads sent, per channel id.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::vector<std::vector<uint8_t>>> chunks;
  std::vector<std::string> lost;
  std::vector<std::string> errors;

  // The recorder has to be owned by a shared_ptr, as in Host, because shared_from_this throws
  // otherwise.
  tavro::audio::CaptureSinks sinks(uint64_t ch) {
    // Capture threads may outlive a test's host: they keep the recorder alive.
    tavro::audio::CaptureSinks s;
    s.send = [self = shared_from_this(), ch](const uint8_t* d, std::size_t n) {
      std::lock_guard lk(self->mu);
      self->chunks[ch].emplace_back(d, d + n);
      self->cv.notify_all();
    };
    s.lost = [self = shared_from_this()](const std::string& m) {
      std::lock_guard lk(self->mu);
      self->lost.push_back(m);
      self->cv.notify_all();
    };
    // This one does not notify, so a test should not wait on errors alone; the tests wait for
    // something else or sleep before they read it.
    s.error_line = [self = shared_from_this()](const std::string& m) {
      std::lock_guard lk(self->mu);
      self->errors.push_back(m);
    };
    return s;
  }
  // The predicate runs with mu held and may read the fields directly, but it must not call
  // count(), which takes the same lock.
  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds within = 3000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return p(); });
  }
  std::size_t count(uint64_t ch) {
    std::lock_guard lk(mu);
    return chunks[ch].size();
  }
};

// The real audio commands on an app of their own, with the fake backend and the recorder wired in.
// Both are shared pointers, so the command services hold their own reference to them.
struct Host {
  fw::App app;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<int64_t>> clock_ms = std::make_shared<std::atomic<int64_t>>(0);

  explicit Host(bool fake_clock = false) {
    app.manage(std::make_shared<tavro::AudioState>());
    tavro::AudioServices s;
    s.backend = backend;
    if (fake_clock) {
      // Each look at the clock moves it on by one second.
      auto t0 = std::chrono::steady_clock::now();
      // fetch_add returns the value before the addition, so the first look gives t0 + 1 s, the
      // second t0 + 2 s, and so on. The counter is atomic since more than one thread may look.
      s.timing.now = [t0, c = clock_ms] { return t0 + std::chrono::milliseconds(c->fetch_add(1000) + 1000); };
    }
    // The channel id from the request picks the recorder's list, so two captures on different
    // channels can be told apart.
    s.sinks = [r = rec](fw::App&, const fw::ChannelRef& ch) { return r->sinks(ch.id); };
    tavro::register_audio_commands(app.dispatcher(), std::move(s));
  }

  // Waits for the reply, which may come from another thread. The callback shares ownership of the
  // promise, so a reply later than the 20 s still has somewhere to go.
  Outcome call(const std::string& cmd, json args = json::object()) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    fw::Request r;
    r.cmd = cmd;
    r.args = std::move(args);
    r.label = "main";
    app.dispatch_request(std::move(r), [p](Outcome o) { p->set_value(std::move(o)); });
    if (f.wait_for(20s) != std::future_status::ready) return Outcome::failure("no reply");
    return f.get();
  }
  Outcome start(const std::string& id, uint64_t ch = 1) {
    // A channel travels in the arguments as an object with the one key __channel__ that holds its
    // id.
    return call("audio_start", {{"sourceId", id}, {"pcm", {{"__channel__", ch}}}});
  }
};

}  // namespace

TEST(AudioNaming, ProgramNames) {
  // The rows fix these rules: the name is what follows the last slash or backslash, one .exe or
  // .EXE is cut off but the mixed Setup.Exe is kept, and the first character goes to upper case by
  // Unicode rules while the rest stays. When nothing is left, the process id 7 is used.
  struct Case {
    std::optional<std::string> path;
    std::string name;
  } cases[] = {
      {"/usr/bin/player.exe", "Player"},
      {"C:\\Games\\tool.EXE", "Tool"},
      {"/opt/Setup.Exe", "Setup.Exe"},
      {"/opt/app/.exe", "PID 7"},
      {"/usr/bin/", "PID 7"},
      {std::nullopt, "PID 7"},
      {"/usr/bin/firefox-esr", "Firefox-esr"},
      {"/usr/lib/paplay", "Paplay"},
      {"/usr/bin/VLC", "VLC"},
      {"/usr/bin/istanbul", "Istanbul"},
      {"/opt/\xc3\xa9" "clair", "\xc3\x89" "clair"},          // éclair -> Éclair
      {"/opt/\xc3\x9f" "tool", "SStool"},                      // ß becomes two characters
      {"/opt/\xef\xac\x81" "le", "FIle"},                      // the ligature fi
      {"/opt/\xff" "ab", "\xef\xbf\xbd" "ab"},                 // invalid byte replaced
      {"/opt/\xe9\x9f\xb3" "x.exe", "\xe9\x9f\xb3" "x"},       // no case: unchanged
      {"player.exe.exe", "Player.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavro::audio::program_name(7, c.path), c.name) << c.path.value_or("<none>");
}

TEST(AudioSources, ListOrderDedupAndOwnProcessTree) {
  Host h;
  auto& b = *h.backend;
  b.inv.devices = {{"alsa_input.usb-mic", "USB Mic"}, {"remap_in", "Line In"}};
  // 0: system sounds; 100: us; 101: our web view, a child of ours; 102: its child.
  b.inv.stream_pids = {0, 50, 100, 50, 101, 60, 102, 70};
  // 102 leads through 101 to our own 100, so both are left out, which takes a walk of more than
  // one step. 70 is a child of 50, another program, and stays. 50 plays two streams but is listed
  // once.
  b.parents = {{101, 100}, {102, 101}, {50, 1}, {60, 1}, {70, 50}};
  b.images = {{50, "/usr/bin/player.exe"}, {70, "/usr/bin/mpv"}};
  Outcome o = h.call("audio_list_sources");
  ASSERT_TRUE(o.ok) << o.error;
  json want = json::array({
      {{"id", "system"}, {"name", "System Audio"}, {"is_default", true}},
      {{"id", "cap:alsa_input.usb-mic"}, {"name", "USB Mic"}, {"is_default", false}},
      {{"id", "cap:remap_in"}, {"name", "Line In"}, {"is_default", false}},
      {{"id", "pid:50"}, {"name", "Player"}, {"is_default", false}},
      {{"id", "pid:60"}, {"name", "PID 60"}, {"is_default", false}},
      {{"id", "pid:70"}, {"name", "Mpv"}, {"is_default", false}},
  });
  // The order is part of the check: the system entry, then the devices, then the programs as they
  // were first seen. 60 has no image path and is named by its process id.
  EXPECT_EQ(o.value, want);

  b.inv = {};
  o = h.call("audio_list_sources");
  EXPECT_EQ(o.value, json::array({{{"id", "system"}, {"name", "System Audio"}, {"is_default", true}}}));
}

TEST(AudioSources, SourceIds) {
  // Whatever cannot be read falls back to the system sound rather than failing. A plus sign before
  // the number is accepted, 4294967296 no longer fits 32 bits, and the prefix must be in lower
  // case. An empty device name after cap: is still a device.
  struct Case {
    const char* id;
    TargetKind kind;
    uint32_t pid;
    const char* device;
  } cases[] = {
      {"system", TargetKind::System, 0, ""},
      {"pid:1234", TargetKind::Program, 1234, ""},
      {"pid:+1234", TargetKind::Program, 1234, ""},
      {"pid:4294967295", TargetKind::Program, 4294967295u, ""},
      {"pid:4294967296", TargetKind::System, 0, ""},
      {"pid:abc", TargetKind::System, 0, ""},
      {"pid:", TargetKind::System, 0, ""},
      {"pid:+", TargetKind::System, 0, ""},
      {"pid:-5", TargetKind::System, 0, ""},
      {"pid: 5", TargetKind::System, 0, ""},
      {"pid:5x", TargetKind::System, 0, ""},
      {"cap:alsa_input.pci", TargetKind::Device, 0, "alsa_input.pci"},
      {"cap:", TargetKind::Device, 0, ""},
      {"Cap:x", TargetKind::System, 0, ""},
      {"whatever", TargetKind::System, 0, ""},
  };
  for (const auto& c : cases) {
    Target t = tavro::audio::parse_source_id(c.id);
    EXPECT_EQ(t.kind, c.kind) << c.id;
    EXPECT_EQ(t.pid, c.pid) << c.id;
    EXPECT_EQ(t.device, c.device) << c.id;
  }
}

TEST(AudioCapture, ExactChunksFromOddPacketSizes) {
  Host h;
  auto s = h.backend->add_script();
  // Packets of uneven size, pushed before the start, so that chunk borders and packet borders do
  // not keep in step.
  const std::size_t sizes[] = {1000, 2504, 8, 3840, 7000, 984, 3832, 16, 11520, 2560};
  std::size_t total = 0;
  for (auto n : sizes) {
    s->push({n, ""});
    total += n;
  }
  Outcome o = h.start("system");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, (json{{"sample_rate", 48000}, {"channels", 2}}));
  // The steps add up to 33264 bytes. Integer division leaves out a tail that does not fill a
  // chunk, and such a tail must not be sent, not even at the stop.
  const std::size_t want = total / kChunkBytes;
  ASSERT_TRUE(h.rec->wait([&] { return h.rec->chunks[1].size() >= want; }));
  // Gives a surplus chunk time to arrive; without this pause the exact count below could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.call("audio_stop").ok);
  ASSERT_TRUE(s->wait_destroyed(1s));
  std::lock_guard lk(h.rec->mu);
  auto& got = h.rec->chunks[1];
  ASSERT_EQ(got.size(), want);
  std::size_t i = 0;
  for (auto& c : got) {
    ASSERT_EQ(c.size(), kChunkBytes);
    // i counts on across the chunks, and the cast wraps at 256 just as the script's counter does,
    // so the first wrong byte is the one named.
    for (uint8_t v : c) ASSERT_EQ(v, static_cast<uint8_t>(i++)) << "byte " << i;
  }
  EXPECT_EQ(s->thread_name, "tavro-audio");
  EXPECT_EQ(h.backend->opened.at(0).kind, TargetKind::System);
  EXPECT_TRUE(h.rec->lost.empty());
  EXPECT_TRUE(h.rec->errors.empty());
}

TEST(AudioCapture, SilentSourceStopsWithinHalfASecond) {
  Host h;
  auto s = h.backend->add_script();  // delivers nothing, like an idle loopback
  ASSERT_TRUE(h.start("pid:+4321").ok);
  // The start answers only after the open has succeeded, so the target is already there to read.
  EXPECT_EQ(h.backend->opened.at(0).kind, TargetKind::Program);
  EXPECT_EQ(h.backend->opened.at(0).pid, 4321u);
  std::this_thread::sleep_for(700ms);  // well into a wait
  auto stop_at = std::chrono::steady_clock::now();
  Outcome o = h.call("audio_stop");
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  ASSERT_TRUE(s->wait_destroyed(2s));
  // A stop does not wake a pump that is waiting, so up to 500 ms can pass before the thread sees
  // it. The other 60 ms are for closing the stream.
  EXPECT_LE(s->destroyed_at - stop_at, 560ms);
  EXPECT_EQ(s->last_wait, 500ms);
  // A pump that delivers nothing must not send an empty chunk.
  EXPECT_EQ(h.rec->count(1), 0u);
  // Nothing running: still null.
  o = h.call("audio_stop");
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
}

TEST(AudioCapture, FailureDuringSetupReachesTheStarterOnly) {
  struct Case {
    const char* id;
    std::string fail;
  } cases[] = {{"cap:nope", "capture device not found: nope"}, {"system", "Connection refused"}};
  for (const auto& c : cases) {
    Host h;
    h.backend->open_fails = c.fail;
    Outcome o = h.start(c.id);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.fail);
    // The error line comes from the capture thread and may be written after the starter has its
    // reply.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(h.rec->mu);
    EXPECT_EQ(h.rec->errors, std::vector<std::string>{"[audio] capture thread ended: " + c.fail});
    // No loss is reported, since the capture had not begun; the starter learns of the failure from
    // its reply.
    EXPECT_TRUE(h.rec->lost.empty());
    // The failed start's flag stays until the page's roll-back stops it.
    auto& st = h.app.state<tavro::AudioState>();
    {
      // The lock is held for this block only, because the audio_stop below clears the same
      // capture.
      std::lock_guard slk(st.mu);
      ASSERT_TRUE(st.capture.has_value());
      EXPECT_TRUE(st.capture->running->load());
    }
    EXPECT_TRUE(h.call("audio_stop").ok);
    std::lock_guard slk(st.mu);
    EXPECT_FALSE(st.capture.has_value());
  }
}

TEST(AudioCapture, DeadlineOnInjectedClockThenLateStartStreamsUntilStopped) {
  Host h(true);
  // Set before the start, so that the capture thread stays inside open() and cannot report that it
  // is ready.
  h.backend->hold_open = true;
  auto s = h.backend->add_script();
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = h.start("system");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "timed out starting audio capture");
  // Twelve seconds on the injected clock at one second per 50 ms poll.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);

  // The thread was still setting up; once it starts it streams until its flag drops.
  h.backend->release();
  // It does not matter whether the stream exists yet, because the step stays in the script until a
  // pump takes it.
  s->push({kChunkBytes * 2, ""});
  ASSERT_TRUE(h.rec->wait([&] { return h.rec->chunks[1].size() == 2; }));
  // The start that timed out is still the registered capture, which is why a stop can reach it.
  EXPECT_TRUE(h.call("audio_stop").ok);
  ASSERT_TRUE(s->wait_destroyed(1s));
  EXPECT_TRUE(h.rec->lost.empty());
}

TEST(AudioCapture, FailureWhileStreamingGivesOneLossAndOneErrorLine) {
  Host h;
  auto s = h.backend->add_script();
  ASSERT_TRUE(h.start("cap:usb").ok);
  s->push({kChunkBytes, ""});
  // Too few bytes for a second chunk. They are discarded when the next step fails, so one chunk is
  // all that arrives.
  s->push({100, ""});
  s->push({0, "No such entity"});
  ASSERT_TRUE(h.rec->wait([&] { return !h.rec->lost.empty(); }));
  ASSERT_TRUE(s->wait_destroyed(1s));
  // Leaves time for a second loss or error line, which the exact comparisons below would then
  // catch.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(h.rec->mu);
  EXPECT_EQ(h.rec->lost, std::vector<std::string>{"No such entity"});
  EXPECT_EQ(h.rec->errors, std::vector<std::string>{"[audio] capture thread ended: No such entity"});
  EXPECT_EQ(h.rec->chunks[1].size(), 1u);
}

TEST(AudioCapture, NewStartWhileOneRunsStopsTheOld) {
  Host h;
  // The order counts: the first open takes first and the restart takes second.
  auto first = h.backend->add_script();
  auto second = h.backend->add_script();
  ASSERT_TRUE(h.start("system", 1).ok);
  first->push({kChunkBytes, ""});
  ASSERT_TRUE(h.rec->wait([&] { return h.rec->chunks[1].size() == 1; }));

  auto restart_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.start("pid:77", 2).ok);
  ASSERT_TRUE(first->wait_destroyed(2s));
  // The same limit as for a stop: one pump of up to 500 ms and a little time to close.
  EXPECT_LE(first->destroyed_at - restart_at, 560ms);
  first->push({kChunkBytes, ""});  // too late: its thread has gone
  second->push({kChunkBytes * 3, ""});
  ASSERT_TRUE(h.rec->wait([&] { return h.rec->chunks[2].size() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.rec->count(1), 1u);
  EXPECT_FALSE(second->destroyed);
  EXPECT_TRUE(h.call("audio_stop").ok);
  ASSERT_TRUE(second->wait_destroyed(1s));
  std::lock_guard lk(h.rec->mu);
  // A capture that is replaced ends as quietly as one that is stopped, with no loss and no error
  // line.
  EXPECT_TRUE(h.rec->lost.empty());
  EXPECT_TRUE(h.rec->errors.empty());
}

TEST(AudioCapture, ArgumentErrors) {
  Host h;
  Outcome o = h.call("audio_start", {{"pcm", {{"__channel__", 1}}}});
  EXPECT_EQ(o.error,
            "invalid args `sourceId` for command `audio_start`: command audio_start missing required key sourceId");
  o = h.call("audio_start", {{"sourceId", "system"}});
  EXPECT_EQ(o.error, "invalid args `pcm` for command `audio_start`: command audio_start missing required key pcm");
  // Both calls were refused over their arguments, before a device was touched.
  EXPECT_TRUE(h.backend->opened.empty());
}

namespace {

using HeldExecutor = tavro::testing::QueueExecutor;

}  // namespace

TEST(AudioCapture, StopSentAfterAStartWinsEvenBeforeTheStartRuns) {
  // The start's task is held back, as a busy pool would; the page's stop comes next.
  Host h;
  HeldExecutor held;
  // A second dispatcher on the same app: the commands share the host's AudioState, but their tasks
  // go to an executor that the test controls.
  fw::Dispatcher d(&h.app);
  d.set_executors(&held, &held);
  tavro::AudioServices s;
  s.backend = h.backend;
  s.sinks = [r = h.rec](fw::App&, const fw::ChannelRef& ch) { return r->sinks(ch.id); };
  tavro::register_audio_commands(d, std::move(s));

  // Empty until the reply comes, so the test can tell a command that has not answered from one
  // that failed.
  std::optional<Outcome> started, stopped;
  auto request = [](std::string cmd, json args) {
    fw::Request r;
    r.cmd = std::move(cmd);
    r.args = std::move(args);
    r.label = "main";
    return r;
  };
  // Puts the start in the held queue and returns; its reply can come no earlier than run_all().
  d.dispatch(request("audio_start", {{"sourceId", "system"}, {"pcm", {{"__channel__", uint64_t{1}}}}}),
             [&](Outcome o) { started = std::move(o); });
  d.dispatch(request("audio_stop", json::object()), [&](Outcome o) { stopped = std::move(o); });
  // The stop has answered although the queue has not been run, so it does not pass through the
  // held executor and can overtake the start.
  ASSERT_TRUE(stopped && stopped->ok);
  EXPECT_FALSE(started) << "the start has not run yet";
  // The start runs now, after the stop, and has to notice that a stop was sent later than itself
  // even though no capture was there to be stopped.
  held.run_all();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error, "audio capture stopped before it started");
  std::lock_guard lk(h.backend->mu);
  EXPECT_TRUE(h.backend->opened.empty()) << "no capture was opened for the overtaken start";
  std::lock_guard lk2(h.app.state<tavro::AudioState>().mu);
  // The overtaken start must leave no capture behind in the state either.
  EXPECT_FALSE(h.app.state<tavro::AudioState>().capture.has_value());
}
