/*
 * Checks start-up by swapping single steps of it: tests take the default seams, replace the thread
 * launcher, the context builder or the application runner, call run, then compare the exit code
 * and the captured stderr text. Other tests call the context builder, the data folder lookup and
 * the registry origin parser directly. The fatal-exit test works in a forked child, because the
 * path it checks ends the process. Environment variables are shared by the whole process, so the
 * test that changes them puts them back.
 */
#include "app/startup.hpp"
#include "app/paths.hpp"
#include "app/registry.hpp"

#include "framework/app.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using tavro::StartupSeams;

namespace {

// Reaching the stub records a failure but still answers with a successful result, so run can
// finish and the test can report.
StartupSeams seams_that_never_start_windows() {
  StartupSeams s = tavro::default_seams();
  s.run_app = [](fw::Builder&, std::unique_ptr<fw::Context>) {
    ADD_FAILURE() << "the application must not be built";
    return fw::Builder::Result{true, 0, {}};
  };
  return s;
}

}  // namespace

TEST(Startup, ContextThreadCannotBeCreated) {
  StartupSeams s = seams_that_never_start_windows();
  // Zero to begin with, so a launcher that was never asked fails the size check.
  std::size_t asked = 0;
  // Drops the function uncalled, as when no thread exists to run it, and answers with an errno
  // value that run turns into text.
  s.run_on_thread = [&](std::size_t stack, std::function<void()>) {
    asked = stack;
    return EAGAIN;
  };
  testing::internal::CaptureStderr();
  int code = tavro::run(s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(asked, 8u * 1024 * 1024);
  EXPECT_EQ(err, "unable to create thread with 8MiB stack: Resource temporarily unavailable\n");
}

TEST(Startup, ContextBuildFailsInsideItsThread) {
  StartupSeams s = seams_that_never_start_windows();
  // An exception leaving a thread's function would end the process through std::terminate, so it
  // has to be caught on that thread; its what() text becomes the tail of the message.
  s.build_context = []() -> std::unique_ptr<fw::Context> { throw std::runtime_error("embedded set damaged"); };
  testing::internal::CaptureStderr();
  int code = tavro::run(s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "building the generated application context failed: embedded set damaged\n");
}

TEST(Startup, ContextIsBuiltOnTheBigStackAndSetupFailureIsFatal) {
  StartupSeams s = tavro::default_seams();
  bool built_on_other_thread = false;
  auto main_id = std::this_thread::get_id();
  // Wraps the real builder, so the windows read below come from the genuine context.
  s.build_context = [&]() {
    built_on_other_thread = std::this_thread::get_id() != main_id;
    return tavro::create_app_context();
  };
  std::string windows;
  s.run_app = [&](fw::Builder&, std::unique_ptr<fw::Context> ctx) {
    // The texts are copied out now because this call owns the context, which is gone once it
    // returns.
    for (const auto& w : ctx->config.windows) windows += w.label + ":" + w.title + ";";
    // The result carries code 1 while run is expected to answer 101: the runner's own code is not
    // passed on.
    return fw::Builder::Result{false, 1, "error encountered during setup hook: unable to open database file"};
  };
  testing::internal::CaptureStderr();
  int code = tavro::run(s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(built_on_other_thread);
  EXPECT_EQ(windows, "main:TAVRO Zive;output:TAVRO Zive — Output;");
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err,
            "error while running the TAVRO Zive application: error encountered during setup hook: unable to open "
            "database file\n");
}

TEST(Startup, GeneratedContext) {
  auto ctx = tavro::create_app_context();
  const auto& c = ctx->config;
  EXPECT_EQ(c.package.product_name, "TAVRO Zive");
  EXPECT_EQ(c.package.version, "1.2.1");
  // Stops here on a wrong count, since the lines below index both windows.
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].width, 1280);
  EXPECT_EQ(c.windows[0].height, 800);
  EXPECT_TRUE(c.windows[0].visible && c.windows[0].decorations);
  EXPECT_EQ(c.windows[1].width, 960);
  EXPECT_EQ(c.windows[1].height, 540);
  EXPECT_FALSE(c.windows[1].visible || c.windows[1].decorations);
  EXPECT_NE(c.csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(c.csp.find("worker-src 'self' blob:"), std::string::npos);
  // Downloaded modules run from verified bytes in memory; the asset protocol serves no
  // script from the data folder, which the pages can write.
  EXPECT_NE(c.csp.find("script-src 'self' blob: "), std::string::npos);
  // The optional is dereferenced below, so an empty one has to end the test here.
  ASSERT_TRUE(tavro::app_data_dir().has_value());
  // The same bundle path is tried against both scopes: it may be read as an asset but not served
  // as a script.
  EXPECT_TRUE(c.asset_scope.allows(*tavro::app_data_dir() + "/tavro-ota/bundles/world%3Ax/1.0.0.js"));
  EXPECT_FALSE(c.asset_script_scope.allows(*tavro::app_data_dir() + "/tavro-ota/bundles/world%3Ax/1.0.0.js"));
  // Lookup works with the leading slash here and without it below; an absent asset answers null
  // instead of a fallback page.
  EXPECT_NE(ctx->assets.find("/index.html"), nullptr);
  EXPECT_EQ(ctx->assets.find("/favicon.ico"), nullptr);
  std::vector<uint8_t> page;
  ASSERT_TRUE(fw::AssetSet::decompress(*ctx->assets.find("index.html"), page));
  EXPECT_NE(std::string(page.begin(), page.end()).find("TAVRO Zive"), std::string::npos);
}

TEST(Startup, AppDataFolder) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate what getenv returned; afterwards the old
  // pointer is just tested for null.
  std::string saved = old_xdg ? old_xdg : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The trailing slash must not be doubled in the joined path.
  setenv("XDG_DATA_HOME", "/tmp/xdg-data/", 1);
  EXPECT_EQ(tavro::app_data_dir().value(), "/tmp/xdg-data/app.tavro.zive");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // ignored: not absolute
  setenv("HOME", "/home/perf", 1);
  EXPECT_EQ(tavro::app_data_dir().value(), "/home/perf/.local/share/app.tavro.zive");
  setenv("HOME", saved_home.c_str(), 1);
  // Unset and empty are different states, so an unset variable is removed again instead of being
  // set to an empty text.
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST(Startup, AFatalExitRunsTheCleanUpAndFinishesQueuedStoreWrites) {
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-fatal-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  constexpr int kWrites = 300;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The application as start-up builds it, with its store; the page has just sent a
    // burst of writes when a fault ends the process.
    fw::App app;
    auto opened = tavro::open_store_in(dir.string());
    // Separate exit codes tell the outcomes apart: 2 for a store that did not open, 3 for a fault
    // that did not end the process, 101 for the expected fatal exit.
    if (!opened.store) _exit(2);
    app.manage<tavro::Store>(opened.store);
    tavro::register_commands(app.dispatcher());
    // The parent cannot see the child's memory, so the clean-up leaves a file as its trace.
    app.on_exit([&] { std::ofstream(dir / "cleaned") << "yes"; });
    for (int i = 0; i < kWrites; ++i) {
      fw::Request r;
      r.cmd = "setlist_create";
      r.args = {{"name", "set " + std::to_string(i)}};
      r.label = "main";
      // Nothing waits for the replies, so writes may still be queued when the fault comes.
      app.dispatch_request(std::move(r), [](fw::Outcome) {});
    }
    // A type local to this block cannot have been registered anywhere, so the lookup below is
    // bound to fail.
    struct NeverManaged {};
    app.state<NeverManaged>();  // the fault
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(std::filesystem::exists(dir / "cleaned"));
  auto again = tavro::open_store_in(dir.string());
  ASSERT_TRUE(again.store) << again.error;
  // One setlist per request: a dropped write would leave fewer than 300.
  EXPECT_EQ(again.store->setlists().size(), static_cast<std::size_t>(kWrites));
  std::filesystem::remove_all(dir);
}

TEST(Startup, RegistryOrigin) {
  // The origin goes into the page's connect-src; anything but https (or loopback http) is
  // never contacted.
  const std::pair<const char*, const char*> cases[] = {
      {"https://modules.example.org/manifest.json", "https://modules.example.org"},
      {"HTTPS://Modules.Example.org:8443/x/manifest.json", "https://modules.example.org:8443"},
      {"http://127.0.0.1:40123/manifest.json", "http://127.0.0.1:40123"},
      {"http://localhost/manifest.json", "http://localhost"},
      {"http://[::1]:9/manifest.json", "http://[::1]:9"},
      {"http://modules.example.org/manifest.json", ""},
      {"http://127.0.0.1.evil.example/manifest.json", ""},
      {"https://user@modules.example.org/manifest.json", ""},
      {"https://a.example; script-src *", ""},
      {"ftp://modules.example.org/manifest.json", ""},
      {"", ""},
      {"manifest.json", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(tavro::registry_origin(url), origin) << url;
}
