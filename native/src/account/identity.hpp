// Requests to the identity service (its REST API for e-mail sign-in) and the one function
// that turns a failed request into the text the sign-in form shows. Every call blocks its
// thread for the whole exchange and keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavro::account {

/// Where the identity service is and how the link request names its continue pages. The
/// values belong to the deployment: build settings, each overridden by an environment
/// variable. None of them is ever written to a log.
struct IdentityConfig {
  std::string base;         // scheme and host, optionally a path prefix; no trailing "/"
  std::string api_key;      // the `key` query parameter
  std::string signin_page;  // first continue address of the link request
  std::string auth_domain;  // second continue address, after an unauthorised-domain refusal
  // A silent service must not hold the sign-in form's busy guard for ever.
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  // Its answers are small JSON objects; a larger one is refused unread.
  std::size_t max_answer_bytes = 256 * 1024;
};

/// The build's values with TAVRO_IDENTITY_URL, TAVRO_IDENTITY_KEY, TAVRO_SIGNIN_PAGE_URL and
/// TAVRO_AUTH_DOMAIN_URL applied, read at every call.
IdentityConfig identity_config();

/// A request that failed: no HTTP answer (transport), or an answer of status 400 or more.
struct RequestFailure {
  bool transport = false;
  std::string description;  // transport: the client's description, address without query
  long status = 0;          // refusal: the status code
  std::string body;         // refusal: the answer's body
};

/// The user's text for a failure: the table of known refusals, or a generic form.
std::string firebase_error_message(const RequestFailure& f);

/// Asks the service to mail a sign-in link. nullopt on success, else the error text.
std::optional<std::string> send_signin_link_request(const IdentityConfig& cfg, const std::string& email,
                                                    const std::string& continue_url);
std::optional<std::string> password_sign_in_request(const IdentityConfig& cfg, const std::string& email,
                                                    const std::string& password);
std::optional<std::string> email_link_sign_in_request(const IdentityConfig& cfg, const std::string& email,
                                                      const std::string& code);

/// The address without its query and fragment: what may appear in a text.
std::string address_without_query(const std::string& url);

}  // namespace tavro::account
