// Checks files signed with minisign: its public key file, its signature file (the
// signature of the file and the signed trusted comment) and both of its signature forms,
// over the whole file ("Ed") or over the file's BLAKE2b-512 digest ("ED", the tool's
// default). The file can be fed in pieces as it arrives.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global_signature{};  // of signature + trusted comment
};

/// Reads the text of a public key file ("untrusted comment: ..." then the key line); the
/// reason as text when it is not one.
std::optional<MinisignKey> minisign_key_from_file(const std::string& text, std::string* why = nullptr);
/// Reads the text of a signature file (.minisig).
std::optional<MinisignSignature> minisign_signature_from_file(const std::string& text, std::string* why = nullptr);

/// Verifies one file against a key and a signature.
class MinisignVerifier {
 public:
  MinisignVerifier(const MinisignKey& key, const MinisignSignature& sig);
  void update(const uint8_t* data, std::size_t size);
  /// nullopt when the file and the trusted comment are the key's; else the reason.
  std::optional<std::string> finish();

 private:
  MinisignKey key_;
  MinisignSignature sig_;
  crypto_generichash_state hash_{};
  std::vector<uint8_t> whole_;  // the file itself, for the older form only
};

}  // namespace fw
