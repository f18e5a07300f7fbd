#pragma once

#include <string>

namespace fw {
class Dispatcher;
}

namespace tavro {

/// Where the module registry lives: the manifest's address and the public key (64 hex
/// digits) that signs it. Build settings, overridden by TAVRO_REGISTRY_URL and
/// TAVRO_REGISTRY_KEY; both empty means no registry (the page then runs its cached modules).
struct RegistrySettings {
  std::string manifest_url;
  std::string public_key;
};

/// Read once, on first use (the environment is not written after start-up).
const RegistrySettings& registry_settings();

/// "scheme://host[:port]" of an https address, or of an http address on a loopback host;
/// empty for anything else, which the page then never contacts.
std::string registry_origin(const std::string& url);

/// `ota_registry_settings`: the page's copy of the settings ({manifestUrl, publicKey}).
void register_registry_commands(fw::Dispatcher& d);

}  // namespace tavro
