/*
 * Converts bytes to and from Base64 and checks UTF-8, all in single passes without shared mutable
 * state. Both Base64 directions use the same alphabet string, the decoder through a reverse table
 * built once from it.
 */
#include "encoding.hpp"

#include <array>

namespace fw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Prefilled with '=' so that a short last group is already padded: one byte gives (1 + 2) / 3 *
  // 4 = 4 characters, of which two are overwritten.
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, std::string_view skip) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  std::size_t pads = 0;
  for (char ch : text) {
    if (!skip.empty() && skip.find(ch) != std::string_view::npos) continue;
    if (ch == '=') {
      ++pads;
      continue;
    }
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0 || pads > 0) return std::nullopt;
    // Old bits may run off the top of acc; at most 12 pending bits matter, and the cast to a byte
    // drops the rest.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // One leftover digit holds 6 bits, too few for a byte.
  if (digits % 4 == 1) return std::nullopt;
  // Padding must fill the last group exactly: "TWE=" has 3 digits and 1 pad, while "TWFu=" is
  // refused because its group is already full.
  if (pads > 0 && (digits % 4 == 0 || digits % 4 + pads != 4)) return std::nullopt;
  return out;
}

bool valid_utf8(std::string_view text) {
  // Smallest code point allowed for each count of continuation bytes; C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // The length test also keeps the loop below from reading past the end.
    if (more < 0 || n - i <= static_cast<std::size_t>(more)) return false;
    uint32_t cp = more == 0 ? c : more == 1 ? (c & 0x1f) : more == 2 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (cp < kMin[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

}  // namespace fw
