#include "midi/commands.hpp"

#include "app/diag.hpp"

#include "midi/state.hpp"

#include <cstdio>
#include <exception>

namespace tavro {

namespace {

using fw::ArgType;
using fw::Kind;

constexpr const char* kConnectionName = "tavro-live-in";

/// The page's list position; the dispatcher checks for an integer, the sign is checked here
/// in the dispatcher's own words.
std::size_t port_index(const fw::Invocation& inv) {
  const fw::json& v = inv.value("portIndex");
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
    throw fw::CommandError("invalid args `portIndex` for command `midi_start`: invalid value: integer `" + v.dump() +
                           "`, expected u32");
  if (v.get<uint64_t>() > UINT32_MAX)
    throw fw::CommandError("invalid args `portIndex` for command `midi_start`: invalid value: integer `" + v.dump() +
                           "`, expected u32");
  return static_cast<std::size_t>(v.get<uint64_t>());
}

std::string shown_name(const midi::PortRef& p, std::size_t index) {
  return p.name.empty() ? "MIDI " + std::to_string(index) : p.name;
}

}  // namespace

std::optional<fw::json> note_payload(const uint8_t* bytes, std::size_t size) {
  if (size < 3) return std::nullopt;
  if ((bytes[0] & 0xF0) != 0x90) return std::nullopt;
  // A note-on with velocity 0 is a note-off by MIDI convention.
  if (bytes[2] == 0) return std::nullopt;
  return fw::json{{"note", bytes[1]}, {"velocity", bytes[2]}, {"channel", bytes[0] & 0x0F}};
}

void register_midi_commands(fw::Dispatcher& d, std::function<void(fw::App&, const std::string&, const fw::json&)> track) {
  MidiServices s;
  s.track = std::move(track);
  midi::Api api = midi::Api::Alsa;
#ifdef TAVRO_TEST_HOOKS
  // The system tests have no sound hardware and run MIDI over a dummy JACK server.
  if (const char* a = std::getenv("TAVRO_MIDI_API"); a && std::string(a) == "jack") api = midi::Api::Jack;
#endif
  s.backend = midi::make_rtmidi_backend(api);
  register_midi_commands(d, std::move(s));
}

void register_midi_commands(fw::Dispatcher& d, MidiServices services) {
  if (!services.emit)
    services.emit = [](fw::App& app, const fw::json& note) { app.emit_to("main", "midi-note", note); };
  if (!services.log) services.log = [](const std::string& line) { write_stdout_line(line + "\n"); };
  auto sv = std::make_shared<const MidiServices>(std::move(services));

  d.add({"midi_list_inputs", Kind::Sync, {}, [sv](fw::Invocation& inv) -> fw::Value {
           std::vector<midi::PortRef> ports;
           try {
             ports = sv->backend->ports();
           } catch (...) {
             // No MIDI system: no ports.
           }
           fw::ordered_json out = fw::ordered_json::array();
           for (std::size_t i = 0; i < ports.size(); i++) {
             fw::ordered_json p;
             p["index"] = i;
             p["name"] = shown_name(ports[i], i);
             out.push_back(std::move(p));
           }
           return out;
         }});

  d.add({"midi_start", Kind::Sync, {{"portIndex", ArgType::Integer}}, [sv](fw::Invocation& inv) -> fw::Value {
           const std::size_t index = port_index(inv);
           fw::App& app = inv.app();
           auto state = app.try_state<MidiState>();
           if (!state) throw fw::CommandError("MIDI unavailable");
           // The page's list may be stale: the position is looked up again now.
           std::vector<midi::PortRef> ports;
           try {
             ports = sv->backend->ports();
           } catch (...) {
           }
           if (index >= ports.size()) throw fw::CommandError("MIDI port disappeared");
           const midi::PortRef port = ports[index];
           const std::string name = port.name;

           auto conn = std::make_shared<MidiConnection>();
           conn->port = port;
           fw::App* a = &app;  // the application outlives every connection
           auto on_message = [a, sv](const uint8_t* bytes, std::size_t size) {
             auto note = note_payload(bytes, size);
             if (!note) return;
             try {
               sv->emit(*a, *note);
             } catch (...) {
             }
           };
           try {
             // Opened without the lock: the old connection keeps delivering meanwhile.
             // A device that goes away leaves its connection stored until the page stops or
             // replaces it: the card shows what it connected, and a controller plugged back in
             // is chosen again by the performer.
             conn->input = sv->backend->open(port, kConnectionName, on_message, [] {});
           } catch (const std::exception& e) {
             throw fw::CommandError(e.what());
           }
           {
             std::lock_guard lk(state->mu);
             std::optional<std::shared_ptr<MidiConnection>> old;
             old.swap(state->connection);
             state->connection = conn;
             old.reset();  // closes the replaced port, after the new one is open
           }
           sv->log("[midi] connected to '" + name + "'");
           if (sv->track) {
             try {
               sv->track(app, "midi_connected", fw::json{{"port", name}});
             } catch (...) {
             }
           }
           return fw::json(name);
         }});

  d.add({"midi_stop", Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json {
           auto state = inv.app().try_state<MidiState>();
           if (!state) return nullptr;
           std::lock_guard lk(state->mu);
           state->connection.reset();
           return nullptr;
         }});
}

}  // namespace tavro
