// The posted-frame path: body checks, gaps, the frame dump, the flip, the one-second report,
// and the three commands through the real dispatcher.
#include "framework/app.hpp"
#include "framework/encoding.hpp"
#include "output/commands/sender_commands.hpp"
#include "output/state.hpp"
#include "sender_fixtures.hpp"
#include "spout_shim/local_share_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

using namespace tavro;
using senders_test::FakeClock;
using senders_test::Standin;

namespace {

std::vector<uint8_t> body(uint32_t seq, uint16_t w, uint16_t h, uint32_t flags = 0, double send_ms = 0,
                          std::size_t extra = 0, uint32_t magic = kOutputFrameMagic) {
  std::vector<uint8_t> b(24 + std::size_t{w} * h * 4 + extra);
  std::memcpy(&b[0], &magic, 4);
  std::memcpy(&b[4], &seq, 4);
  std::memcpy(&b[8], &w, 2);
  std::memcpy(&b[10], &h, 2);
  std::memcpy(&b[12], &flags, 4);
  std::memcpy(&b[16], &send_ms, 8);
  for (std::size_t i = 24; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + seq);
  return b;
}

struct Rig {
  FakeClock clock;
  std::shared_ptr<SharedOutputStats> stats = std::make_shared<SharedOutputStats>();
  std::shared_ptr<SenderPool> pool;
  std::unique_ptr<FrameReceiver> rx;
  std::string name = senders_test::unique_share_name("ipc");

  Rig() {
    Standin::get().reset();
    SenderPoolOptions o;
    o.name = name;
    o.now = clock.fn();
    const NdiRuntime* rt = Standin::get().rt;
    o.ndi_runtime = [rt] { return rt; };
    pool = std::make_shared<SenderPool>(std::move(o));
    pool->capture_owns.store(true);
    rx = std::make_unique<FrameReceiver>(pool, stats, clock.fn());
  }
  void post(const std::vector<uint8_t>& b) { receive_output_frame(*rx, b.data(), b.size()); }
  OutputStats snapshot() {
    std::lock_guard lk(stats->mu);
    return stats->stats;
  }
};

}  // namespace

TEST(PostedFrames, BodyChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool counted;
    std::string out;
  };
  auto full = body(1, 1920, 1080);
  auto short_one = full;
  short_one.pop_back();
  Case cases[] = {
      {"23 bytes", std::vector<uint8_t>(23, 0x46), false, ""},
      {"zero magic", std::vector<uint8_t>(24, 0), false, "[output] bad magic 0x0 \u2014 dropping\n"},
      {"other magic", body(1, 0, 0, 0, 0, 0, 0xDEADBEEF), false, "[output] bad magic 0xdeadbeef \u2014 dropping\n"},
      {"big-endian magic", body(1, 0, 0, 0, 0, 0, 0x46564154), false, "[output] bad magic 0x46564154 \u2014 dropping\n"},
      {"one byte short", short_one, false, ""},
      {"exact", full, true, ""},
      {"ten over", body(2, 1920, 1080, 0, 0, 10), true, ""},
      {"empty picture", body(3, 0, 0), true, ""},
  };
  for (auto& c : cases) {
    Rig rig;
    testing::internal::CaptureStdout();
    rig.post(c.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
    EXPECT_EQ(rig.rx->total_frames(), c.counted ? 1u : 0u) << c.what;
  }
  // The header bytes as the page writes them: "FVAT", then little-endian fields.
  auto b = body(0x01020304, 0x0506, 0x0708, 1, 2.5);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0x46, 0x56, 0x41, 0x54}));
  auto h = parse_output_frame_header(b.data(), b.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sequence, 0x01020304u);
  EXPECT_EQ(h->width, 0x0506);
  EXPECT_EQ(h->height, 0x0708);
  EXPECT_EQ(h->flags, 1u);
  EXPECT_EQ(h->send_ms, 2.5);
  EXPECT_FALSE(parse_output_frame_header(b.data(), 23));
}

TEST(PostedFrames, GapsCountSkippedNumbersOnly) {
  struct Case {
    std::vector<uint32_t> seqs;
    uint64_t gaps;
  } cases[] = {
      {{5, 7, 6, 8}, 2},
      {{4294967295u, 0}, 0},
      {{4294967294u, 4294967295u, 0, 1}, 0},
      {{1, 1, 1}, 0},
      {{10, 3, 4}, 0},
      {{0, 100}, 99},
  };
  for (auto& c : cases) {
    Rig rig;
    for (uint32_t s : c.seqs) rig.post(body(s, 1, 1));
    EXPECT_EQ(rig.rx->gaps(), c.gaps) << testing::PrintToString(c.seqs);
  }
}

TEST(PostedFrames, TheThirtiethFrameIsDumpedTopRowFirst) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tavro-dump-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "frame.ppm").string();
  setenv("TAVRO_DUMP_FRAME", path.c_str(), 1);
  Rig rig;
  testing::internal::CaptureStdout();
  for (uint32_t s = 1; s <= 29; ++s) {
    rig.post(body(s, 2, 2));
    if (s == 10) rig.post(body(s, 2, 2, 0, 0, 0, 0x1234));  // bad magic: does not count
  }
  // 3x2, bottom-up: body row 0 is the picture's bottom row.
  auto frame = body(77, 3, 2, kOutputFrameBottomUp);
  rig.post(frame);
  rig.post(body(78, 2, 2));
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("TAVRO_DUMP_FRAME");
  EXPECT_NE(out.find("[output] dumped frame 77 to " + path + "\n"), std::string::npos) << out;

  std::string want = "P6\n3 2\n255\n";
  for (int row : {1, 0})
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) want += static_cast<char>(frame[24 + row * 12 + x * 4 + c]);
  std::ifstream in(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

TEST(PostedFrames, ADumpThatCannotBeWrittenIsReportedAndTheFrameGoesOn) {
  namespace fs = std::filesystem;
  std::string missing = (fs::temp_directory_path() / ("tavro-missing-" + std::to_string(getpid())) / "frame.ppm").string();
  setenv("TAVRO_DUMP_FRAME", missing.c_str(), 1);
  Rig rig;
  testing::internal::CaptureStderr();
  for (uint32_t s = 1; s <= 31; ++s) rig.post(body(s, 1, 1));
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TAVRO_DUMP_FRAME");
  EXPECT_EQ(err, "[output] frame dump failed: No such file or directory\n");
  EXPECT_EQ(rig.rx->total_frames(), 31u);
}

// The dump writes where the environment says, so only the application's own folders and the
// temporary folder are accepted, with links resolved: nothing else on the machine is replaced.
TEST(PostedFrames, TheDumpWritesOnlyBelowTheDataOrTemporaryFolder) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("tavro-dump-roots-" + std::to_string(getpid()));
  fs::create_directories(base / "tmp");
  fs::create_directories(base / "data" / "app.tavro.zive");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "tmpx");
  fs::create_symlink(base / "outside", base / "tmp" / "link");
  const std::string saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  const std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  setenv("TMPDIR", (base / "tmp").c_str(), 1);
  setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {base / "tmp" / "frame.ppm", true},
      {base / "tmp" / "sub" / "frame.ppm", true},
      {base / "data" / "app.tavro.zive" / "frame.ppm", true},
      {base / "outside" / "frame.ppm", false},
      {base / "tmp" / "link" / "frame.ppm", false},
      {base / "tmp" / ".." / "outside" / "frame.ppm", false},
      {base / "tmpx" / "frame.ppm", false},
      {base / "tmp", false},
      {base / "data" / "frame.ppm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_path_allowed(c.path.string()), c.allowed) << c.path;

  // A refused path gets one line and no file, and the frame still goes on.
  const fs::path refused = base / "tmp" / "link" / "frame.ppm";
  setenv("TAVRO_DUMP_FRAME", refused.c_str(), 1);
  {
    Rig rig;
    testing::internal::CaptureStderr();
    for (uint32_t s = 1; s <= 31; ++s) rig.post(body(s, 1, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[output] frame dump failed: the path must lie under the application data folder or the temporary "
              "folder\n");
    EXPECT_EQ(rig.rx->total_frames(), 31u);
  }
  EXPECT_FALSE(fs::exists(base / "outside" / "frame.ppm"));

  // A file that is itself a link is not followed either.
  fs::create_symlink(base / "outside" / "target.ppm", base / "tmp" / "frame-link.ppm");
  const auto hdr = parse_output_frame_header(body(1, 1, 1).data(), 28);
  testing::internal::CaptureStderr();
  dump_frame_ppm((base / "tmp" / "frame-link.ppm").string(), *hdr, body(1, 1, 1).data() + 24);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[output] frame dump failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(base / "outside" / "target.ppm"));

  unsetenv("TAVRO_DUMP_FRAME");
  saved_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", saved_tmp.c_str(), 1);
  saved_data.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  fs::remove_all(base);
}

TEST(PostedFrames, AReceiverWithoutTheDumpNeverWritesOne) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / ("tavro-nodump-" + std::to_string(getpid()) + ".ppm");
  setenv("TAVRO_DUMP_FRAME", path.c_str(), 1);
  Rig rig;
  FrameReceiver packaged(rig.pool, rig.stats, rig.clock.fn(), /*dump=*/false);
  for (uint32_t s = 1; s <= 31; ++s) {
    auto b = body(s, 1, 1);
    receive_output_frame(packaged, b.data(), b.size());
  }
  unsetenv("TAVRO_DUMP_FRAME");
  EXPECT_EQ(packaged.total_frames(), 31u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(PostedFrames, OneSecondReportAndStatistics) {
  Rig rig;
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 60; ++i) {
    rig.clock.advance(std::chrono::nanoseconds(16'666'667));
    rig.post(body(static_cast<uint32_t>(i), 1920, 1080));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[output/ipc] 1920x1080 rx 60.0 fps 498 MB/s | e2e 0.0ms avg / 0.0ms max | ndi 0.00ms (0 conn) | "
            "syphon 0.00ms | spout 0.00ms | flip 0.00ms | gaps 0\n");
  OutputStats s = rig.snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.transport, "ipc");
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  EXPECT_NEAR(s.rx_fps, 60.0, 1e-5);
  EXPECT_NEAR(s.rx_mbps, 60 * 8294424 / 1e6, 1e-4);
  EXPECT_TRUE(s.ndi_avail);
  EXPECT_TRUE(s.spout_avail);
  EXPECT_FALSE(s.syphon_avail);
  // Window capture owns the senders: posted frames reach neither of them.
  EXPECT_FALSE(s.ndi_active);
  EXPECT_FALSE(s.spout_active);
  EXPECT_EQ(s.ndi_connections, 0);
  EXPECT_EQ(s.ndi_avg_ms, 0);
  EXPECT_EQ(s.spout_avg_ms, 0);
  EXPECT_EQ(s.total_frames, 60u);
  EXPECT_EQ(Standin::get().record().initialize_calls, 0);
  EXPECT_FALSE(LocalShareReader::listed(rig.name));
}

TEST(PostedFrames, LatencyFollowsTheClockPairingAndExtraBytesCount) {
  Rig rig;
  rig.rx->sync(1000.0);
  testing::internal::CaptureStdout();
  rig.clock.advance(std::chrono::milliseconds(20));
  rig.post(body(1, 2, 1, 0, 990.0, 10));  // e2e 20 + 1000 - 990 = 30
  rig.clock.advance(std::chrono::milliseconds(980));
  rig.post(body(2, 2, 1, 0, 1010.0));  // e2e 1000 + 1000 - 1010 = 990
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_NE(line.find(" rx 2.0 fps 0 MB/s | e2e 510.0ms avg / 990.0ms max |"), std::string::npos) << line;
  OutputStats s = rig.snapshot();
  EXPECT_DOUBLE_EQ(s.e2e_avg_ms, 510.0);
  EXPECT_DOUBLE_EQ(s.e2e_max_ms, 990.0);
  EXPECT_DOUBLE_EQ(s.rx_mbps, (24 + 8 + 10 + 24 + 8) / 1e6);

  // A later pairing replaces the first; a frame from the future keeps the maximum at 0.
  rig.rx->sync(0.0);
  testing::internal::CaptureStdout();
  rig.clock.advance(std::chrono::seconds(1));
  rig.post(body(3, 1, 1, 0, 5000.0));  // e2e 1000 - 5000
  testing::internal::GetCapturedStdout();
  s = rig.snapshot();
  EXPECT_DOUBLE_EQ(s.e2e_avg_ms, -4000.0);
  EXPECT_DOUBLE_EQ(s.e2e_max_ms, 0.0);
}

TEST(PostedFrames, WithoutPairingLatencyStaysZero) {
  Rig rig;
  testing::internal::CaptureStdout();
  rig.clock.advance(std::chrono::seconds(2));
  rig.post(body(1, 1, 1, 0, 123456.0));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("| e2e 0.0ms avg / 0.0ms max |"), std::string::npos);
  EXPECT_EQ(rig.snapshot().e2e_avg_ms, 0);
}

TEST(PostedFrames, BottomUpFramesReachTheSendersTheRightWayUp) {
  Rig rig;
  rig.pool->capture_owns.store(false);  // let posted frames through to see what they carry
  testing::internal::CaptureStdout();
  auto up = body(1, 4, 3, kOutputFrameBottomUp);
  rig.post(up);
  testing::internal::GetCapturedStdout();
  LocalShareReader r(rig.name);
  LocalShareFrame f;
  ASSERT_TRUE(r.read(f));
  EXPECT_EQ(f.format, 28u);
  std::vector<uint8_t> want;
  for (int row = 2; row >= 0; --row) want.insert(want.end(), up.begin() + 24 + row * 16, up.begin() + 24 + row * 16 + 16);
  EXPECT_EQ(f.pixels, want);

  // Top-down frames go straight from the body, without a copy.
  auto down = body(2, 4, 3);
  rig.post(down);
  EXPECT_EQ(Standin::get().record().last_frame.p_data, down.data() + 24);
  ASSERT_TRUE(r.read(f));
  EXPECT_EQ(f.pixels, std::vector<uint8_t>(down.begin() + 24, down.end()));
}

namespace {

struct CommandRig {
  FakeClock clock;
  fw::App app;
  std::shared_ptr<OutputState> out;
  std::vector<std::pair<std::string, fw::json>> tracked;

  CommandRig() {
    Standin::get().reset();
    SenderPoolOptions o;
    o.name = senders_test::unique_share_name("cmd");
    const NdiRuntime* rt = Standin::get().rt;
    o.ndi_runtime = [rt] { return rt; };
    o.now = clock.fn();
    auto pool = std::make_shared<SenderPool>(std::move(o));
    pool->capture_owns.store(true);
    out = std::make_shared<OutputState>(std::make_shared<SharedOutputStats>(), pool, clock.fn());
    app.manage(out);
    register_sender_commands(app.dispatcher(), [this](fw::App&, const std::string& e, const fw::json& p) {
      tracked.emplace_back(e, p);
    });
  }
  fw::Outcome call(fw::Request r) {
    std::promise<fw::Outcome> done;
    app.dispatch_request(std::move(r), [&](fw::Outcome o) { done.set_value(std::move(o)); });
    return done.get_future().get();
  }
  fw::Outcome call(const std::string& cmd, fw::json args) {
    fw::Request r;
    r.cmd = cmd;
    r.args = std::move(args);
    r.label = "main";
    return call(std::move(r));
  }
};

}  // namespace

TEST(SenderCommands, OutputFrameTakesRawOrBase64BodiesOnly) {
  CommandRig rig;
  fw::Request raw;
  raw.cmd = "output_frame";
  raw.raw = true;
  raw.body = body(1, 2, 2);
  EXPECT_TRUE(rig.call(std::move(raw)).ok);
  EXPECT_EQ(rig.out->receiver.total_frames(), 1u);

  for (std::size_t extra : {0, 1, 2}) {  // every padding length
    auto b = body(static_cast<uint32_t>(2 + extra), 1, 1, 0, 0, extra);
    fw::Outcome o = rig.call("output_frame", {{"body", fw::base64_encode(b.data(), b.size())}});
    EXPECT_TRUE(o.ok) << o.error;
  }
  EXPECT_EQ(rig.out->receiver.total_frames(), 4u);
  EXPECT_EQ(rig.out->receiver.gaps(), 0u);

  for (fw::json args : {fw::json::object(), fw::json{{"body", 5}}, fw::json{{"body", "not base64!"}}}) {
    fw::Outcome o = rig.call("output_frame", args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "expected a raw byte body") << args.dump();
  }
  EXPECT_EQ(rig.out->receiver.total_frames(), 4u);
}

TEST(SenderCommands, APackagingBuildHasNoPostedFrameCommands) {
  fw::App app;
  register_sender_commands(app.dispatcher(), {}, /*posted_frames=*/false);
  for (const char* cmd : {"output_frame", "output_sync"}) {
    fw::Request r;
    r.cmd = cmd;
    r.raw = true;
    r.body = body(1, 1, 1);
    std::promise<fw::Outcome> done;
    app.dispatch_request(std::move(r), [&](fw::Outcome o) { done.set_value(std::move(o)); });
    fw::Outcome o = done.get_future().get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, std::string("Command ") + cmd + " not found");
  }
}

TEST(SenderCommands, OutputSyncPairsTheClocks) {
  CommandRig rig;
  fw::Outcome bad = rig.call("output_sync", {{"tJs", "soon"}});
  EXPECT_EQ(bad.error, "invalid args `tJs` for command `output_sync`: invalid type: string \"soon\", expected f64");
  EXPECT_TRUE(rig.call("output_sync", {{"tJs", 500.25}}).ok);
  rig.clock.advance(std::chrono::seconds(1));
  fw::Request r;
  r.cmd = "output_frame";
  r.raw = true;
  r.body = body(1, 1, 1, 0, 1400.25);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rig.call(std::move(r)).ok);
  testing::internal::GetCapturedStdout();
  std::lock_guard lk(rig.out->stats->mu);
  EXPECT_DOUBLE_EQ(rig.out->stats->stats.e2e_avg_ms, 100.0);
}

TEST(SenderCommands, SenderSetEnabledSwitchesAndIsTrackedForEveryKind) {
  CommandRig rig;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rig.call("sender_set_enabled", {{"kind", "ndi"}, {"enabled", false}}).value.is_null());
  EXPECT_TRUE(rig.call("sender_set_enabled", {{"kind", "spout"}, {"enabled", false}}).ok);
  EXPECT_TRUE(rig.call("sender_set_enabled", {{"kind", "local"}, {"enabled", true}}).ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[senders] ndi disabled\n[senders] local enabled\n");
  EXPECT_FALSE(rig.out->senders->ndi_enabled.load());
  EXPECT_TRUE(rig.out->senders->local_enabled.load());
  ASSERT_EQ(rig.tracked.size(), 3u);
  EXPECT_EQ(rig.tracked[1].first, "sender_toggled");
  EXPECT_EQ(rig.tracked[1].second, (fw::json{{"kind", "spout"}, {"enabled", false}}));

  fw::Outcome o = rig.call("sender_set_enabled", {{"kind", "ndi"}});
  EXPECT_EQ(o.error,
            "invalid args `enabled` for command `sender_set_enabled`: command sender_set_enabled missing required key "
            "enabled");
  EXPECT_EQ(rig.tracked.size(), 3u);
}
