// The text encodings of the program. Standard Base64 (RFC 4648, the "+/" alphabet): script
// messages carry text only, so bytes cross them as Base64, and release keys and signatures
// are written in it. UTF-8: what SQLite and the file paths we are handed must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

/// Padded Base64 of `size` bytes.
std::string base64_encode(const void* data, std::size_t size);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

/// The bytes of standard Base64 text, padded or not; characters in `skip` (line breaks of a
/// key written to a file) are passed over wherever they stand. Nullopt for anything else: a
/// character outside the alphabet, padding before the end or not completing the last group,
/// a lone character in the last group.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, std::string_view skip = {});

/// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut
/// sequence.
bool valid_utf8(std::string_view text);

}  // namespace fw
