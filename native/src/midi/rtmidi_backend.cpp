// RtMidi on the ALSA sequencer or JACK. RtMidi says nothing when a port leaves, so each
// open port has a watch of its own: the sequencer's announcements (ALSA) or the server's
// port registrations (JACK).
#include "midi/backend.hpp"

#include "framework/io.hpp"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tavro::midi {

namespace {

constexpr const char* kClientName = "TAVRO Zive";

// alsa-lib prints every failed open of the sequencer; a machine without one would repeat
// that at every re-listing.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

bool alsa_sequencer_present() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  return true;
}

const char* api_text(Api api) { return api == Api::Alsa ? "ALSA" : "JACK"; }

RtMidi::Api rt_api(Api api) { return api == Api::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

/// RtMidi's ALSA names end in the sequencer address ("Pads:Pads MIDI 1 24:0"); JACK names
/// are unique by themselves.
PortRef split_name(Api api, const std::string& full) {
  if (api == Api::Alsa) {
    auto sp = full.rfind(' ');
    if (sp != std::string::npos) {
      std::string addr = full.substr(sp + 1);
      auto colon = addr.find(':');
      bool numeric = colon != std::string::npos && colon > 0 && colon + 1 < addr.size();
      for (std::size_t i = 0; numeric && i < addr.size(); i++)
        if (i != colon && (addr[i] < '0' || addr[i] > '9')) numeric = false;
      if (numeric) return {full.substr(0, sp), addr};
    }
  }
  return {full, ""};
}

/// An RtMidi input whose errors never throw from its own threads; the last error text is
/// kept for the opening step.
struct RtIn {
  std::unique_ptr<RtMidiIn> in;
  std::shared_ptr<std::string> last_error = std::make_shared<std::string>();

  explicit RtIn(Api api) {
    in = std::make_unique<RtMidiIn>(rt_api(api), kClientName);
    in->setErrorCallback(
        [](RtMidiError::Type type, const std::string& text, void* user) {
          if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
            *static_cast<std::string*>(user) = text;
        },
        last_error.get());
  }

  std::vector<PortRef> ports(Api api) {
    std::vector<PortRef> out;
    unsigned n = in->getPortCount();
    for (unsigned i = 0; i < n; i++) out.push_back(split_name(api, in->getPortName(i)));
    return out;
  }
};

/// Waits for the sequencer to announce that the port or its client went away.
class AlsaWatch {
 public:
  AlsaWatch(int client, int port, GoneFn gone) : client_(client), port_(port), gone_(std::move(gone)) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
      seq_ = nullptr;
      throw std::runtime_error("no sequencer");
    }
    snd_seq_set_client_name(seq_, "TAVRO Zive watch");
    int me = snd_seq_create_simple_port(seq_, "announcements", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                        SND_SEQ_PORT_TYPE_APPLICATION);
    if (me < 0 || snd_seq_connect_from(seq_, me, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
      snd_seq_close(seq_);
      throw std::runtime_error("announcements unavailable");
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    th_ = std::thread([this] { loop(); });
  }
  ~AlsaWatch() {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
    th_.join();
    close(wake_);
    snd_seq_close(seq_);
  }

 private:
  bool still_there() {
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    return snd_seq_get_any_port_info(seq_, client_, port_, info) >= 0;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "midi-watch");
    // The port may have gone between the opening and this subscription.
    if (!still_there()) {
      gone_();
      return;
    }
    int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(n), POLLIN);
    fds[static_cast<std::size_t>(n)] = {wake_, POLLIN, 0};
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[static_cast<std::size_t>(n)].revents & POLLIN) return;
      snd_seq_event_t* ev = nullptr;
      int rc;
      while ((rc = snd_seq_event_input(seq_, &ev)) >= 0 || rc == -ENOSPC) {
        if (rc < 0 || !ev) continue;
        const bool port_exit = ev->type == SND_SEQ_EVENT_PORT_EXIT && ev->data.addr.client == client_ &&
                               ev->data.addr.port == port_;
        const bool client_exit = ev->type == SND_SEQ_EVENT_CLIENT_EXIT && ev->data.addr.client == client_;
        if (port_exit || client_exit) {
          gone_();
          return;
        }
      }
    }
  }

  int client_;
  int port_;
  GoneFn gone_;
  snd_seq_t* seq_ = nullptr;
  int wake_ = -1;
  std::thread th_;
};

/// Waits for the JACK server to unregister the source port.
class JackWatch {
 public:
  JackWatch(std::string port, GoneFn gone) : port_(std::move(port)), gone_(std::move(gone)) {
    jack_status_t status;
    client_ = jack_client_open("TAVRO Zive watch", JackNoStartServer, &status);
    if (!client_) throw std::runtime_error("no JACK server");
    jack_set_port_registration_callback(
        client_,
        [](jack_port_id_t, int registered, void* arg) {
          auto* self = static_cast<JackWatch*>(arg);
          if (registered) return;
          {
            std::lock_guard lk(self->mu_);
            self->changed_ = true;
          }
          self->cv_.notify_all();
        },
        this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      throw std::runtime_error("JACK watch inactive");
    }
    th_ = std::thread([this] { loop(); });
  }
  ~JackWatch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
    jack_deactivate(client_);
    jack_client_close(client_);
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "midi-watch");
    std::unique_lock lk(mu_);
    for (;;) {
      // The look-up runs here, never inside the server's callback.
      if (!jack_port_by_name(client_, port_.c_str())) {
        lk.unlock();
        gone_();
        return;
      }
      // A notification wakes it at once; the timeout covers one that came before the wait.
      cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return stop_ || changed_; });
      if (stop_) return;
      changed_ = false;
    }
  }

  std::string port_;
  GoneFn gone_;
  jack_client_t* client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool changed_ = false;
  bool stop_ = false;
  std::thread th_;
};

class RtInput final : public Input {
 public:
  RtInput(RtIn in, MessageFn fn) : in_(std::move(in)), fn_(std::make_unique<MessageFn>(std::move(fn))) {}
  ~RtInput() override {
    // The watch goes first: it may report while the port is being closed.
    alsa_watch_.reset();
    jack_watch_.reset();
    if (in_.in) {
      in_.in->cancelCallback();
      in_.in->closePort();
    }
  }
  MessageFn* fn() { return fn_.get(); }
  RtIn& in() { return in_; }
  std::unique_ptr<AlsaWatch> alsa_watch_;
  std::unique_ptr<JackWatch> jack_watch_;

 private:
  RtIn in_;
  std::unique_ptr<MessageFn> fn_;
};

class RtBackend final : public Backend {
 public:
  explicit RtBackend(Api api) : api_(api) {}

  std::vector<PortRef> ports() override {
    if (api_ == Api::Alsa && !alsa_sequencer_present()) return {};
    try {
      RtIn in(api_);
      return in.ports(api_);
    } catch (const std::exception&) {
      return {};
    }
  }

  std::unique_ptr<Input> open(const PortRef& port, const std::string& connection_name, MessageFn on_message,
                              GoneFn on_gone) override {
    const std::string api = api_text(api_);
    if (api_ == Api::Alsa && !alsa_sequencer_present())
      throw OpenFailure("could not create " + api + " MIDI input port (no sequencer)");
    std::unique_ptr<RtInput> input;
    try {
      input = std::make_unique<RtInput>(RtIn(api_), std::move(on_message));
    } catch (const std::exception& e) {
      throw OpenFailure("could not create " + api + " MIDI input port (" + e.what() + ")");
    }
    RtIn& in = input->in();
    // The port is looked up again by name and address: positions move as devices come and go.
    std::vector<PortRef> now = in.ports(api_);
    unsigned index = 0;
    while (index < now.size() && !(now[index] == port)) index++;
    if (index == now.size()) throw OpenFailure("invalid port");

    in.in->ignoreTypes(true, true, true);
    in.in->setCallback(
        [](double, std::vector<unsigned char>* msg, void* user) {
          if (!msg || msg->empty()) return;
          (*static_cast<MessageFn*>(user))(msg->data(), msg->size());
        },
        input->fn());
    in.last_error->clear();
    in.in->openPort(index, connection_name);
    if (!in.in->isPortOpen())
      throw OpenFailure("could not start " + api + " MIDI input port (" + *in.last_error + ")");

    try {
      if (api_ == Api::Alsa) {
        int client = -1, p = -1;
        if (std::sscanf(port.address.c_str(), "%d:%d", &client, &p) == 2)
          input->alsa_watch_ = std::make_unique<AlsaWatch>(client, p, std::move(on_gone));
      } else {
        input->jack_watch_ = std::make_unique<JackWatch>(port.name, std::move(on_gone));
      }
    } catch (const std::exception& e) {
      // The connection works without it; only an unplugged device goes unnoticed.
      fw::stderr_line(std::string("[midi] port watch unavailable: ") + e.what());
    }
    return input;
  }

 private:
  Api api_;
};

}  // namespace

std::shared_ptr<Backend> make_rtmidi_backend(Api api) { return std::make_shared<RtBackend>(api); }

}  // namespace tavro::midi
