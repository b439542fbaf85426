#include "directive_maker.hpp"

#include "ed25519_pem.hpp"
#include "session_rules.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <stdexcept>

namespace ombrix::servicekit {
namespace {

std::string b64(const unsigned char* bytes, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

std::optional<Tamper> tamper_from_name(std::string_view name) {
  for (Tamper t : {Tamper::None, Tamper::BadSignature, Tamper::OtherAudience, Tamper::Expired, Tamper::SameNonce})
    if (tamper_name(t) == name) return t;
  return std::nullopt;
}

std::string_view tamper_name(Tamper tamper) {
  switch (tamper) {
    case Tamper::None: return "none";
    case Tamper::BadSignature: return "bad_signature";
    case Tamper::OtherAudience: return "other_audience";
    case Tamper::Expired: return "expired";
    case Tamper::SameNonce: return "same_nonce";
  }
  return "none";
}

DirectiveMaker DirectiveMaker::from_pem_file(const std::string& path) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  auto seed = read_ed25519_seed(path, "directive key");
  DirectiveMaker maker;
  crypto_sign_seed_keypair(maker.public_.data(), maker.secret_.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return maker;
}

DirectiveMaker::DirectiveMaker(DirectiveMaker&& other) noexcept
    : public_(other.public_), secret_(other.secret_), last_nonce_(std::move(other.last_nonce_)) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

DirectiveMaker::~DirectiveMaker() { sodium_memzero(secret_.data(), secret_.size()); }

std::string DirectiveMaker::public_key_b64() const { return b64(public_.data(), public_.size()); }

ombrix_relay_core::SignedDirective DirectiveMaker::make(const std::string& tool, const std::string& args,
                                                        const std::string& audience, Tamper tamper,
                                                        std::int64_t now) {
  ombrix_relay_core::SignedDirective d;
  d.skill_slug = tool;
  d.version_hash = "dev-1";
  d.audience = tamper == Tamper::OtherAudience ? "another-device" : audience;
  {
    std::lock_guard guard(mutex_);
    if (tamper == Tamper::SameNonce) {
      if (last_nonce_.empty()) throw std::logic_error("send a directive as signed first: its nonce is the one reused");
      d.nonce = last_nonce_;
    } else {
      d.nonce = random_hex(16);
      if (tamper == Tamper::None) last_nonce_ = d.nonce;
    }
  }
  d.issued_at = tamper == Tamper::Expired ? now - 420 : now;
  d.expires_at = tamper == Tamper::Expired ? now - 300 : now + 120;
  d.args = args;
  const std::string message = d.signing_bytes();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  if (tamper == Tamper::BadSignature) sig[0] ^= 0x01;
  d.sig = b64(sig, sizeof sig);
  return d;
}

std::string call_frame(const std::string& call_id, const ombrix_relay_core::SignedDirective& directive) {
  return "{\"call_id\":" + nlohmann::json(call_id).dump() + ",\"directive\":" + directive.to_json() + "}";
}

}  // namespace ombrix::servicekit
