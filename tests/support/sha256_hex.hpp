#pragma once

// The SHA-256 of some bytes as lowercase hexadecimal, as the service lists received files.

#include "text.hpp"

#include <sodium.h>

#include <string>
#include <string_view>

namespace ombrix::testing {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return text::hex(digest, sizeof digest);
}

}  // namespace ombrix::testing
