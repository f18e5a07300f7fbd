#include "paths.hpp"

#include "app_config.hpp"

#include <cstdlib>

namespace tavro {

std::optional<std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // Relative values are invalid per the base-directory rules and are ignored.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    base = std::string(home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kIdentifier;
}

}  // namespace tavro
