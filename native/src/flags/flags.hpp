// Remote flags: once per start the platform service's configuration document is fetched,
// its `flags` object kept as the setting "remote.flags" and handed to the control window.
// Every failure is silent and changes nothing.
#pragma once

#include <cstddef>

#include "framework/dispatch.hpp"

#include <functional>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace tavro::flags {

/// Limit of the whole exchange.
inline constexpr long kFetchTimeoutMs = 5000;
// A flags document is a few hundred bytes; a larger answer is not one.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

/// The `flags` object of a configuration document as compact JSON, members sorted at every
/// level; nullopt when the body is not JSON, not an object, or its `flags` is missing or
/// not an object.
std::optional<std::string> flags_from_document(const std::string& body);

struct Deps {
  std::string base;  // the platform base address; empty: nothing is fetched
  /// GET with the limit; the body on a status below 400, nullopt for any failure.
  std::function<std::optional<std::string>(const std::string& url)> get;
  std::function<void(const std::string& key, const std::string& value)> store;
  std::function<void(const std::string& line)> out;
  std::function<void(const fw::json& flags)> emit;  // "remote-flags" to the control window
};

/// One fetch, on the caller's thread.
void fetch_remote_flags(const Deps& deps);

/// GET of the configuration document over the shared client, bounded in time and size;
/// nullopt on any failure.
std::optional<std::string> get_config_document(const std::string& url);
/// The host's fetch on a new detached thread.
void start_remote_flags(fw::App& app);

}  // namespace tavro::flags
