#include "audio/commands.hpp"

#include "framework/io.hpp"

#include "audio/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>

namespace tavro {

namespace {

using fw::ArgType;
using fw::Kind;

constexpr const char* kStoppedBeforeStart = "audio capture stopped before it started";

audio::CaptureSinks app_sinks(fw::App& app, const fw::ChannelRef& ch) {
  audio::CaptureSinks s;
  fw::App* a = &app;  // the application outlives every capture thread: the process ends with it
  s.send = [a, ch](const uint8_t* data, std::size_t n) { a->channel_send(ch, data, n); };
#ifdef TAVRO_TEST_HOOKS
  // Latency measurements: the wall-clock time at which each chunk left the capture thread.
  if (const char* trace = std::getenv("TAVRO_AUDIO_TRACE"); trace && *trace) {
    std::shared_ptr<FILE> f(std::fopen(trace, "a"), [](FILE* p) {
      if (p) std::fclose(p);
    });
    if (f) {
      auto seq = std::make_shared<uint64_t>(0);
      s.send = [a, ch, f, seq](const uint8_t* data, std::size_t n) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::fprintf(f.get(), "%llu %lld\n", static_cast<unsigned long long>((*seq)++),
                     static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000);
        std::fflush(f.get());
        a->channel_send(ch, data, n);
      };
    }
  }
#endif
  s.lost = [a](const std::string& msg) { a->emit_to("main", "audio-lost", msg); };
  s.error_line = fw::stderr_line;
  return s;
}

}  // namespace

fw::ordered_json to_json(const audio::AudioSource& s) {
  fw::ordered_json r;
  r["id"] = s.id;
  r["name"] = s.name;
  r["is_default"] = s.is_default;
  return r;
}

void register_audio_commands(fw::Dispatcher& d) {
  AudioServices s;
  s.backend = audio::make_pulse_backend();
  register_audio_commands(d, std::move(s));
}

void register_audio_commands(fw::Dispatcher& d, AudioServices services) {
  if (!services.sinks) services.sinks = app_sinks;
  auto sv = std::make_shared<const AudioServices>(std::move(services));

  d.add({"audio_list_sources", Kind::Blocking, {}, [sv](fw::Invocation&) -> fw::Value {
           // The listing runs on a thread of its own, so a fault in it costs the list and
           // never the pool thread.
           std::vector<audio::AudioSource> list;
           bool ok = false;
           std::thread th;
           try {
             th = std::thread([&] {
               try {
                 list = audio::list_sources(*sv->backend);
                 ok = true;
               } catch (...) {
               }
             });
           } catch (const std::exception& e) {
             throw fw::CommandError(e.what());
           }
           th.join();
           fw::ordered_json out = fw::ordered_json::array();
           if (!ok) return out;
           for (const auto& src : list) out.push_back(to_json(src));
           return out;
         }});

  fw::Command start{"audio_start",
         Kind::Blocking,
         {{"sourceId", ArgType::String}, {"pcm", ArgType::Channel}},
         [sv](fw::Invocation& inv) -> fw::Value {
           fw::App& app = inv.app();
           auto running = std::static_pointer_cast<std::atomic<bool>>(inv.prepared);
           // A stop (or a newer start) that the page sent after this start has already
           // lowered the flag: nothing is started for it.
           if (!running->load(std::memory_order_acquire)) throw fw::CommandError(kStoppedBeforeStart);
           try {
             audio::start_capture(sv->backend, inv.str("sourceId"), sv->sinks(app, inv.channel("pcm")), running,
                                  sv->timing);
           } catch (const std::exception& e) {
             // The flag stays installed: the page's roll-back calls audio_stop.
             throw fw::CommandError(e.what());
           }
           fw::ordered_json started;
           started["sample_rate"] = audio::kSampleRate;
           started["channels"] = audio::kChannels;
           return started;
         }};
  // The flag is swapped when the request is dispatched, in the page's order, so that a stop
  // sent after this start always wins, even when this start's task has not begun yet.
  start.at_dispatch = [](fw::Invocation& inv) {
    auto& state = inv.app().state<AudioState>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    {
      std::lock_guard lk(state.mu);
      if (state.capture) state.capture->running->store(false, std::memory_order_release);
      state.capture = AudioCapture{running};
    }
    inv.prepared = running;
  };
  d.add(std::move(start));

  d.add({"audio_stop", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           auto& state = inv.app().state<AudioState>();
           std::optional<AudioCapture> taken;
           {
             std::lock_guard lk(state.mu);
             taken.swap(state.capture);
           }
           if (taken) taken->running->store(false, std::memory_order_release);
           return nullptr;
         }});
}

}  // namespace tavro
