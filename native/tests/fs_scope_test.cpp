#include "framework/fs_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using fw::PathScope;

class ScopeTest : public ::testing::Test {
 protected:
  fs::path root;  // plays the application data folder
  void SetUp() override {
    root = fs::temp_directory_path() / ("tavro-scope-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tavro-media" / "thumbs");
    fs::create_directories(root / "tavro-ota");
    fs::create_directories(root / "secret");
    std::ofstream(root / "secret" / "session.json") << "{}";
    std::ofstream(root / "tavro-media" / "logo.png") << "png";
    fs::create_symlink(root / "secret", root / "tavro-media" / "escape");
    fs::create_symlink(root / "tavro-media" / "thumbs", root / "tavro-ota" / "inside-link");
  }
  void TearDown() override { fs::remove_all(root); }
  std::string p(const std::string& rel) const { return (root / rel).string(); }
};

TEST_F(ScopeTest, AllowsOnlyTheTwoFoldersAfterResolvingLinks) {
  PathScope scope({p("tavro-ota"), p("tavro-media")});
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {p("tavro-media"), true},
      {p("tavro-media/logo.png"), true},
      {p("tavro-media/new/deeper/file.jpg"), true},  // not there yet: checked by what exists
      {p("tavro-media/./logo.png"), true},
      {p("tavro-ota/inside-link/x.jpg"), true},      // a link that stays inside
      {p("tavro-media/../secret/session.json"), false},
      {p("tavro-media/thumbs/../../secret"), false},
      {p("tavro-media/escape/session.json"), false},  // a link that leads out
      {p("tavro-media/escape"), false},
      {p("secret/session.json"), false},
      {p("tavro-mediax/file"), false},               // a sibling with the same prefix
      {p("x"), false},
      {"relative/tavro-media", false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST_F(ScopeTest, ScopeRootsThatDoNotExistYetStillMatchTheirOwnPaths) {
  fs::remove_all(root / "tavro-media");
  PathScope scope({p("tavro-media")});
  EXPECT_TRUE(scope.allows(p("tavro-media")));
  EXPECT_TRUE(scope.allows(p("tavro-media/thumbs/a.jpg")));
  EXPECT_FALSE(scope.allows(p("tavro-ota")));
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(fw::percent_decode("%2Fhome%2Fa%20b%2Fx.png").value(), "/home/a b/x.png");
  EXPECT_EQ(fw::percent_decode("/plain/path").value(), "/plain/path");
  EXPECT_EQ(fw::percent_decode("%2e%2e%2F").value(), "../");
  EXPECT_FALSE(fw::percent_decode("%zz").has_value());
  EXPECT_FALSE(fw::percent_decode("bad%2").has_value());
  EXPECT_FALSE(fw::percent_decode("nul%00byte").has_value());
}
