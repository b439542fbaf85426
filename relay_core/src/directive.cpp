#include "ombrix_relay_core/directive.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ombrix_relay_core {
namespace {

using ombrix::Error;
using ombrix::Result;

constexpr std::string_view kFieldNames[8] = {
    "skill_slug", "version_hash", "audience", "nonce", "issued_at", "expires_at", "args", "sig",
};

bool sodium_ready() {
  // sodium_init is idempotent and thread-safe; it only picks implementations.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Overflow-free a + b for the time arithmetic (callers pass times in, which may be anything).
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

Result<std::string> text_field(std::string_view name, const json_scan::Value& v) {
  auto s = json_scan::string_value(v);
  if (!s) {
    return Error{"field \"" + std::string(name) + "\": expected a string, found " +
                 std::string(json_scan::kind_name(v.kind))};
  }
  return std::move(s).value();
}

Result<std::int64_t> int_field(std::string_view name, const json_scan::Value& v) {
  auto n = json_scan::int64_value(v);
  if (!n) {
    return Error{"field \"" + std::string(name) +
                 "\": expected an integer in the signed 64-bit range"};
  }
  return *n;
}

Result<SignedDirective> from_values(const std::array<json_scan::Value, 8>& f) {
  SignedDirective d;
  std::string* texts[] = {&d.skill_slug, &d.version_hash, &d.audience, &d.nonce};
  for (int i = 0; i < 4; ++i) {
    auto s = text_field(kFieldNames[i], f[i]);
    if (!s) return Error{s.error()};
    *texts[i] = std::move(s).value();
  }
  auto issued = int_field(kFieldNames[4], f[4]);
  if (!issued) return Error{issued.error()};
  auto expires = int_field(kFieldNames[5], f[5]);
  if (!expires) return Error{expires.error()};
  d.issued_at = *issued;
  d.expires_at = *expires;
  d.args = std::string(f[6].raw);
  auto sig = text_field(kFieldNames[7], f[7]);
  if (!sig) return Error{sig.error()};
  d.sig = std::move(sig).value();
  return d;
}

}  // namespace

std::string_view message(VerifyError error) {
  switch (error) {
    case VerifyError::MissingField: return "directive missing required field";
    case VerifyError::BadTimestamps: return "directive has invalid timestamps";
    case VerifyError::BadSignature: return "directive signature invalid";
    case VerifyError::Expired: return "directive expired";
    case VerifyError::NotYetValid: return "directive not yet valid";
    case VerifyError::AudienceMismatch: return "directive audience mismatch";
    case VerifyError::InvalidKey: return "invalid verification key";
  }
  return "directive signature invalid";
}

bool decode_base64_canonical(std::string_view text, std::string& out) {
  if (!sodium_ready()) return false;
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // No characters ignored and no end pointer: libsodium then refuses whitespace, anything after
  // the padding, missing or wrong padding and non-zero trailing bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(len);
  return true;
}

Result<SignedDirective> SignedDirective::parse(std::string_view text) {
  auto v = json_scan::parse(text);
  if (!v) return Error{v.error()};
  return from_value(*v);
}

Result<SignedDirective> SignedDirective::from_value(const json_scan::Value& value) {
  std::array<json_scan::Value, 8> fields{};
  if (value.kind == json_scan::Kind::Array) {
    auto items = json_scan::elements(value);
    if (!items) return Error{items.error()};
    if (items->size() != 8) {
      return Error{"directive array has " + std::to_string(items->size()) +
                   " values, expected 8"};
    }
    for (size_t i = 0; i < 8; ++i) fields[i] = (*items)[i];
    return from_values(fields);
  }
  if (value.kind != json_scan::Kind::Object) {
    return Error{"expected a directive object, found " +
                 std::string(json_scan::kind_name(value.kind))};
  }
  auto members = json_scan::members(value);
  if (!members) return Error{members.error()};
  std::vector<std::string_view> seen;
  std::array<bool, 8> present{};
  for (const auto& m : *members) {
    for (auto k : seen) {
      if (k == m.key) return Error{"duplicate field \"" + m.key + "\""};
    }
    seen.push_back(m.key);
    for (size_t i = 0; i < 8; ++i) {
      if (m.key == kFieldNames[i]) {
        fields[i] = m.value;
        present[i] = true;
      }
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    if (!present[i]) return Error{"missing field \"" + std::string(kFieldNames[i]) + "\""};
  }
  return from_values(fields);
}

std::string SignedDirective::to_json() const {
  nlohmann::json texts = {skill_slug, version_hash, audience, nonce, sig};
  auto q = [&](int i) { return texts[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return "{\"skill_slug\":" + q(0) + ",\"version_hash\":" + q(1) + ",\"audience\":" + q(2) +
         ",\"nonce\":" + q(3) + ",\"issued_at\":" + std::to_string(issued_at) +
         ",\"expires_at\":" + std::to_string(expires_at) + ",\"args\":" + args +
         ",\"sig\":" + q(4) + "}";
}

std::string SignedDirective::signing_bytes() const {
  sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(args.data()), args.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                     sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest,
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  std::string out = "ombrix-directive-v1\n";
  out.reserve(out.size() + skill_slug.size() + version_hash.size() + audience.size() +
              nonce.size() + 96);
  out += skill_slug;
  out += '\n';
  out += version_hash;
  out += '\n';
  out += audience;
  out += '\n';
  out += nonce;
  out += '\n';
  out += std::to_string(issued_at);
  out += '\n';
  out += std::to_string(expires_at);
  out += '\n';
  out += b64;
  return out;
}

Checked<void> SignedDirective::verify(const PublicKey& key, std::int64_t now, std::int64_t skew,
                                      std::string_view expected_audience) const {
  if (skill_slug.empty() || version_hash.empty() || audience.empty() || nonce.empty())
    return VerifyError::MissingField;
  if (issued_at <= 0 || expires_at <= issued_at) return VerifyError::BadTimestamps;
  std::string raw_sig;
  if (!decode_base64_canonical(sig, raw_sig) || raw_sig.size() != crypto_sign_BYTES)
    return VerifyError::BadSignature;
  const std::string msg = signing_bytes();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw_sig.data()),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                  key.bytes.data()) != 0)
    return VerifyError::BadSignature;
  if (!expected_audience.empty() && audience != expected_audience)
    return VerifyError::AudienceMismatch;
  if (now > expires_at) return VerifyError::Expired;
  if (saturating_add(now, skew) < issued_at) return VerifyError::NotYetValid;
  return {};
}

Checked<PublicKey> parse_pubkey_b64(std::string_view text) {
  std::string raw;
  if (!decode_base64_canonical(text, raw) || raw.size() != crypto_sign_PUBLICKEYBYTES)
    return VerifyError::InvalidKey;
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  // libsodium offers no bare decompression; its point check also refuses non-canonical
  // encodings, small-order points and points outside the main subgroup, none of which a real
  // signing key can have.
  if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1) return VerifyError::InvalidKey;
  return key;
}

Checked<DirectiveVerifier> DirectiveVerifier::from_b64(std::string_view text) {
  auto key = parse_pubkey_b64(text);
  if (!key) return key.error();
  return DirectiveVerifier(*key);
}

Checked<void> DirectiveVerifier::verify(const SignedDirective& directive, std::int64_t now,
                                        std::string_view expected_audience,
                                        std::int64_t skew) const {
  return directive.verify(key_, now, skew, expected_audience);
}

NonceCache::NonceCache(std::int64_t ttl_seconds)
    : ttl_(ttl_seconds <= 0 ? default_ttl : ttl_seconds) {}

bool NonceCache::mark_seen(std::string_view nonce, std::int64_t now) {
  return mark_seen(nonce, now, std::numeric_limits<std::int64_t>::min());
}

bool NonceCache::mark_seen(std::string_view nonce, std::int64_t now, std::int64_t keep_until) {
  const std::string key(nonce);
  if (auto it = seen_.find(key); it != seen_.end() && it->second > now) return true;
  std::erase_if(seen_, [now](const auto& entry) { return entry.second <= now; });
  seen_[key] = std::max(saturating_add(now, ttl_), keep_until);
  return false;
}

}  // namespace ombrix_relay_core
