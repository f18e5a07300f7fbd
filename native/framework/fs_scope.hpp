// Path scopes of the page-facing file services: which absolute paths a page may touch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fw {

/// Resolves a path the way the file system will see it: it must be absolute; "." parts are
/// dropped; a ".." part refuses the path; the longest existing prefix is resolved with its
/// symbolic links, and the rest is appended as written. nullopt when refused.
std::optional<std::string> resolve_path(const std::string& path);

/// A set of folders; a path is in scope when it resolves to one of them or below one.
class PathScope {
 public:
  PathScope() = default;
  explicit PathScope(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  void add(std::string root) { roots_.push_back(std::move(root)); }
  /// The resolved path when it is in scope, else nullopt.
  std::optional<std::string> check(const std::string& path) const;
  bool allows(const std::string& path) const { return check(path).has_value(); }

 private:
  std::vector<std::string> roots_;
};

/// Percent-decodes a URL path; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(const std::string& s);

}  // namespace fw
