// The captured-frame handler through the real sender pool (stand-in NDI runtime, real local
// share) with a scripted capture source in place of the X server and a fake clock.
#include "sender_fixtures.hpp"
#include "spout_shim/local_share_reader.hpp"
#include "wincap/frame_handler.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace tavro;
using senders_test::FakeClock;
using senders_test::Standin;

namespace {

// Quadrants red, green, blue, white, in B,G,R with the fourth byte 0: captured windows
// carry padding there, never alpha.
void paint_quadrants(std::vector<uint8_t>& buf, uint32_t w, uint32_t h, uint32_t pitch) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // pitch counts bytes, not pixels, so rows may be longer than w * 4. The cast makes the row
      // offset a size_t before it is multiplied, which keeps it out of 32-bit arithmetic.
      uint8_t* p = &buf[static_cast<std::size_t>(y) * pitch + x * 4];
      // Integer halves put the seam before column w / 2: for w = 1920, column 959 is still left
      // and 960 is right. An odd size gives its extra column or row to the right or bottom.
      bool right = x >= w / 2, bottom = y >= h / 2;
      uint8_t b = 0, g = 0, r = 0;
      if (!right && !bottom) r = 255;
      if (right && !bottom) g = 255;
      if (!right && bottom) b = 255;
      if (right && bottom) b = g = r = 255;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
}

// Scripted capture source. Each request yields a frame that points into buf without copying, so
// buf must stay alive and unresized while a frame is being handled. Recreate requests are
// recorded, and their result is whatever the test has set.
struct FakePool : CaptureSource {
  std::vector<uint8_t> buf;
  uint32_t width = 0, height = 0, pitch = 0;
  int32_t content_w = 0, content_h = 0;
  bool recreate_ok = true;
  std::vector<std::pair<int32_t, int32_t>> recreates;
  std::function<void()> on_recreate;

  void set(uint32_t w, uint32_t h, uint32_t p, int32_t cw, int32_t ch) {
    width = w;
    height = h;
    pitch = p;
    content_w = cw;
    content_h = ch;
    // Bytes between w * 4 and the pitch keep 0x55, so code that takes row padding for pixels shows
    // grey instead of a quadrant colour.
    buf.assign(static_cast<std::size_t>(p) * h, 0x55);
    paint_quadrants(buf, w, h, p);
  }
  std::optional<CapturedFrame> try_get_next_frame() override {
    return CapturedFrame{content_w, content_h, buf.data(), width, height, pitch, nullptr};
  }
  bool recreate(int32_t w, int32_t h) override {
    recreates.push_back({w, h});
    // The hook runs inside the handler's call, before the result is returned, so a test can change
    // shared state halfway through a frame.
    if (on_recreate) on_recreate();
    return recreate_ok;
  }
};

struct Rig {
  FakeClock clock;
  std::string name;
  std::shared_ptr<SenderPool> pool;
  std::shared_ptr<SharedOutputStats> stats = std::make_shared<SharedOutputStats>();
  // The counter starts at the same 7 that the handler is given below. Adding one makes the
  // handler's own number stale.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(7);
  std::unique_ptr<FrameHandler> handler;
  FakePool src;

  // pool_w and pool_h are the size the handler believes the capture pool has. Content of another
  // size makes it ask the source for a recreate, so tests pass the content size when they want
  // none.
  Rig(const char* what, int32_t pool_w, int32_t pool_h, bool with_ndi = true)
      : name(senders_test::unique_share_name(what)) {
    Standin::get().reset();
    SenderPoolOptions o;
    o.name = name;
    o.now = clock.fn();
    const NdiRuntime* rt = with_ndi ? Standin::get().rt : nullptr;
    o.ndi_runtime = [rt] { return rt; };
    pool = std::make_shared<SenderPool>(std::move(o));
    pool->capture_owns.store(true);
    handler = std::make_unique<FrameHandler>(pool, stats, generation, 7, pool_w, pool_h, clock.fn());
  }
  // Frames are handed over quietly; tests that read the lines capture them themselves.
  void frame() {
    // GoogleTest allows one stdout capture at a time. A test that captures output itself must
    // therefore call on_frame_arrived directly and not go through frame().
    testing::internal::CaptureStdout();
    on_frame_arrived(*handler, &src);
    testing::internal::GetCapturedStdout();
  }
  LocalShareFrame shared() {
    LocalShareReader r(name);
    LocalShareFrame f;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // and f is returned as it stands.
    EXPECT_TRUE(r.read(f)) << "no frame in the local share";
    return f;
  }
};

// Shared rows are indexed as tightly packed, four bytes per pixel: (480, 270) at width 1920 is
// byte (270 * 1920 + 480) * 4 = 2075520.
const uint8_t* px(const LocalShareFrame& f, uint32_t x, uint32_t y) { return &f.pixels[(y * f.width + x) * 4]; }

// Colours may be off by up to 12 per channel to allow for scaling, but the fourth byte must be
// exactly 255.
void expect_near(const uint8_t* p, std::array<int, 3> bgr, const std::string& where) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], bgr[i], 12) << where << " channel " << i;
  EXPECT_EQ(p[3], 255) << where;
}

}  // namespace

TEST(WincapFrames, EverySizeGoesOutAs1920x1080OpaqueBgra) {
  struct Case {
    const char* what;
    uint32_t buf_w, buf_h;
    int32_t content_w, content_h;
    bool scaled;
  } cases[] = {
      {"1280x720 scaled up", 1280, 720, 1280, 720, true},
      {"3840x2160 scaled down", 3840, 2160, 3840, 2160, true},
      {"1000x1000 stretched", 1000, 1000, 1000, 1000, true},
      {"buffer larger than a 1600x900 window", 1700, 1000, 1600, 900, true},
      {"exactly 1920x1080", 1920, 1080, 1920, 1080, false},
      {"1920x1080 content in a larger buffer", 2000, 1200, 1920, 1080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig("sizes", c.content_w, c.content_h);
    // The 256 extra bytes per row make the pitch differ from the width: 1280 pixels give 5376
    // bytes, not 5120. Code that assumed packed rows would shear the picture.
    uint32_t pitch = c.buf_w * 4 + 256;
    rig.src.set(c.buf_w, c.buf_h, pitch, c.content_w, c.content_h);
    // The crop's quadrants, painted over the whole buffer, are what the window shows.
    if (c.buf_w != static_cast<uint32_t>(c.content_w) || c.buf_h != static_cast<uint32_t>(c.content_h)) {
      // set() split the quadrants at half the buffer, column 850 of 1700, while the window's own
      // middle is column 800 of 1600. Repainting at content size moves the seam there, and the
      // 0x99 around it exposes any read beyond the content.
      std::vector<uint8_t> crop(static_cast<std::size_t>(pitch) * c.buf_h, 0x99);
      paint_quadrants(crop, c.content_w, c.content_h, pitch);
      rig.src.buf = crop;
    }
    rig.frame();

    LocalShareFrame f = rig.shared();
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.format, 87u);
    // The four samples sit at the quadrant centres, a quarter and three quarters of the way along
    // each axis, far from the seams where scaling blends colours.
    expect_near(px(f, 480, 270), {0, 0, 255}, "top left");
    expect_near(px(f, 1440, 270), {0, 255, 0}, "top right");
    expect_near(px(f, 480, 810), {255, 0, 0}, "bottom left");
    expect_near(px(f, 1440, 810), {255, 255, 255}, "bottom right");
    bool opaque = true;
    // The source's fourth byte is 0, so each 255 found here was put there on the way to the share.
    for (std::size_t i = 3; i < f.pixels.size(); i += 4) opaque = opaque && f.pixels[i] == 255;
    EXPECT_TRUE(opaque);

    StandinRecord rec = Standin::get().record();
    EXPECT_EQ(rec.send_calls, 1);
    EXPECT_EQ(rec.last_frame.xres, 1920);
    EXPECT_EQ(rec.last_frame.yres, 1080);
    EXPECT_EQ(rec.last_frame.fourcc, kNdiFourccBgra);
    if (c.scaled) {
      EXPECT_EQ(rec.last_frame.line_stride_in_bytes, 1920 * 4);
      ASSERT_TRUE(rig.handler->state.scaler.has_value());
      // The scaler takes the content width when the buffer is larger: 1600 for the 1700-wide
      // buffer.
      EXPECT_EQ(rig.handler->state.scaler->input_width, std::min<uint32_t>(c.buf_w, c.content_w));
    } else {
      // Straight from the capture buffer, its own row pitch, no scaler made.
      EXPECT_EQ(rec.last_frame.line_stride_in_bytes, static_cast<int32_t>(pitch));
      // Equal addresses prove that the sender was handed the capture buffer itself, not a copy.
      EXPECT_EQ(rec.last_frame.p_data, rig.src.buf.data());
      EXPECT_FALSE(rig.handler->state.scaler.has_value());
      // Exact pixels: the seam between the top quadrants falls between columns 959 and 960.
      EXPECT_EQ(std::memcmp(px(f, 959, 0), "\x00\x00\xff\xff", 4), 0);
      EXPECT_EQ(std::memcmp(px(f, 960, 0), "\x00\xff\x00\xff", 4), 0);
    }
  }
}

TEST(WincapFrames, TheScalerIsKeptPerSizeAndRemadeWhenTheSizeChanges) {
  Rig rig("scaler", 1280, 720);
  rig.src.set(1280, 720, 1280 * 4, 1280, 720);
  rig.frame();
  const uint8_t* out = rig.handler->state.scaler->output.data();
  rig.frame();
  // The same output address after a second frame of the same size shows that the buffer was kept.
  EXPECT_EQ(rig.handler->state.scaler->output.data(), out);
  EXPECT_EQ(rig.handler->state.scaler->input_width, 1280u);

  rig.src.set(1600, 900, 1600 * 4, 1600, 900);
  rig.frame();
  EXPECT_EQ(rig.handler->state.scaler->input_width, 1600u);
  EXPECT_EQ(rig.handler->state.scaler->input_height, 900u);
  // The rig's pool began at 1280x720, so the first two frames asked for nothing and only the
  // change of size did. That third frame was still sent, as the count below shows.
  EXPECT_EQ(rig.src.recreates, (std::vector<std::pair<int32_t, int32_t>>{{1600, 900}}));
  EXPECT_EQ(Standin::get().record().send_calls, 3);
}

TEST(WincapFrames, DroppedFramesReachNothing) {
  struct Case {
    const char* what;
    int32_t content_w, content_h;
    bool stale_generation;
  } cases[] = {
      {"generation no longer current", 1280, 720, true},
      {"zero width", 0, 720, false},
      {"zero height", 1280, 0, false},
      {"negative size", -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig("drop", 1920, 1080);
    // The sizes differ from the 1920x1080 pool, so an empty recreate list shows the drop comes
    // before the size check. With the stale generation, 1280x720 is also claimed for a 64x64
    // buffer, so its pixels must not be read.
    rig.src.set(64, 64, 256, c.content_w, c.content_h);
    if (c.stale_generation) rig.generation->fetch_add(1);
    rig.frame();
    EXPECT_TRUE(rig.src.recreates.empty());
    EXPECT_EQ(Standin::get().record().send_calls, 0);
    EXPECT_FALSE(LocalShareReader::listed(rig.name));
    EXPECT_EQ(rig.handler->state.frames, 0u);
  }
}

TEST(WincapFrames, AFailedRecreateIsRetriedByTheNextFrameWhileFramesGoOn) {
  Rig rig("recreate", 1920, 1080);
  rig.src.set(1600, 900, 1600 * 4, 1600, 900);
  rig.src.recreate_ok = false;
  rig.frame();
  rig.frame();
  EXPECT_EQ(rig.src.recreates.size(), 2u);
  // The stored pool size changes only after a successful recreate. While it still differs from the
  // content, each frame asks again: two refusals, one success, then no fourth request.
  EXPECT_EQ(rig.handler->state.pool_width, 1920);
  EXPECT_EQ(Standin::get().record().send_calls, 2);

  rig.src.recreate_ok = true;
  rig.frame();
  rig.frame();
  EXPECT_EQ(rig.src.recreates.size(), 3u);
  EXPECT_EQ(rig.handler->state.pool_width, 1600);
  EXPECT_EQ(rig.handler->state.pool_height, 900);
}

TEST(WincapStatistics, AFrameAtLeastOneSecondIntoTheWindowPublishesIt) {
  Rig rig("stats", 1280, 720);
  Standin::get().set_connections(3);
  rig.src.set(1280, 720, 1280 * 4, 1280, 720);
  {
    std::lock_guard lk(rig.stats->mu);
    rig.stats->stats.transport = "ipc";  // a record of the other path, to be replaced whole
    rig.stats->stats.gaps = 12;
    rig.stats->stats.total_frames = 99;
  }
  // 30 frames in the first half second, then nothing until 1.2 s.
  testing::internal::CaptureStdout();
  // Frames arrive at 0, 16, ... 464 ms, and the last step leaves the clock at 480 ms, so no frame
  // here reaches the one-second mark.
  for (int i = 0; i < 30; ++i) {
    on_frame_arrived(*rig.handler, &rig.src);
    rig.clock.advance(std::chrono::milliseconds(16));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[wincap]"), std::string::npos);
  EXPECT_EQ(rig.stats->stats.transport, "ipc");

  // Adds the remaining 720 ms, putting the 31st frame at exactly 1200 ms.
  rig.clock.advance(std::chrono::milliseconds(1200 - 30 * 16));
  testing::internal::CaptureStdout();
  on_frame_arrived(*rig.handler, &rig.src);
  std::string out = testing::internal::GetCapturedStdout();
  std::smatch m;
  // The frame rate follows from the fake clock and is checked exactly below. The send times are
  // matched by shape alone.
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"(\[wincap\] 1920x1080 (\d+\.\d) fps \| ndi \d+\.\d\dms \(3 conn\) \| spout \d+\.\d\dms\n)")))
      << out;
  EXPECT_EQ(m[1], "25.8");  // 31 frames / 1.2 s

  OutputStats s;
  {
    std::lock_guard lk(rig.stats->mu);
    s = rig.stats->stats;
  }
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.transport, "wincap");
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  // The record keeps the unrounded rate, 25.83..., while the printed line has one decimal.
  EXPECT_DOUBLE_EQ(s.rx_fps, 31 / 1.2);
  EXPECT_EQ(s.rx_mbps, 0);
  EXPECT_EQ(s.e2e_avg_ms, 0);
  EXPECT_EQ(s.e2e_max_ms, 0);
  EXPECT_TRUE(s.ndi_avail);
  EXPECT_TRUE(s.ndi_active);
  EXPECT_EQ(s.ndi_connections, 3);
  EXPECT_FALSE(s.syphon_avail);
  EXPECT_FALSE(s.syphon_active);
  EXPECT_EQ(s.syphon_avg_ms, 0);
  EXPECT_TRUE(s.spout_avail);
  EXPECT_TRUE(s.spout_active);
  EXPECT_GE(s.ndi_avg_ms, 0);
  EXPECT_GE(s.spout_avg_ms, 0);
  EXPECT_EQ(s.flip_avg_ms, 0);
  // The 12 gaps and 99 frames planted earlier must be gone, which shows that old fields are not
  // merged into the new record.
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.total_frames, 0u);

  // The next window starts at that frame: 0.9 s later nothing more is published.
  EXPECT_EQ(rig.handler->state.frames, 0u);
  rig.clock.advance(std::chrono::milliseconds(900));
  testing::internal::CaptureStdout();
  on_frame_arrived(*rig.handler, &rig.src);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(WincapStatistics, AFrameOfAStoppedSessionStillSentPrintsButLeavesTheRecord) {
  Rig rig("stopped", 1920, 1080);
  rig.src.set(1280, 720, 1280 * 4, 1280, 720);
  // Two seconds pass before the first frame, so that single frame closes the window at 1 / 2 = 0.5
  // fps.
  rig.clock.advance(std::chrono::seconds(2));
  // The stop comes while the frame is already past its first generation check.
  rig.src.on_recreate = [&] { rig.generation->fetch_add(1); };
  testing::internal::CaptureStdout();
  on_frame_arrived(*rig.handler, &rig.src);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[wincap] 1920x1080 0.5 fps"), std::string::npos) << out;
  EXPECT_EQ(Standin::get().record().send_calls, 1);
  std::lock_guard lk(rig.stats->mu);
  EXPECT_FALSE(rig.stats->stats.connected);
  EXPECT_EQ(rig.stats->stats.transport, "");
}

TEST(WincapStatistics, TheRecordSaysWhetherNdiIsThereAndAgesWithoutCapturedFrames) {
  for (bool with_ndi : {true, false}) {
    SCOPED_TRACE(with_ndi ? "with the runtime" : "without the runtime");
    Rig rig(with_ndi ? "avail" : "unavail", 1280, 720, with_ndi);
    rig.src.set(1280, 720, 1280 * 4, 1280, 720);
    rig.frame();
    // Exactly one second is enough to close the window, so the next frame publishes the record
    // read below.
    rig.clock.advance(std::chrono::seconds(1));
    rig.frame();
    auto now = rig.clock.fn();
    OutputStats live = rig.stats->read(now());
    EXPECT_EQ(live.transport, "wincap");
    EXPECT_TRUE(live.connected);
    EXPECT_EQ(live.ndi_avail, with_ndi);
    EXPECT_EQ(live.ndi_active, with_ndi);
    // Frames that do not close a window keep it alive; two seconds without one do not.
    rig.clock.advance(std::chrono::milliseconds(1500));
    rig.frame();
    rig.clock.advance(std::chrono::milliseconds(1500));
    // The last frame was 1.5 s ago, still inside the two-second limit. The next 600 ms make it 2.1
    // s, and the same record then reads as disconnected with a zero rate.
    EXPECT_TRUE(rig.stats->read(now()).connected);
    rig.clock.advance(std::chrono::milliseconds(600));
    OutputStats stalled = rig.stats->read(now());
    EXPECT_FALSE(stalled.connected);
    EXPECT_EQ(stalled.rx_fps, 0);
  }
}
