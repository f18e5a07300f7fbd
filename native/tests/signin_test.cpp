// The e-mail sign-in commands, the pending sign-in file and the deep-link completion, on a
// real temporary folder against a loopback identity service of the test's own.
#include "account/signin.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using fw::json;
using namespace tavro::account;
using testing_http::LoopbackServer;
using testing_http::Reply;

namespace {

const std::string kKey = "AIzaTestKey-0123456789_abcdefghijklmnop";
const char* kNoSignin = "no sign-in in progress \u2014 request a link in the app first";

IdentityConfig config_for(const LoopbackServer& srv) {
  IdentityConfig c;
  c.base = srv.base();
  c.api_key = kKey;
  c.signin_page = "https://zive.example:8443/signin";
  c.auth_domain = "https://zive-auth.example";
  return c;
}

struct Signin : ::testing::Test {
  fs::path tmp;
  fs::path data;
  LoopbackServer srv;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, json>> events;
  SigninDeps deps;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavro-signin-XXXXXX").string();
    tmp = mkdtemp(tmpl.data());
    data = tmp / "app.tavro.zive";
    deps.data_dir = [this] { return std::optional<std::string>(data.string()); };
    deps.config = [this] { return config_for(srv); };
    deps.track = [this](const std::string& e, const json& p) { events.emplace_back(e, p); };
    deps.out = [this](const std::string& l) { lines.push_back(l); };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  fs::path pending() const { return data / "pending-signin.json"; }
  fs::path session() const { return data / "session.json"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The member of the request body, as the identity service read it.
  std::string sent(std::size_t i, const char* member) const {
    return json::parse(srv.requests().at(i).body).at(member).get<std::string>();
  }
};

Reply ok_token() { return Reply::json(200, R"({"idToken":"tok","email":"ignored@x"})"); }
Reply refused(const std::string& msg) {
  return Reply::json(400, json{{"error", {{"code", 400}, {"message", msg}}}}.dump());
}

}  // namespace

TEST(OobCode, FromLinksAndPastedCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://x/signin?mode=signIn&oobCode=ABC&lang=en", "ABC"},
      {"https://x/signin?oobCode=ABC#top", "ABC"},
      {"https://x/?oobcode=X&oobCode=Y", "Y"},
      {"oobCode=ABC", "ABC"},
      {"  ABC\t\n", "ABC"},
      {"\u00A0\u3000ABC\u2028", "ABC"},  // Unicode white space, not only ASCII
      {"https://x/?OOBCODE=ABC", "https://x/?OOBCODE=ABC"},
      {"https://x/?oobCode=&mode=signIn", ""},
      {"https://x/?oobCode=A%2DB", "A%2DB"},
      {"tavro-live://signin?apiKey=k&oobCode=Q-1_z&continueUrl=a", "Q-1_z"},
      {"?oobCode= spaced &x", " spaced "},  // an extracted value is not trimmed
      {"", ""},
  };
  for (const auto& [link, code] : cases) EXPECT_EQ(oob_code_from_link(link), code) << link;
}

TEST(PendingFile, RecordsAreReadStrictly) {
  struct Case {
    std::string bytes;
    std::string error_start;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"email":"a@b","device_id":"d","device_name":"TAVRO Zive"})", ""},
      {R"({"device_name":"n","extra":{"x":1},"email":"a@b","device_id":"d"})", ""},
      {R"({"email":"a@b","device_id":"d"})", "missing field `device_name` at line 1 column "},
      {R"({"email":"a@b","email":"c@d","device_id":"d","device_name":"n"})", "duplicate field `email` at line 1 column "},
      {R"({"email":5,"device_id":"d","device_name":"n"})", "invalid type: integer `5`, expected a string at line 1"},
      {R"(["a@b","d","n"])", "invalid type: sequence, expected struct PendingSignin at line 1 column "},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {R"({"email":"a@b","dev)", "[json.exception.parse_error.101] parse error at line 1, column "},
  };
  for (const auto& tc : cases) {
    PendingRead r = parse_pending_signin(tc.bytes);
    if (tc.error_start.empty()) {
      ASSERT_TRUE(r.value) << tc.bytes << ": " << r.error;
      EXPECT_EQ(r.value->email, "a@b");
      EXPECT_EQ(r.value->device_id, "d");
    } else {
      EXPECT_FALSE(r.value) << tc.bytes;
      EXPECT_EQ(r.error.rfind(tc.error_start, 0), 0u) << tc.bytes << " -> " << r.error;
    }
  }
  EXPECT_EQ(pending_signin_json({"a\"@b", "d", "TAVRO Zive"}),
            R"({"email":"a\"@b","device_id":"d","device_name":"TAVRO Zive"})");
}

TEST_F(Signin, PasswordSignInStoresTheSessionAsGiven) {
  srv.reply(ok_token());
  SigninResult r = account_sign_in(deps, " Ana@Example.com", "pw");
  ASSERT_TRUE(r.status) << r.error;
  EXPECT_EQ(r.status->dump(), R"({"email":" Ana@Example.com"})");
  EXPECT_EQ(read(session()), R"({"email":" Ana@Example.com"})");
  EXPECT_EQ(mode(session()), 0600u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(lines.empty());

  srv.reply(refused("INVALID_PASSWORD"));
  SigninResult bad = account_sign_in(deps, "other@x", "wrong");
  EXPECT_FALSE(bad.status);
  EXPECT_EQ(bad.error, "email or password incorrect");
  EXPECT_EQ(read(session()), R"({"email":" Ana@Example.com"})");
}

TEST_F(Signin, LinkRequestWritesThePendingSignin) {
  srv.reply(Reply::json(200, "{}"));
  ASSERT_EQ(account_send_link(deps, "a@b.c", "dev-1", "TAVRO Zive"), std::nullopt);
  EXPECT_EQ(sent(0, "continueUrl"), "https://zive.example:8443/signin");
  EXPECT_EQ(read(pending()), R"({"email":"a@b.c","device_id":"dev-1","device_name":"TAVRO Zive"})");
  EXPECT_EQ(mode(pending()), 0600u);
  EXPECT_TRUE(lines.empty());
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(data)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Signin, UnauthorizedDomainFallsBackOnce) {
  struct Case {
    std::string first;
    std::optional<Reply> second;
    std::optional<std::string> result;
    bool fallback;
    bool written;
  };
  const std::vector<Case> cases = {
      {"UNAUTHORIZED_DOMAIN : Domain not allowlisted by project", Reply::json(200, "{}"), std::nullopt, true, true},
      {"INVALID_CONTINUE_URI", Reply::json(200, "{}"), std::nullopt, true, true},
      {"UNAUTHORIZED_DOMAIN", refused("INVALID_EMAIL"), "that email address looks invalid", true, false},
      {"INVALID_EMAIL", std::nullopt, "that email address looks invalid", false, false},
      {"unauthorized_domain", std::nullopt, "sign-in failed: unauthorized_domain", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    LoopbackServer local;
    deps.config = [&] { return config_for(local); };
    lines.clear();
    write(pending(), "earlier");
    local.reply(refused(tc.first));
    if (tc.second) local.reply(*tc.second);
    EXPECT_EQ(account_send_link(deps, "a@b.c", "d", "n"), tc.result);
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), tc.second ? 2u : 1u);
    if (tc.fallback) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[account] zive.example not Firebase-authorized yet \u2014 falling back\n");
      EXPECT_EQ(json::parse(reqs[1].body)["continueUrl"], "https://zive-auth.example");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(read(pending()) == "earlier", !tc.written);
  }
}

TEST_F(Signin, PastedLinkSignsInAndLeavesThePendingFile) {
  write(pending(), pending_signin_json({"p@x", "d", "n"}));
  srv.reply(ok_token());
  SigninResult r = account_sign_in_link(deps, "a@b.c", "  https://x/signin?mode=signIn&oobCode=C0DE&lang=en");
  ASSERT_TRUE(r.status) << r.error;
  EXPECT_EQ(r.status->dump(), R"({"email":"a@b.c"})");
  EXPECT_EQ(sent(0, "oobCode"), "C0DE");
  EXPECT_EQ(sent(0, "email"), "a@b.c");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sign_in_completed");
  EXPECT_EQ(events[0].second.dump(), R"({"method":"link"})");
  EXPECT_TRUE(fs::exists(pending()));

  srv.reply(refused("INVALID_OOB_CODE"));
  SigninResult used = account_sign_in_link(deps, "a@b.c", "C0DE");
  EXPECT_EQ(used.error, "that link is invalid \u2014 request a fresh one");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Signin, DeepLinkCompletionUsesThePendingAddress) {
  write(pending(), pending_signin_json({"newer@x", "d", "TAVRO Zive"}));
  srv.reply(ok_token());
  DeepLinkOutcome o = complete_deep_link_sign_in(deps, "tavro-live://signin?oobCode=K1&mode=signIn");
  EXPECT_EQ(o.event, "account-updated");
  EXPECT_EQ(o.payload.dump(), R"({"email":"newer@x"})");
  EXPECT_EQ(sent(0, "email"), "newer@x");
  EXPECT_EQ(sent(0, "oobCode"), "K1");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(read(session()), R"({"email":"newer@x"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[account] deep-link sign-in complete\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"method":"deep_link"})");

  // The same link again: the first completion removed the pending sign-in.
  DeepLinkOutcome again = complete_deep_link_sign_in(deps, "tavro-live://signin?oobCode=K1&mode=signIn");
  EXPECT_EQ(again.event, "account-error");
  EXPECT_EQ(again.payload, kNoSignin);
  EXPECT_EQ(lines.back(), std::string("[account] deep-link sign-in failed: ") + kNoSignin + "\n");
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Signin, DeepLinkFailuresLeaveThePendingFile) {
  struct Case {
    std::optional<std::string> file;
    std::optional<Reply> reply;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kNoSignin},
      {"", std::nullopt, "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {R"({"email":"a@b","device_id":"d")", std::nullopt, "[json.exception.parse_error"},
      {pending_signin_json({"a@b", "d", "n"}), refused("EXPIRED_OOB_CODE"), "that link expired \u2014 request a fresh one"},
  };
  for (const auto& tc : cases) {
    std::error_code ec;
    fs::remove(pending(), ec);
    if (tc.file) write(pending(), *tc.file);
    if (tc.reply) srv.reply(*tc.reply);
    DeepLinkOutcome o = complete_deep_link_sign_in(deps, "tavro-live://signin?oobCode=Z");
    EXPECT_EQ(o.event, "account-error");
    ASSERT_TRUE(o.payload.is_string());
    EXPECT_EQ(o.payload.get<std::string>().rfind(tc.message_start, 0), 0u) << o.payload;
    EXPECT_EQ(fs::exists(pending()), tc.file.has_value());
    if (tc.file) EXPECT_EQ(read(pending()), *tc.file);
    EXPECT_FALSE(fs::exists(session()));
  }
  // A folder where the file should be reads as no sign-in in progress.
  fs::remove(pending());
  fs::create_directories(pending());
  EXPECT_EQ(complete_deep_link_sign_in(deps, "tavro-live://signin?oobCode=Z").payload, kNoSignin);
  EXPECT_TRUE(events.empty());
}

TEST_F(Signin, CommandsCheckTheirArgumentsBeforeSending) {
  fw::Dispatcher d;
  register_signin_commands(d, deps);
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"account_sign_in", {{"email", "a@b"}}, "invalid args `password` for command `account_sign_in`: command account_sign_in missing required key password"},
      {"account_sign_in", {{"email", 1}, {"password", "p"}}, "invalid args `email` for command `account_sign_in`: invalid type: integer `1`, expected a string"},
      {"account_send_link", {{"email", "a@b"}, {"deviceId", "d"}}, "invalid args `deviceName` for command `account_send_link`: command account_send_link missing required key deviceName"},
      {"account_sign_in_link", {{"email", "a@b"}, {"link", nullptr}}, "invalid args `link` for command `account_sign_in_link`: invalid type: null, expected a string"},
  };
  for (const auto& tc : cases) {
    fw::Outcome got;
    d.dispatch({tc.cmd, tc.args}, [&](fw::Outcome o) { got = std::move(o); });
    EXPECT_FALSE(got.ok) << tc.cmd;
    EXPECT_EQ(got.error, tc.error);
  }
  EXPECT_TRUE(srv.requests().empty());

  // Device fields are not checked where they are not used, and never reach the service.
  srv.reply(ok_token());
  fw::Outcome ok;
  d.dispatch({"account_sign_in", {{"email", "a@b"}, {"password", "p"}, {"deviceId", 5}}},
             [&](fw::Outcome o) { ok = std::move(o); });
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value.dump(), R"({"email":"a@b"})");
  EXPECT_EQ(srv.requests().at(0).body.find("device"), std::string::npos);
}
