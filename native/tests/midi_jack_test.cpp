// The RtMidi backend end to end over a dummy JACK server started by the test: the machines
// that run the tests have no sound hardware, so no ALSA sequencer.
#include "midi/backend.hpp"

#include <RtMidi.h>
#include <jack/jack.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;
using tavro::midi::Api;
using tavro::midi::PortRef;

namespace {

/// A private dummy JACK server, named after the process so that parallel runs never meet.
class JackServer {
 public:
  JackServer() {
    name_ = "tavro-midi-test-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    std::string n = name_;
    const char* argv[] = {"jackd", "-n", n.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "jackd", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!pid_) return;
    // The library reports every refused join while the server starts.
    jack_set_error_function([](const char*) {});
    // Up once a client can join it.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      jack_status_t st;
      if (jack_client_t* c = jack_client_open("probe", JackNoStartServer, &st)) {
        jack_client_close(c);
        up_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~JackServer() {
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }

 private:
  std::string name_;
  pid_t pid_ = 0;
  bool up_ = false;
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> messages;
  bool gone = false;

  template <class P>
  bool wait(P p, std::chrono::milliseconds within = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, p);
  }
};

}  // namespace

TEST(MidiJack, NotesArriveAndAVanishedSourceIsReported) {
  if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.up()) << "the dummy JACK server did not come up";
  auto backend = tavro::midi::make_rtmidi_backend(Api::Jack);

  auto pads = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "pads");
  pads->openVirtualPort("out");
  std::vector<PortRef> ports;
  for (int i = 0; i < 200; i++) {
    ports = backend->ports();
    if (!ports.empty()) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], (PortRef{"pads:out", ""}));

  // A port that is not there any more is refused by name.
  EXPECT_THROW(backend->open({"gone:out", ""}, "tavro-live-in", [](const uint8_t*, std::size_t) {}, [] {}),
               tavro::midi::OpenFailure);

  Seen seen;
  auto input = backend->open(
      ports[0], "tavro-live-in",
      [&](const uint8_t* b, std::size_t n) {
        {
          std::lock_guard lk(seen.mu);
          seen.messages.emplace_back(b, b + n);
        }
        seen.cv.notify_all();
      },
      [&] {
        {
          std::lock_guard lk(seen.mu);
          seen.gone = true;
        }
        seen.cv.notify_all();
      });

  // JACK connects the ports a moment after the opening: send until the first one lands.
  const std::vector<unsigned char> clock{0xF8};
  const std::vector<unsigned char> on{0x90, 36, 100};
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; i++) {
    pads->sendMessage(&clock);
    pads->sendMessage(&on);
    arrived = seen.wait([&] { return !seen.messages.empty(); }, 50ms);
  }
  ASSERT_TRUE(arrived);
  {
    std::lock_guard lk(seen.mu);
    // Timing messages are filtered out before the callback.
    for (const auto& m : seen.messages) EXPECT_EQ(m, (std::vector<uint8_t>{0x90, 36, 100}));
    EXPECT_FALSE(seen.gone);
  }

  // The controller goes away: its port leaves the server and the watch says so.
  pads.reset();
  EXPECT_TRUE(seen.wait([&] { return seen.gone; }));
  input.reset();
  EXPECT_TRUE(backend->ports().empty());
}
