#pragma once

#include "result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::minisign {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public-key file ("untrusted comment: ..." and the Base64 key line).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file, itself Base64-encoded (the form the build settings hold).
Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file);

// A parsed signature file. Only the prehashed form ("ED": the signature covers the BLAKE2b-512
// hash of the file) is accepted; the legacy form over the raw file is refused when parsed.
struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};
Result<Signature> parse_signature(std::string_view file_text);

// BLAKE2b-512 of everything readable from `fd` from its current offset.
Result<std::array<std::uint8_t, 64>> hash_fd(int fd);

// Checks the signature file text against the file's BLAKE2b-512 hash: the key id, the signature
// over the hash and the global signature over the signature and the trusted comment.
Status verify_hash(const PublicKey& key, std::string_view signature_text, const std::array<std::uint8_t, 64>& hash);
// Hashes the file at `path` and verifies it.
Status verify_file(const PublicKey& key, std::string_view signature_text, const std::string& path);

}  // namespace ombrix::minisign
