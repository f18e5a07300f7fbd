#include "app_config.hpp"

namespace tavro {

// Weak, so that a build of this program under another version (the release the updater's
// system tests serve) links its own definition ahead of this one.
__attribute__((weak)) const char* package_version() { return "1.2.1"; }

}  // namespace tavro
