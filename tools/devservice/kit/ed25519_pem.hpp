#pragma once

#include <array>
#include <string>

namespace ombrix::servicekit {

// The 32-byte seed of an Ed25519 private key in a PKCS#8 PEM file (as openssl genpkey writes
// it). Throws std::runtime_error naming `what` and the path on failure.
std::array<unsigned char, 32> read_ed25519_seed(const std::string& path, const std::string& what);

}  // namespace ombrix::servicekit
