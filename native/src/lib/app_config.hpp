// The built-in configuration of the application.
#pragma once

#include "framework/config.hpp"

#include <memory>
#include <string>

namespace tavro {

inline constexpr const char* kProductName = "TAVRO Zive";
inline constexpr const char* kVersion = "1.2.1";
inline constexpr const char* kDescription = "TAVRO Zive — professional performance visuals for DJs & VJs";
inline constexpr const char* kIdentifier = "app.tavro.zive";
inline constexpr const char* kAppScheme = "tavro";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kIpcScheme = "ipc";

/// The content security policy of both pages.
std::string content_security_policy();

/// Builds the framework context: package information, windows, policy, embedded front end.
/// Throws when the embedded front end is unusable.
std::unique_ptr<fw::Context> generated_context();

/// Fills the set with the front end compiled into the binary (generated at build time).
void register_embedded_assets(fw::AssetSet& set);

}  // namespace tavro
