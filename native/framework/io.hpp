// Small I/O helpers shared by the framework and the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

/// Writes all of `data` to `fd`, going on after short writes and interruptions. False on
/// the first failure (errno tells which).
bool write_all(int fd, const void* data, std::size_t size);
inline bool write_all(int fd, std::string_view s) { return write_all(fd, s.data(), s.size()); }

/// Writes a whole file (created with mode 0644 when new) and syncs it to the disk. Returns
/// the error text, empty on success; a failure to sync or to close (a full disk, a file-size
/// limit) counts as a failed write.
std::string write_file(const std::string& path, std::string_view data, bool append);

/// One line on standard error, written whole (a newline is added).
void stderr_line(std::string_view line);

}  // namespace fw
