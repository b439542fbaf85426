#pragma once

// Makes minisign key pairs and signature files the way the minisign program does. Link
// PkgConfig::SODIUM.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::test {

class MinisignKey {
 public:
  // A fresh key pair with a random key id.
  MinisignKey() {
    init();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }
  // The pair of a 32-byte Ed25519 seed with the given key id.
  MinisignKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& key_id) : id_(key_id) {
    init();
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
  }
  ~MinisignKey() { sodium_memzero(sk_.data(), sk_.size()); }

  const std::array<std::uint8_t, 8>& key_id() const { return id_; }

  // The two-line public-key file, and that file in Base64 (the build setting's form).
  std::string public_file() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return "untrusted comment: minisign public key " + id_hex() + "\n" + b64(raw.data(), raw.size()) + "\n";
  }
  std::string public_base64() const {
    std::string f = public_file();
    return b64(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  }

  // The signature file for `data`: prehashed ("ED", BLAKE2b-512) unless `legacy`.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const {
    std::vector<std::uint8_t> message;
    if (legacy) {
      message.assign(data.begin(), data.end());
    } else {
      message.resize(crypto_generichash_BYTES_MAX);
      crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
    }
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk_.data());
    return "untrusted comment: signature from minisign secret key\n" + b64(line.data(), line.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + b64(gsig.data(), gsig.size()) + "\n";
  }

 private:
  static void init() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  }
  static std::string b64(const std::uint8_t* p, size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  std::string id_hex() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (auto it = id_.rbegin(); it != id_.rend(); ++it) {
      out += digits[*it >> 4];
      out += digits[*it & 15];
    }
    return out;
  }

  std::array<std::uint8_t, 8> id_{};
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

}  // namespace ombrix::test
