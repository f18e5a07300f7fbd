/*
 * Parses minisign key and signature files and checks a signed file against them with libsodium.
 * The parsers settle line count, prefixes and decoded sizes before copying bytes at fixed offsets.
 * A verifier is then built from both results, fed the file's bytes in order through update, and
 * asked once for the verdict with finish. That verdict needs a matching key id, a valid signature
 * of the file and a valid signature of the trusted comment.
 */
#include "minisign.hpp"

#include "encoding.hpp"

#include <cstring>

namespace fw {

namespace {

constexpr const char* kUntrusted = "untrusted comment:";
// Unlike the other prefix this one includes the space: it is cut off by length, and the rest must
// match the signed comment byte for byte.
constexpr const char* kTrusted = "trusted comment: ";

void ensure_sodium() {
  // A static local is initialised once even when several threads build verifiers together.
  static const int rc = sodium_init();
  (void)rc;
}

// Accepts LF and CRLF endings, and a final newline adds no empty line: "a\r\nb\n" gives "a" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::optional<std::vector<uint8_t>> decode(const std::string& line) { return base64_decode(line, ""); }

template <std::size_t N>
void copy_to(std::array<uint8_t, N>& out, const std::vector<uint8_t>& in, std::size_t at) {
  // No bounds check here: the caller must know that the input holds at least at + N bytes.
  std::memcpy(out.data(), in.data() + at, N);
}

std::nullopt_t fail(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

std::optional<MinisignKey> minisign_key_from_file(const std::string& text, std::string* why) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted)) return fail(why, "not a minisign public key file");
  auto raw = decode(lines[1]);
  // 42 bytes in all: two letters for the algorithm, the key id from offset 2, and the 32-byte key
  // from offset 10.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(why, "not a minisign Ed25519 public key");
  MinisignKey k;
  copy_to(k.key_id, *raw, 2);
  copy_to(k.key, *raw, 10);
  return k;
}

std::optional<MinisignSignature> minisign_signature_from_file(const std::string& text, std::string* why) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return fail(why, "not a minisign signature file");
  auto raw = decode(lines[1]);
  auto global = decode(lines[3]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return fail(why, "not a minisign signature");
  MinisignSignature s;
  if ((*raw)[0] != 'E') return fail(why, "not a minisign Ed25519 signature");
  if ((*raw)[1] == 'D') s.prehashed = true;
  else if ((*raw)[1] == 'd') s.prehashed = false;
  else return fail(why, "not a minisign Ed25519 signature");
  copy_to(s.key_id, *raw, 2);
  copy_to(s.signature, *raw, 10);
  s.trusted_comment = lines[2].substr(std::strlen(kTrusted));
  std::memcpy(s.global_signature.data(), global->data(), crypto_sign_BYTES);
  return s;
}

MinisignVerifier::MinisignVerifier(const MinisignKey& key, const MinisignSignature& sig) : key_(key), sig_(sig) {
  ensure_sodium();
  // The 64-byte length set here must equal the one given to the final call in finish, since
  // BLAKE2b mixes the length into its result.
  crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignVerifier::update(const uint8_t* data, std::size_t size) {
  // The older form signs the file itself, so all of it stays in memory until finish; the digest
  // form needs only the fixed hash state.
  if (sig_.prehashed) crypto_generichash_update(&hash_, data, size);
  else whole_.insert(whole_.end(), data, data + size);
}

std::optional<std::string> MinisignVerifier::finish() {
  // The id only gives a clearer reason early; the signature checks below are what tie the file to
  // the key.
  if (key_.key_id != sig_.key_id) return std::string("it was signed with another key");
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = whole_.data();
  std::size_t length = whole_.size();
  if (sig_.prehashed) {
    crypto_generichash_final(&hash_, digest, sizeof digest);
    message = digest;
    length = sizeof digest;
  }
  if (crypto_sign_verify_detached(sig_.signature.data(), message, length, key_.key.data()) != 0)
    return std::string("its signature does not match");
  // The trusted comment is signed together with the signature: neither can be swapped.
  std::vector<uint8_t> global(sig_.signature.begin(), sig_.signature.end());
  // The signed bytes are the 64 raw signature bytes followed directly by the comment without its
  // prefix, so a 6-byte comment makes 70.
  global.insert(global.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (crypto_sign_verify_detached(sig_.global_signature.data(), global.data(), global.size(), key_.key.data()) != 0)
    return std::string("its trusted comment does not match its signature");
  return std::nullopt;
}

}  // namespace fw
