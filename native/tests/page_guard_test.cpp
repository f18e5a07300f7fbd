// Who may reach the host and what the page-facing file services let through.
#include "framework/origin.hpp"
#include "framework/plugins.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using fw::Navigation;

// The scheme and host must match as a whole, without regard to case, and a path, query or fragment
// does not matter. A user part, a port, a longer host that merely begins with "localhost", or a
// missing "//" each make the answer false, as does wrapping the address in a blob URI.
TEST(PageOrigin, OnlyOurOwnSchemeOnLocalhostIsAnAppPage) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"tavro://localhost/index.html", true},
      {"tavro://localhost/", true},
      {"tavro://localhost", true},
      {"TAVRO://LOCALHOST/index.html?x#y", true},
      {"tavro://localhost.evil.example/index.html", false},
      {"tavro://evil@localhost/", false},
      {"tavro://localhost:8080/", false},
      {"tavro://other/", false},
      {"tavro:localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"http://127.0.0.1:4444/", false},
      {"asset://localhost/x.js", false},
      {"about:blank", false},
      {"data:text/html,<script></script>", false},
      {"blob:tavro://localhost/1234", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::is_app_page(c.uri, "tavro"), c.app) << c.uri;
}

// An origin is the scheme and host in lower case plus the port when one is written; the user part,
// path and query are dropped. URIs without a host, and text that is no URI, give an empty string.
TEST(PageOrigin, OriginsOfUris) {
  EXPECT_EQ(fw::uri_origin("http://127.0.0.1:4444/page?x"), "http://127.0.0.1:4444");
  EXPECT_EQ(fw::uri_origin("HTTPS://User@Example.COM/a"), "https://example.com");
  EXPECT_EQ(fw::uri_origin("about:blank"), "");
  EXPECT_EQ(fw::uri_origin("data:text/html,x"), "");
  EXPECT_EQ(fw::uri_origin("not a uri"), "");
}

// The answer depends on the target and on who started the navigation. App pages load either way.
// Web addresses go to the browser when the user asked for them and are refused otherwise. The
// file, data and javascript rows are refused even for a user's click.
TEST(PageOrigin, NavigationsLeaveOnlyThroughTheBrowserOrNowhere) {
  struct Case {
    const char* uri;
    bool by_user;
    Navigation want;
  } cases[] = {
      {"tavro://localhost/index.html", false, Navigation::Allow},
      {"tavro://localhost/index.html", true, Navigation::Allow},
      {"https://example.com/help", true, Navigation::OpenExternally},  // a clicked link, a window open
      {"http://127.0.0.1:9/", true, Navigation::OpenExternally},
      {"https://example.com/help", false, Navigation::Refuse},  // location change, redirect
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"data:text/html,x", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"tavro://elsewhere/", false, Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::navigation_decision(c.uri, "tavro", c.by_user), c.want) << c.uri;
  // The one origin a test build may add loads, and only that one.
  EXPECT_EQ(fw::navigation_decision("http://127.0.0.1:4444/x", "tavro", false, "http://127.0.0.1:4444"),
            Navigation::Allow);
  // The port is part of the comparison: 4445 differs from the added 4444, so the address is
  // treated like other web addresses.
  EXPECT_EQ(fw::navigation_decision("http://127.0.0.1:4445/x", "tavro", false, "http://127.0.0.1:4444"),
            Navigation::Refuse);
}

namespace {

// Builds a fresh tree per test: a media folder that serves as the scope, and a "secret" folder
// beside it, outside the scope but under the same root so that the cleanup covers both.
class MediaFolder : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's folders. A
    // process id can come round again, so leftovers of an earlier run are removed first.
    root = fs::temp_directory_path() / ("tavro-guard-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "tavro-media" / "thumbs");
    fs::create_directories(root / "secret");
    std::ofstream(root / "tavro-media" / "payload.desktop") << "[Desktop Entry]\nExec=sh\n";
    std::ofstream(root / "tavro-media" / "thumbs" / "a.jpg") << "jpg";
    // The link lies inside the scope but its target does not, so a check on the path's text alone
    // would accept paths through it.
    fs::create_symlink(root / "secret", root / "tavro-media" / "out");
  }
  // remove_all deletes a symbolic link itself and does not follow it.
  void TearDown() override { fs::remove_all(root); }
  std::string p(const std::string& rel) const { return (root / rel).string(); }
};

}  // namespace

// The answer is the folder that contains the path, also when the path is itself a folder: "thumbs"
// gives "tavro-media". The scope's root is the exception and gives itself, since its parent lies
// outside.
TEST_F(MediaFolder, RevealOpensOnlyFoldersInsideTheScope) {
  fw::PathScope scope({p("tavro-media")});
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  } cases[] = {
      {p("tavro-media/thumbs/a.jpg"), p("tavro-media/thumbs")},
      {p("tavro-media/thumbs"), p("tavro-media")},
      {p("tavro-media"), p("tavro-media")},                    // the root shows itself
      {p("tavro-media/payload.desktop/x"), std::nullopt},      // the "folder" is a file
      {p("tavro-media/payload.desktop"), p("tavro-media")},    // its folder, never the file
      {p("tavro-media/missing/x.jpg"), std::nullopt},
      {p("tavro-media/out/x"), std::nullopt},                   // a link that leads out
      {p("secret/x"), std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"relative/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::reveal_folder(scope, c.path), c.folder) << c.path;
}

namespace {

// Despite its name, post() runs nothing; it queues the closure, and run_plugin() runs the queue
// afterwards.
struct InlineExecutor : fw::Executor {
  std::deque<std::function<void()>> q;
  void post(std::function<void()> fn) override { q.push_back(std::move(fn)); }
};

// Sends one request through a dispatcher holding just this plugin's commands. Each command is
// copied and takes its name from its key in the plugin's table, so the plugin can be used for
// several calls.
fw::Outcome run_plugin(fw::Plugin& plugin, const std::string& cmd, fw::json args) {
  fw::Dispatcher d;
  InlineExecutor ex;
  // Both executors are the same queue, so draining it below finishes the work whichever of them a
  // command is posted to.
  d.set_executors(&ex, &ex);
  for (auto& [name, c] : plugin.commands) {
    fw::Command cc = c;
    cc.name = name;
    d.add(std::move(cc));
  }
  fw::Outcome got = fw::Outcome::failure("no reply");
  fw::Request r;
  r.cmd = cmd;
  r.args = std::move(args);
  r.label = "main";
  d.dispatch(std::move(r), [&](fw::Outcome o) { got = std::move(o); });
  // A closure may post further work, so the loop runs until the queue is empty. Each one is taken
  // off the queue before it runs.
  while (!ex.q.empty()) {
    auto f = std::move(ex.q.front());
    ex.q.pop_front();
    f();
  }
  return got;
}

// Holds the process's file-size limit for one scope; writes past it fail with EFBIG (the
// signal that would end the process is ignored, as the host does).
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    // The signal is ignored before the limit is lowered, so no write can meet the new limit while
    // the default action, ending the process, is still in place.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // Just the soft limit changes. A process may raise its soft limit again up to the hard one,
    // which is what lets the destructor restore it without special rights.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in reverse order: the old limit returns first, and the signal handler after it.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

}  // namespace

TEST_F(MediaFolder, WritesThatDoNotLandAnswerAnError) {
  fw::Plugin fsp = fw::fs_plugin(fw::PathScope({p("tavro-media")}), fw::PathScope({p("tavro-media")}));
  std::string big(900, 'x');
  {
    // The limit holds for the whole process, so it is confined to this block; the later 900-byte
    // write needs it lifted.
    FileSizeLimit limit(100);
    fw::Outcome text = run_plugin(fsp, "write_text_file", {{"path", p("tavro-media/big.txt")}, {"data", big}});
    EXPECT_FALSE(text.ok);
    EXPECT_NE(text.error.find("big.txt"), std::string::npos) << text.error;
    // 900 bytes of Base64 zeros decode to 675 bytes: still over the limit.
    fw::Outcome bin = run_plugin(fsp, "write_file", {{"path", p("tavro-media/big.bin")}, {"data", std::string(900, 'A')}});
    EXPECT_FALSE(bin.ok);
    // Two bytes fit under the limit, which shows that the two failures above come from the size
    // and not from the path or the scope.
    fw::Outcome small = run_plugin(fsp, "write_text_file", {{"path", p("tavro-media/small.txt")}, {"data", "ok"}});
    EXPECT_TRUE(small.ok) << small.error;
  }
  fw::Outcome full = run_plugin(fsp, "write_text_file", {{"path", "/dev/full"}, {"data", "x"}});
  EXPECT_FALSE(full.ok) << "outside the scope";
  // The parent in this path is a regular file, so nothing can be created beneath it even though
  // the path lies under the scope's folder.
  fw::Outcome into_file = run_plugin(fsp, "write_text_file", {{"path", p("tavro-media/payload.desktop/x")}, {"data", "x"}});
  EXPECT_FALSE(into_file.ok);
  // The same path and data that failed above now succeed, so the earlier failure left nothing
  // behind that blocks a later write. The size check confirms that all 900 bytes landed.
  fw::Outcome fine = run_plugin(fsp, "write_text_file", {{"path", p("tavro-media/big.txt")}, {"data", big}});
  EXPECT_TRUE(fine.ok) << fine.error;
  EXPECT_EQ(fs::file_size(root / "tavro-media" / "big.txt"), 900u);
  // "QQ==" alone is valid, but padding may stand just at the end, so two of them joined are not.
  // The data has to be rejected before a file is created, as the last check shows.
  fw::Outcome garbled = run_plugin(fsp, "write_file", {{"path", p("tavro-media/g.bin")}, {"data", "QQ==QQ=="}});
  EXPECT_EQ(garbled.error, "data is not Base64");
  EXPECT_FALSE(fs::exists(root / "tavro-media" / "g.bin"));
}
