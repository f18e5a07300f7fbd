/*
 * Runs one browser sign-in on the calling thread and holds the text helpers it needs.
 * oauth_sign_in opens the listener first, then the browser, and loops over poll until a caller's
 * request line carries the expected state or the deadline passes. Bytes go from read_some through
 * first_line_of and parse_callback_line into a Callback, whose token verify_sign_in_token checks
 * before save_session writes anything. Sockets, callers and the state value are locals of that one
 * call, so leaving it by any path closes every connection. Failures travel as text, both to the
 * browser page and to the command's caller.
 */
#include "oauth.hpp"

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "app/diag.hpp"
#include "app/outside.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace tavro::account {

namespace {

using Clock = std::chrono::steady_clock;

// Polling step of the listener: a callback is noticed at once, the deadline within this.
constexpr std::chrono::milliseconds kPollStep{150};
// An accepted connection may take this long to deliver its request line.
constexpr std::chrono::milliseconds kReadLimit{2000};
// Caps both a single read and a caller's whole stored input. A longer request is judged on its
// first 4096 bytes.
constexpr std::size_t kMaxRequestBytes = 4096;
// Connections being read at one time; more would only be idle ones.
constexpr std::size_t kMaxCallers = 64;

// Returns -1 for a byte that is no hexadecimal digit, so callers must test for >= 0 before doing
// arithmetic with it.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0, which marks it invalid.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    // Drops the length bits, then the loop appends six bits per continuation byte. For E2 82 AC:
    // 2, then 2*64+2 = 130, then 130*64+44 = 8364, which is U+20AC. The value serves only the
    // range check below; the original bytes are what gets copied.
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb >> 6) == 0x2;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((n == 2 && c < 0x80) || (n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (n == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only the offending byte is skipped, so a good character after a broken lead survives: C3
      // 41 becomes U+FFFD followed by "A".
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Needed because the failure page shows text that can come straight from the callback's error
// parameter. Working byte by byte in one pass keeps the "&" of an entity just written from being
// escaped again.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes finished HTML, so the caller must escape any outside text first. No Content-Length is
// sent: the body ends when the connection closes, which happens once the Caller owning the socket
// is destroyed.
std::string page_with(const std::string& message_html) {
  const std::string pad(26, ' ');
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Connection: close\r\n"
         "\r\n" +
         pad + "<!doctype html><meta charset=\"utf-8\"><title>TAVRO Zive</title>" + pad +
         "<body style=\"font-family:system-ui;background:#0b1220;color:#e6edf7;display:grid;place-items:center;"
         "height:100vh\">" +
         pad + "<div style=\"text-align:center\">" + message_html + "</div>";
}

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot found";

// Must be called right after the failing system call, since a later call may overwrite errno.
std::string system_error() { return std::strerror(errno); }

// Sole owner of a descriptor. Deleting the copy operations rules out a double close and also
// leaves the type without a move, which is why Caller holds it through a unique_ptr and can still
// live in a vector.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Best effort: a peer that accepts no bytes for a second, or has gone, ends the sending silently,
// and the sign-in's outcome does not depend on it. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that could end the process.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// One connection to the listener, read as its bytes come, each with its own deadline.
struct Caller {
  std::unique_ptr<Fd> conn;
  std::string in;
  // Accept time plus kReadLimit; new bytes do not extend it.
  Clock::time_point until;
  bool done = false;  // the request line is complete, 4096 bytes came, or the peer is done
};

// Takes what has arrived without waiting.
void read_some(Caller& c) {
  char buf[kMaxRequestBytes];
  for (;;) {
    // The length is never zero here, because a caller that reached the limit is marked done and
    // leaves the list before the next poll. A zero length would return 0 and look like the peer's
    // end of stream.
    ssize_t n = ::recv(c.conn->fd, buf, kMaxRequestBytes - c.in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.done = true;
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    if (c.in.size() >= kMaxRequestBytes || c.in.find('\n') != std::string::npos) {
      c.done = true;
      return;
    }
  }
}

// Cleaning before the search cannot lose the line feed, since valid_utf8 consumes a broken
// sequence one byte at a time. Without a line feed, after a timeout or at the size limit, all of
// the text counts as the line.
std::string first_line_of(const std::string& request) {
  std::string text = valid_utf8(request);
  std::size_t lf = text.find('\n');
  if (lf == std::string::npos) return text;
  std::string line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::vector<unsigned char>> from_base64(const std::string& text, int variant) {
  // Decoded data is at most three quarters of the text's length, so this buffer is large enough;
  // len then trims it.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  // With no ignore set and no end pointer, libsodium rejects any character outside the alphabet,
  // trailing ones included, instead of decoding just a prefix.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

bool known_provider(const std::string& p) { return p == "google" || p == "apple" || p == "facebook"; }

}  // namespace

std::string percent_decode(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      // "%41" gives 4*16+1 = 65, the letter "A". A cut or malformed escape such as "%4" at the end
      // fails the test above and is copied as it stands.
      out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Validated only once everything is decoded, because one character can span several escapes:
  // "%C3%A9" is a single letter, while each half alone would be invalid.
  return valid_utf8(out);
}

std::string percent_encode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 0x7F would shift to a negative
  // index into hex. As it is, 0xE9 gives "%E9".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

const std::string& loopback_response_page() {
  static const std::string page = page_with("<h2>You're signed in</h2><p>Return to TAVRO Zive.</p>");
  return page;
}

std::string loopback_failure_page(const std::string& error) {
  return page_with("<h2>Sign-in failed</h2><p>" + html_escape(error) + "</p><p>Return to TAVRO Zive.</p>");
}

// For "GET /cb?state=ab&token=x%2By HTTP/1.1" the target is "/cb?state=ab&token=x%2By", giving
// state "ab" and token "x+y". Neither method nor path is compared with anything; the state is what
// identifies the callback. Absent members stay nullopt, which the caller tells apart from empty
// ones.
Callback parse_callback_line(const std::string& first_line) {
  Callback cb;
  // Method, then target; the version (if any) is not read.
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < first_line.size() && pieces.size() < 2) {
    while (i < first_line.size() && std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    std::size_t start = i;
    while (i < first_line.size() && !std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    if (i > start) pieces.push_back(first_line.substr(start, i - start));
  }
  if (pieces.size() < 2) return cb;
  const std::string& target = pieces[1];
  std::size_t q = target.find('?');
  if (q == std::string::npos) return cb;
  cb.has_query = true;
  const std::string query = target.substr(q + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    // Splitting comes before decoding, so an encoded "&" or "=" inside a value stays part of that
    // value.
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece is the key, so a bare "error" sets cb.error to
    // an empty text and still counts as a failure.
    std::string key = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    if (key == "state") cb.state = percent_decode(value);
    else if (key == "token") cb.token = percent_decode(value);
    else if (key == "email") cb.email = percent_decode(value);
    else if (key == "error") cb.error = percent_decode(value);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return cb;
}

std::optional<std::string> verify_sign_in_token(const std::string& token, const std::string& public_key_b64,
                                                const std::string& state, const std::string& email, int64_t now_unix) {
  // A function-local static, so the library is initialised once even when several threads arrive
  // together.
  static const int init = sodium_init();
  (void)init;
  const std::string invalid = "the sign-in could not be verified";
  auto key = from_base64(public_key_b64, sodium_base64_VARIANT_ORIGINAL);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return "browser sign-in is not configured";
  std::size_t dot = token.find('.');
  // Only the first dot splits. A second one falls into the signature part, where it is outside the
  // Base64 alphabet and makes decoding fail.
  if (dot == std::string::npos) return invalid;
  auto payload = from_base64(token.substr(0, dot), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  auto sig = from_base64(token.substr(dot + 1), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  if (!payload || !sig || sig->size() != crypto_sign_BYTES) return invalid;
  // The signature covers the decoded payload bytes, not their Base64 text. It is checked before
  // the JSON is parsed, so no claim is read from an unsigned payload.
  if (crypto_sign_verify_detached(sig->data(), payload->data(), payload->size(), key->data()) != 0) return invalid;
  // Exceptions are switched off: malformed JSON yields a discarded value, which the is_object test
  // turns away.
  fw::json claims = fw::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!claims.is_object()) return invalid;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = claims.find(k);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto exp = claims.find("exp");
  // Guarantees both texts exist, which the dereferences below rely on, and that exp is an integer.
  if (!text("state") || !text("email") || exp == claims.end() || !exp->is_number_integer()) return invalid;
  if (*text("state") != state) return "the sign-in answer belongs to another sign-in";
  if (*text("email") != email) return "the sign-in answer does not match its account";
  // The expiry second itself is already too late: with exp 1000, a clock at 999 passes and one at
  // 1000 does not.
  if (exp->get<int64_t>() <= now_unix) return "the sign-in answer has expired \u2014 try again";
  return std::nullopt;
}

SigninResult oauth_sign_in(const OAuthDeps& deps, const std::string& provider, const std::string& device_id) {
  if (!known_provider(provider)) return {std::nullopt, "unknown provider"};
  // Without a platform service and its key no sign-in can ever be verified: no page opens.
  // Plain http only to a service on this machine: the address carries the sign-in's state.
  if (deps.public_key.empty() || !transport_allowed(deps.base)) return {std::nullopt, "browser sign-in is not configured"};

  // Non-blocking, so that the accept loop below ends with EAGAIN once the queue is empty.
  // Close-on-exec keeps programs started meanwhile from inheriting the port.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return {std::nullopt, system_error()};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname reads it back for the start address.
  a.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.fd, 64) != 0)
    return {std::nullopt, system_error()};
  socklen_t len = sizeof a;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {std::nullopt, system_error()};
  const int port = ntohs(a.sin_port);

  unsigned char nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  // Two digits for each of the 16 bytes plus the terminating zero: 33.
  char state_hex[33];
  sodium_bin2hex(state_hex, sizeof state_hex, nonce, sizeof nonce);
  const std::string state = state_hex;

  const std::string url = deps.base + "/v1/oauth/start?provider=" + percent_encode(provider) +
                          "&port=" + std::to_string(port) + "&device=" + percent_encode(device_id) +
                          "&state=" + percent_encode(state);
  // The socket is already listening, so even a browser that returns at once finds its connection
  // queued. The wait is counted only from here, after the opener has returned.
  if (auto err = deps.open(url)) return {std::nullopt, *err};
  const Clock::time_point deadline = Clock::now() + deps.wait;

  // Runs only for a caller whose state matched, and its result ends the sign-in either way. The
  // session is saved before the success page is sent, so a failed write reaches the browser as a
  // failure.
  auto finish = [&](Fd& conn, const Callback& cb) -> SigninResult {
    auto fail = [&](const std::string& error) -> SigninResult {
      send_all(conn.fd, loopback_failure_page(error));
      return {std::nullopt, error};
    };
    if (cb.error) return fail(*cb.error);
    if (!cb.token) return fail("no token returned");
    // A missing email becomes the empty text and must still equal the token's signed email.
    const std::string email = cb.email.value_or("");
    const int64_t now = deps.now_unix ? deps.now_unix() : static_cast<int64_t>(std::time(nullptr));
    if (auto err = verify_sign_in_token(*cb.token, deps.public_key, state, email, now)) return fail(*err);
    if (auto err = save_session(deps.data_dir, email)) return fail(*err);
    send_all(conn.fd, loopback_response_page());
    const std::string line = "[account] signed in (" + provider + ")\n";
    if (deps.out) deps.out(line);
    else write_stdout_line(line);
    if (deps.track) deps.track("sign_in_completed", fw::json{{"method", provider}});
    return {fw::json{{"email", email}}, {}};
  };
  // Every connection is read at once and side by side, each within its own read limit, so
  // that idle or slow local clients never hold up the browser's callback.
  std::vector<Caller> callers;
  for (;;) {
    const auto now = Clock::now();
    for (auto& c : callers)
      if (!c.done && now >= c.until) c.done = true;  // judged on what came in time
    for (auto it = callers.begin(); it != callers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      Callback cb = parse_callback_line(first_line_of(it->in));
      if (cb.has_query && cb.state && *cb.state == state) return finish(*it->conn, cb);
      // Anything but this sign-in's callback (a favicon, a scan, a stale tab) is turned
      // away and the wait goes on.
      send_all(it->conn->fd, kNotFound);
      it = callers.erase(it);
    }
    // Checked after the finished callers, so a callback that arrived just before the deadline
    // still wins.
    if (now >= deadline) return {std::nullopt, kSignInTimedOut};

    Clock::time_point wake = std::min(deadline, now + kPollStep);
    // The listener takes slot 0, so callers[i] sits at fds[i + 1]. The list must not change
    // between here and the read loop, which is why accepting comes last.
    std::vector<pollfd> fds{{listener.fd, POLLIN, 0}};
    for (auto& c : callers) {
      fds.push_back({c.conn->fd, POLLIN, 0});
      wake = std::min(wake, c.until);
    }
    // The cast rounds down, so one is added: 149.6 ms becomes 150, and a remainder below 1 ms does
    // not turn into a busy loop of zero waits. Expired callers are gone by now, so wake lies after
    // now and the value cannot go negative, which poll would take as no limit.
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR)
      return {std::nullopt, system_error()};
    for (std::size_t i = 0; i < callers.size(); ++i)
      if (fds[i + 1].revents) read_some(callers[i]);
    for (;;) {
      int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return {std::nullopt, system_error()};
      }
      // Beyond this many unfinished callers the oldest is let go: a flood of idle
      // connections costs it nothing but the listener's queue.
      if (callers.size() >= kMaxCallers) callers.erase(callers.begin());
      callers.push_back({std::make_unique<Fd>(c), {}, Clock::now() + kReadLimit});
      // Read at once, as the request has often arrived with the connection; a complete one is
      // judged on the next pass without waiting in poll.
      read_some(callers.back());
    }
  }
}

void register_oauth_command(fw::Dispatcher& d, std::function<void(const std::string&, const fw::json&)> track) {
  d.add({"account_sign_in_oauth",
         fw::Kind::Blocking,
         {{"provider", fw::ArgType::String}, {"deviceId", fw::ArgType::String}},
         [track](fw::Invocation& inv) -> fw::json {
           // Members left unset fall back: data_dir to the application data folder, out to
           // standard output, now_unix to the system clock, and wait to its 300 seconds.
           OAuthDeps deps;
           deps.base = platform_base();
           deps.public_key = platform_public_key();
           fw::App* app = &inv.app();
           deps.open = [app](const std::string& url) -> std::optional<std::string> {
             // Checked before the address reaches the desktop's opener, and reported like any
             // other opening error, which ends the sign-in.
             if (!fw::opener_scheme_allowed(url)) return std::string("the sign-in page is not a web address");
             return app->open_externally(url);
           };
           deps.track = track;
           SigninResult r = oauth_sign_in(deps, inv.str("provider"), inv.str("deviceId"));
           if (!r.status) throw fw::CommandError(r.error);
           return *r.status;
         }});
}

}  // namespace tavro::account
