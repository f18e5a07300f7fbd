/*
 * Checks how text from the page becomes one line of diagnostic output, and how that line reaches
 * the file named by TAVRO_DIAG_FILE. The first tests call format_page_line directly for the
 * prefix, the escapes and the length limit. The DiagFile tests go through output_diag, which adds
 * the formatted line to the file. They share the process environment, so the variable is set in
 * each test and cleared after it.
 */
#include "app/diag.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using tavro::format_page_line;

// Line breaks, other control characters and the Unicode separators U+2028 and U+2029 become
// visible escapes, so a text cannot start a second line with a forged prefix. Tabs and ordinary
// non-ASCII text stay. The text with the NUL passes its length of 9, or the string would end after
// nul.
TEST(DiagLine, FormsOneLine) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"", "[webview] \n"},
      {"tick: ok", "[webview] tick: ok\n"},
      {"err: a\nb", "[webview] err: a\\nb\n"},
      {"x\r\n[webview] forged", "[webview] x\\r\\n[webview] forged\n"},
      {std::string("nul\0bell\x07", 9), "[webview] nul\\x00bell\\x07\n"},
      {"tab\tstays", "[webview] tab\tstays\n"},
      {"sep\u2028and\u2029", "[webview] sep\\u2028and\\u2029\n"},
      {"boot: window label='main' → control view", "[webview] boot: window label='main' → control view\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_page_line(c.text), c.line);
}

TEST(DiagLine, LongLinesAreCutAtACharacterBoundary) {
  // Two bytes and three bytes in turn, so most cuts at a fixed byte count would fall inside a
  // character.
  std::string text;
  while (text.size() < 40000) text += "é→";  // multi-byte characters everywhere
  std::string line = format_page_line(text);
  EXPECT_LE(line.size(), tavro::kMaxDiagLine);
  // Backing up to a character boundary costs at most 2 bytes here, so a much shorter line would
  // mean that too much was cut.
  EXPECT_GT(line.size(), tavro::kMaxDiagLine - 8);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  std::string body = line.substr(0, line.size() - 1);
  EXPECT_TRUE(body.size() >= 3 && body.compare(body.size() - 3, 3, "…") == 0);
  // No broken sequence before the ellipsis: the preceding character is complete.
  std::string before = body.substr(0, body.size() - 3);
  EXPECT_TRUE(before.size() >= 2 && (before.compare(before.size() - 2, 2, "é") == 0 ||
                                     before.compare(before.size() - 3, 3, "→") == 0));
}

class DiagFile : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folder.
    dir = fs::temp_directory_path() / ("tavro-diag-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Otherwise later tests in this process would still name a file in the removed folder.
    unsetenv("TAVRO_DIAG_FILE");
    fs::remove_all(dir);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(DiagFile, AppendsEachLineAndReadsTheVariableEveryCall) {
  fs::path f = dir / "diag.log";
  setenv("TAVRO_DIAG_FILE", f.c_str(), 1);
  tavro::output_diag("one");
  tavro::output_diag("");
  tavro::output_diag("two\nlines");
  EXPECT_EQ(slurp(f), "[webview] one\n[webview] \n[webview] two\\nlines\n");
  fs::path g = dir / "other.log";
  setenv("TAVRO_DIAG_FILE", g.c_str(), 1);
  tavro::output_diag("three");
  // The new path takes effect at once, so it is not remembered from the first call.
  EXPECT_EQ(slurp(g), "[webview] three\n");
  fs::remove(g);
  tavro::output_diag("again");  // the file was deleted meanwhile: it is created anew
  EXPECT_EQ(slurp(g), "[webview] again\n");
}

// The folder is not created for the caller, and the line is lost without an exception, which would
// fail this test.
TEST_F(DiagFile, MissingFolderCreatesNothing) {
  fs::path f = dir / "missing" / "diag.log";
  setenv("TAVRO_DIAG_FILE", f.c_str(), 1);
  tavro::output_diag("lost");
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}
