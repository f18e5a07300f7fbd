// MIDI input through the real commands on a fake MIDI system: bytes are injected from
// threads of their own, as a driver's callback thread delivers them.
#include "framework/app.hpp"
#include "midi/backend.hpp"
#include "midi/commands.hpp"
#include "midi/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using fw::json;
using fw::Outcome;
using tavro::midi::Backend;
using tavro::midi::GoneFn;
using tavro::midi::Input;
using tavro::midi::MessageFn;
using tavro::midi::OpenFailure;
using tavro::midi::PortRef;

namespace {

struct Opened {
  PortRef port;
  MessageFn fn;
  GoneFn gone;
  bool closed = false;
};

class FakeBackend final : public Backend {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PortRef> present;
  std::map<std::string, std::string> refuse;  // port name -> the opening step's text
  std::vector<std::string> events;
  std::vector<std::shared_ptr<Opened>> opens;

  std::vector<PortRef> ports() override {
    std::lock_guard lk(mu);
    return present;
  }

  std::unique_ptr<Input> open(const PortRef& port, const std::string& connection_name, MessageFn fn,
                              GoneFn gone) override;

  /// Delivers bytes to an open port from a thread of its own, as the driver does.
  void inject(const std::shared_ptr<Opened>& o, std::vector<uint8_t> bytes) {
    std::thread([this, o, bytes] {
      std::lock_guard lk(mu);
      if (!o->closed) o->fn(bytes.data(), bytes.size());
    }).join();
  }
  /// The device is unplugged: it leaves the list and its open port reports it, once.
  void unplug(const std::string& name) {
    std::vector<std::shared_ptr<Opened>> hit;
    {
      std::lock_guard lk(mu);
      std::erase_if(present, [&](const PortRef& p) { return p.name == name; });
      for (auto& o : opens)
        if (o->port.name == name && !o->closed) hit.push_back(o);
    }
    std::thread([hit] {
      for (auto& o : hit) o->gone();
    }).join();
  }
  bool wait_event(const std::string& e, std::chrono::milliseconds within = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::shared_ptr<Opened> last() {
    std::lock_guard lk(mu);
    return opens.empty() ? nullptr : opens.back();
  }
};

class FakeInput final : public Input {
 public:
  FakeInput(FakeBackend* b, std::shared_ptr<Opened> o) : b_(b), o_(std::move(o)) {}
  ~FakeInput() override {
    {
      std::lock_guard lk(b_->mu);
      o_->closed = true;
      b_->events.push_back("close " + o_->port.name);
    }
    b_->cv.notify_all();
  }

 private:
  FakeBackend* b_;
  std::shared_ptr<Opened> o_;
};

std::unique_ptr<Input> FakeBackend::open(const PortRef& port, const std::string& connection_name, MessageFn fn,
                                         GoneFn gone) {
  std::lock_guard lk(mu);
  events.push_back("open " + port.name + " as " + connection_name);
  if (auto it = refuse.find(port.name); it != refuse.end()) throw OpenFailure(it->second);
  auto o = std::make_shared<Opened>(Opened{port, std::move(fn), std::move(gone)});
  opens.push_back(o);
  return std::make_unique<FakeInput>(this, o);
}

struct Host {
  fw::App app;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> notes;
  std::vector<std::string> lines;
  std::vector<json> usage;

  Host() {
    app.manage(std::make_shared<tavro::MidiState>());
    tavro::MidiServices s;
    s.backend = backend;
    s.emit = [this](fw::App&, const json& n) {
      std::lock_guard lk(mu);
      notes.push_back(n);
    };
    s.log = [this](const std::string& l) {
      {
        std::lock_guard lk(mu);
        lines.push_back(l);
      }
      cv.notify_all();
    };
    s.track = [this](fw::App&, const std::string& e, const json& p) {
      std::lock_guard lk(mu);
      usage.push_back({{"event", e}, {"props", p}});
    };
    tavro::register_midi_commands(app.dispatcher(), std::move(s));
  }

  void plug(std::vector<PortRef> ports) {
    std::lock_guard lk(backend->mu);
    backend->present = std::move(ports);
  }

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
  Outcome start(json index) { return call("midi_start", {{"portIndex", index}}); }

  std::vector<json> taken_notes() {
    std::lock_guard lk(mu);
    auto v = notes;
    notes.clear();
    return v;
  }
  bool wait_line(const std::string& l, std::chrono::milliseconds within = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return std::find(lines.begin(), lines.end(), l) != lines.end(); });
  }
  bool connected() {
    auto st = app.try_state<tavro::MidiState>();
    std::lock_guard lk(st->mu);
    return st->connection.has_value();
  }
};

const PortRef kPads{"Pads:Pads MIDI 1", "24:0"};
const PortRef kKeys{"Keys:Keys MIDI 1", "28:0"};

}  // namespace

TEST(MidiMessages, OnlyNoteOnsWithVelocityBecomeNotes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<json> note;
  } cases[] = {
      {{0x90, 36, 100}, json{{"note", 36}, {"velocity", 100}, {"channel", 0}}},
      {{0x9F, 60, 1}, json{{"note", 60}, {"velocity", 1}, {"channel", 15}}},
      {{0x93, 127, 127}, json{{"note", 127}, {"velocity", 127}, {"channel", 3}}},
      {{0x90, 36, 0}, std::nullopt},   // note-on at velocity 0 is a note-off
      {{0x80, 36, 100}, std::nullopt}, // note-off
      {{0x8F, 36, 64}, std::nullopt},
      {{0xA0, 36, 64}, std::nullopt},  // polyphonic pressure
      {{0xB0, 7, 100}, std::nullopt},  // control change
      {{0xC0, 5}, std::nullopt},       // program change
      {{0xD0, 5}, std::nullopt},       // channel pressure
      {{0xE0, 0, 64}, std::nullopt},   // pitch bend
      {{0xF2, 1, 2}, std::nullopt},    // song position
      {{0x90, 36}, std::nullopt},      // cut short
      {{0x90}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tavro::note_payload(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(got, c.note) << json(c.bytes).dump();
  }
  // The event goes out compact with its members in name order.
  const uint8_t on[] = {0x9F, 36, 100};
  EXPECT_EQ(tavro::note_payload(on, 3)->dump(), R"({"channel":15,"note":36,"velocity":100})");
}

TEST(MidiCommands, ListsPortsAndStartsByPosition) {
  Host h;
  EXPECT_EQ(h.call("midi_list_inputs").value_text(), "[]");
  // With nothing there, any position is gone.
  EXPECT_EQ(h.start(0).error, "MIDI port disappeared");

  h.plug({kPads, {"", "30:0"}});
  EXPECT_EQ(h.call("midi_list_inputs").value_text(),
            R"([{"index":0,"name":"Pads:Pads MIDI 1"},{"index":1,"name":"MIDI 1"}])");

  Outcome o = h.start(0);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, "Pads:Pads MIDI 1");
  EXPECT_TRUE(h.backend->wait_event("open Pads:Pads MIDI 1 as tavro-live-in"));
  EXPECT_TRUE(h.wait_line("[midi] connected to 'Pads:Pads MIDI 1'"));
  // The list is the same with a port open: the page keeps its own connected state.
  EXPECT_EQ(h.call("midi_list_inputs").value_text(), R"([{"index":0,"name":"Pads:Pads MIDI 1"},{"index":1,"name":"MIDI 1"}])");

  // A device list that changed since the page listed: the position is taken as it stands now.
  h.plug({kKeys, kPads});
  o = h.start(0);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, "Keys:Keys MIDI 1");
}

TEST(MidiCommands, NotesFromTheDriverThreadReachThePage) {
  Host h;
  h.plug({kPads});
  ASSERT_TRUE(h.start(0).ok);
  auto port = h.backend->last();
  h.backend->inject(port, {0x90, 36, 100});
  h.backend->inject(port, {0x90, 36, 0});
  h.backend->inject(port, {0x80, 36, 100});
  h.backend->inject(port, {0xC0, 3});
  h.backend->inject(port, {0x9F, 40, 1});
  auto notes = h.taken_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (json{{"note", 36}, {"velocity", 100}, {"channel", 0}}));
  EXPECT_EQ(notes[1], (json{{"note", 40}, {"velocity", 1}, {"channel", 15}}));

  // After midi_stop the port is closed and delivers nothing.
  EXPECT_EQ(h.call("midi_stop").value_text(), "null");
  EXPECT_TRUE(h.backend->wait_event("close Pads:Pads MIDI 1"));
  h.backend->inject(port, {0x90, 36, 100});
  EXPECT_TRUE(h.taken_notes().empty());
  EXPECT_FALSE(h.connected());
  // Stopping with nothing open does nothing.
  EXPECT_EQ(h.call("midi_stop").value_text(), "null");
}

TEST(MidiCommands, AStartOpensTheNewPortBeforeClosingTheOld) {
  Host h;
  h.plug({kPads, kKeys});
  ASSERT_TRUE(h.start(0).ok);
  ASSERT_TRUE(h.start(1).ok);
  {
    std::lock_guard lk(h.backend->mu);
    EXPECT_EQ(h.backend->events, (std::vector<std::string>{"open Pads:Pads MIDI 1 as tavro-live-in",
                                                           "open Keys:Keys MIDI 1 as tavro-live-in",
                                                           "close Pads:Pads MIDI 1"}));
  }
  // Every successful start is recorded, restarts included.
  std::lock_guard lk(h.mu);
  ASSERT_EQ(h.usage.size(), 2u);
  EXPECT_EQ(h.usage[0], (json{{"event", "midi_connected"}, {"props", {{"port", "Pads:Pads MIDI 1"}}}}));
  EXPECT_EQ(h.usage[1], (json{{"event", "midi_connected"}, {"props", {{"port", "Keys:Keys MIDI 1"}}}}));
}

TEST(MidiCommands, AFailedStartKeepsTheOpenConnection) {
  Host h;
  h.plug({kPads, kKeys});
  ASSERT_TRUE(h.start(0).ok);
  auto first = h.backend->last();

  struct Case {
    json index;
    std::string error;
  } cases[] = {
      {2, "MIDI port disappeared"},
      {7, "MIDI port disappeared"},
      {1, "could not start ALSA MIDI input port (busy)"},  // the opening step's own text
      {-1, "invalid args `portIndex` for command `midi_start`: invalid value: integer `-1`, expected u32"},
      {1.5, "invalid args `portIndex` for command `midi_start`: invalid type: floating point `1.5`, expected i64"},
      {"1", "invalid args `portIndex` for command `midi_start`: invalid type: string \"1\", expected i64"},
  };
  h.backend->refuse["Keys:Keys MIDI 1"] = "could not start ALSA MIDI input port (busy)";
  for (const auto& c : cases) {
    Outcome o = h.start(c.index);
    EXPECT_FALSE(o.ok) << c.index;
    EXPECT_EQ(o.error, c.error);
  }
  // The first connection still runs and delivers.
  EXPECT_TRUE(h.connected());
  h.backend->inject(first, {0x90, 50, 90});
  EXPECT_EQ(h.taken_notes().size(), 1u);
  std::lock_guard lk(h.backend->mu);
  EXPECT_EQ(std::count(h.backend->events.begin(), h.backend->events.end(), "close Pads:Pads MIDI 1"), 0);
}

TEST(MidiCommands, AnUnpluggedDeviceKeepsItsConnectionUntilThePageStopsOrReplacesIt) {
  Host h;
  h.plug({kPads, kKeys});
  ASSERT_TRUE(h.start(0).ok);
  auto first = h.backend->last();
  // The device leaves and its watch reports it: the host closes nothing on its own.
  h.backend->unplug("Pads:Pads MIDI 1");
  EXPECT_TRUE(h.connected());
  {
    std::lock_guard lk(h.backend->mu);
    EXPECT_EQ(std::count(h.backend->events.begin(), h.backend->events.end(), "close Pads:Pads MIDI 1"), 0);
  }
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.lines, (std::vector<std::string>{"[midi] connected to 'Pads:Pads MIDI 1'"}));
  }

  // Plugged in again under a new sequencer address and chosen again: the new port replaces
  // the stored connection, which is closed only then.
  h.plug({kKeys, {"Pads:Pads MIDI 1", "32:0"}});
  ASSERT_TRUE(h.start(1).ok);
  auto again = h.backend->last();
  EXPECT_NE(again, first);
  EXPECT_EQ(again->port.address, "32:0");
  EXPECT_TRUE(h.backend->wait_event("close Pads:Pads MIDI 1"));
  h.backend->inject(again, {0x90, 36, 100});
  EXPECT_EQ(h.taken_notes().size(), 1u);
  // A late report of the replaced port changes nothing either.
  std::thread([first] { first->gone(); }).join();
  EXPECT_TRUE(h.connected());
  EXPECT_EQ(h.call("midi_stop").value_text(), "null");
  EXPECT_FALSE(h.connected());
}

TEST(MidiBackend, AMachineWithoutASequencerListsNothing) {
  // These machines have no /dev/snd: the ALSA backend lists nothing and never throws.
  auto b = tavro::midi::make_rtmidi_backend(tavro::midi::Api::Alsa);
  if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "a sequencer is present";
  EXPECT_TRUE(b->ports().empty());
  EXPECT_THROW(b->open(kPads, "tavro-live-in", [](const uint8_t*, std::size_t) {}, [] {}), OpenFailure);
}
