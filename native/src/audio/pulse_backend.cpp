// The sound server through libpulse: PulseAudio itself, or PipeWire's PulseAudio server.
// Each listing and each capture has its own connection and its own single-threaded main
// loop, run by the calling thread, so nothing here is shared between threads.
#include "audio/backend.hpp"
#include "audio/program_mix.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>

namespace tavro::audio {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A server that neither connects nor fails within this time is treated as failed.
constexpr milliseconds kServerWait{10000};
// A program's streams are mixed on one timeline: a lagging stream is waited for up to two
// chunks, and one that missed more than ten is taken as quiet until it delivers again.
constexpr std::size_t kMixWaitBytes = kChunkBytes * 2;
constexpr std::size_t kMixIdleBytes = kChunkBytes * 10;

std::optional<uint32_t> proc_parent(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields resume after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long long ppid = -1;
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  return static_cast<uint32_t>(ppid);
}

// Whether a process is still running: a zombie has ended, only its parent has not yet read
// its status.
bool proc_running(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// How often a followed program is looked for among the running processes.
constexpr milliseconds kProgramCheck{250};

std::optional<uint32_t> stream_pid(const pa_proplist* props) {
  const char* v = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(n);
}

/// Runs a libpulse callback's body. No exception may unwind through libpulse's C frames:
/// the first failure is kept in `error` and raised by the loop's caller afterwards.
template <class F>
void guarded(std::string& error, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what()[0] ? e.what() : "sound server callback failed";
  } catch (...) {
    if (error.empty()) error = "sound server callback failed";
  }
}

/// One connection with its main loop.
class Connection {
 public:
  Connection() {
    ml_ = pa_mainloop_new();
    if (!ml_) throw CaptureFailure("cannot create the sound server loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "TAVRO Zive");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.tavro.zive");
    ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(ml_), "TAVRO Zive", props);
    pa_proplist_free(props);
    if (!ctx_) {
      pa_mainloop_free(ml_);
      throw CaptureFailure("cannot create a sound server context");
    }
  }
  ~Connection() {
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_mainloop_free(ml_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* ctx() const { return ctx_; }

  [[noreturn]] void fail() const { throw CaptureFailure(pa_strerror(pa_context_errno(ctx_))); }

  void check() {
    if (!callback_error.empty()) {
      std::string e = std::move(callback_error);
      callback_error.clear();
      throw CaptureFailure(e);
    }
    pa_context_state_t st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) fail();
  }

  /// The first failure inside a callback of this connection (see guarded()).
  std::string callback_error;

  /// Runs the loop once: waits at most `wait` for an event, then dispatches what came.
  void iterate(milliseconds wait) {
    if (pa_mainloop_prepare(ml_, static_cast<int>(wait.count() * 1000)) < 0 || pa_mainloop_poll(ml_) < 0 ||
        pa_mainloop_dispatch(ml_) < 0)
      throw CaptureFailure("the sound server loop stopped");
  }

  template <class Done>
  void run_until(Done done) {
    auto deadline = steady_clock::now() + kServerWait;
    while (!done()) {
      check();
      if (steady_clock::now() >= deadline) throw CaptureFailure(pa_strerror(PA_ERR_TIMEOUT));
      iterate(milliseconds(100));
    }
  }

  void connect() {
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) fail();
    run_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; });
  }

  void wait(pa_operation* op) {
    if (!op) fail();
    try {
      run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    } catch (...) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      throw;
    }
    pa_operation_unref(op);
  }

  /// For operations whose answer arrives through a callback later on.
  void detach(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

/// What a listing callback fills, with the connection that keeps its failure.
template <class T>
struct Listing {
  Connection* conn;
  std::vector<T> items;
};

std::vector<CaptureDevice> list_inputs(Connection& c) {
  Listing<CaptureDevice> out{&c, {}};
  c.wait(pa_context_get_source_info_list(
      c.ctx(),
      [](pa_context*, const pa_source_info* i, int eol, void* user) {
        auto* l = static_cast<Listing<CaptureDevice>*>(user);
        guarded(l->conn->callback_error, [&] {
          if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
          const char* desc = i->description && *i->description ? i->description : i->name;
          l->items.push_back({i->name, desc});
        });
      },
      &out));
  c.check();
  return std::move(out.items);
}

/// One record stream and what it delivered since the last pump.
struct Tap {
  pa_stream* s = nullptr;
  std::string* callback_error = nullptr;  // the connection's
  uint32_t sink_input = PA_INVALID_INDEX;  // for a program's stream
  MixTap mix;
  bool failed = false;
  std::string error;

  Tap() = default;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  ~Tap() { close(); }

  void close() {
    if (!s) return;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
  }
};

class PulseStream final : public Stream {
 public:
  explicit PulseStream(const Target& t) : target_(t) {
    conn_.connect();
    switch (t.kind) {
      case TargetKind::System:
        // The monitor of whatever output is the default when the capture starts. Pinned: a
        // server that rescues streams of a removed output would move it to a microphone.
        open_single("@DEFAULT_MONITOR@", PA_STREAM_DONT_MOVE);
        break;
      case TargetKind::Device: {
        auto inputs = list_inputs(conn_);
        bool found = std::any_of(inputs.begin(), inputs.end(), [&](const CaptureDevice& d) { return d.id == t.device; });
        if (!found) throw CaptureFailure("capture device not found: " + t.device);
        // An unplugged device ends the capture instead of moving it to another microphone.
        open_single(t.device.c_str(), PA_STREAM_DONT_MOVE);
        break;
      }
      case TargetKind::Program:
        follow_program();
        break;
    }
  }


  void pump(std::vector<uint8_t>& queue, milliseconds max_wait) override {
    conn_.iterate(max_wait);
    conn_.check();
    if (target_.kind == TargetKind::Program) {
      reattach_failed();
      program_still_there();
    } else if (taps_.front()->failed) {
      throw CaptureFailure(taps_.front()->error);
    }
    mix_into(queue);
  }

 private:
  static void on_read(pa_stream* s, size_t, void* user) {
    auto* tap = static_cast<Tap*>(user);
    guarded(*tap->callback_error, [&] { read_available(s, tap); });
  }

  static void read_available(pa_stream* s, Tap* tap) {
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        tap->failed = true;
        tap->error = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        return;
      }
      if (n == 0) return;
      if (data) {
        auto* p = static_cast<const uint8_t*>(data);
        tap->mix.buf.insert(tap->mix.buf.end(), p, p + n);
      } else {
        tap->mix.buf.insert(tap->mix.buf.end(), n, 0);  // a hole in the stream is silence
      }
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* user) {
    auto* tap = static_cast<Tap*>(user);
    guarded(*tap->callback_error, [&] {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        tap->failed = true;
        int err = pa_context_errno(pa_stream_get_context(s));
        tap->error = err ? pa_strerror(err) : "the sound server ended the stream";
      }
    });
  }

  Tap& add_tap(uint32_t sink_input, const char* device, pa_stream_flags_t extra) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kSampleRate, static_cast<uint8_t>(kChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* s = pa_stream_new(conn_.ctx(), "TAVRO Zive capture", &ss, &map);
    if (!s) conn_.fail();
    std::unique_ptr<Tap> tap;
    try {
      tap = std::make_unique<Tap>();
    } catch (...) {
      pa_stream_unref(s);
      throw;
    }
    tap->s = s;
    tap->callback_error = &conn_.callback_error;
    tap->sink_input = sink_input;
    pa_stream_set_read_callback(s, on_read, tap.get());
    pa_stream_set_state_callback(s, on_state, tap.get());
    if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, sink_input) < 0) conn_.fail();
    // 10 ms fragments: the server hands over audio as soon as one chunk is there.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kChunkBytes);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | extra);
    if (pa_stream_connect_record(s, device, &attr, flags) < 0) conn_.fail();
    taps_.push_back(std::move(tap));
    return *taps_.back();
  }

  void open_single(const char* device, pa_stream_flags_t extra) {
    Tap& tap = add_tap(PA_INVALID_INDEX, device, extra);
    conn_.run_until([&] {
      if (tap.failed) throw CaptureFailure(tap.error);
      return pa_stream_get_state(tap.s) == PA_STREAM_READY;
    });
  }

  // A program is followed through its streams: each one it (or a child) opens is tapped
  // as it appears, and a stream closed and reopened is picked up again.
  void follow_program() {
    pa_context_set_subscribe_callback(
        conn_.ctx(),
        [](pa_context* c, pa_subscription_event_type_t ev, uint32_t idx, void* user) {
          auto* self = static_cast<PulseStream*>(user);
          guarded(self->conn_.callback_error, [&] {
            if ((ev & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
            if ((ev & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) return;
            self->conn_.detach(pa_context_get_sink_input_info(c, idx, on_sink_input, self));
          });
        },
        this);
    conn_.wait(pa_context_subscribe(conn_.ctx(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
    conn_.wait(pa_context_get_sink_input_info_list(conn_.ctx(), on_sink_input, this));
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* user) {
    if (eol || !i) return;
    auto* self = static_cast<PulseStream*>(user);
    guarded(self->conn_.callback_error, [&] {
      for (auto& tap : self->taps_)
        if (tap->sink_input == i->index && !tap->failed) return;
      auto pid = stream_pid(i->proplist);
      if (!pid || !descends_from(*pid, self->target_.pid, proc_parent)) return;
      try {
        self->add_tap(i->index, nullptr, PA_STREAM_NOFLAGS);
      } catch (const CaptureFailure&) {
        self->conn_.check();  // a refused stream is skipped unless the connection itself died
      }
    });
  }

  void reattach_failed() {
    for (auto it = taps_.begin(); it != taps_.end();) {
      if (!(*it)->failed) {
        ++it;
        continue;
      }
      uint32_t idx = (*it)->sink_input;
      it = taps_.erase(it);
      // A stream moved to another output loses its tap; it is tapped again there.
      conn_.detach(pa_context_get_sink_input_info(conn_.ctx(), idx, on_sink_input, this));
    }
  }

  // A program that has gone (closed, crashed, or closed to be started again under a new
  // process) will never play into this capture again: the capture ends, so that the page
  // learns of it instead of listening to silence. Its children keep the capture going while
  // they still have a stream open; a program that only closed its stream is waited for.
  void program_still_there() {
    auto now = steady_clock::now();
    if (now < next_program_check_) return;
    next_program_check_ = now + kProgramCheck;
    if (taps_.empty() && !proc_running(target_.pid)) throw CaptureFailure("the program has ended");
  }

  void mix_into(std::vector<uint8_t>& queue) {
    mix_ptrs_.clear();
    for (auto& t : taps_) mix_ptrs_.push_back(&t->mix);
    mix_taps(mix_ptrs_, queue, kFrameBytes, kMixWaitBytes, kMixIdleBytes);
  }

  Target target_;
  Connection conn_;
  std::list<std::unique_ptr<Tap>> taps_;
  std::vector<MixTap*> mix_ptrs_;
  steady_clock::time_point next_program_check_{};
};

class PulseBackend final : public Backend {
 public:
  Inventory inventory() override {
    Inventory inv;
    try {
      Connection c;
      c.connect();
      try {
        inv.devices = list_inputs(c);
      } catch (const CaptureFailure&) {
        inv.devices.clear();
      }
      try {
        Listing<uint32_t> pids{&c, {}};
        c.wait(pa_context_get_sink_input_info_list(
            c.ctx(),
            [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
              auto* l = static_cast<Listing<uint32_t>*>(user);
              guarded(l->conn->callback_error, [&] {
                if (eol || !i) return;
                l->items.push_back(stream_pid(i->proplist).value_or(0));
              });
            },
            &pids));
        c.check();
        inv.stream_pids = std::move(pids.items);
      } catch (const CaptureFailure&) {
        inv.stream_pids.clear();
      }
    } catch (const CaptureFailure&) {
      // no server: only the system entry
    }
    return inv;
  }

  std::optional<std::string> image_path(uint32_t pid) override {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    // A program updated while it runs still plays under its own name.
    constexpr const char* kDeleted = " (deleted)";
    if (buf.size() > std::strlen(kDeleted) && buf.compare(buf.size() - std::strlen(kDeleted), std::string::npos, kDeleted) == 0)
      buf.resize(buf.size() - std::strlen(kDeleted));
    return buf;
  }

  std::optional<uint32_t> parent_pid(uint32_t pid) override { return proc_parent(pid); }

  uint32_t own_pid() override { return static_cast<uint32_t>(getpid()); }

  std::unique_ptr<Stream> open(const Target& target) override { return std::make_unique<PulseStream>(target); }
};

}  // namespace

std::shared_ptr<Backend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace tavro::audio
