// The updater plug-in: asks the release host for its signed manifest, downloads the release
// archive into the application data folder, checks its size and signature, and replaces the
// installed program by a rename, so that a failure at any point leaves it as it was.
#pragma once

#include "app.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace fw {

struct UpdaterSettings {
  /// Address of the release manifest; empty means this build never checks.
  std::string endpoint;
  /// The release public key: Base64 of a 32-byte Ed25519 key.
  std::string public_key;
  /// The version that runs now.
  std::string current_version;
  /// The installed program that an update replaces; relaunch starts it.
  std::string install_path;
  /// Where downloads are kept until they are checked (a folder of the application data).
  std::string download_dir;
};

/// A release the manifest offers, after its signature has been checked.
struct Release {
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex of the archive
  std::string notes;
  std::string date;
};

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Orders versions "MAJOR.MINOR.PATCH[-pre]" (a leading "v" is allowed); a pre-release comes
/// before its release. nullopt when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

/// The text that a release's signature covers.
std::string release_statement(const std::string& version, uint64_t size, const std::string& sha256);

/// Reads a manifest and checks its signature with the key; throws UpdateError.
Release parse_manifest(const std::string& text, const std::string& public_key_b64);

/// Fetches the manifest: the newer release, or nullopt when there is none (or no endpoint).
std::optional<Release> check_for_update(const UpdaterSettings& s);

struct DownloadProgress {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
};

/// Downloads the archive into the download folder and checks its size and digest against
/// the signed manifest. Returns the path of the checked archive; throws UpdateError and
/// leaves no file behind.
std::string download_release(const UpdaterSettings& s, const Release& r, const DownloadProgress& progress);

/// Unpacks a checked archive beside the installed program and renames it over the program.
/// Removes the archive. Throws UpdateError; the installed program is then untouched.
void install_release(const UpdaterSettings& s, const Release& r, const std::string& archive);

/// The plug-in ("plugin:updater|check", "download", "download_and_install", "install").
/// `settings` is read once, when the plug-in is first used. After a successful install the
/// application relaunches into the new program.
Plugin updater_plugin(std::function<UpdaterSettings(const App&)> settings);

}  // namespace fw
