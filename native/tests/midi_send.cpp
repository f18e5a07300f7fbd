// A virtual MIDI controller for the system tests and the latency benchmark: opens an output
// port on the MIDI system and plays the notes it is told on standard input.
//   midi-send <client> <port>      (JACK; the server from JACK_DEFAULT_SERVER)
// Input lines: "on <note> <velocity> [channel]"; "quit" (or the end of input) closes the port.
// Output lines: "ready" once the port is open; "sent <unix microseconds>" after each note.
#include <RtMidi.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: midi-send <client> <port>\n");
    return 2;
  }
  try {
    RtMidiOut out(RtMidi::UNIX_JACK, argv[1]);
    out.openVirtualPort(argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "quit") break;
      if (verb != "on") continue;
      int note = 0, velocity = 0, channel = 0;
      in >> note >> velocity >> channel;
      std::vector<unsigned char> msg{static_cast<unsigned char>(0x90 | (channel & 0x0F)),
                                     static_cast<unsigned char>(note & 0x7F), static_cast<unsigned char>(velocity & 0x7F)};
      out.sendMessage(&msg);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      std::printf("sent %lld\n", static_cast<long long>(us));
      std::fflush(stdout);
    }
  } catch (const RtMidiError& e) {
    std::fprintf(stderr, "midi-send: %s\n", e.what());
    return 1;
  }
  return 0;
}
