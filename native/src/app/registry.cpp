/*
 * Holds the module registry's settings and hands them to the page through one command.
 * registry_origin separately reduces an address to a lower-case origin, dropping path, query and
 * fragment, and answers with an empty string when the address does not qualify.
 */
#include "registry.hpp"

#include "framework/app.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifndef TAVRO_REGISTRY_URL
#define TAVRO_REGISTRY_URL ""
#endif
#ifndef TAVRO_REGISTRY_KEY
#define TAVRO_REGISTRY_KEY ""
#endif

namespace tavro {

namespace {

std::string setting(const char* var, const char* built_in) {
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string(built_in);
}

std::string lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

const RegistrySettings& registry_settings() {
  static const RegistrySettings s{setting("TAVRO_REGISTRY_URL", TAVRO_REGISTRY_URL),
                                  setting("TAVRO_REGISTRY_KEY", TAVRO_REGISTRY_KEY)};
  return s;
}

std::string registry_origin(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return "";
  const std::string scheme = lower(url.substr(0, sep));
  const auto rest = url.substr(sep + 3);
  const std::string authority = lower(rest.substr(0, rest.find_first_of("/?#")));
  // No user part, no blanks or quotes: the origin goes into a policy header verbatim.
  if (authority.empty() || authority.find_first_of("@ \t;,'\"") != std::string::npos) return "";
  std::string host = authority;
  // An IPv6 host holds colons itself, so it is cut after the bracket: "[::1]:8080" becomes
  // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty, hence not
  // loopback.
  if (host.front() == '[') host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme == "https" || (scheme == "http" && loopback)) return scheme + "://" + authority;
  return "";
}

void register_registry_commands(fw::Dispatcher& d) {
  d.add({"ota_registry_settings", fw::Kind::Sync, {}, [](fw::Invocation&) -> fw::json {
           const auto& s = registry_settings();
           return {{"manifestUrl", s.manifest_url}, {"publicKey", s.public_key}};
         }});
}

}  // namespace tavro
