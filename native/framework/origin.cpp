/*
 * Decides whether a page may navigate to an address, by comparing its scheme and authority as text
 * with the application's own page and one extra origin. Addresses without "//" and an authority
 * have no origin here and end up refused. The loopback test stands apart and uses libcurl's URL
 * parser.
 */
#include "origin.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>

namespace fw {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

struct Parts {
  std::string scheme;
  std::string authority;  // as written, between "//" and the path
  bool ok = false;
};

Parts split(const std::string& uri) {
  Parts p;
  std::size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return p;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(uri[i], i == 0)) return p;
  // Turns away forms such as about:blank and data:, which have no authority.
  if (uri.compare(colon + 1, 2, "//") != 0) return p;
  std::size_t start = colon + 3;
  std::size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  p.scheme = lower(uri.substr(0, colon));
  p.authority = uri.substr(start, end - start);
  p.ok = !p.authority.empty();
  return p;
}

}  // namespace

std::string uri_origin(const std::string& uri) {
  Parts p = split(uri);
  if (!p.ok) return {};
  std::string host = p.authority;
  // Drops user information up to the last "@", so the origin names the real host: "u@h:81" becomes
  // "h:81". The port stays.
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return {};
  return p.scheme + "://" + lower(host);
}

bool is_app_page(const std::string& uri, const std::string& app_scheme) {
  Parts p = split(uri);
  // The whole authority must match, so a port or a user part makes it a foreign page.
  return p.ok && p.scheme == lower(app_scheme) && lower(p.authority) == "localhost";
}

Navigation navigation_decision(const std::string& uri, const std::string& app_scheme, bool by_user_or_new_window,
                               const std::string& also_allowed) {
  if (is_app_page(uri, app_scheme)) return Navigation::Allow;
  std::string origin = uri_origin(uri);
  // Compared as a whole, so also_allowed must be a bare origin without a trailing slash.
  if (!also_allowed.empty() && !origin.empty() && origin == lower(also_allowed)) return Navigation::Allow;
  if (by_user_or_new_window && (origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0))
    return Navigation::OpenExternally;
  return Navigation::Refuse;
}

bool loopback_url(const std::string& url) {
  CURLU* u = curl_url();
  bool loop = false;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = host;
      in_addr v4{};
      // libcurl returns an IPv6 host in brackets. For IPv4 the shift leaves the first of the four
      // numbers, so the entire 127 block counts.
      loop = h == "localhost" || h == "[::1]" ||
             (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loop;
}

}  // namespace fw
