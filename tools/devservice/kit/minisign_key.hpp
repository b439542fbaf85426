#pragma once

// Minisign key pairs and signature files, made the way the minisign program makes them: the
// development service signs its update archives with one, tests make their own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::servicekit {

class MinisignKey {
 public:
  // A fresh key pair with a random key id.
  MinisignKey();
  // The pair of an Ed25519 seed with the given key id.
  MinisignKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& key_id);
  // The key of a PKCS#8 PEM file and the 8 raw bytes of a key-id file (scripts/dev-keys makes
  // both); throws std::runtime_error.
  static MinisignKey from_files(const std::string& pem_file, const std::string& key_id_file);
  MinisignKey(const MinisignKey&) = default;
  MinisignKey& operator=(const MinisignKey&) = default;
  ~MinisignKey();

  const std::array<std::uint8_t, 8>& key_id() const { return id_; }
  // The two-line public-key file, and that file in Base64 (the build setting's form).
  std::string public_file() const;
  std::string public_base64() const;

  // The signature file for `data`: prehashed ("ED", BLAKE2b-512) unless `legacy`. With
  // `spoil`, one byte of the signature over the data is changed (the form stays valid).
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false,
                   bool spoil = false) const;

 private:
  std::array<std::uint8_t, 8> id_{};
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

}  // namespace ombrix::servicekit
