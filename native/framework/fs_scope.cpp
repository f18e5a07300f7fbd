/*
 * Decides whether a path lies inside a set of allowed folders, and decodes percent escapes. Both
 * the candidate and each root go through resolve_path, so the comparison is between real locations
 * with symbolic links followed.
 */
#include "fs_scope.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace fw {

namespace {

// Empty parts are dropped, so "//a/" and "/a" split alike.
std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// lstat sees the link itself, so a dangling link counts as existing and realpath then fails,
// instead of its name being appended as if it were a plain new file.
bool exists_lstat(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> resolve_path(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split(path)) {
    if (part == ".") continue;
    // Refused rather than collapsed, since ".." after a symbolic link need not lead back to the
    // textual parent.
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  // Longest existing prefix.
  std::size_t n = parts.size();
  // For /data/new/x with only /data present, n drops from 3 to 1, /data is resolved, and "new" and
  // "x" are appended.
  std::string prefix;
  for (;; --n) {
    prefix = "/";
    for (std::size_t i = 0; i < n; ++i) prefix += (i ? "/" : "") + parts[i];
    if (n == 0 || exists_lstat(prefix)) break;
  }
  char buf[PATH_MAX];
  if (!::realpath(prefix.c_str(), buf)) return std::nullopt;
  std::string out = buf;
  for (std::size_t i = n; i < parts.size(); ++i) {
    if (out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> PathScope::check(const std::string& path) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::nullopt;
  for (const auto& root : roots_) {
    auto r = resolve_path(root);
    if (!r) continue;
    if (*resolved == *r) return resolved;
    // The trailing slash stops root /srv/app from matching /srv/application.
    std::string base = *r == "/" ? "/" : *r + "/";
    if (resolved->compare(0, base.size(), base) == 0) return resolved;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must be present: "%4" at the end fails, "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // A NUL would cut the string short in C path calls.
    if (c == '\0') return std::nullopt;
    out += c;
    // Decoded output is not scanned again, so "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace fw
