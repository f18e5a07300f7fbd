// Browser sign-in: the decoding and parsing tables, the token check, and the whole exchange
// against a fake platform service that answers the start address as a browser would (it
// parses the address and calls the host's listener back).
#include "account/oauth.hpp"
#include "support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using fw::json;
using namespace tavro::account;

namespace {

// Tests browser sign-in from its small decoders up to the full exchange over a real loopback
// socket. A fake platform holds a signing key made for the test and takes the place of the browser
// opener: it reads the port and state from the start address, then plays scripted visits to the
// host's listener on its own thread. The sign-in runs on the test's thread meanwhile, and the
// browser thread is joined before its replies are read. Clock, waiting time, data folder, output
// and event tracking are all injected, so expiry and timeouts can be tested exactly.
std::string b64(const std::string& bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // The length libsodium gives includes the terminating zero. Three bytes give a length of 5 but
  // only 4 characters of text, so the string is cut at the terminator.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The platform service's signing key, made for the test.
struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Key() {
    (void)sodium_init();
    // Each Key gets a fresh random pair, so a token signed by one does not verify under another.
    // The failure rows of the token table depend on this.
    crypto_sign_keypair(pk, sk);
  }
  std::string public_b64() const {
    return b64(std::string(reinterpret_cast<const char*>(pk), sizeof pk), sodium_base64_VARIANT_ORIGINAL);
  }
  // Builds payload, dot, signature, each part in base64. The signature covers the raw JSON bytes,
  // not their encoded form. The URL-safe alphabet without padding lets the token stand in a query
  // unescaped, whereas the public key uses the ordinary alphabet.
  std::string token(const std::string& state, const std::string& email, int64_t exp) const {
    std::string payload = json{{"email", email}, {"exp", exp}, {"state", state}}.dump();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    return b64(payload, sodium_base64_VARIANT_URLSAFE_NO_PADDING) + "." +
           b64(std::string(reinterpret_cast<const char*>(sig), sizeof sig), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  }
};

// The fixed time the host is given as now. Tokens set their expiry relative to it, so results do
// not depend on the real clock.
constexpr int64_t kNow = 1'800'000'000;

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> q;
  std::string rest = url.substr(url.find('?') + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = rest.find('&', start);
    std::string piece = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = piece.find('=');
    // Values are decoded only after the split at "&" and "=", so an encoded separator inside a
    // value cannot break it apart. For example, device=dev%201%2F2 yields "dev 1/2".
    q[piece.substr(0, eq)] = percent_decode(piece.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return q;
}

// One browser connection: the bytes it sends (in pieces, with pauses) and what it got back.
struct Visit {
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  std::string reply;
};

// Acts as one browser connection and blocks until the host closes it, returning everything
// received. A refused connection gives a fixed text instead, which a test uses to show that the
// listener is gone.
std::string visit(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "(no listener)";
  }
  // With no pieces nothing is sent at all, and the call just waits for the host to hang up. That
  // is how a silent visitor is played.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

using tavro::testing::TempDir;

// The fake platform: for each start address it is handed, it plays the scripted visits
// (each a function of the start address's query) on a thread of its own.
struct Platform {
  Key key;
  TempDir dir;
  std::vector<std::string> opened;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, json>> events;
  // Each step receives the query and returns the pieces to send. The parameter is a non-const
  // reference because looking up a key with [] on a map may insert it.
  std::vector<std::function<std::vector<std::string>(std::map<std::string, std::string>&)>> script;
  std::chrono::milliseconds pause{0};
  // Filled by the browser thread without a lock, so read it only after that thread has been
  // joined, as run() does.
  std::vector<std::string> replies;
  std::thread browser;
  OAuthDeps deps;

  // The callbacks capture this, so a Platform has to stay where it was built; a copy's callbacks
  // would still write to the original.
  Platform() {
    deps.base = "https://platform.example";
    deps.public_key = key.public_b64();
    deps.data_dir = [this] { return std::optional<std::string>(dir.path.string()); };
    deps.out = [this](const std::string& l) { lines.push_back(l); };
    deps.track = [this](const std::string& e, const json& p) { events.emplace_back(e, p); };
    deps.now_unix = [] { return kNow; };
    deps.wait = std::chrono::seconds(20);
    deps.open = [this](const std::string& url) -> std::optional<std::string> {
      opened.push_back(url);
      auto q = query_of(url);
      int port = std::stoi(q["port"]);
      // The visits wait for replies, so they run on a thread and the opener returns at once. The
      // query and port are copied in because the opener's locals are gone by the time the steps
      // run.
      browser = std::thread([this, q, port]() mutable {
        // Visits are strictly one after another: the next connects only once the previous reply
        // has ended. Replies therefore line up with the script by index.
        for (auto& step : script) replies.push_back(visit(port, step(q), pause));
      });
      return std::nullopt;
    };
  }
  ~Platform() {
    // Destroying a thread that is still joinable would end the whole program.
    if (browser.joinable()) browser.join();
  }
  SigninResult run(const std::string& provider = "google") {
    // The device name contains a space and a slash so that the start address has something to
    // encode.
    SigninResult r = oauth_sign_in(deps, provider, "dev 1/2");
    // The sign-in can return while the browser is still reading its last reply. Joining here makes
    // the replies complete and safe to read for the caller.
    if (browser.joinable()) browser.join();
    return r;
  }
  bool session_stored() const { return fs::exists(dir.path / "session.json"); }
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Token and query carry the same state and address, as the host requires, and the token expires 60
// seconds after the fixed time. An address with "@" is percent-encoded for the query.
std::string good_callback(Platform& p, std::map<std::string, std::string>& q, const std::string& email) {
  return get("/cb?state=" + q["state"] + "&token=" + p.key.token(q["state"], email, kNow + 60) +
             "&email=" + percent_encode(email));
}

}  // namespace

TEST(OAuth, PercentDecodeTable) {
  // An escape without two hex digits stays as written, and in "%+1" the plus still turns into a
  // space. Bytes that are not valid UTF-8 after decoding become the replacement character, whose
  // encoding is EF BF BD.
  const std::pair<const char*, const char*> rows[] = {
      {"dj%40example.com", "dj@example.com"},
      {"a+b", "a b"},
      {"%2f%2F", "//"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%+1", "% 1"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (auto [in, out] : rows) EXPECT_EQ(percent_decode(in), out) << in;
  EXPECT_EQ(percent_encode("dev 1/2~._-"), "dev%201%2F2~._-");
}

TEST(OAuth, CallbackLineTable) {
  // An empty optional means that the key was absent, which is different from a key present with an
  // empty value.
  struct Row {
    const char* line;
    bool query;
    std::optional<std::string> state, token, email, error;
  } rows[] = {
      {"GET /favicon.ico HTTP/1.1", false, {}, {}, {}, {}},
      {"", false, {}, {}, {}, {}},
      {"GET", false, {}, {}, {}, {}},
      {"GET /?state=s&token=t&email=a%40b HTTP/1.1", true, "s", "t", "a@b", {}},
      {"GET /?email=one&email=two", true, {}, {}, "two", {}},  // no version: two pieces suffice
      {"GET /?token", true, {}, "", {}, {}},                   // a bare key is an empty value
      {"GET /?Token=x&STATE=y", true, {}, {}, {}, {}},         // keys compare exactly
      {"GET /?error=access+denied&token=t", true, {}, "t", {}, "access denied"},
      {"GET /?a=1?token=2&&=x", true, {}, {}, {}, {}},          // a second "?" stays in the query
  };
  for (const auto& r : rows) {
    Callback cb = parse_callback_line(r.line);
    EXPECT_EQ(cb.has_query, r.query) << r.line;
    EXPECT_EQ(cb.state, r.state) << r.line;
    EXPECT_EQ(cb.token, r.token) << r.line;
    EXPECT_EQ(cb.email, r.email) << r.line;
    EXPECT_EQ(cb.error, r.error) << r.line;
  }
}

TEST(OAuth, ThePagesOfTheReply) {
  const std::string& page = loopback_response_page();
  EXPECT_EQ(page.size(), 422u);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n", 0), 0u);
  EXPECT_NE(page.find("<h2>You're signed in</h2>"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 6), "</div>");
  // The failure text can come from the callback's query, so its markup has to reach the page
  // escaped.
  std::string failed = loopback_failure_page("<script>x</script> & co");
  EXPECT_EQ(failed.find("signed in</h2>"), std::string::npos);
  EXPECT_NE(failed.find("<h2>Sign-in failed</h2><p>&lt;script&gt;x&lt;/script&gt; &amp; co</p>"), std::string::npos);
}

TEST(OAuth, TokenVerificationTable) {
  Key key, other;
  const std::string pk = key.public_b64();
  std::string good = key.token("s1", "dj@example.com", kNow + 60);
  std::string tampered = good;
  // Picks whichever of two letters is not already there, so the payload is certain to differ from
  // what was signed.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  // Each failing row spoils one thing in an otherwise good set. A token whose expiry equals the
  // current time already counts as expired, and an empty key is reported as missing configuration,
  // not as a bad signature.
  struct Row {
    std::string token, key, state, email;
    std::optional<std::string> error;
  } rows[] = {
      {good, pk, "s1", "dj@example.com", std::nullopt},
      {good, other.public_b64(), "s1", "dj@example.com", "the sign-in could not be verified"},
      {tampered, pk, "s1", "dj@example.com", "the sign-in could not be verified"},
      {other.token("s1", "dj@example.com", kNow + 60), pk, "s1", "dj@example.com", "the sign-in could not be verified"},
      {good, pk, "s2", "dj@example.com", "the sign-in answer belongs to another sign-in"},
      {good, pk, "s1", "vj@example.com", "the sign-in answer does not match its account"},
      {key.token("s1", "dj@example.com", kNow), pk, "s1", "dj@example.com", "the sign-in answer has expired \u2014 try again"},
      {"", pk, "s1", "dj@example.com", "the sign-in could not be verified"},
      {"dj@example.com", pk, "s1", "dj@example.com", "the sign-in could not be verified"},
      {good.substr(0, good.find('.')), pk, "s1", "dj@example.com", "the sign-in could not be verified"},
      {good, "", "s1", "dj@example.com", "browser sign-in is not configured"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(verify_sign_in_token(r.token, r.key, r.state, r.email, kNow), r.error) << r.token.substr(0, 20);
}

TEST(OAuth, ASignedCallbackSignsInAfterStrayVisitsAreTurnedAway) {
  Platform p;
  // Three visits that are not the answer come first: one with no query, one with a foreign state
  // and one that is not HTTP. Each must get a 404 and leave the sign-in waiting for the fourth.
  p.script = {
      [](auto&) { return std::vector<std::string>{get("/favicon.ico")}; },
      [](auto&) { return std::vector<std::string>{get("/cb?state=0123&token=x&email=evil%40x")}; },
      [](auto&) { return std::vector<std::string>{"SSH-2.0-scan\r\n"}; },
      [&p](auto& q) { return std::vector<std::string>{good_callback(p, q, "dj@example.com")}; },
  };
  SigninResult r = p.run("apple");
  ASSERT_TRUE(r.status) << r.error;
  EXPECT_EQ(*r.status, (json{{"email", "dj@example.com"}}));
  ASSERT_EQ(p.replies.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.replies[i].rfind("HTTP/1.1 404", 0), 0u) << i;
  EXPECT_EQ(p.replies[3], loopback_response_page());
  EXPECT_TRUE(p.session_stored());
  EXPECT_EQ(p.lines, std::vector<std::string>{"[account] signed in (apple)\n"});
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].first, "sign_in_completed");
  EXPECT_EQ(p.events[0].second, (json{{"method", "apple"}}));
  // The start address: the base, the encoded values and a fresh 128-bit state.
  ASSERT_EQ(p.opened.size(), 1u);
  auto q = query_of(p.opened[0]);
  EXPECT_EQ(p.opened[0].rfind("https://platform.example/v1/oauth/start?provider=apple&port=", 0), 0u) << p.opened[0];
  EXPECT_NE(p.opened[0].find("&device=dev%201%2F2&state="), std::string::npos) << p.opened[0];
  // 32 characters at four bits each make up the 128 bits.
  EXPECT_EQ(q["state"].size(), 32u);
}

TEST(OAuth, FailedCallbacksStoreNothingAndTellTheBrowser) {
  // The requests all carry the right state, so the host takes each as the answer and ends the
  // sign-in with an error, instead of turning it away with a 404 and waiting on.
  struct Row {
    std::string name;
    std::function<std::string(Platform&, std::map<std::string, std::string>&)> request;
    std::string error;
  } rows[] = {
      {"error wins over token",
       [](Platform& p, auto& q) { return get("/?state=" + q["state"] + "&error=access+denied&token=" + p.key.token(q["state"], "", kNow + 9)); },
       "access denied"},
      {"no token", [](Platform&, auto& q) { return get("/?state=" + q["state"] + "&email=a%40b"); }, "no token returned"},
      {"bare token key", [](Platform&, auto& q) { return get("/?state=" + q["state"] + "&token"); },
       "the sign-in could not be verified"},
      {"token key in another case", [](Platform& p, auto& q) { return get("/?state=" + q["state"] + "&TOKEN=" + p.key.token(q["state"], "", kNow + 9)); },
       "no token returned"},
      {"bare e-mail with a made-up token", [](Platform&, auto& q) { return get("/?state=" + q["state"] + "&token=ok&email=dj%40example.com"); },
       "the sign-in could not be verified"},
      {"token of another sign-in", [](Platform& p, auto& q) { return get("/?state=" + q["state"] + "&token=" + p.key.token("other", "a@b", kNow + 9) + "&email=a%40b"); },
       "the sign-in answer belongs to another sign-in"},
  };
  for (const auto& row : rows) {
    Platform p;
    // Capturing by reference is sound because run() joins the browser thread before p and row go
    // out of scope.
    p.script = {[&](auto& q) { return std::vector<std::string>{row.request(p, q)}; }};
    SigninResult r = p.run();
    EXPECT_FALSE(r.status) << row.name;
    EXPECT_EQ(r.error, row.error) << row.name;
    EXPECT_FALSE(p.session_stored()) << row.name;
    EXPECT_TRUE(p.lines.empty() && p.events.empty()) << row.name;
    // Must stop the test if it fails, since the next check indexes the first reply.
    ASSERT_EQ(p.replies.size(), 1u) << row.name;
    EXPECT_NE(p.replies[0].find("<h2>Sign-in failed</h2>"), std::string::npos) << row.name;
  }
}

TEST(OAuth, AnEmptyAddressIsSignedInAndLateBytesAreWaitedFor) {
  Platform p;
  // Two pauses separate the three pieces, so the host has to keep reading a request line that is
  // still incomplete.
  p.pause = std::chrono::milliseconds(400);
  p.script = {[&p](auto& q) {
    std::string req = good_callback(p, q, "");
    // The request line arrives in three pieces, the last one 800 ms after the first.
    return std::vector<std::string>{req.substr(0, 10), req.substr(10, 30), req.substr(40)};
  }};
  SigninResult r = p.run();
  ASSERT_TRUE(r.status) << r.error;
  // An empty address that is present and matches the token is a valid sign-in; the status reports
  // it as it is.
  EXPECT_EQ(*r.status, (json{{"email", ""}}));
}

TEST(OAuth, ProvidersAndConfigurationAreCheckedBeforeAnyPageOpens) {
  // Provider names match exactly, with no change of case and no trimming.
  for (const char* provider : {"Google", "github", "", " apple"}) {
    Platform p;
    EXPECT_EQ(p.run(provider).error, "unknown provider");
    // The error alone would not show when the check ran; the empty list proves that no page was
    // opened first.
    EXPECT_TRUE(p.opened.empty());
  }
  // Only an https base is accepted; an empty one means that sign-in is not set up.
  for (const char* base : {"", "http://platform.example", "ftp://platform.example"}) {
    Platform none;
    none.deps.base = base;
    EXPECT_EQ(none.run().error, "browser sign-in is not configured") << base;
    EXPECT_TRUE(none.opened.empty());
  }
  Platform keyless;
  keyless.deps.public_key = "";
  EXPECT_EQ(keyless.run().error, "browser sign-in is not configured");
  // A base ending in "/" is used as it stands.
  Platform slash;
  slash.deps.base = "https://platform.example/";
  // No visit is scripted, so without this short wait the run would last the full 20 seconds. Only
  // the address it opened matters here.
  slash.deps.wait = std::chrono::milliseconds(10);
  slash.run();
  ASSERT_EQ(slash.opened.size(), 1u);
  EXPECT_EQ(slash.opened[0].rfind("https://platform.example//v1/oauth/start?", 0), 0u);
  // The opener's failure is the answer.
  Platform refused;
  // This opener starts no browser thread, which is why run() and the destructor check for a
  // joinable thread first.
  refused.deps.open = [](const std::string&) { return std::optional<std::string>("no browser"); };
  EXPECT_EQ(refused.run().error, "no browser");
}

TEST(OAuth, TheWaitEndsAtItsDeadlineEvenWithASilentVisitor) {
  for (bool silent_visitor : {false, true}) {
    Platform p;
    p.deps.wait = std::chrono::milliseconds(700);
    // The visitor connects, sends nothing and stays until the host closes the connection.
    if (silent_visitor) p.script = {[](auto&) { return std::vector<std::string>{}; }};
    auto t0 = std::chrono::steady_clock::now();
    SigninResult r = p.run();
    // run() also joins the browser thread, so the measured time includes how long the silent
    // visitor was kept. The upper limit therefore fails if the host holds on to it past the
    // deadline.
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.error, kSignInTimedOut);
    EXPECT_GE(took, std::chrono::milliseconds(690));
    EXPECT_LT(took, std::chrono::milliseconds(700 + 400));
    // The listener is gone afterwards.
    if (!p.opened.empty()) EXPECT_EQ(visit(std::stoi(query_of(p.opened[0])["port"]), {get("/")}, {}), "(no listener)");
  }
}

TEST(OAuth, IdleLocalConnectionsDoNotHoldUpTheCallback) {
  // A dozen local clients connect first and send nothing; the browser's callback comes
  // after them and is answered at once, while they are still within their own read limit
  // (a caller whose limit ran out would have been turned away with a 404).
  Platform p;
  // Written by the browser thread and read after run() has joined it. The sockets stay open past
  // that thread so that the end of each connection can be checked.
  std::vector<int> idle;
  std::string callback_reply;
  p.deps.open = [&](const std::string& url) -> std::optional<std::string> {
    p.opened.push_back(url);
    auto q = query_of(url);
    int port = std::stoi(q["port"]);
    // The test's own variables are taken by reference because they outlive the thread, but the
    // query and port are copied since they are locals of the opener.
    p.browser = std::thread([&, q, port]() mutable {
      for (int i = 0; i < 12; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // A failure here only leaves the thread's function, so the callback would not be sent. The
        // checks after run() then fail as well.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
      }
      callback_reply = visit(port, {good_callback(p, q, "dj@example.com")}, {});
    });
    return std::nullopt;
  };
  SigninResult r = p.run();
  ASSERT_TRUE(r.status) << r.error;
  EXPECT_EQ(callback_reply, loopback_response_page());
  // Confirms that all the idle callers were really connected; otherwise the loop below could pass
  // with little or nothing to check.
  ASSERT_EQ(idle.size(), 12u);
  for (int fd : idle) {
    char buf[64];
    // Zero means the host closed the connection without sending a byte. A 404 for a caller whose
    // read limit ran out would give a positive count.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "an idle caller was answered before the callback";
    ::close(fd);
  }
}
