#pragma once

#include <string>

namespace tavro {

/// The shared-memory object of a sender: "/" and the name, with no further slash.
inline std::string local_share_object_name(const std::string& sender) {
  std::string n = "/" + sender;
  for (std::size_t i = 1; i < n.size(); ++i)
    if (n[i] == '/') n[i] = '_';
  if (n.size() > 255) n.resize(255);
  return n;
}

}  // namespace tavro
