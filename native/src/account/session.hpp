// The stored session: who is signed in, kept across restarts in `session.json` in the
// application data folder. The host keeps no copy in memory; every status read goes to
// the file.
#pragma once

#include "framework/dispatch.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tavro::account {

/// The application data folder as the path service reports it; nullopt when it cannot be
/// determined.
using DataDir = std::function<std::optional<std::string>()>;

/// The path service's text when the application data folder cannot be determined.
inline constexpr const char* kNoDataDir = "unknown or unavailable directory AppData";

struct PathResult {
  std::optional<std::string> path;
  std::string error;
};

/// `session.json` in the application data folder, creating the folder (with its parents)
/// when missing. Evaluated on every use.
PathResult session_path(const DataDir& data_dir);

/// A file of that name in the application data folder, by the same rule.
PathResult data_file_path(const DataDir& data_dir, const std::string& name);

/// Replaces any stored session with one for `email` (any text, the empty one included).
/// The file is written to a temporary sibling (mode 0600) and renamed over the old one, so
/// a reader sees the old session or the new one, never a part-written file. Returns the
/// error text on failure.
std::optional<std::string> save_session(const DataDir& data_dir, const std::string& email);

/// Writes a file whole and privately: a mode 0600 temporary sibling, synced, renamed over
/// the old one. Returns the system's error text on failure.
std::optional<std::string> write_private_file(const std::string& path, const std::string& text);

/// The `AccountStatus` {"email": text} of the stored session, or null; never fails.
fw::json account_status(const DataDir& data_dir);

/// Deletes the stored session when one exists. Returns the error text on failure.
std::optional<std::string> account_sign_out(const DataDir& data_dir);

/// account_status and account_sign_out.
void register_account_commands(fw::Dispatcher& d, DataDir data_dir = {});

}  // namespace tavro::account
