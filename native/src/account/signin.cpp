/*
 * Signs a user in by password or mailed link through the identity requests, and saves the session
 * once such a request has succeeded. Asking for a link also stores a pending record with the
 * e-mail address and device. A pasted link arrives with its address, while a deep link takes the
 * address from that record, which is removed after success. Both then run the same completion
 * step. Failures travel back as text, which the command handlers turn into thrown command errors
 * and the deep-link path into an event payload.
 */
#include "signin.hpp"

#include "app/diag.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace tavro::account {

namespace {

// The settings are fetched anew on each call, so a caller that sends two requests should keep one
// copy for both.
IdentityConfig config_of(const SigninDeps& d) { return d.config ? d.config() : identity_config(); }

void out_line(const SigninDeps& d, const std::string& line) {
  if (d.out) d.out(line);
  else write_stdout_line(line);
}

void track(const SigninDeps& d, const std::string& event, const fw::json& props) {
  if (d.track) d.track(event, props);
}

fw::json status_of(const std::string& email) { return fw::json{{"email", email}}; }

// Unicode White_Space, as code points.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length in bytes; invalid bytes count as one
// byte that is not white space.
std::pair<uint32_t, std::size_t> decode_at(const std::string& s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. Anything else, such as a stray continuation byte, gives 0 and is rejected
  // below.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Checked before the continuation bytes are touched, so a sequence cut short by the end of the
  // text is not read past it.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000,
    // which counts as white space.
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

std::string trim_white_space(const std::string& s) {
  // Walk the string once, remembering where the last non-white character ends.
  std::size_t begin = std::string::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    if (!is_white_space(c)) {
      if (begin == std::string::npos) begin = i;
      // Moves on non-white characters alone, so white space inside the text is kept and a trailing
      // run is cut off.
      end = i + n;
    }
    i += n;
  }
  return begin == std::string::npos ? std::string() : s.substr(begin, end - begin);
}

// Line and column of the last meaningful byte, as the JSON reader reports positions.
std::string position_of_end(const std::string& bytes) {
  std::size_t last = bytes.find_last_not_of(" \t\r\n");
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; last != std::string::npos && i <= last; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

std::string host_of(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // If nothing ends the authority, the count comes from npos and is far larger than the text;
  // substr then stops at the end.
  std::string auth = url.substr(start, url.find_first_of("/?#", start) - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it must be handled before the cut at ":".
  // "[::1]:80" gives "[::1]".
  if (!auth.empty() && auth[0] == '[') return auth.substr(0, auth.find(']') + 1);
  return auth.substr(0, auth.find(':'));
}

}  // namespace

std::string pending_signin_json(const PendingSignin& p) {
  fw::ordered_json j;
  j["email"] = p.email;
  j["device_id"] = p.device_id;
  j["device_name"] = p.device_name;
  // With the replace handler, invalid UTF-8 in a device name becomes U+FFFD; the default handler
  // would throw.
  return j.dump(-1, ' ', false, fw::ordered_json::error_handler_t::replace);
}

PendingRead parse_pending_signin(const std::string& bytes) {
  // The reader keeps the last of two equal keys; a record given a member twice is refused,
  // so the keys of the top-level object are counted while it is read.
  std::set<std::string> seen;
  std::string duplicate;
  fw::json::parser_callback_t cb = [&](int depth, fw::json::parse_event_t ev, fw::json& parsed) {
    // Depth 1 means a key of the outermost object; the same name inside a nested value is no
    // duplicate. The first repeated name is kept for the message, even if it is not one of the
    // three members.
    if (ev == fw::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  fw::json v;
  try {
    v = fw::json::parse(bytes, cb);
  } catch (const fw::json::parse_error& e) {
    return {std::nullopt, e.what()};
  }
  const std::string at = position_of_end(bytes);
  if (!v.is_object()) return {std::nullopt, "invalid type: " + fw::describe_json(v) + ", expected struct PendingSignin" + at};
  if (!duplicate.empty()) return {std::nullopt, "duplicate field `" + duplicate + "`" + at};
  PendingSignin p;
  // The members are checked in this order and the first problem is returned: a record holding only
  // device_id reports `email` as missing.
  for (auto [name, field] : {std::pair<const char*, std::string*>{"email", &p.email},
                             {"device_id", &p.device_id},
                             {"device_name", &p.device_name}}) {
    auto it = v.find(name);
    if (it == v.end()) return {std::nullopt, std::string("missing field `") + name + "`" + at};
    if (!it->is_string()) return {std::nullopt, "invalid type: " + fw::describe_json(*it) + ", expected a string" + at};
    *field = it->get<std::string>();
  }
  return {p, {}};
}

PathResult pending_signin_path(const DataDir& data_dir) { return data_file_path(data_dir, "pending-signin.json"); }

std::string oob_code_from_link(const std::string& link) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = link.find_first_of("?&", start);
    std::string_view piece(link.data() + start, (end == std::string::npos ? link.size() : end) - start);
    if (piece.size() >= 8 && piece.substr(0, 8) == "oobCode=") {
      std::string_view code = piece.substr(8);
      return std::string(code.substr(0, code.find('#')));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return trim_white_space(link);
}

std::string link_for_log(const std::string& link) { return address_without_query(link); }

SigninResult account_sign_in(const SigninDeps& deps, const std::string& email, const std::string& password) {
  if (auto err = password_sign_in_request(config_of(deps), email, password)) return {std::nullopt, *err};
  // Runs only after the password request has succeeded. A failed save is reported as a failed
  // sign-in, so success implies that save_session reported no error.
  if (auto err = save_session(deps.data_dir, email)) return {std::nullopt, *err};
  return {status_of(email), {}};
}

std::optional<std::string> account_send_link(const SigninDeps& deps, const std::string& email,
                                             const std::string& device_id, const std::string& device_name) {
  const IdentityConfig cfg = config_of(deps);
  if (auto err = send_signin_link_request(cfg, email, cfg.signin_page)) {
    // Only these two errors, which concern the continue address, lead to a second request with
    // auth_domain. Other errors go straight back to the caller.
    if (err->find("INVALID_CONTINUE_URI") == std::string::npos && err->find("UNAUTHORIZED_DOMAIN") == std::string::npos)
      return err;
    out_line(deps, "[account] " + host_of(cfg.signin_page) + " not Firebase-authorized yet \u2014 falling back\n");
    if (auto second = send_signin_link_request(cfg, email, cfg.auth_domain)) return second;
  }
  // The record is written after a request has succeeded, so a failed one leaves an earlier pending
  // record untouched. An error from here on reaches the caller although the link request went
  // through.
  PathResult p = pending_signin_path(deps.data_dir);
  if (!p.path) return p.error;
  return write_private_file(*p.path, pending_signin_json({email, device_id, device_name}));
}

// Records no usage event itself: the two callers report different methods, "link" and "deep_link",
// and an event here would count a sign-in twice.
SigninResult complete_email_link_sign_in(const SigninDeps& deps, const std::string& email, const std::string& link) {
  const std::string code = oob_code_from_link(link);
  if (auto err = email_link_sign_in_request(config_of(deps), email, code)) return {std::nullopt, *err};
  if (auto err = save_session(deps.data_dir, email)) return {std::nullopt, *err};
  return {status_of(email), {}};
}

SigninResult account_sign_in_link(const SigninDeps& deps, const std::string& email, const std::string& link) {
  SigninResult r = complete_email_link_sign_in(deps, email, link);
  if (r.status) track(deps, "sign_in_completed", fw::json{{"method", "link"}});
  return r;
}

DeepLinkOutcome complete_deep_link_sign_in(const SigninDeps& deps, const std::string& link) {
  auto fail = [&](const std::string& msg) {
    out_line(deps, "[account] deep-link sign-in failed: " + msg + "\n");
    return DeepLinkOutcome{"account-error", msg};
  };
  PathResult p = pending_signin_path(deps.data_dir);
  if (!p.path) return fail(p.error);
  std::error_code ec;
  std::string bytes;
  // The error_code overload returns false for a missing file instead of throwing, which leads to
  // the "no sign-in in progress" answer below.
  bool read_ok = std::filesystem::is_regular_file(*p.path, ec);
  if (read_ok) {
    std::ifstream in(*p.path, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    read_ok = in && !in.bad();
  }
  if (!read_ok) return fail("no sign-in in progress \u2014 request a link in the app first");
  PendingRead pending = parse_pending_signin(bytes);
  if (!pending.value) return fail(pending.error);
  SigninResult r = complete_email_link_sign_in(deps, pending.value->email, link);
  if (!r.status) return fail(r.error);
  // Removed only after success, so that a failed attempt, for example with an expired link, can be
  // repeated with the same record. The result of the removal does not affect the sign-in.
  if (PathResult again = pending_signin_path(deps.data_dir); again.path) std::remove(again.path->c_str());
  out_line(deps, "[account] deep-link sign-in complete\n");
  track(deps, "sign_in_completed", fw::json{{"method", "deep_link"}});
  return {"account-updated", *r.status};
}

// The handlers capture deps by value and so do not depend on the caller's object after
// registration.
void register_signin_commands(fw::Dispatcher& d, SigninDeps deps) {
  using fw::ArgType;
  // The device fields travel with every sign-in; only the link request keeps them.
  const fw::Param device_id{"deviceId", ArgType::Value, true};
  const fw::Param device_name{"deviceName", ArgType::Value, true};
  auto answer = [](SigninResult r) -> fw::json {
    if (!r.status) throw fw::CommandError(r.error);
    return *r.status;
  };
  d.add({"account_sign_in",
         fw::Kind::Blocking,
         {{"email", ArgType::String}, {"password", ArgType::String}, device_id, device_name},
         [deps, answer](fw::Invocation& inv) -> fw::json {
           return answer(account_sign_in(deps, inv.str("email"), inv.str("password")));
         }});
  d.add({"account_send_link",
         fw::Kind::Blocking,
         {{"email", ArgType::String}, {"deviceId", ArgType::String}, {"deviceName", ArgType::String}},
         [deps](fw::Invocation& inv) -> fw::json {
           if (auto err = account_send_link(deps, inv.str("email"), inv.str("deviceId"), inv.str("deviceName")))
             throw fw::CommandError(*err);
           return nullptr;
         }});
  d.add({"account_sign_in_link",
         fw::Kind::Blocking,
         {{"email", ArgType::String}, {"link", ArgType::String}, device_id, device_name},
         [deps, answer](fw::Invocation& inv) -> fw::json {
           return answer(account_sign_in_link(deps, inv.str("email"), inv.str("link")));
         }});
}

}  // namespace tavro::account
