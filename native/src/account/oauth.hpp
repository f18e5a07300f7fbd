// Browser sign-in: the platform service's sign-in page opens in the desktop's browser, and
// a one-shot listener on 127.0.0.1 waits for the browser to come back with the outcome.
// Only a callback that carries this sign-in's random state is taken, and only a token the
// platform service signed for that state signs anyone in.
#pragma once

#include "session.hpp"
#include "signin.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavro::account {

/// "+" becomes a blank, "%" and two hexadecimal digits the byte; every other byte stays.
/// The result is valid UTF-8 (each invalid sequence becomes U+FFFD).
std::string percent_decode(const std::string& value);
/// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string percent_encode(const std::string& value);

/// The reply of a successful sign-in: a fixed page of 422 bytes.
const std::string& loopback_response_page();
/// The reply that tells the browser the sign-in failed, and why.
std::string loopback_failure_page(const std::string& error);

/// The query members of a callback's request line that the sign-in reads.
struct Callback {
  bool has_query = false;  // false: not a callback at all
  std::optional<std::string> state, token, email, error;  // decoded; a later piece wins
};
Callback parse_callback_line(const std::string& first_line);

/// Checks a token as the platform service's proof of this sign-in: Base64url of the JSON
/// {"email","exp","state"}, ".", Base64url of its Ed25519 signature. nullopt when it holds,
/// else the reason.
std::optional<std::string> verify_sign_in_token(const std::string& token, const std::string& public_key_b64,
                                                const std::string& state, const std::string& email, int64_t now_unix);

struct OAuthDeps {
  std::string base;        // the platform base address
  std::string public_key;  // Base64 of the token key
  /// Opens an address in the desktop's browser; nullopt on success, else the opener's text.
  std::function<std::optional<std::string>(const std::string& url)> open;
  DataDir data_dir;
  std::function<void(const std::string&, const fw::json&)> track;
  std::function<void(const std::string&)> out;  // one line to standard output
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  std::function<int64_t()> now_unix;  // the wall clock, for the token's expiry
};

inline constexpr const char* kSignInTimedOut = "sign-in timed out \u2014 no response from the browser";

/// The whole exchange, blocking: listener, browser, callback, token, session.
SigninResult oauth_sign_in(const OAuthDeps& deps, const std::string& provider, const std::string& device_id);

/// account_sign_in_oauth, opening addresses through the application's opener.
void register_oauth_command(fw::Dispatcher& d, std::function<void(const std::string&, const fw::json&)> track = {});

}  // namespace tavro::account
