#include "io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fw {

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string write_file(const std::string& path, std::string_view data, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return "failed to open file " + path + ": " + std::strerror(errno);
  // On disk before the call returns: a file written aside and then renamed into place must
  // never turn up short or empty under its final name after a power cut.
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return "failed to write file " + path + ": " + std::strerror(err);
  return {};
}

void stderr_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(STDERR_FILENO, s);
}

}  // namespace fw
