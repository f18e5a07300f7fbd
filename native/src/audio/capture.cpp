/*
 * Lists what can be captured and runs each capture on a detached thread. The ids that list_sources
 * writes are read back by parse_source_id; start_capture gives the resulting target to
 * capture_thread and blocks on a shared SetupLink until the stream is open, has failed or the
 * deadline passes. From then on the thread moves audio by itself, from Stream::pump through a byte
 * queue to sinks.send, until the run flag is lowered or the stream throws.
 */
#include "audio/capture.hpp"

#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace tavro::audio {

namespace {

bool ends_with(const std::string& s, const char* tail) {
  std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Like an unsigned 32-bit decimal read: optional "+", digits only, no overflow.
std::optional<uint32_t> parse_u32(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') i++;
  // Both an empty text and a lone "+" end here.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Checked after each digit, so the 64-bit product cannot wrap: "4294967296" is refused at its
    // last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The set-up handshake between the starter and its capture thread. The starter leaves as
// soon as it has seen "ready", so a failure after that always goes out as "audio-lost".
struct SetupLink {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool thread_done = false;
  // Set under mu when the starter returns or throws; from then on nobody reads error.
  bool starter_gone = false;
  std::optional<std::string> error;
};

std::optional<std::string> capture_routine(Backend& backend, const Target& target, CaptureSinks& sinks,
                                           const std::atomic<bool>& running, SetupLink& link,
                                           std::chrono::milliseconds flag_check) {
  try {
    std::unique_ptr<Stream> stream = backend.open(target);
    {
      std::lock_guard lk(link.mu);
      // Set only once open has returned, so a failure to open still finds the starter waiting.
      link.ready = true;
    }
    link.cv.notify_all();
    std::vector<uint8_t> queue;
    queue.reserve(kChunkBytes * 16);
    // A lowered flag is noticed when the current pump returns; whole chunks which that pump added
    // are then not sent.
    while (running.load(std::memory_order_acquire)) {
      std::size_t off = 0;
      // A pump may append any amount: with chunks of 3840 bytes, a queue of 10000 sends two and
      // keeps 2320 for the next round.
      while (queue.size() - off >= kChunkBytes) {
        try {
          sinks.send(queue.data() + off, kChunkBytes);
        } catch (...) {
          // a page that cannot take a chunk loses it; capture goes on
        }
        off += kChunkBytes;
      }
      if (off) queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(off));
      stream->pump(queue, flag_check);
    }
    return std::nullopt;  // the stream stops as it goes out of scope; a partial chunk is dropped
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("audio capture failed");
  }
}

void capture_thread(std::shared_ptr<Backend> backend, Target target, CaptureSinks sinks,
                    std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SetupLink> link,
                    std::chrono::milliseconds flag_check) {
  pthread_setname_np(pthread_self(), "tavro-audio");
  std::optional<std::string> failure = capture_routine(*backend, target, sinks, *running, *link, flag_check);
  if (failure) {
    sinks.error_line("[audio] capture thread ended: " + *failure);
    bool to_starter = false;
    {
      std::lock_guard lk(link->mu);
      // Decided under the starter's lock, so a failure goes one way only: into error while the
      // starter waits, to sinks.lost after a successful or timed-out start.
      if (!link->ready && !link->starter_gone) {
        link->error = *failure;
        to_starter = true;
      }
    }
    if (!to_starter) {
      try {
        sinks.lost(*failure);
      } catch (...) {
        // nobody to tell
      }
    }
  }
  {
    std::lock_guard lk(link->mu);
    // Set after error, so a starter woken by this finds the text already there.
    link->thread_done = true;
  }
  link->cv.notify_all();
}

}  // namespace

std::string program_name(uint32_t pid, const std::optional<std::string>& image_path) {
  std::string fallback = "PID " + std::to_string(pid);
  if (!image_path) return fallback;
  // A path is raw bytes, while the character steps below need valid UTF-8; invalid bytes are
  // replaced first.
  gchar* valid = g_utf8_make_valid(image_path->data(), static_cast<gssize>(image_path->size()));
  std::string path(valid);
  g_free(valid);
  // Both separators count, so "C:\Games\demo.exe" ends up as "Demo".
  std::size_t sep = path.find_last_of("\\/");
  std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  if (ends_with(base, ".exe") || ends_with(base, ".EXE")) base.resize(base.size() - 4);
  // A path ending in a separator, or a file called just ".exe", leaves nothing to show.
  if (base.empty()) return fallback;
  const char* first = base.c_str();
  const char* rest = g_utf8_next_char(first);
  std::string head;
  if (rest - first == 1) {
    // ASCII by hand: the locale's rules (a Turkish dotted capital I) must not apply.
    char c = *first;
    head.assign(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  } else {
    gchar* up = g_utf8_strup(first, rest - first);  // full mapping: "ß" becomes "SS"
    head = up;
    g_free(up);
  }
  return head + rest;
}

std::vector<AudioSource> list_sources(Backend& backend) {
  std::vector<AudioSource> out;
  out.push_back({"system", "System Audio", true});
  Inventory inv = backend.inventory();
  for (const auto& d : inv.devices) out.push_back({"cap:" + d.id, d.name, false});
  // The web view plays from child processes of ours, so the whole tree is left out.
  const uint32_t self = backend.own_pid();
  std::set<uint32_t> seen;
  for (uint32_t pid : inv.stream_pids) {
    // The first stream of a process decides its place in the list; later ones fail the insert.
    if (pid == 0 || !seen.insert(pid).second) continue;
    if (descends_from(pid, self, [&](uint32_t p) { return backend.parent_pid(p); })) continue;
    out.push_back({"pid:" + std::to_string(pid), program_name(pid, backend.image_path(pid)), false});
  }
  return out;
}

Target parse_source_id(const std::string& id) {
  Target t;
  if (starts_with(id, "pid:")) {
    if (auto pid = parse_u32(id.substr(4))) {
      t.kind = TargetKind::Program;
      t.pid = *pid;
    }
  } else if (starts_with(id, "cap:")) {
    t.kind = TargetKind::Device;
    // Not compared with the device list here: a missing device makes open throw, and start_capture
    // passes that text on.
    t.device = id.substr(4);
  }
  return t;
}

void start_capture(std::shared_ptr<Backend> backend, const std::string& source_id, CaptureSinks sinks,
                   std::shared_ptr<std::atomic<bool>> running, const CaptureTiming& timing) {
  // Shared, because after a timeout the detached thread may still use it when this call has
  // returned.
  auto link = std::make_shared<SetupLink>();
  try {
    std::thread(capture_thread, std::move(backend), parse_source_id(source_id), std::move(sinks), std::move(running),
                link, timing.flag_check)
        .detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  const auto deadline = timing.now() + timing.setup_deadline;
  std::unique_lock lk(link->mu);
  // Called with lk held, so the thread sees starter_gone before it can choose where its failure
  // goes.
  auto give_up = [&](const std::string& msg) {
    link->starter_gone = true;
    throw std::runtime_error(msg);
  };
  for (;;) {
    // Waits in slices of ready_poll, so the deadline is compared with timing.now() even if the
    // thread never signals.
    link->cv.wait_for(lk, timing.ready_poll, [&] { return link->ready || link->thread_done; });
    // Looked at before thread_done: a capture that opened and ended at once counts as started, and
    // its failure has gone to sinks.lost.
    if (link->ready) {
      link->starter_gone = true;
      return;
    }
    if (link->error) give_up(*link->error);
    if (link->thread_done) give_up("audio capture thread exited during setup");
    // Giving up does not lower the run flag; a thread whose open succeeds later captures until the
    // flag's owner lowers it.
    if (timing.now() >= deadline) give_up("timed out starting audio capture");
  }
}

}  // namespace tavro::audio
