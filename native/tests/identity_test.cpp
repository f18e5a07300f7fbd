// The identity requests over the real HTTP client against a loopback server of the test's
// own: exact request bytes, how answers are read, and the texts the user sees.
#include "account/identity.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

using namespace tavro::account;
using testing_http::LoopbackServer;
using testing_http::Reply;

namespace {

// 39 characters, the form of a real key, so that a leak is easy to grep for.
const std::string kKey = "AIzaTestKey-0123456789_abcdefghijklmnop";

IdentityConfig config_for(const std::string& base) {
  IdentityConfig c;
  c.base = base;
  c.api_key = kKey;
  c.signin_page = "https://zive.example/signin";
  c.auth_domain = "https://zive-auth.example";
  return c;
}

}  // namespace

TEST(IdentityRequests, SendExactlyTheListedBytes) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const IdentityConfig&)> call;
    std::string path;
    std::string body;
  };
  // Values go out unchanged: blanks, case, quotes, backslashes and non-ASCII text kept.
  const std::string email = " Ana.\"Q\"\\@Example.COM ";
  const std::vector<Case> cases = {
      {"link",
       [&](const IdentityConfig& c) { return send_signin_link_request(c, email, "https://zive.example/signin"); },
       "/v1/accounts:sendOobCode",
       R"({"continueUrl":"https://zive.example/signin","email":" Ana.\"Q\"\\@Example.COM ","requestType":"EMAIL_SIGNIN"})"},
      {"password", [&](const IdentityConfig& c) { return password_sign_in_request(c, email, "pä ss"); },
       "/v1/accounts:signInWithPassword",
       "{\"email\":\" Ana.\\\"Q\\\"\\\\@Example.COM \",\"password\":\"p\xC3\xA4 ss\",\"returnSecureToken\":true}"},
      {"email link", [&](const IdentityConfig& c) { return email_link_sign_in_request(c, email, "A%2DB"); },
       "/v1/accounts:signInWithEmailLink", R"({"email":" Ana.\"Q\"\\@Example.COM ","oobCode":"A%2DB"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer srv;
    srv.reply(Reply::json(200, R"({"idToken":"t"})"));
    // The emulator serves the API below a path prefix; a trailing slash of the base is not
    // doubled.
    auto err = tc.call(config_for(srv.base() + "/identitytoolkit.googleapis.com/"));
    EXPECT_EQ(err, std::nullopt);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.request_line, "POST /identitytoolkit.googleapis.com" + tc.path + "?key=" + kKey + " HTTP/1.1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(r.header("Expect"), "");
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST(IdentityRequests, ReadSignInAnswers) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> expected;  // nullopt: success
    bool prefix = false;                  // expected is only the start of the text
  };
  const std::vector<Case> cases = {
      {200, R"({"idToken":"abc","refreshToken":"r"})", std::nullopt},
      {200, R"({"idToken":""})", std::nullopt},
      {201, R"({"idToken":"x","extra":{"a":[1]}})", std::nullopt},
      {200, R"({"idToken":5})", "no idToken in response"},
      {200, R"({"idToken":null})", "no idToken in response"},
      {200, "{}", "no idToken in response"},
      {200, R"(["idToken"])", "no idToken in response"},
      {200, "", "Failed to read JSON: ", true},
      {200, "<html>ok</html>", "Failed to read JSON: ", true},
      {400, R"({"error":{"code":400,"message":"INVALID_LOGIN_CREDENTIALS"}})", "email or password incorrect"},
      {400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"}})",
       "sign-in failed: TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"},
      {400, R"({"error":{"message":"invalid_password"}})", "sign-in failed: invalid_password"},
      {503, "<html><body>Service Unavailable</body></html>", "sign-in failed (HTTP 503)"},
      {400, R"({"error":{"message":""}})", "sign-in failed (HTTP 400)"},
      {400, R"({"error":"INVALID_EMAIL"})", "sign-in failed (HTTP 400)"},
      {401, R"({"error":{"message":7}})", "sign-in failed (HTTP 401)"},
  };
  LoopbackServer srv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    srv.reply(tc.status == 503 ? Reply::html(tc.status, tc.body) : Reply::json(tc.status, tc.body));
    auto err = password_sign_in_request(config_for(srv.base()), "a@b.c", "pw");
    if (!tc.expected) {
      EXPECT_EQ(err, std::nullopt);
    } else if (tc.prefix) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->rfind(*tc.expected, 0), 0u) << *err;
      EXPECT_GT(err->size(), tc.expected->size());
    } else {
      EXPECT_EQ(err, tc.expected);
    }
  }
}

TEST(IdentityRequests, LinkRequestSucceedsWithoutReadingTheBody) {
  LoopbackServer srv;
  srv.reply(Reply::html(200, "not json at all"));
  srv.reply(Reply::json(400, R"({"error":{"message":"INVALID_EMAIL"}})"));
  EXPECT_EQ(send_signin_link_request(config_for(srv.base()), "a@b.c", "https://x/signin"), std::nullopt);
  EXPECT_EQ(send_signin_link_request(config_for(srv.base()), "a@b.c", "https://x/signin"),
            "that email address looks invalid");
}

TEST(IdentityErrors, TableOfRefusals) {
  const std::pair<const char*, const char*> rows[] = {
      {"USER_DISABLED", "this account is disabled"},
      {"INVALID_EMAIL", "that email address looks invalid"},
      {"EMAIL_NOT_FOUND", "email or password incorrect"},
      {"INVALID_PASSWORD", "email or password incorrect"},
      {"INVALID_LOGIN_CREDENTIALS", "email or password incorrect"},
      {"INVALID_OOB_CODE", "that link is invalid \u2014 request a fresh one"},
      {"EXPIRED_OOB_CODE", "that link expired \u2014 request a fresh one"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "too many attempts \u2014 try again later"},
      // Exact match only: no trimming, no prefix, case counts.
      {"INVALID_EMAIL ", "sign-in failed: INVALID_EMAIL "},
      {"user_disabled", "sign-in failed: user_disabled"},
      {"UNAUTHORIZED_DOMAIN : Domain not allowlisted", "sign-in failed: UNAUTHORIZED_DOMAIN : Domain not allowlisted"},
  };
  for (const auto& [code, text] : rows) {
    RequestFailure f;
    f.status = 400;
    f.body = nlohmann::json{{"error", {{"message", code}}}}.dump();
    EXPECT_EQ(firebase_error_message(f), text) << code;
  }
  RequestFailure t;
  t.transport = true;
  t.description = "https://id.example/v1/x: Dns Failed: no such host";
  EXPECT_EQ(firebase_error_message(t), "sign-in failed: https://id.example/v1/x: Dns Failed: no such host");
}

TEST(IdentityTransport, ClosedPortIsAConnectionFailureWithoutTheKey) {
  const int port = testing_http::closed_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto err = password_sign_in_request(config_for(base), "a@b.c", "secret-pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("sign-in failed: " + base + "/v1/accounts:signInWithPassword: Connection Failed", 0), 0u) << *err;
  EXPECT_EQ(err->find(kKey), std::string::npos);
  EXPECT_EQ(err->find("key="), std::string::npos);
  EXPECT_EQ(err->find("secret-pw"), std::string::npos);
}

TEST(IdentityTransport, ASilentServerIsBoundedByTheTimeLimit) {
  LoopbackServer srv;
  Reply silent;
  silent.kind = Reply::Silent;
  srv.reply(silent);
  IdentityConfig cfg = config_for(srv.base());
  cfg.total_timeout_ms = 300;
  auto t0 = std::chrono::steady_clock::now();
  auto err = email_link_sign_in_request(cfg, "a@b.c", "CODE");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("sign-in failed: " + srv.base() + "/v1/accounts:signInWithEmailLink: Network Error", 0), 0u)
      << *err;
  EXPECT_EQ(err->find(kKey), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(IdentityTransport, ConnectionClosedWithoutAnAnswerAndABrokenStatusLine) {
  LoopbackServer srv;
  Reply close;
  close.kind = Reply::Close;
  srv.reply(close);
  Reply bad;
  bad.kind = Reply::Raw;
  bad.raw = "HELLO THERE\r\n\r\n";
  srv.reply(bad);
  auto closed = password_sign_in_request(config_for(srv.base()), "a@b.c", "pw");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->rfind("sign-in failed: " + srv.base() + "/v1/accounts:signInWithPassword: Network Error", 0), 0u)
      << *closed;
  auto weird = password_sign_in_request(config_for(srv.base()), "a@b.c", "pw");
  ASSERT_TRUE(weird);
  EXPECT_EQ(weird->rfind("sign-in failed: " + srv.base() + "/v1/accounts:signInWithPassword: Bad Status", 0), 0u)
      << *weird;
}

TEST(IdentityTransport, PlainHttpOnlyForALoopbackAddress) {
  // Refused before any connection: nothing is sent to a plain-http address off the machine,
  // nor to a name that only looks like a loopback address.
  for (std::string base : {"http://identity.example", "http://127.0.0.1.example", "http://127.example.com"}) {
    auto err = password_sign_in_request(config_for(base), "a@b.c", "secret-pw");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("sign-in failed: " + base + "/v1/accounts:signInWithPassword: Unknown Scheme", 0), 0u) << *err;
    EXPECT_EQ(err->find(kKey), std::string::npos);
  }
  LoopbackServer srv;
  srv.reply(Reply::json(200, R"({"idToken":"t"})"));
  const std::string local = "http://localhost:" + std::to_string(srv.port());
  EXPECT_EQ(password_sign_in_request(config_for(local), "a@b.c", "pw"), std::nullopt);
}

TEST(IdentityTransport, RedirectsAreNotFollowed) {
  LoopbackServer elsewhere;
  LoopbackServer srv;
  Reply moved{Reply::Answer, 307, "", {"Location: " + elsewhere.base() + "/steal"}, {}};
  srv.reply(moved);
  auto err = password_sign_in_request(config_for(srv.base()), "a@b.c", "secret-pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to read JSON: ", 0), 0u) << *err;
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(IdentityConfigTest, EnvironmentOverridesTheBuildSettings) {
  setenv("TAVRO_IDENTITY_URL", "http://127.0.0.1:9/identitytoolkit.googleapis.com/", 1);
  setenv("TAVRO_IDENTITY_KEY", "k", 1);
  setenv("TAVRO_SIGNIN_PAGE_URL", "https://a.example/signin", 1);
  setenv("TAVRO_AUTH_DOMAIN_URL", "https://b.example", 1);
  IdentityConfig c = identity_config();
  EXPECT_EQ(c.base, "http://127.0.0.1:9/identitytoolkit.googleapis.com");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.signin_page, "https://a.example/signin");
  EXPECT_EQ(c.auth_domain, "https://b.example");
  for (const char* v : {"TAVRO_IDENTITY_URL", "TAVRO_IDENTITY_KEY", "TAVRO_SIGNIN_PAGE_URL", "TAVRO_AUTH_DOMAIN_URL"})
    unsetenv(v);
  EXPECT_NE(identity_config().base, c.base);
}

TEST(IdentityTransport, AnAnswerPastTheSizeLimitIsRefused) {
  LoopbackServer srv;
  IdentityConfig cfg = config_for(srv.base());
  const std::string token = R"({"idToken":"t","pad":")";
  srv.reply(Reply::json(200, token + std::string(cfg.max_answer_bytes, 'x') + "\"}"));
  srv.reply(Reply::json(400, R"({"error":{"message":")" + std::string(cfg.max_answer_bytes, 'x') + "\"}}"));
  for (int i = 0; i < 2; ++i) {
    auto err = password_sign_in_request(cfg, "a@b.c", "pw");
    ASSERT_TRUE(err) << i;
    EXPECT_EQ(*err, "sign-in failed: " + srv.base() + "/v1/accounts:signInWithPassword: Network Error: the answer is "
                    "larger than 262144 bytes") << i;
  }
}
