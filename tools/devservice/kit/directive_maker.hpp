#pragma once

// Signs directives as the hosted service does, with an Ed25519 key read from a PEM file, and
// spoils them on request so that every refusal of the relay can be shown.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix_relay_core/directive.hpp"

namespace ombrix::servicekit {

// How a directive is spoiled before it is sent.
enum class Tamper {
  None,
  BadSignature,   // one byte of the signature changed
  OtherAudience,  // signed for another device
  Expired,        // its validity ended five minutes ago
  SameNonce,      // signed afresh, but with the nonce of the last directive sent as signed
};

std::optional<Tamper> tamper_from_name(std::string_view name);  // "none", "bad_signature", ...
std::string_view tamper_name(Tamper tamper);

class DirectiveMaker {
 public:
  // Reads an Ed25519 private key (PKCS#8 PEM, as openssl genpkey writes it); throws on failure.
  static DirectiveMaker from_pem_file(const std::string& path);
  DirectiveMaker(const DirectiveMaker&) = delete;
  DirectiveMaker(DirectiveMaker&&) noexcept;
  ~DirectiveMaker();

  // The public key as padded standard Base64 (the form the program is built with).
  std::string public_key_b64() const;

  // A signed directive for `audience` running `tool` with the arguments `args` (JSON text, signed
  // and sent byte for byte), valid from `now` for two minutes, then spoiled as `tamper` says.
  // Throws std::logic_error for SameNonce before any directive was made untampered.
  ombrix_relay_core::SignedDirective make(const std::string& tool, const std::string& args,
                                          const std::string& audience, Tamper tamper, std::int64_t now);

 private:
  DirectiveMaker() = default;

  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
  std::mutex mutex_;
  std::string last_nonce_;  // of the last untampered directive
};

// {"call_id": ..., "directive": {...}}: the data of one "directive" event.
std::string call_frame(const std::string& call_id, const ombrix_relay_core::SignedDirective& directive);

}  // namespace ombrix::servicekit
