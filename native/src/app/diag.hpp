// The page diagnostics sink: every page line goes to standard output and, when
// TAVRO_DIAG_FILE names a file, is appended there too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

/// Longest page line written, prefix and newline included.
inline constexpr std::size_t kMaxDiagLine = 16 * 1024;

/// "[webview] " + text + "\n", with control characters and line separators escaped so a
/// page cannot forge a second log line, cut to kMaxDiagLine at a character boundary.
std::string format_page_line(std::string_view text);

/// Writes one page line to standard output (one write) and appends it to the diagnostics
/// file when one is named. Never fails.
void output_diag(std::string_view text);

/// Writes one already-formatted line to standard output in a single write.
void write_stdout_line(std::string_view line);

}  // namespace tavro
