// The built-in configuration of the application.
#pragma once

#include "framework/config.hpp"
#include "framework/updater.hpp"

#include <memory>
#include <set>
#include <string>

namespace tavro {

inline constexpr const char* kProductName = "TAVRO Zive";
inline constexpr const char* kDescription = "TAVRO Zive — professional performance visuals for DJs & VJs";
inline constexpr const char* kIdentifier = "app.tavro.zive";
inline constexpr const char* kAppScheme = "tavro";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kIpcScheme = "ipc";

/// The package version: what the About card shows and what the updater compares.
const char* package_version();

/// The updater's settings: the release manifest's address and the release public key are
/// build settings (none in a development build, which never checks).
fw::UpdaterSettings updater_settings(const fw::App& app);

/// The content security policy of both pages.
std::string content_security_policy();

/// Builds the framework context: package information, windows, policy, embedded front end.
/// Throws when the embedded front end is unusable.
std::unique_ptr<fw::Context> generated_context();

/// The framework and plug-in commands granted to both windows.
std::set<std::string> granted_commands();

/// Event names that only the host sends; pages cannot emit them.
std::set<std::string> host_event_names();

/// Folders under the application data folder that pages may reach.
fw::PathScope page_file_scope();  // tavro-ota and tavro-media
fw::PathScope page_list_scope();  // tavro-media only

/// Fills the set with the front end compiled into the binary (generated at build time).
void register_embedded_assets(fw::AssetSet& set);

}  // namespace tavro
