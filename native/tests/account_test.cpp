// The stored session on a real temporary folder, and its two commands through the real
// dispatcher.
#include "account/session.hpp"
#include "framework/app.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using fw::json;
using namespace tavro::account;

namespace {

using tavro::testing::TempDir;

// Members initialise in declaration order, so tmp must come before data, whose path is built from
// it; dir then reads data through this each time it is called. GoogleTest builds a new fixture for
// each test, so no stored session carries over from one to the next.
struct Session : ::testing::Test {
  TempDir tmp;
  // A data folder below the temporary one, so that its creation can be observed.
  fs::path data = tmp.path / "data" / "app.tavro.zive";
  DataDir dir = [this] { return std::optional<std::string>(data.string()); };
  fs::path file() const { return data / "session.json"; }

  // Plants file contents without going through save_session, so a test can store what a save would
  // not write. The stream is a temporary that closes at the end of the statement, so the bytes are
  // on disk before the next call reads them.
  void write_raw(const std::string& bytes) {
    fs::create_directories(data);
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // A missing file and an empty one both give an empty string here, so a test that cares about the
  // difference has to check fs::exists.
  std::string read_raw() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST_F(Session, FirstRunAnswersNullAndCreatesTheFolder) {
  EXPECT_FALSE(fs::exists(data));
  // Asking for the status is itself what creates the folder; the checks around it show the folder
  // appearing while no empty session file is made.
  EXPECT_TRUE(account_status(dir).is_null());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Session, SaveThenStatusRoundTripsExactText) {
  // There is no sign-out between the rounds, so each save also has to replace the previous
  // session. The samples cover an empty address and characters that JSON must escape: the quote,
  // the backslash and the tab.
  for (std::string email : {std::string("dj@example.com"), std::string(""), std::string("a\"b\\c@x"),
                            std::string("zoë@bücher.de"), std::string("tab\there")}) {
    SCOPED_TRACE(email);
    ASSERT_EQ(save_session(dir, email), std::nullopt);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ(account_status(dir), (json{{"email", email}}));
  }
  // Compact, and non-ASCII stays as UTF-8 rather than escapes.
  ASSERT_EQ(save_session(dir, "zoë@x"), std::nullopt);
  EXPECT_EQ(read_raw(), "{\"email\":\"zoë@x\"}");
  ASSERT_EQ(save_session(dir, "q\"\\@x"), std::nullopt);
  // The quote and the backslash each gain one backslash, so q"\@x is stored as q\"\\@x.
  EXPECT_EQ(read_raw(), "{\"email\":\"q\\\"\\\\@x\"}");
  ASSERT_EQ(save_session(dir, ""), std::nullopt);
  EXPECT_EQ(read_raw(), "{\"email\":\"\"}");
}

TEST_F(Session, SavedFileIsOwnerOnlyAndLeavesNoTemporary) {
  // An older file with wide permissions is replaced by one readable by its owner only.
  write_raw("{\"email\":\"old@x\"}");
  // With mode 0777 on the old file, a save that wrote into it in place would keep the wide mode
  // and fail the check below.
  fs::permissions(file(), fs::perms::all);
  ASSERT_EQ(save_session(dir, "new@x"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(data)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Session, ReadsLenientlyAndRefusesWhatIsNotASession) {
  write_raw(R"({"n":1,"email":"x@y","nested":{"a":[1,2]},"s":"t"})");
  EXPECT_EQ(account_status(dir), (json{{"email", "x@y"}}));
  // In turn: an empty file, text that is not JSON, an array, an object without the key, a number
  // and a null as the address, a bare string, a cut-off object, and bytes that are not UTF-8.
  for (const char* bad : {"", "not json", "[\"email\"]", "{}", "{\"email\":3}", "{\"email\":null}", "\"x@y\"",
                          "{\"email\":\"x@y\"", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    write_raw(bad);
    EXPECT_TRUE(account_status(dir).is_null());
  }
}

TEST_F(Session, SignOutRemovesOnlyTheFileAndRepeats) {
  EXPECT_EQ(account_sign_out(dir), std::nullopt);  // nothing stored
  ASSERT_EQ(save_session(dir, "a@b"), std::nullopt);
  EXPECT_EQ(account_sign_out(dir), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(account_status(dir).is_null());
  EXPECT_EQ(account_sign_out(dir), std::nullopt);
}

TEST_F(Session, AFolderInThePlaceOfTheFile) {
  fs::create_directories(file());
  EXPECT_TRUE(account_status(dir).is_null());
  auto err = account_sign_out(dir);
  ASSERT_TRUE(err.has_value());
  // The system's own error text is passed on. The folder is empty, so a plain fs::remove would
  // have deleted it and reported success.
  EXPECT_EQ(*err, std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(file()));
  // A save cannot rename over a folder either; the temporary file does not stay behind.
  EXPECT_TRUE(save_session(dir, "a@b").has_value());
  int entries = 0;
  for (auto& e : fs::directory_iterator(data)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Session, UnavailableFolder) {
  // An empty optional means that no data folder is known. The status has no way to report an error
  // and answers null, while the other two return kNoDataDir.
  DataDir none = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(account_status(none).is_null());
  EXPECT_EQ(save_session(none, "a@b"), std::optional<std::string>(kNoDataDir));
  EXPECT_EQ(account_sign_out(none), std::optional<std::string>(kNoDataDir));
}

TEST_F(Session, FolderThatCannotBeCreated) {
  // A plain file where a parent folder should be: no user, root included, can make it.
  std::ofstream(tmp.path / "plain") << "x";
  DataDir under_file = [p = (tmp.path / "plain" / "data").string()] { return std::optional<std::string>(p); };
  EXPECT_TRUE(account_status(under_file).is_null());
  auto err = save_session(under_file, "a@b");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, std::strerror(ENOTDIR));
  // Unlike a session that was simply never stored, which counts as signed out, a path that runs
  // through a plain file is reported.
  EXPECT_EQ(account_sign_out(under_file), std::optional<std::string>(std::strerror(ENOTDIR)));
  EXPECT_TRUE(fs::is_regular_file(tmp.path / "plain"));
}

TEST_F(Session, CommandsThroughTheDispatcher) {
  fw::App app;
  register_account_commands(app.dispatcher(), dir);
  // The reply has to arrive before dispatch_request returns, because got is a local captured by
  // reference; a command that has not answered by then shows up as the failure "no reply".
  auto call = [&](const std::string& cmd) {
    fw::Outcome got = fw::Outcome::failure("no reply");
    fw::Request r;
    r.cmd = cmd;
    r.args = json::object();
    r.label = "main";
    app.dispatch_request(std::move(r), [&](fw::Outcome o) { got = std::move(o); });
    return got;
  };
  fw::Outcome st = call("account_status");
  EXPECT_TRUE(st.ok);
  EXPECT_TRUE(st.value.is_null());
  ASSERT_EQ(save_session(dir, "dj@x"), std::nullopt);
  EXPECT_EQ(call("account_status").value, (json{{"email", "dj@x"}}));
  fw::Outcome out = call("account_sign_out");
  EXPECT_TRUE(out.ok);
  // The nullopt of account_sign_out becomes a success with a null value, and its error text,
  // further down, becomes the error of a failed outcome.
  EXPECT_TRUE(out.value.is_null());
  EXPECT_TRUE(call("account_status").value.is_null());
  fs::create_directories(file());
  out = call("account_sign_out");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, std::strerror(EISDIR));
}
