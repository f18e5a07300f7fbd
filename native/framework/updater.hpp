// The updater plug-in: asks the release host for its manifest, downloads the release
// archive into the application data folder, checks its minisign signature with the release
// key, and replaces the installed program by a rename, so that a failure at any point leaves
// it as it was.
#pragma once

#include "app.hpp"
#include "minisign.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace fw {

struct UpdaterSettings {
  /// Address of the release manifest; empty means this build never checks.
  std::string endpoint;
  /// The release public key: the Base64 text of its minisign public key file.
  std::string public_key;
  /// The version that runs now.
  std::string current_version;
  /// The installed program that an update replaces; relaunch starts it.
  std::string install_path;
  /// Where downloads are kept until they are checked (a folder of the application data).
  std::string download_dir;
};

/// A release the manifest offers. Its archive is trusted only once its signature holds.
struct Release {
  std::string version;
  std::string url;
  uint64_t size = 0;  // the most the download may bring
  MinisignSignature signature;
  std::string notes;
  std::string date;
};

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Orders versions "MAJOR.MINOR.PATCH[-pre]" (a leading "v" is allowed); a pre-release comes
/// before its release. nullopt when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

/// The release key of the settings (Base64 of a minisign public key file); throws UpdateError.
MinisignKey release_key(const std::string& setting);

/// Reads a manifest: its "signature" is the Base64 text of the archive's minisign signature
/// file, made with the release key. Throws UpdateError.
Release parse_manifest(const std::string& text, const std::string& public_key_setting);

/// https anywhere; plain http only to a literal loopback address (a test's release host).
bool update_address_allowed(const std::string& url);

/// Fetches the manifest: the newer release, or nullopt when there is none (or no endpoint).
std::optional<Release> check_for_update(const UpdaterSettings& s);

struct DownloadProgress {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
};

/// Downloads the archive into the download folder and checks it against its minisign
/// signature with the release key. Returns the path of the checked archive; throws UpdateError and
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
