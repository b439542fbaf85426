#pragma once

// Signs directives with a key pair made for the test run. Link PkgConfig::SODIUM.

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ombrix_relay_core/directive.hpp"

namespace ombrix::test {

class DirectiveSigner {
 public:
  DirectiveSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
    crypto_sign_keypair(pk_.data(), sk_.data());
  }
  ~DirectiveSigner() { sodium_memzero(sk_.data(), sk_.size()); }
  DirectiveSigner(const DirectiveSigner&) = delete;
  DirectiveSigner& operator=(const DirectiveSigner&) = delete;

  std::string public_key_b64() const { return b64(pk_.data(), pk_.size()); }
  ombrix_relay_core::PublicKey public_key() const { return {pk_}; }

  // Padded standard Base64 of the detached signature over `message`.
  std::string sign_b64(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_.data());
    return b64(sig, sizeof sig);
  }

  // Fills in `sig` for the directive as it stands.
  ombrix_relay_core::SignedDirective sign(ombrix_relay_core::SignedDirective d) const {
    d.sig = sign_b64(d.signing_bytes());
    return d;
  }

  static std::string b64(const unsigned char* bytes, size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace ombrix::test
