// The NDI runtime loader, sender creation errors, and the runtime configuration step.
#include "app/startup.hpp"
#include "sender_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace tavro;
using senders_test::Standin;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A scratch folder with HOME pointed into it, restoring the environment afterwards.
struct EnvRig {
  fs::path root;
  std::optional<std::string> home, cfg, xdg;
  EnvRig() {
    root = fs::temp_directory_path() / ("tavro-ndi-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // The path depends only on the process and the test name, so a second rig in the same test
    // gets the same folder. Clearing it first lets that rig start empty.
    fs::remove_all(root);
    fs::create_directories(root / "home");
    // The old values are saved before anything is changed. A slot left empty means the variable
    // was not set, and the destructor then unsets it again.
    for (auto [var, slot] : {std::pair{"HOME", &home}, {"NDI_CONFIG_DIR", &cfg}, {"XDG_DATA_HOME", &xdg}})
      if (const char* v = std::getenv(var)) *slot = v;
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("NDI_CONFIG_DIR");
  }
  ~EnvRig() {
    // With two rigs alive in one test, the later one is destroyed first and restores the earlier
    // one's HOME; the earlier one then restores the real value.
    for (auto [var, slot] : {std::pair{"HOME", &home}, {"NDI_CONFIG_DIR", &cfg}, {"XDG_DATA_HOME", &xdg}})
      if (*slot) setenv(var, (*slot)->c_str(), 1); else unsetenv(var);
    fs::remove_all(root);
  }
  std::string apply() {
    // Returns what the step printed. An empty string is how the tests recognise that it applied
    // nothing.
    testing::internal::CaptureStdout();
    apply_ndi_transport_default((root / "data").string());
    return testing::internal::GetCapturedStdout();
  }
  const char* config_dir() const { return std::getenv("NDI_CONFIG_DIR"); }
};

}  // namespace

TEST(NdiRuntime, LoaderFindsTheRuntimeByFolderVariableOrReportsWhatIsMissing) {
  const char* old = std::getenv("NDI_RUNTIME_DIR_V6");
  setenv("NDI_RUNTIME_DIR_V6", TAVRO_NDI_STANDIN_DIR, 1);
  auto c = ndi_runtime_candidates();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front(), std::string(TAVRO_NDI_STANDIN_DIR) + "/libndi.so.6");
  EXPECT_EQ(c.back(), "libndi.so");
  setenv("NDI_RUNTIME_DIR_V6", "relative/dir", 1);  // only absolute folders are trusted
  EXPECT_EQ(ndi_runtime_candidates().front(), "libndi.so.6");
  if (old) setenv("NDI_RUNTIME_DIR_V6", old, 1); else unsetenv("NDI_RUNTIME_DIR_V6");

  auto good = load_ndi_runtime(c.front());
  ASSERT_TRUE(good.value) << good.error;
  EXPECT_EQ(good.value->path, c.front());

  auto absent = load_ndi_runtime("/nonexistent/libndi.so.6");
  EXPECT_FALSE(absent.value);
  EXPECT_NE(absent.error.find("/nonexistent/libndi.so.6"), std::string::npos);

  // A library that is not the runtime: every missing entry point is named.
  auto wrong = load_ndi_runtime(TAVRO_NOT_NDI_LIBRARY);
  EXPECT_FALSE(wrong.value);
  EXPECT_NE(wrong.error.find("lacks NDIlib_initialize, NDIlib_send_create, NDIlib_send_send_video_v2, "
                             "NDIlib_send_get_no_connections, NDIlib_send_destroy"),
            std::string::npos)
      << wrong.error;
}

TEST(NdiRuntime, CreationStartsTheRuntimeEveryTimeAndNamesItsFailures) {
  Standin& s = Standin::get();
  s.reset();
  struct Case {
    bool fail_init, fail_create;
    std::string error;
  } cases[] = {
      {false, false, ""},
      {true, false, "NDIlib_initialize failed (CPU unsupported?)"},
      {false, true, "NDIlib_send_create returned null"},
      {false, false, ""},
  };
  // The runtime is initialised again for each creation, even after a failed one, so the expected
  // count is simply the case number, 1 to 4.
  int inits = 0;
  for (auto& c : cases) {
    s.fail_initialize(c.fail_init);
    s.fail_create(c.fail_create);
    auto made = create_ndi_sender(*s.rt, "TAVRO Zive");
    EXPECT_EQ(made.error, c.error);
    EXPECT_EQ(static_cast<bool>(made.value), c.error.empty());
    EXPECT_EQ(s.record().initialize_calls, ++inits);
  }
  StandinRecord r = s.record();
  EXPECT_STREQ(r.last_name, "TAVRO Zive");
  EXPECT_EQ(r.live_senders, 0);  // each sender went with its handle
  // Only the first and last cases obtain a sender, and each is released when made leaves scope at
  // the end of its turn, which gives two destroys.
  EXPECT_EQ(r.destroy_calls, 2);
}

TEST(NdiRuntime, VideoFrameOfAnRgbaFrameIgnoresItsPitch) {
  uint8_t px[4] = {};
  NdiVideoFrameV2 v = ndi_video_frame(SenderFrame{false, 1280, 720, 9999, px});
  EXPECT_EQ(v.fourcc, kNdiFourccRgba);
  // Four bytes per pixel: 1280 * 4 = 5120. The 9999 passed in as pitch must not show up.
  EXPECT_EQ(v.line_stride_in_bytes, 5120);
  EXPECT_EQ(v.picture_aspect_ratio, 1280.0f / 720.0f);
  // The record is laid out as the runtime reads it.
  EXPECT_EQ(offsetof(NdiVideoFrameV2, timecode), 32u);
  EXPECT_EQ(offsetof(NdiVideoFrameV2, p_data), 40u);
  EXPECT_EQ(offsetof(NdiVideoFrameV2, line_stride_in_bytes), 48u);
  // The four-byte stride ends at 52 and the pointer needs eight-byte alignment, so it moves to 56.
  // One more eight-byte field after it brings the size to 72.
  EXPECT_EQ(offsetof(NdiVideoFrameV2, p_metadata), 56u);
  EXPECT_EQ(sizeof(NdiVideoFrameV2), 72u);
}

TEST(NdiConfig, WritesTheExactBytesAtEveryStartAndPointsTheRuntimeThere) {
  EnvRig env;
  fs::path dir = env.root / "data" / "ndi";
  EXPECT_EQ(env.apply(), "[ndi] transport default applied (rudp off): " + dir.string() + "\n");
  EXPECT_EQ(slurp(dir / "ndi-config.v1.json"), "{\"ndi\":{\"rudp\":{\"send\":false,\"recv\":false}}}");
  EXPECT_EQ(slurp(dir / "ndi-config.v1.json").size(), 44u);
  ASSERT_NE(env.config_dir(), nullptr);
  EXPECT_EQ(std::string(env.config_dir()), dir.string());

  // A file edited there is written over on the next start.
  std::ofstream(dir / "ndi-config.v1.json") << "{\"ndi\":{\"rudp\":{\"send\":true,\"recv\":true}},\"x\":1}\n";
  // Unsetting the variable makes the second run prove that it sets it again. The edited text is 49
  // bytes against 44, so a write that did not truncate would leave a visible tail.
  unsetenv("NDI_CONFIG_DIR");
  env.apply();
  EXPECT_EQ(slurp(dir / "ndi-config.v1.json"), std::string(kNdiTransportConfig));
  EXPECT_NE(env.config_dir(), nullptr);
}

TEST(NdiConfig, TheUsersOwnConfigurationIsLeftAlone) {
  for (bool as_folder : {false, true}) {
    EnvRig env;
    fs::path own = env.root / "home" / ".ndi" / "ndi-config.v1.json";
    if (as_folder) {
      // A folder under the configuration's name counts as the user's own too: it is enough that
      // something exists at that path.
      fs::create_directories(own);
    } else {
      fs::create_directories(own.parent_path());
      std::ofstream(own) << "{}";
    }
    EXPECT_EQ(env.apply(), "");
    EXPECT_EQ(env.config_dir(), nullptr);
    EXPECT_FALSE(fs::exists(env.root / "data" / "ndi"));
  }
}

TEST(NdiConfig, WithoutHomeTheFileIsWritten) {
  EnvRig env;
  // With no HOME there is no place to look for a user's own file, so the default applies.
  unsetenv("HOME");
  EXPECT_NE(env.apply(), "");
  EXPECT_TRUE(fs::exists(env.root / "data" / "ndi" / "ndi-config.v1.json"));
}

TEST(NdiConfig, AFolderThatCannotBeMadeEndsTheStepSilently) {
  EnvRig env;
  // A regular file at this path makes creating the folder below it fail, and that holds even when
  // the tests run as root.
  std::ofstream(env.root / "data") << "a file where the folder should be";
  EXPECT_EQ(env.apply(), "");
  EXPECT_EQ(env.config_dir(), nullptr);

  // The file itself cannot be written: a folder stands in its place.
  EnvRig env2;
  fs::create_directories(env2.root / "data" / "ndi" / "ndi-config.v1.json");
  EXPECT_EQ(env2.apply(), "");
  EXPECT_EQ(env2.config_dir(), nullptr);
}

TEST(NdiConfig, StartUpAppliesItBeforeAnyOtherThreadRuns) {
  EnvRig env;
  setenv("XDG_DATA_HOME", (env.root / "xdg").c_str(), 1);
  StartupSeams s = default_seams();
  std::optional<std::string> seen;
  // This seam replaces the start of the thread, so what it sees in the environment is what was set
  // before that thread could exist. An unset variable is stored as an empty string, which differs
  // from the expected folder.
  s.run_on_thread = [&](std::size_t, std::function<void()>) {
    const char* v = std::getenv("NDI_CONFIG_DIR");
    seen = v ? v : "";
    return EAGAIN;  // stop start-up here
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(s), 101);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  fs::path dir = env.root / "xdg" / "app.tavro.zive" / "ndi";
  EXPECT_EQ(seen, dir.string());
  EXPECT_EQ(out, "[ndi] transport default applied (rudp off): " + dir.string() + "\n");
}
