// The sender pool through the real NDI loader (on the stand-in runtime) and the real local
// share, with a fake clock for the creation pace.
#include "sender_fixtures.hpp"
#include "spout_shim/local_share_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

using namespace tavro;
using senders_test::FakeClock;
using senders_test::pattern;
using senders_test::Standin;

namespace {

struct PoolRig {
  FakeClock clock;
  std::string name;
  std::unique_ptr<SenderPool> pool;

  explicit PoolRig(const char* what, bool with_ndi = true) : name(senders_test::unique_share_name(what)) {
    Standin::get().reset();
    SenderPoolOptions o;
    o.name = name;
    o.now = clock.fn();
    const NdiRuntime* rt = with_ndi ? Standin::get().rt : nullptr;
    o.ndi_runtime = [rt] { return rt; };
    pool = std::make_unique<SenderPool>(std::move(o));
    pool->capture_owns.store(true);
  }
  SendReport send(FrameSource src, const SenderFrame& f) { return send_to_senders(*pool, src, f); }
  LocalShareFrame shared() {
    LocalShareReader r(name);
    LocalShareFrame f;
    EXPECT_TRUE(r.read(f)) << "no frame in the local share " << name;
    return f;
  }
};

bool all_zero(const SendReport& r) {
  return r.ndi_ms == 0 && r.syphon_ms == 0 && r.spout_ms == 0 && r.ndi_connections == 0 && !r.ndi_active &&
         !r.syphon_active && !r.spout_active;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(SenderPool, FirstCaptureFrameFeedsBothSendersWithTheExactRecord) {
  PoolRig rig("first");
  Standin::get().set_connections(3);
  auto px = pattern(1920, 1080, 7680);
  SenderFrame f{true, 1920, 1080, 7680, px.data()};

  testing::internal::CaptureStdout();
  SendReport r = rig.send(FrameSource::Wincap, f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] owner \u2192 Wincap\n");

  EXPECT_TRUE(r.ndi_active);
  EXPECT_TRUE(r.spout_active);
  EXPECT_FALSE(r.syphon_active);
  EXPECT_EQ(r.ndi_connections, 3);

  StandinRecord rec = Standin::get().record();
  EXPECT_EQ(rec.initialize_calls, 1);
  EXPECT_EQ(rec.create_calls, 1);
  EXPECT_STREQ(rec.last_name, rig.name.c_str());
  EXPECT_TRUE(rec.last_groups_null);
  EXPECT_FALSE(rec.last_clock_video);
  EXPECT_FALSE(rec.last_clock_audio);
  EXPECT_EQ(rec.send_calls, 1);
  const StandinVideoFrame& v = rec.last_frame;
  EXPECT_EQ(v.xres, 1920);
  EXPECT_EQ(v.yres, 1080);
  EXPECT_EQ(v.fourcc, 0x41524742u);
  EXPECT_EQ(v.frame_rate_n, 60000);
  EXPECT_EQ(v.frame_rate_d, 1000);
  EXPECT_EQ(v.picture_aspect_ratio, 1920.0f / 1080.0f);
  EXPECT_FLOAT_EQ(v.picture_aspect_ratio, 1.7777778f);
  EXPECT_EQ(v.frame_format_type, 1);
  EXPECT_EQ(v.timecode, INT64_MAX);
  EXPECT_EQ(v.p_data, px.data());
  EXPECT_EQ(v.line_stride_in_bytes, 7680);
  EXPECT_EQ(v.p_metadata, nullptr);
  EXPECT_EQ(v.timestamp, 0);
  // The receiver count is asked after the send, without waiting.
  EXPECT_EQ(rec.connection_calls, 1);
  EXPECT_EQ(rec.last_timeout_ms, 0u);
  EXPECT_STREQ(rec.events, "i c s n ");

  LocalShareFrame got = rig.shared();
  EXPECT_EQ(got.width, 1920u);
  EXPECT_EQ(got.height, 1080u);
  EXPECT_EQ(got.format, 87u);
  EXPECT_EQ(got.frames, 1u);
  EXPECT_EQ(got.pixels, px);
}

TEST(SenderPool, PostedRgbaFramesUseTheirOwnFormatAndWidthStride) {
  PoolRig rig("rgba");
  rig.pool->capture_owns.store(false);
  const uint32_t pitch = 1280 * 4 + 64;  // ignored for RGBA frames
  auto px = pattern(1280, 720, 1280 * 4);
  SenderFrame f{false, 1280, 720, pitch, px.data()};
  testing::internal::CaptureStdout();
  SendReport r = rig.send(FrameSource::Ipc, f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] owner \u2192 Ipc\n");
  EXPECT_TRUE(r.ndi_active && r.spout_active);
  StandinRecord rec = Standin::get().record();
  EXPECT_EQ(rec.last_frame.fourcc, 0x41424752u);
  EXPECT_EQ(rec.last_frame.line_stride_in_bytes, 5120);
  LocalShareFrame got = rig.shared();
  EXPECT_EQ(got.format, 28u);
  EXPECT_EQ(got.pixels, px);
}

TEST(SenderPool, FramesOfTheOtherSourceAreDroppedSilently) {
  PoolRig rig("drop");
  auto px = pattern(64, 32, 256);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  SendReport r = rig.send(FrameSource::Ipc, SenderFrame{false, 64, 32, 256, px.data()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(all_zero(r));
  StandinRecord rec = Standin::get().record();
  EXPECT_EQ(rec.initialize_calls, 0);
  EXPECT_FALSE(LocalShareReader::listed(rig.name));
}

TEST(SenderPool, FailingNdiRetriesOncePerSecondWhileTheLocalShareKeepsSending) {
  PoolRig rig("retry");
  Standin::get().fail_initialize(true);
  auto px = pattern(320, 180, 1280);
  SenderFrame f{true, 320, 180, 1280, px.data()};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Three seconds at 60 frames a second, frames 1/60 s apart (the last at 2.983 s).
  for (int i = 0; i < 180; ++i) {
    SendReport r = rig.send(FrameSource::Wincap, f);
    EXPECT_FALSE(r.ndi_active);
    EXPECT_EQ(r.ndi_ms, 0);
    EXPECT_EQ(r.ndi_connections, 0);
    EXPECT_TRUE(r.spout_active);
    rig.clock.advance(std::chrono::nanoseconds(16'666'667));
  }
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // Attempts at 0, 1 and 2 seconds: the initialisation is asked for on each one.
  EXPECT_EQ(count_of(err, "[senders] NDI init failed (retrying): NDIlib_initialize failed (CPU unsupported?)\n"), 3);
  EXPECT_EQ(err.size(), 3 * std::strlen("[senders] NDI init failed (retrying): NDIlib_initialize failed (CPU unsupported?)\n"));
  EXPECT_EQ(Standin::get().record().initialize_calls, 3);
  EXPECT_EQ(rig.shared().frames, 180u);

  // A creation refused after a good initialisation has its own text; a later success sticks.
  Standin::get().fail_initialize(false);
  Standin::get().fail_create(true);
  testing::internal::CaptureStderr();
  rig.send(FrameSource::Wincap, f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[senders] NDI init failed (retrying): NDIlib_send_create returned null\n");
  Standin::get().fail_create(false);
  rig.clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(rig.send(FrameSource::Wincap, f).ndi_active);  // 0.999 s: still paced
  rig.clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.send(FrameSource::Wincap, f).ndi_active);
  EXPECT_EQ(Standin::get().record().initialize_calls, 5);
}

TEST(SenderPool, WithoutTheRuntimeOnlyTheLocalShareIsMade) {
  PoolRig rig("nondi", /*with_ndi=*/false);
  auto px = pattern(16, 16, 64);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    SendReport r = rig.send(FrameSource::Wincap, SenderFrame{true, 16, 16, 64, px.data()});
    EXPECT_FALSE(r.ndi_active);
    EXPECT_TRUE(r.spout_active);
    rig.clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SenderPool, DisablingDestroysAtOnceAndEnablingWaitsForThePace) {
  PoolRig rig("toggle");
  auto px = pattern(64, 64, 256);
  SenderFrame f{true, 64, 64, 256, px.data()};
  rig.send(FrameSource::Wincap, f);
  ASSERT_EQ(Standin::get().record().live_senders, 1);

  testing::internal::CaptureStdout();
  set_sender_enabled(*rig.pool, "ndi", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] ndi disabled\n");
  EXPECT_EQ(Standin::get().record().live_senders, 0);
  SendReport r = rig.send(FrameSource::Wincap, f);
  EXPECT_FALSE(r.ndi_active);
  EXPECT_TRUE(r.spout_active);

  testing::internal::CaptureStdout();
  set_sender_enabled(*rig.pool, "local", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] local disabled\n");
  EXPECT_FALSE(LocalShareReader::listed(rig.name));
  EXPECT_TRUE(all_zero(rig.send(FrameSource::Wincap, f)));

  // Switched on again within the second after the last attempt: nothing until it is over.
  testing::internal::CaptureStdout();
  set_sender_enabled(*rig.pool, "ndi", true);
  set_sender_enabled(*rig.pool, "local", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] ndi enabled\n[senders] local enabled\n");
  rig.clock.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(rig.send(FrameSource::Wincap, f).ndi_active);
  rig.clock.advance(std::chrono::milliseconds(500));
  r = rig.send(FrameSource::Wincap, f);
  EXPECT_TRUE(r.ndi_active && r.spout_active);
}

TEST(SenderPool, OtherKindsChangeNothing) {
  PoolRig rig("kinds");
  auto px = pattern(8, 8, 32);
  SenderFrame f{true, 8, 8, 32, px.data()};
  rig.send(FrameSource::Wincap, f);
  for (const char* kind : {"NDI", "spout", "Local", "", "ndi "}) {
    testing::internal::CaptureStdout();
    set_sender_enabled(*rig.pool, kind, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << kind;
  }
  EXPECT_TRUE(rig.pool->ndi_enabled.load());
  EXPECT_TRUE(rig.pool->local_enabled.load());
  SendReport r = rig.send(FrameSource::Wincap, f);
  EXPECT_TRUE(r.ndi_active && r.spout_active);
}

TEST(SenderPool, ADisableRacingACreationLeavesNoLiveSender) {
  PoolRig rig("race");
  auto px = pattern(32, 32, 128);
  SenderFrame f{true, 32, 32, 128, px.data()};
  Standin::get().hold_create(true);
  SendReport r;
  std::thread frame([&] { r = rig.send(FrameSource::Wincap, f); });
  ASSERT_TRUE(Standin::get().wait_create_held(5000));
  testing::internal::CaptureStdout();
  set_sender_enabled(*rig.pool, "ndi", false);  // finds no sender to destroy yet
  testing::internal::GetCapturedStdout();
  Standin::get().release_create();
  frame.join();
  EXPECT_FALSE(r.ndi_active);
  EXPECT_TRUE(r.spout_active);
  StandinRecord rec = Standin::get().record();
  EXPECT_EQ(rec.create_calls, 1);
  EXPECT_EQ(rec.live_senders, 0);
  EXPECT_EQ(rec.send_calls, 0);
}

TEST(SenderPool, AReleaseDuringCreationDestroysWhatWasMade) {
  PoolRig rig("relrace");
  auto px = pattern(32, 32, 128);
  SenderFrame f{true, 32, 32, 128, px.data()};
  Standin::get().hold_create(true);
  SendReport r;
  testing::internal::CaptureStdout();
  std::thread frame([&] { r = rig.send(FrameSource::Wincap, f); });
  ASSERT_TRUE(Standin::get().wait_create_held(5000));
  release_senders(*rig.pool, FrameSource::Wincap);
  Standin::get().release_create();
  frame.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] owner \u2192 Wincap\n[senders] released by Wincap\n");
  EXPECT_TRUE(all_zero(r));
  EXPECT_EQ(Standin::get().record().live_senders, 0);
  EXPECT_FALSE(LocalShareReader::listed(rig.name));
}

TEST(SenderPool, ReleaseAndOwnerChange) {
  PoolRig rig("release");
  auto px = pattern(48, 16, 192);
  SenderFrame bgra{true, 48, 16, 192, px.data()};
  SenderFrame rgba{false, 48, 16, 0, px.data()};
  rig.send(FrameSource::Wincap, bgra);

  testing::internal::CaptureStdout();
  release_senders(*rig.pool, FrameSource::Ipc);  // not the owner
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Standin::get().record().live_senders, 1);

  testing::internal::CaptureStdout();
  release_senders(*rig.pool, FrameSource::Wincap);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] released by Wincap\n");
  EXPECT_EQ(Standin::get().record().live_senders, 0);
  EXPECT_FALSE(LocalShareReader::listed(rig.name));

  // The next frame is an owner change: the pace is lifted and both senders come at once.
  testing::internal::CaptureStdout();
  SendReport r = rig.send(FrameSource::Wincap, bgra);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] owner \u2192 Wincap\n");
  EXPECT_TRUE(r.ndi_active && r.spout_active);

  // Handing the senders to posted frames remakes them in that source's format.
  rig.pool->capture_owns.store(false);
  testing::internal::CaptureStdout();
  r = rig.send(FrameSource::Ipc, rgba);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] owner \u2192 Ipc\n");
  EXPECT_TRUE(r.ndi_active && r.spout_active);
  StandinRecord rec = Standin::get().record();
  EXPECT_EQ(rec.create_calls, 3);
  EXPECT_EQ(rec.live_senders, 1);
  EXPECT_EQ(rig.shared().format, 28u);
}

TEST(SenderPool, EndingThePoolDestroysBothSenders) {
  auto rig = std::make_unique<PoolRig>("end");
  auto px = pattern(8, 8, 32);
  rig->send(FrameSource::Wincap, SenderFrame{true, 8, 8, 32, px.data()});
  std::string name = rig->name;
  ASSERT_TRUE(LocalShareReader::listed(name));
  rig.reset();
  EXPECT_EQ(Standin::get().record().live_senders, 0);
  EXPECT_FALSE(LocalShareReader::listed(name));
}

TEST(SenderPool, ConcurrentFramesNeverLeakSenders) {
  PoolRig rig("threads");
  auto px = pattern(64, 64, 256);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (t == 3 && i % 50 == 0) set_sender_enabled(*rig.pool, "ndi", i % 100 != 0);
        if (t == 2 && i % 40 == 0) release_senders(*rig.pool, FrameSource::Wincap);
        send_to_senders(*rig.pool, FrameSource::Wincap, SenderFrame{true, 64, 64, 256, px.data()});
        if (t == 0) rig.clock.advance(std::chrono::milliseconds(300));
      }
    });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  go.store(true);
  for (auto& t : ts) t.join();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  StandinRecord rec = Standin::get().record();
  EXPECT_LE(rec.live_senders, 1);
  EXPECT_GE(rec.live_senders, 0);
  rig.pool.reset();
  EXPECT_EQ(Standin::get().record().live_senders, 0);
}

TEST(SenderPool, ALocalShareThatCannotBeWrittenReadsAsNotActiveWithOneLine) {
  // Something that is not our segment holds the name (a folder: not even root can take it
  // over with shm_unlink).
  PoolRig rig("held", /*with_ndi=*/false);
  const std::string held = "/dev/shm/" + rig.name;
  ASSERT_EQ(::mkdir(held.c_str(), 0700), 0) << std::strerror(errno);
  auto px = pattern(16, 16, 64);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    SendReport r = rig.send(FrameSource::Wincap, SenderFrame{true, 16, 16, 64, px.data()});
    EXPECT_FALSE(r.spout_active) << "frame " << i;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[senders] local share \"" + rig.name + "\" cannot be written"), 1) << err;
  // The name comes free: the same sender publishes, and a later failure would log again.
  ASSERT_EQ(::rmdir(held.c_str()), 0);
  SendReport r = rig.send(FrameSource::Wincap, SenderFrame{true, 16, 16, 64, px.data()});
  EXPECT_TRUE(r.spout_active);
  EXPECT_EQ(rig.shared().width, 16u);
}
