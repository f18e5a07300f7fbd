// The stand-in NDI runtime, see ndi_standin.h.
#include "ndi_standin.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Logs each call to the NDI entry points in one shared record under a mutex, and answers from
// flags and a receiver count that tests set beforehand. Tests read the results as a copy of that
// record. A creation can also be parked on the condition variable: the test sets the hold, waits
// until a caller reports itself held, then releases it.
std::mutex mu;
std::condition_variable cv;
StandinRecord rec;
bool fail_init = false, fail_create = false, hold = false, held = false;
int connections = 0;
int next_handle = 0;

void event(char c) {
  std::size_t n = std::strlen(rec.events);
  // Letter, space and terminator must fit. With 512 bytes the last pair starts at 508; at 510 the
  // sum 512 is not below the size, so later calls leave no letter.
  if (n + 2 < sizeof rec.events) {
    rec.events[n] = c;
    rec.events[n + 1] = ' ';
    rec.events[n + 2] = 0;
  }
}

}  // namespace

extern "C" {

bool NDIlib_initialize(void) {
  std::lock_guard lk(mu);
  ++rec.initialize_calls;
  event('i');
  return !fail_init;
}

void* NDIlib_send_create(const StandinSendCreate* s) {
  std::unique_lock lk(mu);
  if (hold) {
    held = true;
    cv.notify_all();
    // The wait gives up the mutex while asleep, so the release and other entry points can still
    // take it.
    cv.wait(lk, [] { return !hold; });
    held = false;
  }
  std::snprintf(rec.last_name, sizeof rec.last_name, "%s", s->p_ndi_name ? s->p_ndi_name : "(null)");
  rec.last_groups_null = s->p_groups == nullptr;
  rec.last_clock_video = s->clock_video;
  rec.last_clock_audio = s->clock_audio;
  event('c');
  if (fail_create) {
    ++rec.create_refused;
    return nullptr;
  }
  ++rec.create_calls;
  ++rec.live_senders;
  // The first handle is 0x1001. The counter survives standin_reset, so a later test does not see
  // an earlier handle again.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + ++next_handle));
}

void NDIlib_send_send_video_v2(void* sender, const StandinVideoFrame* f) {
  std::lock_guard lk(mu);
  ++rec.send_calls;
  rec.last_frame = *f;
  rec.last_sent_to = sender;
  if (f->p_data) std::memcpy(rec.last_first_pixel, f->p_data, 4);
  event('s');
}

int NDIlib_send_get_no_connections(void*, uint32_t timeout_ms) {
  std::lock_guard lk(mu);
  ++rec.connection_calls;
  rec.last_timeout_ms = timeout_ms;
  event('n');
  return connections;
}

void NDIlib_send_destroy(void*) {
  std::lock_guard lk(mu);
  ++rec.destroy_calls;
  --rec.live_senders;
  event('d');
}

void standin_reset(void) {
  std::lock_guard lk(mu);
  rec = StandinRecord{};
  fail_init = fail_create = hold = false;
  connections = 0;
}

void standin_fail_initialize(bool fail) {
  std::lock_guard lk(mu);
  fail_init = fail;
}

void standin_fail_create(bool fail) {
  std::lock_guard lk(mu);
  fail_create = fail;
}

void standin_set_connections(int n) {
  std::lock_guard lk(mu);
  connections = n;
}

void standin_hold_create(bool h) {
  std::lock_guard lk(mu);
  hold = h;
  cv.notify_all();
}

void standin_release_create(void) { standin_hold_create(false); }

bool standin_wait_create_held(int timeout_ms) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return held; });
}

void standin_record(StandinRecord* out) {
  std::lock_guard lk(mu);
  *out = rec;
}

}  // extern "C"
