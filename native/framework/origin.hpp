// Which pages may reach the host, and where navigations away from them go.
#pragma once

#include <string>

namespace fw {

/// The origin of a URI as "scheme://host[:port]" (scheme and host in lower case), or the
/// empty text when the URI has none (about:, data:, blob: and malformed URIs).
std::string uri_origin(const std::string& uri);

/// True for the pages of our own app scheme: "<scheme>://localhost/..." exactly, with no
/// user part and no port.
bool is_app_page(const std::string& uri, const std::string& app_scheme);

/// A URL whose host is a literal loopback address (127.0.0.0/8, localhost, [::1]); a name
/// such as "127.example.com" is not one.
bool loopback_url(const std::string& url);

enum class Navigation { Allow, OpenExternally, Refuse };

/// What happens to a navigation of one of our windows to `uri`. Our own pages load; a link
/// the performer clicked or a window a page opens goes to the desktop's browser when it is
/// http(s); everything else (script-driven location changes, redirects, other schemes) goes
/// nowhere. `also_allowed` names one more origin that may load (test builds only; empty
/// otherwise).
Navigation navigation_decision(const std::string& uri, const std::string& app_scheme, bool by_user_or_new_window,
                               const std::string& also_allowed = {});

}  // namespace fw
