// Send cost per 1920x1080 frame for each sender, and for one whole pool call.
//   build/senders_bench [frames]
// The NDI figure is the host's side only: it runs on a stand-in runtime that records the
// frame and returns, so the real runtime's compression cost is not in it.
#include "output/senders/frame_receiver.hpp"
#include "output/senders/ndi.hpp"
#include "output/senders/pool.hpp"
#include "output/state.hpp"
#include "spout_shim/spout_shim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts the caller's vector in place, so samples lose their frame order once reported. The
// percentiles are plain indexes into the sorted list: with 600 samples p50 is ms[300] and p99 is
// ms[594]. Needs at least one sample.
void report(const char* what, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%-34s mean %7.3f ms  p50 %7.3f  p99 %7.3f  max %7.3f  (%zu frames)\n", what, sum / ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
}

// Uses the steady clock, so a change of the wall clock during the run cannot bend a sample. fn
// gets the pass number, which callers use to vary the frame.
std::vector<double> time_each(int n, const std::function<void(int)>& fn) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 600;
  const uint32_t w = 1920, h = 1080, pitch = w * 4;
  std::vector<uint8_t> px(static_cast<std::size_t>(pitch) * h);
  // Keeps bits 24 to 31 of the product, which gives a scattered pattern instead of one flat
  // colour: byte 1 becomes 0x9E and byte 2 becomes 0x3C.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const std::string name = "TAVRO Zive bench " + std::to_string(getpid());

  {
    LocalShareSender* s = spout_sender_create(name.c_str(), 1);
    spout_sender_send(s, px.data(), w, h, pitch);  // first frame makes the object
    auto ms = time_each(n, [&](int i) {
      // One changed byte makes each frame differ from the one before it.
      px[0] = static_cast<uint8_t>(i);
      spout_sender_send(s, px.data(), w, h, pitch);
    });
    report("local share send (BGRA)", ms);
    spout_sender_destroy(s);
  }

  auto rt = load_ndi_runtime(TAVRO_NDI_STANDIN_PATH);
  if (!rt.value) {
    std::fprintf(stderr, "stand-in runtime: %s\n", rt.error.c_str());
    return 1;
  }
  {
    auto made = create_ndi_sender(*rt.value, name);
    SenderFrame f{true, w, h, pitch, px.data()};
    auto ms = time_each(n, [&](int) { made.value.send(f); });
    report("NDI send, host side (stand-in)", ms);
  }

  {
    SenderPoolOptions o;
    o.name = name;
    // Points into rt, which is declared outside this block and so outlives the pool that calls the
    // lambda.
    const NdiRuntime* r = &*rt.value;
    o.ndi_runtime = [r] { return r; };
    SenderPool pool(o);
    pool.capture_owns.store(true);
    SenderFrame f{true, w, h, pitch, px.data()};
    std::fflush(stdout);
    // An untimed send first, so one-time set-up stays out of the samples. Its report is dropped,
    // which keeps ndi and spout at n entries like ms.
    send_to_senders(pool, FrameSource::Wincap, f);
    std::vector<double> ndi, spout;
    auto ms = time_each(n, [&](int) {
      SendReport rep = send_to_senders(pool, FrameSource::Wincap, f);
      ndi.push_back(rep.ndi_ms);
      spout.push_back(rep.spout_ms);
    });
    report("send_to_senders, both senders", ms);
    report("  of which ndi_ms", ndi);
    report("  of which spout_ms", spout);
  }

  {
    // The posted-frame path with a bottom-up frame: header checks, flip, pool (dropped).
    auto pool = std::make_shared<SenderPool>();
    pool->capture_owns.store(true);
    auto stats = std::make_shared<SharedOutputStats>();
    FrameReceiver rx(pool, stats);
    // The posted layout is a 24-byte header with the pixels after it: magic at 0, sequence at 4,
    // width at 8, height at 10, flags at 12. Bytes 16 to 23 stay zero.
    std::vector<uint8_t> body(24 + px.size());
    uint32_t magic = kOutputFrameMagic, flags = kOutputFrameBottomUp;
    uint16_t bw = w, bh = h;
    std::memcpy(&body[0], &magic, 4);
    std::memcpy(&body[8], &bw, 2);
    std::memcpy(&body[10], &bh, 2);
    std::memcpy(&body[12], &flags, 4);
    std::memcpy(&body[24], px.data(), px.size());
    auto ms = time_each(n, [&](int i) {
      uint32_t seq = static_cast<uint32_t>(i);
      // Each pass gets its own sequence number; the rest of the body is reused.
      std::memcpy(&body[4], &seq, 4);
      rx.receive(body.data(), body.size());
    });
    report("posted frame, bottom-up (flip)", ms);
  }
  return 0;
}
