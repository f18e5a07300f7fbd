// The outside services the host talks to (platform service, analytics) and the one small
// HTTP client they share. Every address and key is a build setting that the environment
// may override; none of them is ever written to a log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavro {

/// The platform service's base address: TAVRO_PLATFORM_URL when set (any value, the empty
/// one included, used as it stands), else the build's setting (empty: none configured).
std::string platform_base();

/// Base64 of the platform service's Ed25519 public key, which signs browser sign-in
/// tokens. Pinned in the build; only test-hook builds take TAVRO_PLATFORM_PUBKEY.
std::string platform_public_key();

/// The analytics service: capture base address and project key (build settings,
/// overridden by TAVRO_ANALYTICS_URL and TAVRO_ANALYTICS_KEY).
struct AnalyticsSettings {
  std::string base;
  std::string api_key;
};
AnalyticsSettings analytics_settings();

/// A literal loopback host (127.0.0.0/8, localhost, [::1]); a name such as
/// "127.example.com" is not one.
bool loopback_url(const std::string& url);

/// https anywhere, http only where nothing leaves the machine.
bool transport_allowed(const std::string& url);

struct HttpAnswer {
  bool ok = false;        // an HTTP answer with a status below 400
  long status = 0;        // 0 without an answer
  std::string body;
  std::string error;      // the client's text when !ok
};

/// One request with a limit on the whole exchange. `body` set: a POST of
/// application/json; otherwise a GET with the client's default headers. Redirects are not
/// followed, and the address's scheme must pass transport_allowed. An answer body larger
/// than max_answer_bytes ends the exchange as a failure with answer_too_large's text.
HttpAnswer http_call(const std::string& url, const std::optional<std::string>& body, long timeout_ms,
                     std::size_t max_answer_bytes);

/// An answer body read with a limit: `collect_bounded`, a libcurl write callback whose data
/// is a BoundedBody, appends to `body` and ends the transfer (too_large set) once the answer
/// would outgrow `limit`, so that nothing read from outside takes memory without bound.
struct BoundedBody {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};
std::size_t collect_bounded(char* p, std::size_t size, std::size_t n, void* ud);

/// The failure text of an answer that outgrew its limit.
std::string answer_too_large(std::size_t limit);

}  // namespace tavro
