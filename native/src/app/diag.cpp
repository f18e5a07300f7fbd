/*
 * Turns text from a page into one bounded log line and writes it out. output_diag has
 * format_page_line build the whole line before the first write, so standard output and the
 * optional file receive identical bytes. No state is kept between calls.
 */
#include "diag.hpp"

#include "framework/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavro {

namespace {

constexpr std::string_view kPrefix = "[webview] ";
constexpr std::string_view kCut = "…";

void escape_into(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 && c != '\t') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0x7f) {
      out += "\\x7f";
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";  // NEL
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string format_page_line(std::string_view text) {
  std::string line;
  line.reserve(kPrefix.size() + text.size() + 1);
  line += kPrefix;
  escape_into(line, text);
  const std::size_t room = kMaxDiagLine - 1;  // newline
  if (line.size() > room) {
    // With room at 16383 and a 3-byte mark, cut starts at 16380. If a 3-byte character began at
    // 16379, the loop goes back there, and the line ends at 16379 + 3 + 1 = 16383 bytes.
    std::size_t cut = room - kCut.size();
    // Step back to the start of a UTF-8 character.
    while (cut > kPrefix.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += kCut;
  }
  line += '\n';
  return line;
}

void write_stdout_line(std::string_view line) { fw::write_all(STDOUT_FILENO, line); }

void output_diag(std::string_view text) {
  const std::string line = format_page_line(text);
  fw::write_all(STDOUT_FILENO, line);
  const char* path = std::getenv("TAVRO_DIAG_FILE");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Standard output already has the line, so a file that cannot be opened is skipped silently.
  if (fd < 0) return;
  fw::write_all(fd, line);
  ::close(fd);
}

}  // namespace tavro
