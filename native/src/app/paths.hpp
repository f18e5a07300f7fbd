#pragma once

#include <optional>
#include <string>

namespace tavro {

/// The per-user application data folder: ${XDG_DATA_HOME:-~/.local/share}/app.tavro.zive.
/// nullopt when neither XDG_DATA_HOME nor HOME gives an absolute folder.
std::optional<std::string> app_data_dir();

}  // namespace tavro
