/*
 * Sends sign-in requests as JSON over HTTP and reduces each outcome to nothing, for success, or a
 * text for the user. The public request functions build a body and pass it, directly or through
 * sign_in, to post_json, which returns either an HTTP answer or a description of why none came.
 * refusal_text then separates success from failure and leaves the wording to
 * firebase_error_message. Apart from curl's one-time global set-up no state is shared: the
 * configuration is passed into each request and each has its own curl handle.
 */
#include "identity.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "identity_defaults.hpp"  // the build's settings
#include "app/outside.hpp"

namespace tavro::account {

namespace {

using ojson = nlohmann::ordered_json;

// A variable that is set but empty counts as unset, so the fallback is used.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string strip_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// When ok is false, body is empty and transport says why; when ok is true, status may still be an
// HTTP error.
struct Answer {
  bool ok = false;  // an HTTP answer was obtained
  long status = 0;
  std::string body;
  std::string transport;  // the description when !ok
};

// Sorts curl's result codes into a few fixed phrases. Where one code covers several causes, the
// detail text or the connect time decides: a time-out with connect_time 0 is "Connection Failed",
// one with 0.2 is "Network Error".
const char* failure_kind(CURLcode rc, const std::string& detail, double connect_time) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "Connection Failed";
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the connection stood is a connection failure.
      return connect_time > 0 ? "Network Error" : "Connection Failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    case CURLE_WEIRD_SERVER_REPLY:
      // Leaving out the first letter matches both "Header" and "header".
      return detail.find("eader") != std::string::npos ? "Bad Header" : "Bad Status";
    case CURLE_URL_MALFORMAT:
      return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // An answer without a status line is reported as a protocol curl refuses to speak.
      return detail.find("HTTP/0.9") != std::string::npos ? "Bad Status" : "Unknown Scheme";
    default:
      return "Network Error";
  }
}

// Searching resumes at the place of the erasure, so adjacent copies go too: removing "ab" from
// "xababy" gives "xaby", then "xy". An empty what would be found again and again without
// shortening s, hence the early return.
void remove_all(std::string& s, const std::string& what) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

Answer post_json(const IdentityConfig& cfg, const std::string& path, const std::string& body) {
  static std::once_flag once;
  // curl's global set-up must be finished before a handle is made; call_once makes threads that
  // arrive together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Kept apart from url so that error texts can name the address without the key.
  const std::string address = strip_trailing_slash(cfg.base) + path;
  const std::string url = address + "?key=" + cfg.api_key;
  Answer a;
  CURL* c = curl_easy_init();
  if (!c) {
    a.transport = address + ": Network Error: out of memory";
    return a;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl would otherwise add "Expect: 100-continue" to a long body and wait for the answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must outlive the transfer. The explicit size below keeps
  // curl from measuring the text with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Plain http is accepted only where nothing leaves the machine (a local emulator).
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback_url(url) ? "http,https" : "https");
  // Credentials go to the configured address only.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, cfg.total_timeout_ms);
  // Keeps curl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The answer is collected straight into a.body; sink and errbuf are locals that curl writes
  // through until the transfer ends.
  BoundedBody sink{&a.body, cfg.max_answer_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_bounded);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, so the text names the size limit whatever code curl returned for the stopped
  // transfer.
  if (sink.too_large) {
    a.transport = address + ": Network Error: " + answer_too_large(cfg.max_answer_bytes);
    a.body.clear();
  } else if (rc == CURLE_OK) {
    // curl reports CURLE_OK for a 400 or 500 as well; refusal_text judges the status.
    a.ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    // curl does not fill the buffer for every failure; the general text for the code stands in.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    double connect_time = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME, &connect_time);
    a.transport = address + ": " + failure_kind(rc, detail, connect_time);
    if (!detail.empty()) a.transport += ": " + detail;
    if (os_errno != 0) a.transport += std::string(": ") + std::strerror(static_cast<int>(os_errno));
    // The client's own texts may quote the address whole; the key never reaches a text.
    remove_all(a.transport, cfg.api_key);
    a.body.clear();
  }
  // curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// nullopt when the answer is a success; else the user's text.
std::optional<std::string> refusal_text(const Answer& a) {
  if (!a.ok) return firebase_error_message({true, a.transport, 0, {}});
  if (a.status >= 400) return firebase_error_message({false, {}, a.status, a.body});
  return std::nullopt;
}

// Success needs more than a good status: the answer must be a JSON object whose idToken is a
// string.
std::optional<std::string> sign_in(const IdentityConfig& cfg, const std::string& path, const ojson& body) {
  // Invalid UTF-8 in typed input becomes a replacement character; the default handler would throw.
  Answer a = post_json(cfg, path, body.dump(-1, ' ', false, ojson::error_handler_t::replace));
  if (auto err = refusal_text(a)) return err;
  ojson v;
  try {
    v = ojson::parse(a.body);
  } catch (const ojson::parse_error& e) {
    return std::string("Failed to read JSON: ") + e.what();
  }
  if (!v.is_object()) return std::string("no idToken in response");
  auto it = v.find("idToken");
  if (it == v.end() || !it->is_string()) return std::string("no idToken in response");
  return std::nullopt;
}

}  // namespace

IdentityConfig identity_config() {
  IdentityConfig c;
  c.base = strip_trailing_slash(env_or("TAVRO_IDENTITY_URL", TAVRO_IDENTITY_URL));
  c.api_key = env_or("TAVRO_IDENTITY_KEY", TAVRO_IDENTITY_KEY);
  c.signin_page = env_or("TAVRO_SIGNIN_PAGE_URL", TAVRO_SIGNIN_PAGE_URL);
  c.auth_domain = env_or("TAVRO_AUTH_DOMAIN_URL", TAVRO_AUTH_DOMAIN_URL);
  return c;
}

std::string address_without_query(const std::string& url) {
  // Without "?" or "#" the search gives npos and substr keeps the whole text; "a/b?x=1#y" becomes
  // "a/b".
  return url.substr(0, url.find_first_of("?#"));
}

std::string firebase_error_message(const RequestFailure& f) {
  if (f.transport) return "sign-in failed: " + f.description;
  const std::string generic = "sign-in failed (HTTP " + std::to_string(f.status) + ")";
  // With exceptions off, a body that is not JSON, such as an HTML error page, yields a discarded
  // value.
  nlohmann::json v = nlohmann::json::parse(f.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return generic;
  auto err = v.find("error");
  if (err == v.end() || !err->is_object()) return generic;
  auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) return generic;
  const std::string m = msg->get<std::string>();
  if (m.empty()) return generic;
  // An unknown address and a wrong password share one text, so the user is not told which of them
  // failed.
  static const std::pair<const char*, const char*> table[] = {
      {"USER_DISABLED", "this account is disabled"},
      {"INVALID_EMAIL", "that email address looks invalid"},
      {"EMAIL_NOT_FOUND", "email or password incorrect"},
      {"INVALID_PASSWORD", "email or password incorrect"},
      {"INVALID_LOGIN_CREDENTIALS", "email or password incorrect"},
      {"INVALID_OOB_CODE", "that link is invalid \u2014 request a fresh one"},
      {"EXPIRED_OOB_CODE", "that link expired \u2014 request a fresh one"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "too many attempts \u2014 try again later"},
  };
  // The whole message must equal a code; an unlisted "X" is shown as "sign-in failed: X".
  for (const auto& [code, text] : table)
    if (m == code) return text;
  return "sign-in failed: " + m;
}

// Success rests on the status alone; the answer's body is read only to explain a refusal.
std::optional<std::string> send_signin_link_request(const IdentityConfig& cfg, const std::string& email,
                                                    const std::string& continue_url) {
  ojson body;
  body["continueUrl"] = continue_url;
  body["email"] = email;
  body["requestType"] = "EMAIL_SIGNIN";
  Answer a = post_json(cfg, "/v1/accounts:sendOobCode", body.dump(-1, ' ', false, ojson::error_handler_t::replace));
  return refusal_text(a);
}

std::optional<std::string> password_sign_in_request(const IdentityConfig& cfg, const std::string& email,
                                                    const std::string& password) {
  ojson body;
  body["email"] = email;
  body["password"] = password;
  body["returnSecureToken"] = true;
  return sign_in(cfg, "/v1/accounts:signInWithPassword", body);
}

std::optional<std::string> email_link_sign_in_request(const IdentityConfig& cfg, const std::string& email,
                                                      const std::string& code) {
  ojson body;
  body["email"] = email;
  body["oobCode"] = code;
  return sign_in(cfg, "/v1/accounts:signInWithEmailLink", body);
}

}  // namespace tavro::account
